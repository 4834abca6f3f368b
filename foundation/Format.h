#pragma once
// printf-style formatting in the dialect where "%s" takes a string of the format's
// own width and "%S" one of the other width ("%hs" is always narrow, "%ls" always wide).
// Numbers, characters, pointers and "%%" follow the C rules. Outside text is never a format.
#include <cstdarg>
#include <cstddef>
#include <string>

// Formats into buf (capacity in units, terminator included). Returns the length
// written, or -1 when the format is malformed or the result does not fit; on -1
// the buffer holds a terminated, possibly partial text.
int FormatDialectV(char* buf, std::size_t cap, const char* format, va_list args);
int FormatDialectV(wchar_t* buf, std::size_t cap, const wchar_t* format, va_list args);
int FormatDialect(char* buf, std::size_t cap, const char* format, ...);
int FormatDialect(wchar_t* buf, std::size_t cap, const wchar_t* format, ...);

// Formats into a string of any length (an empty string on a malformed format).
std::string StrFormat(const char* format, ...);
std::wstring StrFormatW(const wchar_t* format, ...);
