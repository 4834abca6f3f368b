#pragma once
// The ".sig" rule of file names: a signed document keeps its own extension before ".sig"
// ("report.pdf.sig" is a signed PDF). One reading of a name, for narrow and wide text.
#include <cstddef>
#include <string>
#include <string_view>

// How far back the '.' before ".sig" may be: anywhere in the path (a '.' of a folder name
// counts), or only inside its last part (after the last '/').
enum class SigScope { WholePath, FileName };

// The dots of a name that the rule reads.
struct SigDots {
    std::size_t last = std::string::npos;    // the last '.': npos when the name has no extension
    bool isSigned = false;                   // the last extension is ".sig", in any case
    std::size_t inner = std::string::npos;   // of a signed name, the '.' before ".sig"; npos when none
};

template <typename Char>
SigDots FindSigDots(std::basic_string_view<Char> path, SigScope scope)
{
    SigDots dots;
    dots.last = path.rfind(Char('.'));
    if (dots.last == std::basic_string_view<Char>::npos)
        return dots;
    const std::basic_string_view<Char> ext = path.substr(dots.last);
    static constexpr char kSig[] = ".sig";
    dots.isSigned = ext.size() == 4;
    for (std::size_t i = 0; dots.isSigned && i < 4; ++i) {
        Char c = ext[i];
        if (c >= Char('A') && c <= Char('Z'))
            c = static_cast<Char>(c - Char('A') + Char('a'));
        dots.isSigned = c == Char(kSig[i]);
    }
    if (!dots.isSigned || dots.last == 0)
        return dots;
    dots.inner = path.rfind(Char('.'), dots.last - 1);
    if (scope == SigScope::FileName && dots.inner != std::basic_string_view<Char>::npos) {
        const std::size_t slash = path.substr(0, dots.last).rfind(Char('/'));
        if (slash != std::basic_string_view<Char>::npos && dots.inner < slash)
            dots.inner = std::basic_string_view<Char>::npos;
    }
    return dots;
}

inline SigDots FindSigDots(const std::string& path, SigScope scope)
{
    return FindSigDots(std::string_view(path), scope);
}
inline SigDots FindSigDots(const std::wstring& path, SigScope scope)
{
    return FindSigDots(std::wstring_view(path), scope);
}

// The extension that names a document's kind, with its '.' and as written: the last one, or of a
// signed name the one before ".sig"; empty when there is none.
template <typename Char>
std::basic_string<Char> DocumentKindExtension(std::basic_string_view<Char> path, SigScope scope)
{
    const SigDots dots = FindSigDots(path, scope);
    if (dots.last == std::basic_string_view<Char>::npos)
        return {};
    if (!dots.isSigned)
        return std::basic_string<Char>(path.substr(dots.last));
    if (dots.inner == std::basic_string_view<Char>::npos)
        return {};
    return std::basic_string<Char>(path.substr(dots.inner, dots.last - dots.inner));
}

inline std::wstring DocumentKindExtension(const std::wstring& path, SigScope scope)
{
    return DocumentKindExtension(std::wstring_view(path), scope);
}
