// Exports that cannot be completed: unreadable documents, documents that cannot be placed,
// texts from the model that would lead out of the work folder, an output that cannot be
// written, and a cancelled export. None of them leaves a file, a temporary file or a work folder,
// and an older file at the target stays as it was.
#include "ExportTestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <climits>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "TaskFault.h"
#include "exchange/ExportFailure.h"
#include "platform/DebugOutput.h"
#include "support/FileSizeLimit.h"

namespace exporttest {
namespace {

constexpr const char* kPrevious = "the previous export";

class ExportFailures : public ExportFixture {
protected:
    fs::path Target(bool zip) const { return out / (zip ? "dossier.ZIP" : "dossier.XML"); }

    void Run(bool zip)
    {
        WriteFile(Target(zip), kPrevious);
        zip ? RunZip(Target(zip)) : RunXml(Target(zip));
    }

    // Nothing of the export is left, and the older file is untouched.
    void ExpectNothingLeft(bool zip)
    {
        EXPECT_EQ(ReadFile(Target(zip)), kPrevious);
        EXPECT_EQ(Names(out), std::vector<std::string>{Target(zip).filename().string()});
        EXPECT_TRUE(WorkFolders().empty()) << "the work folder is removed";
    }

    std::wstring Full(const std::string& rel) const { return Utf8ToWide((project / rel).string()); }
};

// ---- Documents whose file cannot be exported as it is ----

struct BrokenCase {
    const char* name;
    void (*breakFile)(const fs::path& file);
    std::wstring reason;
};

const BrokenCase kBroken[] = {
    {"Missing", [](const fs::path& f) { fs::remove(f); }, SystemText(ENOENT)},
    // Permissions do not stop root: a folder or a dangling link in the file's place does.
    {"FolderInItsPlace",
     [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
     },
     SystemText(EISDIR)},
    {"DanglingLink",
     [](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink("gone.pdf", f);
     },
     SystemText(ENOENT)},
    {"Fifo",
     [](const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
     },
     kReasonNotAFile},
    // A sparse file: its size is all that is looked at.
    {"TwoGiB", [](const fs::path& f) { fs::resize_file(f, std::uintmax_t{1} << 31); }, kReasonTooLarge},
    // A kernel attribute file says 4096 bytes and gives a few.
    {"ShortRead",
     [](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink("/sys/devices/system/cpu/online", f);
     },
     kReasonShortRead},
};

class BrokenDocument : public ExportFailures, public ::testing::WithParamInterface<std::tuple<BrokenCase, bool>> {};

TEST_P(BrokenDocument, ExportFailsNamingTheDocument)
{
    const auto& [c, zip] = GetParam();
    if (std::string(c.name) == "ShortRead") {
        struct stat st {};
        if (::stat("/sys/devices/system/cpu/online", &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 64)
            GTEST_SKIP() << "no kernel attribute file that reads short";
    }
    c.breakFile(project / "sub/form.pdf");
    Run(zip);

    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, DocumentFailureText("form.pdf", Full("sub/form.pdf"), c.reason));
    EXPECT_EQ(boxes[0].caption, _AppTitle);
    EXPECT_EQ(boxes[0].flags, unsigned(MB_ICONERROR));
    EXPECT_TRUE(boxes[0].owned);
    ExpectNothingLeft(zip);
    EXPECT_FALSE(_background_thread_active.load());
}

INSTANTIATE_TEST_SUITE_P(Export, BrokenDocument, ::testing::Combine(::testing::ValuesIn(kBroken), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<BrokenCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Zip" : "Embedded");
                         });

// ---- Texts from the model that would lead out of the project or the work folder ----

struct UnsafeCase {
    const char* name;
    bool zip;
    const char* document;   // one _Document of submission 0001
    const char* fileName;
    const char* file;   // as the box names it: relative to the project folder, or as stored
    bool stored;        // file is the stored text itself
    std::wstring reason;
};

const UnsafeCase kUnsafe[] = {
    {"PathUpEmbedded", false,
     R"(<_Document FileName="out.pdf" code="1001" CreationDate="2024-03-05" SubSequence="0001" FilePath="../outside.pdf"/>)",
     "out.pdf", "../outside.pdf", true, kReasonUnsafePath},
    {"PathUpZip", true,
     R"(<_Document FileName="out.pdf" code="1001" CreationDate="2024-03-05" SubSequence="0001" FilePath="../outside.pdf"/>)",
     "out.pdf", "../outside.pdf", true, kReasonUnsafePath},
    {"PathUpInsideEmbedded", false,
     R"(<_Document FileName="out.pdf" code="1001" CreationDate="2024-03-05" SubSequence="0001" FilePath="sub/../../outside.pdf"/>)",
     "out.pdf", "sub/../../outside.pdf", true, kReasonUnsafePath},
    {"PathUpInsideZip", true,
     R"(<_Document FileName="out.pdf" code="1001" CreationDate="2024-03-05" SubSequence="0001" FilePath="sub/../../outside.pdf"/>)",
     "out.pdf", "sub/../../outside.pdf", true, kReasonUnsafePath},
    // A document is never left out without a word, and a name that could not come back is not written.
    {"NoCreationDateEmbedded", false,
     R"(<_Document FileName="form.pdf" code="1001" SubSequence="0001" FilePath="sub/form.pdf"/>)", "form.pdf", "", true,
     kReasonNoCreationDate},
    {"EmptyCreationDateZip", true,
     R"(<_Document FileName="form.pdf" code="1001" CreationDate="" SubSequence="0001" FilePath="sub/form.pdf"/>)",
     "form.pdf", "", true, kReasonNoCreationDate},
    {"NameWithBackslashEmbedded", false,
     R"(<_Document FileName="a\b.pdf" code="1001" CreationDate="2024-03-05" SubSequence="0001" FilePath="sub/form.pdf"/>)",
     "a\\b.pdf", "", true, kReasonUnsafeName},
    {"NameWithControlCharacterZip", true,
     R"(<_Document FileName="a&#9;b.pdf" code="1001" CreationDate="2024-03-05" SubSequence="0001" FilePath="sub/form.pdf"/>)",
     "a\tb.pdf", "", true, kReasonUnsafeName},
    {"SubmissionUpZip", true,
     R"(<_Document FileName="form.pdf" code="1001" CreationDate="2024-03-05" SubSequence="1/../../../../escaped" FilePath="sub/form.pdf"/>)",
     "form.pdf", "sub/form.pdf", false, kReasonUnsafeSubmission},
};

class UnsafeText : public ExportFailures, public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeText, RefusedWithoutTouchingAnythingOutside)
{
    const UnsafeCase& c = GetParam();
    WriteFile(base / "outside.pdf", "not the project's");
    LoadDossier((std::string(R"(<root><modul name="m"><Item code="1001" name="Без номера">)") + c.document +
                 "</Item></modul></root>")
                    .c_str());
    Run(c.zip);

    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, DocumentFailureText(c.fileName, c.stored ? Utf8ToWide(c.file) : Full(c.file), c.reason));
    ExpectNothingLeft(c.zip);
    EXPECT_EQ(ReadFile(base / "outside.pdf"), "not the project's");
    EXPECT_FALSE(fs::exists(fs::path(WideToUtf8(GetTempFolder())).parent_path() / "escaped"));
    EXPECT_FALSE(fs::exists(base / "escaped"));
}

INSTANTIATE_TEST_SUITE_P(Export, UnsafeText, ::testing::ValuesIn(kUnsafe),
                         [](const ::testing::TestParamInfo<UnsafeCase>& info) { return std::string(info.param.name); });

// ---- A document whose file cannot be placed into the archive's folder tree ----

struct PlacingCase {
    const char* name;
    const char* documents;   // the first is placed and blocks the second
    std::wstring box;        // the placing's own box
    const char* failed;      // the document the export names
    const char* file;
};

const PlacingCase kPlacing[] = {
    {"SubmissionFolderIsAFile",
     R"(<_Document FileName="y.pdf" code="1" CreationDate="d" FilePath="blocks/0001"/>
        <_Document FileName="form.pdf" code="1" CreationDate="d" SubSequence="0001" FilePath="sub/form.pdf"/>)",
     L"Не могу экспортировать файл во временную папку!", "form.pdf", "sub/form.pdf"},
    {"ModuleFolderIsAFile",
     R"(<_Document FileName="y.pdf" code="1" CreationDate="d" FilePath="blocks/3"/>
        <_Document FileName="3b.pdf" code="1" CreationDate="d" FilePath="sub/form.pdf"/>)",
     L"Не могу скопировать файл во временную папку!", "3b.pdf", "sub/form.pdf"},
    {"SubstanceFolderIsAFile",
     R"(<_Document FileName="y.pdf" code="1" CreationDate="d" FilePath="blocks/a1"/>
        <_Document FileName="form.pdf" code="1" CreationDate="d" API="Парацетамол,Фарм" FilePath="sub/form.pdf"/>)",
     L"Не могу скопировать файл во временную папку!", "form.pdf", "sub/form.pdf"},
};

class UnplacedDocument : public ExportFailures, public ::testing::WithParamInterface<PlacingCase> {};

TEST_P(UnplacedDocument, PlacingBoxThenTheExportFailsNamingTheDocument)
{
    const PlacingCase& c = GetParam();
    for (const char* blocker : {"blocks/0001", "blocks/3", "blocks/a1"})
        WriteFile(project / blocker, "blocker");
    LoadDossier((std::string(R"(<root><modul name="m"><Item code="1" name="Без номера">)") + c.documents +
                 "</Item></modul></root>")
                    .c_str());
    Run(true);

    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, c.box);
    EXPECT_EQ(boxes[0].caption, _AppTitle);
    EXPECT_EQ(boxes[0].flags, unsigned(MB_ICONERROR));
    EXPECT_TRUE(boxes[0].owned);
    EXPECT_EQ(boxes[1].text, DocumentFailureText(c.failed, Full(c.file), kReasonNotPlaced));
    ExpectNothingLeft(true);
}

INSTANTIATE_TEST_SUITE_P(Export, UnplacedDocument, ::testing::ValuesIn(kPlacing),
                         [](const ::testing::TestParamInfo<PlacingCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The output ----

TEST_F(ExportFailures, TargetFolderMissingIsReported)
{
    for (bool zip : {false, true}) {
        const fs::path target = out / "missing" / (zip ? "a.ZIP" : "a.XML");
        zip ? RunZip(target) : RunXml(target);
        const std::vector<RecordedBox> boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u) << zip;
        EXPECT_EQ(boxes[0].text, OutputFailureText(Utf8ToWide(target.string()), SystemText(ENOENT)));
        EXPECT_TRUE(WorkFolders().empty());
        std::lock_guard lock(services.mutex);
        services.boxes.clear();
    }
    EXPECT_TRUE(Names(out).empty());
}

// The ZIP command's work folder cannot be made: root is not stopped by permissions, but no one
// makes a folder whose path is longer than the system allows. The temporary folder is put just
// short of that length.
TEST_F(ExportFailures, WorkFolderThatCannotBeMadeIsReportedAndNothingStarts)
{
    const std::string saved = std::getenv("TMPDIR");
    const fs::path deep = base / "deep";
    fs::create_directory(deep);
    std::string path = deep.string();
    const std::string level(200, 'd');
    // velmora-<uid>/ must still fit, velmora-<uid>/TF-XXXXXX must not.
    const std::size_t own = ("/velmora-" + std::to_string(::geteuid())).size();
    while (path.size() + 1 + level.size() + own < PATH_MAX - 1) {
        const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        ASSERT_EQ(::mkdirat(dir, level.c_str(), 0700), 0);
        ::close(dir);
        path += "/" + level;
    }
    const std::size_t pad = PATH_MAX - 2 - own - path.size();
    if (pad > 0) {
        ASSERT_EQ(::mkdir((path + "/" + std::string(pad - 1, 'p')).c_str(), 0700), 0);
        path += "/" + std::string(pad - 1, 'p');
    }
    ::setenv("TMPDIR", path.c_str(), 1);
    _ExportMode = 1;
    SetFileDialogResponder([this](const FileDialogRequest&) {
        return FileDialogResult{true, {Utf8ToWide((out / "a.ZIP").string())}};
    });
    ExportZIPCommand();
    const std::string temp = WideToUtf8(GetTempFolder());
    ::setenv("TMPDIR", saved.c_str(), 1);

    ASSERT_EQ(temp, path + "/velmora-" + std::to_string(::geteuid()) + "/") << "the temporary folder is the deep one";
    EXPECT_FALSE(_background_thread_active.load()) << "no job starts";
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"Невозможно создать временную папку для ZIP архива\n" + SystemText(ENAMETOOLONG));
    EXPECT_EQ(boxes[0].caption, L"Error");
    EXPECT_EQ(boxes[0].flags, unsigned(MB_ICONERROR));
    EXPECT_FALSE(boxes[0].owned);
    EXPECT_TRUE(Names(out).empty());
}

// Exit code bits of the unprivileged child below.
enum : int {
    kChildNoFailure = 1,
    kChildWrongBox = 2,
    kChildFileChanged = 4,
    kChildWorkFolderLeft = 8,
    kChildCannotDrop = 64,
};

TEST_F(ExportFailures, TargetFolderWithoutWritePermissionKeepsTheOldFile)
{
    // Permissions bind only an ordinary user and the tests may run as root: the export runs in a
    // child process that is such a user. Its project lies outside the private temporary folder,
    // which no other user may enter; the old file may be written by the child, so that only the
    // folder's own mode stops the export.
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    std::string tmpl = "/tmp/velmora-export-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path shared = tmpl;
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::copy(project, shared / "project", fs::copy_options::recursive);
    const fs::path locked = shared / "locked";
    fs::create_directory(locked);
    for (const char* name : {"dossier.XML", "dossier.ZIP"}) {
        WriteFile(locked / name, kPrevious);
        fs::permissions(locked / name, fs::perms::all);
    }
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    if (!root)
        fs::permissions(locked, fs::perms::owner_write, fs::perm_options::remove);
    _ProjectFolder = Utf8ToWide((shared / "project").string() + "/");

    for (bool zip : {false, true}) {
        const fs::path target = locked / (zip ? "dossier.ZIP" : "dossier.XML");
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // No test assertions in the child: it reports through its exit code.
            if (root && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0))
                ::_exit(kChildCannotDrop);
            int result = 0;
            std::string work = "/tmp/velmora-work-XXXXXX";
            if (zip) {
                if (!::mkdtemp(work.data()))
                    ::_exit(kChildCannotDrop);
                ExportZIP(Utf8ToWide(target.string()), Utf8ToWide(work + "/"), Utf8ToWide(work + "/index.xml"));
                if (fs::exists(work))
                    result |= kChildWorkFolderLeft;
            } else if (ExportXMLFile(Utf8ToWide(target.string()), L"") != ExportResult::Failed) {
                result |= kChildNoFailure;
            }
            if (services.boxes.size() != 1 ||
                services.boxes[0].text != OutputFailureText(Utf8ToWide(target.string()), SystemText(EACCES)))
                result |= kChildWrongBox;
            if (ReadFile(target) != kPrevious)
                result |= kChildFileChanged;
            ::_exit(result);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int result = WEXITSTATUS(status);
        ASSERT_NE(result, kChildCannotDrop) << "the child cannot become an ordinary user";
        EXPECT_EQ(result & kChildNoFailure, 0) << "the export fails, zip " << zip;
        EXPECT_EQ(result & kChildWrongBox, 0) << "one box says which file could not be written, zip " << zip;
        EXPECT_EQ(result & kChildFileChanged, 0) << "the old file keeps its content, zip " << zip;
        EXPECT_EQ(result & kChildWorkFolderLeft, 0) << "the work folder goes";
    }
    EXPECT_EQ(Names(locked), (std::vector<std::string>{"dossier.XML", "dossier.ZIP"}));
    for (const char* name : {"dossier.XML", "dossier.ZIP"})
        EXPECT_EQ(ReadFile(locked / name), kPrevious);
    std::error_code ec;
    fs::permissions(locked, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(shared, ec);
}

// A full disk, where the work folder lies or where the archive goes: the box names the archive the
// user chose and gives the system's reason, never a work file of the export's own or the
// library's English.
TEST_F(ExportFailures, FullDiskNamesTheChosenArchiveAndTheSystemsReason)
{
    const fs::path target = out / "dossier.ZIP";
    const std::wstring archive = Utf8ToWide(target.string());
    const auto exportZip = [&] {
        std::string work = WideToUtf8(GetTempFolder()) + "work-XXXXXX";
        if (!::mkdtemp(work.data()))
            return false;
        ExportZIP(archive, Utf8ToWide(work + "/"), Utf8ToWide(work + "/index.xml"));
        return !fs::exists(work);
    };

    // The work folder fills up with the document, the first file larger than the documents.
    {
        const FileSizeLimit full(1024);
        EXPECT_TRUE(exportZip()) << "the work folder goes";
    }
    std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, OutputFailureText(archive, SystemText(EFBIG)));
    EXPECT_TRUE(Names(out).empty());

    // The archive's folder is full: a file system of its own, filled up, in a child process.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // No test assertions in the child: it reports through its exit code.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(kChildCannotDrop);
        {
            std::ofstream filler(out / "filler", std::ios::binary);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
                filler.flush();
        }
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        int result = exportZip() ? 0 : kChildWorkFolderLeft;
        if (services.boxes.size() != 1 || services.boxes[0].text != OutputFailureText(archive, SystemText(ENOSPC))) {
            result |= kChildWrongBox;
            if (!services.boxes.empty())
                std::fprintf(stderr, "box: %s\n", WideToUtf8(services.boxes.back().text).c_str());
        }
        if (Names(out) != std::vector<std::string>{"filler"})
            result |= kChildFileChanged;
        ::_exit(result);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const int result = WEXITSTATUS(status);
    ASSERT_NE(result, kChildCannotDrop) << "the child cannot mount a file system of its own";
    EXPECT_EQ(result & kChildWrongBox, 0) << "the box names the archive and the system's reason";
    EXPECT_EQ(result & kChildFileChanged, 0) << "nothing of the export is left beside the archive";
    EXPECT_EQ(result & kChildWorkFolderLeft, 0) << "the work folder goes";
}

// ---- Tasks that fail ----

// A task of the output (writing, encoding, giving to the disk) or of the digests that throws fails
// the export as a write that failed would: one box names the file with the system's reason,
// nothing is left, and the log says what the task was doing, rather than waiting for ever.
TEST_F(ExportFailures, TaskThatThrowsEndsTheExportAsAFailedWrite)
{
    // Larger than the output's buffer, so that bodies go to the encoders and the writer.
    std::string large(std::size_t{6} << 20, '\0');
    for (std::size_t at = 0; at < large.size(); ++at)
        large[at] = static_cast<char>((at * 31 + at / 977) % 251);
    WriteFile(project / "0001/large.pdf", large);
    LoadDossier(R"(<root name="Регистрационное Досье"><modul name="Модуль 1">
      <Item code="1001" name="1.0 Сопроводительное письмо">
        <_Document FileInd="1" DocId="id-L" FileName="large.pdf" code="1001" CreationDate="2024-01-01" SubSequence="0001" OperationAtt="new" extention="pdf" FilePath="0001/large.pdf"/>
        <_Document FileInd="1" DocId="id-F" FileName="form.pdf" code="1001" CreationDate="2024-01-01" SubSequence="0001" OperationAtt="new" extention="pdf" FilePath="sub/form.pdf"/>
      </Item></modul></root>)");
    struct Case {
        const char* owner;
        bool zip;
    };
    for (const Case& c : {Case{"ExportOutput", false}, Case{"Md5Workers", false}, Case{"Md5Workers", true}}) {
        SCOPED_TRACE(std::string(c.owner) + (c.zip ? " ZIP" : " XML"));
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        WriteFile(Target(c.zip), kPrevious);
        const std::wstring target = Utf8ToWide(Target(c.zip).string());
        std::mutex mutex;
        std::string log;
        SetDebugOutputSink([&](std::string_view text) {
            std::lock_guard lock(mutex);
            log.append(text);
        });
        {
            taskfault::FailingTasks fault(c.owner);
            taskfault::RunBounded(
                [&] {
                    if (!c.zip) {
                        EXPECT_EQ(ExportXMLFile(target, L""), ExportResult::Failed);
                        return;
                    }
                    std::string work = WideToUtf8(GetTempFolder()) + "work-XXXXXX";
                    ASSERT_NE(::mkdtemp(work.data()), nullptr);
                    ExportZIP(target, Utf8ToWide(work + "/"), Utf8ToWide(work + "/index.xml"));
                    EXPECT_FALSE(fs::exists(work)) << "the work folder goes";
                },
                std::chrono::minutes(3));
        }
        SetDebugOutputSink({});
        const std::vector<RecordedBox> boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, OutputFailureText(target, SystemText(ENOMEM)));
        EXPECT_NE(log.find(std::string("ERROR! ") + c.owner + ": a task failed while "), std::string::npos)
            << "the log says what the task was doing";
        ExpectNothingLeft(c.zip);
        fs::remove(Target(c.zip));
    }
}

// ---- Packing ----

TEST_F(ExportFailures, PackingFailuresThrowAndWriteNothing)
{
    const fs::path folder = base / "pack";
    WriteFile(folder / "index.xml", "<x/>");
    // The archive's folder does not exist: the library can only find out when it writes.
    EXPECT_THROW(compressFolder(Utf8ToWide((base / "none" / "a.zip").string()), Utf8ToWide(folder.string() + "/")),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(base / "none"));
    // A directory in the archive's place cannot be opened as one.
    fs::create_directory(base / "dir.zip");
    EXPECT_THROW(compressFolder(Utf8ToWide((base / "dir.zip").string()), Utf8ToWide(folder.string() + "/")),
                 std::runtime_error);
    // An entry that cannot be read when the archive is written: the library's text is passed on
    // and the archive's file keeps what it had.
    fs::create_symlink("gone", folder / "dangling");
    WriteFile(base / "new.zip", "");
    try {
        compressFolder(Utf8ToWide((base / "new.zip").string()), Utf8ToWide(folder.string() + "/"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(base / "new.zip"), "");
    EXPECT_EQ(Names(base), (std::vector<std::string>{"dir.zip", "new.zip", "out", "pack", "project"}))
        << "no temporary file of the library is left";
}

// ---- Cancelling ----

// Window services that ask the job to stop at a given moment.
class CancellingServices : public RecordingServices {
public:
    enum When { HalfWayThroughTheWalk, WhenArchiving };
    explicit CancellingServices(When when) : when_(when) {}
    void SetProgressRange(int max) override
    {
        RecordingServices::SetProgressRange(max);
        range_ = max;
        if (max != 100)
            walkRange = max;
    }
    void SetProgressPos(int pos) override
    {
        RecordingServices::SetProgressPos(pos);
        if (range_ == walkRange && pos > walkMax)
            walkMax = pos;
        if (when_ == HalfWayThroughTheWalk && range_ == walkRange && pos * 2 >= range_)
            _break_background_thread = true;
    }
    void SetStatusText(int part, const std::wstring& text) override
    {
        RecordingServices::SetStatusText(part, text);
        if (when_ == WhenArchiving && text == L"Архивирование...")
            _break_background_thread = true;
    }

    int walkRange = -1;   // the range of the walk over the dossier (the dialog's 100 aside)
    int walkMax = 0;      // the furthest position of the walk

private:
    When when_;
    int range_ = 0;
};

TEST_F(ExportFailures, CancelledHalfWayLeavesNoFileAndNoWorkFolder)
{
    for (auto when : {CancellingServices::HalfWayThroughTheWalk, CancellingServices::WhenArchiving}) {
        for (bool zip : {false, true}) {
            if (when == CancellingServices::WhenArchiving && !zip)
                continue;
            CancellingServices cancelling(when);
            Run(zip);
            EXPECT_TRUE(_break_background_thread.load()) << "the cancel request came";
            EXPECT_TRUE(cancelling.boxes.empty()) << "a cancelled export says nothing";
            ExpectNothingLeft(zip);
            // The walk stopped half-way: the documents after the middle were never looked at.
            if (when == CancellingServices::HalfWayThroughTheWalk) {
                EXPECT_GT(cancelling.walkMax, 0);
                EXPECT_LT(cancelling.walkMax, cancelling.walkRange);
            }
            fs::remove(Target(zip));
        }
    }
}

}   // namespace
}   // namespace exporttest
