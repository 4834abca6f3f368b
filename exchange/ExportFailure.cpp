// What ends an export early and the texts that tell the user.
#include "exchange/ExportFailure.h"

#include <exception>

#include "foundation/Helpers.h"

// Any std::exception from the lookup gives a plain fallback, such as "error 5", so this function
// never throws.
std::wstring SystemText(int error)
{
    try {
        return GetSystemErrorText(error);
    } catch (const std::exception&) {
        return L"error " + std::to_wstring(error);
    }
}

// A null fileName shows as an empty name; the file and reason lines appear only when they are not
// empty.
std::wstring DocumentFailureText(const char* fileName, const std::wstring& file, const std::wstring& reason)
{
    std::wstring text = L"Экспорт не выполнен.\nДокумент «" +
                        QuoteForMessage(std::string_view(fileName ? fileName : "")) + L"» не может быть экспортирован.";
    if (!file.empty())
        text += L"\nФайл: " + QuoteForMessage(file);
    if (!reason.empty())
        text += L"\n" + reason;
    return text;
}

std::wstring OutputFailureText(const std::wstring& path, const std::wstring& reason)
{
    // Unlike the document text, the path is inserted as it is, without QuoteForMessage.
    std::wstring text = L"Экспорт не выполнен.\nФайл " + path + L" не может быть записан.";
    if (!reason.empty())
        text += L"\n" + reason;
    return text;
}
