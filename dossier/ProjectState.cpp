// Project records, the lists that hold them and the project-state globals.
#include "dossier/ProjectState.h"

#include <cstring>

#include "foundation/Format.h"
#include "foundation/Log.h"
#include "windowservices/WindowServices.h"

std::vector<TSubmission> _Submissions;
std::vector<SubstanceEntry> _Substantion;
std::vector<SubstanceEntry> _Solvent;

bool _ProjectCreated = false;
// Starts as never stored; MarkProjectModified sets 0.
int _ProjectSaved = -1;
std::wstring _ProjectPath;
std::wstring _ProjectFolder;
TNewDoc _newDocInfo{};
int _NFiles = 0;
int _curSubSequenceInt = 0;
// The same text that SetCurrentSubmission(0) makes.
std::wstring _curSubSequence = L"0000";
std::wstring _curOperationAtt = L"new";

int _ExportMode = 1;

namespace {
// Copies a NUL-terminated text into a field of the same kind, within the smaller capacity.
template <typename Ch, std::size_t N, std::size_t M>
void CopyTerminated(Ch (&to)[N], const Ch (&from)[M])
{
    std::size_t i = 0;
    // Copies until the first NUL, the end of from, or one slot short of the end of to, then always
    // writes a terminator; with N 4 and "abcdef", to gets "abc".
    for (; i + 1 < N && i < M && from[i]; ++i)
        to[i] = from[i];
    to[i] = 0;
}

// A function rather than a copy of the text, so the folder is read when the function is called,
// not when it is registered.
const wchar_t* ProjectFolderForTrace() { return _ProjectFolder.c_str(); }
}   // namespace

void RegisterProjectFolderTrace() { SetTraceProjectFolderSource(&ProjectFolderForTrace); }

// The 1.0 record has no nSolvents, so to.nSolvents and to.padding keep what they held; each text
// field ends terminated.
void CopyTNewCol_1_0(const TNewDoc_1_0& from, TNewDoc& to)
{
    TraceText("CopyTNewCol_1_0\n");
    to.RegistrationKind = from.RegistrationKind;
    to.ReferenceState = from.ReferenceState;
    to.OtherStates = from.OtherStates;
    to.nSubstantions = from.nSubstantions;
    CopyTerminated(to.Applicant, from.Applicant);
    CopyTerminated(to.CaseNumber, from.CaseNumber);
    CopyTerminated(to.CaseDate, from.CaseDate);
    CopyTerminated(to.NameTM, from.NameTM);
    CopyTerminated(to.CertNumber, from.CertNumber);
    CopyTerminated(to.CertDate, from.CertDate);
    CopyTerminated(to.EDocDateTime, from.EDocDateTime);
    CopyTerminated(to.EDocId, from.EDocId);
    CopyTerminated(to.ApplicationId, from.ApplicationId);
}

TSubmission& InitSubmission(TSubmission& rec)
{
    // A byte-wise zero is valid because TSubmission is packed plain data; Closed 0 means open.
    std::memset(&rec, 0, sizeof rec);
    return rec;
}

void SetCurrentSubmission(int number)
{
    _curSubSequenceInt = number;
    // 7 gives "0007"; numbers of five digits or more are not cut.
    _curSubSequence = StrFormatW(L"%04d", number);
}

void MarkProjectModified()
{
    _ProjectSaved = 0;
    SetStatusText(SB_PART_STATE, kStateModified);
}

void ShowFilesCount() { SetStatusTextLatest(SB_PART_FILES, std::to_wstring(_NFiles)); }
