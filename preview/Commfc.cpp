// The conversion layer: the worker pool of first-page rasters and its office converters.
#include "preview/Commfc.h"

#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "foundation/Log.h"
#include "foundation/SignedNames.h"
#include "platform/ChildProcess.h"
#include "platform/RunOwnership.h"
#include "platform/StopSignal.h"
#include "preview/OfficeConverter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

std::string _pMainWordApp;
std::atomic<bool> _isInitted{false};
std::vector<std::unique_ptr<OfficeConverter>> _pWordApps;
int n_threads = 0;
std::unique_ptr<BS::thread_pool> _pool;
std::atomic<bool> _poolInited{false};

namespace {

std::atomic<long long> g_conversionLimitMs{120 * 1000};
std::atomic<long long> g_startLimitMs{60 * 1000};

// The check of soffice runs on a thread of its own: it takes a second or more, and up
// to its time limit when the program hangs, which the window must not wait for.
struct OfficeCheck {
    std::mutex mutex;
    std::condition_variable done;
    std::thread thread;
    bool running = false;
    bool deferred = false;   // asked for, not begun: it begins when awaited or released
    std::atomic<bool> cancel{false};
};

OfficeCheck& Check()
{
    static OfficeCheck* check = new OfficeCheck;
    return *check;
}

constexpr auto kVersionLimit = std::chrono::seconds(30);

// _pool is replaced only on the window thread, but read by requests from the job
// thread too; this keeps a reader from seeing it half replaced.
std::mutex g_poolMutex;

// Raised once the program closes: what the offices still do is of no use then.
StopSignal& Abandoned()
{
    static StopSignal* signal = new StopSignal;
    return *signal;
}

// The profile folders of this run's workers.
fs::path WorkerFolder(std::size_t index)
{
    return WidePath(GetTempFolder()) / ("office-" + std::to_string(::getpid()) + "-" + std::to_string(index));
}

// The worker-start task. The worker's office is not started here but with the
// worker's first Word document: PDFs never wait for an office, and memory grows
// only with Word work.
void WorkerStart()
{
    TraceText("before CoInitialize\n");
    TraceText("before BS::this_thread::get_index\n");
    const std::optional<std::size_t> ind_o = BS::this_thread::get_index();
    TraceText("before (int)ind_o.value()\n");
    (void)ind_o;
}

// The worker's office, started on first use; null when there is none to be had.
OfficeConverter* WorkerOffice(std::size_t ind)
{
    if (ind >= _pWordApps.size())
        return nullptr;
    if (_pWordApps[ind])
        return _pWordApps[ind].get();
    if (Abandoned().Raised())
        return nullptr;
    TraceText("before _pWordApps[ind].CreateInstance\n");
    try {
        auto converter = std::make_unique<OfficeConverter>(_pMainWordApp, WorkerFolder(ind), &Abandoned());
        std::string why;
        if (!converter->StartWarm(std::chrono::milliseconds(g_startLimitMs.load()), &why))
            TraceFormat("soffice of worker %d did not start (%s), it converts cold\n", static_cast<int>(ind),
                        why.c_str());
        _pWordApps[ind] = std::move(converter);
    } catch (const std::exception& e) {
        TraceText("CANNOT CreateInstance for MSWORD!\n");
        TraceFormat("%s\n", e.what());
    }
    return _pWordApps[ind].get();
}

// The quit task, also run by a worker that parks: the calling worker's office goes;
// the slot is left empty, so a second take-down finds nothing to quit.
void WorkerQuit()
{
    const std::optional<std::size_t> ind = BS::this_thread::get_index();
    if (ind && *ind < _pWordApps.size())
        _pWordApps[*ind].reset();
}

std::string SixHexDigits(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%06X", value & 0xFFFFFFu);
    return text;
}

// The held reservations of this run's temporary names, by path, with their descriptors.
std::mutex g_reservationsMutex;
std::map<std::string, int> g_reservations;

}   // namespace

int COMMFC_WorkerCount(int requested, int hardwareThreads)
{
    const int h = std::max(hardwareThreads, 1);
    const int n = requested > 0 ? std::min(requested, h) : h - 2;
    // Every worker must have its slot: a pool of no workers is never made.
    return std::max(n, 1);
}

namespace {

// soffice --version, ended early when the check is cancelled (the program closes).
bool OfficeAnswers(const std::string& program, const std::atomic<bool>& cancel)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    ChildProcess child;
    const bool started = child.Start({program, "--version"}, out[1]);
    ::close(out[1]);
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + kVersionLimit;
    while (started && !cancel && std::chrono::steady_clock::now() < deadline)
        if ((ended = child.WaitFor(std::chrono::milliseconds(50))))
            break;
    if (started && !ended)
        child.Kill();
    // The answer is a line or two; the pipe holds it whole once the program has ended.
    std::string output;
    if (ended) {
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        while (output.size() < 64 * 1024 && (n = ::read(out[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    return ended && child.Exited() && child.ExitCode() == 0 && output.find("LibreOffice") != std::string::npos;
}

void CheckOffice()
{
    OfficeCheck& check = Check();
    const std::string program = FindInPath("soffice");
    bool ok = false;
    if (!program.empty()) {
        // A program that answers with its version within the limit counts as working.
        ok = OfficeAnswers(program, check.cancel);
        if (!ok)
            TraceFormat("soffice does not answer: %s\n", program.c_str());
    } else {
        TraceText("soffice not found\n");
    }
    {
        std::lock_guard lock(check.mutex);
        if (ok) {
            _pMainWordApp = program;
            _isInitted = true;
        } else {
            _pMainWordApp.clear();
        }
        check.running = false;
    }
    TraceText(ok ? "COMMFC_Init>>>> TRUE\n" : "COMMFC_Init>>>> FALSE\n");
    check.done.notify_all();
}

// Under check.mutex, nothing running: the check begins on a thread of its own. A thread of an
// earlier check has ended its work already; it is only joined here.
void BeginCheck(OfficeCheck& check)
{
    check.deferred = false;
    if (check.thread.joinable())
        check.thread.join();
    check.running = true;
    check.cancel = false;
    try {
        check.thread = std::thread(CheckOffice);
    } catch (const std::system_error& e) {
        TraceFormat("%s\n", e.what());
        check.running = false;
    }
}

}   // namespace

void COMMFC_StartInit()
{
    TraceText("COMMFC_Init>>>>\n");
    OfficeCheck& check = Check();
    std::lock_guard lock(check.mutex);
    if (_isInitted || check.running)
        return;
    BeginCheck(check);
}

void COMMFC_DeferInit()
{
    TraceText("COMMFC_Init>>>>\n");
    OfficeCheck& check = Check();
    std::lock_guard lock(check.mutex);
    if (_isInitted || check.running)
        return;
    check.deferred = true;
}

void COMMFC_ReleaseInit()
{
    OfficeCheck& check = Check();
    std::lock_guard lock(check.mutex);
    if (check.deferred && !check.running)
        BeginCheck(check);
}

bool COMMFC_InitDeferred()
{
    OfficeCheck& check = Check();
    std::lock_guard lock(check.mutex);
    return check.deferred;
}

bool COMMFC_WaitInit()
{
    OfficeCheck& check = Check();
    std::unique_lock lock(check.mutex);
    // The first document that needs an office does not wait for the start to be over.
    if (check.deferred && !check.running)
        BeginCheck(check);
    check.done.wait(lock, [&] { return !check.running; });
    return _isInitted;
}

void COMMFC_Init()
{
    COMMFC_StartInit();
    COMMFC_WaitInit();
}

void COMMFC::COMMFC_Pool_Init(int requested)
{
    TraceText("COMMFC_Pool_Init>>>>\n");
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    n_threads = COMMFC_WorkerCount(requested, hardware);
    TraceFormat("n_threads=%d\n", n_threads);
    try {
        // One slot for every worker the pool can ever have, made once: a worker keeps
        // its index, its slot and its office across re-sizes.
        if (_pWordApps.empty())
            _pWordApps.resize(static_cast<std::size_t>(COMMFC_WorkerCount(hardware, hardware)));
        // Conversions are wanted again (a pool that stayed after a closing is re-used).
        Abandoned().Lower();
        if (_pool) {
            // Re-sized in place: a growing pool does not wait for a running conversion. The
            // workers beyond a smaller count quit their offices on their own threads once
            // their conversion is done; that is waited for, so that no office outlives its
            // worker's place in the pool.
            const bool shrinks = static_cast<std::size_t>(n_threads) < _pool->get_thread_count();
            _pool->set_thread_count(static_cast<std::size_t>(n_threads));
            if (shrinks)
                _pool->wait_parked();
        } else {
            TraceText("before new BS::thread_pool\n");
            auto pool = std::make_unique<BS::thread_pool>(static_cast<std::size_t>(n_threads), WorkerStart, WorkerQuit);
            TraceFormat("after new thread_pool 0x%x\n",
                        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pool.get())));
            std::lock_guard lock(g_poolMutex);
            _pool = std::move(pool);
        }
        _poolInited = true;
    } catch (const std::exception& e) {
        TraceFormat("Error in COMMFC_Pool_Init! %s\n", e.what());
        if (!_pool)
            _poolInited = false;
    }
    TraceText("COMMFC_Pool_Init<<<<\n");
}

void COMMFC::COMMFC_Pool_DeInit()
{
    TraceText("COMMFC_Pool_DeInit>>>>\n");
    if (!_poolInited)
        return;
    BS::thread_pool* pool = _pool.get();
    if (!pool)
        return;
    pool->purge();
    pool->wait();
    // One quit task per worker, and each waits until all have started: every
    // worker is then held by exactly one of them, so none takes two.
    const std::size_t count = pool->get_thread_count();
    auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 0; i < count; ++i)
        pool->detach_task([all] {
            all->arrive_and_wait();
            WorkerQuit();
        });
    pool->wait();
    // Parked workers quit theirs when they parked.
    pool->wait_parked();
    TraceText("COMMFC_Pool_DeInit<<<<<\n");
}

void COMMFC_DeInit()
{
    TraceText("COMMFC_DeInit>>>>>\n");
    {
        // A check still running is cut short and a deferred one never begins: the program is closing.
        OfficeCheck& check = Check();
        std::thread ending;
        {
            std::lock_guard lock(check.mutex);
            check.deferred = false;
            check.cancel = true;
            ending = std::move(check.thread);
        }
        if (ending.joinable())
            ending.join();
    }
    COMMFC::COMMFC_Pool_DeInit();
    // No pool is left behind: its idle workers end here.
    std::unique_ptr<BS::thread_pool> pool;
    {
        std::lock_guard lock(g_poolMutex);
        pool = std::move(_pool);
    }
    pool.reset();
    _poolInited = false;
    Abandoned().Lower();
    if (_isInitted) {
        _isInitted = false;
        _pMainWordApp.clear();
    }
    TraceText("COMMFC_DeInit<<<<<\n");
}

void COMMFC_AbandonConversions()
{
    TraceText("The program closes: conversions still running are ended with their offices\n");
    std::lock_guard lock(g_poolMutex);
    Abandoned().Raise();
    if (_pool) {
        _pool->purge();
        // Each worker quits its office (the park task) once its task is over: at once when
        // idle, and a conversion ends as soon as it sees the stop.
        _pool->park_all();
    }
}

bool COMMFC_ConversionsAbandoned() { return Abandoned().Raised(); }

bool COMMFC_WaitOfficesQuit(std::chrono::milliseconds limit)
{
    BS::thread_pool* pool;
    {
        std::lock_guard lock(g_poolMutex);
        pool = _pool.get();
    }
    // _pool is replaced only on the window thread, never while this waits.
    return !pool || pool->wait_parked_for(limit);
}

bool COMMFC_QueueTask(std::function<void()> task)
{
    std::lock_guard lock(g_poolMutex);
    // After the closing's take-down began, nothing would ever run it.
    if (!_pool || Abandoned().Raised())
        return false;
    _pool->detach_task(std::move(task));
    return true;
}

int COMMFC_Pool_GetTasksQueued()
{
    std::lock_guard lock(g_poolMutex);
    if (!_poolInited || !_pool)
        return 0;
    return static_cast<int>(_pool->get_tasks_queued());
}

int COMMFC_Pool_GetTasksRunning()
{
    std::lock_guard lock(g_poolMutex);
    if (!_poolInited || !_pool)
        return 0;
    return static_cast<int>(_pool->get_tasks_running());
}

void COMMFC_SetConversionTimeLimit(std::chrono::milliseconds limit) { g_conversionLimitMs = limit.count(); }

std::chrono::milliseconds COMMFC_ConversionTimeLimit() { return std::chrono::milliseconds(g_conversionLimitMs.load()); }

void COMMFC_SetOfficeStartLimit(std::chrono::milliseconds limit) { g_startLimitMs = limit.count(); }

std::wstring COMMFC_MakeTempPath(const std::wstring& source, const std::wstring& ext)
{
    // The extension comes from the file name alone: a '.' in a folder name must not
    // turn the rest of the source path into part of the temporary name.
    std::wstring extension = ext;
    if (extension.empty()) {
        const std::size_t sep = source.find_last_of(L"/\\");
        const std::wstring name = sep == std::wstring::npos ? source : source.substr(sep + 1);
        const SigDots dots = FindSigDots(name, SigScope::FileName);
        if (dots.last != std::wstring::npos)
            extension = ToLowerW(name.substr(dots.last));
        if (dots.isSigned) {
            if (dots.inner == std::wstring::npos)
                throw std::out_of_range("signed file without an extension before .sig");
            extension = L".sig" + ToLowerW(name.substr(dots.inner, dots.last - dots.inner));
        }
    }

    // Named as this run's own ("TMP<pid>-" and six hexadecimal digits) and the reservation held
    // while the name is in use: what a killed run leaves goes at the next start.
    const std::string folder = WideToUtf8(GetTempFolder());
    const std::string prefix = folder + RunTaggedPrefix("TMP");
    static std::atomic<std::uint32_t> counter{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string number = SixHexDigits(counter.fetch_add(0x9E3779B1u));
        const std::string reserved = prefix + number + ".tmp";
        const MakingOwn making;
        const int fd = ::open(reserved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            HoldAsOwned(fd);
            const std::lock_guard<std::mutex> lock(g_reservationsMutex);
            g_reservations[reserved] = fd;
            return Utf8ToWide(prefix + number) + extension;
        }
        if (errno != EEXIST)
            break;
    }
    return {};
}

void COMMFC_RemoveTempPath(const std::wstring& path)
{
    if (path.empty())
        return;
    const fs::path file = WidePath(path);
    std::error_code ec;
    fs::remove(file, ec);
    const std::string name = file.filename().string();
    if (name.rfind("TMP", 0) == 0) {
        const std::size_t dot = name.find('.');
        const fs::path reserved = file.parent_path() / (name.substr(0, dot) + ".tmp");
        fs::remove(reserved, ec);
        const std::lock_guard<std::mutex> lock(g_reservationsMutex);
        const auto it = g_reservations.find(reserved.string());
        if (it != g_reservations.end()) {
            ::close(it->second);
            g_reservations.erase(it);
        }
    }
}

bool COMMFC_Doc2Pdf(const std::wstring& source, const std::wstring& pdf, int index)
{
    TraceText("COMMFC_Doc2Pdf>>>>>\n");
    if (Abandoned().Raised()) {
        TraceFormat("COMMFC_Doc2Pdf Error: %hs FileName:%ws\n", "the program closes", source.c_str());
        return false;
    }
    // A document asked for right after start waits for the check of soffice.
    if (!COMMFC_WaitInit()) {
        TraceText("COMMFC_Doc2Pdf FAILR !_isInitted\n");
        return false;
    }
    OfficeConverter* converter = index >= 0 ? WorkerOffice(static_cast<std::size_t>(index)) : nullptr;
    if (!converter) {
        TraceFormat("COMMFC_Doc2Pdf Error: %ws FileName:%ws\n", L"Invalid pointer", source.c_str());
        return false;
    }

    const std::wstring copy = COMMFC_MakeTempPath(source, L"");
    std::error_code ec;
    if (copy.empty()) {
        TraceFormat("CopyFile error=%ld\n", static_cast<int>(errno));
        return false;
    }
    fs::copy_file(WidePath(source), WidePath(copy), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        TraceFormat("CopyFile error=%ld\n", ec.value());
        COMMFC_RemoveTempPath(copy);
        return false;
    }
    if (FileExists(pdf)) {
        fs::remove(WidePath(pdf), ec);
        if (ec)
            TraceFormat("Cannot delete existed pdf_name file! %ld\n", ec.value());
    }

    std::string why;
    const bool ok = converter->Convert(WidePath(copy), WidePath(pdf), COMMFC_ConversionTimeLimit(), &why);
    if (!ok)
        TraceFormat("COMMFC_Doc2Pdf Error: %hs FileName:%ws\n", why.c_str(), source.c_str());

    fs::remove(WidePath(copy), ec);
    if (ec)
        TraceFormat("Cannot delete tmp file! lastErr=%ld\n", ec.value());
    COMMFC_RemoveTempPath(copy);
    return ok;
}
