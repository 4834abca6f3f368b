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
#include <QEvent>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "foundation/Helpers.h"
#include "foundation/Log.h"

int _ShowLines = kDefaultShowLines;
int _Colored = kDefaultColored;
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
            return true;   // written by Store::Write, under its lock
        return QSettings::event(event);
    }
};

// One store for the program's life: values are kept in memory and written to the file in a
// batch, when asked (Persistent_Flush) and when the program ends. Writing forces the file to
// disk, which on a busy disk holds the caller for a long time; a setting changed on the window
// thread must not wait for that.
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
        std::lock_guard lock(mutex_);
        return File().value(key);
    }

    void Set(const QString& key, const QVariant& value)
    {
        std::lock_guard lock(mutex_);
        File().setValue(key, value);
    }

    void Write()
    {
        std::lock_guard lock(mutex_);
        if (file_)
            file_->sync();
    }

    // Writes and closes the file; the next use opens it where Qt's settings paths now point.
    void Close()
    {
        std::lock_guard lock(mutex_);
        if (file_)
            file_->sync();
        file_.reset();
    }

private:
    QSettings& File()
    {
        if (!file_)
            file_.emplace();
        return *file_;
    }

    static inline std::atomic<bool> alive_{false};
    std::mutex mutex_;
    std::optional<SettingsFile> file_;
};

// Entries are compared as the user typed them, without surrounding blanks. Paths keep
// this platform's "/" separators: turning them into "\\" would name files that do not
// exist here, and "\\" is an ordinary character in a file name.
void NormalisePath(std::wstring& path) { TrimString(path); }

}   // namespace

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
