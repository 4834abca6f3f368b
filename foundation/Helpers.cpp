// Text, path, date-time and identifier helpers.
#include "foundation/Helpers.h"

#include "foundation/Log.h"
#include "platform/TempFolder.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A wide character as a Unicode scalar value; anything that is not one
// (a surrogate, a value above U+10FFFF) becomes U+FFFD.
char32_t ScalarOf(wchar_t c)
{
    const auto v = static_cast<std::uint32_t>(c);
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return kReplacement;
    return static_cast<char32_t>(v);
}

std::size_t Utf8Units(char32_t c)
{
    if (c < 0x80)
        return 1;
    if (c < 0x800)
        return 2;
    if (c < 0x10000)
        return 3;
    return 4;
}

// Writes the UTF-8 form of c at out; returns the bytes written.
std::size_t EncodeUtf8(char32_t c, char* out)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

std::size_t Utf8Length(std::wstring_view text)
{
    std::size_t n = 0;
    for (wchar_t c : text)
        n += Utf8Units(ScalarOf(c));
    return n;
}

std::mutex g_uuidMutex;
UuidSeedSource g_uuidSource;
// Bumped when the seed source changes and in a child made by fork (which would otherwise draw the
// parent's very sequence): each thread seeds its generator again at its next identifier.
std::atomic<std::uint64_t> g_uuidEpoch{1};

struct UuidGenerator {
    std::uint64_t epoch = 0;
    std::mt19937_64 engine;
};
thread_local UuidGenerator t_uuid;

void RegisterUuidFork()
{
    static const bool registered = ::pthread_atfork([] { g_uuidMutex.lock(); }, [] { g_uuidMutex.unlock(); },
                                                    [] {
                                                        g_uuidMutex.unlock();
                                                        g_uuidEpoch.fetch_add(1);
                                                    }) == 0;
    (void)registered;
}

// This thread's generator, seeded once from eight words of the seed source.
std::mt19937_64& UuidEngine()
{
    const std::uint64_t epoch = g_uuidEpoch.load(std::memory_order_acquire);
    if (t_uuid.epoch == epoch)
        return t_uuid.engine;
    RegisterUuidFork();
    std::uint32_t words[8];
    {
        std::lock_guard<std::mutex> guard(g_uuidMutex);
        if (g_uuidSource) {
            for (std::uint32_t& w : words)
                w = g_uuidSource();
        } else {
            static std::random_device device;
            for (std::uint32_t& w : words)
                w = static_cast<std::uint32_t>(device());
        }
    }
    std::seed_seq sequence(std::begin(words), std::end(words));
    t_uuid.engine.seed(sequence);
    t_uuid.epoch = epoch;
    return t_uuid.engine;
}

// A bijection of 64-bit values that spreads every input bit over the whole output.
std::uint64_t Mix64(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}   // namespace

std::string WideToUtf8(std::wstring_view text)
{
    // Sized once and written in place: every trace line comes through here.
    std::string out(Utf8Length(text), '\0');
    char* p = out.data();
    for (wchar_t c : text)
        p += EncodeUtf8(ScalarOf(c), p);
    return out;
}

namespace {

// One UTF-8 sequence at text[i]: its code point and length when valid (no overlong form, no
// surrogate, nothing above U+10FFFF). A broken sequence is as long as the bytes that belong to
// it before the break, at least one; the byte that broke it starts the next one.
struct Utf8Sequence {
    char32_t cp = kReplacement;
    std::size_t length = 1;
    bool valid = false;
};

Utf8Sequence ReadUtf8Sequence(std::string_view text, std::size_t i)
{
    Utf8Sequence seq;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        seq.cp = b;
        seq.valid = true;
        return seq;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;   // no overlong forms
        if (b == 0xED)
            hi = 0x9F;   // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        if (b == 0xF4)
            hi = 0x8F;   // nothing above U+10FFFF
    } else {
        return seq;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < text.size()) {
        const auto c = static_cast<unsigned char>(text[j]);
        if (c < lo || c > hi)
            break;
        cp = (cp << 6) | (c & 0x3F);
        lo = 0x80;
        hi = 0xBF;
        ++j;
        ++got;
    }
    seq.length = j - i;
    seq.valid = got == need;
    seq.cp = seq.valid ? cp : kReplacement;
    return seq;
}

constexpr wchar_t kEllipsis = L'\u2026';

}   // namespace

std::wstring Utf8ToWide(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        // One replacement character per broken sequence.
        const Utf8Sequence seq = ReadUtf8Sequence(text, i);
        out.push_back(static_cast<wchar_t>(seq.cp));
        i += seq.length;
    }
    return out;
}

bool IsValidUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence seq = ReadUtf8Sequence(text, i);
        if (!seq.valid)
            return false;
        i += seq.length;
    }
    return true;
}

namespace {

// A message box breaks its lines at blanks and after "/" only: a run longer than a line without
// either gets an invisible break opportunity (U+200B), so that the quotation is shown whole
// rather than cut off at the box's edge.
constexpr std::size_t kUnbrokenRun = 80;

std::wstring Quoted(std::wstring_view text, bool cut)
{
    std::wstring out;
    out.reserve(text.size() + text.size() / kUnbrokenRun + 1);
    std::size_t run = 0;
    for (const wchar_t c : text) {
        if (run == kUnbrokenRun) {
            out.push_back(L'\u200B');
            run = 0;
        }
        out.push_back(c);
        run = c == L' ' || c == L'\n' || c == L'\t' || c == L'/' ? 0 : run + 1;
    }
    if (cut)
        out.push_back(kEllipsis);
    return out;
}

}   // namespace

std::wstring QuoteForMessage(std::string_view utf8, std::size_t maxChars)
{
    // Only the part that is shown is converted: the text may be very long.
    std::size_t end = 0;
    std::size_t chars = 0;
    while (end < utf8.size() && chars < maxChars) {
        end += ReadUtf8Sequence(utf8, end).length;
        ++chars;
    }
    return Quoted(Utf8ToWide(utf8.substr(0, end)), end < utf8.size());
}

std::wstring QuoteForMessage(std::wstring_view text, std::size_t maxChars)
{
    return Quoted(text.substr(0, std::min(text.size(), maxChars)), text.size() > maxChars);
}

std::size_t WideCharToUtf8(wchar_t c, char* out) { return EncodeUtf8(ScalarOf(c), out); }

std::string WideToUtf8(const wchar_t* text) { return text ? WideToUtf8(std::wstring_view(text)) : std::string(); }

std::wstring Utf8ToWide(const char* text) { return text ? Utf8ToWide(std::string_view(text)) : std::wstring(); }

std::filesystem::path WidePath(const std::wstring& path) { return std::filesystem::path(WideToUtf8(path)); }

std::wstring PathToWide(const std::filesystem::path& path) { return Utf8ToWide(path.native()); }

int SafeAtoi(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // The magnitude stops growing one past INT_MAX, which is enough to tell both limits.
    constexpr long long kCap = INT_MAX + 1LL;
    long long magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        magnitude = std::min(magnitude * 10 + (*p - '0'), kCap);
    if (negative)
        return static_cast<int>(-magnitude);
    return static_cast<int>(std::min(magnitude, static_cast<long long>(INT_MAX)));
}

std::wstring char2wstring(const char* utf8)
{
    if (!utf8)
        return std::wstring();
    return Utf8ToWide(utf8);
}

bool wc2char(const wchar_t* text, char* buffer, std::size_t size)
{
    if (!text || !*text || !buffer)
        return false;
    const std::wstring_view view(text);
    const std::size_t needed = Utf8Length(view);
    if (needed >= size) {
        TraceTextTooLong(static_cast<int>(std::min<std::size_t>(size, INT_MAX)),
                         static_cast<int>(std::min<std::size_t>(needed, INT_MAX)));
        for (const wchar_t* part : {L"Problem wtxt:\n", text, L"..\n"}) {
            DebugOutputW(part);
            LogTextW(part);
        }
        return false;
    }
    std::size_t pos = 0;
    for (wchar_t c : view)
        pos += EncodeUtf8(ScalarOf(c), buffer + pos);
    buffer[pos] = '\0';
    return pos > 0;
}

std::string GetCurrentDateTime()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        TraceFormatInt("localtime_s return error! [%d]", errno);
    char text[96];
    std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

void CorrectDateTime(char* buffer)
{
    constexpr std::size_t kBuffer = 48;
    constexpr std::size_t kPart = 15;
    if (!buffer)
        return;
    try {
        const std::size_t len = strnlen(buffer, kBuffer);
        if (len == kBuffer)
            return;   // not terminated inside its buffer: not ours to read
        const std::string text(buffer, len);
        const std::size_t t = text.find('T');
        if (t == std::string::npos)
            return;
        const std::size_t dash1 = text.find('-');
        if (dash1 == std::string::npos)
            return;
        const std::size_t dash2 = text.find('-', dash1 + 1);
        if (dash2 == std::string::npos || t < dash2)
            return;
        const std::size_t colon1 = text.find(':', t + 1);
        if (colon1 == std::string::npos)
            return;
        const std::size_t colon2 = text.find(':', colon1 + 1);
        if (colon2 == std::string::npos)
            return;
        const std::string parts[6] = {
            text.substr(0, dash1),
            text.substr(dash1 + 1, dash2 - dash1 - 1),
            text.substr(dash2 + 1, t - dash2 - 1),
            text.substr(t + 1, colon1 - t - 1),
            text.substr(colon1 + 1, colon2 - colon1 - 1),
            text.substr(colon2 + 1),
        };
        if (parts[5].empty())
            return;
        for (const std::string& part : parts)
            if (part.size() > kPart)
                return;
        char date[64];
        char time[64];
        const int dateLen = std::snprintf(date, sizeof date, "%d-%02d-%02dT", SafeAtoi(parts[0].c_str()),
                                          SafeAtoi(parts[1].c_str()), SafeAtoi(parts[2].c_str()));
        const int timeLen = std::snprintf(time, sizeof time, "%02d:%02d:%02d", SafeAtoi(parts[3].c_str()),
                                          SafeAtoi(parts[4].c_str()), SafeAtoi(parts[5].c_str()));
        if (dateLen < 0 || timeLen < 0 || static_cast<std::size_t>(dateLen) > kPart ||
            static_cast<std::size_t>(timeLen) > kPart)
            return;
        std::string result = std::string(date) + time;
        std::memcpy(buffer, result.c_str(), result.size() + 1);
    } catch (const std::exception& e) {
        TraceFormatStr("EXCETION! %s\n", e.what());
    }
}

void SetUuidSeedSource(UuidSeedSource source)
{
    std::lock_guard<std::mutex> guard(g_uuidMutex);
    g_uuidSource = std::move(source);
    g_uuidEpoch.fetch_add(1, std::memory_order_release);
}

std::string GenerateUUID(const char* seed)
{
    // The seed text alone (a time stamp to the second) would give the same identifier to
    // everything made within one second: the thread's generator, seeded once from the seed
    // source, adds fresh bits to every identifier. Each half is a bijection of its draw, so
    // identifiers of one text never repeat while the draws do not, and another text gives
    // others.
    std::uint32_t textSum = 0;
    if (seed)
        for (const char* p = seed; *p; ++p)
            textSum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    const std::uint64_t salt = Mix64(textSum + 0x9e3779b97f4a7c15ull);
    std::mt19937_64& engine = UuidEngine();
    const std::uint64_t high = Mix64(engine() ^ salt);
    const std::uint64_t low = Mix64(engine() ^ (salt * 0xd6e8feb86659fd93ull));

    static const char kHex[] = "0123456789abcdef";
    char id[36];
    std::uint64_t bits = high;
    int left = 16;
    auto digit = [&]() {
        if (left == 0) {
            bits = low;
            left = 16;
        }
        --left;
        const char c = kHex[bits & 0xf];
        bits >>= 4;
        return c;
    };
    int at = 0;
    auto digits = [&](int count) {
        for (int i = 0; i < count; ++i)
            id[at++] = digit();
    };
    digits(8);
    id[at++] = '-';
    digits(4);
    id[at++] = '-';
    id[at++] = '4';
    digits(3);
    id[at++] = '-';
    id[at++] = kHex[8 + (low >> 62)];
    digits(3);
    id[at++] = '-';
    digits(12);
    return std::string(id, sizeof id);
}

std::wstring ToLowerW(const std::wstring& text)
{
    std::wstring out(text);
    for (wchar_t& c : out)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

void TrimString(std::wstring& text)
{
    static const wchar_t kBlanks[] = L" \n\r\t";
    const std::size_t last = text.find_last_not_of(kBlanks);
    if (last == std::wstring::npos) {
        text.clear();
        return;
    }
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(kBlanks));
}

std::vector<std::wstring> SplitByComma(const std::wstring& text)
{
    std::vector<std::wstring> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t comma = text.find(L',', start);
        if (comma == std::wstring::npos) {
            fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return fields;
}

std::wstring RemoveLeadingSlash(const std::wstring& path)
{
    if (!path.empty() && (path.front() == L'/' || path.front() == L'\\'))
        return path.substr(1);
    return path;
}

std::wstring AddTrailingSlash(const std::wstring& path)
{
    if (!path.empty() && (path.back() == L'/' || path.back() == L'\\'))
        return path;
    return path + L'/';
}

std::wstring GetTempFolder() { return Utf8ToWide(GetPrivateTempFolder()); }

bool FileExists(const std::wstring& path)
{
    struct stat st;
    if (::stat(WideToUtf8(path).c_str(), &st) != 0)
        return false;
    return !S_ISDIR(st.st_mode);
}

std::int64_t GetFileLength(const std::wstring& path)
{
    struct stat st;
    if (::stat(WideToUtf8(path).c_str(), &st) != 0)
        return -1;
    // A folder has no length of its own.
    if (S_ISDIR(st.st_mode))
        return 0;
    return static_cast<std::int64_t>(st.st_size);
}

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

std::wstring GetSystemErrorText(int code)
{
    // strerrordesc_np says whether the system knows the code at all; strerror_r
    // then gives the text in the user's language where one is installed.
    if (!strerrordesc_np(code))
        throw std::system_error(EINVAL, std::system_category(), "Failed to retrieve error message string.");
    char text[512];
    const char* message = strerror_r(code, text, sizeof text);
    return Utf8ToWide(message ? message : "");
}

std::wstring FieldToWide(const char16_t* field, std::size_t capacity)
{
    std::wstring out;
    if (!field)
        return out;
    std::size_t n = 0;
    while (n < capacity && field[n] != 0)
        ++n;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t u = field[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && field[i + 1] >= 0xDC00 && field[i + 1] <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (field[i + 1] - 0xDC00)));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(kReplacement));
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

void WideToField(char16_t* field, std::size_t capacity, std::wstring_view text)
{
    if (!field || capacity == 0)
        return;
    std::size_t pos = 0;
    for (wchar_t c : text) {
        const char32_t cp = ScalarOf(c);
        if (cp >= 0x10000) {
            if (pos + 2 > capacity - 1)
                break;   // never split a surrogate pair
            field[pos++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            field[pos++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            if (pos + 1 > capacity - 1)
                break;
            field[pos++] = static_cast<char16_t>(cp);
        }
    }
    // The rest of the field is cleared so that stored records carry no stale text.
    std::fill(field + pos, field + capacity, u'\0');
}

std::string FieldToNarrow(const char* field, std::size_t capacity)
{
    if (!field)
        return std::string();
    return std::string(field, strnlen(field, capacity));
}

std::string FileUrlOf(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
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
