// The user's stored settings and the recent-projects list.
#include "windowservices/Settings.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "foundation/CrashHandler.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"

int _ShowLines = kDefaultShowLines;
int _Colored = kDefaultColored;
std::vector<std::wstring> _recently_paths;

namespace {

std::mutex g_menuMutex;
std::function<void()> g_menuUpdater;

QString Key(const wchar_t* name) { return QString::fromWCharArray(name); }

// The stand-in of the registry key; a QSettings object per call, as the key is opened
// per call, so that any thread may use it.
QSettings Store() { return QSettings(QStringLiteral("Korvanta"), QStringLiteral("Velmora")); }

// Writes to the store go to one thread of their own: Qt forces the settings file to disk
// on every write, which on a busy disk holds the caller for a long time. Only the latest
// value of each key is kept; a read waits for the writes queued before it.
//
// A writer belongs to the process that made it. A child made by fork has a copy of its
// parent's writer but not its thread, and the copy's lock and conditions may count the
// parent's threads: the child leaves that copy alone and makes a writer of its own.
class StoreWriter {
public:
    // parent: the copy of the parent's writer that a forked child leaves alone, kept in reach
    // (it is no leak).
    StoreWriter(unsigned process, const StoreWriter* parent) : process_(process), parent_(parent) {}

    unsigned Process() const { return process_; }

    void Queue(QString key, QVariant value)
    {
        std::lock_guard lock(mutex_);
        pending_[std::move(key)] = std::move(value);
        ++queued_;
        // While stopping, the old thread still drains what comes in.
        if (!thread_.joinable() && !stopping_)
            thread_ = std::thread([this] { Run(); });
        wake_.notify_one();
    }

    void Flush()
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = queued_;
        done_.wait(lock, [&] { return written_ >= target; });
    }

    void Stop()
    {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            thread = std::move(thread_);
        }
        wake_.notify_all();
        if (thread.joinable())
            thread.join();
        std::lock_guard lock(mutex_);
        stopping_ = false;
        if (!pending_.empty() && !thread_.joinable())
            thread_ = std::thread([this] { Run(); });
    }

    // Before a fork: waits until the writes queued so far are in the file and the writer is
    // between writes, and keeps the lock until the fork is done, so that the child reads what
    // was written before it and never finds Qt in the middle of writing the file. The writer
    // starts no new write meanwhile, or a busy one could keep the fork waiting for good.
    // Undone by ReleaseAfterFork in the parent.
    void HoldForFork()
    {
        std::unique_lock lock(mutex_);
        ++forking_;
        forkTarget_ = std::max(forkTarget_, queued_);
        done_.wait(lock, [&] { return !writing_ && written_ >= forkTarget_; });
        lock.release();
    }

    void ReleaseAfterFork()
    {
        if (--forking_ == 0)
            wake_.notify_all();
        mutex_.unlock();
    }

private:
    void Run()
    {
        InstallCrashStackForThread();
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] {
                const bool forkWaits = forking_ > 0 && written_ >= forkTarget_;
                return !forkWaits && (stopping_ || !pending_.empty());
            });
            if (pending_.empty())
                return;   // stopping with nothing left
            std::map<QString, QVariant> batch;
            batch.swap(pending_);
            const std::uint64_t reached = queued_;
            writing_ = true;
            lock.unlock();
            {
                QSettings store = Store();
                for (const auto& [key, value] : batch)
                    store.setValue(key, value);
            }
            lock.lock();
            writing_ = false;
            written_ = reached;
            done_.notify_all();
        }
    }

    const unsigned process_;   // the fork generation that made it
    [[maybe_unused]] const StoreWriter* const parent_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::map<QString, QVariant> pending_;
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
    bool stopping_ = false;
    bool writing_ = false;   // a batch is being written, outside the lock
    int forking_ = 0;        // forks waiting in HoldForFork or under way
    std::uint64_t forkTarget_ = 0;
    std::thread thread_;
};

// Counts the forks that led to this process; a pid alone could repeat in a pid namespace.
std::atomic<unsigned> g_process{0};

// Never destroyed: the program's end stops it explicitly, and Qt's own statics may be gone
// by the time a static destructor would run. A forked child's copy of its parent's writer
// is left as it is too.
std::atomic<StoreWriter*> g_writer{nullptr};

StoreWriter& Writer()
{
    const unsigned self = g_process.load(std::memory_order_relaxed);
    StoreWriter* current = g_writer.load(std::memory_order_acquire);
    while (!current || current->Process() != self) {
        auto* fresh = new StoreWriter(self, current);
        if (g_writer.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
            current = fresh;
            break;
        }
        delete fresh;   // another thread was first; current is now its writer
    }
    return *current;
}

// The writer the forking thread holds between the two halves of a fork.
thread_local StoreWriter* t_heldForFork = nullptr;

void BeforeFork()
{
    StoreWriter* current = g_writer.load(std::memory_order_acquire);
    if (current && current->Process() == g_process.load(std::memory_order_relaxed)) {
        current->HoldForFork();
        t_heldForFork = current;
    }
}

void AfterForkInParent()
{
    StoreWriter* held = std::exchange(t_heldForFork, nullptr);
    if (held)
        held->ReleaseAfterFork();
}

// The parent's writer stays as the fork found it (its lock held): Writer() makes a new one.
void AfterForkInChild()
{
    t_heldForFork = nullptr;
    g_process.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const bool g_forkHandlers = ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;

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
    Writer().Flush();
    QSettings store = Store();
    const QVariant stored = store.value(Key(name));
    if (!stored.isValid())
        return;
    bool ok = false;
    const int number = stored.toInt(&ok);
    if (ok)
        *value = number;
}

void Persistent_SaveValue(const wchar_t* name, int value) { Writer().Queue(Key(name), value); }

std::wstring Persistent_LoadText(const wchar_t* name)
{
    Writer().Flush();
    QSettings store = Store();
    const QVariant stored = store.value(Key(name));
    return stored.typeId() == QMetaType::QString ? stored.toString().toStdWString() : std::wstring();
}

void Persistent_SaveText(const wchar_t* name, const std::wstring& text)
{
    Writer().Queue(Key(name), QString::fromStdWString(text));
}

void Persistent_Flush() { Writer().Flush(); }

void Persistent_Shutdown() { Writer().Stop(); }

void Persistent_LoadList()
{
    TraceText("Persistent_LoadList>>>>\n");
    _recently_paths.clear();
    {
        Writer().Flush();
        QSettings store = Store();
        const QVariant stored = store.value(Key(kValueRecently));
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
    Writer().Queue(Key(kValueRecently), list);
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
