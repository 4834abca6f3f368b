// LibreOffice for one pool worker: its profile folder, the conversion, the time limit.
#include "preview/OfficeConverter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kKeepDocument[] = "keep.txt";
// Written by the office beside a document it holds open; it appears once the office
// has finished starting and listens for the calls that hand it work.
const char kKeepLock[] = ".~lock.keep.txt#";

// The kept office runs under a small shell that reads from a pipe whose other end
// only this process holds. When this process ends in any way (a crash included) the
// pipe closes, and the shell ends its whole process group, the office with it. The
// office's own end also ends the shell; so does the office's end after SIGTERM to the
// group, which the shell itself ignores. The office's arguments reach it as they are.
const char kLifelineScript[] =
    "exec 3<&0 </dev/null\n"
    "\"$0\" \"$@\" 3<&- &\n"
    "office=$!\n"
    "trap '' TERM\n"  // asked to end, the shell waits for the office to end first
    "{ read -r _ <&3; kill -TERM 0; } &\n"
    "exec 3<&-\n"
    "wait $office\n";

std::string PercentEncode(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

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

}  // namespace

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

OfficeConverter::OfficeConverter(std::string program, fs::path folder)
    : m_program(std::move(program)), m_folder(std::move(folder))
{
}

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
    return {"/usr/bin/env", "TMPDIR=" + (m_folder / kOfficeTemp).string(), m_program,
            "-env:UserInstallation=" + ProfileUrl(), "--headless", "--norestore", "--nologo", "--nolockcheck"};
}

std::string OfficeConverter::ProfileUrl() const
{
    return "file://" + PercentEncode((m_folder / "profile").string());
}

void OfficeConverter::ClearLocks()
{
    // Left behind by an office that was killed; a new one must not mistake them
    // for its own or for another office's.
    std::error_code ec;
    fs::remove(m_folder / kKeepLock, ec);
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
    if (m_lifeline >= 0) {
        ::close(m_lifeline);
        m_lifeline = -1;
    }
}

bool OfficeConverter::StartWarm(std::chrono::milliseconds limit)
{
    m_wantWarm = true;
    m_startLimit = limit;
    EndServer(false);
    std::error_code ec;
    if (!PrepareFolder()) {
        m_warmBroken = true;
        return false;
    }
    {
        std::ofstream keep(m_folder / kKeepDocument, std::ios::binary | std::ios::trunc);
        keep << "velmora\n";
    }
    ClearLocks();
    std::vector<std::string> argv = {"/bin/sh", "-c", kLifelineScript};
    for (std::string& arg : OfficeCommand())
        argv.push_back(std::move(arg));
    argv.push_back((m_folder / kKeepDocument).string());
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) {
        m_warmBroken = true;
        return false;
    }
    const bool started = m_server.Start(argv, -1, nullptr, lifeline[0]);
    ::close(lifeline[0]);
    m_lifeline = lifeline[1];
    if (!started) {
        EndServer(false);
        m_warmBroken = true;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_server.HasEnded())
            break;
        if (fs::exists(m_folder / kKeepLock, ec)) {
            m_warmBroken = false;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EndServer(false);
    ClearLocks();
    m_warmBroken = true;
    return false;
}

bool OfficeConverter::IsWarm()
{
    if (m_server.Started() && !m_server.HasEnded())
        return true;
    EndServer(false);
    return false;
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
        if (m_wantWarm && !m_warmBroken)
            StartWarm(m_startLimit);
    }
    const fs::path outDir = m_folder / "out";
    fs::create_directories(outDir, ec);
    // The office names its output after the source, without the source's last extension.
    const fs::path written = outDir / (source.stem().string() + ".pdf");
    fs::remove(written, ec);

    std::vector<std::string> argv = OfficeCommand();
    const std::string filter = WordFilter(source);
    if (!filter.empty())
        argv.push_back("--infilter=" + filter);
    for (const std::string& arg : {std::string("--convert-to"), std::string("pdf"), std::string("--outdir"),
                                   outDir.string(), source.string()})
        argv.push_back(arg);
    const RunResult run = RunWithTimeLimit(argv, limit);
    m_lastCallPeakKb = run.peakKb;
    if (run.status == RunStatus::NotStarted) {
        if (why)
            *why = "cannot start soffice: " + run.error;
        return false;
    }
    if (run.status == RunStatus::TimedOut) {
        // The work may be stuck in the kept office as well as in the call.
        EndServer(false);
        ClearLocks();
        fs::remove(written, ec);
        if (why)
            *why = "time limit reached, soffice killed";
        return false;
    }
    // The exit code proves nothing: only a PDF with content counts.
    const auto size = fs::file_size(written, ec);
    if (ec || size == 0) {
        fs::remove(written, ec);
        if (why)
            *why = run.status == RunStatus::Exited ? "no PDF written, exit code " + std::to_string(run.exitCode)
                                                   : std::string("no PDF written, soffice ended by a signal");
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
    EndServer(true);
    ClearLocks();
}
