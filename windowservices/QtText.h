#pragma once
// The program's wide text as Qt text, for the widgets.
#include <string>
#include <string_view>

#include <QString>

// The text as QString::fromStdWString gives it, without Qt's general decoder for the usual text
// (labels of every row go through here).
QString QtTextOf(std::wstring_view text);

inline QString Q(const wchar_t* text) { return text ? QtTextOf(text) : QString(); }
inline QString Q(const std::wstring& text) { return QtTextOf(text); }
