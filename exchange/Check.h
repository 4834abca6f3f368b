#pragma once
// The dossier check: every mandatory section holds a document, every attached file exists,
// file names do not repeat (identifiers that repeat are only remarked). The findings go
// into a report in the temporary folder, which the user may open afterwards.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>

#include <tinyxml2.h>

// Section codes that must hold at least one document (also the tree colouring's set).
extern const std::set<int> _MandatoryCodes;

// "FileName" and "DocId" values met so far in the running check; empty outside a check.
extern std::unordered_set<std::wstring> _CheckedFileNames;
extern std::unordered_set<std::wstring> _CheckedDocIds;
// 1 while nothing failed, 0 once something did, 255 before the first check and while one starts.
extern std::uint8_t _CheckPassed;
extern bool _CheckHasRemarks;

// The report being written: UTF-16LE with a byte-order mark, every line end as CR LF.
class CheckReport {
public:
    CheckReport() = default;
    ~CheckReport();
    CheckReport(const CheckReport&) = delete;
    CheckReport& operator=(const CheckReport&) = delete;

    // Creates a new, uniquely named file in the temporary folder. False when it cannot.
    bool Create();
    void Write(const std::wstring& text);
    // False when any write or the closing failed (a full disk): the file is not the whole report.
    bool Close();
    // Removes a report that could not be written whole.
    void Discard();
    bool IsOpen() const { return file_ != nullptr; }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    bool failed_ = false;
};

// Runs the whole check on the window thread and shows its outcome.
void CheckDocument();
// Checks a sibling chain and, below each element, its children; clears _CheckPassed on a failure.
void CheckNode(tinyxml2::XMLElement* first, CheckReport* report);
// Checks one element; false when it fails.
bool CheckElement(tinyxml2::XMLElement* element, CheckReport* report);

// The check command: the check, then the dossier tree's icons from the new marks.
void DocCheckCommand();

// Texts of the outcome.
inline constexpr const wchar_t* kCheckPassedText =
    L"Проверка прошла успешно.\nПроект содержит все требуемые документы.";
inline constexpr const wchar_t* kCheckFailedText =
    L"Проверка не прошла!\nДосье не соответствует требованиям. Показать детали по найденным ошибкам?";
inline constexpr const wchar_t* kCheckRemarksText =
    L"Проверка прошла успешно.\nПроект содержит все требуемые документы. Но есть замечания. Показать детали по "
    L"найденным замечаниям?";
// The result when its details could not be written: said at once, nothing offered.
inline constexpr const wchar_t* kCheckFailedNoReportText =
    L"Проверка не прошла!\nДосье не соответствует требованиям.\nОшибка создания временного файла с журналом ошибок!";
inline constexpr const wchar_t* kCheckRemarksNoReportText =
    L"Проверка прошла успешно.\nПроект содержит все требуемые документы. Но есть замечания.\n"
    L"Ошибка создания временного файла с журналом ошибок!";
