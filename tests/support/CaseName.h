#pragma once
// Test names of table rows: gtest takes letters, digits and '_' only, and CTest lists the same names.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

// The text as a test name: a '-' before a digit reads "minus", every other run of characters that
// a name cannot hold becomes one '_'; none at either end.
inline std::string CaseName(std::string_view text)
{
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) && c < 0x80) {
            name += static_cast<char>(c);
        } else if (c == '-' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            name += name.empty() || name.back() == '_' ? "minus" : "_minus";
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "empty" : name;
}

inline std::string CaseName(std::wstring_view text)
{
    std::string narrow;
    for (wchar_t c : text)
        narrow += c < 0x80 ? static_cast<char>(c) : '_';
    return CaseName(std::string_view(narrow));
}

// A name generator for INSTANTIATE_TEST_SUITE_P: the row as gtest prints it (its PrintTo).
struct PrintedCaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const
    {
        return CaseName(::testing::PrintToString(info.param));
    }
};
