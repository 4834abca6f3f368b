// The exported document byte for byte in both modes, the archive's entries, the dialogs of the
// two commands, and documents that go through the export whole (large, binary, empty).
#include "ExportTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <random>

#include "foundation/Base64.h"
#include "foundation/Executor.h"
#include "foundation/Log.h"
#include "foundation/Md5.h"

namespace exporttest {
namespace {

// The header the default properties give, up to the first document: both modes share it, and so
// does the test whose output stops after the header.
const char* kHead = R"(<?version = '1.0' enconding = 'utf-8'?>
<doc:DrugRegistrationDocDossierContentDetails xmlns:hcsdo="urn:EEC:M:HC:SimpleDataObjects:v1.0.3" xmlns:bdt="urn:EEC:M:BaseDataTypes:v0.4.6" xmlns:csdo="urn:EEC:M:SimpleDataObjects:v0.4.6" xmlns:ccdo="urn:EEC:M:ComplexDataObjects:v0.4.6" xmlns:hccdo="urn:EEC:M:HC:ComplexDataObjects:v1.0.3" xmlns:doc="urn:EEC:R:DrugRegistrationDocDossierContentDetails:v1.0.0" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="urn:EEC:R:DrugRegistrationDocDossierContentDetails:v1.0.0 EEC_R_DrugRegistrationDocDossierContentDetails_v1.0.0.xsd">
    <csdo:EDocCode>R.022</csdo:EDocCode>
    <csdo:EDocId></csdo:EDocId>
    <csdo:EDocDateTime>2024-03-05T10:20:30</csdo:EDocDateTime>
    <csdo:UnifiedCountryCode codeListId="P.CLS.019">KZ</csdo:UnifiedCountryCode>
    <hcsdo:ApplicationId>1</hcsdo:ApplicationId>
    <hcsdo:RegistrationKindCode>02</hcsdo:RegistrationKindCode>
)";
// The closing root tag; with kHead alone it makes the whole expected text when no document is
// exported.
const char* kTail = "</doc:DrugRegistrationDocDossierContentDetails>\n";

// The file line of each exported document: its body when embedded, its path in the archive.
std::string FileLine(bool zip, const char* body, const char* path)
{
    // Archive mode names the file by its path in the archive, escaped as XML text: the index shows
    // "A&amp;B", while the entry itself is named "A&B".
    if (zip)
        return std::string("        <hcsdo:DrugAttributeEnumText DrugAttributeKindEnumCode=\"05\">") + path +
               "</hcsdo:DrugAttributeEnumText>\n";
    // Embedded mode carries the file's base64 text. An empty body still gives the element, with no
    // text between its tags.
    return std::string("        <hcsdo:DocCopyBinaryText mediaTypeCode=\"*.pdf\">") + body +
           "</hcsdo:DocCopyBinaryText>\n";
}

// Builds the exact expected document for either mode. Only the file lines differ between the
// modes; everything else is shared text.
std::string Golden(bool zip)
{
    // The first document: a name with characters that need escaping and a full set of submission
    // lines.
    std::string s = kHead;
    s += R"(    <hccdo:RegistrationDossierDocDetails>
        <hcsdo:RegistrationFileIndicator>1</hcsdo:RegistrationFileIndicator>
        <csdo:DocId>id-1</csdo:DocId>
        <csdo:DocName>A&amp;B &lt;письмо&gt;.pdf</csdo:DocName>
        <hcsdo:DrugRegistrationDocCode>01001</hcsdo:DrugRegistrationDocCode>
        <csdo:DocCreationDate>2024-03-05</csdo:DocCreationDate>
        <hcsdo:DrugAttributeEnumText AttributeKindName="CHECKSUMM">905c35b1bdc52688ee7ee8ac10f47199</hcsdo:DrugAttributeEnumText>
        <hcsdo:DrugAttributeEnumText AttributeKindName="CHECK_ALG">MD5</hcsdo:DrugAttributeEnumText>
)";
    // The path starts with a slash and the submission folder. The archive's entry name for the
    // same file has no leading slash.
    s += FileLine(zip, "JVBERi0xLjQKbGV0dGVyCg==", "/0001/1/A&amp;B &lt;письмо&gt;.pdf");
    s += R"(        <hcsdo:SubmissionSequence>0001</hcsdo:SubmissionSequence>
        <hcsdo:OperationAtribute>new</hcsdo:OperationAtribute>
    </hccdo:RegistrationDossierDocDetails>
    <hccdo:RegistrationDossierDocDetails>
        <hcsdo:RegistrationFileIndicator>1</hcsdo:RegistrationFileIndicator>
        <csdo:DocId>0</csdo:DocId>
        <csdo:DocName>form.pdf</csdo:DocName>
        <hcsdo:DrugRegistrationDocCode>12001</hcsdo:DrugRegistrationDocCode>
        <csdo:DocCreationDate>2024-03-06</csdo:DocCreationDate>
        <hcsdo:DrugAttributeEnumText AttributeKindName="CHECKSUMM">150ef6d15e3ac006d91f3a56724332be</hcsdo:DrugAttributeEnumText>
        <hcsdo:DrugAttributeEnumText AttributeKindName="CHECK_ALG">MD5</hcsdo:DrugAttributeEnumText>
        <hcsdo:DrugAttributeEnumText AttributeKindName="API">Парацетамол,Фарм</hcsdo:DrugAttributeEnumText>
        <hcsdo:DrugAttributeEnumText AttributeKindName="ModDocId">m-7</hcsdo:DrugAttributeEnumText>
)";
    // The second document carries extra attribute lines (API, ModDocId) before its file line, and
    // its operation is "append".
    s += FileLine(zip, "JVBERi0xLjQKZm9ybQAA", "/0001/3/a1/form.pdf");
    // The third document has indicator 0 and operation "delete". It gets no checksum lines and no
    // file line, only its sequence and operation.
    s += R"(        <hcsdo:SubmissionSequence>0001</hcsdo:SubmissionSequence>
        <hcsdo:OperationAtribute>append</hcsdo:OperationAtribute>
    </hccdo:RegistrationDossierDocDetails>
    <hccdo:RegistrationDossierDocDetails>
        <hcsdo:RegistrationFileIndicator>0</hcsdo:RegistrationFileIndicator>
        <csdo:DocId>id-3</csdo:DocId>
        <csdo:DocName>withdrawn.pdf</csdo:DocName>
        <hcsdo:DrugRegistrationDocCode>12001</hcsdo:DrugRegistrationDocCode>
        <csdo:DocCreationDate>2024-03-01</csdo:DocCreationDate>
        <hcsdo:SubmissionSequence>0001</hcsdo:SubmissionSequence>
        <hcsdo:OperationAtribute>delete</hcsdo:OperationAtribute>
    </hccdo:RegistrationDossierDocDetails>
    <hccdo:RegistrationDossierDocDetails>
        <hcsdo:RegistrationFileIndicator>1</hcsdo:RegistrationFileIndicator>
        <csdo:DocId>id-4</csdo:DocId>
        <csdo:DocName>2_Отчёт.pdf</csdo:DocName>
        <hcsdo:DrugRegistrationDocCode>20001</hcsdo:DrugRegistrationDocCode>
        <csdo:DocCreationDate>2024-03-07</csdo:DocCreationDate>
        <hcsdo:DrugAttributeEnumText AttributeKindName="CHECKSUMM">9dd4e461268c8034f5c8564e155c67a6</hcsdo:DrugAttributeEnumText>
        <hcsdo:DrugAttributeEnumText AttributeKindName="CHECK_ALG">MD5</hcsdo:DrugAttributeEnumText>
        <hcsdo:DrugAttributeEnumText AttributeKindName="SOLVENT">Вода,Завод</hcsdo:DrugAttributeEnumText>
)";
    // The fourth document has no submission folder in its path. No SubmissionSequence or
    // OperationAtribute line follows it.
    s += FileLine(zip, "eA==", "/2/s1/2_Отчёт.pdf");
    s += R"(    </hccdo:RegistrationDossierDocDetails>
    <hccdo:RegistrationDossierDocDetails>
        <hcsdo:RegistrationFileIndicator>1</hcsdo:RegistrationFileIndicator>
        <csdo:DocId>id-5</csdo:DocId>
        <csdo:DocName>empty.pdf</csdo:DocName>
        <hcsdo:DrugRegistrationDocCode>20001</hcsdo:DrugRegistrationDocCode>
        <csdo:DocCreationDate>2024-03-08</csdo:DocCreationDate>
        <hcsdo:DrugAttributeEnumText AttributeKindName="CHECKSUMM">d41d8cd98f00b204e9800998ecf8427e</hcsdo:DrugAttributeEnumText>
        <hcsdo:DrugAttributeEnumText AttributeKindName="CHECK_ALG">MD5</hcsdo:DrugAttributeEnumText>
)";
    // The fifth document has an empty file. Its path sits at the top of the archive, and only an
    // operation line follows, with no sequence.
    s += FileLine(zip, "", "/empty.pdf");
    s += R"(        <hcsdo:OperationAtribute>new</hcsdo:OperationAtribute>
    </hccdo:RegistrationDossierDocDetails>
)";
    s += kTail;
    // The pieces above end lines with LF; Crlf gives the CR LF ends that the export writes.
    return Crlf(s);
}

class ExportGolden : public ExportFixture {};

TEST_F(ExportGolden, EmbeddedDocumentByteForByte)
{
    // An older file under the chosen name must be replaced whole, not appended to.
    WriteFile(out / "dossier.XML", "the previous export");
    RunXml(out / "dossier.XML");

    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(ReadFile(out / "dossier.XML"), Golden(false));
    // Only the chosen name is in the folder, so whatever the export wrote beside it has gone.
    EXPECT_EQ(Names(out), std::vector<std::string>{"dossier.XML"}) << "no temporary file is left";
    // The numbering of the walk stays in the model but the project is not marked modified.
    EXPECT_EQ(_ProjectSaved, 1);
    // The attribute set during the walk is still on the document after the export.
    EXPECT_NE(Document("form.pdf")->Attribute(kAttrLineNumber), nullptr);
}

TEST_F(ExportGolden, ArchiveWithIndexAtTheTopAndTheFolderTree)
{
    WriteFile(out / "dossier.ZIP", "the previous archive");
    RunZip(out / "dossier.ZIP");

    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Names(out), std::vector<std::string>{"dossier.ZIP"});
    // The folder tree is built in a work folder and packed from there, so the work folder must be
    // gone afterwards.
    EXPECT_TRUE(WorkFolders().empty()) << "the work folder is removed";

    const std::vector<ArchiveEntry> entries = ReadArchive(out / "dossier.ZIP");
    std::vector<std::string> names;
    for (const ArchiveEntry& e : entries)
        names.push_back(e.name);
    // The file system decides the order within a folder; a folder comes before its content.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The search starts before the last character, so a folder's own trailing slash is
        // skipped. For "0001/1/" (size 7) it starts at index 5 and finds the slash at 4, giving
        // the parent "0001/". "2/" and "index.xml" give npos and count as top level.
        const std::size_t slash = names[i].find_last_of('/', names[i].size() - 2);
        if (slash == std::string::npos)
            continue;
        const std::string parent = names[i].substr(0, slash + 1);
        // Each parent must itself be an entry and must come earlier in the archive.
        const auto at = std::find(names.begin(), names.end(), parent);
        ASSERT_NE(at, names.end()) << names[i];
        EXPECT_LT(at - names.begin(), static_cast<std::ptrdiff_t>(i)) << parent << " before " << names[i];
    }
    // Sorting removes the file system's order within folders, so the set of names can be compared
    // exactly. Folders appear as entries ending in "/".
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"0001/", "0001/1/", "0001/1/A&B <письмо>.pdf", "0001/3/", "0001/3/a1/",
                                                "0001/3/a1/form.pdf", "2/", "2/s1/", "2/s1/2_Отчёт.pdf", "empty.pdf",
                                                "index.xml"}));
    // Only files are checked for content; folder entries are not in the map and are skipped by the
    // lookup below.
    const std::map<std::string, std::string> contents = {{"index.xml", Golden(true)},
                                                         {"0001/1/A&B <письмо>.pdf", kLetter},
                                                         {"0001/3/a1/form.pdf", kForm},
                                                         {"2/s1/2_Отчёт.pdf", kReport},
                                                         {"empty.pdf", ""}};
    for (const ArchiveEntry& e : entries) {
        if (const auto c = contents.find(e.name); c != contents.end()) {
            EXPECT_EQ(e.content, c->second) << e.name;
        }
    }
}

TEST_F(ExportGolden, EntryNamesAreFlaggedUtf8)
{
    RunZip(out / "dossier.ZIP");
    int error = 0;
    // Reads the archive with libzip, independently of the code that wrote it.
    zip_t* za = zip_open((out / "dossier.ZIP").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr);
    const zip_int64_t n = zip_get_num_entries(za, 0);
    int cyrillic = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        // Read as the archive's own code page, a name not flagged UTF-8 would come back converted.
        const std::string strict = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
        const std::string raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        EXPECT_EQ(strict, raw);
        // Counts names holding the byte 0xD0, which starts many two-byte UTF-8 Cyrillic letters.
        // These are the letter's name and the report's name.
        cyrillic += raw.find("\xD0") != std::string::npos;
    }
    // Exactly those two names hold the byte, so the other names carry no Cyrillic.
    EXPECT_EQ(cyrillic, 2);
    zip_close(za);
}

// A file placed by a second name and one copied from another file system (where no second
// name can be made) reach the archive with the source's time alike. Whatever their modes, the
// archive's files are 0644 and its folders 0755: unpacked by anyone, nothing is writable by all.
TEST_F(ExportGolden, PlacedFilesKeepTheirTimeAndTakeTheArchivesModes)
{
    // Uses a folder on /dev/shm, named with the process id, as a file system separate from the
    // project's. Where it can't be made, the test is skipped rather than failed.
    const fs::path elsewhere = fs::path("/dev/shm") / ("velmora-export-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(elsewhere, ec);
    if (ec)
        GTEST_SKIP() << "no second file system at /dev/shm";
    WriteFile(elsewhere / "shm.pdf", "from another file system");
    // The project reaches the other file system's file through a symbolic link, so the dossier's
    // FilePath "shm.pdf" resolves across file systems.
    fs::create_symlink(elsewhere / "shm.pdf", project / "shm.pdf");
    struct Source {
        fs::path file;
        mode_t mode;
        std::time_t time;   // even: the archive keeps two-second steps
    };
    // Each source gets its own mode and an even time. The modes differ from 0644 so that the
    // archive's modes are visibly not copied from them.
    const Source sources[] = {{project / "sub/form.pdf", 0640, 1622548800}, {elsewhere / "shm.pdf", 0604, 1577934246}};
    for (const Source& src : sources) {
        ASSERT_EQ(::chmod(src.file.c_str(), src.mode), 0);
        // The access time and the modification time are both set to the same second, with no
        // nanoseconds.
        const timespec times[2] = {{src.time, 0}, {src.time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, src.file.c_str(), times, 0), 0);
    }
    LoadDossier(R"(<root><modul name="m"><Item code="1" name="Прочие">
        <_Document FileName="form.pdf" code="1" CreationDate="d" FilePath="sub/form.pdf"/>
        <_Document FileName="shm.pdf" code="1" CreationDate="d" FilePath="shm.pdf"/>
        </Item></modul></root>)");
    RunZip(out / "modes.ZIP");
    ASSERT_TRUE(Boxes().empty());

    int error = 0;
    zip_t* za = zip_open((out / "modes.ZIP").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr);
    // Each file is looked up by its name at the top of the archive and compared with its own
    // source.
    for (const auto& [name, src] : {std::pair{"form.pdf", sources[0]}, std::pair{"shm.pdf", sources[1]}}) {
        const zip_int64_t index = zip_name_locate(za, name, 0);
        ASSERT_GE(index, 0) << name;
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st), 0);
        // The entry's time must equal the source's time exactly; the even value survives the
        // archive's two-second steps.
        EXPECT_EQ(st.mtime, src.time) << name;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        ASSERT_EQ(zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(index), 0, &system, &attributes), 0);
        EXPECT_EQ(system, ZIP_OPSYS_UNIX) << name;
        // For Unix-made entries, the mode sits in the upper 16 bits of the external attributes.
        // Each file must be a regular file with 0644.
        EXPECT_EQ(attributes >> 16, static_cast<zip_uint32_t>(S_IFREG | 0644)) << name;
        (void)src.mode;
    }
    zip_close(za);

    // Packed from a folder whose parts are open to all and a file only its owner reads.
    const fs::path work = out / "work";
    // A second check packs a folder directly with compressFolder, outside the export command.
    WriteFile(work / "0000/1/only-owner.pdf", "x");
    // Both folders get 0777 and the file gets 0600, all far from the archive's modes.
    fs::permissions(work / "0000", fs::perms::all);
    fs::permissions(work / "0000/1", fs::perms::all);
    fs::permissions(work / "0000/1/only-owner.pdf", fs::perms::owner_read | fs::perms::owner_write);
    // The source folder is passed with a trailing slash. Entry names come out relative to it, so
    // the work folder itself is not an entry.
    ASSERT_TRUE(compressFolder(Utf8ToWide((out / "packed.zip").string()), Utf8ToWide(work.string() + "/")));
    za = zip_open((out / "packed.zip").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr);
    int folders = 0;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        const std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        ASSERT_EQ(zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &system, &attributes), 0);
        const bool folder = !name.empty() && name.back() == '/';
        folders += folder;
        EXPECT_EQ(system, ZIP_OPSYS_UNIX) << name;
        EXPECT_EQ(attributes >> 16, static_cast<zip_uint32_t>(folder ? S_IFDIR | 0755 : S_IFREG | 0644)) << name;
    }
    // Two folder entries, "0000/" and "0000/1/", each checked for 0755.
    EXPECT_EQ(folders, 2);
    zip_close(za);
    fs::remove_all(elsewhere, ec);
}

TEST_F(ExportGolden, DialogsAskAsTheCommandsSay)
{
    RunXml(out / "dossier");   // no extension: ".XML" is added
    RunZip(out / "archive");   // no extension: ".ZIP" is added
    // One dialog request is expected per command, in the order the commands ran.
    ASSERT_EQ(requests.size(), 2u);
    const FileDialogRequest& xml = requests[0];
    EXPECT_EQ(xml.kind, FileDialogRequest::SaveFile);
    EXPECT_EQ(xml.title, L"Выберите имя XML файла для экспорта регистрационного досье");
    EXPECT_EQ(xml.fileName, L"Регистрационное досье.XML");
    ASSERT_EQ(xml.filters.size(), 2u);
    EXPECT_EQ(xml.filters[0].name, L"All");
    EXPECT_EQ(xml.filters[0].pattern, L"*.*");
    EXPECT_EQ(xml.filters[1].name, L"Extensible Markup Language");
    EXPECT_EQ(xml.filters[1].pattern, L"*.XML");
    EXPECT_EQ(xml.selectedFilter, 1);
    EXPECT_EQ(xml.defaultExtension, L"XML");
    EXPECT_TRUE(xml.confirmOverwrite);

    const FileDialogRequest& zip = requests[1];
    EXPECT_EQ(zip.kind, FileDialogRequest::SaveFile);
    EXPECT_EQ(zip.title, L"Выберите имя ZIP файла для экспорта регистрационного досье");
    EXPECT_EQ(zip.fileName, L"Регистрационное досье.ZIP");
    ASSERT_EQ(zip.filters.size(), 2u);
    EXPECT_EQ(zip.filters[0].name, L"All");
    EXPECT_EQ(zip.filters[0].pattern, L"*.*");
    EXPECT_EQ(zip.filters[1].name, L"формат файла архива");
    EXPECT_EQ(zip.filters[1].pattern, L"*.ZIP");
    EXPECT_EQ(zip.selectedFilter, 1);
    EXPECT_EQ(zip.defaultExtension, L"ZIP");
    EXPECT_TRUE(zip.confirmOverwrite);

    // The extensions the dialogs add are in upper case, as given by their default extensions.
    EXPECT_EQ(Names(out), (std::vector<std::string>{"archive.ZIP", "dossier.XML"}));
    // A name given without an extension still gets the same document as an explicit ".XML" name.
    EXPECT_EQ(ReadFile(out / "dossier.XML"), Golden(false));
}

TEST_F(ExportGolden, JobDisablesTheControlsAndGivesThemBack)
{
    RunXml(out / "dossier.XML");
    // The recorded service calls are read under services.mutex.
    std::lock_guard lock(services.mutex);
    ASSERT_GE(services.enableCalls.size(), 2u);
    // The first enable call turns the controls off and the last turns them back on, whatever comes
    // between.
    EXPECT_FALSE(services.enableCalls.front());
    EXPECT_TRUE(services.enableCalls.back());
    EXPECT_FALSE(services.progressVisible);
    EXPECT_EQ(services.status[5], L"") << "the operation text is cleared at the end";
    // The XML job shows its operation text in status slot 5 while it runs.
    EXPECT_TRUE(std::find(services.calls.begin(), services.calls.end(), L"status 5 Сохранение XML...") !=
                services.calls.end());
}

TEST_F(ExportGolden, ZipJobShowsArchivingAndEndsTheSameWay)
{
    RunZip(out / "dossier.ZIP");
    std::lock_guard lock(services.mutex);
    EXPECT_TRUE(std::find(services.calls.begin(), services.calls.end(), L"status 5 Архивирование...") !=
                services.calls.end());
    EXPECT_TRUE(services.enableCalls.back());
    // No background job is still marked active once the command has returned.
    EXPECT_FALSE(_background_thread_active.load());
}

TEST_F(ExportGolden, UnstoredProjectAsksFirstAndCancelDoesNothing)
{
    // A project with no saved state and no path counts as not stored, so the command first asks
    // about the project.
    _ProjectSaved = -1;
    _ProjectPath.clear();
    // Cancel on the Yes/No/Cancel box ends the command before any file dialog opens.
    services.Answer(IDCANCEL);
    RunXml(out / "dossier.XML");
    EXPECT_TRUE(requests.empty()) << "no file is asked for";
    EXPECT_TRUE(Names(out).empty());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].flags & MB_TYPEMASK, unsigned(MB_YESNOCANCEL));
}

TEST_F(ExportGolden, ChosenDialogCancelledWritesNothing)
{
    // The responder answers every dialog with an empty result, which the commands take as
    // cancelled.
    SetFileDialogResponder([](const FileDialogRequest&) { return FileDialogResult{}; });
    // The commands are called directly here, so the file dialog decides alone and nothing is
    // written.
    ExportXMLCommand();
    ExportZIPCommand();
    EXPECT_FALSE(_background_thread_active.load());
    EXPECT_TRUE(Names(out).empty());
    // Even a cancelled ZIP command leaves no work folder behind.
    EXPECT_TRUE(WorkFolders().empty());
}

TEST_F(ExportGolden, LastSubmissionOnlyAndNothingBeyondTheHeaderWhenItHasNoDocuments)
{
    _Submissions.assign(3, TSubmission{});   // the last submission is 0002: nothing of 0001 goes out
    _Submissions[1].Number = 1;
    _Submissions[2].Number = 2;
    // The one document belongs to submission 0001, which is not the last, so it is left out.
    LoadDossier(R"(<root><modul name="x"><Item code="1001" name="1.0 x">
        <_Document FileName="a.pdf" code="1001" CreationDate="2024-03-05" SubSequence="0001" OperationAtt="new" extention="pdf" FilePath="empty.pdf"/>
        </Item></modul></root>)");
    RunXml(out / "header.XML");
    // Only the header and the closing tag are written, even though a document exists.
    EXPECT_EQ(ReadFile(out / "header.XML"), Crlf(std::string(kHead) + kTail));
}

// Texts of the header as the properties give them.
struct HeaderCase {
    const char* name;
    int referenceState;
    int registrationKind;
    const char* applicationId;
    const char* eDocId;
    const char* lines;   // the header lines after "csdo:EDocId"
};

class HeaderTable : public ExportFixture, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTable, HeaderLines)
{
    const HeaderCase& c = GetParam();
    // Each case sets the header's properties before the dossier is loaded and exported.
    _newDocInfo.ReferenceState = c.referenceState;
    _newDocInfo.RegistrationKind = c.registrationKind;
    std::strcpy(_newDocInfo.ApplicationId, c.applicationId);
    std::strcpy(_newDocInfo.EDocId, c.eDocId);
    // An empty dossier means everything between EDocId and the closing root tag is header.
    LoadDossier("<root/>");
    RunXml(out / "h.XML");
    const std::string text = ReadFile(out / "h.XML");
    // Both markers are searched with CR LF ends, the same as the file.
    const std::string from = Crlf("    <csdo:EDocId>");
    const std::size_t at = text.find(from);
    const std::size_t end = text.find(Crlf("</doc:"));
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // Compares from the EDocId line up to the root's closing tag, which is exactly the header
    // lines named in the case.
    EXPECT_EQ(text.substr(at, end - at), Crlf(c.lines));
}

// RegistrationKind 0 gives "01" and 1 gives "02". An empty ApplicationId gives "1", and "A&B" is
// escaped. An empty EDocId gives an empty element. Reference state 5 writes no UnifiedCountryCode
// line; states 4 and 0 give KG and RU.
INSTANTIATE_TEST_SUITE_P(
    Export, HeaderTable,
    ::testing::Values(HeaderCase{"KG", 4, 0, "", "6f1c",
                                 "    <csdo:EDocId>6f1c</csdo:EDocId>\n"
                                 "    <csdo:EDocDateTime>2024-03-05T10:20:30</csdo:EDocDateTime>\n"
                                 "    <csdo:UnifiedCountryCode codeListId=\"P.CLS.019\">KG</csdo:UnifiedCountryCode>\n"
                                 "    <hcsdo:ApplicationId>1</hcsdo:ApplicationId>\n"
                                 "    <hcsdo:RegistrationKindCode>01</hcsdo:RegistrationKindCode>\n"},
                      HeaderCase{"StateWithoutCode", 5, 1, "A&B", "",
                                 "    <csdo:EDocId></csdo:EDocId>\n"
                                 "    <csdo:EDocDateTime>2024-03-05T10:20:30</csdo:EDocDateTime>\n"
                                 "    <hcsdo:ApplicationId>A&amp;B</hcsdo:ApplicationId>\n"
                                 "    <hcsdo:RegistrationKindCode>02</hcsdo:RegistrationKindCode>\n"},
                      HeaderCase{"RU", 0, 1, "42", "id",
                                 "    <csdo:EDocId>id</csdo:EDocId>\n"
                                 "    <csdo:EDocDateTime>2024-03-05T10:20:30</csdo:EDocDateTime>\n"
                                 "    <csdo:UnifiedCountryCode codeListId=\"P.CLS.019\">RU</csdo:UnifiedCountryCode>\n"
                                 "    <hcsdo:ApplicationId>42</hcsdo:ApplicationId>\n"
                                 "    <hcsdo:RegistrationKindCode>02</hcsdo:RegistrationKindCode>\n"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// What the import of our own export needs: every document element read back the way the import
// reads it gives the file's bytes and their digest, a large binary file whose body crosses
// every buffer of the writer and an empty file included. Large bodies are digested beside their
// encoding and their digests filled in later: large after large, an empty one and a small one
// after a large one, and a large one last.
TEST_F(ExportGolden, EveryEmbeddedBodyDecodesToItsFileAndDigest)
{
    // The fixed seed makes the same bytes on every run.
    std::mt19937 random(7);
    const auto randomBytes = [&](std::size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        return bytes;
    };
    // 7 MiB + 1 leaves 2 bytes over a multiple of 3, so its base64 ends in one "=". 300 KiB + 2
    // also leaves 2, and 400 KiB leaves 1, which ends in "==".
    const std::string big = randomBytes(7 * 1024 * 1024 + 1), second = randomBytes(300 * 1024 + 2),
                      last = randomBytes(400 * 1024);
    WriteFile(project / "big.bin", big);
    WriteFile(project / "second.bin", second);
    WriteFile(project / "last.bin", last);
    LoadDossier(R"(<root><modul name="x"><Item code="1001" name="1.0 x">
        <_Document FileName="big.bin" code="1001" CreationDate="2024-03-05" extention="bin" FilePath="big.bin"/>
        <_Document FileName="second.bin" code="1001" CreationDate="2024-03-05" extention="bin" FilePath="second.bin"/>
        <_Document FileName="empty.pdf" code="1001" CreationDate="2024-03-05" extention="pdf" FilePath="empty.pdf"/>
        <_Document FileName="form.pdf" code="1001" CreationDate="2024-03-05" extention="pdf" FilePath="sub/form.pdf"/>
        <_Document FileName="last.bin" code="1001" CreationDate="2024-03-05" extention="bin" FilePath="last.bin"/>
        </Item></modul></root>)");
    // The digests, the encoders and the writer share the executor: on one thread or two too.
    const unsigned threads = Executor::Shared().Threads();
    // The export runs once with the executor's own thread count, then with one thread and with
    // two. The count is put back after each run, so later runs start alike.
    for (const unsigned executorThreads : {threads, 1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "executor threads " << executorThreads);
        // Each run writes its own file, named after its thread count.
        const fs::path file = out / ("big" + std::to_string(executorThreads) + ".XML");
        Executor::Shared().SetThreads(executorThreads);
        RunXml(file);
        Executor::Shared().SetThreads(threads);
        ASSERT_TRUE(Boxes().empty());

        // Whitespace is kept so that the body text is read exactly as written.
        tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        ASSERT_EQ(doc.LoadFile(file.c_str()), tinyxml2::XML_SUCCESS);
        const std::string expected[] = {big, second, "", kForm, last};
        int n = 0;
        for (tinyxml2::XMLElement* e = doc.RootElement()->FirstChildElement("hccdo:RegistrationDossierDocDetails"); e;
             e = e->NextSiblingElement("hccdo:RegistrationDossierDocDetails"), ++n) {
            // Checked before indexing expected, so a sixth element fails the test instead of
            // reading past the array.
            ASSERT_LT(n, 5);
            std::string digest;
            for (tinyxml2::XMLElement* a = e->FirstChildElement("hcsdo:DrugAttributeEnumText"); a;
                 a = a->NextSiblingElement("hcsdo:DrugAttributeEnumText"))
                if (a->Attribute("AttributeKindName", "CHECKSUMM"))
                    digest = a->GetText() ? a->GetText() : "";
            const tinyxml2::XMLElement* body = e->FirstChildElement("hcsdo:DocCopyBinaryText");
            ASSERT_NE(body, nullptr);
            // An empty file has an element without text: the import reads it as an empty body.
            const char* text = body->FirstChild() ? body->FirstChild()->Value() : "";
            unsigned char* bytes = nullptr;
            std::size_t size = 0;
            // The decoded bytes are copied into decoded and freed right away.
            ASSERT_TRUE(Base64Decode(text, std::strlen(text), &bytes, &size));
            const std::string decoded(reinterpret_cast<const char*>(bytes), size);
            std::free(bytes);
            EXPECT_TRUE(decoded == expected[n]) << "document " << n << " comes back with " << size << " bytes";
            MD5 md5;
            // The digest is taken from the decoded bytes. A body that decodes wrongly fails both
            // checks.
            md5.Update(reinterpret_cast<const unsigned char*>(decoded.data()), static_cast<std::uint32_t>(size));
            EXPECT_EQ(digest, md5.Finalize().HexDigest()) << "document " << n;
        }
        // Exactly the five documents of the dossier come back, in dossier order.
        EXPECT_EQ(n, 5);
    }
}

TEST_F(ExportGolden, StartersAndJobLeaveTheirTraces)
{
    const std::string log = WideToUtf8(GetTempFolder()) + "Velmora_Log.txt";
    // Only what these two runs append to the log is searched, so earlier content can't satisfy a
    // check.
    const std::size_t mark = ReadFile(log).size();
    RunXml(out / "dossier.XML");
    RunZip(out / "dossier.ZIP");
    const std::string written = ReadFile(log).substr(mark);
    // Each text must appear somewhere in the new part of the log. "path for copying is " is
    // checked as a prefix only.
    for (const char* line : {"Start ExportXMLAsyn\n", "Start ExportZIPAsyn\n", "ExportZIP>>>>\n",
                             "Filter sambission N 0 from 2 submissions\n", "exportDocument. Wrong data!\n",
                             "[DEBUG] withdrawn copy of a replaced document former.pdf is not exported\n",
                             "compressFolder>>>>\n", "compressFolder:<<<<<\n", "path for copying is "})
        EXPECT_NE(written.find(line), std::string::npos) << line;
}

}   // namespace
}   // namespace exporttest
