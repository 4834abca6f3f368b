// The desktop's handling of files and web pages.
#include "windowservices/ShellActions.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/ChildProcess.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

namespace {
std::mutex g_mutex;
ShellActionResponder g_responder;
std::string g_launcher;
const DesktopSession* g_session = nullptr;

// A launcher that fails does so at once; one still running after this has started the
// application, which may end much later with a status of its own that says nothing of this.
constexpr std::chrono::seconds kAnswerLimit{10};

bool Respond(ShellAction action, const std::filesystem::path& file)
{
    ShellActionResponder responder;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        responder = g_responder;
    }
    if (!responder)
        return false;
    responder(action, file);
    return true;
}

std::string Launcher()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_launcher.empty())
            return g_launcher;
    }
    return FindInPath("xdg-open");
}

void ReportFailure(const wchar_t* failure, const std::wstring& shown)
{
    TraceFormatW(L"WARNING! the desktop cannot open %s\n", shown.c_str());
    AppMessageBox(std::wstring(failure) + L"\n" + shown, MB_ICONWARNING);
}

const DesktopSession* Session()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_session;
}

// Hands target (a path or an address) to the desktop; a failure is reported with shown.
// Without an opener program the session's own way is tried (inSession, on the window thread).
// Returns at once: the launcher is waited for on a thread of its own.
void Launch(const std::string& target, const std::function<bool(const DesktopSession&)>& inSession,
            const wchar_t* failure, const std::wstring& shown)
{
    const std::string launcher = Launcher();
    if (launcher.empty()) {
        bool opened = false;
        if (const DesktopSession* session = Session())
            RunOnWindowThread([&] { opened = inSession(*session); });
        if (!opened)
            ReportFailure(failure, shown);
        return;
    }
    try {
        std::thread([launcher, target, failure, shown] {
            const auto begun = std::chrono::steady_clock::now();
            const RunResult result = RunLauncher({launcher, target});
            if (result.status == RunStatus::Exited && result.exitCode == 0)
                return;
            TraceFormat("%s ended with %d %s\n", launcher.c_str(), result.exitCode, result.error.c_str());
            if (std::chrono::steady_clock::now() - begun < kAnswerLimit)
                ReportFailure(failure, shown);
        }).detach();
    } catch (const std::system_error& e) {
        TraceFormat("EXCETION! %s\n", e.what());
        ReportFailure(failure, shown);
    }
}

void LaunchFile(const std::filesystem::path& file, const wchar_t* failure, const std::filesystem::path& shown)
{
    // Absolute, so that no name is taken for an option of the opener.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    const std::filesystem::path target = error ? file : absolute;
    Launch(
        target.string(), [&](const DesktopSession& session) { return session.openFile(target); }, failure,
        PathToWide(shown));
}
}   // namespace

void SetShellActionResponder(ShellActionResponder responder)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_responder = std::move(responder);
}

void SetDesktopSession(const DesktopSession* session)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_session = session;
}

void SetDesktopLauncher(const std::string& program)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_launcher = program;
}

void OpenFileInDesktop(const std::filesystem::path& file)
{
    if (Respond(ShellAction::Open, file))
        return;
    LaunchFile(file, kCannotOpenFile, file);
}

void ShowFileInFolder(const std::filesystem::path& file)
{
    if (Respond(ShellAction::ShowInFolder, file))
        return;
    bool shown = false;
    if (const DesktopSession* session = Session())
        RunOnWindowThread([&] { shown = session->showInFileManager(file); });
    // No file manager to ask: the folder at least.
    if (!shown)
        LaunchFile(file.parent_path(), kCannotShowInFolder, file);
}

void OpenUrlInDesktop(const std::string& url)
{
    Launch(
        url, [&](const DesktopSession& session) { return session.openUrl(url); }, kCannotOpenPage, Utf8ToWide(url));
}
