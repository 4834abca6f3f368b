// The output of an export: the safe-replace file, the XML printer, the export file dialog.
#include "exchange/ExportOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "foundation/Leftovers.h"
#include "windowservices/FileDialogs.h"

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr const char* kLongExportBase = "velmora-export";

// The current umask without changing it (other threads may be creating files).
mode_t CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 022;
}

bool WriteAll(int fd, const char* data, std::size_t size, int& error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void SyncFolder(const std::filesystem::path& folder)
{
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

ReplacingFile::~ReplacingFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_ && !temp_.empty())
        ::unlink(temp_.c_str());
}

bool ReplacingFile::Create(const std::filesystem::path& requested, int& error)
{
    std::error_code ec;
    target_ = requested;
    if (std::filesystem::is_symlink(target_, ec)) {
        std::filesystem::path resolved = std::filesystem::weakly_canonical(target_, ec);
        if (!ec)
            target_ = resolved;
    }
    struct stat old {};
    const bool hadOld = ::stat(target_.c_str(), &old) == 0;
    if (hadOld && !S_ISREG(old.st_mode)) {
        error = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // Replacing the file would pass over its permissions.
    if (hadOld && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        error = errno;
        return false;
    }
    std::filesystem::path folder = target_.parent_path();
    if (folder.empty())
        folder = ".";
    RemoveDeadTemporariesBeside(target_, kLongExportBase);
    std::string name = (folder / (HiddenTemporaryPrefix(target_, kLongExportBase) + "XXXXXX")).string();
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) {
        error = errno;
        return false;
    }
    temp_ = name;
    const mode_t mode = hadOld ? (old.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (::fchmod(fd_, mode) != 0) {
        error = errno;
        return false;
    }
    if (hadOld && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
        (void)!::fchown(fd_, old.st_uid, old.st_gid);   // best effort: only the owner may give it away
    return true;
}

bool ReplacingFile::CloseDescriptor(int& error)
{
    if (fd_ < 0)
        return true;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool ReplacingFile::Commit(int& error)
{
    if (temp_.empty()) {
        error = EBADF;
        return false;
    }
    // The content reaches the disk before the name does: after a power loss the name must not
    // point at an empty file, whether or not an older one was there. A file written by name
    // elsewhere is flushed through a descriptor of its own.
    {
        const int fd = fd_ >= 0 ? fd_ : ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            error = errno;
            if (fd >= 0 && fd != fd_)
                ::close(fd);
            return false;
        }
        if (fd != fd_)
            ::close(fd);
    }
    if (!CloseDescriptor(error))
        return false;
    HalfDone("export");
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = errno;
        return false;
    }
    committed_ = true;
    SyncFolder(target_.parent_path().empty() ? std::filesystem::path(".") : target_.parent_path());
    return true;
}

ExportOutput::ExportOutput(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

void ExportOutput::WriteText(const char* data, std::size_t size)
{
    // Every line end becomes CR LF, as in a file written in text mode on Windows.
    while (size > 0) {
        const char* lf = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t run = lf ? static_cast<std::size_t>(lf - data) : size;
        WriteRaw(data, run);
        if (!lf)
            return;
        WriteRaw("\r\n", 2);
        data += run + 1;
        size -= run + 1;
    }
}

void ExportOutput::WriteRaw(const char* data, std::size_t size)
{
    if (error_ != 0 || size == 0)
        return;
    if (buffer_.size() + size > kBufferSize) {
        if (!Flush())
            return;
        // A large block goes straight to the file.
        if (size >= kBufferSize) {
            if (WriteAll(fd_, data, size, error_))
                flushed_ += size;
            return;
        }
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

void ExportOutput::Patch(std::uint64_t at, const char* data, std::size_t size)
{
    if (error_ != 0)
        return;
    // Still in the buffer, or already in the file.
    std::size_t done = 0;
    while (done < size && at + done < flushed_) {
        const std::uint64_t inFile = flushed_ - (at + done);
        const std::size_t part = inFile < size - done ? static_cast<std::size_t>(inFile) : size - done;
        const ssize_t n = ::pwrite(fd_, data + done, part, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    // The part that has not reached the file yet lies in the buffer.
    if (done < size) {
        const std::uint64_t offset = at + done - flushed_;
        std::memcpy(buffer_.data() + offset, data + done, size - done);
    }
}

bool ExportOutput::Flush()
{
    if (error_ != 0)
        return false;
    if (!buffer_.empty()) {
        if (!WriteAll(fd_, buffer_.data(), buffer_.size(), error_))
            return false;
        flushed_ += buffer_.size();
        buffer_.clear();
    }
    return true;
}

void ExportPrinter::Print(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        out_.WriteText(text.data(), static_cast<std::size_t>(n));
    }
    va_end(args);
}

bool HasNoExtension(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"/\\");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    return name.find(L'.') == std::wstring::npos;
}

bool ChooseExportFile(const wchar_t* title, const wchar_t* typeName, const wchar_t* extension, std::wstring& path)
{
    if (!EnsureProjectSaved(SAVE_FOR_EXPORT))
        return false;
    FileDialogRequest request;
    request.kind = FileDialogRequest::SaveFile;
    request.title = title;
    request.filters = {{L"All", L"*.*"}, {typeName, std::wstring(L"*.") + extension}};
    request.selectedFilter = 1;
    request.fileName = std::wstring(L"Регистрационное досье.") + extension;
    request.defaultExtension = extension;
    request.folder = _ProjectFolder;
    request.confirmOverwrite = true;
    const FileDialogResult chosen = ShowFileDialog(request);
    if (!chosen.accepted || chosen.paths.empty())
        return false;
    path = chosen.paths.front();
    return true;
}

