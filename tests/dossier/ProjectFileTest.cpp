// The project file: what a save writes block by block, loads of every subversion and of damaged
// files, the states a load shows, and what stays of the open project when a load or save fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/SelfChild.h"
#include "dossier/DossierModel.h"
#include "dossier/ProjectFile.h"
#include "platform/ProjectLock.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/TempFolder.h"
#include "support/FileSizeLimit.h"
#include "support/MemoryTreeView.h"
#include "support/RecordingServices.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/WindowServices.h"

namespace fs = std::filesystem;

namespace {

// ---- Project files built from the record layouts ----

const char kDossier[] =
    "<?version = '1.0' enconding = 'utf-8'?>"
    "<root name=\"Регистрационное досье\" line_number=\"1\">"
    "<modul name=\"Модуль 1. Административная информация\" code=\"1\" line_number=\"2\">"
    "<Item code=\"1010\" name=\"Сопроводительное письмо\" line_number=\"3\">"
    "<_Document code=\"1010\" FilePath=\"m1/письмо.pdf\" OperationAtt=\"new\" SubSequenceInt=\"0\" verified=\"1\" "
    "line_number=\"4\"/>"
    "<_Document code=\"1010\" FilePath=\"m1/опись.pdf\" OperationAtt=\"append\" SubSequenceInt=\"1\" line_number=\"5\"/>"
    "<_Document code=\"1010\" FilePath=\"m1/старое.pdf\" OperationAtt=\"delete\" SubSequenceInt=\"2\" line_number=\"6\"/>"
    "</Item></modul></root>";
// A recount of kDossier gives this value: three _Document elements, minus the one with
// OperationAtt="delete". Tests compare _NFiles with it wherever the loader counts the dossier
// itself instead of trusting a stored count, for example a subversion-3 file that stores 7.
constexpr int kDocumentsInDossier = 2;   // the withdrawn one does not count

// Zero-fills the whole field, then copies at most N-1 bytes, so the last byte is NUL even when the
// text is longer than the field. strncpy alone would leave an over-long copy unterminated. For N =
// 4 and "abcdef" the field ends up holding "abc" and a NUL.
template <std::size_t N>
void SetNarrow(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

// Zeroes the whole record first, so unset fields and padding are zero bytes. Build writes these
// bytes raw and SaveWritesEveryBlockInOrder compares a saved file with them byte for byte. The
// date-time has no leading zeros, so loads of older subversions show whether they padded it.
template <typename Doc>
void FillDocInfo(Doc& d, int substances)
{
    std::memset(&d, 0, sizeof d);
    d.RegistrationKind = 1;
    d.ReferenceState = 2;
    d.OtherStates = 1;
    WideToField(d.Applicant, 1024, L"ООО «Велмора Фарм»");
    WideToField(d.CaseNumber, 256, L"№ 42/2024");
    WideToField(d.CaseDate, 32, L"05.03.2024");
    WideToField(d.NameTM, 1024, L"Парацетамол-Велмора");
    WideToField(d.CertNumber, 256, L"ЛП-000123");
    WideToField(d.CertDate, 32, L"06.03.2024");
    d.nSubstantions = substances;
    SetNarrow(d.EDocDateTime, "2024-3-5T9:7:2");
    SetNarrow(d.EDocId, "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
    SetNarrow(d.ApplicationId, "APP-2024-17");
}

// The default record declares one substance and one solvent, matching the single-entry lists in
// FileParts. nSolvents is set after FillDocInfo because that helper zeroes the record.
TNewDoc DocInfo(int substances = 1, int solvents = 1)
{
    TNewDoc d;
    FillDocInfo(d, substances);
    d.nSolvents = solvents;
    return d;
}

// Writes the same slot into both tree-item fields. Loads must zero these
// (EverySubversionLoadsWithItsConversions checks it), and MemoryParts clears them so a save
// reproduces Build's bytes.
TSubstantion Substance(int number, const wchar_t* name, const wchar_t* producer, std::uint64_t slot = 0)
{
    TSubstantion s;
    std::memset(&s, 0, sizeof s);
    s.Number = number;
    WideToField(s.Name, 1024, name);
    WideToField(s.Producer, 1024, producer);
    s.item2_3_S_slot = slot;
    s.item3_2_S_slot = slot;
    return s;
}

// InitSubmission gives the record its defaults before the fields under test are overwritten. The
// flag is stored as 0 or 1 whatever bool the caller passes.
TSubmission Submission(int number, int type, int status, int country, bool closed, const wchar_t* description)
{
    TSubmission s;
    InitSubmission(s);
    s.Number = number;
    s.Type = type;
    s.Status = status;
    s.Country = country;
    s.Closed = closed ? 1 : 0;
    WideToField(s.CaseNumber, 64, L"Дело 7");
    WideToField(s.SubmissionDate, 32, L"01.02.2024");
    WideToField(s.Description, 128, description);
    return s;
}

// One project file described block by block in file order: header, properties, file count
// (subversion 3 only), substances, solvents (not in subversion 0), current submission, submission
// count, submissions, dossier XML. The defaults make a sound subversion-3 file with one substance,
// one solvent and three submissions.
struct FileParts {
    std::uint64_t subversion = 3;
    std::uint64_t version = 1;
    // Seven letters and a terminating NUL. The "prefix without NUL" case overwrites index 7 to see
    // the format check refuse the file.
    char prefix[8] = {'p', 'r', 'j', 'r', 'e', 'g', 'd', '\0'};
    TNewDoc doc = DocInfo();
    // Deliberately differs from kDocumentsInDossier (2), so a load that recounts instead of
    // keeping the stored value shows up in _NFiles.
    std::int32_t files = 7;   // stored in subversion 3 only
    std::vector<TSubstantion> substances{Substance(1, L"Парацетамол", L"Фармстандарт", 0x1111)};
    std::vector<TSubstantion> solvents{Substance(1, L"Вода для инъекций", L"Завод №1", 0x2222)};
    // Index into submissions; the file stores it as 4 bytes.
    std::int32_t current = 1;
    std::optional<std::uint64_t> count;   // default: the number of records
    // Only the last submission is left open (closed = false).
    std::vector<TSubmission> submissions{Submission(0, 0, 1, 0, true, L"Первичная подача"),
                                         Submission(1, 2, 2, 1, true, L"Изменение по качеству"),
                                         Submission(2, 5, 0, 4, false, L"Подтверждение")};
    std::string xml = kDossier;
};

// Appends the object's in-memory bytes, in host layout and byte order. Build matches a saved file
// only because the save writes the same structs the same way.
template <typename T>
void Put(std::string& out, const T& value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Lays out the bytes the way SaveProject does, but from FileParts, so tests can write files the
// program would never produce: counts that disagree with the lists, cut blocks, other subversions.
std::string Build(const FileParts& p)
{
    std::string out;
    ProjectFileHeader h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.prefix, p.prefix, 8);
    h.version = p.version;
    h.subversion = p.subversion;
    Put(out, h);
    // Only the low 32 bits, read as signed, choose the layout. 0xFFFFFFFF gives -1 and 0x500000002
    // gives 2; neither is 0 nor 3, so both write the full record and the solvents but no file
    // count, like subversion 1 or 2.
    const auto sub = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.subversion));
    if (sub == 0) {
        // The older record is the same up to nSubstantions and has no solvent count.
        TNewDoc_1_0 old;
        std::memset(&old, 0, sizeof old);
        // Copies the prefix the two records share, up to where TNewDoc's solvent count begins.
        std::memcpy(&old, &p.doc, offsetof(TNewDoc, nSolvents));
        // The narrow fields are copied by name so that each lands at the older record's own
        // offset, whatever TNewDoc puts after nSolvents.
        std::memcpy(old.EDocDateTime, p.doc.EDocDateTime, sizeof old.EDocDateTime);
        std::memcpy(old.EDocId, p.doc.EDocId, sizeof old.EDocId);
        std::memcpy(old.ApplicationId, p.doc.ApplicationId, sizeof old.ApplicationId);
        Put(out, old);
    } else {
        Put(out, p.doc);
    }
    // The 4-byte file count exists only in subversion 3. That is why kAfterFiles is four bytes
    // past kAfterDoc.
    if (sub == 3)
        Put(out, p.files);
    // Written from the list, not from doc.nSubstantions, so a test can store a count that
    // disagrees with the records that follow.
    for (const TSubstantion& s : p.substances)
        Put(out, s);
    if (sub != 0)
        for (const TSubstantion& s : p.solvents)
            Put(out, s);
    Put(out, p.current);
    // The count is 8 bytes (optional<uint64_t>::value_or yields uint64_t); by default it is the
    // list size, 3. Setting count writes a number the records do not match.
    Put(out, p.count.value_or(p.submissions.size()));
    for (const TSubmission& s : p.submissions)
        Put(out, s);
    // The XML is appended with no length and no terminator, so it runs to the end of the file.
    // Cutting the file at kAfterSubmissions leaves a dossier of size zero.
    out += p.xml;
    return out;
}

// Offsets of a default subversion-3 file.
constexpr std::size_t kAfterHeader = 40;
// Each offset is the end of one block of a default subversion-3 file. Tests cut files inside a
// block with them, set write limits, and read stored fields back.
constexpr std::size_t kAfterDoc = kAfterHeader + sizeof(TNewDoc);
// Four bytes of the int32 file count; LeftoverCancelRequestDoesNotCutALoadShort reads the stored
// count back at kAfterDoc.
constexpr std::size_t kAfterFiles = kAfterDoc + 4;
constexpr std::size_t kAfterSubstance = kAfterFiles + sizeof(TSubstantion);
constexpr std::size_t kAfterSolvent = kAfterSubstance + sizeof(TSubstantion);
// Four bytes of the current-submission index.
constexpr std::size_t kAfterCurrent = kAfterSolvent + 4;
// Eight bytes of the submission count.
constexpr std::size_t kAfterCount = kAfterCurrent + 8;
// The three default submissions; the XML starts here.
constexpr std::size_t kAfterSubmissions = kAfterCount + 3 * sizeof(TSubmission);

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so the new bytes replace any longer earlier content.
void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every refused-load box is the specific reason followed by this fixed second line.
std::string LoadBox(const char* what) { return std::string(what) + "\nПроект не может быть загружен."; }

// ---- Fixture ----

class ProjectFileTest : public ::testing::Test {
protected:
    // Each test starts with no project and a private temporary folder. The log size is recorded so
    // that NewLog shows only lines written by this test.
    void SetUp() override
    {
        ResetProjectState();
        _ProjectXML.Clear();
        std::string tmpl = WideToUtf8(GetTempFolder()) + "project-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        logPath_ = WideToUtf8(GetTempFolder()) + "Velmora_Log.txt";
        // Makes sure the log file exists, so the size read on the next line is the real starting
        // point and not zero from a missing file.
        TraceText("");   // the log exists from here on
        logMark_ = ReadFile(logPath_).size();
    }
    // Clears the globals the program under test shares between tests, then removes the folder.
    void TearDown() override
    {
        ResetProjectState();
        _ProjectXML.Clear();
        std::error_code ec;
        // Some tests take permissions away; adding the owner's back lets remove_all enter and
        // delete everything.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    fs::path Path(const std::string& name) const { return dir_ / name; }
    // Sets both globals a load or save reads. The folder keeps a trailing slash, as the program
    // expects.
    static void UsePath(const fs::path& path)
    {
        _ProjectPath = PathToWide(path);
        _ProjectFolder = PathToWide(path.parent_path()) + L"/";
    }
    // Writes the bytes and makes that file the current project path; returns the path for later
    // reads.
    fs::path WriteProject(const std::string& bytes, const std::string& name = "project.prd")
    {
        const fs::path path = Path(name);
        WriteFile(path, bytes);
        UsePath(path);
        return path;
    }

    // What the log got since the test began.
    std::string NewLog() const
    {
        const std::string all = ReadFile(logPath_);
        // If the log became shorter than the mark, for example after the log writer was reset, the
        // whole log is returned.
        return all.size() >= logMark_ ? all.substr(logMark_) : all;
    }

    // An open project in memory, as after a load.
    static void OpenProjectInMemory(const FileParts& p)
    {
        _newDocInfo = p.doc;
        _Substantion.clear();
        for (const TSubstantion& s : p.substances)
            _Substantion.push_back(SubstanceEntry{s});
        _Solvent.clear();
        for (const TSubstantion& s : p.solvents)
            _Solvent.push_back(SubstanceEntry{s});
        _Submissions = p.submissions;
        SetCurrentSubmission(p.current);
        _NFiles = p.files;
        // ASSERT_EQ here only ends this helper; the calling test goes on.
        ASSERT_EQ(_ProjectXML.Parse(p.xml.data(), p.xml.size()), tinyxml2::XML_SUCCESS);
        _ProjectCreated = true;
        _ProjectSaved = 0;
    }

    // Slots are zero because a load zeroes them. files is 2 because that is what a load of
    // kDossier counts. With these values a save, a load and a second save give the same bytes.
    static FileParts MemoryParts()
    {
        FileParts p;
        p.substances[0].item2_3_S_slot = p.substances[0].item3_2_S_slot = 0;
        p.solvents[0].item2_3_S_slot = p.solvents[0].item3_2_S_slot = 0;
        p.files = 2;
        return p;
    }

    // Exactly one box, with exact text, caption and flags, and not owned. A second box, for
    // example a warning before the error, fails the test.
    void ExpectOneBox(const std::wstring& text, const std::wstring& caption, unsigned flags)
    {
        std::lock_guard lock(services.mutex);
        ASSERT_EQ(services.boxes.size(), 1u);
        EXPECT_EQ(services.boxes[0].text, text);
        EXPECT_EQ(services.boxes[0].caption, caption);
        EXPECT_EQ(services.boxes[0].flags, flags);
        EXPECT_FALSE(services.boxes[0].owned);
    }

    // What a successful load leaves: the project counts as saved (1), no box, the status bar shows
    // the loaded state and the file count, the title carries the path, the progress bar is hidden,
    // and the last enable call turned the window back on.
    void ExpectLoaded()
    {
        EXPECT_TRUE(_ProjectCreated);
        EXPECT_EQ(_ProjectSaved, 1);
        std::lock_guard lock(services.mutex);
        EXPECT_TRUE(services.boxes.empty());
        EXPECT_EQ(services.status[SB_PART_STATE], L"Загружено");
        EXPECT_EQ(services.status[SB_PART_OPERATION], L"");
        EXPECT_EQ(services.status[SB_PART_FILES], std::to_wstring(_NFiles));
        EXPECT_EQ(services.title, _AppTitle + L"  " + _ProjectPath);
        EXPECT_FALSE(services.progressVisible);
        ASSERT_FALSE(services.enableCalls.empty());
        EXPECT_TRUE(services.enableCalls.back());
    }

    // What a failed load leaves: no project (_ProjectSaved = -1), every list and the model empty,
    // the file count zero, and the status bar in the error state.
    void ExpectNoProject()
    {
        EXPECT_FALSE(_ProjectCreated);
        EXPECT_EQ(_ProjectSaved, -1);
        EXPECT_TRUE(_Substantion.empty());
        EXPECT_TRUE(_Solvent.empty());
        EXPECT_TRUE(_Submissions.empty());
        EXPECT_EQ(_ProjectXML.RootElement(), nullptr);
        EXPECT_EQ(_NFiles, 0);
        std::lock_guard lock(services.mutex);
        EXPECT_EQ(services.status[SB_PART_STATE], L"Ошибка");
        EXPECT_EQ(services.status[SB_PART_FILES], L"0");
        EXPECT_EQ(services.status[SB_PART_OPERATION], L"");
        EXPECT_FALSE(services.progressVisible);
    }

    // Records every window call of the code under test; tests read boxes, status and calls through
    // it under its mutex.
    RecordingServices services;
    fs::path dir_;
    std::string logPath_;
    // Log size when SetUp ran; NewLog returns what came after it.
    std::size_t logMark_ = 0;
};

// ---- Saving and loading a sound project ----

TEST_F(ProjectFileTest, SaveWritesEveryBlockInOrder)
{
    // The in-memory project becomes the file new.prd. Its bytes must equal those Build gives for
    // the same parts.
    const FileParts parts = MemoryParts();
    OpenProjectInMemory(parts);
    UsePath(Path("new.prd"));
    ASSERT_TRUE(SaveProject());
    const std::string bytes = ReadFile(Path("new.prd"));
    // Byte-for-byte comparison: this checks the order of the blocks, their sizes and the raw
    // copies of records, padding included.
    EXPECT_EQ(bytes, Build(parts));
    // The dossier follows the submissions as compact XML, declaration first.
    EXPECT_EQ(bytes.substr(kAfterSubmissions, 39), "<?version = '1.0' enconding = 'utf-8'?>");
    // No newline anywhere in the tail: the save writes the XML compact.
    EXPECT_EQ(bytes.find('\n', kAfterSubmissions), std::string::npos);
    EXPECT_EQ(_ProjectSaved, 1);
    EXPECT_EQ(services.status[SB_PART_STATE], L"Сохранено");
    EXPECT_TRUE(services.boxes.empty());
    // No temporary file is left behind; the lock of the open project stays while it is open.
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_))
        names.insert(e.path().filename().string());
    // The save writes under a temporary name and renames, so only the project file and the lock of
    // the open project remain.
    EXPECT_EQ(names, (std::set<std::string>{"new.prd", ".new.prd.velmora-lock"}));
    ReleaseProjectLock();
    // After the lock is released, the folder holds the project file alone.
    EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "new.prd");
}

// Save, reset, load, save again: the second file must equal the first. A field the loader changes
// or drops would break the equality.
TEST_F(ProjectFileTest, SaveLoadSaveKeepsEveryByte)
{
    OpenProjectInMemory(MemoryParts());
    const fs::path first = Path("first.prd");
    UsePath(first);
    ASSERT_TRUE(SaveProject());

    ResetProjectState();
    _ProjectXML.Clear();
    UsePath(first);
    ASSERT_TRUE(LoadProject());
    ExpectLoaded();
    EXPECT_EQ(FieldToWide(_newDocInfo.Applicant, 1024), L"ООО «Велмора Фарм»");
    ASSERT_EQ(_Substantion.size(), 1u);
    EXPECT_EQ(FieldToWide(_Substantion[0].rec.Name, 1024), L"Парацетамол");
    ASSERT_EQ(_Solvent.size(), 1u);
    EXPECT_EQ(FieldToWide(_Solvent[0].rec.Producer, 1024), L"Завод №1");
    ASSERT_EQ(_Submissions.size(), 3u);
    EXPECT_EQ(FieldToWide(_Submissions[1].Description, 128), L"Изменение по качеству");
    // The current submission shows as a four-digit number, so index 1 gives "0001".
    EXPECT_EQ(_curSubSequenceInt, 1);
    EXPECT_EQ(_curSubSequence, L"0001");
    EXPECT_EQ(_NFiles, 2);

    const fs::path second = Path("second.prd");
    UsePath(second);
    ASSERT_TRUE(SaveProject());
    EXPECT_EQ(ReadFile(second), ReadFile(first));
}

// One stored subversion and what a load of it must produce.
struct SubversionCase {
    const char* name;
    std::uint64_t subversion;
    std::int32_t storedFiles;   // subversion 3 only
    bool solvents;              // the file holds the solvent block
    // Subversions 0 and 1, and values read as 1, get their date-time rewritten with leading zeros;
    // from 2 on it is kept as stored.
    bool dateCorrected;
    int expectedFiles;
};

TEST_F(ProjectFileTest, EverySubversionLoadsWithItsConversions)
{
    // Every case stores a different file count or none, yet each expects kDocumentsInDossier:
    // whatever a file says, the load ends with the count of the dossier.
    const SubversionCase cases[] = {
        {"subversion 0", 0, 0, false, true, kDocumentsInDossier},
        {"subversion 1", 1, 0, true, true, kDocumentsInDossier},
        {"negative subversion reads as 1", 0xFFFFFFFFull, 0, true, true, kDocumentsInDossier},
        {"subversion 2", 2, 0, true, false, kDocumentsInDossier},
        {"only the low 32 bits count", 0x500000002ull, 0, true, false, kDocumentsInDossier},
        {"subversion 3 recounts a stored count that drifted", 3, 7, true, false, kDocumentsInDossier},
        {"subversion 3 recounts an unknown count", 3, -1, true, false, kDocumentsInDossier},
    };
    for (const SubversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProjectState();
        // Each case needs a fresh box list, since ExpectLoaded demands that there be none.
        services.boxes.clear();
        FileParts parts;
        parts.subversion = c.subversion;
        parts.files = c.storedFiles;
        // A subversion-0 file has no solvent block. With nSolvents 0 the properties describe what
        // is actually there.
        if (!c.solvents)
            parts.doc.nSolvents = 0;   // the older properties record has no solvent count
        WriteProject(Build(parts));

        ASSERT_TRUE(LoadProject());
        ExpectLoaded();
        EXPECT_EQ(_NFiles, c.expectedFiles);
        EXPECT_EQ(_newDocInfo.nSolvents, c.solvents ? 1 : 0);
        EXPECT_EQ(_Solvent.size(), c.solvents ? 1u : 0u);
        // The unpadded date-time from FillDocInfo either comes back padded, in two-digit fields,
        // or exactly as stored, depending on the subversion.
        EXPECT_EQ(std::string(_newDocInfo.EDocDateTime), c.dateCorrected ? "2024-03-05T09:07:02" : "2024-3-5T9:7:2");
        EXPECT_EQ(FieldToWide(_newDocInfo.Applicant, 1024), L"ООО «Велмора Фарм»");
        EXPECT_EQ(std::string(_newDocInfo.ApplicationId), "APP-2024-17");
        EXPECT_EQ(_newDocInfo.ReferenceState, 2);
        // Both lists must have their tree-item slots zeroed whatever the file stored (0x1111 and
        // 0x2222 by default).
        for (const auto* list : {&_Substantion, &_Solvent})
            for (const SubstanceEntry& e : *list) {
                EXPECT_EQ(e.rec.item2_3_S_slot, 0u) << "tree items from a file mean nothing";
                EXPECT_EQ(e.rec.item3_2_S_slot, 0u);
            }
        ASSERT_NE(_ProjectXML.RootElement(), nullptr);
        EXPECT_STREQ(_ProjectXML.RootElement()->Attribute("name"), "Регистрационное досье");
    }
}

// 100 is the largest submission count the loader takes; 101 is refused in
// DamagedFilesAreRefusedAndLeaveNoProject.
TEST_F(ProjectFileTest, HundredSubmissionsLoad)
{
    FileParts parts;
    parts.submissions.clear();
    for (int i = 0; i < 100; ++i)
        parts.submissions.push_back(Submission(i, 1, 0, 0, i < 99, L"Подача"));
    parts.current = 99;
    WriteProject(Build(parts));
    ASSERT_TRUE(LoadProject());
    EXPECT_EQ(_Submissions.size(), 100u);
    // Index 99 shows as "0099".
    EXPECT_EQ(_curSubSequence, L"0099");
}

// ---- Damaged files ----

struct DamagedCase {
    const char* name;
    // The whole file content to load.
    std::string bytes;
    // Null means the load fails without a box, as for a file shorter than the header.
    const char* box;   // null: no box
    // Null means the log must hold the box text followed by a newline.
    const char* log;   // a line the log must hold (null: the box text)
};

// The default file cut after `size` bytes, for a block that ends early.
std::string WithCut(std::size_t size) { return Build(FileParts{}).substr(0, size); }

// A default FileParts with one edit, for a file that is whole but holds a wrong value.
template <typename Edit>
std::string With(Edit edit)
{
    FileParts p;
    edit(p);
    return Build(p);
}

// Each damaged file must fail to load, discard the open project and say why in the log: in most
// cases with one error box, and for a short header with the log alone.
TEST_F(ProjectFileTest, DamagedFilesAreRefusedAndLeaveNoProject)
{
    const std::string shortDoc = LoadBox("Ошибка при чтении проекта!");
    const std::string badSubmissions = LoadBox("Ошибка при чтении проекта, некорректное число подач!");
    const std::string shortSubmission = LoadBox("Ошибка при чтении подачи!");
    const std::string badXml = LoadBox("Ошибка интерпретации данных проекта!");
    const std::string shortSubstance = LoadBox("Ошибка при чтении фарм.субстанции!");
    const std::string oldShortDoc = LoadBox("Ошибка при чтении заголовка документа!");
    const std::string wrongFormat = LoadBox("Неверный формат файла проекта!");
    const std::string wrongVersion = LoadBox("Эта версия файла проекта несовместима с данной версией программы!");
    const std::string newer = LoadBox("Файл проекта был создан на более поздней версии программы. Попробуйте "
                                      "установить более свежую версию программы.");
    const std::string badSubstances = LoadBox("Ошибка при чтении проекта, некорректное число фарм.субстанций!");
    const std::string badSolvents = LoadBox("Ошибка при чтении проекта, некорректное число растворителей!");
    const std::string shortSolvent = LoadBox("Ошибка при чтении растворителя!");
    const std::string shortFiles = LoadBox("Ошибка при чтении данных проекта!");
    const std::string shortCurrent = LoadBox("Ошибка при чтении проекта, невозможно прочитать номер текущей подачи!");
    const std::string shortCount = LoadBox("Ошибка при чтении проекта, невозможно прочитать число подач!");
    const std::string noDossier = LoadBox("Ошибка при чтении размера данных проекта!");

    // Forty bytes of a subversion-0 header. The error then names the older properties record, not
    // the current one.
    std::string header0 = With([](FileParts& p) { p.subversion = 0; }).substr(0, kAfterHeader);
    // Cases follow the file's order of blocks. A count of zero or over the limit gets its own
    // message; a count the file has too few records for reads past the end and gets the
    // short-record message. For example, 0x7FFFFFFF substances fail while reading, not while
    // checking the count. A submission count of 0x100000001 is refused although its low 32 bits
    // are 1.
    const DamagedCase cases[] = {
        {"short header", WithCut(30), nullptr, "Cannot read header!\n"},
        {"40-byte file", WithCut(kAfterHeader), shortDoc.c_str(), nullptr},
        {"40-byte file of subversion 0", header0, oldShortDoc.c_str(), nullptr},
        {"prefix without NUL", With([](FileParts& p) { p.prefix[7] = 'X'; }), wrongFormat.c_str(), nullptr},
        {"version 2", With([](FileParts& p) { p.version = 2; }), wrongVersion.c_str(), nullptr},
        {"subversion 4", With([](FileParts& p) { p.subversion = 4; }), newer.c_str(), nullptr},
        {"short TNewDoc", WithCut(kAfterHeader + 3000), shortDoc.c_str(), nullptr},
        {"no file count", WithCut(kAfterDoc + 2), shortFiles.c_str(), nullptr},
        {"no substance", With([](FileParts& p) { p.doc.nSubstantions = 0; }), badSubstances.c_str(), nullptr},
        {"short substance record", WithCut(kAfterFiles + 2000), shortSubstance.c_str(), nullptr},
        {"substance count past the end of the file", With([](FileParts& p) { p.doc.nSubstantions = 0x7FFFFFFF; }),
         shortSubstance.c_str(), nullptr},
        {"negative solvent count", With([](FileParts& p) { p.doc.nSolvents = -1; }), badSolvents.c_str(), nullptr},
        {"short solvent record", WithCut(kAfterSubstance + 100), shortSolvent.c_str(), nullptr},
        {"solvent count past the end of the file", With([](FileParts& p) { p.doc.nSolvents = 1000; }),
         shortSolvent.c_str(), nullptr},
        {"no current submission", WithCut(kAfterSolvent + 2), shortCurrent.c_str(), nullptr},
        {"no submission count", WithCut(kAfterCurrent + 5), shortCount.c_str(), nullptr},
        {"101 submissions", With([](FileParts& p) { p.count = 101; }), badSubmissions.c_str(), nullptr},
        {"submission count above 32 bits", With([](FileParts& p) { p.count = 0x100000001ull; }), badSubmissions.c_str(),
         nullptr},
        {"no submission", With([](FileParts& p) { p.count = 0; }), badSubmissions.c_str(), nullptr},
        {"submission count past the end of the file", With([](FileParts& p) { p.count = 100; }),
         shortSubmission.c_str(), nullptr},
        {"short submission record", WithCut(kAfterCount + 700), shortSubmission.c_str(), nullptr},
        {"no XML tail", WithCut(kAfterSubmissions), noDossier.c_str(), nullptr},
        {"bad XML", With([](FileParts& p) { p.xml = "<root><modul></root>"; }), badXml.c_str(), "ERROR! "},
        {"XML without a root element", With([](FileParts& p) { p.xml = "<?version = '1.0' enconding = 'utf-8'?>"; }),
         badXml.c_str(), "ERROR! "},
    };
    // Before each load the fixture holds a loaded-looking project, so ExpectNoProject shows that
    // the failure threw it away.
    for (const DamagedCase& c : cases) {
        SCOPED_TRACE(c.name);
        OpenProjectInMemory(MemoryParts());
        _ProjectSaved = 1;
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        // The log so far. Only what comes after it is searched, so a line left by an earlier case
        // cannot satisfy this one.
        const std::string logBefore = NewLog();
        WriteProject(c.bytes);

        EXPECT_FALSE(LoadProject());
        ExpectNoProject();
        // Lines this load wrote.
        const std::string log = NewLog().substr(logBefore.size());
        // The box must carry the application title and the error icon.
        if (c.box)
            ExpectOneBox(Utf8ToWide(c.box), _AppTitle, MB_ICONERROR);
        else
            EXPECT_TRUE(services.boxes.empty());
        // The log says why: the named line, or else the box text as a line.
        const std::string line = c.log ? std::string(c.log) : std::string(c.box) + "\n";
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
}

// The window sees a load in a fixed order: the old project goes, the file is
// read, and only then the end state is shown.
TEST_F(ProjectFileTest, LoadShowsItsStatesInOrder)
{
    const std::wstring badXml = Utf8ToWide(LoadBox("Ошибка интерпретации данных проекта!"));
    // A load recorded as a sequence of calls; only their relative order and the final call are
    // checked.
    const struct {
        const char* name;
        std::string bytes;
        bool loaded;
        // Calls are compared as text; a title entry gets the file's path appended before the
        // search.
        std::vector<std::wstring> inOrder;   // calls that must come in this order
        std::wstring last;
    } cases[] = {
        {"sound file",
         Build(FileParts{}),
         true,
         {L"status 4 Загрузка", L"status 1 0", L"status 1 2", L"status 5 Чтение проекта...",
          L"title " + _AppTitle + L"  ", L"status 5 ", L"progress hidden", L"enable"},
         L"status 4 Загружено"},
        {"damaged dossier",
         With([](FileParts& p) { p.xml = "<root><modul></root>"; }),
         false,
         {L"status 4 Загрузка", L"status 1 0", L"box " + badXml, L"status 4 Ошибка", L"status 5 "},
         L"progress hidden"},
    };
    // Each case starts from an open project, so the first calls show it being discarded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenProjectInMemory(MemoryParts());
        const fs::path path = WriteProject(c.bytes);
        {
            std::lock_guard lock(services.mutex);
            services.calls.clear();
        }
        EXPECT_EQ(LoadProject(), c.loaded);
        std::lock_guard lock(services.mutex);
        // The search moves on from just past each match, so every expected call must come after
        // the previous one. Other calls may come in between.
        auto at = services.calls.begin();
        for (std::wstring expected : c.inOrder) {
            // The path is known only once the file is written, so title entries get it here.
            if (expected.rfind(L"title ", 0) == 0)
                expected += PathToWide(path);
            at = std::find(at, services.calls.end(), expected);
            ASSERT_NE(at, services.calls.end()) << WideToUtf8(expected) << " missing or out of order";
            ++at;
        }
        ASSERT_FALSE(services.calls.empty());
        // The very last call must be the end state: for a sound file the status "Загружено", for a
        // damaged one the hidden progress bar, after the error state.
        EXPECT_EQ(services.calls.back(), c.last);
    }
}

// ---- What a load and a save never leave behind ----

TEST_F(ProjectFileTest, LeftoverCancelRequestDoesNotCutALoadShort)
{
    // "Прервать" on the last job leaves the cancel flag set; no job runs during a load,
    // so its recount and its numbering must still go through the whole dossier.
    const std::string unnumbered =
        "<?version = '1.0' enconding = 'utf-8'?>"
        "<root><modul name=\"М\" code=\"1\"><Item code=\"1010\" name=\"П\">"
        "<_Document code=\"1010\" FilePath=\"a.pdf\" OperationAtt=\"new\" SubSequenceInt=\"0\"/>"
        "<_Document code=\"1010\" FilePath=\"b.pdf\" OperationAtt=\"append\" SubSequenceInt=\"1\"/>"
        "</Item></modul></root>";
    // Three layouts: the oldest one, one with no stored count, and one whose count -1 marks it as
    // unknown. In every one the load must walk the whole dossier.
    for (std::uint64_t subversion : {0ull, 2ull, 3ull}) {
        SCOPED_TRACE(subversion);
        ResetProjectState();
        FileParts p;
        p.subversion = subversion;
        // Ignored in files whose subversion has no count block.
        p.files = -1;   // subversion 3: count unknown
        if (subversion == 0)
            p.doc.nSolvents = 0;
        p.xml = unnumbered;
        const fs::path path = WriteProject(Build(p));
        // Set the way a cancel leaves it; the load must not stop on it.
        _break_background_thread = true;
        ASSERT_TRUE(LoadProject());
        // Both documents count, since neither is withdrawn.
        EXPECT_EQ(_NFiles, 2);
        // Five elements: root, modul, Item and two _Document.
        EXPECT_EQ(_NodeCount, 5);
        // Every element is numbered in document order.
        std::vector<const tinyxml2::XMLElement*> order;
        // Visits an element, then its children, then its siblings: the order a numbering in
        // document order follows.
        std::function<void(const tinyxml2::XMLElement*)> walk = [&](const tinyxml2::XMLElement* e) {
            for (; e; e = e->NextSiblingElement()) {
                order.push_back(e);
                walk(e->FirstChildElement());
            }
        };
        // Starts at the first element of the document, which skips the declaration.
        walk(_ProjectXML.FirstChildElement());
        ASSERT_EQ(order.size(), 5u);
        // Numbers run 1 to 5 with no gaps: a numbering cut short would leave -1 or an old value.
        for (std::size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(order[i]->IntAttribute("line_number", -1), static_cast<int>(i) + 1) << order[i]->Name();
        // The next save writes the count it found.
        ASSERT_TRUE(SaveProject());
        // A save writes the subversion-3 layout, so the file count sits at kAfterDoc.
        std::int32_t stored = 0;
        std::memcpy(&stored, ReadFile(path).data() + kAfterDoc, sizeof stored);
        EXPECT_EQ(stored, 2);
    }
    // The flag is a global; it is cleared so that later tests do not see it set.
    _break_background_thread = false;
}

// Window services that fail where a load or a save shows what happened.
class FailingServices : public RecordingServices {
public:
    // If set, called after a box has been recorded; may throw.
    std::function<void(const std::wstring&)> onBox;
    // If set, called after a status text has been recorded; may throw.
    std::function<void(int, const std::wstring&)> onStatus;

    // Records the box first, so the box counts even when the hook then throws. Returns IDOK when
    // nothing is thrown.
    int MessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags, bool owned) override
    {
        RecordingServices::MessageBox(text, caption, flags, owned);
        if (onBox)
            onBox(text);
        return IDOK;
    }
    // Same pattern: record, then let the hook throw.
    void SetStatusText(int part, const std::wstring& text) override
    {
        RecordingServices::SetStatusText(part, text);
        if (onStatus)
            onStatus(part, text);
    }
};

// A plain test without the fixture, with its own folder. Each case makes one window service throw
// while a load reports something; the load must catch it, return false, and leave the project
// according to projectKept.
TEST(ProjectFileFailures, NoExceptionLeavesALoadOrASave)
{
    std::string tmpl = WideToUtf8(GetTempFolder()) + "failing-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = tmpl;
    const fs::path damaged = folder / "damaged.prd";
    WriteFile(damaged, With([](FileParts& p) { p.xml = "<root><modul></root>"; }));
    const fs::path sound = folder / "sound.prd";
    WriteFile(sound, Build(FileParts{}));

    // A standard exception from a box.
    const auto throwStd = [](const std::wstring&) { throw std::runtime_error("window gone"); };
    // An exception that is not a std::exception; catching only std::exception would let it
    // through.
    const auto throwOther = [](const std::wstring&) { throw 42; };
    struct Case {
        const char* name;
        fs::path file;   // empty: no path
        std::function<void(FailingServices&)> arm;
        // Files that were never opened leave the open project as it was; failures once the file is
        // being read leave no project.
        bool projectKept;   // the open project stays (the file was never opened)
    };
    const Case cases[] = {
        {"box of a damaged file", damaged, [&](FailingServices& s) { s.onBox = throwStd; }, false},
        {"box throws something else", damaged, [&](FailingServices& s) { s.onBox = throwOther; }, false},
        {"error state on the status bar", damaged,
         [](FailingServices& s) {
             // Throws only when the error state is shown, so the failure comes while the load is
             // already failing.
             s.onStatus = [](int part, const std::wstring& text) {
                 if (part == SB_PART_STATE && text == L"Ошибка")
                     throw std::runtime_error("status bar gone");
             };
         },
         false},
        {"status bar while a sound file loads", sound,
         [](FailingServices& s) {
             // The operation part is written while a sound file is read; the throw makes that load
             // fail too.
             s.onStatus = [](int part, const std::wstring&) {
                 if (part == SB_PART_OPERATION)
                     throw std::runtime_error("status bar gone");
             };
         },
         false},
        {"box of a missing file", folder / "missing.prd", [&](FailingServices& s) { s.onBox = throwStd; }, true},
        {"box of an empty path", fs::path(), [&](FailingServices& s) { s.onBox = throwStd; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetProjectState();
        // A fresh set of services for each case, armed below.
        FailingServices services;
        // An open project, which a failed load discards.
        _Substantion.assign(1, SubstanceEntry{});
        _Submissions.assign(1, TSubmission{});
        _newDocInfo.nSubstantions = 1;
        ASSERT_EQ(_ProjectXML.Parse("<root/>"), tinyxml2::XML_SUCCESS);
        _ProjectCreated = true;
        _ProjectSaved = 0;
        // The empty-path case leaves the path as ResetProjectState left it.
        if (!c.file.empty()) {
            _ProjectPath = PathToWide(c.file);
            _ProjectFolder = PathToWide(folder) + L"/";
        }
        c.arm(services);
        bool loaded = true;
        bool threw = false;
        // Any escape, of whatever type, counts as a failure of the case.
        try {
            loaded = LoadProject();
        } catch (...) {
            threw = true;
        }
        EXPECT_FALSE(threw);
        EXPECT_FALSE(loaded);
        // Each check compares with the case, so kept and discarded projects are both verified.
        EXPECT_EQ(_ProjectCreated, c.projectKept);
        EXPECT_EQ(_Substantion.empty(), !c.projectKept);
        EXPECT_EQ(_ProjectXML.RootElement() == nullptr, !c.projectKept);
    }

    // A save whose box fails: refused all the same, nothing thrown.
    ResetProjectState();
    FailingServices services;
    services.onBox = throwStd;
    _ProjectCreated = true;
    _ProjectSaved = 0;
    _ProjectPath = PathToWide(folder / "new.prd");
    _ProjectFolder = PathToWide(folder) + L"/";
    // The disagreeing counts trigger the refusal box, which throws.
    _newDocInfo.nSubstantions = 2;   // disagrees with the list
    _Substantion.assign(1, SubstanceEntry{});
    _Submissions.assign(1, TSubmission{});
    ASSERT_EQ(_ProjectXML.Parse("<root/>"), tinyxml2::XML_SUCCESS);
    bool saved = true;
    bool threw = false;
    try {
        saved = SaveProject();
    } catch (...) {
        threw = true;
    }
    EXPECT_FALSE(threw);
    EXPECT_FALSE(saved);
    // The refusal comes before any file is made at the target path.
    EXPECT_FALSE(fs::exists(folder / "new.prd"));
    ResetProjectState();
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Edits to a sound in-memory project are either saved into a file that then loads without a box,
// or refused with one box while the previous file stays. Values a load would correct, such as a
// current submission outside the list or an index out of range, are saved anyway.
TEST_F(ProjectFileTest, SaveWritesOnlyFilesTheLoaderTakes)
{
    // Every refused save is "Проблемы с проектом. ", then the reason, then a fixed last line.
    const auto refusal = [](const wchar_t* why) {
        return std::wstring(L"Проблемы с проектом. ") + why + L"\nПроект не может быть сохранен.";
    };
    // Fills the list with `count` submissions, all closed but the last.
    const auto submissions = [](int count) {
        _Submissions.clear();
        for (int i = 0; i < count; ++i)
            _Submissions.push_back(Submission(i, 1, 0, 0, i + 1 < count, L"Подача"));
    };
    struct Case {
        const char* name;
        std::function<void()> edit;
        // Empty means the save must succeed and the file must load.
        std::wstring box;   // empty: saved, and the file loads
    };
    const Case cases[] = {
        {"sound project", [] {}, L""},
        {"no solvent",
         [] {
             _Solvent.clear();
             _newDocInfo.nSolvents = 0;
         },
         L""},
        {"100 submissions", [&] { submissions(100); }, L""},
        {"current submission outside the list", [] { SetCurrentSubmission(7); }, L""},
        {"stored index out of range", [] { _newDocInfo.OtherStates = 9; }, L""},
        {"empty root", [] { ASSERT_EQ(_ProjectXML.Parse("<root/>"), tinyxml2::XML_SUCCESS); }, L""},
        {"no substance",
         [] {
             _Substantion.clear();
             _newDocInfo.nSubstantions = 0;
         },
         refusal(L"В проекте нет ни одной фарм.субстанции.")},
        {"no submission", [] { _Submissions.clear(); }, refusal(L"В проекте нет ни одной подачи.")},
        {"101 submissions", [&] { submissions(101); }, refusal(L"Число подач (101) больше 100.")},
        {"empty model", [] { _ProjectXML.Clear(); }, refusal(L"В проекте нет досье.")},
        {"declaration only",
         [] {
             _ProjectXML.Clear();
             _ProjectXML.InsertFirstChild(_ProjectXML.NewDeclaration("version = '1.0' enconding = 'utf-8'"));
         },
         refusal(L"В проекте нет досье.")},
        {"top element other than root",
         [] { ASSERT_EQ(_ProjectXML.Parse("<modul name=\"М\"/>"), tinyxml2::XML_SUCCESS); },
         refusal(L"В проекте нет досье.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing and builds its own project, so one case's edit does not
        // carry into the next.
        ResetProjectState();   // each case a project of its own
        OpenProjectInMemory(MemoryParts());
        c.edit();
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        const std::string logBefore = NewLog();
        // Known content at the target, so a refused save can be shown to leave it unchanged.
        const fs::path path = WriteProject("the previous project file");
        const bool saved = SaveProject();
        // Refused: false, one box, file untouched, project still marked changed (0), and the box
        // text in the log.
        if (!c.box.empty()) {
            EXPECT_FALSE(saved);
            ExpectOneBox(c.box, _AppTitle, MB_ICONERROR);
            EXPECT_EQ(ReadFile(path), "the previous project file");
            EXPECT_EQ(_ProjectSaved, 0);
            EXPECT_NE(NewLog().substr(logBefore.size()).find(WideToUtf8(c.box) + "\n"), std::string::npos);
            continue;
        }
        // Saved: the loader must take the file with no box; the next two lines check this.
        ASSERT_TRUE(saved);
        ResetProjectState();
        UsePath(path);
        EXPECT_TRUE(LoadProject());
        std::lock_guard lock(services.mutex);
        EXPECT_TRUE(services.boxes.empty());
    }
}

TEST_F(ProjectFileTest, ResetLeavesWhatAFailedLoadLeavesAndForgetsThePathToo)
{
    // The right-hand tree is pointed at an in-memory view so rebuild_Tree fills it with items.
    MemoryTreeView view;
    RightTreeView = &view;
    for (bool byLoad : {true, false}) {
        SCOPED_TRACE(byLoad ? "failed load" : "reset");
        OpenProjectInMemory(MemoryParts());
        // A non-default add mode, so the test can see whether it is reset.
        _curOperationAtt = L"replace";
        rebuild_Tree(nullptr);
        ASSERT_NE(view.GetRoot(), nullptr);
        // A file cut just before the XML; its load fails with "no dossier", after the model has
        // been discarded.
        const fs::path path = WriteProject(WithCut(kAfterSubmissions));
        if (byLoad)
            EXPECT_FALSE(LoadProject());
        else
            ResetProjectState();
        // The view must be emptied together with the model its items point into.
        EXPECT_EQ(view.GetRoot(), nullptr) << "no item keeps an element of the discarded model";
        EXPECT_EQ(_ProjectXML.RootElement(), nullptr);
        EXPECT_FALSE(_ProjectCreated);
        EXPECT_EQ(_ProjectSaved, -1);
        EXPECT_TRUE(_Substantion.empty() && _Solvent.empty() && _Submissions.empty());
        EXPECT_EQ(_NFiles, 0);
        EXPECT_EQ(_newDocInfo.nSubstantions, 0);
        EXPECT_EQ(_curSubSequence, L"0000");
        // Only the reset goes back to no path and the first add mode.
        EXPECT_EQ(_ProjectPath.empty(), !byLoad);
        EXPECT_EQ(_curOperationAtt, byLoad ? L"replace" : L"new");
    }
    RightTreeView = nullptr;
}

// ---- What the loader does not take on trust ----

TEST_F(ProjectFileTest, TextFieldsWithoutTerminatorAreCutInsideTheirCapacity)
{
    // A subversion-0 and a subversion-3 file, since their properties records are read in different
    // ways.
    for (std::uint64_t subversion : {0ull, 3ull}) {
        SCOPED_TRACE(subversion);
        ResetProjectState();
        FileParts p;
        p.subversion = subversion;
        if (subversion == 0)
            p.doc.nSolvents = 0;
        // Every element set, so no terminator is left anywhere in the field.
        std::fill(std::begin(p.doc.Applicant), std::end(p.doc.Applicant), u'Ж');
        std::memset(p.doc.EDocId, 'a', sizeof p.doc.EDocId);
        std::memset(p.doc.ApplicationId, 'z', sizeof p.doc.ApplicationId);
        std::fill(std::begin(p.substances[0].Name), std::end(p.substances[0].Name), u'x');
        std::fill(std::begin(p.solvents[0].Producer), std::end(p.solvents[0].Producer), u'y');
        std::fill(std::begin(p.submissions[2].DecisionNumber), std::end(p.submissions[2].DecisionNumber), u'9');
        WriteProject(Build(p));

        ASSERT_TRUE(LoadProject());
        // The load keeps 1023 characters and puts NUL in the last element, so reads stop inside
        // the field.
        EXPECT_EQ(FieldToWide(_newDocInfo.Applicant, 1024), std::wstring(1023, L'Ж'));
        EXPECT_EQ(_newDocInfo.Applicant[1023], 0);
        // Lengths one less than the capacities: 47 and 50 characters, then the NUL written by the
        // loader.
        EXPECT_EQ(std::strlen(_newDocInfo.EDocId), 47u);
        EXPECT_EQ(std::strlen(_newDocInfo.ApplicationId), 50u);
        EXPECT_EQ(_Substantion[0].rec.Name[1023], 0);
        EXPECT_EQ(FieldToWide(_Substantion[0].rec.Name, 1024), std::wstring(1023, L'x'));
        // A subversion-0 file has no solvents, so there is nothing to check.
        if (subversion != 0) {
            EXPECT_EQ(_Solvent[0].rec.Producer[1023], 0);
        }
        // Submissions get the same treatment: 63 characters and a NUL in the 64-element field.
        EXPECT_EQ(_Submissions[2].DecisionNumber[63], 0);
        EXPECT_EQ(FieldToWide(_Submissions[2].DecisionNumber, 64), std::wstring(63, L'9'));
    }
}

// Type and reference state keep what was stored: their readers handle unknown values.
TEST_F(ProjectFileTest, IndexesOutOfRangeBecomeZero)
{
    // The values for each field lie just past its range or below zero.
    FileParts p;
    p.doc.RegistrationKind = 2;
    p.doc.ReferenceState = -1;
    p.doc.OtherStates = 7;
    // Status 4 and Country 5 are one past the highest values that stay (3 and 4 in the third
    // submission).
    p.submissions[0] = Submission(0, 6, 4, 5, true, L"a");
    p.submissions[1] = Submission(1, -3, -1, -2, true, L"b");
    p.submissions[2] = Submission(2, 5, 3, 4, false, L"c");   // the highest valid values stay
    WriteProject(Build(p));

    ASSERT_TRUE(LoadProject());
    // Reset to 0, with a warning in the log.
    EXPECT_EQ(_newDocInfo.RegistrationKind, 0);
    // Kept as stored, though negative.
    EXPECT_EQ(_newDocInfo.ReferenceState, -1);
    EXPECT_EQ(_newDocInfo.OtherStates, 0);
    // Type keeps what the file held, whether 6 or -3.
    EXPECT_EQ(_Submissions[0].Type, 6);
    EXPECT_EQ(_Submissions[1].Type, -3);
    // Both out-of-range Status and Country values become 0 in the first two submissions.
    for (int i : {0, 1}) {
        EXPECT_EQ(_Submissions[i].Status, 0);
        EXPECT_EQ(_Submissions[i].Country, 0);
    }
    EXPECT_EQ(_Submissions[2].Type, 5);
    EXPECT_EQ(_Submissions[2].Status, 3);
    EXPECT_EQ(_Submissions[2].Country, 4);
    // Each clamp writes a warning line with the value it replaced.
    const std::string log = NewLog();
    for (const char* line :
         {"WARNING! RegistrationKind out of range (2), set to 0\n", "WARNING! OtherStates out of range (7), set to 0\n",
          "WARNING! submission Status out of range (-1), set to 0\n",
          "WARNING! submission Country out of range (5), set to 0\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(ProjectFileTest, CurrentSubmissionOutsideTheListFallsBackToTheLast)
{
    const struct {
        std::int32_t stored;
        int expected;
        bool warned;
    } cases[] = {{0, 0, false}, {2, 2, false}, {3, 2, true}, {-1, 2, true}, {0x7FFFFFFF, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ResetProjectState();
        const std::string logBefore = NewLog();
        WriteProject(With([&](FileParts& p) { p.current = c.stored; }));
        ASSERT_TRUE(LoadProject());
        EXPECT_EQ(_curSubSequenceInt, c.expected);
        // The four-digit form follows the index: "0000" or "0002".
        EXPECT_EQ(_curSubSequence, c.expected == 0 ? L"0000" : L"0002");
        // Only lines this case wrote are searched.
        const bool warned = NewLog().substr(logBefore.size()).find("WARNING! current submission") != std::string::npos;
        EXPECT_EQ(warned, c.warned);
    }
}

// Twelve substance records with a matching count of 12 must all load; the record count is limited
// only by what the file holds.
TEST_F(ProjectFileTest, MoreThanTenSubstancesLoadWhenTheFileHoldsThem)
{
    FileParts p;
    p.substances.clear();
    for (int i = 1; i <= 12; ++i)
        p.substances.push_back(Substance(i, L"Субстанция", L"Производитель"));
    p.doc.nSubstantions = 12;
    WriteProject(Build(p));
    ASSERT_TRUE(LoadProject());
    EXPECT_EQ(_Substantion.size(), 12u);
    EXPECT_EQ(_Substantion[11].rec.Number, 12);
}

// ---- Loading: path problems ----

TEST_F(ProjectFileTest, EmptyPathOrFolderIsRefusedBeforeAnythingChanges)
{
    // One of the two globals is empty, the other set.
    const struct {
        const char* name;
        const wchar_t* path;
        const wchar_t* folder;
    } cases[] = {{"empty path", L"", L"/tmp/"}, {"empty folder", L"/tmp/x.prd", L""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A loaded-looking project with _ProjectSaved 1. After the refusal all of it must be
        // unchanged.
        OpenProjectInMemory(MemoryParts());
        _ProjectSaved = 1;
        services.boxes.clear();
        _ProjectPath = c.path;
        _ProjectFolder = c.folder;
        EXPECT_FALSE(LoadProject());
        // An information box, not an error: the refusal comes before any file is touched.
        ExpectOneBox(L"Строка пути проекта пуста!\nНевозможно открыть проект!", _AppTitle, MB_ICONINFORMATION);
        EXPECT_TRUE(_ProjectCreated);
        EXPECT_EQ(_ProjectSaved, 1);
        EXPECT_EQ(_Substantion.size(), 1u);
        // The log shows the empty path at the start of the load.
        EXPECT_NE(NewLog().find("LoadProject>>>>>>>\n_ProjectPath=\"\"\n"), std::string::npos);
    }
}

TEST_F(ProjectFileTest, UnopenableFileKeepsTheOpenProjectAsNeverStored)
{
    // A folder with the project's extension, which opens with EISDIR.
    fs::create_directory(Path("folder.prd"));
    const struct {
        const char* name;
        std::string file;
        int error;
    } cases[] = {{"missing file", "missing.prd", ENOENT}, {"a folder", "folder.prd", EISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenProjectInMemory(MemoryParts());
        _ProjectSaved = 1;
        services.boxes.clear();
        UsePath(Path(c.file));
        EXPECT_FALSE(LoadProject());
        // The box text is the message followed by the system's text for the error code.
        const std::wstring text = L"Cannot load file\n" + GetSystemErrorText(c.error);
        ExpectOneBox(text, L"Error", MB_ICONERROR);
        EXPECT_NE(NewLog().find(WideToUtf8(text)), std::string::npos);
        // The open project stays in memory but counts as never stored (-1), and the status bar
        // shows the error.
        EXPECT_EQ(_ProjectSaved, -1);
        EXPECT_EQ(services.status[SB_PART_STATE], L"Ошибка");
        EXPECT_TRUE(_ProjectCreated);
        EXPECT_EQ(_Substantion.size(), 1u);
        EXPECT_EQ(_Submissions.size(), 3u);
        EXPECT_NE(_ProjectXML.RootElement(), nullptr);
    }
}

TEST_F(ProjectFileTest, PipeInThePlaceOfTheFileIsRefusedWithoutWaiting)
{
    OpenProjectInMemory(MemoryParts());
    const fs::path pipe = Path("pipe.prd");
    // A named pipe has no writer, so a blocking open would wait forever.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    UsePath(pipe);
    // The load must return instead of waiting on the pipe.
    EXPECT_FALSE(LoadProject());   // no writer ever comes: opening must not wait for one
    ExpectNoProject();
    EXPECT_TRUE(services.boxes.empty());
    // The pipe yields no bytes, so this reads like a short header: a log line and no box.
    EXPECT_NE(NewLog().find("Cannot read header!\n"), std::string::npos);
}

// ---- Saving: failures keep the previous file ----

TEST_F(ProjectFileTest, SaveRefusesAndKeepsFileWhenCountsDisagree)
{
    // Each case declares counts that differ from the one-entry lists; the save checks them before
    // it writes.
    const struct {
        const char* name;
        int substances;
        int solvents;
        const wchar_t* box;
    } cases[] = {
        {"substances", 2, 1,
         L"Проблемы с проектом. Число субстанций в сойствах проекта (2) не совпадает с фактическим (1)"},
        {"solvents", 1, 3,
         L"Проблемы с проектом. Число растворителей в сойствах проекта (3) не совпадает с фактическим (1)"},
        {"negative solvents", 1, -1,
         L"Проблемы с проектом. Число растворителей в сойствах проекта (-1) не совпадает с фактическим (1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenProjectInMemory(MemoryParts());
        services.boxes.clear();
        // A status the refusal must leave as it was.
        services.status[SB_PART_STATE] = L"Изменено";
        _newDocInfo.nSubstantions = c.substances;
        _newDocInfo.nSolvents = c.solvents;
        const fs::path path = WriteProject("the previous project file");
        // The text at the path must be unchanged, proving the check runs before any write.
        EXPECT_FALSE(SaveProject());
        ExpectOneBox(c.box, _AppTitle, MB_ICONERROR);
        EXPECT_EQ(ReadFile(path), "the previous project file");
        EXPECT_EQ(_ProjectSaved, 0);
        EXPECT_EQ(services.status[SB_PART_STATE], L"Изменено");
    }
}

TEST_F(ProjectFileTest, FailedWriteKeepsThePreviousFileAndSaysSo)
{
    // Each limit falls inside one block of a default file: 39 inside the 40-byte header, 3000
    // inside the properties, kAfterDoc + 2 inside the file count, and so on, so that one write
    // comes up short.
    const struct {
        const char* block;
        rlim_t limit;
        const char* log;
    } cases[] = {
        {"header", 39, "fwrite return wrong size!\n"},
        {"dossier properties", 3000, "fwrite _newDocInfo return wrong size!\n"},
        {"file count", kAfterDoc + 2, "fwrite _NFiles return wrong size!\n"},
        {"substance", kAfterFiles + 100, "fwrite substantion return wrong size!\n"},
        {"solvent", kAfterSubstance + 100, "fwrite solvent substantion return wrong size!\n"},
        {"current submission", kAfterSolvent + 2, "fwrite _curSubSequenceInt return wrong size!\n"},
        {"submission count", kAfterCurrent + 3, "fwrite submission count return wrong size!\n"},
        {"submission", kAfterCount + 700, "fwrite submission return wrong size!\n"},
        {"dossier XML", kAfterSubmissions + 10, "fwrite dossier XML return wrong size!\n"},
    };
    // The file at the path before each save; it must survive every failed write.
    const std::string previous = "the previous project file, which must survive";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        OpenProjectInMemory(MemoryParts());
        services.boxes.clear();
        const fs::path path = WriteProject(previous);
        bool saved = true;
        {
            // The log starts afresh so that its own lines stay below the limit.
            ResetLogWriterForTests();
            // The limit lasts only for this block, so the checks below can read and write freely.
            FileSizeLimit limit(c.limit);
            saved = SaveProject();
        }
        // The log was started afresh, so new lines begin at offset 0.
        logMark_ = 0;
        EXPECT_FALSE(saved);
        // The save wrote elsewhere, so the old file is whole.
        EXPECT_EQ(ReadFile(path), previous);
        // The box gives the system text for EFBIG, the error of a write past the size limit.
        ExpectOneBox(L"Cannot save file\n" + GetSystemErrorText(EFBIG), L"Ошибка", MB_ICONERROR);
        EXPECT_NE(NewLog().find(c.log), std::string::npos) << NewLog();
        EXPECT_EQ(_ProjectSaved, 0);
        std::vector<std::string> left;
        // Only the project file may remain, apart from the lock: a temporary file that was cut
        // must be removed.
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename().string().find(".velmora-lock") == std::string::npos)   // the open project's
                left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"project.prd"}) << "the temporary file is removed";
    }
}

TEST_F(ProjectFileTest, SaveThatCannotCreateOrReplaceTheFileSaysSo)
{
    // A non-empty folder at the target name, so the rename onto it fails with EISDIR.
    fs::create_directory(Path("taken.prd"));
    WriteFile(Path("taken.prd") / "inside", "x");
    const struct {
        const char* name;
        fs::path target;
        int error;
        const char* log;
    } cases[] = {
        {"folder does not exist", Path("no-such-folder") / "p.prd", ENOENT, "Cannot save file\n"},
        {"a folder stands in the way", Path("taken.prd"), EISDIR, "rename of the saved project file failed!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenProjectInMemory(MemoryParts());
        services.boxes.clear();
        UsePath(c.target);
        EXPECT_FALSE(SaveProject());
        ExpectOneBox(L"Cannot save file\n" + GetSystemErrorText(c.error), L"Ошибка", MB_ICONERROR);
        EXPECT_NE(NewLog().find(c.log), std::string::npos);
        EXPECT_EQ(_ProjectSaved, 0);
        // The partly written temporary file must be gone as well.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename().string().find(".velmora-lock") == std::string::npos)   // the open project's
                left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"taken.prd"});
        // The folder and its content are untouched.
        EXPECT_EQ(ReadFile(Path("taken.prd") / "inside"), "x");
    }
}

// Exit code bits of the unprivileged child below.
enum : int {
    // These four flags combine, one for each check the child failed.
    kChildSaved = 1,
    kChildWrongBox = 2,
    kChildFileChanged = 4,
    kChildMarkedSaved = 8,
    // Set alone, when the child cannot switch to the other user; it then never tries the save.
    kChildCannotDrop = 64,
    // Set alone, when the child cannot write into the folder.
    kChildCannotReach = 128,
};

TEST_F(ProjectFileTest, ReadOnlyFileIsNotReplaced)
{
    // Permissions bind only an ordinary user, and the tests may run as root: the save
    // runs in a child process that is such a user. Its folder lies outside the private
    // temporary folder, which no other user may enter, and is writable by the child,
    // so only the file's own mode can stop the save.
    const bool root = geteuid() == 0;
    // As root, a fixed other uid and gid; otherwise the current ones.
    const uid_t user = root ? 65534 : geteuid();
    const gid_t group = root ? 65534 : getegid();
    // Under /tmp, not the private temporary folder, so that the other user can reach it.
    std::string tmpl = "/tmp/velmora-readonly-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = tmpl;
    const fs::path path = folder / "project.prd";
    WriteFile(path, "the previous project file");
    // Owner and group may read; nobody may write.
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read;
    fs::permissions(path, readOnly);
    if (root) {
        // The other user owns the folder, so it can create a temporary file there. The file's mode
        // alone stands in the way.
        ASSERT_EQ(chown(folder.c_str(), user, group), 0);
        ASSERT_EQ(chown(path.c_str(), user, group), 0);
    }
    OpenProjectInMemory(MemoryParts());
    UsePath(path);
    const std::wstring box = L"Cannot save file\n" + GetSystemErrorText(EACCES);

    // The child inherits the open project and the recording services.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // No test assertions in the child: it reports through its exit code.
        if (root && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0))
            _exit(kChildCannotDrop);
        // Checked before the save, so a test machine where the folder cannot be written reports
        // that instead of a false pass.
        if (access(folder.c_str(), W_OK | X_OK) != 0)
            _exit(kChildCannotReach);
        int result = 0;
        // The save runs with the child's own copy of the globals.
        if (SaveProject())
            result |= kChildSaved;
        if (services.boxes.size() != 1 || services.boxes[0].text != box || services.boxes[0].caption != L"Ошибка" ||
            services.boxes[0].flags != MB_ICONERROR || services.boxes[0].owned)
            result |= kChildWrongBox;
        if (ReadFile(path) != "the previous project file")
            result |= kChildFileChanged;
        if (_ProjectSaved != 0)
            result |= kChildMarkedSaved;
        // _exit skips the test framework's exit handlers in the child; the code is the child's
        // whole report.
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here, before its bits are read.
    ASSERT_TRUE(WIFEXITED(status));
    const int result = WEXITSTATUS(status);
    EXPECT_NE(result, kChildCannotDrop) << "the child cannot become an ordinary user";
    EXPECT_NE(result, kChildCannotReach) << "the child cannot write into " << folder;
    // Results of 64 or more mean the save never ran, so its bits are not read.
    if (result < kChildCannotDrop) {
        EXPECT_EQ(result & kChildSaved, 0) << "the save is refused";
        EXPECT_EQ(result & kChildWrongBox, 0) << "one box says why";
        EXPECT_EQ(result & kChildFileChanged, 0) << "the file keeps its content";
        EXPECT_EQ(result & kChildMarkedSaved, 0) << "the project stays modified";
    }
    EXPECT_EQ(ReadFile(path), "the previous project file");
    // Mode unchanged: the save did not make the file writable to get around it.
    EXPECT_EQ(fs::status(path).permissions(), readOnly);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    // The temporary file the refused rename left must be gone.
    EXPECT_EQ(left, std::vector<std::string>{"project.prd"}) << "no temporary file is left behind";
    std::error_code ec;
    fs::remove_all(folder, ec);
}

TEST_F(ProjectFileTest, SaveReplacesTheFileKeepingItsModeAndLinks)
{
    OpenProjectInMemory(MemoryParts());
    const fs::path real = Path("real.prd");
    WriteFile(real, "old");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path link = Path("link.prd");
    // The project path will be a symbolic link to the real file.
    fs::create_symlink(real, link);

    UsePath(link);
    // The save must replace the link's target, leaving the link a link and the target's 0640 mode
    // as it was.
    ASSERT_TRUE(SaveProject());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(real), Build(MemoryParts()));
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A new file gets the mode a plain creation would give.
    const mode_t oldMask = umask(027);
    // umask 027 applied to 0666 gives 0640: owner read and write, group read, others nothing.
    UsePath(Path("fresh.prd"));
    const bool saved = SaveProject();
    // The earlier mask is restored before the assertion, so a failure does not leave 027 for later
    // tests.
    umask(oldMask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(fs::status(Path("fresh.prd")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ProjectFileTest, SaveWithoutProjectOrPathWritesNothing)
{
    // With no project, or with no path, the save stops before making any file and says so only in
    // the log.
    const struct {
        const char* name;
        bool created;
        bool path;
        const char* log;
    } cases[] = {{"no project", false, true, "Project is not yet created!\n"},
                 {"no path", true, false, "_ProjectPath=\"\"\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenProjectInMemory(MemoryParts());
        // Only the flag changes; the project data stays, so only the flag can refuse the save.
        _ProjectCreated = c.created;
        UsePath(Path("p.prd"));
        // Cleared after UsePath, so the folder is still set.
        if (!c.path)
            _ProjectPath.clear();
        EXPECT_FALSE(SaveProject());
        EXPECT_FALSE(fs::exists(Path("p.prd")));
        EXPECT_NE(NewLog().find(c.log), std::string::npos);
        EXPECT_TRUE(services.boxes.empty());
    }
}

// An unchanged project (1) is saved anyway; the log gets a warning line with the flag's value.
TEST_F(ProjectFileTest, SavingAnUnchangedProjectWarnsAndSaves)
{
    OpenProjectInMemory(MemoryParts());
    _ProjectSaved = 1;
    UsePath(Path("again.prd"));
    EXPECT_TRUE(SaveProject());
    EXPECT_EQ(ReadFile(Path("again.prd")), Build(MemoryParts()));
    EXPECT_NE(NewLog().find("WARNING! _ProjectSaved = 1\n"), std::string::npos);
}

}   // namespace

// ---- One project, one writer ----

namespace {

// A second instance in a process of its own (this same program): it opens the project named by
// VELMORA_HOLD_PROJECT, says so, and keeps it open until its standard input closes.
VELMORA_CHILD_ENTRY(SecondInstanceHoldsTheProject)
{
    // The path arrives through the environment, since the child runs in a separate process.
    const char* path = std::getenv("VELMORA_HOLD_PROJECT");
    ASSERT_NE(path, nullptr);
    RecordingServices services;
    _ProjectPath = Utf8ToWide(path);
    _ProjectFolder = PathToWide(fs::path(path).parent_path()) + L"/";
    // The load takes the project's lock, and this process keeps it while it runs.
    ASSERT_TRUE(LoadProject());
    // Tells the parent that the lock is held and which process holds it; the refusal box must name
    // that pid.
    std::printf("HELD %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    char c;
    // Waits until the parent closes its end of standard input, keeping the lock meanwhile.
    while (::read(0, &c, 1) > 0) {}
}

struct Instance {
    // -1 means the second instance never took the project.
    pid_t pid = -1;
    // The parent's end of the child's standard input; closing it lets the child finish.
    int in = -1;
};

// Starts the second instance on the project and waits until it holds it.
Instance StartSecondInstance(const fs::path& project)
{
    Instance instance;
    // Starts this same test program as a child that runs SecondInstanceHoldsTheProject with the
    // path in its environment.
    const selfchild::Child child =
        selfchild::Start("SecondInstanceHoldsTheProject", {"VELMORA_HOLD_PROJECT=" + project.string()}, {}, true);
    if (child.pid < 0)
        return instance;
    instance.pid = child.pid;
    instance.in = child.in;
    std::string text;
    char buffer[512];
    // Reads until "HELD " appears or the output ends, so the parent goes on only once the lock is
    // taken.
    for (ssize_t n; text.find("HELD ") == std::string::npos && (n = ::read(child.out, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(child.out);
    // The child ended without holding the project: it is reaped and pid set to -1, which the
    // caller's assertion reports.
    if (text.find("HELD ") == std::string::npos) {
        ::close(instance.in);
        ::waitpid(instance.pid, nullptr, 0);
        instance.pid = -1;
    }
    return instance;
}

std::string UserName()
{
    // The name of the effective user, or the uid as digits if there is none; the refusal box names
    // the user the same way.
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : std::to_string(::geteuid());
}

}   // namespace

// A project another running instance has open is refused with a box that names who holds it; the
// open project stays as it was. Once that instance is gone (killed), its lock is taken over.
TEST_F(ProjectFileTest, ProjectOpenInAnotherInstanceIsRefusedUntilThatInstanceIsGone)
{
    OpenProjectInMemory(MemoryParts());
    const fs::path held = Path("held.prd");
    UsePath(held);
    // Saving makes the file; releasing the lock lets the second instance take it.
    ASSERT_TRUE(SaveProject());
    ReleaseProjectLock();
    const std::string bytes = ReadFile(held);

    const Instance other = StartSecondInstance(held);
    ASSERT_GT(other.pid, 0) << "the second instance did not open the project";

    // This instance has another project open and tries to open the held one.
    OpenProjectInMemory(MemoryParts());
    // Both values are set so the test can see which the refusal changes.
    _ProjectSaved = 1;
    services.boxes.clear();
    UsePath(held);
    EXPECT_FALSE(LoadProject());
    // One byte is held back, so the name stays terminated even if gethostname fills the buffer.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The box names the user, the computer and the process that hold the project.
    ExpectOneBox(Utf8ToWide("Проект уже открыт в другом экземпляре программы.\nПользователь: " + UserName() +
                            "\nКомпьютер: " + host + "\nПроцесс: " + std::to_string(other.pid) +
                            "\nПроект не может быть загружен."),
                 _AppTitle, MB_ICONERROR);
    EXPECT_TRUE(_ProjectCreated) << "the open project stays";
    // The open project stays, but it is no longer tied to a saved file: -1.
    EXPECT_EQ(_ProjectSaved, -1);
    // Saving into it is refused the same way, and the file is untouched.
    services.boxes.clear();
    // Marked as changed, so the save is really attempted.
    _ProjectSaved = 0;
    EXPECT_FALSE(SaveProject());
    ASSERT_EQ(services.boxes.size(), 1u);
    EXPECT_NE(services.boxes[0].text.find(L"\nПроект не может быть сохранен."), std::wstring::npos);
    // The file the other instance holds is not written.
    EXPECT_EQ(ReadFile(held), bytes);

    // The other instance dies without a word: its lock is taken over.
    ::kill(other.pid, SIGKILL);
    ::close(other.in);
    ::waitpid(other.pid, nullptr, 0);
    // The killed process never released its lock, so the file remains.
    EXPECT_TRUE(fs::exists(ProjectLockPath(held))) << "a killed instance leaves its lock file";
    services.boxes.clear();
    UsePath(held);
    // The holder has ended, so the lock is taken over and the load succeeds.
    ASSERT_TRUE(LoadProject());
    ExpectLoaded();
    // The log records that a lock of an ended process was taken over.
    EXPECT_NE(NewLog().find("that ended is taken over"), std::string::npos);
    // Given back when the project is closed.
    ResetProjectState();
    // Resetting the state releases the lock, and the lock file goes with it.
    EXPECT_FALSE(fs::exists(ProjectLockPath(held)));
}

// A link or a folder under the lock file's name would let a second instance open a project the
// first one holds: it is never followed, and the load, or a save onto that project, is refused
// with a box that names the lock file in the way, so that the user can remove it.
TEST_F(ProjectFileTest, LinkOrFolderAtTheLockNameRefusesLoadAndSave)
{
    OpenProjectInMemory(MemoryParts());
    const fs::path project = Path("guarded.prd");
    UsePath(project);
    ASSERT_TRUE(SaveProject());
    // The lock is given up, so only the planted object stands at the lock's name.
    ReleaseProjectLock();
    const std::string bytes = ReadFile(project);
    const fs::path lock = ProjectLockPath(project);
    // A folder apart from the lock, where the links point.
    const fs::path aside = Path("aside");
    fs::create_directories(aside);
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // Three things that are not a plain file: a link to an existing file, a link to nothing, and a
    // folder.
    const Case cases[] = {
        {"a link to a file",
         [&] {
             WriteFile(aside / "l", "");
             fs::create_symlink(aside / "l", lock);
         }},
        {"a link to nowhere", [&] { fs::create_symlink(aside / "none", lock); }},
        {"a folder", [&] { fs::create_directory(lock); }},
    };
    // The start of each refusal box: what is wrong, then the lock path on its own line.
    const std::wstring named = L"На месте файла блокировки проекта находится не файл (ссылка, папка или другой "
                               L"объект):\n" +
                               PathToWide(lock) + L"\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        services.boxes.clear();
        UsePath(project);
        EXPECT_FALSE(LoadProject());
        ASSERT_EQ(services.boxes.size(), 1u);
        // rfind at position 0 checks that the text begins with the named part.
        EXPECT_EQ(services.boxes[0].text.rfind(named, 0), 0u) << WideToUtf8(services.boxes[0].text);
        EXPECT_NE(services.boxes[0].text.find(L"\nПроект не может быть загружен."), std::wstring::npos);

        // Saving another project onto that name is refused the same way; the file stays.
        OpenProjectInMemory(MemoryParts());
        // Marked as changed, so the save goes as far as the lock.
        _ProjectSaved = 0;
        services.boxes.clear();
        UsePath(project);
        EXPECT_FALSE(SaveProject());
        ASSERT_EQ(services.boxes.size(), 1u);
        EXPECT_EQ(services.boxes[0].text.rfind(named, 0), 0u) << WideToUtf8(services.boxes[0].text);
        EXPECT_NE(services.boxes[0].text.find(L"\nПроект не может быть сохранен."), std::wstring::npos);
        EXPECT_EQ(ReadFile(project), bytes);
        // The refused save leaves this instance without the lock.
        EXPECT_FALSE(HoldsProjectLock(project));
        std::error_code ec;
        // The planted object is removed, so the next case plants into an empty name.
        fs::remove_all(lock, ec);
    }
    // The lock was never followed: the target file is untouched.
    EXPECT_TRUE(fs::exists(aside / "l")) << "the link's target stays";
    // Following the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(aside / "none")) << "nothing was made through the link";
    // With the thing removed the project opens.
    UsePath(project);
    // With the name free, the lock is taken and the load succeeds.
    EXPECT_TRUE(LoadProject());
}

// A file that changed on disk since this instance loaded or saved it is written over only when
// the user says so.
TEST_F(ProjectFileTest, SaveOverAFileChangedOnDiskAsksFirst)
{
    OpenProjectInMemory(MemoryParts());
    const fs::path path = Path("changed.prd");
    UsePath(path);
    ASSERT_TRUE(SaveProject());
    // Reloaded, so that this instance's record of the file comes from a load.
    ResetProjectState();
    _ProjectXML.Clear();
    UsePath(path);
    ASSERT_TRUE(LoadProject());

    // Meanwhile the file is written by someone else (another instance that saved its work).
    const std::string theirs = ReadFile(path) + " ";
    // One byte longer than what this instance read, so the file on disk differs from what it
    // knows.
    WriteFile(path, theirs);
    const std::wstring question =
        L"Файл проекта изменился на диске после того, как программа его прочитала или сохранила "
        L"(возможно, его сохранил другой экземпляр программы).\nЕсли сохранить проект сейчас, эти изменения будут "
        L"потеряны.\nСохранить проект поверх файла?";
    struct Case {
        const char* name;
        int answer;
        bool saved;
    };
    // "No" comes first, so the file still holds "theirs" when "Yes" writes over it.
    for (const Case& c : {Case{"No keeps their file", IDNO, false}, Case{"Yes writes over it", IDYES, true}}) {
        SCOPED_TRACE(c.name);
        services.boxes.clear();
        // The answer the recorded question box returns.
        services.Answer(c.answer);
        _ProjectSaved = 0;
        EXPECT_EQ(SaveProject(), c.saved);
        ExpectOneBox(question, _AppTitle, MB_YESNO | MB_ICONWARNING);
        // After "No" the file still holds the other writer's bytes; after "Yes" it holds this
        // project.
        EXPECT_EQ(ReadFile(path) == theirs, !c.saved);
    }
    // Saved by this instance: the next save does not ask.
    services.boxes.clear();
    // After the "Yes" save this instance knows the file as its own write, so the next save has no
    // cause to ask.
    _ProjectSaved = 0;
    EXPECT_TRUE(SaveProject());
    EXPECT_TRUE(services.boxes.empty());
}
