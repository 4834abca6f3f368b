// The end report's remarks: the elements left out or applied otherwise than sent, the branches
// renamed after the sender's names.
#include "exchange/import/ImportRun.h"

#include "foundation/Format.h"

namespace importrun {

bool ImportRun::LeaveOut(const ElementValues& v, int code, const std::wstring& why)
{
    const std::wstring line = Shown(v, ordinal_) + L" (раздел " + SectionCode(code) + L", последовательность подачи " +
                              StrFormatW(L"%04d", SubmissionNumber()) + L"): " + why;
    TraceFormatW(L"WARNING! not as sent: %s\n", line.c_str());
    if (report_)
        report_->notAsSent.Add(line);
    return true;
}

void ImportRun::NoteRename(bool solvent, const std::wstring& before, const std::string& after,
                           const std::wstring& document, const std::wstring& submission)
{
    // An anonymous branch that takes its first name is no rename.
    if (before.empty())
        return;
    std::wstring line = (solvent ? L"растворитель «" : L"вещество «") + before +
                        (solvent ? L"» переименован в «" : L"» переименовано в «") + QuoteForMessage(after) + L"»";
    if (!document.empty())
        line += L" (по документу «" + document + L"»" +
                (submission.empty() ? std::wstring() : L", последовательность подачи " + submission) + L")";
    TraceFormatW(L"WARNING! branch renamed: %s\n", line.c_str());
    if (report_)
        report_->renamedBranches.Add(line);
}

}   // namespace importrun

void ImportReport::Remarks::Add(const std::wstring& name)
{
    ++count;
    if (names.size() < kImportRemarksShown)
        names.push_back(name);
}
