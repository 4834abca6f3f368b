// The desktop's handling of files and web pages.
#include "windowservices/ShellActions.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <QString>
#include <QUrl>

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/ChildProcess.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

namespace {
std::mutex g_mutex;
ShellActionResponder g_responder;
std::string g_launcher;
UrlOpener g_urlOpener;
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

// Runs work on a detached thread of its own; false when no thread could be started.
bool Detached(std::function<void()> work)
{
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error& e) {
        TraceFormat("EXCETION! %s\n", e.what());
        return false;
    }
}

// Hands target (a path or an address) to the desktop; a failure is reported with shown.
// Without an opener program the session's own way is tried (inSession, on the window thread).
// Returns at once: the launcher is waited for on a thread of its own. done runs at the end.
void Launch(const std::string& target, const std::function<bool(const DesktopSession&)>& inSession,
            const wchar_t* failure, const std::wstring& shown, const std::function<void()>& done = {})
{
    const std::string launcher = Launcher();
    if (launcher.empty()) {
        bool opened = false;
        if (const DesktopSession* session = Session())
            RunOnWindowThread([&] { opened = inSession(*session); });
        if (!opened)
            ReportFailure(failure, shown);
        if (done)
            done();
        return;
    }
    const bool started = Detached([launcher, target, failure, shown, done] {
        const auto begun = std::chrono::steady_clock::now();
        const RunResult result = RunLauncher({launcher, target});
        if (result.status != RunStatus::Exited || result.exitCode != 0) {
            TraceFormat("%s ended with %d %s\n", launcher.c_str(), result.exitCode, result.error.c_str());
            if (std::chrono::steady_clock::now() - begun < kAnswerLimit)
                ReportFailure(failure, shown);
        }
        if (done)
            done();
    });
    if (!started) {
        ReportFailure(failure, shown);
        if (done)
            done();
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

void SetUrlOpener(UrlOpener opener)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_urlOpener = std::move(opener);
}

void OpenUrlInDesktop(const std::string& url, std::function<void()> done)
{
    UrlOpener opener;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        opener = g_urlOpener;
    }
    if (opener) {
        if (!Detached([opener, url, done] {
                try {
                    opener(url);
                } catch (...) {
                    TraceText("OpenUrlInDesktop: the opener failed\n");
                }
                if (done)
                    done();
            }) &&
            done)
            done();
        return;
    }
    if (!QUrl(QString::fromUtf8(url), QUrl::StrictMode).isValid()) {
        TraceFormat("WARNING! not an address: %s\n", url.c_str());
        if (done)
            done();
        return;
    }
    Launch(
        url, [&](const DesktopSession& session) { return session.openUrl(url); }, kCannotOpenPage, Utf8ToWide(url),
        done);
}
