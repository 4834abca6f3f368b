#pragma once
// Text, path, date-time and identifier helpers. Wide text is the in-memory text;
// UTF-8 is what XML attributes and the libraries take.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

std::string GetCurrentDateTime();
void CorrectDateTime(char* buffer /* 48 bytes */);

// A version-4-form identifier, lower-case hex. Made from the seed text and from the calling
// thread's generator, which the seed source (std::random_device unless a test installs its own)
// seeds once per thread, again after a new source is installed and in a child made by fork.
std::string GenerateUUID(const char* seed);
using UuidSeedSource = std::function<std::uint32_t()>;
void SetUuidSeedSource(UuidSeedSource source);   // empty: back to std::random_device

std::wstring ToLowerW(const std::wstring& text);
void TrimString(std::wstring& text);
std::vector<std::wstring> SplitByComma(const std::wstring& text);
std::wstring RemoveLeadingSlash(const std::wstring& path);
std::wstring AddTrailingSlash(const std::wstring& path);

// Reads a decimal integer as atoi does (leading blanks, sign, digits) but saturates
// instead of overflowing. Null or no digits give 0.
int SafeAtoi(const char* text);

std::wstring char2wstring(const char* utf8);                         // null gives ""
bool wc2char(const wchar_t* text, char* buffer, std::size_t size);   // UTF-8 into a caller buffer

// The private per-user temporary folder, with a trailing "/".
std::wstring GetTempFolder();

bool FileExists(const std::wstring& path);
std::int64_t GetFileLength(const std::wstring& path);
std::wstring GetSystemErrorText(int code);
// The mode bits the process now masks off new files, read without changing them (other threads
// may be creating files meanwhile).
mode_t CurrentUmask();

// Conversions at the edges (never through the C locale). A null text converts to an empty one.
std::string WideToUtf8(std::wstring_view text);
std::string WideToUtf8(const wchar_t* text);
std::wstring Utf8ToWide(std::string_view text);
std::wstring Utf8ToWide(const char* text);
// The UTF-8 of one wide character (U+FFFD for what is no scalar value) at out, which has room for
// 4 bytes; returns the bytes written.
std::size_t WideCharToUtf8(wchar_t c, char* out);
// Whether the bytes are well-formed UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Text from outside (a file, the user) quoted in a message: at most maxChars characters, cut at a
// whole character and ended with "…" when cut, so that a huge text never reaches a window. A
// run without a blank or "/" longer than a line gets invisible break opportunities (U+200B) so
// that it wraps.
inline constexpr std::size_t kQuoteChars = 200;
std::wstring QuoteForMessage(std::string_view utf8, std::size_t maxChars = kQuoteChars);
std::wstring QuoteForMessage(std::wstring_view text, std::size_t maxChars = kQuoteChars);
std::filesystem::path WidePath(const std::wstring& path);   // path from its UTF-8 bytes
std::wstring PathToWide(const std::filesystem::path& path);
// "file://" and the path, each byte but letters, digits and "-._~/" written as "%XX".
std::string FileUrlOf(const std::string& path);

// Fixed-capacity UTF-16 fields of the stored records. Reading stops at the first
// NUL or at the capacity; writing cuts to capacity - 1 units and terminates.
std::wstring FieldToWide(const char16_t* field, std::size_t capacity);
void WideToField(char16_t* field, std::size_t capacity, std::wstring_view text);
// Fixed-capacity narrow fields, always read within their capacity.
std::string FieldToNarrow(const char* field, std::size_t capacity);
