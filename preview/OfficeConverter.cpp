// LibreOffice for one pool worker: its profile folder, the conversion, the time limit.
#include "preview/OfficeConverter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "foundation/Helpers.h"
#include "foundation/Leftovers.h"
#include "platform/StopSignal.h"
#include "preview/OfficeHelperScript.h"

namespace fs = std::filesystem;

namespace {

// The kept office and its helper run under a small shell that reads from a pipe whose
// other end only this process holds. When this process ends in any way (a crash
// included) the pipe closes, and the shell ends its whole process group, the office and
// the helper with it. The office's own end also ends the shell; so does the office's end
// after SIGTERM to the group, which the shell itself ignores. Arguments: the Python
// program, the helper's text, the office's pipe name, then the office's command; the
// helper talks with this process over the socket that is the shell's standard output.
// Every argument reaches its program as it is.
const char kLifelineScript[] = "exec 3<&0 </dev/null\n"
                               "python=$1 helper=$2 pipe=$3\n"
                               "shift 3\n"
                               "\"$python\" -I -c \"$helper\" \"$pipe\" <&1 3<&- &\n"
                               "\"$@\" >/dev/null 3<&- &\n"
                               "office=$!\n"
                               "exec >/dev/null\n"
                               "trap '' TERM\n"   // asked to end, the shell waits for the office to end first
                               "{ read -r _ <&3; kill -TERM 0; } &\n"
                               "exec 3<&-\n"
                               "wait $office\n";

// The Python of the system, for which its LibreOffice's UNO bridge is built (python3-uno);
// a Python found first on the path may be another one.
const char kPython[] = "/usr/bin/python3";

std::string FileUrl(const fs::path& path) { return FileUrlOf(path.string()); }

// The office's own temporary folder: LibreOffice puts its lu*.tmp folder there rather
// than in the shared one, and it goes with the worker's folder.
const char kOfficeTemp[] = "tmp";

// The import filter for a Word document, by the kind of its file: a file that is not
// what its name says then fails like a damaged one instead of being read as text.
std::string WordFilter(const fs::path& source)
{
    std::string name = source.filename().string();
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto endsWith = [&name](const std::string& tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (endsWith(".docx"))
        return "MS Word 2007 XML";
    if (endsWith(".doc"))
        return "MS Word 97";
    return {};
}

}   // namespace

bool MakePrivateFolder(const fs::path& folder)
{
    const std::string path = folder.string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            return true;
        // Made by someone else, or open to others: whatever is inside may have been
        // planted (an office profile runs macros). It goes, if we may remove it.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    if (::mkdir(path.c_str(), 0700) != 0)
        return false;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

OfficeConverter::OfficeConverter(std::string program, fs::path folder, const StopSignal* stop)
    : m_program(std::move(program)), m_folder(std::move(folder)), m_stop(stop)
{
}

bool OfficeConverter::Stopped() const { return m_stop && m_stop->Raised(); }

OfficeConverter::~OfficeConverter()
{
    Quit();
    // Only a folder this converter made its own; a refused one is not ours to remove.
    std::error_code ec;
    if (m_folderReady)
        fs::remove_all(m_folder, ec);
}

bool OfficeConverter::PrepareFolder()
{
    if (!m_folderReady) {
        const MakingOwn making;
        m_folderReady = MakePrivateFolder(m_folder);
        // Held as this run's own: its pid says nothing to a run of another pid namespace.
        if (m_folderReady)
            m_folderMark.Hold(m_folder.string());
    }
    if (!m_folderReady)
        return false;
    std::error_code ec;
    fs::create_directories(m_folder / "out", ec);
    fs::create_directories(m_folder / kOfficeTemp, ec);
    return true;
}

std::vector<std::string> OfficeConverter::OfficeCommand() const
{
    return {"/usr/bin/env", "TMPDIR=" + (m_folder / kOfficeTemp).string(),
            m_program,      "-env:UserInstallation=" + ProfileUrl(),
            "--headless",   "--norestore",
            "--nologo",     "--nolockcheck"};
}

std::string OfficeConverter::ProfileUrl() const { return OfficeProfileUrl(m_folder); }

void OfficeConverter::ClearLocks()
{
    // Left behind by an office that was killed; a new one must not mistake it for its own
    // or for another office's.
    std::error_code ec;
    fs::remove(m_folder / "profile" / ".lock", ec);
}

void OfficeConverter::EndServer(bool politely)
{
    if (m_server.Started()) {
        if (politely)
            m_server.Stop(std::chrono::seconds(5));
        else
            m_server.Kill();
    }
    if (!m_pipeName.empty()) {
        // The office leaves the sockets of its pipes behind, even when it ends well: the one it
        // accepts on and the one of its single instance, named after its profile. Only ours go.
        RemoveOfficeSocket(OfficeSocketName(m_pipeName), true);
        RemoveOfficeSocket(OfficeInstanceSocket(ProfileUrl()), true);
        m_pipeName.clear();
    }
    if (m_lifeline >= 0) {
        ::close(m_lifeline);
        m_lifeline = -1;
    }
    if (m_channel >= 0) {
        ::close(m_channel);
        m_channel = -1;
    }
    m_pending.clear();
}

OfficeConverter::Answer OfficeConverter::ReadAnswer(std::chrono::steady_clock::time_point deadline, std::string& line)
{
    for (;;) {
        const std::size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return Answer::Line;
        }
        if (m_channel < 0)
            return Answer::Ended;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (Stopped())
            return Answer::Stopped;
        if (left.count() <= 0)
            return Answer::TimedOut;
        // Slices: an office that ended while its helper still runs ends the shell, and
        // with it the group, only once someone looks.
        const int stopFd = m_stop ? m_stop->Fd() : -1;
        pollfd p[2] = {{m_channel, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(p, stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR)
            return Answer::Ended;
        if (ready <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (m_server.HasEnded())
                return Answer::Ended;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(m_channel, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            // An answer is a short line; anything longer is no answer of the helper's.
            if (m_pending.size() + static_cast<std::size_t>(n) > 64 * 1024)
                return Answer::Ended;
            m_pending.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return Answer::Ended;
        }
    }
}

bool OfficeConverter::StartWarm(std::chrono::milliseconds limit, std::string* why)
{
    m_wantWarm = true;
    m_startLimit = limit;
    EndServer(false);
    auto fail = [&](const std::string& reason) {
        EndServer(false);
        ClearLocks();
        m_warmBroken = true;
        if (why)
            *why = reason;
        return false;
    };
    if (!PrepareFolder())
        return fail("the worker's folder is not private: " + m_folder.string());
    ClearLocks();
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return fail(std::string("no socket: ") + std::strerror(errno));
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return fail(std::string("no pipe: ") + std::strerror(errno));
    }
    // A name of its own for every start: nobody else's pipe can be mistaken for the office's.
    std::random_device random;
    char pipeName[64];
    std::snprintf(pipeName, sizeof pipeName, "velmora-%d-%08x%08x", static_cast<int>(::getpid()), random(), random());
    m_pipeName = pipeName;
    std::vector<std::string> argv = {"/bin/sh",           "-c",    kLifelineScript, "velmora-office", kPython,
                                     kOfficeHelperScript, pipeName};
    for (std::string& arg : OfficeCommand())
        argv.push_back(std::move(arg));
    argv.push_back(std::string("--accept=pipe,name=") + pipeName + ";urp;StarOffice.ComponentContext");
    std::string error;
    const bool started = m_server.Start(argv, channel[1], &error, lifeline[0]);
    ::close(lifeline[0]);
    ::close(channel[1]);
    m_lifeline = lifeline[1];
    m_channel = channel[0];
    if (!started)
        return fail("cannot start soffice: " + error);
    std::string line;
    const Answer answer = ReadAnswer(std::chrono::steady_clock::now() + limit, line);
    if (answer == Answer::Line && line == "ready") {
        m_warmBroken = false;
        return true;
    }
    if (answer == Answer::TimedOut)
        return fail("not connected within the limit");
    if (answer == Answer::Stopped)
        return fail("the program closes");
    if (answer == Answer::Ended)
        return fail("the office or its helper ended at the start");
    return fail(line);
}

bool OfficeConverter::IsWarm()
{
    if (m_server.Started() && !m_server.HasEnded() && m_channel >= 0) {
        // A helper that has ended leaves its socket closed: the office is of no use then.
        pollfd p{m_channel, POLLIN, 0};
        char byte;
        if (::poll(&p, 1, 0) == 0 || (::recv(m_channel, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0))
            return true;
    }
    EndServer(false);
    return false;
}

bool OfficeConverter::ConvertWarm(const fs::path& source, const fs::path& written, std::chrono::milliseconds limit,
                                  std::string* why)
{
    // The names go to the helper as data, as file URLs.
    std::string request = FileUrl(source);
    request += '\0';
    request += WordFilter(source);
    request += '\0';
    request += FileUrl(written);
    request += '\0';
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(m_channel, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            EndServer(false);
            ClearLocks();
            if (why)
                *why = "the office's helper has ended";
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string line;
    switch (ReadAnswer(std::chrono::steady_clock::now() + limit, line)) {
    case Answer::TimedOut:
        // The work may be stuck in the office or in its helper: both go, with their group.
        EndServer(false);
        ClearLocks();
        if (why)
            *why = "time limit reached, soffice killed";
        return false;
    case Answer::Ended:
        EndServer(false);
        ClearLocks();
        if (why)
            *why = "no PDF written, the office ended";
        return false;
    case Answer::Stopped:
        EndServer(false);
        ClearLocks();
        if (why)
            *why = "the program closes, soffice killed";
        return false;
    case Answer::Line: break;
    }
    if (line == "ok")
        return true;
    if (why)
        *why = "no PDF written: " + (line.rfind("error ", 0) == 0 ? line.substr(6) : line);
    return false;
}

bool OfficeConverter::ConvertCold(const fs::path& source, const fs::path& outDir, const fs::path& written,
                                  std::chrono::milliseconds limit, std::string* why)
{
    std::vector<std::string> argv = OfficeCommand();
    const std::string filter = WordFilter(source);
    if (!filter.empty())
        argv.push_back("--infilter=" + filter);
    for (const std::string& arg :
         {std::string("--convert-to"), std::string("pdf"), std::string("--outdir"), outDir.string(), source.string()})
        argv.push_back(arg);
    const RunResult run = RunWithTimeLimit(argv, limit, false, 64 * 1024, m_stop);
    if (run.status == RunStatus::NotStarted) {
        if (why)
            *why = "cannot start soffice: " + run.error;
        return false;
    }
    if (run.status == RunStatus::TimedOut || run.status == RunStatus::Stopped) {
        ClearLocks();
        if (why)
            *why = run.status == RunStatus::Stopped ? "the program closes, soffice killed"
                                                    : "time limit reached, soffice killed";
        return false;
    }
    std::error_code ec;
    const auto size = fs::file_size(written, ec);
    if (ec || size == 0) {
        if (why)
            *why = run.status == RunStatus::Exited ? "no PDF written, exit code " + std::to_string(run.exitCode)
                                                   : std::string("no PDF written, soffice ended by a signal");
        return false;
    }
    return true;
}

bool OfficeConverter::Convert(const fs::path& source, const fs::path& pdf, std::chrono::milliseconds limit,
                              std::string* why)
{
    std::error_code ec;
    if (!PrepareFolder()) {
        if (why)
            *why = "the worker's folder is not private: " + m_folder.string();
        return false;
    }
    if (!IsWarm()) {
        ClearLocks();
        // The kept office ended (crash, or killed after a time-out): start it again.
        if (m_wantWarm && !m_warmBroken && !Stopped())
            StartWarm(m_startLimit);
    }
    if (Stopped()) {
        if (why)
            *why = "the program closes";
        return false;
    }
    const fs::path outDir = m_folder / "out";
    fs::create_directories(outDir, ec);
    // Named after the source without its last extension, as the office names what it converts.
    const fs::path written = outDir / (source.stem().string() + ".pdf");
    fs::remove(written, ec);

    const bool converted = IsWarm() ? ConvertWarm(fs::absolute(source, ec), written, limit, why)
                                    : ConvertCold(source, outDir, written, limit, why);
    // The answer proves nothing by itself: only a PDF with content counts.
    const auto size = converted ? fs::file_size(written, ec) : 0;
    if (!converted || ec || size == 0) {
        if (converted && why)
            *why = "no PDF written";
        fs::remove(written, ec);
        return false;
    }
    fs::rename(written, pdf, ec);
    if (ec) {
        // Another file system: copy, then drop the office's file.
        ec.clear();
        fs::copy_file(written, pdf, fs::copy_options::overwrite_existing, ec);
        std::error_code ignored;
        fs::remove(written, ignored);
        if (ec) {
            if (why)
                *why = "cannot place the PDF: " + ec.message();
            return false;
        }
    }
    return true;
}

void OfficeConverter::Quit()
{
    m_wantWarm = false;
    // Closing: nothing of the office's is kept, so nothing is waited for.
    EndServer(!Stopped());
    ClearLocks();
}
