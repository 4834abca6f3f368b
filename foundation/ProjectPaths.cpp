// Paths stored relative to the project folder, and the file dates the dossier records.
#include "foundation/ProjectPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "foundation/Helpers.h"
#include "foundation/Log.h"

// Each part between separators is checked on its own, so an empty part from a leading, doubled or
// trailing separator fails: "a/b" passes, while "a//b", "a/./b" and "a/b/" do not.
bool IsSafeRelativePath(std::string_view utf8)
{
    if (utf8.empty() || utf8.front() == '/' || utf8.front() == '\\')
        return false;
    if (utf8.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // The test is <= so that a trailing separator, which leaves start equal to the size, gets one
    // more pass with an empty part and is rejected.
    while (start <= utf8.size()) {
        std::size_t end = utf8.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = utf8.size();
        const std::string_view part = utf8.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

namespace {

constexpr std::size_t kMaxNameBytes = 255;   // what a Linux file system takes for one name

}   // namespace

// The 255-byte limit counts UTF-8 bytes, not characters, and is checked before decoding.
bool IsSafeDocumentName(std::string_view utf8)
{
    if (utf8.empty() || utf8.size() > kMaxNameBytes || utf8 == "." || utf8 == "..")
        return false;
    // Bytes that do not decode would come back as other bytes. The rest is the wide form's
    // rule read off the bytes, without a copy for every name of every attached file: in
    // well-formed UTF-8 the C1 controls U+0080..U+009F are C2 80..C2 9F.
    if (!IsValidUtf8(utf8))
        return false;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // 0x7F is DEL. Bytes from 0x80 up are left to the pair test below, because valid UTF-8 is
        // already known.
        if (b < 0x20 || b == 0x7F || b == '/' || b == '\\')
            return false;
        if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F)
            return false;
    }
    return true;
}

// The wide form checks each wchar_t. It also rejects surrogate halves and values above 0x10FFFF,
// which have no UTF-8 form.
bool IsSafeDocumentName(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L"..")
        return false;
    for (const wchar_t c : name) {
        const auto v = static_cast<std::uint32_t>(c);
        const bool control = v < 0x20 || (v >= 0x7F && v <= 0x9F);
        const bool notScalar = v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF);
        if (c == L'/' || c == L'\\' || control || notScalar)
            return false;
    }
    // The limit is measured on the UTF-8 form: 128 characters of U+00E9 take 256 bytes and fail,
    // though they are only 128 wide characters.
    return WideToUtf8(name).size() <= kMaxNameBytes;
}

bool ProjectFilePath(const std::wstring& folder, std::string_view relUtf8, std::filesystem::path& out)
{
    if (folder.empty() || !IsSafeRelativePath(relUtf8))
        return false;
    // The copy has every '\\' turned into '/', so that a stored "a\\b.pdf" names the same file as
    // "a/b.pdf" here.
    std::string rel(relUtf8);
    for (char& c : rel)
        if (c == '\\')
            c = '/';
    out = WidePath(folder) / std::filesystem::path(rel);
    return true;
}

// The date comes from st_mtime, the last modification time, converted to the local time zone. On
// failure, out is left as it was.
bool GetCreationDate(const std::wstring& path, std::string& out, bool dateOnly)
{
    const std::string name = WideToUtf8(path);
    // Opened and closed here, whatever happens between.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TraceFormat("GetCreationDate:CreateFile failed with %d\n", errno);
        return false;
    }
    // From here on, every return closes the descriptor.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    std::tm local{};
    if (::fstat(fd, &st) != 0 || !::localtime_r(&st.st_mtime, &local)) {
        TraceText("GetCreationDate: Error, cannot get file creation data!\n");
        return false;
    }
    char text[520];
    const int n = dateOnly ? std::snprintf(text, sizeof text, "%d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                                           local.tm_mday)
                           : std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                                           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // A negative, empty or truncated result from snprintf counts as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) {
        TraceText("GetCreationDate: Error, cannot get file creation data!\n");
        return false;
    }
    out.assign(text, static_cast<std::size_t>(n));
    return true;
}

// Only '/' is looked for. "/p/x.proj" gives "/p/", and a path with no '/' gives an empty string.
std::wstring ProjectFolderOf(const std::wstring& path)
{
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}
