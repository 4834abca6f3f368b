#pragma once
// printf-style formatting in the dialect where "%s" takes a string of the format's
// own width and "%S" one of the other width ("%hs" is always narrow, "%ls" always wide).
// Numbers, characters, pointers and "%%" follow the C rules, except that "l" before an
// integer conversion means 32 bits. Outside text is never a format. Nothing here throws:
// a format that cannot be done (out of memory included) fails.
#include <cstdarg>
#include <cstddef>
#include <string>

// Formats into buf (capacity in units, terminator included). Returns the length
// written, or -1 when the format is malformed or the result does not fit; on -1
// the buffer holds a terminated, possibly partial text.
int FormatDialectV(char* buf, std::size_t cap, const char* format, va_list args) noexcept;
int FormatDialectV(wchar_t* buf, std::size_t cap, const wchar_t* format, va_list args) noexcept;
int FormatDialect(char* buf, std::size_t cap, const char* format, ...) noexcept;
int FormatDialect(wchar_t* buf, std::size_t cap, const wchar_t* format, ...) noexcept;

// Formats into a string of any length (an empty string on a malformed format).
std::string StrFormat(const char* format, ...) noexcept;
std::wstring StrFormatW(const wchar_t* format, ...) noexcept;
