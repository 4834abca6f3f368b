// The R.022 import's placing of files: what lies in a file's place, folders that cannot be made,
// the mode of imported files, what a killed import leaves, small files placed beside the reading
// of the next element, the digest and placing lanes, and the import's tasks on the executor.
#include "ImportTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "TaskFault.h"
#include "dossier/ProjectFile.h"
#include "foundation/Executor.h"

using namespace importtest;

namespace {

// ---- Files in the project ----

TEST_F(ImportTest, ArchiveFileThatIsMissingAsksWhetherToGoOn)
{
    Doc d;
    d.path05 = "/0000/1/missing.pdf";
    d.name = "missing.pdf";
    Doc next;
    next.id = "id-2";
    next.path05 = "/0000/1/missing2.pdf";
    next.name = "missing2.pdf";
    services.Answer(IDOK);
    services.Answer(IDCANCEL);
    Import(WriteXml("index.xml", R022({d, next})));
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].caption, kImportCopyCaption);
    EXPECT_EQ(boxes[0].flags, MB_OKCANCEL | MB_ICONERROR);
    EXPECT_FALSE(boxes[0].owned);
    EXPECT_EQ(boxes[0].text, L"Невозможно скопировать файл\n" + Utf8ToWide((base / "xml/0000/1/missing.pdf").string()) +
                                 L"\nOK - Продолжить или Cancel - прервать?");
    // OK: the document is recorded all the same; Cancel stops.
    EXPECT_NE(DocNamed("missing.pdf"), nullptr);
    EXPECT_EQ(DocNamed("missing2.pdf"), nullptr);
    ExpectStopBox(boxes[2], L"Документ «missing2.pdf»", L"файл документа не скопирован, импорт прерван.");
    EXPECT_TRUE(GrabBox(boxes[0], "import-copy-failure.png"));
    EXPECT_TRUE(GrabBox(boxes[2], "import-stopped.png"));
}

TEST_F(ImportTest, UnpackedArchiveInsideTheProjectIsNotCopiedOntoItself)
{
    WriteBytes(project / "0000" / "1" / "self.pdf", "must survive");
    Doc d;
    d.path05 = "/0000/1/self.pdf";
    d.name = "self.pdf";
    const fs::path xml = project / "index.xml";
    WriteBytes(xml, R022({d}));
    services.Answer(IDYES);
    Import(xml);
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[1].text, L"Файл " + Utf8ToWide((project / "0000/1/self.pdf").string()) +
                                 L" не может быть скопирован сам в себя!\nПопробуйте импортировать XML не "
                                 L"содержащийся внутри папки проекта");
    EXPECT_EQ(boxes[1].flags, MB_ICONERROR);
    EXPECT_FALSE(boxes[1].owned);
    EXPECT_EQ(ReadBytes(project / "0000/1/self.pdf"), "must survive");
}

TEST_F(ImportTest, SecondImportNeverReplacesAFileThatTheDossierRefuses)
{
    WriteBytes(base / "xml/0000/1/letter.pdf", "first");
    Doc d;
    d.path05 = "/0000/1/letter.pdf";
    d.name = "letter.pdf";
    const fs::path xml = WriteXml("index.xml", R022({d}));
    Import(xml);
    ASSERT_EQ(ReadBytes(project / "0000/1/letter.pdf"), "first");
    ASSERT_TRUE(Boxes().empty());

    WriteBytes(base / "xml/0000/1/letter.pdf", "second");
    Import(xml);
    EXPECT_TRUE(HasBox(L"в досье уже есть документ с тем же DocId «id-1»"));
    EXPECT_EQ(ReadBytes(project / "0000/1/letter.pdf"), "first");
    EXPECT_EQ(FilesBelow(project / "0000/1"), std::vector<std::string>{"letter.pdf"});

    // Embedded: the file already there stays as well.
    Doc e;
    e.name = "letter.pdf";
    e.body = "third";
    Import(WriteXml("embedded.xml", R022({e})));
    EXPECT_EQ(ReadBytes(project / "0000/1/letter.pdf"), "first");
    EXPECT_EQ(FilesBelow(project / "0000/1"), std::vector<std::string>{"letter.pdf"});
}

// The same document imported again (the project's own export imported into it, the same file
// twice: the same DocId, name, section and submission) is refused before anything is written.
// Another document that shares the identifier comes in (the peer table below).
TEST_F(ImportTest, DocumentWhoseDocIdTheDossierHoldsIsNeverAddedAgain)
{
    Doc same;
    same.id = "held";
    same.name = "held.pdf";
    same.body = "held bytes";
    Doc otherBytes = same;
    otherBytes.body = "other bytes";
    const struct {
        const char* name;
        Doc doc;
    } cases[] = {
        {"the same document again", same},
        {"the same document with other bytes", otherBytes},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewProject("held-" + std::to_string(++n));
        Attach(1001, "in/held.pdf", "held bytes", "held");
        Attach(1002, "in/other.pdf", "other", "other-id");
        const int files = _NFiles;
        Import(WriteXml("held-" + std::to_string(n) + ".xml", R022({c.doc})));
        const std::vector<RecordedBox> boxes = Boxes();
        // Left out and named in the end report; the import goes on.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes.back().text,
                  std::wstring(kImportNotAsSent) + L"\nДокумент «" + Utf8ToWide(*c.doc.name) +
                      L"» (раздел 01001, последовательность подачи 0000): в досье уже есть документ с "
                      L"тем же DocId «held» (файл «in/held.pdf», последовательность подачи 0000); "
                      L"второй документ с этим DocId не добавляется.");
        EXPECT_EQ(boxes.back().flags, MB_ICONWARNING);
        // Nothing written, nothing recorded, the other document keeps its identifier.
        EXPECT_EQ(FilesBelow(project), (std::vector<std::string>{"in/held.pdf", "in/other.pdf"}));
        EXPECT_EQ(Documents().size(), 2u);
        EXPECT_EQ(_NFiles, files);
        EXPECT_EQ(Attr(DocNamed("other.pdf"), kAttrDocId), "other-id");
        EXPECT_EQ(Attr(DocNamed("other.pdf"), kAttrOperationAtt), "new");
        if (n == 1) {
            EXPECT_TRUE(GrabBox(boxes.back(), "import-docid-held.png"));
        }
    }

    // Documents without an identifier are exported with DocId "0", or without one, or an empty
    // one: none of these names a document, and each comes in.
    NewProject("without-identifiers");
    Attach(1001, "in/zero.pdf", "zero", "0");
    std::vector<Doc> docs(4);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        docs[i].name = "n" + std::to_string(i) + ".pdf";
        docs[i].id = i < 2 ? std::optional<std::string>("0") : i == 2 ? std::optional<std::string>("") : std::nullopt;
    }
    Import(WriteXml("without-identifiers.xml", R022(docs)));
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(BoxTexts().empty() ? L"" : BoxTexts().front());
    EXPECT_EQ(Documents().size(), 5u);
}

// A folder the import cannot make is named with the system's reason: as an ordinary user in a
// folder without write permission, and on a file system mounted read-only. Each runs in a child
// process (the tests may run as root, whom permissions do not bind), which reports by its exit code.
TEST_F(ImportTest, FolderThatCannotBeMadeIsNamedWithTheSystemsReason)
{
    enum : int { kChildCannotSetUp = 90, kChildWrongBox = 1, kChildDocumentRecorded = 2 };
    std::string tmpl = "/tmp/velmora-import-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path shared = tmpl;
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    // The files of an unpacked archive, readable by anyone (the private temporary folder is not).
    Doc d;
    d.path05 = "/0000/1/doc.pdf";
    WriteBytes(shared / "xml/0000/1/doc.pdf", "bytes");
    WriteBytes(shared / "xml/index.xml", R022({d}));
    Doc embedded;
    WriteBytes(shared / "xml/embedded.xml", R022({embedded}));
    for (const char* p : {"xml", "xml/0000", "xml/0000/1"})
        fs::permissions(shared / p, fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    const fs::path lockedProject = shared / "project";
    fs::create_directories(lockedProject);
    fs::permissions(lockedProject, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    const struct {
        const char* name;
        bool ordinaryUser;   // else the project folder is a read-only file system
        const char* xml;
        int error;
    } cases[] = {
        {"ordinary user, folder without write permission", true, "xml/index.xml", EACCES},
        {"read-only file system, archive", false, "xml/index.xml", EROFS},
        {"read-only file system, embedded", false, "xml/embedded.xml", EROFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _ProjectFolder = Utf8ToWide(lockedProject.string() + "/");
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // No test assertions in the child: it reports through its exit code.
            if (c.ordinaryUser) {
                if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                    ::_exit(kChildCannotSetUp);
            } else if (::unshare(CLONE_NEWNS) != 0 ||
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       ::mount("tmpfs", lockedProject.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
                ::_exit(kChildCannotSetUp);
            }
            Import(shared / c.xml);
            const std::wstring expected = L"Документ «doc.pdf»: папка «" + Utf8ToWide(lockedProject.string()) +
                                          L"/0000/» не создана (" + GetSystemErrorText(c.error) + L").\n" +
                                          kImportBeforeStop + L"0.";
            int result = 0;
            if (services.boxes.size() != 1 ||
                services.boxes[0].text != std::wstring(kImportDataError) + L"\n" + expected) {
                result |= kChildWrongBox;
                if (!services.boxes.empty())
                    std::fprintf(stderr, "box: %s\n", WideToUtf8(services.boxes.back().text).c_str());
            }
            if (DocNamed("doc.pdf"))
                result |= kChildDocumentRecorded;
            ::_exit(result);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        const int result = WEXITSTATUS(status);
        ASSERT_NE(result, kChildCannotSetUp) << "the child cannot become an ordinary user or mount a read-only folder";
        EXPECT_EQ(result & kChildWrongBox, 0) << "the box names the folder and the system's reason";
        EXPECT_EQ(result & kChildDocumentRecorded, 0);
    }
    EXPECT_TRUE(FilesBelow(lockedProject).empty());
    std::error_code ec;
    fs::remove_all(shared, ec);
}

// An imported file gets the mode an attached one gets: the user's default for a new file (a
// file created by the user with the usual mask 022 is 0644).
// Every way a document's file comes into the project gives it the mode the user's umask gives any
// new file, as an attached one has: decoded and moved, copied from an unpacked archive, copied
// across file systems from the temporary folder, and replacing a found document's file in place.
TEST_F(ImportTest, ImportedFilesHaveTheModeOfAttachedOnes)
{
    const mode_t before = ::umask(022);
    struct RestoreMask {
        mode_t mask;
        ~RestoreMask() { ::umask(mask); }
    } restore{before};
    WriteBytes(base / "xml/0000/1/zip.pdf", "zip");
    fs::permissions(base / "xml/0000/1/zip.pdf", fs::perms::owner_read | fs::perms::owner_write);
    Doc zip;
    zip.name = "zip.pdf";
    zip.id = "z";
    zip.path05 = "/0000/1/zip.pdf";
    const fs::path zipXml = WriteXml("index.xml", R022({zip}));
    Doc embedded;
    embedded.name = "embedded.pdf";
    embedded.id = "e";
    // A body past the size that the placing lane writes: decoded in pieces straight into its file.
    Doc large;
    large.name = "large.pdf";
    large.id = "l";
    large.body = std::string(400 << 10, 'L');
    const fs::path embeddedXml = WriteXml("embedded.xml", R022({embedded, large}));
    const fs::path replaceXml = WriteXml("replace.xml", R022({Replacement("D1", "M-9", "old.pdf", "new content")}));

    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}, mode_t{002}}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        const mode_t expected = 0666 & ~mask;
        for (const bool acrossFileSystems : {false, true}) {
            SCOPED_TRACE(acrossFileSystems ? "temporary folder on another file system" : "one file system");
            NewProject("mode-" + std::to_string(mask) + (acrossFileSystems ? "-across" : ""));
            const pid_t child = ::fork();
            ASSERT_NE(child, -1);
            if (child == 0) {
                // No test assertions in the child: it reports through its exit code. The project
                // on a file system of its own: the decoded files cannot be moved in.
                if (acrossFileSystems &&
                    (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                     ::mount("tmpfs", project.c_str(), "tmpfs", 0, "mode=0755") != 0))
                    ::_exit(64);
                ::umask(022);
                Attach(1001, "0000/1/old.pdf", "old content", "D1");
                fs::permissions(project / "0000/1/old.pdf", fs::perms::owner_read | fs::perms::owner_write);
                ::umask(mask);
                for (const fs::path& xml : {embeddedXml, zipXml, replaceXml})
                    Import(xml);
                int result = Boxes().empty() ? 0 : 1;
                if (result != 0)
                    std::fprintf(stderr, "box: %s\n", WideToUtf8(BoxTexts().front()).c_str());
                const char* files[] = {"0000/1/embedded.pdf", "0000/1/zip.pdf", "0000/1/old.pdf", "0000/1/large.pdf"};
                for (int f = 0; f < 4; ++f) {
                    struct stat st {};
                    if (::stat((project / files[f]).c_str(), &st) != 0 || (st.st_mode & 07777) != expected)
                        result |= 2 << f;
                }
                if (ReadBytes(project / "0000/1/old.pdf") != "new content")
                    result |= 32;
                ::_exit(result);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            const int result = WEXITSTATUS(status);
            ASSERT_NE(result, 64) << "the child cannot mount a temporary folder of its own";
            EXPECT_EQ(result & 1, 0) << "no box";
            EXPECT_EQ(result & 2, 0) << "decoded and moved";
            EXPECT_EQ(result & 4, 0) << "copied from the unpacked archive";
            EXPECT_EQ(result & 8, 0) << "replaced in place";
            EXPECT_EQ(result & 16, 0) << "a large body decoded into its file and moved";
            EXPECT_EQ(result & 32, 0) << "the replacement took";
        }
    }
}

// A folder of the project that is a link to another folder: the import refuses the document as
// lying outside the project, and makes nothing there.
TEST_F(ImportTest, FolderLinkedOutsideTheProjectGetsNothingMade)
{
    const fs::path outside = base / "outside" / "linked";
    fs::create_directories(outside);
    fs::create_symlink(outside, project / "0000");
    Import(WriteXml("linked.xml", R022({Doc{}})));
    EXPECT_EQ(DocNamed("doc.pdf"), nullptr);
    ASSERT_EQ(Boxes().size(), 1u);
    ExpectStopBox(Boxes()[0], L"Документ «doc.pdf»", L"файл документа оказался бы вне папки проекта");
    EXPECT_TRUE(fs::is_empty(outside)) << testing::PrintToString(FilesBelow(outside));
}

TEST_F(ImportTest, RefusedNewFileIsNotLeftInTheProject)
{
    // The section already lists the path, but the file is gone: the import's copy goes again.
    Attach(1001, "0000/1/listed.pdf", "x", "L1");
    fs::remove(project / "0000/1/listed.pdf");
    Doc d;
    d.name = "listed.pdf";
    Import(WriteXml("a.xml", R022({d})));
    EXPECT_TRUE(HasBox(L"Документ «listed.pdf» (раздел 01001, последовательность подачи 0000): в разделе уже есть "
                       L"документ «0000/1/listed.pdf». Документ не добавлен повторно."));
    EXPECT_FALSE(HasBox(L"уже был представлен в этом разделе"));
    EXPECT_FALSE(fs::exists(project / "0000/1/listed.pdf"));
    EXPECT_EQ(FilesBelow(project / "0000/1"), std::vector<std::string>{});
}

// Once a folder has taken a file, the next file is moved there without a look first: whatever
// holds its name must still be seen as when the file is the folder's first.
TEST_F(ImportTest, NameTakenInAFolderThatAlreadyTookAFile)
{
    struct Case {
        const char* label;
        std::function<void()> prepare;
        const wchar_t* stop;   // the box that stops the import, or none
        std::string kept;      // the bytes found at the name afterwards
    };
    const auto place = [this] { return project / "0000/1/doc.pdf"; };
    const Case cases[] = {
        {"Folder", [&] { fs::create_directories(place()); }, nullptr, ""},
        {"StrayFile", [&] { WriteBytes(place(), "stray"); }, nullptr, "stray"},
        // The same bytes as the imported ones: the file is taken, were it not for the link.
        {"LinkOutside",
         [&] {
             WriteBytes(base / "outside" / "doc.pdf", *Doc{}.body);
             fs::create_symlink(base / "outside" / "doc.pdf", place());
         },
         L"файл документа оказался бы вне папки проекта", *Doc{}.body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NewProject(std::string("taken-") + c.label);
        fs::create_directories(project / "0000/1");
        c.prepare();
        Doc first;
        first.id = "id-0";
        first.name = "first.pdf";
        first.body = "first";
        Import(WriteXml(std::string(c.label) + ".xml", R022({first, Doc{}})));
        EXPECT_EQ(ReadBytes(project / "0000/1/first.pdf"), "first");
        if (c.stop) {
            EXPECT_EQ(DocNamed("doc.pdf"), nullptr);
            ASSERT_EQ(Boxes().size(), 1u);
            ExpectStopBox(Boxes()[0], L"Документ «doc.pdf»", c.stop);
        } else {
            EXPECT_TRUE(Boxes().empty());
            ASSERT_NE(DocNamed("doc.pdf"), nullptr);
            // A file that no document lists keeps its place; the imported bytes go beside it.
            EXPECT_EQ(Attr(DocNamed("doc.pdf"), kAttrFilePath), "0000/1/2/doc.pdf");
            EXPECT_EQ(ReadBytes(project / "0000/1/2/doc.pdf"), *Doc{}.body);
        }
        if (!c.kept.empty())
            EXPECT_EQ(ReadBytes(place()), c.kept);
    }
    EXPECT_EQ(FilesBelow(base / "outside"), std::vector<std::string>{"doc.pdf"});
}

TEST_F(ImportTest, DecodedFilesDoNotStayInTheTemporaryFolder)
{
    Doc a, skipped;
    skipped.op = "something";
    skipped.name = "skipped.pdf";
    Import(WriteXml("a.xml", R022({a, skipped})));
    for (const std::string& f : FilesBelow(fs::path(WideToUtf8(GetTempFolder()))))
        EXPECT_EQ(f.rfind("import", 0), std::string::npos) << f;
}

const char* g_importKillAt = nullptr;

void KillImportAt(const char* moment)
{
    if (g_importKillAt && std::strcmp(moment, g_importKillAt) == 0)
        ::kill(::getpid(), SIGKILL);
}

// An import killed while it decodes a document, or while it places one beside its final name:
// the next run's start and its next import, or its load of the project, leave nothing of the dead one.
TEST_F(ImportTest, KilledImportLeavesNothingAfterTheNextRun)
{
    Doc embedded;
    Doc archived;
    archived.path05 = "/0000/1/doc.pdf";
    WriteBytes(base / "xml/0000/1/doc.pdf", "%PDF-1.4 archived");
    struct Case {
        const char* name;
        const char* moment;
        fs::path xml;
        fs::path next;   // the next run's import; none: the next run loads the project
    };
    const fs::path embeddedXml = WriteXml("embedded.xml", R022({embedded}));
    const fs::path archiveXml = WriteXml("archive.xml", R022({archived}));
    const Case cases[] = {
        {"embedded, decoding", "decode", embeddedXml, embeddedXml},
        {"archive form, placing", "import", archiveXml, archiveXml},
        // The next import places its file there by another way (decoded and moved).
        {"archive form, placing; the next embedded", "import", archiveXml, embeddedXml},
        // What the dead import was placing among the documents goes when the project is loaded,
        // before any import goes into that folder again.
        {"archive form, placing; the next loads", "import", archiveXml, {}},
    };
    const fs::path tempFolder = WideToUtf8(GetTempFolder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewProject(std::string("target-") + c.name);
        if (c.next.empty())
            ASSERT_TRUE(SaveProject());
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            g_importKillAt = c.moment;
            SetHalfDoneHookForTests(KillImportAt);
            Import(c.xml);
            ::_exit(0);   // the moment never came
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string tag = "-" + std::to_string(child) + "-";
        const auto left = [&] {
            // Staging files among the documents, decoding folders in the temporary folder.
            std::vector<std::string> found;
            for (const std::string& f : FilesBelow(project))
                if (f.find(tag) != std::string::npos)
                    found.push_back(f);
            for (const auto& e : fs::directory_iterator(tempFolder))
                if (e.path().filename().string().find(tag) != std::string::npos)
                    found.push_back(e.path().filename().string());
            return found;
        };
        EXPECT_EQ(left().size(), 1u) << "the dead import's file " << testing::PrintToString(left());

        RemoveDeadRunFolders();
        if (c.next.empty()) {
            ASSERT_TRUE(LoadProject());
            EXPECT_TRUE(left().empty()) << testing::PrintToString(left());
            continue;
        }
        Import(c.next);
        EXPECT_TRUE(left().empty()) << testing::PrintToString(left());
        EXPECT_EQ(FilesBelow(project), std::vector<std::string>{"0000/1/doc.pdf"});
    }
}

// ---- Small files placed beside the reading of the next element ----

// What one run of ImportDocuments left: its traces (decoding folder and project named alike),
// why it stopped, the documents recorded and the files of the project.
struct ImportOutcome {
    std::vector<std::string> traces;
    std::wstring stop;
    bool imported = false;
    std::vector<std::string> documents;   // file path and DocId of each, in the dossier's order
    std::vector<std::string> files;
};

class PlacingLaneTest : public ImportTest {
protected:
    // The decoding folder named in a box, which differs from run to run.
    inline static const std::regex kDecodingQuoted{"«[^»]*import-[0-9]+-[A-Za-z0-9]{6}»"};

    // Imports xml into a new project named name. laned: as the import reads a file, its bodies left
    // in the file and small ones placed on the lane; else parsed whole, each file written as it is
    // decoded. prepare runs in the new project first; limit: the file-size limit while it runs.
    ImportOutcome Run(const std::string& name, const std::string& xml, bool laned, const std::function<void()>& prepare,
                      rlim_t limit)
    {
        NewProject(name);
        if (prepare)
            prepare();
        const fs::path path = WriteXml(name + ".xml", xml);
        std::mutex mutex;
        std::string seen;
        SetDebugOutputSink([&](std::string_view text) {
            std::lock_guard lock(mutex);
            seen.append(text);
        });
        ImportOutcome out;
        ImportReport report;
        {
            tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
            ImportBodies bodies;
            std::string error;
            bool parsed = false;
            if (laned)
                parsed = LoadImportDocument(Utf8ToWide(path.string()), doc, bodies, error);
            else
                parsed = doc.Parse(xml.c_str()) == tinyxml2::XML_SUCCESS;
            EXPECT_TRUE(parsed) << error;
            XMLElement* first = doc.FirstChildElement()->FirstChildElement("hccdo:RegistrationDossierDocDetails");
            const std::optional<FileSizeLimit> limited =
                limit ? std::optional<FileSizeLimit>(std::in_place, limit) : std::nullopt;
            out.imported = ImportDocuments(first, view.get(), Utf8ToWide(path.parent_path().string() + "/"),
                                           laned ? &bodies : nullptr, &report);
        }
        SetDebugOutputSink({});
        // The decoding folder's name is random; the projects differ by their names.
        seen = std::regex_replace(seen, std::regex("[^\\s]*import-[0-9]+-[A-Za-z0-9]{6}/"), "<decoding>/");
        seen = std::regex_replace(seen, kDecodingQuoted, "«<decoding>»");
        std::istringstream lines(ProjectNamedAlike(seen));
        for (std::string line; std::getline(lines, line);)
            out.traces.push_back(line);
        out.stop =
            Utf8ToWide(std::regex_replace(ProjectNamedAlike(WideToUtf8(report.stop)), kDecodingQuoted, "«<decoding>»"));
        for (const XMLElement* d : Documents())
            out.documents.push_back(Attr(d, kAttrFilePath) + " " + Attr(d, kAttrDocId));
        out.files = FilesBelow(project);
        return out;
    }

    std::string ProjectNamedAlike(std::string text) const
    {
        const std::string projectPath = project.string() + "/";
        for (std::size_t at = text.find(projectPath); at != std::string::npos; at = text.find(projectPath, at))
            text.replace(at, projectPath.size(), "<project>/");
        return text;
    }

    static Doc Named(const std::string& name, const std::string& body)
    {
        Doc d;
        d.id = "id-" + name;
        d.name = name;
        d.body = body;
        return d;
    }
};

// Whatever the lane does, the import traces, records, places and stops exactly as when each
// file is written as it is decoded: a write that fails stops the import at its own document,
// those before it recorded and nothing of those after it read, traced or placed.
TEST_F(PlacingLaneTest, ImportTracesRecordsAndStopsAsWhenEachFileIsWrittenAtOnce)
{
    const std::string big(6000, 'b');   // past the limit below
    Doc ignored = Named("ignored.pdf", big);
    ignored.code = "04029";
    Doc otherSection = Named("b.pdf", "b in another section");
    otherSection.id = "id-b2";
    otherSection.code = "01002";
    Doc replaced = Replacement("id-c-new", "id-c.pdf", "c.pdf", "c replaced");
    Doc notBase64 = Named("bad.pdf", "");
    notBase64.bodyText = "QUJD!!!!";
    struct Case {
        const char* label;
        std::vector<Doc> docs;
        rlim_t limit;   // 0: none
        std::function<void(const fs::path&)> prepare;
        const char* stoppedAt;   // the document that stops the import, or none
        std::size_t recorded;
    };
    const Case cases[] = {
        {"AllPlaced",
         {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c"), otherSection, replaced, Named("d.pdf", "d")},
         0,
         nullptr,
         nullptr,
         5},
        {"NameTakenOnTheLane",
         {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c")},
         0,
         [](const fs::path& project) { WriteBytes(project / "0000/1/b.pdf", "stray"); },
         nullptr,
         3},
        {"FolderAtTheNameIsPassedBeside",
         {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c")},
         0,
         [](const fs::path& project) { fs::create_directories(project / "0000/1/b.pdf"); },
         nullptr,
         3},
        {"WriteFailsOnTheLane",
         {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("big.pdf", big), Named("c.pdf", "c")},
         4096,
         nullptr,
         "big.pdf",
         2},
        {"WriteFailsForTheFolderFirstFile", {Named("big.pdf", big), Named("a.pdf", "a")}, 4096, nullptr, "big.pdf", 0},
        {"WriteFailsForAnIgnoredDocument",
         {Named("a.pdf", "a"), ignored, Named("c.pdf", "c")},
         4096,
         nullptr,
         "ignored.pdf",
         1},
        {"NoBase64OnTheLane",
         {Named("a.pdf", "a"), Named("b.pdf", "b"), notBase64, Named("c.pdf", "c")},
         0,
         nullptr,
         "bad.pdf",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string xml = R022(c.docs);
        const auto prepare = [&] {
            if (c.prepare)
                c.prepare(project);
        };
        const ImportOutcome laned = Run(std::string(c.label) + "-laned", xml, true, prepare, c.limit);
        const ImportOutcome atOnce = Run(std::string(c.label) + "-at-once", xml, false, prepare, c.limit);
        EXPECT_EQ(laned.traces, atOnce.traces);
        EXPECT_EQ(WideToUtf8(laned.stop), WideToUtf8(atOnce.stop));
        EXPECT_EQ(laned.imported, atOnce.imported);
        EXPECT_EQ(laned.documents, atOnce.documents);
        EXPECT_EQ(laned.files, atOnce.files);

        EXPECT_EQ(laned.documents.size(), c.recorded) << testing::PrintToString(laned.documents);
        EXPECT_EQ(laned.imported, c.stoppedAt == nullptr);
        if (c.stoppedAt) {
            EXPECT_EQ(laned.stop.rfind(L"Документ «" + Utf8ToWide(c.stoppedAt) + L"»: ", 0), 0u)
                << WideToUtf8(laned.stop);
            // Nothing of the element after the one that stopped the import was traced.
            ASSERT_FALSE(laned.traces.empty());
            EXPECT_EQ(laned.traces.back().rfind("ERROR! ", 0), 0u) << laned.traces.back();
        }
        if (c.limit) {
            const std::string failed = std::string("Cannot save file");
            const auto at = std::find(laned.traces.begin(), laned.traces.end(), failed);
            ASSERT_NE(at, laned.traces.end());
            EXPECT_EQ(*(at + 1), std::strerror(EFBIG));
            EXPECT_EQ(*(at + 2), "base64byte2File return false!");
            // The folder the file was to be written into, and the system's reason.
            EXPECT_NE(laned.stop.find(L"содержимое файла (hcsdo:DocCopyBinaryText) не записано во временную папку "
                                      L"«<decoding>» (" +
                                      GetSystemErrorText(EFBIG) + L")."),
                      std::wstring::npos)
                << WideToUtf8(laned.stop);
        }
    }
    // The decoded files of every run are gone with its decoding folder.
    for (const std::string& f : FilesBelow(fs::path(WideToUtf8(GetTempFolder()))))
        EXPECT_EQ(f.find("import-"), std::string::npos) << f;
}

// An import cancelled while a document's file is on the lane and the next one is being read:
// the document on the lane is finished and kept, the one read meanwhile is not taken, and no
// decoded file stays behind.
TEST_F(PlacingLaneTest, CancelWhileAFileIsOnTheLaneKeepsThatDocumentOnly)
{
    static int decoded = 0;
    decoded = 0;
    // The third decoding is the next element's while the second's file is on the lane (the first
    // file of a folder is placed at once).
    SetHalfDoneHookForTests([](const char* moment) {
        if (std::strcmp(moment, "decode") == 0 && ++decoded == 3)
            _break_background_thread = true;
    });
    const std::string xml = R022({Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c"), Named("d.pdf", "d")});
    const ImportOutcome laned = Run("cancel-laned", xml, true, nullptr, 0);
    _break_background_thread = false;
    decoded = 0;
    const ImportOutcome atOnce = Run("cancel-at-once", xml, false, nullptr, 0);
    SetHalfDoneHookForTests(nullptr);
    _break_background_thread = false;
    EXPECT_TRUE(laned.imported);
    EXPECT_EQ(laned.documents, (std::vector<std::string>{"0000/1/a.pdf id-a.pdf", "0000/1/b.pdf id-b.pdf"}));
    EXPECT_EQ(laned.files, (std::vector<std::string>{"0000/1/a.pdf", "0000/1/b.pdf"}));
    EXPECT_EQ(laned.traces, atOnce.traces);
    EXPECT_EQ(laned.documents, atOnce.documents);
    for (const std::string& f : FilesBelow(fs::path(WideToUtf8(GetTempFolder()))))
        EXPECT_EQ(f.find("import-"), std::string::npos) << f;
}

// The threads of the process other than the executor's: those the code under test would own.
std::size_t ThreadsOutsideTheExecutor()
{
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name != Executor::kThreadName;
    }
    return count;
}

// An import cancelled while files of several pieces are decoded: its decoding ran as tasks of the
// executor, it started no thread of its own, and none of its tasks is left once it returns.
TEST_F(PlacingLaneTest, CancelledImportOfLargeFilesLeavesNoThreadOrTaskBehind)
{
    std::vector<Doc> docs;
    for (int i = 0; i < 3; ++i) {
        std::string body(std::size_t{1} << 20, '\0');
        for (std::size_t at = 0; at < body.size(); ++at)
            body[at] = static_cast<char>((at * 7 + static_cast<std::size_t>(i)) % 253);
        docs.push_back(Named("large" + std::to_string(i) + ".pdf", body));
    }
    // Cancelled as the second file is decoded.
    static std::size_t during = 0, decoded = 0;
    during = decoded = 0;
    SetHalfDoneHookForTests([](const char* moment) {
        if (std::strcmp(moment, "decode") != 0 || ++decoded != 2)
            return;
        during = ThreadsOutsideTheExecutor();
        _break_background_thread = true;
    });
    // A thread the executor starts during the import bears the process's name until it names
    // itself: every one is started first, so that none is taken for the import's own.
    {
        std::mutex mutex;
        std::condition_variable all;
        unsigned arrived = 0;
        const unsigned threads = Executor::Shared().Threads();
        for (unsigned i = 0; i < threads; ++i)
            ASSERT_TRUE(Executor::Shared().Post([&] {
                std::unique_lock lock(mutex);
                if (++arrived == threads)
                    all.notify_all();
                all.wait(lock, [&] { return arrived == threads; });
            }));
        ASSERT_TRUE(Executor::Shared().WaitIdle(std::chrono::minutes(1)));
    }
    const std::uint64_t posted = Executor::Shared().Posted();
    const std::size_t before = ThreadsOutsideTheExecutor();
    const ImportOutcome out = Run("cancel-large", R022(docs), true, nullptr, 0);
    SetHalfDoneHookForTests(nullptr);
    _break_background_thread = false;
    EXPECT_GT(Executor::Shared().Posted(), posted) << "the decoding ran as tasks of the executor";
    EXPECT_EQ(during, before) << "no thread of the import's own";
    EXPECT_EQ(ThreadsOutsideTheExecutor(), before);
    // A task ends a moment after it lets its owner go: waited for, none is left running.
    EXPECT_TRUE(Executor::Shared().WaitIdle(std::chrono::minutes(1))) << "a task of the import is left";
    EXPECT_EQ(out.documents, (std::vector<std::string>{"0000/1/large0.pdf id-large0.pdf"}));
    for (const std::string& f : FilesBelow(fs::path(WideToUtf8(GetTempFolder()))))
        EXPECT_EQ(f.find("import-"), std::string::npos) << f;
}

// Decoding, placing ahead and digests are tasks of one executor that never wait for each other:
// on one thread or two, an import of large and small files ends as it does on the executor's
// threads, with the same documents and files.
TEST_F(PlacingLaneTest, ImportOfLargeAndSmallFilesEndsAlikeOnOneThreadOrTwo)
{
    std::vector<Doc> docs;
    for (int i = 0; i < 24; ++i) {
        std::string body(i % 6 == 0 ? (std::size_t{3} << 19) + static_cast<std::size_t>(i) : 100u + i, '\0');
        for (std::size_t at = 0; at < body.size(); ++at)
            body[at] = static_cast<char>((at * 13 + static_cast<std::size_t>(i)) % 251);
        docs.push_back(Named("file" + std::to_string(i) + ".pdf", body));
    }
    const std::string xml = R022(docs);
    const unsigned threads = Executor::Shared().Threads();
    const ImportOutcome shared = Run("threads-shared", xml, true, nullptr, 0);
    ASSERT_TRUE(shared.imported);
    ASSERT_EQ(shared.documents.size(), docs.size());
    for (const unsigned executorThreads : {1u, 2u}) {
        SCOPED_TRACE(executorThreads);
        Executor::Shared().SetThreads(executorThreads);
        const ImportOutcome few = Run("threads-" + std::to_string(executorThreads), xml, true, nullptr, 0);
        Executor::Shared().SetThreads(threads);
        EXPECT_TRUE(few.imported);
        EXPECT_EQ(few.documents, shared.documents);
        EXPECT_EQ(few.files, shared.files);
        EXPECT_EQ(few.traces, shared.traces);
    }
}

// A task of the decoding, the placing lane or the digest lane that throws fails its owner: the
// import stops with the failure as for a body that could not be written, and says what the task
// was doing, rather than waiting for ever for the task's work.
TEST_F(PlacingLaneTest, TaskThatThrowsStopsTheImportWithItsFailure)
{
    // Large files are decoded in pieces on the decoding's tasks and hashed on the digest lane's;
    // the small ones go on the placing lane.
    std::vector<Doc> docs;
    for (int i = 0; i < 12; ++i) {
        std::string body(i % 6 == 0 ? std::size_t{3} << 19 : 100u + i, '\0');
        for (std::size_t at = 0; at < body.size(); ++at)
            body[at] = static_cast<char>((at * 11 + static_cast<std::size_t>(i)) % 247);
        docs.push_back(Named("file" + std::to_string(i) + ".pdf", body));
    }
    const std::string xml = R022(docs);
    // The import waits at its second body until a task of the owner has thrown: by then one of each
    // has been posted, and the import must not finish before the failure.
    static taskfault::FailingTasks* failing = nullptr;
    static int bodies = 0;
    SetHalfDoneHookForTests([](const char* moment) {
        if (std::strcmp(moment, "decode") == 0 && ++bodies == 2)
            EXPECT_TRUE(failing->WaitFired(std::chrono::seconds(120))) << "no task of the owner ran";
    });
    for (const char* owner : {"DecodeWorkers", "PlacingLane", "Md5Workers"}) {
        SCOPED_TRACE(owner);
        taskfault::FailingTasks fault(owner);
        failing = &fault;
        bodies = 0;
        ImportOutcome out;
        taskfault::RunBounded([&] { out = Run(std::string("failing-") + owner, xml, true, nullptr, 0); },
                              std::chrono::minutes(3));
        failing = nullptr;
        EXPECT_FALSE(out.imported);
        const std::wstring reason = L": содержимое файла (hcsdo:DocCopyBinaryText) не записано во временную папку "
                                    L"«<decoding>» (" +
                                    GetSystemErrorText(ENOMEM) + L").";
        EXPECT_TRUE(out.stop.size() > reason.size() &&
                    out.stop.compare(out.stop.size() - reason.size(), reason.size(), reason) == 0)
            << WideToUtf8(out.stop);
        EXPECT_LT(out.documents.size(), docs.size());
        const std::string logged = std::string("ERROR! ") + owner + ": a task failed while ";
        EXPECT_TRUE(std::any_of(out.traces.begin(), out.traces.end(), [&](const std::string& line) {
            return line.rfind(logged, 0) == 0;
        })) << "the log says what the task was doing";
    }
    SetHalfDoneHookForTests(nullptr);
    // Nothing of a failed import stays in the temporary folder, and the next import runs whole.
    for (const std::string& f : FilesBelow(fs::path(WideToUtf8(GetTempFolder()))))
        EXPECT_EQ(f.find("import-"), std::string::npos) << f;
    const ImportOutcome after = Run("after-failures", xml, true, nullptr, 0);
    EXPECT_TRUE(after.imported) << WideToUtf8(after.stop);
    EXPECT_EQ(after.documents.size(), docs.size());
}

// ---- The lanes beside the import: digests and files taken apart from the reading ----

// The digests of small files are taken on a lane of their own: each ticket gives its own file's
// digest, in any pattern of asking, and a file decoded in pieces is hashed by the decoding itself.
TEST(DigestLane, EachTicketGivesItsOwnFilesDigest)
{
    auto md5 = [](const std::string& bytes) {
        MD5 m;
        m.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
        return m.Finalize().HexDigest();
    };
    auto copy = [](const std::string& bytes) {
        auto* p = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
        std::memcpy(p, bytes.data(), bytes.size());
        return p;
    };
    DigestLane lane;
    std::vector<std::string> files;
    std::vector<std::uint64_t> tickets;
    for (int i = 0; i < 40; ++i) {
        files.push_back(std::string(static_cast<std::size_t>(i) * 97 + 1, static_cast<char>('a' + i % 26)));
        tickets.push_back(lane.Give(copy(files.back()), files.back().size()));
        ASSERT_NE(tickets.back(), 0u);
    }
    std::string hex;
    EXPECT_TRUE(lane.Take(tickets[9], true, hex));
    EXPECT_EQ(hex, md5(files[9]));
    EXPECT_FALSE(lane.Take(tickets[4], true, hex)) << "a ticket before one taken is forgotten";
    for (std::size_t i : {10, 11, 20, 39}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(lane.Take(tickets[i], true, hex));
        EXPECT_EQ(hex, md5(files[i]));
    }
    // More than the lane holds at once stays the caller's.
    const std::string large(std::size_t{33} << 20, 'x');
    unsigned char* bytes = copy(large);
    EXPECT_EQ(lane.Give(bytes, large.size()), 0u);
    std::free(bytes);

    // Through the decoding: a file of one piece and one of several go to the lane, which the
    // decoding waits for only while it holds more than it may (here 12 files of 3 MiB in a row).
    const fs::path out = fs::path(WideToUtf8(GetTempFolder())) / "lane.bin";
    std::vector<std::pair<std::uint64_t, std::string>> given;
    for (const std::size_t size : {std::size_t{3000}, std::size_t{3} << 20}) {
        for (int copy = 0; copy < (size < 4096 ? 1 : 12); ++copy) {
            SCOPED_TRACE(size);
            std::string content(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                content[i] = static_cast<char>((i + static_cast<std::size_t>(copy)) * 131 % 251);
            const std::string text =
                Base64Encode(reinterpret_cast<const unsigned char*>(content.data()), content.size());
            MD5 digest;
            std::uint64_t ticket = 0;
            ASSERT_TRUE(DecodeBase64ToFile(
                text.size(), [&text](std::uint64_t at, std::size_t, std::string&) { return text.data() + at; },
                Utf8ToWide(out.string()), &digest, false, &lane, &ticket));
            EXPECT_EQ(ReadBytes(out), content);
            ASSERT_NE(ticket, 0u);
            EXPECT_EQ(digest.Finalize().HexDigest(), md5("")) << "the lane took the digest, not the decoding";
            given.emplace_back(ticket, md5(content));
        }
    }
    for (const auto& [ticket, expected] : given) {
        SCOPED_TRACE(ticket);
        ASSERT_TRUE(lane.Take(ticket, true, hex));
        EXPECT_EQ(hex, expected);
    }
    fs::remove(out);
}

// A file of several pieces that fails part-way (a piece that is no base64 or cannot be read, a
// full disk) fails alone: its file is gone, no digest is given for it, every decoded piece goes
// back to the workers, and the same workers decode the next file to its own bytes and digest.
TEST(DecodeWorkers, FileThatFailsPartWayReleasesEveryPieceAndTheNextOneDecodes)
{
    constexpr std::size_t kPiece = std::size_t{512} << 10;   // base64 characters a piece
    auto md5 = [](const std::string& bytes) {
        MD5 m;
        m.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
        return m.Finalize().HexDigest();
    };
    std::string content(std::size_t{3} << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 % 251);
    const std::string good = Base64Encode(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    struct Case {
        const char* label;
        std::size_t badAt;        // where the text is changed (npos: nowhere)
        char bad;                 // into this
        std::size_t unreadable;   // the piece that cannot be read (npos: none)
        rlim_t limit;             // file-size limit while the file is written (0: none)
        bool laned;               // the digest taken on a lane
    };
    constexpr std::size_t kNone = std::string::npos;
    const Case cases[] = {
        {"NoBase64InTheThirdPiece", 2 * kPiece + 1000, '!', kNone, 0, true},
        {"PaddingEndsTheSecondPiece", 2 * kPiece - 1, '=', kNone, 0, false},
        {"FourthPieceUnreadable", kNone, 0, 3, 0, true},
        {"DiskFullAfterTheFirstPieces", kNone, 0, kNone, rlim_t{1} << 20, true},
        {"DiskFullWithoutLane", kNone, 0, kNone, rlim_t{1} << 20, false},
    };
    const fs::path out = fs::path(WideToUtf8(GetTempFolder())) / "workers.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DecodeWorkers workers(3);
        {
            DigestLane lane(&workers);
            std::string text = good;
            if (c.badAt != kNone)
                text[c.badAt] = c.bad;
            const Base64Source source = [&](std::uint64_t at, std::size_t, std::string&) -> const char* {
                return at / kPiece == c.unreadable ? nullptr : text.data() + at;
            };
            MD5 digest;
            std::uint64_t ticket = 1;
            {
                const std::optional<FileSizeLimit> limited =
                    c.limit ? std::optional<FileSizeLimit>(std::in_place, c.limit) : std::nullopt;
                EXPECT_FALSE(DecodeBase64ToFile(text.size(), source, Utf8ToWide(out.string()), &digest, false,
                                                c.laned ? &lane : nullptr, &ticket, &workers));
            }
            EXPECT_FALSE(fs::exists(out));
            EXPECT_EQ(ticket, 0u) << "no digest for a failed file";
            if (!c.laned)
                EXPECT_EQ(workers.Lent(), 0u) << "pieces kept after the failure";

            const Base64Source whole = [&](std::uint64_t at, std::size_t, std::string&) { return good.data() + at; };
            MD5 next;
            ASSERT_TRUE(DecodeBase64ToFile(good.size(), whole, Utf8ToWide(out.string()), &next, false,
                                           c.laned ? &lane : nullptr, &ticket, &workers));
            EXPECT_EQ(ReadBytes(out), content);
            std::string hex = next.Finalize().HexDigest();
            if (c.laned) {
                ASSERT_NE(ticket, 0u);
                ASSERT_TRUE(lane.Take(ticket, true, hex));
            }
            EXPECT_EQ(hex, md5(content));
        }
        // The lane has given back whatever it held.
        EXPECT_EQ(workers.Lent(), 0u);
        fs::remove(out);
    }
}

// The placing lane decodes, writes, hashes and moves each file it is given: written ahead by its
// threads when they came to the body first, else by the one who wants the answer; either way the
// answer is the file's own. A taken name is refused and the written file stays under its own name;
// a file that cannot be written is gone and nothing is moved. Two files may be on their way at
// once, as in an import, and nothing written ahead stays once the lane is gone.
TEST(PlacingLane, EachFileGetsItsOwnAnswerWhoeverDoesTheWork)
{
    const fs::path folder = fs::path(WideToUtf8(GetTempFolder())) / "placing-lane";
    fs::remove_all(folder);
    fs::create_directories(folder / "decoded");
    fs::create_directories(folder / "placed");
    // The bodies of a file as the import leaves them there, and one that is no base64.
    const std::size_t kBodies = 8;
    std::vector<std::string> contents;
    std::string xml = "<r>";
    for (std::size_t i = 0; i < kBodies; ++i) {
        contents.push_back("body " + std::to_string(i) + std::string(i * 97, static_cast<char>('a' + i)));
        xml += "<hcsdo:DocCopyBinaryText>" + B64(contents.back()) + "</hcsdo:DocCopyBinaryText>";
    }
    xml += "<hcsdo:DocCopyBinaryText>QUJD!!!!</hcsdo:DocCopyBinaryText></r>";
    const fs::path path = folder / "bodies.xml";
    WriteBytes(path, xml);
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    ImportBodies bodies;
    std::string error;
    ASSERT_TRUE(LoadImportDocument(Utf8ToWide(path.string()), doc, bodies, error)) << error;
    std::vector<ImportBodies::Range> ranges;
    for (const XMLElement* e = doc.FirstChildElement()->FirstChildElement(); e; e = e->NextSiblingElement()) {
        ranges.emplace_back();
        ASSERT_TRUE(bodies.Find(ImportFirstChildValue(e), ranges.back()));
        ASSERT_TRUE(ImportBodies::IsSmall(ranges.back()));
    }
    ASSERT_EQ(ranges.size(), kBodies + 1);

    DigestLane digests;
    std::optional<PlacingLane> lane;
    auto write = [&](const std::string& name, std::size_t body) {
        return lane->Write((folder / "decoded" / name).string(), &bodies, ranges[body], &digests);
    };
    auto digestOf = [&](const PlaceResult& r) {
        std::string hex = r.digest;
        if (r.digestTicket)
            EXPECT_TRUE(digests.Take(r.digestTicket, true, hex));
        return hex;
    };
    WriteBytes(folder / "placed" / "taken.pdf", "there before");
    struct Case {
        std::string name;
        bool move;
        int moved;
        FileWriteFailure::Step failed;
    };
    const Case cases[] = {
        {"placed.pdf", true, 0, FileWriteFailure::kNone},
        {"written.pdf", false, -1, FileWriteFailure::kNone},
        {"taken.pdf", true, EEXIST, FileWriteFailure::kNone},
        {"no-such-folder/x.pdf", true, -1, FileWriteFailure::kOpen},
        {"no-base64.pdf", true, -1, FileWriteFailure::kDecode},
    };
    auto check = [&](const Case& c, const std::string& bytes, const PlaceResult& r) {
        ASSERT_EQ(r.failure.step, c.failed);
        EXPECT_EQ(r.moved, c.moved);
        if (c.failed != FileWriteFailure::kNone) {
            EXPECT_EQ(r.failure.error, c.failed == FileWriteFailure::kOpen ? ENOENT : 0);
            EXPECT_FALSE(fs::exists(folder / "decoded" / c.name));
            EXPECT_FALSE(fs::exists(folder / "placed" / c.name));
            return;
        }
        EXPECT_EQ(digestOf(r), Md5Of(bytes));
        const fs::path decoded = folder / "decoded" / c.name;
        const fs::path placed = folder / "placed" / c.name;
        EXPECT_EQ(ReadBytes(c.moved == 0 ? placed : decoded), bytes);
        EXPECT_EQ(fs::exists(decoded), c.moved != 0);
        fs::remove(c.moved == 0 ? placed : decoded);
    };
    // Many rounds, each with a lane of its own that writes ahead from its first body on, each
    // file's place given and its answer wanted at once or after a while, one file at a time and
    // two at once, so that both the lane's threads and the waiting side write files.
    for (int round = 0; round < 200; ++round) {
        lane.emplace();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const Case& next = cases[(i + 1) % std::size(cases)];
            SCOPED_TRACE(c.name + " round " + std::to_string(round));
            // The body of each case: one of the file's, or the one that is no base64.
            auto body = [&](const Case& which, std::size_t at) {
                return which.failed == FileWriteFailure::kDecode ? kBodies : at % kBodies;
            };
            const std::size_t first = body(c, static_cast<std::size_t>(round) + i);
            const std::size_t then = body(next, static_cast<std::size_t>(round) + i + 1);
            const std::string bytes = first < kBodies ? contents[first] : "";
            const std::string nextBytes = then < kBodies ? contents[then] : "";
            const std::uint64_t ticket = write(c.name, first);
            if (round % 5 == 2 && i == 0 && first + 1 < kBodies) {
                // The bodies after the first are written before anyone asks for them.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (fs::is_empty(folder / "decoded") && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_FALSE(fs::is_empty(folder / "decoded"));
            }
            if (round % 3 == 1)
                std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 20));
            if (c.move)
                lane->Move(ticket, folder / "placed" / c.name);
            if (round % 2 == 0) {
                check(c, bytes, lane->Wait(ticket));
                continue;
            }
            // The next file is written while this one is on its way.
            const std::uint64_t second = write(next.name, then);
            check(c, bytes, lane->Wait(ticket));
            if (next.move)
                lane->Move(second, folder / "placed" / next.name);
            check(next, nextBytes, lane->Wait(second));
        }
        lane.reset();
        EXPECT_TRUE(fs::is_empty(folder / "decoded")) << testing::PrintToString(FilesBelow(folder / "decoded"));
    }
    EXPECT_EQ(ReadBytes(folder / "placed" / "taken.pdf"), "there before");
    fs::remove_all(folder);
}

}   // namespace
