#pragma once
// The R.022 import: the job that reads an exported XML (embedded files, or the "index.xml" of
// an unpacked archive with the files beside it) into the open project, its header, and the
// document elements that become documents of the dossier.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierTree.h"

// Codes whose documents are skipped, without failure, when the dossier has no section for them.
extern const std::set<int> ImportIgnoreItems;

// Starts ImportXML with a copy of path (the XML file's full path) on the job thread. The job
// holds the dossier tree until it ends; at its end 998 is posted when previews are on. False
// when no job was started.
bool ImportXMLAsyn(const std::wstring& path);

// The job body. The job's ending (progress cleared, controls back, busy flag cleared, 998) is
// the job runner's.
void ImportXML(std::wstring path);

// Reads the header into _newDocInfo from the document's first element. True leaves element
// at the first "hccdo:RegistrationDossierDocDetails". reason: why the header was refused.
bool ImportDocInfo(tinyxml2::XMLElement*& element, std::wstring* reason = nullptr);

class ImportBodies;
class MD5;

// What the user is told about the documents of an import: why it stopped, and the documents
// that came in with a remark. Names are quoted for a message; only the first few are kept.
inline constexpr std::size_t kImportRemarksShown = 10;
struct ImportReport {
    std::wstring stop;   // "Документ «…»: why", empty while nothing stopped the import
    struct Remarks {
        std::vector<std::wstring> names;
        std::size_t count = 0;
        void Add(const std::wstring& name);
    };
    Remarks digestMismatches;     // CHECKSUMM differs from the digest of the imported file
    Remarks datesFilled;          // no creation date: the date of the import was set
    std::string fillDate;         // that date
    int lastSubmission = -1;      // the latest submission an element was taken into; -1: none
    Remarks sharedDocIds;         // another document has the same DocId: imported as another document
    Remarks unknownWithdrawals;   // withdrawn, but not in the dossier: a withdrawn record was added
    // Elements left out, or applied otherwise than the file says (a replacement added as new):
    // "Документ «…» (раздел …, последовательность подачи …): why".
    Remarks notAsSent;
    Remarks renamedBranches;   // branches that took the sender's new name of their substance or solvent
    // Submission records made without an element of the file: numbers are places in the list.
    std::vector<std::pair<int, int>> skippedSubmissions;
    std::size_t imported = 0;   // documents added, replaced or withdrawn by the file
};

// Turns the document elements from first on into documents of the project. xmlFolder ends in
// a separator; the files of an unpacked archive are looked for there and nowhere else. bodies:
// the embedded files' texts left in the XML file by LoadImportDocument.
bool ImportDocuments(tinyxml2::XMLElement* first, TreeViewOps* tree, const std::wstring& xmlFolder,
                     const ImportBodies* bodies = nullptr, ImportReport* report = nullptr);

// Decodes base64 text of the given length into the file at path (created or emptied), piece by
// piece, so that the decoded file is never held whole. White space between the characters is
// skipped. digest: the decoded bytes are added to it.
bool base64byte2File(const char* text, std::size_t length, const std::wstring& path, MD5* digest = nullptr);

// The destination of an imported file in the project folder, creating its folders; empty on failure.
// made: folders already made by this import, not made again (and those made are added).
// beforeMaking: asked before a folder is made; false gives up (empty path).
std::wstring makeImportPath(tinyxml2::XMLElement* element, bool existing, const std::wstring& docName,
                            const std::wstring& subSequence, int code, const char* api, const char* solvent,
                            std::set<std::wstring>* made = nullptr, const std::function<bool()>& beforeMaking = {},
                            std::wstring* failure = nullptr);

// The folder of the XML file, ending in "/".
std::wstring ImportXmlFolder(const std::wstring& path);

// Reading conventions of the imported document. The text of an element: its first child that
// is not a comment, when that is text. The first-child value: the value of its first child of
// any kind.
std::optional<std::string> ImportElementText(const tinyxml2::XMLElement* element);
const char* ImportFirstChildValue(const tinyxml2::XMLElement* element);

// The window's filter box shows "Показывать всё" again (the main window installs it; it is run
// on the window thread).
void SetImportFilterBoxReset(std::function<void()> reset);

// Texts shown by the import.
inline constexpr const wchar_t* kImportInsideProjectQuestion =
    L"Импортируемый XML находится внутри папки проекта. Возможны конфликты имен импортируемых файлов и файлов "
    L"проекта. Рекомендуется импортировать файл не находящийся внутри папки проекта.\nХотите все равно продолжить?";
inline constexpr const wchar_t* kImportReadError = L"Ошибка чтения XML файла:\n";
inline constexpr const wchar_t* kImportHeaderError = L"Ошибка импорта данных о документе из XML!";
inline constexpr const wchar_t* kImportDataError = L"Ошибка импорта данных из XML!";
inline constexpr const wchar_t* kImportNoSubmissions =
    L"Ошибка импорта данных из XML!\nНет данных о последовательностях подачи!";
inline constexpr const wchar_t* kImportCopyCaption = L"Системная ошибка";
inline constexpr const wchar_t* kImportDigestMismatch =
    L"Импорт выполнен, но контрольная сумма (CHECKSUMM) в XML не совпадает с содержимым файла у документов:";
inline constexpr const wchar_t* kImportBeforeStop =
    L"Документов из этого файла импортировано до остановки (они остались в проекте): ";
inline constexpr const wchar_t* kImportSharedDocIds =
    L"Импорт выполнен, но у документов ниже DocId совпадает с DocId другого документа (в XML или в досье); "
    L"они импортированы как отдельные документы:";
inline constexpr const wchar_t* kImportUnknownWithdrawals =
    L"Отзываемые документы не найдены в досье; в их разделы добавлены записи об отзыве:";
inline constexpr const wchar_t* kImportNotAsSent =
    L"Импорт выполнен, но эти элементы XML не применены или применены не так, как в нём указано:";
inline constexpr const wchar_t* kImportWholeListInLog = L"Полный список записан в журнал программы.";
inline constexpr const wchar_t* kImportRenamedBranches =
    L"Ветви переименованы по XML (отправитель переименовал вещество или растворитель):";
inline constexpr const wchar_t* kImportDatesFilled =
    L"Импорт выполнен, но в XML нет даты создания документов; им поставлена дата импорта ";
