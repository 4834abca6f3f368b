#pragma once
// Project records, the lists that hold them and the project-state globals.
// The records are stored byte for byte in the project file: their layouts are a
// file format (little-endian, UTF-16LE text fields, fixed padding).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "windowservices/Settings.h"

struct TreeItem;   // an item of a tree view (opaque; see dossier/DossierTree.h)
using HTREEITEM = TreeItem*;

#pragma pack(push, 1)
struct TNewDoc {
    std::int32_t RegistrationKind;
    std::int32_t ReferenceState;
    std::int32_t OtherStates;
    char16_t Applicant[1024];
    char16_t CaseNumber[256];
    char16_t CaseDate[32];
    char16_t NameTM[1024];
    char16_t CertNumber[256];
    char16_t CertDate[32];
    std::int32_t nSubstantions;
    std::int32_t nSolvents;
    char EDocDateTime[48];
    char EDocId[48];
    char ApplicationId[51];
    std::uint8_t padding;
};

struct TNewDoc_1_0 {
    std::int32_t RegistrationKind;
    std::int32_t ReferenceState;
    std::int32_t OtherStates;
    char16_t Applicant[1024];
    char16_t CaseNumber[256];
    char16_t CaseDate[32];
    char16_t NameTM[1024];
    char16_t CertNumber[256];
    char16_t CertDate[32];
    std::int32_t nSubstantions;
    char EDocDateTime[48];
    char EDocId[48];
    char ApplicationId[51];
    std::uint8_t padding;
};

struct TSubmission {
    std::int32_t Number;
    std::int32_t Type;
    char16_t CaseNumber[64];
    char16_t SubmissionDate[32];
    char16_t DecisionDate[32];
    char16_t Description[128];
    char16_t DecisionNumber[64];
    std::int32_t Status;
    std::int32_t Country;
    std::uint8_t Closed;
    std::uint8_t padding[3];
};

// The stored form of a substance or solvent. The two tree-item slots carry no
// meaning in the file; the live items are kept beside the record (SubstanceEntry).
struct TSubstantion {
    std::int32_t Number;
    char16_t Name[1024];
    char16_t Producer[1024];
    std::uint8_t padding[4];
    std::uint64_t item2_3_S_slot;
    std::uint64_t item3_2_S_slot;
};

struct ProjectFileHeader {
    char prefix[8];             // "prjregd" and a NUL
    std::uint64_t version;      // 1
    std::uint64_t subversion;   // written as 3; low 32 bits count on reading
    std::uint8_t reserved[16];
};
#pragma pack(pop)

// The records are copied to and from the file as they lie in memory.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(char16_t) == 2);

static_assert(sizeof(TNewDoc) == 5416);
static_assert(offsetof(TNewDoc, RegistrationKind) == 0);
static_assert(offsetof(TNewDoc, ReferenceState) == 4);
static_assert(offsetof(TNewDoc, OtherStates) == 8);
static_assert(offsetof(TNewDoc, Applicant) == 12);
static_assert(offsetof(TNewDoc, CaseNumber) == 2060);
static_assert(offsetof(TNewDoc, CaseDate) == 2572);
static_assert(offsetof(TNewDoc, NameTM) == 2636);
static_assert(offsetof(TNewDoc, CertNumber) == 4684);
static_assert(offsetof(TNewDoc, CertDate) == 5196);
static_assert(offsetof(TNewDoc, nSubstantions) == 5260);
static_assert(offsetof(TNewDoc, nSolvents) == 5264);
static_assert(offsetof(TNewDoc, EDocDateTime) == 5268);
static_assert(offsetof(TNewDoc, EDocId) == 5316);
static_assert(offsetof(TNewDoc, ApplicationId) == 5364);
static_assert(offsetof(TNewDoc, padding) == 5415);
static_assert(sizeof(TNewDoc_1_0) == 5412);
static_assert(offsetof(TNewDoc_1_0, CertDate) == 5196);
static_assert(offsetof(TNewDoc_1_0, nSubstantions) == 5260);
static_assert(offsetof(TNewDoc_1_0, EDocDateTime) == 5264);
static_assert(offsetof(TNewDoc_1_0, EDocId) == 5312);
static_assert(offsetof(TNewDoc_1_0, ApplicationId) == 5360);
static_assert(offsetof(TNewDoc_1_0, padding) == 5411);
static_assert(sizeof(TSubmission) == 660);
static_assert(offsetof(TSubmission, Type) == 4);
static_assert(offsetof(TSubmission, CaseNumber) == 8);
static_assert(offsetof(TSubmission, SubmissionDate) == 136);
static_assert(offsetof(TSubmission, DecisionDate) == 200);
static_assert(offsetof(TSubmission, Description) == 264);
static_assert(offsetof(TSubmission, DecisionNumber) == 520);
static_assert(offsetof(TSubmission, Status) == 648);
static_assert(offsetof(TSubmission, Country) == 652);
static_assert(offsetof(TSubmission, Closed) == 656);
static_assert(offsetof(TSubmission, padding) == 657);
static_assert(sizeof(TSubstantion) == 4120);
static_assert(offsetof(TSubstantion, Name) == 4);
static_assert(offsetof(TSubstantion, Producer) == 2052);
static_assert(offsetof(TSubstantion, padding) == 4100);
static_assert(offsetof(TSubstantion, item2_3_S_slot) == 4104);
static_assert(offsetof(TSubstantion, item3_2_S_slot) == 4112);
static_assert(sizeof(ProjectFileHeader) == 40);
static_assert(offsetof(ProjectFileHeader, version) == 8);
static_assert(offsetof(ProjectFileHeader, subversion) == 16);
static_assert(offsetof(ProjectFileHeader, reserved) == 24);

// A substance or solvent in memory: the stored record and the dossier-tree items
// of its two branches (null while not known).
struct SubstanceEntry {
    TSubstantion rec{};
    HTREEITEM item2_3_S = nullptr;
    HTREEITEM item3_2_S = nullptr;
};

// Points the trace members that print the project folder at _ProjectFolder; called once at start.
void RegisterProjectFolderTrace();

void CopyTNewCol_1_0(const TNewDoc_1_0& from, TNewDoc& to);
TSubmission& InitSubmission(TSubmission& rec);   // all zero: number 0, empty texts, open

// Lists.
extern std::vector<TSubmission> _Submissions;
extern std::vector<SubstanceEntry> _Substantion;
extern std::vector<SubstanceEntry> _Solvent;

// Project state.
extern bool _ProjectCreated;
extern int _ProjectSaved;   // -1 never stored / load failed, 0 modified, 1 saved or loaded
extern std::wstring _ProjectPath;
extern std::wstring _ProjectFolder;   // ends in "/"
extern TNewDoc _newDocInfo;
extern int _NFiles;
extern int _curSubSequenceInt;
extern std::wstring _curSubSequence;    // "%04d" of _curSubSequenceInt
extern std::wstring _curOperationAtt;   // "new", "append" or "replace"

// Settings in memory that the dossier reads: _ShowPreview and _FilterItems are stored, with the
// other settings, in windowservices/Settings.h; the export mode is not.
extern int _ExportMode;   // 1 ZIP, 0 embedded

// Project-state texts of status-bar part 4.
inline constexpr const wchar_t* kStateNoProject = L"Нет проекта";
inline constexpr const wchar_t* kStateNewProject = L"Новый проект";
inline constexpr const wchar_t* kStateModified = L"Изменено";
inline constexpr const wchar_t* kStateProjectChanged = L"Проект изменен";
inline constexpr const wchar_t* kStateLoading = L"Загрузка";
inline constexpr const wchar_t* kStateLoaded = L"Загружено";
inline constexpr const wchar_t* kStateSaved = L"Сохранено";
inline constexpr const wchar_t* kStateError = L"Ошибка";

// Sets _curSubSequenceInt and its "%04d" text together.
void SetCurrentSubmission(int number);
// Every change of the project ends here: _ProjectSaved 0 and part 4 "Изменено".
void MarkProjectModified();
// Status-bar part 1 shows _NFiles.
void ShowFilesCount();
