// The dossier check and its report.
#include "exchange/Check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectState.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/ProjectPaths.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/ShellActions.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;

// An element with one of these item codes that is not itself a document must have documents below
// it, or the check fails and marks it unverified.
const std::set<int> _MandatoryCodes = {1001,  1002,  1005,  2001,  2002,  2004,  2005,  3005,  4011,  4016,
                                       5001,  7004,  9001,  9002,  10001, 11001, 12001, 12002, 12003, 12004,
                                       12005, 12006, 12007, 13001, 25001, 25002, 25003, 25005, 25007};

// These hold the file names and document ids met so far during one run. CheckDocument empties them
// before and after the walk.
std::unordered_set<std::wstring> _CheckedFileNames;
std::unordered_set<std::wstring> _CheckedDocIds;
// The value stays at 255 when CheckDocument returns before walking the tree. It is set to 1 when
// the walk starts and to 0 at the first failed element, and only 1 counts as passed.
std::uint8_t _CheckPassed = 255;
// A repeated document id sets this flag. It brings up a warning but does not fail the check.
bool _CheckHasRemarks = false;

namespace {

constexpr const wchar_t* kValidationText = L"Валидация проекта...";

// The text of an attribute as wide text; absent gives false.
bool WideAttribute(const XMLElement* e, const char* name, std::wstring& out)
{
    const char* value = e->Attribute(name);
    if (!value)
        return false;
    out = Utf8ToWide(value);
    return true;
}

// Wide text (UTF-32 here) as UTF-16LE bytes, every "\n" written as CR LF, as a text-mode
// wide stream on the original platform writes it.
std::string Utf16LeWithCrLf(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size() * 2 + 8);
    auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (wchar_t wc : text) {
        std::uint32_t c = static_cast<std::uint32_t>(wc);
        // A newline becomes four bytes, 0D 00 0A 00.
        if (c == L'\n') {
            unit(L'\r');
            unit(L'\n');
        } else if (c >= 0x10000 && c <= 0x10FFFF) {
            // For example, U+1F600 minus 0x10000 is 0xF600. That gives a high unit of 0xD800 +
            // 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            unit(0xFFFD);
        } else {
            unit(c);
        }
    }
    return out;
}

}   // namespace

// The destructor closes the file but leaves it on disk. Only Discard removes it.
CheckReport::~CheckReport() { Close(); }

bool CheckReport::Create()
{
    Close();
    // A desktop viewer picks its program by the name's type, so the unique name ends in ".txt".
    std::string pattern = WideToUtf8(GetTempFolder()) + "txtXXXXXX.txt";
    // The suffix length of 4 keeps ".txt" fixed, while mkstemps replaces the six X's and creates
    // the file exclusively.
    const int fd = mkstemps(pattern.data(), 4);
    if (fd < 0)
        return false;
    file_ = fdopen(fd, "wb");
    // If the stream cannot be made, the descriptor is closed and the new file unlinked, so nothing
    // is left behind.
    if (!file_) {
        close(fd);
        unlink(pattern.c_str());
        return false;
    }
    path_ = pattern;
    failed_ = false;
    static const unsigned char kBom[2] = {0xFF, 0xFE};
    // A failed byte-order mark still returns true. The failure surfaces later, when Close returns
    // false.
    if (std::fwrite(kBom, 1, sizeof kBom, file_) != sizeof kBom)
        failed_ = true;
    return true;
}

void CheckReport::Write(const std::wstring& text)
{
    // After the first failed write, later writes are dropped, so the file stops at the first gap.
    if (!file_ || failed_)
        return;
    const std::string bytes = Utf16LeWithCrLf(text);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        failed_ = true;
}

bool CheckReport::Close()
{
    if (file_) {
        if (std::fflush(file_) != 0)
            failed_ = true;
        if (std::fclose(file_) != 0)
            failed_ = true;
        file_ = nullptr;
    }
    // Calling Close again is harmless and gives the same answer. It is true only if a file was
    // created and every write, flush and close succeeded.
    return !failed_ && !path_.empty();
}

void CheckReport::Discard()
{
    Close();
    if (!path_.empty())
        ::unlink(path_.c_str());
    // Clearing the path makes later Close calls return false, and makes Discard do nothing more.
    path_.clear();
}

bool CheckElement(XMLElement* e, CheckReport* report)
{
    if (!e)
        return true;
    // Elements without a positive item code are passed without any check.
    const int code = getItemCode(e);
    if (code <= 0)
        return true;
    const char* fileInd = e->Attribute(kAttrFileInd);
    const int indicator = fileInd ? SafeAtoi(fileInd) : 0;

    // A mandatory element that lacks documents returns false here, before its file is looked at.
    if (_MandatoryCodes.count(code) && !getNodeFillState(e).isDocument) {
        if (!getNodeFillState(e).hasDocuments) {
            e->SetAttribute(kAttrVerified, 0);
            std::wstring name;
            if (WideAttribute(e, kAttrName, name) && report)
                report->Write(L"\n[ERROR!] Этот елемент обязательный и требует наличие документа:\n" + name + L"\n\n");
            return false;
        }
        e->SetAttribute(kAttrVerified, 1);
    }

    if (indicator == 0)
        return true;

    if (const char* filePath = e->Attribute(kAttrFilePath)) {
        const std::wstring full = _ProjectFolder + RemoveLeadingSlash(Utf8ToWide(filePath));
        // A stored path that leaves the project folder is not looked for outside it.
        std::filesystem::path onDisk;
        std::error_code error;
        // The path test needs ProjectFilePath to resolve the stored path inside the project
        // folder, and the result to exist and not be a directory.
        const bool present = ProjectFilePath(_ProjectFolder, filePath, onDisk) &&
                             std::filesystem::exists(onDisk, error) && !std::filesystem::is_directory(onDisk, error);
        if (!present) {
            TraceFormatW(L"Verify: [ERROR!] path is not exist! %s\n", full.c_str());
            if (report)
                report->Write(L"\n[ERROR!] Файла по этому пути не существует:\n" + full + L"\n\n");
            return false;
        }
    }

    std::wstring fileName;
    const bool hasFileName = WideAttribute(e, kAttrFileName, fileName);
    if (hasFileName) {
        // A second element with the same file name fails the check. The first one seen keeps the
        // name.
        if (_CheckedFileNames.count(fileName)) {
            if (report)
                report->Write(L"\n[ERROR!] Это имя файла встречается повторно:\n" + fileName + L"\n\n");
            return false;
        }
        _CheckedFileNames.insert(fileName);
    }

    std::wstring docId;
    // A repeated id only adds a warning and sets _CheckHasRemarks. The element still counts as
    // passed.
    if (WideAttribute(e, kAttrDocId, docId)) {
        if (_CheckedDocIds.count(docId)) {
            if (report) {
                if (hasFileName)
                    report->Write(L"\n[Предупреждение] Этот ID " + docId + L" встречается повторно для:\n " + fileName +
                                  L"\nРекомендую удалить этот файл из досье и добавить повторно\n\n");
                else
                    report->Write(L"\n[Предупреждение] Этот ID встречается повторно:\n" + docId + L"\n\n");
            }
            _CheckHasRemarks = true;
        }
        _CheckedDocIds.insert(docId);
    }
    return true;
}

// Take root A with children B and C. The stack goes [A], then [null, B], then [null, C, null],
// then pops the null. This visits A, B, C, and each child is visited before its parent's next
// sibling.
void CheckNode(XMLElement* first, CheckReport* report)
{
    // Pre-order with an explicit stack: each entry is the rest of one sibling chain.
    std::vector<XMLElement*> stack;
    stack.push_back(first);
    while (!stack.empty()) {
        XMLElement* e = stack.back();
        if (!e) {
            stack.pop_back();
            continue;
        }
        // The top is replaced by the next sibling before the first child is pushed. This way the
        // sibling chain resumes once the child's subtree has been walked.
        stack.back() = e->NextSiblingElement();
        // Progress is counted by the line numbers SetLineNumbers wrote, out of _NodeCount.
        ProgressStep(getLineNumber(e), _NodeCount);
        if (!CheckElement(e, report))
            _CheckPassed = 0;
        stack.push_back(e->FirstChildElement());
    }
}

void CheckDocument()
{
    TraceText("CheckDocument>>>>\n");
    _CheckPassed = 255;
    if (!_ProjectCreated) {
        TraceText("CheckDocument, !_ProjectCreated\n");
        return;
    }
    // The check runs while no job does: a cancel request left over from the last job must not
    // cut its numbering short.
    if (!_background_thread_active)
        _break_background_thread = false;
    // The numbering counts the nodes, which gives the progress total, and gives every element the
    // line number used for progress in CheckNode.
    _NodeCount = SetLineNumbers(_ProjectXML);
    ProgressStart(_NodeCount, kValidationText);

    XMLElement* root = _ProjectXML.FirstChildElement();
    if (!root) {
        TraceText("CheckDocument, root = NULL!\n");
        ProgressEnd();
        return;
    }

    CheckReport report;
    const bool haveReport = report.Create();
    TraceFormatW(L"CheckDocument: Will save txt log file:%s\n", PathToWide(report.Path()).c_str());
    if (!haveReport)
        TraceText("CheckDocument: cannot create txt log file\n");

    _CheckedFileNames.clear();
    _CheckedDocIds.clear();
    _CheckHasRemarks = false;
    // The flag is set to 1 only after the tree is known to have a root, so an early return leaves
    // it at 255.
    _CheckPassed = 1;

    CheckNode(root, haveReport ? &report : nullptr);

    TraceText("CheckDocument: after CheckNode\n");
    _CheckedFileNames.clear();
    _CheckedDocIds.clear();
    ProgressEnd();

    // The report is finished before its details are offered: one that could not be written in
    // full (a full disk) is said with the result, and no details are offered.
    bool whole = false;
    if (haveReport) {
        TraceText("CheckDocument: close txt log file\n");
        // A truncated report would pass for the whole one.
        whole = report.Close();
        if (!whole) {
            TraceText("CheckDocument: cannot write txt log file\n");
            report.Discard();
        }
    }
    // Passed with no remarks gives an information box. If there are failures or remarks but no
    // whole report, a warning says so and offers nothing. Otherwise a yes/no box offers to open
    // the report.
    int answer = IDNO;
    if (_CheckPassed == 1 && !_CheckHasRemarks)
        AppMessageBox(kCheckPassedText, MB_ICONINFORMATION);
    else if (!whole)
        AppMessageBox(_CheckPassed != 1 ? kCheckFailedNoReportText : kCheckRemarksNoReportText, MB_ICONWARNING);
    else
        answer = AppMessageBox(_CheckPassed != 1 ? kCheckFailedText : kCheckRemarksText, MB_YESNO | MB_ICONWARNING);
    if (answer == IDYES) {
        TraceFormatW(L"command %s\n", PathToWide(report.Path()).c_str());
        // A viewer that cannot be started is no failure of the check.
        try {
            OpenFileInDesktop(report.Path());
        } catch (const std::exception& e) {
            TraceFormat("EXCETION! %s\n", e.what());
        }
    }
    // If the report was never made or is incomplete, it is discarded here. A whole report stays on
    // disk, for the viewer to open.
    if (!report.Close())
        report.Discard();
    TraceText("CheckDocument<<<<\n");
}

void DocCheckCommand()
{
    CheckDocument();
    // The check may have changed kAttrVerified on elements, so the right tree's icons are
    // refreshed from its root, if that tree exists.
    if (TreeViewOps* tree = RightTreeView)
        RefreshTreeIcons(tree, tree->GetRoot(), false);
}
