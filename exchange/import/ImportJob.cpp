// The R.022 import: the job that reads an exported XML or index.xml.
#include "exchange/import/Import.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "dossier/DocumentOperations.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectState.h"
#include "dossier/SubstanceBranches.h"
#include "dossier/Submissions.h"
#include "exchange/import/ImportFiles.h"
#include "exchange/import/ImportReader.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/Settings.h"
#include "windowservices/WindowServices.h"
#include "windowservices/WindowThread.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

constexpr const wchar_t* kRebuildText = L"Перестройка каталога...";

std::mutex g_filterBoxMutex;
std::function<void()> g_filterBoxReset;

// The import finds documents through the tree: it must hold the documents of every submission,
// as the last one lists them, whatever submission was shown before. 0000 stays current.
void RebuildWithEveryDocument()
{
    SetCurrentSubmission(LastSubmission());
    rebuild_Tree(kRebuildText);
    SetCurrentSubmission(0);
}

void ResetFilter()
{
    TraceText("Filter is not 0, rebuild\n");
    _FilterItems = 0;
    std::function<void()> reset;
    {
        std::lock_guard<std::mutex> lock(g_filterBoxMutex);
        reset = g_filterBoxReset;
    }
    if (reset)
        RunOnWindowThread(reset);
    Persistent_SaveSetting(_FilterItems);
    RebuildWithEveryDocument();
}

// Everything after the document elements: the submissions in order with their tree, the
// counts of the records, the names of the substances and solvents in their branches.
void FinishImport(TreeViewOps* tree)
{
    if (_Submissions.empty()) {
        TraceText("submissions set is empty!\n");
        AppMessageBox(kImportNoSubmissions, MB_ICONINFORMATION);
    }
    std::stable_sort(_Submissions.begin(), _Submissions.end(),
                     [](const TSubmission& a, const TSubmission& b) { return a.Number < b.Number; });
    _newDocInfo.nSubstantions = static_cast<std::int32_t>(_Substantion.size());
    _newDocInfo.nSolvents = static_cast<std::int32_t>(_Solvent.size());
    for (const SubstanceEntry& e : _Solvent) {
        SubstanceEntry copy = e;
        FillSubstationNames(tree, copy, kAttrSOLVENT);
    }
    for (const SubstanceEntry& e : _Substantion) {
        SubstanceEntry copy = e;
        FillSubstationNames(tree, copy, kAttrAPI);
    }
}

// The trees agree after an import: the submission made current is the one the submissions tree
// marks and the one whose documents, with their marks, the dossier tree lists. The dossier tree
// lists the last submission's documents by now (the import started from them).
void ShowSubmissionAfterImport(TreeViewOps* tree, int number)
{
    SetCurrentSubmission(std::clamp(number, 0, LastSubmission()));
    if (tree && _curSubSequenceInt == LastSubmission()) {
        // Items were drawn while later submissions were still unknown: an earlier document that
        // a follow-up now follows is locked.
        RefreshTreeIcons(tree, tree->GetRoot(), false);
    } else if (tree) {
        rebuild_Tree(kRebuildText);
    }
    RebuildSubmissionTree();
}

// What is wrong with a "<?" construct that the parser refused. The reading leaves out every
// well-formed processing instruction after the start of the file, so what the parser meets is an
// XML declaration out of its place, one without its "?>", or an instruction without a name.
std::wstring DeclarationFailure(const std::string& error)
{
    const std::size_t at = error.find("value=");
    if (at == std::string::npos)
        return L": конструкция «<?…» не закрыта знаками «?>».";
    const std::string_view value = std::string_view(error).substr(at + 6);
    const bool declaration =
        value.size() >= 3 && (value[0] | 0x20) == 'x' && (value[1] | 0x20) == 'm' && (value[2] | 0x20) == 'l' &&
        (value.size() == 3 || value[3] == ' ' || value[3] == '\t' || value[3] == '\r' || value[3] == '\n');
    return declaration ? L": объявление XML (<?xml …?>) может стоять только в начале файла."
                       : L": инструкция обработки (<?…?>) записана неверно: после «<?» должно стоять её имя.";
}

// Why the parser refused the file, in words: which element and what is wrong.
std::wstring ParseFailureReason(const std::wstring& path, const XMLDocument& doc, const std::string& error)
{
    // A byte-order mark or zero bytes at the start: UTF-16 or UTF-32, which the parser does not read.
    unsigned char start[4] = {};
    if (FILE* f = std::fopen(WideToUtf8(path).c_str(), "rb")) {
        const std::size_t n = std::fread(start, 1, sizeof start, f);
        std::fclose(f);
        const bool wide = n >= 2 && ((start[0] == 0xFF && start[1] == 0xFE) || (start[0] == 0xFE && start[1] == 0xFF) ||
                                     start[0] == 0 || start[1] == 0);
        if (wide)
            return L"файл записан в кодировке UTF-16 (или UTF-32), а XML файл должен быть в кодировке UTF-8.";
    }
    std::wstring element;
    if (const std::size_t at = error.find("name="); at != std::string::npos) {
        std::size_t end = at + 5;
        while (end < error.size() && error[end] != ' ' && error[end] != ',')
            ++end;
        element = L"элемент " + QuoteForMessage(std::string_view(error).substr(at + 5, end - at - 5));
    }
    const std::wstring line =
        doc.ErrorLineNum() > 0 ? L" (строка " + std::to_wstring(doc.ErrorLineNum()) + L")" : std::wstring();
    const std::wstring where = element.empty() ? L"в XML" + line : element + line;
    switch (doc.ErrorID()) {
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE: return where + L": атрибут повторяется или записан неверно.";
    case tinyxml2::XML_ERROR_PARSING_ELEMENT: return where + L": элемент записан неверно.";
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT: return where + L": закрывающий тег не совпадает с открывающим.";
    case tinyxml2::XML_ERROR_PARSING_TEXT:
    case tinyxml2::XML_ERROR_PARSING_CDATA: return where + L": текст записан неверно.";
    case tinyxml2::XML_ERROR_PARSING_COMMENT: return where + L": комментарий записан неверно.";
    case tinyxml2::XML_ERROR_PARSING_DECLARATION: return where + DeclarationFailure(error);
    case tinyxml2::XML_ERROR_PARSING_UNKNOWN: return where + L": неизвестная конструкция XML.";
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT: return L"файл пуст или не содержит XML.";
    case tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED: return where + L": слишком глубокая вложенность элементов.";
    case tinyxml2::XML_ERROR_PARSING: return where + L": XML записан неверно.";
    default: break;
    }
    if (error.find("XML_ERROR_FILE_NOT_FOUND") != std::string::npos)
        return L"файл не найден.";
    if (error.find("XML_ERROR_FILE") != std::string::npos)
        return L"файл не удалось открыть или прочитать.";
    return std::wstring();
}

// The message's own first line, then why.
std::wstring WithReason(const wchar_t* text, const std::wstring& reason)
{
    return reason.empty() ? std::wstring(text) : std::wstring(text) + L"\n" + reason;
}

std::wstring RemarkList(const ImportReport::Remarks& remarks)
{
    std::wstring list;
    for (const std::wstring& name : remarks.names)
        list += L"\n" + name;
    if (remarks.count > remarks.names.size())
        list += L"\n… и ещё " + std::to_wstring(remarks.count - remarks.names.size());
    return list;
}

// What came in with a remark, told once at the end of the import.
void ReportRemarks(const ImportReport& report)
{
    // Identifiers: shared ones and withdrawals of documents the dossier lacks, in one warning.
    std::wstring identifiers;
    if (report.sharedDocIds.count > 0)
        identifiers = kImportSharedDocIds + RemarkList(report.sharedDocIds);
    if (report.unknownWithdrawals.count > 0) {
        const std::wstring withdrawals = kImportUnknownWithdrawals + RemarkList(report.unknownWithdrawals);
        identifiers = identifiers.empty() ? L"Импорт выполнен, но о" + withdrawals.substr(1)
                                          : identifiers + L"\n\n" + withdrawals;
    }
    if (!identifiers.empty())
        AppMessageBox(identifiers, MB_ICONWARNING);
    // What was not applied as the file says: left out, added otherwise, names and records made.
    std::wstring notAsSent;
    auto paragraph = [&notAsSent](const std::wstring& text) {
        notAsSent += (notAsSent.empty() ? L"" : L"\n\n") + text;
    };
    if (report.notAsSent.count > 0)
        paragraph(kImportNotAsSent + RemarkList(report.notAsSent) +
                  (report.notAsSent.count > report.notAsSent.names.size() ? L"\n" + std::wstring(kImportWholeListInLog)
                                                                          : std::wstring()));
    if (report.renamedBranches.count > 0)
        paragraph(kImportRenamedBranches + RemarkList(report.renamedBranches));
    for (const auto& [first, last] : report.skippedSubmissions)
        paragraph(first == last ? L"Файл пропускает последовательность подачи " + StrFormatW(L"%04d", first) +
                                      L": для неё создана пустая запись."
                                : L"Файл пропускает последовательности подачи " + StrFormatW(L"%04d", first) + L"–" +
                                      StrFormatW(L"%04d", last) + L": для них созданы пустые записи.");
    if (!notAsSent.empty())
        AppMessageBox(notAsSent, MB_ICONWARNING);
    if (report.digestMismatches.count > 0)
        AppMessageBox(kImportDigestMismatch + RemarkList(report.digestMismatches), MB_ICONWARNING);
    if (report.datesFilled.count > 0)
        AppMessageBox(kImportDatesFilled + Utf8ToWide(report.fillDate) + L":" + RemarkList(report.datesFilled),
                      MB_ICONINFORMATION);
}

}   // namespace

std::wstring ImportXmlFolder(const std::wstring& path)
{
    std::size_t end = path.find_last_of(L"/\\");
    if (end == std::wstring::npos)
        return AddTrailingSlash(L"");
    // The separators before the last component go too, but not the root's own.
    while (end > 0 && (path[end - 1] == L'/' || path[end - 1] == L'\\'))
        --end;
    std::wstring folder = path.substr(0, end == 0 ? 1 : end);
    return AddTrailingSlash(folder);
}

void SetImportFilterBoxReset(std::function<void()> reset)
{
    std::lock_guard<std::mutex> lock(g_filterBoxMutex);
    g_filterBoxReset = std::move(reset);
}

void ImportXML(std::wstring path)
{
    const int shown = _curSubSequenceInt;
    SetCurrentSubmission(0);
    ForgetSweptFolders();
    const std::wstring xmlFolder = ImportXmlFolder(path);
    TraceFormatW(L"ImportXML will process %s file\n", path.c_str());
    EnableControls(false);

    if (_ProjectFolder.size() <= 1) {
        TraceText("_ProjectFolder len = 0!\n");
        return;
    }
    TraceImportProjectFolder(static_cast<int>(_ProjectFolder.size()));
    const std::wstring projectWithoutSeparator = _ProjectFolder.substr(0, _ProjectFolder.size() - 1);
    if (xmlFolder.compare(0, projectWithoutSeparator.size(), projectWithoutSeparator) == 0) {
        TraceText("imported XML is inside project folder\n");
        if (AppMessageBox(kImportInsideProjectQuestion, MB_YESNO | MB_ICONWARNING) != IDYES) {
            TraceText("choose NO\n");
            return;
        }
        TraceText("choose YES\n");
    }

    if (_FilterItems != 0)
        ResetFilter();
    else if (shown != LastSubmission())
        RebuildWithEveryDocument();
    int shownAfter = -1;

    {
        XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        ImportBodies bodies;
        ProgressStart(100, L"Чтение XML");
        std::string error;
        if (!LoadImportDocument(path, doc, bodies, error)) {
            TraceFormat("ERROR! %s\n", error.c_str());
            // The parser's text names the file: a long path is quoted by its start.
            const std::wstring reason = ParseFailureReason(path, doc, error);
            const std::wstring text = kImportReadError + QuoteForMessage(std::string_view(error), 2 * kQuoteChars) +
                                      (reason.empty() ? std::wstring() : L"\n" + reason);
            AppMessageBox(text, MB_ICONINFORMATION);
            TraceFormatW(L"%s\n", text.c_str());
        } else {
            _NodeCount = bodies.Number(doc);
            ProgressStart(_NodeCount, L"Импорт XML ...");
            XMLElement* start = doc.FirstChildElement();
            bool header = false;
            std::wstring reason;
            try {
                header = ImportDocInfo(start, &reason);
            } catch (const std::exception& e) {
                TraceFormat("EXCETION! %s\n", e.what());
            }
            if (!header) {
                TraceText("Cannot import DocInfo!\n");
                AppMessageBox(WithReason(kImportHeaderError, reason), MB_ICONINFORMATION);
            } else {
                MarkProjectModified();
                TreeViewOps* tree = RightTreeView;
                bool imported = false;
                ImportReport report;
                // Whatever stops the elements, what they brought is brought up to date below.
                try {
                    imported = ImportDocuments(start, tree, xmlFolder, &bodies, &report);
                } catch (const std::exception& e) {
                    TraceFormat("EXCETION! %s\n", e.what());
                }
                if (!imported) {
                    TraceText("ImportDocuments return false!\n");
                    // The import is no transaction: what came in before the stop stays, and is said.
                    AppMessageBox(WithReason(kImportDataError, report.stop) + L"\n" + kImportBeforeStop +
                                      std::to_wstring(report.imported) + L".",
                                  MB_ICONINFORMATION);
                }
                FinishImport(tree);
                // The submission brought last is shown (as far as a stopped import brought it).
                shownAfter = report.lastSubmission;
                if (shownAfter >= 0)
                    ShowSubmissionAfterImport(tree, shownAfter);
                ReportRemarks(report);
            }
        }
        MarkProjectModified();
    }
    // Nothing was taken in: what was shown before is shown again.
    if (shownAfter < 0)
        ShowSubmissionAfterImport(RightTreeView, shown);
}

bool ImportXMLAsyn(const std::wstring& path)
{
    TreeViewOps* tree = RightTreeView;
    if (tree)
        tree->Hold();
    // Whether previews are on is read while the job still has the window's state to itself:
    // once the controls are back, the window thread may change it.
    auto previews = std::make_shared<bool>(false);
    auto body = [path, previews] {
        try {
            ImportXML(path);
        } catch (...) {
            *previews = _ShowPreview != 0;
            throw;
        }
        *previews = _ShowPreview != 0;
    };
    auto end = [tree, previews] {
        if (*previews)
            PostMainWindowCommand(IDC_IMPORT_HAS_FINISHED);
        if (tree)
            tree->Release();
    };
    const bool started = StartBackgroundJob("Start ImportXMLAsyn", body, end);
    if (!started && tree)
        tree->Release();
    return started;
}
