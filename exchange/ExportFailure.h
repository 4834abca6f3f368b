#pragma once
// What ends an export early, and the texts that tell the user. An export that fails keeps
// nothing: the reader of a finished export can rely on every document in it.
#include <string>

// Thrown inside an export; text is shown once, when the export has been taken down.
struct ExportFailure {
    std::wstring text;
};

// The system's text for an error code (never throws).
std::wstring SystemText(int error);

// "Экспорт не выполнен." and which document could not be exported, with its file and why.
std::wstring DocumentFailureText(const char* fileName, const std::wstring& file, const std::wstring& reason);
// The output file (XML or archive) that could not be written.
std::wstring OutputFailureText(const std::wstring& path, const std::wstring& reason);

inline constexpr const wchar_t* kReasonTooLarge = L"Файл имеет размер 2 ГБ или больше.";
inline constexpr const wchar_t* kReasonShortRead = L"Файл прочитан не полностью.";
inline constexpr const wchar_t* kReasonNotAFile = L"Это не обычный файл.";
inline constexpr const wchar_t* kReasonUnsafePath = L"Путь к файлу ведёт за пределы папки проекта.";
inline constexpr const wchar_t* kReasonUnsafeSubmission = L"Номер подачи не годится для имени папки.";
inline constexpr const wchar_t* kReasonNoCreationDate =
    L"У документа нет даты создания. Удалите документ и добавьте его файл снова: дата создания берётся из файла.";
inline constexpr const wchar_t* kReasonUnsafeName =
    L"Имя документа недопустимо: в нём есть папка, «\\» или управляющие символы, или оно длиннее 255 байт.";
inline constexpr const wchar_t* kReasonNotPlaced = L"Файл не помещён во временную папку архива.";
inline constexpr const wchar_t* kReasonNotPacked = L"Файлы не упакованы в архив.";
