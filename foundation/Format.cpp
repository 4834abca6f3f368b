// printf-style formatting in the dialect of the original design ("%s" of the format's width).
#include "foundation/Format.h"

#include "foundation/Helpers.h"

#include <locale.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>

namespace {

// Widths and precisions beyond this are refused: no text of this program needs
// them, and a string result would otherwise grow without bound.
constexpr long kMaxField = 1000000;

// Collects formatted units either into a caller's fixed buffer or into a growing string. The
// length counts every unit produced, even dropped ones, so after an overflow it still tells how
// long the full text was. In buffer mode the last slot is kept for the terminator: with cap 4,
// three units are stored, and a fourth sets the overflow flag while the length becomes 4.
template <class CharT>
class Output {
public:
    Output(CharT* buf, std::size_t cap) : m_buf(buf), m_cap(cap) {}
    explicit Output(std::basic_string<CharT>* str) : m_str(str) {}

    void Put(CharT c)
    {
        if (m_str)
            m_str->push_back(c);
        else if (m_cap > 0 && m_len < m_cap - 1)
            m_buf[m_len] = c;
        else
            m_overflow = true;
        ++m_len;
    }
    void Put(const CharT* p, std::size_t n)
    {
        if (m_str) {
            m_str->append(p, n);
            m_len += n;
            return;
        }
        // As Put for each unit: what fits before the terminator's place is written.
        const std::size_t written = std::min(n, Room());
        std::copy_n(p, written, m_buf + m_len);
        m_overflow = m_overflow || written < n;
        m_len += n;
    }
    void Fill(CharT c, std::size_t n)
    {
        if (m_str) {
            m_str->append(n, c);
            m_len += n;
            return;
        }
        const std::size_t written = std::min(n, Room());
        std::fill_n(m_buf + m_len, written, c);
        m_overflow = m_overflow || written < n;
        m_len += n;
    }
    // Puts the terminator at the end of the text when it fits, otherwise in the last slot, so a
    // cut text still ends in a terminator. With cap 0 nothing is written, and in string mode the
    // string keeps its own end.
    void Terminate()
    {
        if (!m_str && m_cap > 0)
            m_buf[m_len < m_cap ? m_len : m_cap - 1] = CharT(0);
    }
    std::size_t Length() const { return m_len; }
    bool Overflow() const { return m_overflow; }

private:
    // Units that can still be written before the terminator's slot. The check on m_cap first keeps
    // m_cap - 1 from wrapping when the capacity is 0.
    std::size_t Room() const { return m_cap > 0 && m_len < m_cap - 1 ? m_cap - 1 - m_len : 0; }

    CharT* m_buf = nullptr;
    std::size_t m_cap = 0;
    std::basic_string<CharT>* m_str = nullptr;
    std::size_t m_len = 0;
    bool m_overflow = false;
};

// va_list wrapped so that it can be handed down by reference on every ABI.
struct Args {
    va_list ap;
};

enum class Length { None, hh, h, l, ll, L, z, j, t };

// One parsed conversion specification. Width and precision count only when their has-flags are
// set, because a given 0 differs from none.
struct Directive {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    bool hasWidth = false, hasPrecision = false;
    long width = 0, precision = 0;
    Length length = Length::None;
    bool wideLetter = false;     // "l" or "w" given before s/c
    bool narrowLetter = false;   // "h" given before s/c
};

// Numbers print in the C locale whatever the process locale says.
class CLocaleScope {
public:
    // The C locale object is made once and then kept for the life of the process. uselocale
    // switches only the calling thread, and the destructor restores the thread's previous locale.
    // If newlocale fails, nothing is switched and numbers follow the thread's locale.
    CLocaleScope()
    {
        static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
        if (c)
            m_previous = uselocale(c);
    }
    ~CLocaleScope()
    {
        if (m_previous)
            uselocale(m_previous);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t m_previous = locale_t(0);
};

// Pads with spaces up to the width, counted in units of the output. The zero flag is not applied
// to text. For example, width 5 with "ab" gives three spaces and then "ab", or "ab" and three
// spaces with "-".
template <class CharT>
void PutPadded(Output<CharT>& out, const Directive& d, const CharT* text, std::size_t n)
{
    const std::size_t width = d.hasWidth ? static_cast<std::size_t>(d.width) : 0;
    const std::size_t pad = width > n ? width - n : 0;
    if (!d.left)
        out.Fill(CharT(' '), pad);
    out.Put(text, n);
    if (d.left)
        out.Fill(CharT(' '), pad);
}

// Length of a narrow argument read within its precision; a cut that falls
// inside a UTF-8 sequence drops the broken tail.
std::size_t NarrowExtent(const char* s, const Directive& d)
{
    if (!d.hasPrecision)
        return std::strlen(s);
    const std::size_t max = static_cast<std::size_t>(d.precision);
    std::size_t n = strnlen(s, max);
    // The tail is checked only when the precision stopped the scan. Example: "é" is the bytes C3
    // A9. With precision 1, n is 1 and s[0] is a lead byte, so lead stays 1. C3 wants 2 bytes, and
    // only 1 is present, so n becomes 0 and nothing is printed.
    if (n == max && n > 0) {
        std::size_t lead = n;
        int back = 0;
        // Steps back over at most four continuation bytes to find the lead byte of the last
        // sequence.
        while (lead > 0 && back < 4 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) {
            --lead;
            ++back;
        }
        if (lead > 0) {
            const auto b = static_cast<unsigned char>(s[lead - 1]);
            const std::size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (want > 1 && n - (lead - 1) < want)
                n = lead - 1;
        }
    }
    return n;
}

// For wide text the precision counts wchar_t units as they are.
std::size_t WideExtent(const wchar_t* s, const Directive& d)
{
    if (!d.hasPrecision)
        return std::wcslen(s);
    return wcsnlen(s, static_cast<std::size_t>(d.precision));
}

// A null argument prints as "(null)", and its precision and width apply as to any text.
void PutNarrowString(Output<char>& out, const Directive& d, const char* s)
{
    if (!s)
        s = "(null)";
    PutPadded(out, d, s, NarrowExtent(s, d));
}

// The narrow text is read as UTF-8 and cut at the precision in bytes before conversion. The width
// then pads by wide units of the result.
void PutNarrowString(Output<wchar_t>& out, const Directive& d, const char* s)
{
    if (!s)
        s = "(null)";
    const std::wstring wide = Utf8ToWide(std::string_view(s, NarrowExtent(s, d)));
    PutPadded(out, d, wide.data(), wide.size());
}

void PutWideString(Output<wchar_t>& out, const Directive& d, const wchar_t* s)
{
    if (!s)
        s = L"(null)";
    PutPadded(out, d, s, WideExtent(s, d));
}

// The wide text is cut at the precision in wide units and then converted to UTF-8, so the width
// pads by bytes, not by characters.
void PutWideString(Output<char>& out, const Directive& d, const wchar_t* s)
{
    if (!s)
        s = L"(null)";
    const std::string narrow = WideToUtf8(std::wstring_view(s, WideExtent(s, d)));
    PutPadded(out, d, narrow.data(), narrow.size());
}

void PutNarrowChar(Output<char>& out, const Directive& d, char c) { PutPadded(out, d, &c, 1); }

void PutNarrowChar(Output<wchar_t>& out, const Directive& d, char c)
{
    // A single byte is a character of its own only in the ASCII range.
    const wchar_t w = static_cast<unsigned char>(c) < 0x80 ? static_cast<wchar_t>(c) : wchar_t(0xFFFD);
    PutPadded(out, d, &w, 1);
}

void PutWideChar(Output<wchar_t>& out, const Directive& d, wchar_t c) { PutPadded(out, d, &c, 1); }

// One wide character can become several UTF-8 bytes, and the width counts those bytes.
void PutWideChar(Output<char>& out, const Directive& d, wchar_t c)
{
    const std::string narrow = WideToUtf8(std::wstring_view(&c, 1));
    PutPadded(out, d, narrow.data(), narrow.size());
}

// A narrow directive for snprintf built from the parsed one; `length` and
// `conversion` are appended as given.
std::string NumberDirective(const Directive& d, const char* length, char conversion, bool withPrecision = true)
{
    std::string dir = "%";
    if (d.left)
        dir += '-';
    if (d.plus)
        dir += '+';
    if (d.space)
        dir += ' ';
    if (d.alt)
        dir += '#';
    if (d.zero)
        dir += '0';
    if (d.hasWidth)
        dir += std::to_string(d.width);
    // Example: a directive with the zero flag, width 8, length "ll" and conversion 'x' gives
    // "%08llx". "%p" passes withPrecision false, so its precision is dropped.
    if (withPrecision && d.hasPrecision)
        dir += '.' + std::to_string(d.precision);
    dir += length;
    dir += conversion;
    return dir;
}

// Formats one value with snprintf under the C locale into a 128-byte stack buffer. When snprintf
// reports a longer text, it formats again into a string of exactly that size. Each resulting byte
// is widened on its own into CharT.
template <class CharT, class Value>
bool PutNumber(Output<CharT>& out, const std::string& dir, Value value)
{
    char small[128];
    int n;
    std::string big;
    const char* text = small;
    {
        CLocaleScope cLocale;
        n = std::snprintf(small, sizeof small, dir.c_str(), value);
        if (n >= static_cast<int>(sizeof small)) {
            big.assign(static_cast<std::size_t>(n) + 1, '\0');
            n = std::snprintf(big.data(), big.size(), dir.c_str(), value);
            text = big.data();
        }
    }
    // A negative count from snprintf fails the whole format.
    if (n < 0)
        return false;
    for (int i = 0; i < n; ++i)
        out.Put(static_cast<CharT>(static_cast<unsigned char>(text[i])));
    return true;
}

// Reads decimal digits and fails as soon as the value passes kMaxField, so the long never
// overflows. For example, "1000001" fails at its last digit.
template <class CharT>
bool ReadCount(const CharT*& p, long& value)
{
    value = 0;
    while (*p >= CharT('0') && *p <= CharT('9')) {
        value = value * 10 + (*p - CharT('0'));
        if (value > kMaxField)
            return false;
        ++p;
    }
    return true;
}

// The flags of a directive ("-+ #0").
template <class CharT>
void ReadFlags(const CharT*& p, Directive& d)
{
    // Flags may repeat and come in any order. The letters are passed on to snprintf as they were
    // set.
    for (bool more = true; more;) {
        switch (*p) {
        // clang-format off
        case '-': d.left = true; ++p; break;
        case '+': d.plus = true; ++p; break;
        case ' ': d.space = true; ++p; break;
        case '#': d.alt = true; ++p; break;
        case '0': d.zero = true; ++p; break;
        // clang-format on
        default: more = false; break;
        }
    }
}

// The width and the precision, given or taken from the arguments ("*"); false when too large.
template <class CharT>
bool ReadWidthAndPrecision(const CharT*& p, Directive& d, Args& args)
{
    // A "*" width comes from an int argument. A negative one means left alignment with its
    // magnitude, as in C, and this is checked against kMaxField like a written width.
    if (*p == CharT('*')) {
        ++p;
        long w = va_arg(args.ap, int);
        if (w < 0) {
            d.left = true;
            w = -w;
        }
        if (w > kMaxField)
            return false;
        d.hasWidth = true;
        d.width = w;
    } else if (*p >= CharT('1') && *p <= CharT('9')) {
        d.hasWidth = true;
        if (!ReadCount(p, d.width))
            return false;
    }
    if (*p == CharT('.')) {
        ++p;
        if (*p == CharT('*')) {
            ++p;
            const long prec = va_arg(args.ap, int);
            if (prec >= 0) {   // a negative precision counts as none
                if (prec > kMaxField)
                    return false;
                d.hasPrecision = true;
                d.precision = prec;
            }
        } else {
            // A "." with no digits after it leaves the precision at 0, because ReadCount reads
            // nothing.
            d.hasPrecision = true;
            if (!ReadCount(p, d.precision))
                return false;
        }
    }
    return true;
}

// The length letters, Microsoft's ("w", "I32", "I64", "I") among them.
template <class CharT>
void ReadLength(const CharT*& p, Directive& d)
{
    switch (*p) {
    case 'h':
        ++p;
        if (*p == CharT('h')) {
            ++p;
            d.length = Length::hh;
        } else {
            d.length = Length::h;
            d.narrowLetter = true;
        }
        break;
    case 'l':
        ++p;
        if (*p == CharT('l')) {
            ++p;
            d.length = Length::ll;
        } else {
            d.length = Length::l;
            d.wideLetter = true;
        }
        break;
    // clang-format off
    case 'w': ++p; d.wideLetter = true; break;
    case 'L': case 'q': ++p; d.length = Length::L; break;
    case 'j': ++p; d.length = Length::j; break;
    case 'z': ++p; d.length = Length::z; break;
    case 't': ++p; d.length = Length::t; break;
    // clang-format on
    case 'I':
        ++p;
        if (p[0] == CharT('6') && p[1] == CharT('4')) {
            p += 2;
            d.length = Length::ll;
        } else if (p[0] == CharT('3') && p[1] == CharT('2')) {
            p += 2;
        } else {
            d.length = Length::z;
        }
        break;
    default: break;
    }
}

// "%s", "%S", "%c", "%C": text of the format's own width or of the other one.
template <class CharT>
bool PutText(Output<CharT>& out, const Directive& d, CharT conversion, Args& args)
{
    constexpr bool kWideFormat = sizeof(CharT) != sizeof(char);
    // Length letters other than a single h or l fail a text conversion, "hh", "ll", "z" and "L"
    // among them.
    const bool sizeLetter = d.length != Length::None && !d.narrowLetter && !d.wideLetter;
    if (sizeLetter)
        return false;
    const bool string = conversion == CharT('s') || conversion == CharT('S');
    // "%s" is of the format's own width, "%S" of the other; h and l decide outright.
    bool wideArg = (conversion == CharT('s') || conversion == CharT('c')) == kWideFormat;
    if (d.narrowLetter)
        wideArg = false;
    if (d.wideLetter)
        wideArg = true;
    // The arguments are read at their promoted types: pointers for strings, int for narrow
    // characters and wint_t for wide ones.
    if (string && wideArg)
        PutWideString(out, d, va_arg(args.ap, const wchar_t*));
    else if (string)
        PutNarrowString(out, d, va_arg(args.ap, const char*));
    else if (wideArg)
        PutWideChar(out, d, static_cast<wchar_t>(va_arg(args.ap, wint_t)));
    else
        PutNarrowChar(out, d, static_cast<char>(va_arg(args.ap, int)));
    return true;
}

template <class CharT>
bool PutSigned(Output<CharT>& out, const Directive& d, CharT conversion, Args& args)
{
    // Each argument is read at the type its length letter names, narrowed for hh and h, and
    // widened to long long. It then prints through "ll", so snprintf always sees a long long.
    long long v;
    switch (d.length) {
    // clang-format off
    case Length::hh: v = static_cast<signed char>(va_arg(args.ap, int)); break;
    case Length::h: v = static_cast<short>(va_arg(args.ap, int)); break;
    // clang-format on
    // "l" is 32 bits, as long is where these formats come from: callers pass int.
    // clang-format off
    case Length::l: v = va_arg(args.ap, int); break;
    case Length::ll: case Length::L: v = va_arg(args.ap, long long); break;
    case Length::z: v = va_arg(args.ap, ssize_t); break;
    case Length::j: v = static_cast<long long>(va_arg(args.ap, intmax_t)); break;
    case Length::t: v = va_arg(args.ap, ptrdiff_t); break;
    // clang-format on
    default: v = va_arg(args.ap, int); break;
    }
    return PutNumber(out, NumberDirective(d, "ll", static_cast<char>(conversion)), v);
}

template <class CharT>
bool PutUnsigned(Output<CharT>& out, const Directive& d, CharT conversion, Args& args)
{
    // As with the signed case, every value reaches snprintf as unsigned long long. For "t", the
    // ptrdiff_t is read and converted to unsigned.
    unsigned long long v;
    switch (d.length) {
    // clang-format off
    case Length::hh: v = static_cast<unsigned char>(va_arg(args.ap, unsigned)); break;
    case Length::h: v = static_cast<unsigned short>(va_arg(args.ap, unsigned)); break;
    case Length::l: v = va_arg(args.ap, unsigned); break;
    case Length::ll: case Length::L: v = va_arg(args.ap, unsigned long long); break;
    case Length::z: v = va_arg(args.ap, std::size_t); break;
    case Length::j: v = static_cast<unsigned long long>(va_arg(args.ap, uintmax_t)); break;
    case Length::t: v = static_cast<unsigned long long>(va_arg(args.ap, ptrdiff_t)); break;
    // clang-format on
    default: v = va_arg(args.ap, unsigned); break;
    }
    return PutNumber(out, NumberDirective(d, "ll", static_cast<char>(conversion)), v);
}

template <class CharT>
bool PutFloat(Output<CharT>& out, const Directive& d, CharT conversion, Args& args)
{
    // Float arguments always arrive as double after promotion. "L" reads a long double, "l" is
    // accepted and ignored, and any other length letter fails.
    const char c = static_cast<char>(conversion);
    if (d.length == Length::L)
        return PutNumber(out, NumberDirective(d, "L", c), va_arg(args.ap, long double));
    if (d.length == Length::None || d.length == Length::l)
        return PutNumber(out, NumberDirective(d, "", c), va_arg(args.ap, double));
    return false;
}

// One conversion with its argument; false for an unknown one.
template <class CharT>
bool PutConversion(Output<CharT>& out, const Directive& d, CharT conversion, Args& args)
{
    switch (conversion) {
    case 's':
    case 'S':
    case 'c':
    case 'C': return PutText(out, d, conversion, args);
    case 'd':
    case 'i': return PutSigned(out, d, conversion, args);
    case 'u':
    case 'o':
    case 'x':
    case 'X': return PutUnsigned(out, d, conversion, args);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': return PutFloat(out, d, conversion, args);
    // A pointer takes flags and width but never a precision, and any length letter fails it.
    case 'p':
        if (d.length != Length::None)
            return false;
        return PutNumber(out, NumberDirective(d, "", 'p', false), va_arg(args.ap, void*));
    default:
        // Unknown conversions, and "%n" which would write through an argument.
        return false;
    }
}

template <class CharT>
bool FormatCore(Output<CharT>& out, const CharT* format, Args& args)
{
    // Walks the format once and copies text outside directives unit by unit. Each directive is
    // read as flags, then width and precision, then length, then the conversion letter. On
    // failure, what was already produced stays in the output.
    const CharT* p = format;
    while (*p) {
        if (*p != CharT('%')) {
            out.Put(*p++);
            continue;
        }
        ++p;
        if (*p == CharT('%')) {
            out.Put(CharT('%'));
            ++p;
            continue;
        }
        Directive d;
        ReadFlags(p, d);
        if (!ReadWidthAndPrecision(p, d, args))
            return false;
        ReadLength(p, d);
        const CharT conversion = *p;
        // A format that ends right after "%" or its modifiers is malformed.
        if (conversion == CharT(0))
            return false;
        ++p;
        if (!PutConversion(out, d, conversion, args))
            return false;
    }
    return true;
}

// Formatting never throws at its caller (a trace may come from anywhere, and the
// caller's va_end must run): a conversion that runs out of memory fails the format.
template <class CharT>
bool FormatCoreNoThrow(Output<CharT>& out, const CharT* format, va_list args) noexcept
{
    Args a;
    // The core reads its own copy, so the caller's list is not advanced and the caller's va_end
    // still pairs with its va_start.
    va_copy(a.ap, args);
    bool ok = false;
    try {
        ok = FormatCore(out, format, a);
    } catch (...) {
        ok = false;
    }
    va_end(a.ap);
    return ok;
}

template <class CharT>
int FormatIntoBuffer(CharT* buf, std::size_t cap, const CharT* format, va_list args) noexcept
{
    // Without a buffer nothing is written and the result is -1.
    if (!buf || cap == 0)
        return -1;
    Output<CharT> out(buf, cap);
    // A null format writes only the terminator and returns -1.
    const bool ok = format && FormatCoreNoThrow(out, format, args);
    out.Terminate();
    // Example: cap 4 with the format "abcd" gives length 4 and overflow, so the buffer holds "abc"
    // and the result is -1. A length beyond INT_MAX also gives -1, since it cannot be returned.
    if (!ok || out.Overflow() || out.Length() > static_cast<std::size_t>(INT_MAX))
        return -1;
    return static_cast<int>(out.Length());
}

template <class CharT>
std::basic_string<CharT> FormatIntoString(const CharT* format, va_list args) noexcept
{
    // A null format gives an empty string.
    std::basic_string<CharT> text;
    if (!format)
        return text;
    Output<CharT> out(&text);
    // A failed format drops the partial text, so callers get either the whole result or nothing.
    if (!FormatCoreNoThrow(out, format, args))
        text.clear();
    return text;
}

}   // namespace

int FormatDialectV(char* buf, std::size_t cap, const char* format, va_list args) noexcept
{
    return FormatIntoBuffer(buf, cap, format, args);
}

int FormatDialectV(wchar_t* buf, std::size_t cap, const wchar_t* format, va_list args) noexcept
{
    return FormatIntoBuffer(buf, cap, format, args);
}

// The variadic forms open and close their own list around the shared buffer path.
int FormatDialect(char* buf, std::size_t cap, const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    const int n = FormatIntoBuffer(buf, cap, format, args);
    va_end(args);
    return n;
}

int FormatDialect(wchar_t* buf, std::size_t cap, const wchar_t* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    const int n = FormatIntoBuffer(buf, cap, format, args);
    va_end(args);
    return n;
}

// An empty result can come from a failed format as well as from an empty one, and callers cannot
// tell the two apart.
std::string StrFormat(const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    std::string text = FormatIntoString(format, args);
    va_end(args);
    return text;
}

std::wstring StrFormatW(const wchar_t* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    std::wstring text = FormatIntoString(format, args);
    va_end(args);
    return text;
}
