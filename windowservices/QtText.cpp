// The program's wide text as Qt text.
#include "windowservices/QtText.h"

QString QtTextOf(std::wstring_view text)
{
    static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");
    // What Qt's decoder treats its own way (a leading byte-order mark, which it drops; surrogates
    // and values beyond Unicode, which it replaces) and empty text go to it; whole characters are
    // copied, those beyond the first plane as surrogate pairs.
    if (text.empty() || text.front() == L'\uFEFF')
        return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
    qsizetype units = 0;
    for (const wchar_t c : text) {
        const auto u = static_cast<char32_t>(c);
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF)
            return QString::fromWCharArray(text.data(), static_cast<qsizetype>(text.size()));
        units += u > 0xFFFF ? 2 : 1;
    }
    QString result(units, Qt::Uninitialized);
    QChar* out = result.data();
    for (const wchar_t c : text) {
        const auto u = static_cast<char32_t>(c);
        if (u > 0xFFFF) {
            *out++ = QChar(QChar::highSurrogate(u));
            *out++ = QChar(QChar::lowSurrogate(u));
        } else {
            *out++ = QChar(static_cast<char16_t>(u));
        }
    }
    return result;
}
