// Feeds arbitrary bytes to the project-file loader, as a file on disk, with no
// window services installed; the dossier and submissions trees are real tree views
// on the offscreen platform, so a load builds the tree with its substance and
// solvent branches. Whatever loads is saved, loaded and saved again: both saves must
// give the same bytes, and the saved file must load (the target aborts otherwise).
// "--write-seeds <folder>" writes a few sound project files of every subversion into
// the folder and ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/QtTreeView.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/TempFolder.h"
#include "FuzzEnvironment.h"

namespace {

std::filesystem::path g_input;
std::filesystem::path g_saved;
std::filesystem::path g_savedAgain;
std::uint64_t g_runs = 0;

// A small dossier with a document section and the branches of the seeds' substances
// ("Субстанция" by "Производитель") and solvents ("Растворитель").
const char kDossier[] =
    "<?version = '1.0' enconding = 'utf-8'?>"
    "<root name=\"Регистрационное досье\" line_number=\"1\">"
    "<modul name=\"Модуль 1\" code=\"1\" line_number=\"2\">"
    "<Item code=\"1010\" name=\"Сопроводительное письмо\" line_number=\"3\">"
    "<_Document code=\"1010\" FilePath=\"m1/письмо.pdf\" OperationAtt=\"new\" SubSequenceInt=\"0\" "
    "line_number=\"4\"/>"
    "<_Document code=\"1010\" FilePath=\"m1/опись.pdf\" OperationAtt=\"delete\" SubSequenceInt=\"1\" "
    "line_number=\"5\"/>"
    "</Item></modul>"
    "<modul name=\"2.3 общее резюме по качеству\" code=\"09002\">"
    "<modul name=\"2.3.S общее описание активной фармацевтической субстанции [Субстанция:Производитель]\" "
    "code=\"09003\"><Item code=\"09004\" name=\"2.3.S.1 общие сведения\"/></modul>"
    "<modul name=\"2.3.P общее описание лекарственного препарата [Растворитель:Производитель]\" code=\"09011\">"
    "<Item code=\"09012\" name=\"2.3.P.1 описание и состав\"/></modul>"
    "</modul>"
    "<modul name=\"3.2.S активная фармацевтическая субстанция (АФС) [Субстанция:Производитель]\" code=\"-09003\">"
    "<Item code=\"13001\" name=\"3.2.S.1 общая информация\"/></modul>"
    "<modul name=\"3.2.P лекарственный препарат [Растворитель:Производитель]\">"
    "<Item code=\"13004\" name=\"3.2.P.1 описание и состав\"/></modul>"
    "</root>";

[[noreturn]] void Violated(const char* what)
{
    std::fprintf(stderr, "==== property violated: %s\n", what);
    std::abort();
}

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Saves the open project into path and gives the bytes written.
std::string SaveTo(const std::filesystem::path& path)
{
    _ProjectPath = PathToWide(path);
    if (!SaveProject())
        Violated("a project that loaded cannot be saved");
    return ReadBytes(path);
}

void UseProjectFile(const std::filesystem::path& path)
{
    _ProjectPath = PathToWide(path);
    _ProjectFolder = PathToWide(path.parent_path()) + L"/";
}

template <typename T>
void Put(std::string& out, const T& value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

TSubstantion Substance(int number, const wchar_t* name)
{
    TSubstantion s;
    std::memset(&s, 0, sizeof s);
    s.Number = number;
    WideToField(s.Name, 1024, name);
    WideToField(s.Producer, 1024, L"Производитель");
    return s;
}

// A sound project file of the given subversion, laid out record by record.
std::string SeedFile(int subversion, int substances, int solvents, int submissions, std::int32_t files)
{
    std::string out;
    ProjectFileHeader header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.prefix, "prjregd", 8);
    header.version = 1;
    header.subversion = static_cast<std::uint64_t>(subversion);
    Put(out, header);

    TNewDoc doc;
    std::memset(&doc, 0, sizeof doc);
    doc.RegistrationKind = 1;
    doc.ReferenceState = 3;
    WideToField(doc.Applicant, 1024, L"ООО «Велмора»");
    WideToField(doc.NameTM, 1024, L"Парацетамол");
    doc.nSubstantions = substances;
    doc.nSolvents = subversion == 0 ? 0 : solvents;
    std::strcpy(doc.EDocDateTime, "2024-3-5T9:7:2");
    std::strcpy(doc.EDocId, "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
    if (subversion == 0) {
        TNewDoc_1_0 old;
        std::memset(&old, 0, sizeof old);
        std::memcpy(&old, &doc, offsetof(TNewDoc, nSolvents));
        std::memcpy(old.EDocDateTime, doc.EDocDateTime, sizeof old.EDocDateTime);
        std::memcpy(old.EDocId, doc.EDocId, sizeof old.EDocId);
        Put(out, old);
    } else {
        Put(out, doc);
    }
    if (subversion == 3)
        Put(out, files);
    for (int i = 1; i <= substances; ++i)
        Put(out, Substance(i, L"Субстанция"));
    if (subversion != 0)
        for (int i = 1; i <= solvents; ++i)
            Put(out, Substance(i, L"Растворитель"));
    Put(out, static_cast<std::int32_t>(submissions - 1));
    Put(out, static_cast<std::uint64_t>(submissions));
    for (int i = 0; i < submissions; ++i) {
        TSubmission s;
        InitSubmission(s);
        s.Number = i;
        s.Type = i % 6;
        s.Status = i % 4;
        s.Closed = i + 1 < submissions ? 1 : 0;
        WideToField(s.Description, 128, L"Подача");
        Put(out, s);
    }
    out += kDossier;
    return out;
}

void WriteSeeds(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    const struct {
        const char* name;
        int subversion, substances, solvents, submissions, files;
    } seeds[] = {
        {"subversion0.prd", 0, 1, 0, 1, 0},          {"subversion1.prd", 1, 1, 1, 2, 0},
        {"subversion2.prd", 2, 2, 0, 1, 0},          {"subversion3.prd", 3, 1, 1, 3, 7},
        {"subversion3-recount.prd", 3, 2, 2, 2, -1},
    };
    for (const auto& s : seeds) {
        const std::string bytes = SeedFile(s.subversion, s.substances, s.solvents, s.submissions, s.files);
        std::ofstream out(folder / s.name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

}   // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    for (int i = 1; i + 1 < *argc; ++i) {
        if (std::strcmp((*argv)[i], "--write-seeds") == 0) {
            WriteSeeds((*argv)[i + 1]);
            std::exit(0);
        }
    }
    const std::filesystem::path folder =
        std::filesystem::path(WideToUtf8(GetTempFolder())) / ("fuzz-load-project-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    g_input = folder / "input.prd";
    g_saved = folder / "saved.prd";
    g_savedAgain = folder / "saved-again.prd";
    // A loaded project goes into the recent list: its settings stay in this folder.
    static char name[] = "fuzz_load_project";
    SetUpFuzzEnvironment(folder / "settings", name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        std::ofstream out(g_input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    UseProjectFile(g_input);
    if (LoadProject()) {
        const std::string saved = SaveTo(g_saved);
        ResetProjectState();
        UseProjectFile(g_saved);
        if (!LoadProject())
            Violated("a saved project does not load");
        if (SaveTo(g_savedAgain) != saved)
            Violated("load, save, load and save do not give the same bytes both times");
    }

    ResetProjectState();
    QCoreApplication::processEvents();
    // Keep the log from growing without end over a long run.
    if (++g_runs % 4096 == 0)
        ResetLogWriterForTests();
    return 0;
}
