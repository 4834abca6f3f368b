// The user's stored settings and the recent-projects list.
#include "windowservices/Settings.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantHash>

#include "foundation/Helpers.h"
#include "foundation/Log.h"

int _ShowPreview = 1;
int _ShowLines = 1;
int _Colored = 0;
int _FilterItems = 0;
std::vector<std::wstring> _recently_paths;

namespace {

std::mutex g_menuMutex;
std::function<void()> g_menuUpdater;

QString Key(const wchar_t* name) { return QString::fromWCharArray(name); }

// The stand-in of the registry key. Qt writes its file when the event loop of the object's
// thread asks it to; this one writes only when the store says so.
class SettingsFile final : public QSettings {
public:
    SettingsFile() : QSettings(QStringLiteral("Korvanta"), QStringLiteral("Velmora")) {}

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::UpdateRequest)
            return true;   // written by Store::WriteLocked only
        return QSettings::event(event);
    }
};

// One store for the program's life. The values live in a map of its own: a QSettings object
// holds its file's lock, Qt's internal one included, through the whole of a write, and a write
// waits for other processes' locks and then for the disk. Only a flush touches the file, one at
// a time, and never with the map's lock held, so that a setting read or changed on the window
// thread does not wait for a flush on another thread.
class Store {
public:
    Store()
    {
        // Opened here, so that the statics Qt's settings need outlive this store.
        file_.emplace();
        // The normal end: the application object goes while everything Qt has is still there.
        qAddPostRoutine([] {
            if (alive_)
                Instance().Write();
        });
        alive_ = true;
    }
    // Any other end (exit, a main without an application object): whatever is left.
    ~Store()
    {
        Write();
        alive_ = false;
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    static Store& Instance()
    {
        static Store store;
        return store;
    }

    QVariant Value(const QString& key)
    {
        EnsureRead();
        std::lock_guard lock(mutex_);
        return values_.value(key);
    }

    void Set(const QString& key, const QVariant& value)
    {
        EnsureRead();
        std::lock_guard lock(mutex_);
        values_.insert(key, value);
        unwritten_.insert(key, value);
    }

    void Write()
    {
        std::lock_guard disk(diskMutex_);
        if (file_)
            WriteLocked();
    }

    void Change(const QString& key, const std::function<void(std::wstring&)>& change)
    {
        std::lock_guard disk(diskMutex_);
        ReadLocked();
        const QString path = file_->fileName();
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Qt's own lock file is taken inside each write, so the change has one of its own. Without
        // it (a folder that takes no file) the change goes on, as settings failures are silent.
        QLockFile changing(path + QStringLiteral(".change.lock"));
        changing.lock();
        WriteLocked();   // what waits goes first, and what other processes wrote comes in
        const QVariant stored = file_->value(key);
        const std::wstring before =
            stored.typeId() == QMetaType::QString ? stored.toString().toStdWString() : std::wstring();
        std::wstring text = before;
        change(text);
        if (text == before)
            return;
        const QString value = QString::fromStdWString(text);
        file_->setValue(key, value);
        {
            std::lock_guard lock(mutex_);
            if (!unwritten_.contains(key))   // a later Save of the key wins
                values_.insert(key, value);
        }
        file_->sync();
    }

    // Writes and closes the file; the next use opens it where Qt's settings paths now point.
    void Close()
    {
        std::lock_guard disk(diskMutex_);
        if (file_)
            WriteLocked();
        file_.reset();
        std::lock_guard lock(mutex_);
        values_.clear();
        read_ = false;
    }

private:
    void EnsureRead()
    {
        if (read_.load(std::memory_order_acquire))
            return;
        std::lock_guard disk(diskMutex_);
        ReadLocked();
    }

    // With diskMutex_ held.
    void ReadLocked()
    {
        if (read_.load(std::memory_order_acquire))
            return;
        if (!file_)
            file_.emplace();
        QVariantHash values = FileValues();
        std::lock_guard lock(mutex_);
        for (auto it = unwritten_.cbegin(); it != unwritten_.cend(); ++it)
            values.insert(it.key(), it.value());
        values_.swap(values);
        read_.store(true, std::memory_order_release);
    }

    // With diskMutex_ held: writes what was saved since the last write, then takes the file's
    // values, other processes' included, with whatever was saved meanwhile over them.
    void WriteLocked()
    {
        QVariantHash changes;
        {
            std::lock_guard lock(mutex_);
            changes.swap(unwritten_);
        }
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            file_->setValue(it.key(), it.value());
        file_->sync();
        QVariantHash values = FileValues();
        std::lock_guard lock(mutex_);
        for (auto it = unwritten_.cbegin(); it != unwritten_.cend(); ++it)
            values.insert(it.key(), it.value());
        values_.swap(values);
    }

    QVariantHash FileValues() const
    {
        QVariantHash values;
        for (const QString& key : file_->allKeys())
            values.insert(key, file_->value(key));
        return values;
    }

    static inline std::atomic<bool> alive_{false};
    std::mutex mutex_;                // values_, unwritten_: held for memory only
    QVariantHash values_;             // what a Load sees
    QVariantHash unwritten_;          // saved, not yet given to the file
    std::atomic<bool> read_{false};   // values_ holds the file's values
    std::mutex diskMutex_;            // file_ and every use of it: one flush at a time
    std::optional<SettingsFile> file_;
};

// Entries are compared as the user typed them, without surrounding blanks. Paths keep
// this platform's "/" separators: turning them into "\\" would name files that do not
// exist here, and "\\" is an ordinary character in a file name.
void NormalisePath(std::wstring& path) { TrimString(path); }

}   // namespace

void Persistent_LoadSettings()
{
    for (const NumberSetting& setting : kNumberSettings)
        Persistent_LoadValue(setting.name, setting.variable, setting.defaultValue);
}

void Persistent_SaveSetting(const int& variable)
{
    for (const NumberSetting& setting : kNumberSettings)
        if (setting.variable == &variable)
            Persistent_SaveValue(setting.name, variable);
}

void Persistent_LoadValue(const wchar_t* name, int* value, int defaultValue)
{
    if (!value)
        return;
    *value = defaultValue;
    const QVariant stored = Store::Instance().Value(Key(name));
    if (!stored.isValid())
        return;
    bool ok = false;
    const int number = stored.toInt(&ok);
    if (ok)
        *value = number;
}

void Persistent_SaveValue(const wchar_t* name, int value) { Store::Instance().Set(Key(name), value); }

std::wstring Persistent_LoadText(const wchar_t* name)
{
    const QVariant stored = Store::Instance().Value(Key(name));
    return stored.typeId() == QMetaType::QString ? stored.toString().toStdWString() : std::wstring();
}

void Persistent_SaveText(const wchar_t* name, const std::wstring& text)
{
    Store::Instance().Set(Key(name), QString::fromStdWString(text));
}

void Persistent_Flush() { Store::Instance().Write(); }

void Persistent_ChangeText(const wchar_t* name, const std::function<void(std::wstring& text)>& change)
{
    Store::Instance().Change(Key(name), change);
}

void Persistent_Reopen() { Store::Instance().Close(); }

void Persistent_LoadList()
{
    TraceText("Persistent_LoadList>>>>\n");
    _recently_paths.clear();
    {
        const QVariant stored = Store::Instance().Value(Key(kValueRecently));
        // Only a list counts, as only a multi-string value did; anything else is ignored.
        if (stored.typeId() == QMetaType::QStringList) {
            for (const QString& entry : stored.toStringList())
                if (!entry.isEmpty())
                    _recently_paths.push_back(entry.toStdWString());
        }
    }
    TraceText("before replace / to \\ \n");
    TraceText("Persistent_LoadList<<<<\n");
}

void Persistent_SaveList()
{
    if (_recently_paths.empty())
        return;
    QStringList list;
    list.reserve(static_cast<qsizetype>(_recently_paths.size()) + 1);
    for (const std::wstring& path : _recently_paths)
        list.push_back(QString::fromStdWString(path));
    // A closing empty entry, like the terminator of the stored multi-string, keeps a list of
    // one path a list in the settings file (it would read back as a plain string).
    list.push_back(QString());
    Store::Instance().Set(Key(kValueRecently), list);
}

void DeleteDoubledPaths()
{
    TraceText("DeleteDoubledPaths>>>\n");
    for (std::wstring& path : _recently_paths)
        NormalisePath(path);
    if (_recently_paths.size() < 2)
        return;
    std::set<std::wstring> seen;
    const std::size_t before = _recently_paths.size();
    std::erase_if(_recently_paths, [&seen](const std::wstring& path) { return !seen.insert(path).second; });
    if (_recently_paths.size() != before)
        Persistent_SaveList();
}

void DropVanishedRecentPaths()
{
    std::erase_if(_recently_paths, [](const std::wstring& path) {
        struct stat st {};
        return ::stat(WidePath(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode);
    });
}

void AddProjectToRecently(const std::wstring& projectPath)
{
    std::wstring path = projectPath;
    NormalisePath(path);
    if (path.empty())
        return;
    const auto found = std::find(_recently_paths.begin(), _recently_paths.end(), path);
    if (found != _recently_paths.end())
        _recently_paths.erase(found);
    _recently_paths.insert(_recently_paths.begin(), path);
    if (_recently_paths.size() > kMaxRecentlyPaths)
        _recently_paths.resize(kMaxRecentlyPaths);
    Persistent_SaveList();
    UpdateRecentlyMenu();
}

void UpdateRecentlyMenu()
{
    std::function<void()> update;
    {
        std::lock_guard lock(g_menuMutex);
        update = g_menuUpdater;
    }
    if (update)
        update();
}

void SetRecentlyMenuUpdater(std::function<void()> update)
{
    std::lock_guard lock(g_menuMutex);
    g_menuUpdater = std::move(update);
}
