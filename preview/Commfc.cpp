#include "preview/Commfc.h"

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/ChildProcess.h"
#include "preview/OfficeConverter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <latch>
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

// _pool is replaced only on the window thread, but read by requests from the job
// thread too; this keeps a reader from seeing it half replaced.
std::mutex g_poolMutex;

// The profile folders of this run's workers.
fs::path WorkerFolder(std::size_t index)
{
    return WidePath(GetTempFolder()) / ("office-" + std::to_string(::getpid()) + "-" + std::to_string(index));
}

// The worker-start task: sets up the worker's converter in its slot.
void WorkerStart()
{
    TraceText("before CoInitialize\n");
    TraceText("before BS::this_thread::get_index\n");
    const std::optional<std::size_t> ind_o = BS::this_thread::get_index();
    TraceText("before (int)ind_o.value()\n");
    if (!ind_o || *ind_o >= _pWordApps.size())
        return;
    const std::size_t ind = *ind_o;
    TraceText("before _pWordApps[ind].CreateInstance\n");
    _pWordApps[ind].reset();
    if (!_isInitted) {
        TraceText("CANNOT CreateInstance for MSWORD!\n");
        return;
    }
    try {
        auto converter = std::make_unique<OfficeConverter>(_pMainWordApp, WorkerFolder(ind));
        if (!converter->StartWarm(std::chrono::milliseconds(g_startLimitMs.load())))
            TraceFormat("soffice of worker %d did not start, it converts cold\n", static_cast<int>(ind));
        _pWordApps[ind] = std::move(converter);
    } catch (const std::exception& e) {
        TraceText("CANNOT CreateInstance for MSWORD!\n");
        TraceFormat("%s\n", e.what());
    }
}

// The quit task: the calling worker's office goes; the slot is left empty, so a
// second take-down finds nothing to quit.
void WorkerQuit()
{
    const std::optional<std::size_t> ind = BS::this_thread::get_index();
    if (ind && *ind < _pWordApps.size())
        _pWordApps[*ind].reset();
}

std::string HexNumber(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// The extension of a file name: from its last '.' on, ASCII letters lower-cased;
// none without a '.'.
std::wstring LowerExtension(const std::wstring& name)
{
    const std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos)
        return {};
    std::wstring ext = name.substr(dot);
    for (wchar_t& c : ext)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return ext;
}

}  // namespace

int COMMFC_WorkerCount(int requested, int hardwareThreads)
{
    const int h = std::max(hardwareThreads, 1);
    const int n = requested > 0 ? std::min(requested, h) : h - 2;
    // Every worker must have its slot: a pool of no workers is never made.
    return std::max(n, 1);
}

void COMMFC_Init()
{
    TraceText("COMMFC_Init>>>>\n");
    if (_isInitted)
        return;
    const std::string program = FindInPath("soffice");
    bool ok = false;
    if (!program.empty()) {
        // A program that answers with its version within the limit counts as working.
        const RunResult run = RunWithTimeLimit({program, "--version"}, std::chrono::seconds(30), true);
        ok = run.status == RunStatus::Exited && run.exitCode == 0 &&
             run.output.find("LibreOffice") != std::string::npos;
        if (!ok)
            TraceFormat("soffice does not answer: %s\n", program.c_str());
    } else {
        TraceText("soffice not found\n");
    }
    if (ok) {
        _pMainWordApp = program;
        _isInitted = true;
        TraceText("COMMFC_Init>>>> TRUE\n");
    } else {
        _pMainWordApp.clear();
        TraceText("COMMFC_Init>>>> FALSE\n");
    }
}

void COMMFC::COMMFC_Pool_Init(int requested)
{
    TraceText("COMMFC_Pool_Init>>>>\n");
    n_threads = COMMFC_WorkerCount(requested, static_cast<int>(std::thread::hardware_concurrency()));
    TraceFormat("n_threads=%d\n", n_threads);
    // Slots beyond the new count go with their office; the others stay until their
    // worker starts again.
    std::unique_ptr<BS::thread_pool> old;
    {
        std::lock_guard lock(g_poolMutex);
        old = std::move(_pool);
    }
    try {
        old.reset();  // waits until the old pool is idle and joins its workers
        _pWordApps.resize(static_cast<std::size_t>(n_threads));
        TraceText("before new BS::thread_pool\n");
        auto pool = std::make_unique<BS::thread_pool>(static_cast<std::size_t>(n_threads), WorkerStart);
        TraceFormat("after new thread_pool 0x%x\n",
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pool.get())));
        {
            std::lock_guard lock(g_poolMutex);
            _pool = std::move(pool);
        }
        _poolInited = true;
    } catch (const std::exception& e) {
        TraceFormat("Error in COMMFC_Pool_Init! %s\n", e.what());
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
    TraceText("COMMFC_Pool_DeInit<<<<<\n");
}

void COMMFC_DeInit()
{
    TraceText("COMMFC_DeInit>>>>>\n");
    COMMFC::COMMFC_Pool_DeInit();
    if (_isInitted) {
        _isInitted = false;
        _pMainWordApp.clear();
    }
    TraceText("COMMFC_DeInit<<<<<\n");
}

bool COMMFC_QueueTask(std::function<void()> task)
{
    std::lock_guard lock(g_poolMutex);
    if (!_pool)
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

void COMMFC_SetConversionTimeLimit(std::chrono::milliseconds limit)
{
    g_conversionLimitMs = limit.count();
}

std::chrono::milliseconds COMMFC_ConversionTimeLimit()
{
    return std::chrono::milliseconds(g_conversionLimitMs.load());
}

void COMMFC_SetOfficeStartLimit(std::chrono::milliseconds limit)
{
    g_startLimitMs = limit.count();
}

std::wstring COMMFC_MakeTempPath(const std::wstring& source, const std::wstring& ext)
{
    // The extension comes from the file name alone: a '.' in a folder name must not
    // turn the rest of the source path into part of the temporary name.
    std::wstring extension = ext;
    if (extension.empty()) {
        const std::size_t sep = source.find_last_of(L"/\\");
        const std::wstring name = sep == std::wstring::npos ? source : source.substr(sep + 1);
        extension = LowerExtension(name);
        if (extension == L".sig") {
            const std::wstring inner = LowerExtension(name.substr(0, name.size() - 4));
            if (inner.empty())
                throw std::out_of_range("signed file without an extension before .sig");
            extension = L".sig" + inner;
        }
    }

    const std::string folder = WideToUtf8(GetTempFolder());
    static std::atomic<std::uint32_t> counter{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string number = HexNumber(counter.fetch_add(0x9E3779B1u) ^ static_cast<std::uint32_t>(::getpid()));
        const std::string reserved = folder + "TMP" + number + ".tmp";
        const int fd = ::open(reserved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return Utf8ToWide(folder + "TMP" + number) + extension;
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
        fs::remove(file.parent_path() / (name.substr(0, dot) + ".tmp"), ec);
    }
}

bool COMMFC_Doc2Pdf(const std::wstring& source, const std::wstring& pdf, int index)
{
    TraceText("COMMFC_Doc2Pdf>>>>>\n");
    if (!_isInitted) {
        TraceText("COMMFC_Doc2Pdf FAILR !_isInitted\n");
        return false;
    }
    OfficeConverter* converter = nullptr;
    if (index >= 0 && static_cast<std::size_t>(index) < _pWordApps.size())
        converter = _pWordApps[static_cast<std::size_t>(index)].get();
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
