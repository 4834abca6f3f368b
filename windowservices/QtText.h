#pragma once
// The program's wide text as Qt text, for the widgets.
#include <string>

#include <QString>

inline QString Q(const wchar_t* text) { return QString::fromWCharArray(text); }
inline QString Q(const std::wstring& text) { return QString::fromStdWString(text); }
