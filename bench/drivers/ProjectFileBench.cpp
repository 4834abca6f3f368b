// Load and save of a project file of 10,000 and of 100,000 documents, beside tinyxml2 alone
// parsing and printing the same XML in the same process. Both sides read the same file and
// write the same bytes into a new file that is synced and renamed into place; the load is
// measured with no tree shown (the tree has a benchmark of its own).
//
// The file of each size is made by a process of its own and measured by another: a model built
// by adds spread over the sections leaves tinyxml2's pool in that order, and every later parse
// in the process would walk memory out of document order, which the reference's fresh document
// does not.
//   bench_ProjectFileBench [rounds] [documents...]
#include <QApplication>
#include <QElapsedTimer>
#include <QStandardPaths>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectFile.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "foundation/Format.h"
#include "foundation/Helpers.h"
#include "support/GeneratedDossier.h"
#include "support/Rounds.h"

extern char** environ;

namespace fs = std::filesystem;
using tinyxml2::XMLElement;

namespace {

// A stored project of n documents spread over every section, each with the attributes an add
// gives it.
void MakeProject(int n, const fs::path& folder)
{
    ResetProjectState();
    CreateNewProject();
    _Substantion.assign(1, SubstanceEntry{});
    _Substantion[0].rec.Number = 1;
    _Submissions.assign(1, TSubmission{});
    SetCurrentSubmission(0);
    std::memset(&_newDocInfo, 0, sizeof _newDocInfo);
    _newDocInfo.nSubstantions = 1;
    std::strcpy(_newDocInfo.EDocId, "bench");
    std::strcpy(_newDocInfo.EDocDateTime, "2024-01-01T00:00:00");
    std::vector<XMLElement*> sections;
    for (XMLElement* e : TemplateSections())
        if (getItemCode(e) > 0)
            sections.push_back(e);
    for (int i = 0; i < n; ++i) {
        XMLElement* s = sections[static_cast<std::size_t>(i) % sections.size()];
        const std::string name = "document " + std::to_string(i) + ".pdf";
        XMLElement* d = AddGeneratedDocument(s, "section " + std::string(s->Attribute(kAttrCode)) + "/" + name, "pdf");
        d->SetAttribute(kAttrFileName, name.c_str());
        d->SetAttribute(kAttrSubSequence, "0000");
        d->SetAttribute(kAttrFileInd, "1");
        d->SetAttribute(kAttrDocId, StrFormat("%08x-1b2c-4d5e-8f90-%012x", i, i * 7919).c_str());
        d->SetAttribute(kAttrCreationDate, "2024-03-05");
        d->SetAttribute(SeqOprName(0).c_str(), "new");
    }
    _NFiles = n;
    fs::create_directories(folder);
    _ProjectFolder = PathToWide(folder) + L"/";
    _ProjectPath = _ProjectFolder + L"bench.PRD";
    _ProjectCreated = true;
    _ProjectSaved = 0;
}

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reference's save: the records as they are, the printed XML, synced and renamed into place.
bool WriteSynced(const fs::path& target, const std::string& records, const char* xml, std::size_t xmlBytes)
{
    const std::string tmp = target.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, records.data(), records.size()) == static_cast<ssize_t>(records.size());
    for (std::size_t at = 0; ok && at < xmlBytes;) {
        const ssize_t n = ::write(fd, xml + at, xmlBytes - at);
        ok = n > 0;
        at += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(tmp.c_str(), target.c_str()) == 0;
}

struct Figures {
    std::vector<double> oursLoad, oursSave, refLoad, refSave;
};

// The stored project of n documents in folder, numbered as a load and a save leave it.
int WritePhase(int n, const fs::path& folder)
{
    MakeProject(n, folder);
    if (!SaveProject() || !LoadProject() || !SaveProject()) {
        std::fprintf(stderr, "the first save and load of %d documents failed\n", n);
        return 1;
    }
    return 0;
}

int MeasurePhase(int n, const fs::path& folder, int rounds)
{
    ResetProjectState();
    _ProjectFolder = PathToWide(folder) + L"/";
    _ProjectPath = _ProjectFolder + L"bench.PRD";
    const fs::path file = WidePath(_ProjectPath);
    // Warm: each side has loaded the dossier once before its first round.
    if (!LoadProject()) {
        std::fprintf(stderr, "the load of %d documents failed\n", n);
        return 1;
    }
    const std::string bytes = ReadAll(file);
    tinyxml2::XMLPrinter first(nullptr, true);
    _ProjectXML.Print(&first);
    const std::size_t xmlBytes = static_cast<std::size_t>(first.CStrSize() - 1);
    const std::size_t recordBytes = bytes.size() - xmlBytes;
    if (bytes.compare(recordBytes, xmlBytes, first.CStr()) != 0) {
        std::fprintf(stderr, "the file does not end with the printed dossier\n");
        return 1;
    }
    const fs::path refFile = folder / "reference.PRD";
    std::ofstream(refFile, std::ios::binary) << bytes;
    tinyxml2::XMLDocument doc;
    doc.Parse(bytes.data() + recordBytes, xmlBytes);

    bool ok = true;
    Figures f;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const bool loaded = LoadProject();
        f.oursLoad.push_back(timer.nsecsElapsed() / 1e6);
        timer.restart();
        const bool saved = SaveProject();
        f.oursSave.push_back(timer.nsecsElapsed() / 1e6);
        if (!loaded || !saved || _NFiles != n) {
            std::fprintf(stderr, "%d documents: load %d, save %d, files %d\n", n, loaded, saved, _NFiles);
            ok = false;
        }

        // A parse frees the former content first, as our load does.
        timer.restart();
        std::string text = ReadAll(refFile);
        const bool parsed = doc.Parse(text.data() + recordBytes, text.size() - recordBytes) == tinyxml2::XML_SUCCESS &&
                            doc.RootElement();
        f.refLoad.push_back(timer.nsecsElapsed() / 1e6);
        timer.restart();
        tinyxml2::XMLPrinter printer(nullptr, true);
        doc.Print(&printer);
        const bool written = WriteSynced(refFile, text.substr(0, recordBytes), printer.CStr(),
                                         static_cast<std::size_t>(printer.CStrSize() - 1));
        f.refSave.push_back(timer.nsecsElapsed() / 1e6);
        if (!parsed || !written) {
            std::fprintf(stderr, "the reference failed: parsed %d, written %d\n", parsed, written);
            ok = false;
        }
    }
    if (ReadAll(file) != bytes || ReadAll(refFile) != bytes) {
        std::fprintf(stderr, "%d documents: a save did not give the bytes it loaded\n", n);
        ok = false;
    }

    std::vector<double> oursBoth, refBoth;
    for (int r = 0; r < rounds; ++r) {
        oursBoth.push_back(f.oursLoad[r] + f.oursSave[r]);
        refBoth.push_back(f.refLoad[r] + f.refSave[r]);
    }
    const auto line = [](const char* title, const std::vector<double>& o, const std::vector<double>& r) {
        std::printf("%-28s %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f\n", title, Best(o), Median(o), Best(r), Median(r),
                    Best(o) / Best(r), Median(o) / Median(r));
    };
    std::printf("%d documents (%.1f MiB of XML)\n", n, static_cast<double>(xmlBytes) / (1 << 20));
    line("  load", f.oursLoad, f.refLoad);
    line("  save", f.oursSave, f.refSave);
    line("  load + save", oursBoth, refBoth);
    std::fflush(stdout);
    ResetProjectState();
    return ok ? 0 : 1;
}

// This program again with the arguments; its exit status, -1 when it could not run.
int RunPhase(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}   // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QStandardPaths::setTestModeEnabled(true);   // the recent-projects list is not the user's
    QApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0)
        return WritePhase(std::atoi(argv[2]), argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "--measure") == 0)
        return MeasurePhase(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::max(1, std::atoi(argv[i])));
    if (sizes.empty())
        sizes = {10000, 100000};

    const fs::path base = fs::temp_directory_path() / ("velmora-project-bench-" + std::to_string(::getpid()));
    std::printf("Load and save of a project file; the reference is tinyxml2 parsing and printing the same XML\n"
                "(same file read, same bytes written, synced and renamed); no tree shown; best and median of %d\n"
                "rounds, ours and the reference in turn, both warm; milliseconds\n",
                rounds);
    std::printf("%-28s %19s %19s %15s\n", "", "ours", "tinyxml2", "ratio");
    std::printf("%-28s %9s %9s %9s %9s %7s %7s\n", "", "best", "median", "best", "median", "best", "median");
    std::fflush(stdout);
    bool ok = true;
    for (int n : sizes) {
        const std::string folder = (base / std::to_string(n)).string();
        ok = RunPhase({argv[0], "--write", std::to_string(n), folder}) == 0 &&
             RunPhase({argv[0], "--measure", std::to_string(n), folder, std::to_string(rounds)}) == 0 && ok;
    }
    fs::remove_all(base);
    return ok ? 0 : 1;
}
