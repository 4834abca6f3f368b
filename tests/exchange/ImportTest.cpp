// The R.022 import: round trips through both export forms, the header rules, the routing of
// documents to sections and substance branches, replacement and withdrawal, the refusal of
// names and paths that would leave their folders, file safety, and the job's questions,
// boxes and ending.
#include "dossier/TreeTestSupport.h"
#include "support/FileSizeLimit.h"
#include "support/ModalWait.h"

#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "dossier/Attach.h"
#include "dossier/DocumentOperations.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/Submissions.h"
#include "dossier/SubstanceBranches.h"
#include "exchange/ExportXML.h"
#include "exchange/ExportZIP.h"
#include "exchange/Import.h"
#include "exchange/ImportFiles.h"
#include "exchange/ImportReader.h"
#include "foundation/Base64.h"
#include "platform/DebugOutput.h"
#include "foundation/Leftovers.h"
#include "foundation/Md5.h"
#include "support/PrivateSettings.h"
#include "windowservices/Settings.h"
#include "windowservicesui/MessageBoxQt.h"

using tinyxml2::XMLElement;
namespace fs = std::filesystem;

namespace {

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Md5Of(const std::string& bytes)
{
    MD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    return md5.Finalize().HexDigest();
}

std::string B64(const std::string& bytes)
{
    return Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Base64 text as other tools write it: lines of 76 characters ended by CR LF, indented.
std::string Wrapped(const std::string& text)
{
    std::string out = "\r\n        ";
    for (std::size_t i = 0; i < text.size(); i += 76)
        out += text.substr(i, 76) + "\r\n        ";
    return out;
}

// A box shown as the user sees it, grabbed into the artifact folder and closed.
bool GrabBox(const RecordedBox& recorded, const std::string& artifact)
{
    bool grabbed = false;
    OnNextModal<QMessageBox>([&](QMessageBox* box) {
        const fs::path dir = VELMORA_ARTIFACT_DIR;
        fs::create_directories(dir);
        grabbed = box->grab().save(QString::fromStdString((dir / artifact).string()));
        box->done(QMessageBox::Ok);
    });
    ShowQtMessageBox(nullptr, recorded.text, recorded.caption, recorded.flags);
    return grabbed;
}

// Every file below a folder, relative, sorted.
std::vector<std::string> FilesBelow(const fs::path& folder)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_directory())
            files.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Unpacks an archive as a user's unpacking tool would, folders included.
void Unpack(const fs::path& archive, const fs::path& into)
{
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr) << error;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        if (!name.empty() && name.back() == '/') {
            fs::create_directories(into / name);
            continue;
        }
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        ASSERT_NE(f, nullptr);
        if (st.size > 0) {
            ASSERT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
        }
        zip_fclose(f);
        WriteBytes(into / name, content);
    }
    zip_close(za);
}

// ---- Hand-written R.022 documents ----

struct Doc {
    std::optional<std::string> fileInd = "1";
    std::optional<std::string> id = "id-1";
    std::optional<std::string> name = "doc.pdf";
    std::optional<std::string> code = "01001";
    std::optional<std::string> date = "2024-01-02";
    std::optional<std::string> body = std::string("%PDF-1.4 body");   // embedded file content
    std::optional<std::string> path05;                                 // an unpacked archive's path
    std::optional<std::string> api;
    std::optional<std::string> modDocId;
    std::optional<std::string> solvent;
    std::optional<std::string> sub = "0000";
    std::optional<std::string> op = "new";
    std::optional<std::string> title;   // hcsdo:DrugRegistrationDocName
    std::optional<std::string> checksum;   // "CHECKSUMM"
    std::optional<std::string> bodyText;   // the body's text as written, in place of the base64 of body
    std::string children;               // written instead of all of the above when not empty
};

// The element of a replacement: the document's identifier, the one it replaced, its file.
Doc Replacement(const std::string& id, const std::string& modDocId, const std::string& name, const std::string& body,
                const std::string& sub = "0000")
{
    Doc d;
    d.op = "replace";
    d.id = id;
    d.modDocId = modDocId;
    d.name = name;
    d.body = body;
    d.sub = sub;
    return d;
}

std::string Text(const char* name, const std::optional<std::string>& text)
{
    if (!text)
        return "";
    return std::string("<") + name + ">" + *text + "</" + name + ">";
}

std::string EnumText(const char* attribute, const char* value, const std::optional<std::string>& text)
{
    if (!text)
        return "";
    return std::string("<hcsdo:DrugAttributeEnumText ") + attribute + "=\"" + value + "\">" + *text +
           "</hcsdo:DrugAttributeEnumText>";
}

std::string Element(const Doc& d)
{
    std::string c = d.children;
    if (c.empty()) {
        c = Text("hcsdo:RegistrationFileIndicator", d.fileInd) + Text("csdo:DocId", d.id) +
            Text("csdo:DocName", d.name) + Text("hcsdo:DrugRegistrationDocCode", d.code) +
            Text("csdo:DocCreationDate", d.date) + Text("hcsdo:DrugRegistrationDocName", d.title) +
            EnumText("AttributeKindName", "CHECKSUMM", d.checksum) + EnumText("AttributeKindName", "API", d.api) + EnumText("AttributeKindName", "ModDocId", d.modDocId) +
            EnumText("AttributeKindName", "SOLVENT", d.solvent) +
            EnumText("DrugAttributeKindEnumCode", "05", d.path05);
        if ((d.body || d.bodyText) && !d.path05)
            c += "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*.pdf\">" + (d.bodyText ? *d.bodyText : B64(*d.body)) +
                 "</hcsdo:DocCopyBinaryText>";
        c += Text("hcsdo:SubmissionSequence", d.sub) + Text("hcsdo:OperationAtribute", d.op);
    }
    return "<hccdo:RegistrationDossierDocDetails>" + c + "</hccdo:RegistrationDossierDocDetails>";
}

const std::string kHeader =
    "<csdo:EDocCode>R.022</csdo:EDocCode><csdo:EDocId>doc-id</csdo:EDocId>"
    "<csdo:EDocDateTime>2024-05-06T07:08:09</csdo:EDocDateTime>"
    "<csdo:UnifiedCountryCode codeListId=\"P.CLS.019\">KZ</csdo:UnifiedCountryCode>"
    "<hcsdo:ApplicationId>app-7</hcsdo:ApplicationId><hcsdo:RegistrationKindCode>02</hcsdo:RegistrationKindCode>";

std::string R022(const std::vector<Doc>& docs, const std::string& header = kHeader)
{
    std::string xml = "<?version = '1.0' enconding = 'utf-8'?>\n<doc:DrugRegistrationDocDossierContentDetails>" + header;
    for (const Doc& d : docs)
        xml += Element(d);
    return xml + "</doc:DrugRegistrationDocDossierContentDetails>\n";
}

// ---- The fixture: a stored new project with the template's dossier ----

class ImportTest : public TreeFixture {
protected:
    void SetUp() override
    {
        TreeFixture::SetUp();
        left = std::make_unique<MemoryTreeView>();
        LeftTreeView = left.get();
        static int counter = 0;
        base = fs::path(WideToUtf8(GetTempFolder())) / ("imp-test-" + std::to_string(++counter));
        fs::remove_all(base);
        fs::create_directories(base);
        _ShowPreview = false;
        _ExportMode = 0;
        NewProject("project");
    }

    void TearDown() override
    {
        SetImportFilterBoxReset({});
        LeftTreeView = nullptr;
        left.reset();
        std::error_code ec;
        fs::permissions(base, fs::perms::owner_all, ec);
        fs::remove_all(base, ec);
        TreeFixture::TearDown();
        _ShowPreview = true;
        _ExportMode = 1;
        _break_background_thread = false;
    }

    // A new project, stored in base/name, with the template's dossier and one anonymous substance.
    void NewProject(const std::string& name)
    {
        ResetProjectState();
        std::memset(&_newDocInfo, 0, sizeof _newDocInfo);
        _newDocInfo.nSubstantions = 1;
        std::strcpy(_newDocInfo.EDocId, "source-id");
        std::strcpy(_newDocInfo.EDocDateTime, "2024-01-02T03:04:05");
        ASSERT_TRUE(InitNewProject());
        project = base / name;
        fs::create_directories(project);
        _ProjectFolder = Utf8ToWide(project.string() + "/");
        _ProjectPath = _ProjectFolder + L"project.PRD";
        _ProjectSaved = 1;
        std::lock_guard lock(services.mutex);
        services.boxes.clear();
    }

    HTREEITEM Root() { return view->GetRoot(); }

    // The items below the submissions tree's root: one per submission record.
    int SubmissionItems() const
    {
        int count = 0;
        for (HTREEITEM c = left->GetChild(left->GetRoot()); c; c = left->GetNextSibling(c))
            ++count;
        return count;
    }

    // Writes a file into the project and attaches it to the first section with the code below under.
    XMLElement* Attach(int code, const std::string& rel, const std::string& content, const char* id,
                       HTREEITEM under = nullptr, const wchar_t* op = L"new", int fileInd = 1)
    {
        WriteBytes(project / rel, content);
        HTREEITEM item = under && TreeView_GetCode(view.get(), under) == code
                             ? under
                             : TreeView_FindCode(view.get(), under ? under : Root(), code);
        XMLElement* section = TreeView_GetNode(view.get(), item);
        EXPECT_NE(section, nullptr) << code;
        if (!section)
            return nullptr;
        const std::wstring full = Utf8ToWide((project / rel).string());
        EXPECT_TRUE(AddDoc(view.get(), item, section, code, full.c_str(), _curSubSequence.c_str(), op, fileInd, id,
                           "2024-02-03"));
        return section->LastChildElement(kTagDocument);
    }

    fs::path WriteXml(const std::string& name, const std::string& xml)
    {
        const fs::path path = base / "xml" / name;
        WriteBytes(path, xml);
        return path;
    }

    void Import(const fs::path& path) { ImportXML(Utf8ToWide(path.string())); }

    fs::path ExportEmbedded(const std::string& name)
    {
        const fs::path path = base / "out" / name;
        fs::create_directories(path.parent_path());
        EXPECT_EQ(ExportXMLFile(Utf8ToWide(path.string()), L""), ExportResult::Done);
        return path;
    }

    // A ZIP export of the project, through the job's body.
    fs::path ExportArchive(const std::string& name)
    {
        _ExportMode = 1;
        const fs::path work = base / ("work-" + name);
        fs::create_directories(work);
        const fs::path archive = base / "out" / (name + ".zip");
        fs::create_directories(archive.parent_path());
        ExportZIP(Utf8ToWide(archive.string()), Utf8ToWide(work.string() + "/"),
                  Utf8ToWide((work / "index.xml").string()));
        _ExportMode = 0;
        return archive;
    }

    std::vector<RecordedBox> Boxes()
    {
        std::lock_guard lock(services.mutex);
        return services.boxes;
    }
    std::vector<std::wstring> BoxTexts()
    {
        std::vector<std::wstring> texts;
        for (const RecordedBox& b : Boxes())
            texts.push_back(b.text);
        return texts;
    }
    // The box of a stopped import: the import's own line first, then the document and why.
    static void ExpectStopBox(const RecordedBox& box, const std::wstring& document, const std::wstring& why)
    {
        EXPECT_EQ(box.text.rfind(std::wstring(kImportDataError) + L"\n" + document + L": ", 0), 0u)
            << WideToUtf8(box.text);
        EXPECT_NE(box.text.find(why), std::wstring::npos) << WideToUtf8(box.text);
        EXPECT_EQ(box.flags, MB_ICONINFORMATION);
    }
    bool HasBox(const std::wstring& part)
    {
        for (const RecordedBox& b : Boxes())
            if (b.text.find(part) != std::wstring::npos)
                return true;
        return false;
    }

    static std::vector<XMLElement*> Documents()
    {
        std::vector<XMLElement*> docs;
        std::vector<XMLElement*> stack;
        if (XMLElement* root = _ProjectXML.FirstChildElement())
            stack.push_back(root);
        while (!stack.empty()) {
            XMLElement* e = stack.back();
            stack.pop_back();
            if (IsTag(e, kTagDocument))
                docs.push_back(e);
            for (XMLElement* c = e->LastChildElement(); c; c = c->PreviousSiblingElement())
                stack.push_back(c);
        }
        return docs;
    }
    static XMLElement* DocNamed(const char* fileName)
    {
        for (XMLElement* e : Documents())
            if (const char* n = e->Attribute(kAttrFileName); n && std::string(n) == fileName)
                return e;
        return nullptr;
    }
    static std::string Attr(const XMLElement* e, const char* name)
    {
        const char* v = e ? e->Attribute(name) : nullptr;
        return v ? v : "(none)";
    }
    static std::vector<int> SubmissionNumbers()
    {
        std::vector<int> numbers;
        for (const TSubmission& s : _Submissions)
            numbers.push_back(s.Number);
        return numbers;
    }
    // The nearest ancestor modul whose name starts with prefix and a blank (the branch, not
    // one of its parts), or null.
    static const XMLElement* BranchOf(const XMLElement* e, const char* branch)
    {
        const std::string prefix = std::string(branch) + " ";
        for (const tinyxml2::XMLNode* n = e ? e->Parent() : nullptr; n; n = n->Parent()) {
            const XMLElement* p = n->ToElement();
            if (IsTag(p, kTagModul) && p->Attribute(kAttrName) &&
                std::string(p->Attribute(kAttrName)).rfind(prefix, 0) == 0)
                return p;
        }
        return nullptr;
    }

    std::unique_ptr<MemoryTreeView> left;
    PrivateSettings settings;
    fs::path base;
    fs::path project;
};

// ---- Round trips ----

// A dossier with substances and a solvent, documents in their branches, a document on a
// branch itself, an empty file, a file ending in zero bytes, names with "&" and Cyrillic
// letters, a signed file and a file indicator of 0.
void BuildSourceDossier(ImportTest& t, MemoryTreeView* view)
{
    AddOrUpdateSubstance(1, L"Парацетамол", L"Завод", view, false);
    AddOrUpdateSubstance(2, L"Кофеин", L"Фабрика", view, false);
    AddOrUpdateSubstance(1, L"Вода", L"Поставщик", view, true);
    for (SubstanceEntry& e : _Substantion)
        FillSubstationNames(view, e, kAttrAPI);
    for (SubstanceEntry& e : _Solvent)
        FillSubstationNames(view, e, kAttrSOLVENT);
    (void)t;
}

TEST_F(ImportTest, EmbeddedExportImportedIntoANewProjectExportsTheSameDocument)
{
    BuildSourceDossier(*this, view.get());
    Attach(1001, "letters/письмо.pdf", std::string("%PDF-1.4\nletter\0\0", 17), "id-letter");
    Attach(1002, "A&B.docx", "PK docx", "id-app");
    Attach(2001, "empty.pdf", "", "id-empty");
    Attach(2002, "signed.pdf.sig", "sig", "id-sig", nullptr, L"new", 0);
    Attach(9005, "process.pdf", "process of substance 2", "id-proc", _Substantion[1].item2_3_S);
    Attach(12003, "props.pdf", "props of substance 1", "id-props", _Substantion[0].item3_2_S);
    Attach(9003, "branch.pdf", "on the branch itself", "id-branch", _Substantion[0].item2_3_S);
    Attach(9013, "water.doc", "solvent development", "id-water", _Solvent[0].item2_3_S);
    Attach(13001, "composition.pdf", "solvent composition", "id-comp", _Solvent[0].item3_2_S);
    _newDocInfo.ReferenceState = 3;
    _newDocInfo.RegistrationKind = 1;
    std::strcpy(_newDocInfo.ApplicationId, "application-5");
    const fs::path first = ExportEmbedded("first.xml");
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(BoxTexts().front());
    const std::string firstBytes = ReadBytes(first);
    ASSERT_NE(firstBytes.find("id-comp"), std::string::npos);

    NewProject("target");
    Import(first);
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(BoxTexts().empty() ? L"" : BoxTexts().front());
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(_newDocInfo.nSubstantions, 2);
    EXPECT_EQ(_newDocInfo.nSolvents, 1);
    EXPECT_EQ(SubmissionNumbers(), std::vector<int>{0});
    EXPECT_EQ(_NFiles, 9);
    EXPECT_EQ(_NFiles, CountProjectFiles());
    EXPECT_EQ(_ProjectSaved, 0);
    // The files are the project's own now, in the folders of the archive's tree.
    EXPECT_EQ(Attr(DocNamed("письмо.pdf"), kAttrFilePath), "0000/1/письмо.pdf");
    EXPECT_EQ(ReadBytes(project / "0000/1/письмо.pdf"), std::string("%PDF-1.4\nletter\0\0", 17));
    EXPECT_EQ(Attr(DocNamed("process.pdf"), kAttrFilePath), "0000/2/a2/process.pdf");
    EXPECT_EQ(Attr(DocNamed("composition.pdf"), kAttrFilePath), "0000/3/s1/composition.pdf");
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("empty.pdf"), kAttrFilePath)), "");

    const fs::path second = ExportEmbedded("second.xml");
    EXPECT_EQ(ReadBytes(second), firstBytes);
}

// An applicant rebuilds a project from the exports it sent: 0000, then the follow-up 0001 imported
// into the same project. Each export of the rebuilt project is the one that was sent, and what
// 0000 listed stays listed, with its files.
class FollowUpImport : public ImportTest, public ::testing::WithParamInterface<bool> {
protected:
    // The export in the mode of the case, as the file that the import reads.
    fs::path Export(const std::string& name)
    {
        if (!GetParam())
            return ExportEmbedded(name + ".xml");
        const fs::path folder = base / ("unpacked-" + name);
        Unpack(ExportArchive(name), folder);
        return folder / "index.xml";
    }
    // What an export holds: the XML, and for an archive every file beside it.
    std::map<std::string, std::string> Contents(const fs::path& xml)
    {
        if (!GetParam())
            return {{"xml", ReadBytes(xml)}};
        std::map<std::string, std::string> contents;
        for (const std::string& f : FilesBelow(xml.parent_path()))
            contents[f] = ReadBytes(xml.parent_path() / f);
        return contents;
    }
};

TEST_P(FollowUpImport, EachExportComesBackAndEarlierSubmissionsKeepWhatTheyListed)
{
    BuildSourceDossier(*this, view.get());
    XMLElement* letter = Attach(1001, "letter.pdf", "letter v1", "id-letter");
    XMLElement* application = Attach(1002, "application.pdf", "application", "id-app");
    XMLElement* process = Attach(9005, "process.pdf", "process v1", "id-proc", _Substantion[0].item2_3_S);
    Attach(2001, "kept.pdf", "kept", "id-kept");
    ASSERT_TRUE(letter && application && process);
    const fs::path first = Export("first");
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);

    // Submission 0001: the letter replaced by another name, the process by the same name in
    // another folder, the application withdrawn, a payment joined.
    TSubmission next;
    InitSubmission(next);
    next.Number = 1;
    _Submissions.push_back(next);
    SetCurrentSubmission(1);
    RebuildTreeAsync();
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));
    WriteBytes(project / "0001/letter2.pdf", "letter v2");
    ASSERT_TRUE(ReplaceDocument(view.get(), ItemOf(letter), letter,
                                Utf8ToWide((project / "0001/letter2.pdf").string()).c_str()));
    WriteBytes(project / "0001/process.pdf", "process v2");
    ASSERT_TRUE(ReplaceDocument(view.get(), ItemOf(process), process,
                                Utf8ToWide((project / "0001/process.pdf").string()).c_str()));
    SetDocOperation(view.get(), ItemOf(application), application, "delete", false, nullptr);
    _curOperationAtt = L"append";
    Attach(1005, "0001/payment.pdf", "payment", "id-pay", nullptr, L"append");
    _curOperationAtt = L"new";
    const fs::path second = Export("second");
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    const std::string secondXml = ReadBytes(second);
    ASSERT_NE(secondXml.find("<hcsdo:OperationAtribute>delete</hcsdo:OperationAtribute>"), std::string::npos);
    ASSERT_NE(secondXml.find("<hcsdo:DrugAttributeEnumText AttributeKindName=\"ModDocId\">id-letter<"),
              std::string::npos);

    // A new project from the two exports, one after the other.
    NewProject("target");
    Import(first);
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    EXPECT_EQ(Contents(Export("first-again")), Contents(first));
    const std::map<std::string, std::string> filesOf0000 = [this] {
        std::map<std::string, std::string> files;
        for (const std::string& f : FilesBelow(project))
            files[f] = ReadBytes(project / f);
        return files;
    }();
    // The applicant closes 0000 before the follow-up comes in: what it lists never changes.
    _Submissions[0].Closed = 1;
    auto listingOf0000 = [this] {
        std::vector<std::string> rows;
        for (const XMLElement* e : Documents()) {
            const DocumentInSubmission at = DocumentAt(e, 0);
            if (IsTag(e->Parent(), kTagDocument) || !at.listed)
                continue;
            const std::string file = Attr(at.file, kAttrFilePath);
            rows.push_back(Attr(at.file, kAttrFileName) + " " + (at.operation ? at.operation : "") + " " + file + " [" +
                           ReadBytes(project / file) + "]");
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const std::vector<std::string> listed = listingOf0000();
    ASSERT_EQ(listed.size(), 4u);
    Import(second);
    EXPECT_EQ(listingOf0000(), listed);
    // Every item shows the icon its document has now that 0001 follows, without a later refresh.
    std::function<void(HTREEITEM)> iconsAsTheModelSays = [&](HTREEITEM item) {
        for (; item; item = view->GetNextSibling(item)) {
            TreeViewOps::ItemInfo info;
            ASSERT_TRUE(view->GetItem(item, info));
            const int icon = info.data ? GetElementIcon(DataNode(info.data)) : -1;
            if (icon >= 0) {
                EXPECT_EQ(info.image, icon) << WideToUtf8(info.label);
            }
            iconsAsTheModelSays(view->GetChild(item));
        }
    };
    iconsAsTheModelSays(view->GetRoot());
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    EXPECT_EQ(SubmissionNumbers(), (std::vector<int>{0, 1}));
    EXPECT_EQ(_curSubSequenceInt, 1);   // the follow-up brought last is shown
    EXPECT_EQ(Contents(Export("second-again")), Contents(second));

    // The files 0000 listed are all there with their bytes; the replaced ones are held by the
    // withdrawn copies that keep them for 0000.
    for (const auto& [file, bytes] : filesOf0000)
        EXPECT_EQ(ReadBytes(project / file), bytes) << file;
    XMLElement* replaced = Find(kAttrModDocId, "id-letter");
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(Attr(replaced, kAttrFileName), "letter2.pdf");
    EXPECT_EQ(Attr(replaced, kAttrSubSequence), "0001");
    const XMLElement* copy = replaced->FirstChildElement(kTagDocument);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Attr(copy, kAttrOperationAtt), "delete");
    EXPECT_EQ(ReadBytes(project / Attr(copy, kAttrFilePath)), "letter v1");
    XMLElement* withdrawn = Find(kAttrDocId, "id-app");
    ASSERT_NE(withdrawn, nullptr);
    EXPECT_EQ(Attr(withdrawn, kAttrOperationAtt), "delete");
    EXPECT_EQ(Attr(withdrawn, kAttrSubSequence), "0001");
    EXPECT_EQ(Attr(withdrawn, SeqOprName(0).c_str()), "new");
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

INSTANTIATE_TEST_SUITE_P(Import, FollowUpImport, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Archive" : "Embedded"; });

TEST_F(ImportTest, ZipExportUnpackedAndImportedGivesTheSameEmbeddedExport)
{
    BuildSourceDossier(*this, view.get());
    Attach(1001, "letter.pdf", "letter", "id-letter");
    Attach(1002, "2_application.pdf", "starts with a digit", "id-app");
    Attach(9005, "process.pdf", "process of substance 2", "id-proc", _Substantion[1].item2_3_S);
    Attach(13001, "composition.pdf", "solvent composition", "id-comp", _Solvent[0].item3_2_S);
    Attach(2001, "empty.pdf", "", "id-empty");
    const std::string embedded = ReadBytes(ExportEmbedded("embedded.xml"));

    _ExportMode = 1;
    const fs::path work = base / "work";
    fs::create_directories(work);
    const fs::path archive = base / "out" / "dossier.zip";
    ExportZIP(Utf8ToWide(archive.string()), Utf8ToWide(work.string() + "/"),
              Utf8ToWide((work / "index.xml").string()));
    ASSERT_TRUE(fs::exists(archive));
    ASSERT_TRUE(Boxes().empty());
    Unpack(archive, base / "unpacked");
    ASSERT_TRUE(fs::exists(base / "unpacked/0000/1/letter.pdf"));

    _ExportMode = 0;
    NewProject("target");
    Import(base / "unpacked/index.xml");
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(BoxTexts().empty() ? L"" : BoxTexts().front());
    EXPECT_EQ(ReadBytes(ExportEmbedded("again.xml")), embedded);
    // The unpacked files are copied, not taken away.
    EXPECT_TRUE(fs::exists(base / "unpacked/0000/1/letter.pdf"));
    // Substances are numbered as the import meets them: the caffeine of the source comes first.
    EXPECT_EQ(ReadBytes(project / "0000/2/a1/process.pdf"), "process of substance 2");
}

// Identifiers made from the time repeat: the program's own exports carry a DocId twice, in one
// file, or once in the file and once in the receiving dossier. Both forms import completely, and
// the warning at the end names the documents that share an identifier.
TEST_F(ImportTest, ExportsWithRepeatedIdentifiersImportCompletelyWithTheWarning)
{
    for (const bool archive : {false, true}) {
        SCOPED_TRACE(archive ? "archive" : "embedded");
        const std::string form = archive ? "zip" : "xml";
        NewProject("repeated-source-" + form);
        Attach(1001, "letter.pdf", "letter", "dup");
        Attach(1002, "form.pdf", "form", "dup");
        Attach(2001, "other.pdf", "other", "other");
        fs::path xml;
        if (archive) {
            const fs::path zip = ExportArchive("repeated");
            Unpack(zip, base / "unpacked-repeated");
            xml = base / "unpacked-repeated/index.xml";
        } else {
            xml = ExportEmbedded("repeated.xml");
        }
        ASSERT_TRUE(Boxes().empty());

        // Within one file.
        NewProject("repeated-target-" + form);
        Import(xml);
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0].text, std::wstring(kImportSharedDocIds) + L"\nДокумент «form.pdf» (DocId «dup»)");
        EXPECT_EQ(Boxes()[0].flags, MB_ICONWARNING);
        EXPECT_EQ(Documents().size(), 3u);
        EXPECT_EQ(ReadBytes(project / Attr(DocNamed("letter.pdf"), kAttrFilePath)), "letter");
        EXPECT_EQ(ReadBytes(project / Attr(DocNamed("form.pdf"), kAttrFilePath)), "form");

        // Between the dossier and the file: the receiving dossier gives "other" to another document.
        NewProject("repeated-holder-" + form);
        Attach(1003, "held.pdf", "held", "other");
        Import(xml);
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0].text, std::wstring(kImportSharedDocIds) +
                                       L"\nДокумент «form.pdf» (DocId «dup»)\nДокумент «other.pdf» (DocId «other»)");
        EXPECT_EQ(Documents().size(), 4u);
        EXPECT_EQ(ReadBytes(project / Attr(DocNamed("other.pdf"), kAttrFilePath)), "other");
        EXPECT_EQ(Attr(DocNamed("held.pdf"), kAttrDocId), "other");
        EXPECT_EQ(_NFiles, CountProjectFiles());
    }
}

// Two documents of one name in sections of one module: the archive holds both files, and the
// import of the unpacked archive gives a project that exports the same archive again.
TEST_F(ImportTest, SameNameInOneArchiveFolderKeepsBothDocumentsThroughTheRoundTrip)
{
    Attach(1001, "letters/same.pdf", "the letter's bytes", "id-letter");
    Attach(1005, "other/same.pdf", "the other bytes", "id-other");
    const fs::path first = ExportArchive("first");
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    Unpack(first, base / "unpacked");
    EXPECT_EQ(ReadBytes(base / "unpacked/0000/1/same.pdf"), "the letter's bytes");
    EXPECT_EQ(ReadBytes(base / "unpacked/0000/1/2/same.pdf"), "the other bytes");
    const std::string index = ReadBytes(base / "unpacked/index.xml");
    EXPECT_NE(index.find(">/0000/1/same.pdf<"), std::string::npos);
    EXPECT_NE(index.find(">/0000/1/2/same.pdf<"), std::string::npos);
    const std::string embedded = ReadBytes(ExportEmbedded("first.xml"));

    NewProject("target");
    Import(base / "unpacked/index.xml");
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    XMLElement* letter = Find(kAttrDocId, "id-letter");
    XMLElement* other = Find(kAttrDocId, "id-other");
    ASSERT_TRUE(letter && other);
    EXPECT_NE(Attr(letter, kAttrFilePath), Attr(other, kAttrFilePath));
    EXPECT_EQ(Attr(other, kAttrFileName), "same.pdf");
    EXPECT_EQ(ReadBytes(project / Attr(letter, kAttrFilePath)), "the letter's bytes");
    EXPECT_EQ(ReadBytes(project / Attr(other, kAttrFilePath)), "the other bytes");
    EXPECT_EQ(ReadBytes(ExportEmbedded("again.xml")), embedded);
    Unpack(ExportArchive("again"), base / "again");
    EXPECT_EQ(FilesBelow(base / "again"), FilesBelow(base / "unpacked"));
    EXPECT_EQ(ReadBytes(base / "again/index.xml"), index);
}

TEST_F(ImportTest, EmptyIdentifierAndTimeStampAsTheExportWritesThemComeBackEmpty)
{
    _newDocInfo.EDocId[0] = '\0';
    _newDocInfo.EDocDateTime[0] = '\0';
    Attach(1001, "letter.pdf", "letter", "id-letter");
    const std::string first = ReadBytes(ExportEmbedded("first.xml"));
    ASSERT_NE(first.find("<csdo:EDocId></csdo:EDocId>"), std::string::npos);

    NewProject("target");
    ASSERT_STREQ(_newDocInfo.EDocId, "source-id");
    Import(base / "out/first.xml");
    EXPECT_TRUE(Boxes().empty());
    EXPECT_STREQ(_newDocInfo.EDocId, "");
    EXPECT_STREQ(_newDocInfo.EDocDateTime, "");
    EXPECT_EQ(ReadBytes(ExportEmbedded("second.xml")), first);
}

// ---- The header ----

struct HeaderCase {
    const char* name;
    std::string xml;          // the whole document
    bool ok;
    int referenceState = 4;   // expected values; the fields start as the fixture sets them
    int registrationKind = 0;
    std::string applicationId = "old-app";
    std::string eDocId = "old-id";
    std::wstring nameTM = L"Старое";
    const char* trace = nullptr;   // expected in the log
    const wchar_t* reason = nullptr;   // part of the reason the box gives
};

std::string Wrap(const std::string& header, const std::string& outer = "")
{
    const std::string root = "<doc:DrugRegistrationDocDossierContentDetails>" + header +
                             "<hccdo:RegistrationDossierDocDetails/></doc:DrugRegistrationDocDossierContentDetails>";
    return outer.empty() ? root : "<" + outer + ">" + root + "</" + outer + ">";
}

const std::string k47(47, 'x');
const std::string k50(50, 'y');

std::vector<HeaderCase> HeaderCases()
{
    const std::string kz = "<csdo:UnifiedCountryCode codeListId=\"P.CLS.019\">KZ</csdo:UnifiedCountryCode>";
    return {
        {"RootFirst", Wrap(kz + "<hcsdo:RegistrationKindCode>02</hcsdo:RegistrationKindCode>"), true, 2, 1},
        {"RootOneLevelDown", Wrap(kz, "wrapper"), true, 2},
        {"RootTwoLevelsDown", "<a>" + Wrap(kz, "b") + "</a>", false, 4, 0, "old-app", "old-id", L"Старое",
         "cannot find doc:DrugRegistrationDocDossierContentDetails"},
        {"CountryLowerCase", Wrap("<csdo:UnifiedCountryCode>kz</csdo:UnifiedCountryCode>"), false, 4, 0, "old-app",
         "old-id", L"Старое", "PCLS_O19 doesnt contain kz country!", L"«kz» (csdo:UnifiedCountryCode)"},
        {"CountryUnknown", Wrap("<csdo:UnifiedCountryCode>XX</csdo:UnifiedCountryCode>"), false},
        {"CountryEmpty", Wrap("<csdo:UnifiedCountryCode/>"), false, 4, 0, "old-app", "old-id", L"Старое",
         "Cannot read csdo:UnifiedCountryCode TEXT!"},
        {"KindOne", Wrap("<hcsdo:RegistrationKindCode>1</hcsdo:RegistrationKindCode>"), true, 4, 0},
        {"KindThree", Wrap("<hcsdo:RegistrationKindCode>03</hcsdo:RegistrationKindCode>"), false, 4, 0, "old-app",
         "old-id", L"Старое", "RegistrationKindCode error value 3", L"«03» (hcsdo:RegistrationKindCode)"},
        {"KindNotANumber", Wrap("<hcsdo:RegistrationKindCode>two</hcsdo:RegistrationKindCode>"), false},
        {"ApplicationIdEmpty", Wrap("<hcsdo:ApplicationId></hcsdo:ApplicationId>"), false, 4, 0, "old-app", "old-id",
         L"Старое", "Cannot read ApplicationId!", L"в элементе hcsdo:ApplicationId нет текста"},
        // Not UTF-8: a windows-1251 text, refused rather than read into replacement characters.
        {"ApplicationIdNotUtf8", Wrap("<hcsdo:ApplicationId>\xCF\xF0\xE8</hcsdo:ApplicationId>"), false, 4, 0, "old-app",
         "old-id", L"Старое", "Cannot read ApplicationId!", L"hcsdo:ApplicationId не в кодировке UTF-8"},
        {"TradeNameInWindows1251", Wrap("<hcsdo:DrugTradeName>\xCF\xF0\xE8\xE2\xE5\xF2</hcsdo:DrugTradeName>"), false, 4,
         0, "old-app", "old-id", L"Старое", "Cannot read hcsdo:DrugTradeName value!",
         L"hcsdo:DrugTradeName не в кодировке UTF-8"},
        {"ApplicationIdFits", Wrap("<hcsdo:ApplicationId>" + k50 + "</hcsdo:ApplicationId>"), true, 4, 0, k50},
        {"ApplicationIdTooLong", Wrap("<hcsdo:ApplicationId>" + k50 + "z</hcsdo:ApplicationId>"), false},
        // The export writes an empty identifier as an empty element: it reads back as empty.
        {"EDocIdEmptyElement", Wrap("<csdo:EDocId></csdo:EDocId>"), true, 4, 0, "old-app", ""},
        {"EDocIdOnlyAComment", Wrap("<csdo:EDocId><!-- none --></csdo:EDocId>"), false, 4, 0, "old-app", "old-id",
         L"Старое", "Cannot read csdo:EDocId value!"},
        {"EDocIdCommentBeforeText", Wrap("<csdo:EDocId><!-- c -->new-id</csdo:EDocId>"), true, 4, 0, "old-app",
         "new-id"},
        {"EDocIdElementBeforeText", Wrap("<csdo:EDocId><b/>new-id</csdo:EDocId>"), false},
        {"EDocIdFits", Wrap("<csdo:EDocId>" + k47 + "</csdo:EDocId>"), true, 4, 0, "old-app", k47},
        {"EDocIdTooLong", Wrap("<csdo:EDocId>" + k47 + "x</csdo:EDocId>"), false},
        {"TradeName", Wrap("<hcsdo:DrugTradeName>Новое имя</hcsdo:DrugTradeName>"), true, 4, 0, "old-app",
         "old-id", L"Новое имя"},
        {"TradeNameTooLong", Wrap("<hcsdo:DrugTradeName>" + std::string(1024, 'n') + "</hcsdo:DrugTradeName>"),
         false, 4, 0, "old-app", "old-id", L"Старое", nullptr, L"длиннее 1023 знаков: «nnnn"},
        {"LaterElementWins", Wrap("<csdo:EDocId>first</csdo:EDocId>" + kz + "<csdo:EDocId>second</csdo:EDocId>"),
         true, 2, 0, "old-app", "second"},
        {"NoDocumentElement",
         "<doc:DrugRegistrationDocDossierContentDetails>" + kz + "</doc:DrugRegistrationDocDossierContentDetails>",
         false, 2, 0, "old-app", "old-id", L"Старое", "DONT MEET a hccdo:RegistrationDossierDocDetails!",
         L"нет ни одного документа"},
        {"AfterTheFirstDocumentNotRead",
         "<doc:DrugRegistrationDocDossierContentDetails><hccdo:RegistrationDossierDocDetails/>" + kz +
             "</doc:DrugRegistrationDocDossierContentDetails>",
         true},
        {"FailurePartWayKeepsEarlierFields",
         Wrap("<csdo:EDocId>kept</csdo:EDocId>" + kz + "<hcsdo:ApplicationId/><csdo:EDocId>late</csdo:EDocId>"), false,
         2, 0, "old-app", "kept"},
    };
}

class ImportHeaderTable : public ImportTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ImportHeaderTable, FieldsAndOutcome)
{
    const HeaderCase& c = GetParam();
    _newDocInfo.ReferenceState = 4;
    _newDocInfo.RegistrationKind = 0;
    std::strcpy(_newDocInfo.ApplicationId, "old-app");
    std::strcpy(_newDocInfo.EDocId, "old-id");
    WideToField(_newDocInfo.NameTM, std::size(_newDocInfo.NameTM), L"Старое");

    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(doc.Parse(c.xml.c_str()), tinyxml2::XML_SUCCESS);
    XMLElement* element = doc.FirstChildElement();
    std::wstring reason;
    EXPECT_EQ(ImportDocInfo(element, &reason), c.ok);
    // Every refusal says why.
    EXPECT_EQ(reason.empty(), c.ok) << WideToUtf8(reason);
    if (c.reason) {
        EXPECT_NE(reason.find(c.reason), std::wstring::npos) << WideToUtf8(reason);
    }
    if (c.ok) {
        EXPECT_STREQ(element->Name(), "hccdo:RegistrationDossierDocDetails");
    }
    EXPECT_EQ(_newDocInfo.ReferenceState, c.referenceState);
    EXPECT_EQ(_newDocInfo.RegistrationKind, c.registrationKind);
    EXPECT_EQ(FieldToNarrow(_newDocInfo.ApplicationId, sizeof _newDocInfo.ApplicationId), c.applicationId);
    EXPECT_EQ(FieldToNarrow(_newDocInfo.EDocId, sizeof _newDocInfo.EDocId), c.eDocId);
    EXPECT_EQ(FieldToWide(_newDocInfo.NameTM, std::size(_newDocInfo.NameTM)), c.nameTM);
    if (c.trace) {
        EXPECT_NE(NewLog().find(c.trace), std::string::npos) << NewLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Import, ImportHeaderTable, ::testing::ValuesIn(HeaderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, HeaderThatCannotBeReadIsReportedAndImportsNothingYetMarksTheProject)
{
    Doc d;
    const fs::path xml = WriteXml("bad-header.xml", R022({d}, "<hcsdo:RegistrationKindCode>03</hcsdo:RegistrationKindCode>"));
    Import(xml);
    EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{std::wstring(kImportHeaderError) +
                                                    L"\nвид регистрации «03» (hcsdo:RegistrationKindCode) не 01 и не 02."});
    EXPECT_TRUE(Documents().empty());
    EXPECT_EQ(_ProjectSaved, 0);
    EXPECT_EQ(services.status[SB_PART_STATE], kStateModified);
    EXPECT_NE(NewLog().find("Cannot import DocInfo!\n"), std::string::npos);
}

TEST_F(ImportTest, FileThatCannotBeReadShowsTheParsersErrorAndMarksTheProject)
{
    for (const fs::path& xml : {base / "missing.xml", WriteXml("broken.xml", "<doc:a><b></doc:a>"), base}) {
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        _ProjectSaved = 1;
        Import(xml);
        const std::vector<RecordedBox> boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u) << xml;
        EXPECT_EQ(boxes[0].text.rfind(kImportReadError, 0), 0u) << WideToUtf8(boxes[0].text);
        EXPECT_NE(boxes[0].text.find(L"XML_ERROR"), std::wstring::npos) << WideToUtf8(boxes[0].text);
        EXPECT_EQ(boxes[0].flags, MB_ICONINFORMATION);
        EXPECT_TRUE(boxes[0].owned);
        EXPECT_EQ(_ProjectSaved, 0) << xml;
    }
}

// The parser's own text is English: the box adds in Russian which element and what is wrong.
TEST_F(ImportTest, ParserFailuresAreExplainedInRussian)
{
    const std::string valid = R022({Doc{}});
    std::string utf16 = "\xFF\xFE";
    for (char c : valid) {
        utf16 += c;
        utf16 += '\0';
    }
    const struct {
        const char* name;
        std::string bytes;
        std::wstring reason;
    } cases[] = {
        {"duplicate attribute",
         "<?xml version=\"1.0\"?>\n<doc:DrugRegistrationDocDossierContentDetails>\n"
         "<csdo:UnifiedCountryCode codeListId=\"P.CLS.019\" codeListId=\"P\">KZ</csdo:UnifiedCountryCode>\n"
         "</doc:DrugRegistrationDocDossierContentDetails>\n",
         L"элемент csdo:UnifiedCountryCode (строка 3): атрибут повторяется или записан неверно."},
        {"UTF-16", utf16, L"файл записан в кодировке UTF-16 (или UTF-32), а XML файл должен быть в кодировке UTF-8."},
        {"closing tag of another element", "<doc:a>\n<b></doc:a>",
         L"элемент b (строка 2): закрывающий тег не совпадает с открывающим."},
        {"missing file", "", L"файл не найден."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        const fs::path xml = c.bytes.empty() ? base / "none.xml" : WriteXml("parser.xml", c.bytes);
        Import(xml);
        const std::vector<RecordedBox> boxes = Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        // The parser's text stays, the reason follows on a line of its own.
        EXPECT_EQ(boxes[0].text.rfind(kImportReadError, 0), 0u) << WideToUtf8(boxes[0].text);
        EXPECT_NE(boxes[0].text.find(L"XML_ERROR"), std::wstring::npos) << WideToUtf8(boxes[0].text);
        const std::wstring end = L"\n" + c.reason;
        EXPECT_TRUE(boxes[0].text.size() > end.size() &&
                    boxes[0].text.compare(boxes[0].text.size() - end.size(), end.size(), end) == 0)
            << WideToUtf8(boxes[0].text);
        EXPECT_TRUE(Documents().empty());
        if (std::string(c.name) == "duplicate attribute") {
            EXPECT_TRUE(GrabBox(boxes[0], "import-parser-reason.png"));
        }
    }
}

// ---- The job ----

TEST_F(ImportTest, JobMakesSubmissionZeroCurrentEndsAsAJobAndPostsItsNotice)
{
    UseSubmissions(4, 3);
    _ShowPreview = true;
    Doc a, b;
    b.name = "second.pdf";
    b.id = "id-2";
    const fs::path xml = WriteXml("two.xml", R022({a, b}));
    ASSERT_TRUE(ImportXMLAsyn(Utf8ToWide(xml.string())));
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard lock(services.mutex);
        return !services.posted.empty();
    }));
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(_curSubSequence, L"0000");
    {
        std::lock_guard lock(services.mutex);
        EXPECT_EQ(services.posted, std::vector<int>{IDC_IMPORT_HAS_FINISHED});
        ASSERT_FALSE(services.enableCalls.empty());
        EXPECT_FALSE(services.enableCalls.front());
        EXPECT_TRUE(services.enableCalls.back());
        EXPECT_FALSE(services.progressVisible);
        EXPECT_EQ(services.status[SB_PART_OPERATION], L"");
        EXPECT_EQ(services.status[SB_PART_STATE], kStateModified);
        const auto said = [&](const std::wstring& call) {
            return std::find(services.calls.begin(), services.calls.end(), call) != services.calls.end();
        };
        EXPECT_TRUE(said(L"status 5 Чтение XML"));
        EXPECT_TRUE(said(L"status 5 Импорт XML ..."));
    }
    EXPECT_EQ(Documents().size(), 2u);
    const std::string log = NewLog();
    // Every imported document asks for its preview.
    std::size_t requests = 0;
    for (std::size_t at = 0; (at = log.find("COMMFC_Raster_Doc_or_Pdf_async>>>>", at)) != std::string::npos; ++at)
        ++requests;
    EXPECT_EQ(requests, 2u);
    EXPECT_NE(log.find("Start ImportXMLAsyn"), std::string::npos);
    EXPECT_NE(log.find("ImportXML will process " + xml.string() + " file\n"), std::string::npos);
    // The submissions tree shows the list, one item per record, submission 0 current.
    EXPECT_EQ(SubmissionItems(), 4);
}

TEST_F(ImportTest, SecondStartWhileAnImportRunsIsRefused)
{
    _background_thread_active = true;
    EXPECT_FALSE(ImportXMLAsyn(L"/nonexistent.xml"));
    _background_thread_active = false;
    EXPECT_EQ(view->Holds(), 0);
}

TEST_F(ImportTest, WithoutAProjectFolderNothingHappensButTheCurrentSubmission)
{
    UseSubmissions(2, 1);
    _ProjectFolder = L"/";
    {
        std::lock_guard lock(services.mutex);
        services.enableCalls.clear();
    }
    ASSERT_TRUE(ImportXMLAsyn(Utf8ToWide(WriteXml("a.xml", R022({Doc{}})).string())));
    ASSERT_TRUE(PumpUntil([] { return !_background_thread_active; }));
    EXPECT_EQ(_curSubSequenceInt, 0);
    EXPECT_EQ(_ProjectSaved, 1);
    {
        // The job still ends as a job; without previews nothing is posted.
        std::lock_guard lock(services.mutex);
        EXPECT_EQ(services.enableCalls, (std::vector<bool>{false, true}));
        EXPECT_TRUE(services.posted.empty());
    }
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Documents().empty());
    EXPECT_NE(NewLog().find("_ProjectFolder len = 0!\n"), std::string::npos);
}

struct InsideCase {
    const char* name;
    std::string folder;   // of the XML, relative to base; "project" is the project folder
    bool asked;
};

class ImportInsideProjectTable : public ImportTest, public ::testing::WithParamInterface<InsideCase> {};

TEST_P(ImportInsideProjectTable, QuestionAndBothAnswers)
{
    const InsideCase& c = GetParam();
    for (int answer : {IDNO, IDYES}) {
        NewProject("project");
        fs::remove_all(base / c.folder);
        WriteBytes(base / c.folder / "x.xml", R022({Doc{}}));
        services.Answer(answer);
        Import(base / c.folder / "x.xml");
        const std::vector<RecordedBox> boxes = Boxes();
        if (!c.asked) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(Documents().size(), 1u);
            break;
        }
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes[0].text, kImportInsideProjectQuestion);
        EXPECT_EQ(boxes[0].flags, MB_YESNO | MB_ICONWARNING);
        EXPECT_EQ(boxes[0].caption, _AppTitle);
        EXPECT_EQ(Documents().size(), answer == IDYES ? 1u : 0u);
        EXPECT_EQ(_ProjectSaved, answer == IDYES ? 0 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Import, ImportInsideProjectTable,
                         ::testing::Values(InsideCase{"SubFolder", "project/in", true},
                                           InsideCase{"SiblingWithTheSameBeginning", "projectX", true},
                                           InsideCase{"Unrelated", "elsewhere", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, ActiveFilterIsResetInMemoryInTheSettingsAndOnTheBox)
{
    Persistent_SaveValue(kValueFilterItems, 2);
    _FilterItems = 2;
    rebuild_Tree(nullptr);
    bool boxReset = false;
    SetImportFilterBoxReset([&] { boxReset = true; });
    Import(WriteXml("a.xml", R022({Doc{}})));
    EXPECT_EQ(_FilterItems, 0);
    EXPECT_TRUE(boxReset);
    int stored = -1;
    Persistent_LoadValue(kValueFilterItems, &stored, 7);
    EXPECT_EQ(stored, 0);
    EXPECT_NE(NewLog().find("Filter is not 0, rebuild\n"), std::string::npos);
    // The whole dossier is shown again: an empty section has its item.
    EXPECT_NE(TreeView_FindCode(view.get(), nullptr, 1003), nullptr);
}

// ---- Document elements ----

TEST_F(ImportTest, ChildrenInAnyOrderButTheBodyAfterTheName)
{
    Doc d;
    d.children = "<hcsdo:OperationAtribute>new</hcsdo:OperationAtribute>"
                 "<hcsdo:SubmissionSequence>0000</hcsdo:SubmissionSequence>"
                 "<csdo:DocName>late.pdf</csdo:DocName>"
                 "<hcsdo:DocCopyBinaryText>" + B64("late body") + "</hcsdo:DocCopyBinaryText>"
                 "<hcsdo:DrugRegistrationDocCode>01001</hcsdo:DrugRegistrationDocCode>"
                 "<csdo:DocCreationDate>2024-01-02</csdo:DocCreationDate>"
                 "<csdo:DocId>late-id</csdo:DocId>";
    Doc early;
    early.children = "<hcsdo:DocCopyBinaryText>" + B64("early body") + "</hcsdo:DocCopyBinaryText>"
                     "<csdo:DocName>early.pdf</csdo:DocName>"
                     "<hcsdo:DrugRegistrationDocCode>01001</hcsdo:DrugRegistrationDocCode>"
                     "<hcsdo:OperationAtribute>new</hcsdo:OperationAtribute>";
    Import(WriteXml("order.xml", R022({d, early})));
    XMLElement* late = DocNamed("late.pdf");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(Attr(late, kAttrDocId), "late-id");
    EXPECT_EQ(ReadBytes(project / "0000/1/late.pdf"), "late body");
    EXPECT_EQ(DocNamed("early.pdf"), nullptr);
    ASSERT_EQ(Boxes().size(), 1u);
    ExpectStopBox(Boxes()[0], L"Документ № 2", L"стоит в XML раньше имени документа");
    EXPECT_NE(NewLog().find("Error! docName still empty!\n"), std::string::npos);
}

// A closed submission keeps what it listed: an element of it is refused, one of a later
// submission is taken.
TEST_F(ImportTest, ClosedSubmissionIsNotChangedByAnImport)
{
    XMLElement* letter = Attach(1001, "letter.pdf", "letter", "id-letter");
    ASSERT_NE(letter, nullptr);
    _Submissions[0].Closed = 1;
    for (const char* op : {"new", "replace", "delete"}) {
        SCOPED_TRACE(op);
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        Doc d;
        d.op = op;
        d.id = "id-letter";
        d.name = std::string(op) + ".pdf";
        Import(WriteXml("closed.xml", R022({d})));
        EXPECT_EQ(Documents().size(), 1u);
        EXPECT_EQ(Attr(letter, kAttrOperationAtt), "new");
        EXPECT_EQ(Attr(letter, kAttrFilePath), "letter.pdf");
        ASSERT_EQ(Boxes().size(), 1u);
        ExpectStopBox(Boxes()[0], Utf8ToWide("Документ «" + *d.name + "»"),
                      L"последовательность подачи 0000 закрыта: то, что она содержит, не изменяется.");
    }
    const Doc later = Replacement("id-letter-2", "id-letter", "letter2.pdf", "letter v2", "0001");
    Import(WriteXml("later.xml", R022({later})));
    EXPECT_EQ(Attr(letter, kAttrFileName), "letter2.pdf");
    EXPECT_EQ(Attr(letter, kAttrSubSequence), "0001");
    EXPECT_EQ(Attr(letter, kAttrDocId), "id-letter-2");
    ASSERT_NE(letter->FirstChildElement(kTagDocument), nullptr);
    EXPECT_EQ(Attr(letter->FirstChildElement(kTagDocument), kAttrFilePath), "letter.pdf");
    EXPECT_EQ(ReadBytes(project / "letter.pdf"), "letter");
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

TEST_F(ImportTest, DocumentOfALaterSubmissionIsNotReplacedFromAnEarlierOne)
{
    XMLElement* letter = Attach(1001, "letter.pdf", "letter", "id-letter");
    ASSERT_NE(letter, nullptr);
    TSubmission next;
    InitSubmission(next);
    next.Number = 1;
    _Submissions.push_back(next);
    SetCurrentSubmission(1);
    WriteBytes(project / "0001/letter2.pdf", "letter v2");
    ASSERT_TRUE(ReplaceDocument(view.get(), ItemOf(letter), letter,
                                Utf8ToWide((project / "0001/letter2.pdf").string()).c_str()));
    const std::string id = Attr(letter, kAttrDocId);
    Import(WriteXml("earlier.xml", R022({Replacement("id-3", id, "letter3.pdf", "letter v3")})));
    EXPECT_EQ(Attr(letter, kAttrFileName), "letter2.pdf");
    EXPECT_EQ(Attr(letter, kAttrDocId), id);
    ASSERT_EQ(Boxes().size(), 1u);
    ExpectStopBox(Boxes()[0], L"Документ «letter3.pdf»",
                  L"заменяемый документ изменён в последовательности подачи 0001, более поздней, чем 0000.");
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

TEST_F(ImportTest, SubmissionCarriesOverAndEveryNumberUpToItGetsItsRecord)
{
    Doc a, b, c;
    a.sub = "0003";
    b.id = "id-b";
    b.name = "b.pdf";
    b.sub.reset();
    c.id = "id-c";
    c.name = "c.pdf";
    c.sub = "0001";
    c.op = "Unknown";
    Import(WriteXml("subs.xml", R022({a, b, c})));
    EXPECT_EQ(Attr(DocNamed("b.pdf"), kAttrSubSequence), "0003");
    EXPECT_EQ(Attr(DocNamed("doc.pdf"), kAttrSubSequence), "0003");
    EXPECT_EQ(DocNamed("c.pdf"), nullptr);   // read, but no operation to carry out
    // Numbers are places in the list: the gap before 3 is filled, the list stays in order.
    EXPECT_EQ(SubmissionNumbers(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(fs::exists(project / "0003/1/b.pdf"));
    EXPECT_EQ(SubmissionItems(), 4);
}

TEST_F(ImportTest, OperationThatIsNotExactlyAnAddOperationCreatesOnlyTheSubstanceAndTheSubmission)
{
    Doc d;
    d.op = "New";
    d.api = "Ибупрофен,Завод";
    d.sub = "0001";
    Doc missing;
    missing.op.reset();
    Import(WriteXml("ops.xml", R022({d, missing})));
    EXPECT_TRUE(Documents().empty());
    EXPECT_EQ(SubmissionNumbers(), (std::vector<int>{0, 1}));
    ASSERT_EQ(_Substantion.size(), 1u);
    EXPECT_EQ(MakeSubstanceLabel(_Substantion[0].rec), L"Ибупрофен:Завод");
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ImportTest, NoSubmissionAtAllAfterTheDocumentsIsReported)
{
    _Submissions.clear();
    Doc d;
    d.children = "<csdo:DocName></csdo:DocName>";
    Import(WriteXml("none.xml", R022({d})));
    ASSERT_EQ(Boxes().size(), 2u);
    ExpectStopBox(Boxes()[0], L"Документ № 1", L"нет имени документа (csdo:DocName)");
    EXPECT_EQ(Boxes()[1].text, kImportNoSubmissions);
    EXPECT_NE(NewLog().find("Cannot read DocName!\n"), std::string::npos);
}

TEST_F(ImportTest, CancelledImportTakesNoFurtherDocument)
{
    tinyxml2::XMLDocument doc;
    Doc a, b;
    b.name = "b.pdf";
    const std::string xml = R022({a, b});
    ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    XMLElement* first = doc.FirstChildElement()->FirstChildElement("hccdo:RegistrationDossierDocDetails");
    _break_background_thread = true;
    EXPECT_TRUE(ImportDocuments(first, view.get(), Utf8ToWide(base.string() + "/")));
    EXPECT_TRUE(Documents().empty());
}

// ---- Routing to the branches of substances and solvents ----

struct RouteCase {
    const char* name;
    std::optional<std::string> api;
    std::optional<std::string> solvent;
    std::string code;
    bool imported;
    const char* branchPrefix = nullptr;   // the branch that must hold the document
    const char* label = nullptr;          // the label in that branch's name
    bool onBranchItself = false;
    int sectionCode = 0;                  // the code of the document's section
    const wchar_t* why = nullptr;         // not imported: the reason the box gives
};

class ImportRouteTable : public ImportTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ImportRouteTable, DocumentLandsBelowTheBranchOfItsSubstance)
{
    const RouteCase& c = GetParam();
    // A first document names substance 1 and the solvent, so that the case's texts find them.
    Doc setup;
    setup.name = "setup.pdf";
    setup.op = "none";
    setup.api = "Первая,Завод";
    Doc setup2 = setup;
    setup2.api = "Вторая,Фабрика";
    setup2.solvent = "Вода,Поставщик";
    Doc d;
    d.api = c.api;
    d.solvent = c.solvent;
    d.code = c.code;
    Import(WriteXml("route.xml", R022({setup, setup2, d})));
    XMLElement* doc = DocNamed("doc.pdf");
    if (!c.imported) {
        EXPECT_EQ(doc, nullptr);
        ASSERT_EQ(Boxes().size(), 1u);
        ExpectStopBox(Boxes()[0], L"Документ «doc.pdf»", c.why);
        EXPECT_NE(NewLog().find("TreeView_FindCode cannot find code"), std::string::npos);
        return;
    }
    ASSERT_NE(doc, nullptr) << WideToUtf8(BoxTexts().empty() ? L"" : BoxTexts().front());
    const XMLElement* section = doc->Parent()->ToElement();
    EXPECT_EQ(getItemCode(section), c.sectionCode);
    if (c.branchPrefix) {
        const XMLElement* branch = c.onBranchItself ? section : BranchOf(doc, c.branchPrefix);
        ASSERT_NE(branch, nullptr);
        const std::string name = branch->Attribute(kAttrName);
        EXPECT_EQ(name.rfind(c.branchPrefix, 0), 0u) << name;
        EXPECT_NE(name.find(c.label), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Import, ImportRouteTable,
    ::testing::Values(
        RouteCase{"ApiBelowTheFirstBranch", "Вторая,Фабрика", {}, "09005", true, "2.3.S", "[Вторая:Фабрика]", false, 9005},
        RouteCase{"ApiBelowTheSecondBranch", "Вторая,Фабрика", {}, "12003", true, "3.2.S", "[Вторая:Фабрика]", false,
                  12003},
        RouteCase{"ApiOnTheBranchItself", "Первая,Завод", {}, "09003", true, "2.3.S", "[Первая:Завод]", true, 9003},
        RouteCase{"SolventBelowTheFirstBranch", {}, "Вода,Поставщик", "09013", true, "2.3.P", "[Вода:Поставщик]",
                  false, 9013},
        RouteCase{"SolventBelowTheSecondBranch", {}, "Вода,Поставщик", "13001", true, "3.2.P", "[Вода:Поставщик]",
                  false, 13001},
        RouteCase{"SolventOnTheBranchItself", {}, "Вода,Поставщик", "09011", true, "2.3.P", "[Вода:Поставщик]",
                  true, 9011},
        RouteCase{"ApiWithACodeOfAnotherModule", "Первая,Завод", {}, "02001", false, nullptr, nullptr, false, 0,
                  L"в досье нет раздела с кодом 02001."},
        RouteCase{"BothTextsTheSolventWins", "Первая,Завод", "Вода,Поставщик", "09005", false, nullptr, nullptr, false,
                  0, L"в досье нет раздела с кодом 09005."},
        RouteCase{"BothTextsSolventCode", "Первая,Завод", "Вода,Поставщик", "09013", true, "2.3.P",
                  "[Вода:Поставщик]", false, 9013},
        RouteCase{"UnknownCode", {}, {}, "77777", false, nullptr, nullptr, false, 0,
                  L"в досье нет раздела с кодом 77777."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, SectionNamedByItsTitleForCode99999)
{
    Doc d;
    d.code = "99999";
    d.title = "сопроводительное ПИСЬМО";
    Import(WriteXml("title.xml", R022({d})));
    XMLElement* doc = DocNamed("doc.pdf");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Attr(doc->Parent()->ToElement(), kAttrCode), "01001");
    EXPECT_EQ(Attr(doc, kAttrCode), "1001");
}

TEST_F(ImportTest, IgnoredCodeWithoutSectionIsSkippedAndTheImportGoesOn)
{
    Doc ignored;
    ignored.code = "04029";
    ignored.name = "ignored.pdf";
    Doc next;
    Import(WriteXml("ignored.xml", R022({ignored, next})));
    EXPECT_EQ(DocNamed("ignored.pdf"), nullptr);
    EXPECT_NE(DocNamed("doc.pdf"), nullptr);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_NE(NewLog().find("docCode 4029 is found in ImportIgnoreItems, Ignore"), std::string::npos);
}

// ---- Substances and solvents named by the documents ----

TEST_F(ImportTest, SubstancesAreNamedAppendedAndFoundAgain)
{
    Doc a, b, c, d, e;
    a.api = "Альфа,Завод";
    a.name = "a.pdf";
    b.api = "Бета,Фабрика";
    b.name = "b.pdf";
    c.api = "Альфа,Завод";
    c.name = "c.pdf";
    d.api = "Гамма";
    d.name = "d.pdf";
    e.api = "Гамма,,лишнее";
    e.name = "e.pdf";
    for (Doc* x : {&a, &b, &c, &d, &e}) {
        x->code = "09005";
        x->id = *x->name;
    }
    Import(WriteXml("subst.xml", R022({a, b, c, d, e})));
    ASSERT_EQ(_Substantion.size(), 3u);
    EXPECT_EQ(MakeSubstanceLabel(_Substantion[0].rec), L"Альфа:Завод");
    EXPECT_EQ(MakeSubstanceLabel(_Substantion[1].rec), L"Бета:Фабрика");
    EXPECT_EQ(MakeSubstanceLabel(_Substantion[2].rec), L"Гамма");
    EXPECT_EQ(_newDocInfo.nSubstantions, 3);
    EXPECT_EQ(BranchOf(DocNamed("c.pdf"), "2.3.S"), BranchOf(DocNamed("a.pdf"), "2.3.S"));
    EXPECT_EQ(BranchOf(DocNamed("e.pdf"), "2.3.S"), BranchOf(DocNamed("d.pdf"), "2.3.S"));
    EXPECT_NE(BranchOf(DocNamed("b.pdf"), "2.3.S"), BranchOf(DocNamed("a.pdf"), "2.3.S"));
    // The names are written into the branches: their documents carry them too.
    EXPECT_EQ(Attr(DocNamed("b.pdf"), kAttrAPI), "Бета,Фабрика");
    EXPECT_EQ(Attr(BranchOf(DocNamed("a.pdf"), "2.3.S"), kAttrAPI), "Альфа,Завод");
    // Folders follow the substance's place in the list.
    EXPECT_TRUE(fs::exists(project / "0000/2/a2/b.pdf"));
    EXPECT_TRUE(fs::exists(project / "0000/2/a3/e.pdf"));
}

// ---- Replacement and withdrawal ----

struct OperationCase {
    const char* name;
    std::string op;
    std::optional<std::string> id;
    std::string fileName;
    std::string code = "01001";
    int answer = IDOK;
    // Outcome.
    bool stops = false;
    int documentsInSection;          // documents directly in section 1001 afterwards
    const char* foundOperation;      // the first document's operation afterwards
    const char* newOperation = nullptr;   // the operation of a document the element added
};

class ImportOperationTable : public ImportTest, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(ImportOperationTable, TargetFoundOrNot)
{
    const OperationCase& c = GetParam();
    XMLElement* old = Attach(1001, "old.pdf", "old content", "D1");
    ASSERT_NE(old, nullptr);
    const int before = _NFiles;
    Doc d;
    d.op = c.op;
    d.id = c.id;
    d.name = c.fileName;
    d.code = c.code;
    d.modDocId = "M0";
    d.body = "new content";
    Doc after;
    after.name = "after.pdf";
    after.id = "after";
    services.Answer(c.answer);
    Import(WriteXml("op.xml", R022({d, after})));
    XMLElement* section = Find(kAttrCode, "01001");
    int count = 0;
    XMLElement* added = nullptr;
    for (XMLElement* e = section->FirstChildElement(kTagDocument); e; e = e->NextSiblingElement(kTagDocument)) {
        ++count;
        if (e != old && Attr(e, kAttrFileName) != "after.pdf")
            added = e;
    }
    EXPECT_EQ(count - (c.stops ? 0 : 1), c.documentsInSection);
    EXPECT_EQ(DocNamed("after.pdf") == nullptr, c.stops);
    EXPECT_EQ(Attr(old, kAttrOperationAtt), c.foundOperation);
    if (c.newOperation) {
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(Attr(added, kAttrOperationAtt), c.newOperation);
    } else {
        EXPECT_EQ(added, nullptr);
    }
    // The count follows the dossier whatever the operation.
    EXPECT_EQ(_NFiles, CountProjectFiles());
    (void)before;
}

INSTANTIATE_TEST_SUITE_P(
    Import, ImportOperationTable,
    ::testing::Values(OperationCase{"ReplaceFoundByDocId", "replace", "D1", "renamed.pdf", "01001", IDOK, false, 1,
                                    "replace"},
                      OperationCase{"ReplaceFoundByFileName", "replace", "unknown", "old.pdf", "01001", IDOK, false, 1,
                                    "replace"},
                      OperationCase{"ReplaceNotFoundAddsANewReplacement", "replace", "unknown", "other.pdf", "01001",
                                    IDOK, false, 2, "new", "replace"},
                      OperationCase{"DeleteFoundByDocId", "delete", "D1", "whatever.pdf", "01001", IDOK, false, 1,
                                    "delete"},
                      OperationCase{"DeleteNotFoundAddsAWithdrawnRecord", "delete", "unknown", "gone.pdf", "01001",
                                    IDOK, false, 2, "new", "delete"},
                      OperationCase{"DeleteWithoutSectionIgnoredCode", "delete", "unknown", "gone.pdf", "04027", IDOK,
                                    false, 1, "new"},
                      OperationCase{"DeleteWithoutSectionAnswerNo", "delete", "unknown", "gone.pdf", "77777", IDNO,
                                    true, 1, "new"},
                      OperationCase{"DeleteWithoutSectionAnswerYes", "delete", "unknown", "gone.pdf", "77777", IDYES,
                                    false, 1, "new"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, ReplacementOfAFoundDocumentKeepsItsPathAndTakesTheModifiedIdentifier)
{
    XMLElement* old = Attach(1001, "0000/1/old.pdf", "old content", "D1");
    const Doc d = Replacement("D1", "M-9", "old.pdf", "new content");
    Import(WriteXml("replace.xml", R022({d})));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Attr(old, kAttrOperationAtt), "replace");
    EXPECT_EQ(Attr(old, kAttrModDocId), "M-9");
    EXPECT_EQ(Attr(old, kAttrFilePath), "0000/1/old.pdf");
    // The dossier took the replacement: only then is the file replaced.
    EXPECT_EQ(ReadBytes(project / "0000/1/old.pdf"), "new content");
}

TEST_F(ImportTest, BranchCodesNameTheBranchForReplacementAndWithdrawal)
{
    Doc replaced;
    replaced.api = "Первая,Завод";
    replaced.code = "09003";
    replaced.op = "replace";
    replaced.id = "unknown";
    replaced.name = "replaced.pdf";
    Doc withdrawn;
    withdrawn.solvent = "Вода,Поставщик";
    withdrawn.code = "09011";
    withdrawn.op = "delete";
    withdrawn.id = "unknown-too";
    withdrawn.name = "withdrawn.pdf";
    Import(WriteXml("branches.xml", R022({replaced, withdrawn})));
    // The withdrawn document was not in the dossier: the warning at the end names it.
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, std::wstring(L"Импорт выполнен, но о") + (kImportUnknownWithdrawals + 1) +
                                   L"\nДокумент «withdrawn.pdf»");
    // A replacement whose document the dossier lacks is added to the branch its code names.
    XMLElement* r = DocNamed("replaced.pdf");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Attr(r, kAttrOperationAtt), "replace");
    EXPECT_EQ(std::string(r->Parent()->ToElement()->Attribute(kAttrName)).rfind("2.3.S ", 0), 0u);
    // A withdrawal leaves a withdrawn record on the branch; the branch itself is no document.
    XMLElement* w = DocNamed("withdrawn.pdf");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Attr(w, kAttrOperationAtt), "delete");
    const XMLElement* branch = w->Parent()->ToElement();
    EXPECT_EQ(std::string(branch->Attribute(kAttrName)).rfind("2.3.P ", 0), 0u);
    EXPECT_EQ(branch->Attribute(kAttrOperationAtt), nullptr);
    EXPECT_EQ(_NFiles, CountProjectFiles());
}

TEST_F(ImportTest, WithdrawalQuestionNamesTheDocumentAndItsIdentifier)
{
    Doc d;
    d.op = "delete";
    d.id = "ID-42";
    d.name = "gone.pdf";
    d.code = "77777";
    Doc noId = d;
    noId.id.reset();
    services.Answer(IDYES);
    services.Answer(IDNO);
    Import(WriteXml("del.xml", R022({d, noId})));
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, L"Документ gone.pdf с ID: ID-42 не найден в досье и не может быть удален!\n"
                             L"Хотите продолжить процесс импорта?");
    EXPECT_EQ(boxes[0].flags, MB_YESNO | MB_ICONWARNING);
    EXPECT_EQ(boxes[1].text,
              L"Документ gone.pdf не найден в досье и не может быть удален!\nХотите продолжить процесс импорта?");
    ExpectStopBox(boxes[2], L"Документ «gone.pdf»", L"не найден в досье");
}

// ---- Names, paths and numbers from the file ----

struct MaliciousCase {
    const char* name;
    std::function<void(Doc&)> change;
    const wchar_t* why;      // the reason the box gives
    std::wstring document;   // how the box names the document
};

class ImportMaliciousTable : public ImportTest, public ::testing::WithParamInterface<MaliciousCase> {};

TEST_P(ImportMaliciousTable, ElementIsRefusedAndNothingLeavesItsFolder)
{
    const MaliciousCase& c = GetParam();
    const fs::path xmlFolder = base / "xml";
    WriteBytes(base / "outside" / "secret.pdf", "secret");
    WriteBytes(xmlFolder / "0000" / "ok.pdf", "inside");
    fs::create_directories(xmlFolder / "0000");
    fs::create_symlink(base / "outside" / "secret.pdf", xmlFolder / "0000" / "link.pdf");
    const std::vector<std::string> outsideBefore = FilesBelow(base / "outside");

    Doc d;
    c.change(d);
    Import(WriteXml("bad.xml", R022({d})));
    EXPECT_TRUE(Documents().empty());
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    ExpectStopBox(boxes[0], c.document, c.why);
    EXPECT_EQ(FilesBelow(base / "outside"), outsideBefore);
    EXPECT_EQ(FilesBelow(project), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(base / "evil.pdf"));
    EXPECT_FALSE(fs::exists(fs::path(WideToUtf8(GetTempFolder())).parent_path() / "evil.pdf"));
}

const wchar_t* kBadName = L"недопустимо: имя должно быть именем файла без папок";
const wchar_t* kBadSource = L"ведёт за пределы папки XML файла";
const wchar_t* kBadSubmission = L"недопустим: номер состоит только из цифр, от 0000 до 0099";
const wchar_t* kNoType = L"нет типа файла (расширения)";

INSTANTIATE_TEST_SUITE_P(
    Import, ImportMaliciousTable,
    ::testing::Values(
        MaliciousCase{"NameWithParent", [](Doc& d) { d.name = "../evil.pdf"; }, kBadName, L"Документ «../evil.pdf»"},
        MaliciousCase{"NameWithFolder", [](Doc& d) { d.name = "sub/evil.pdf"; }, kBadName, L"Документ «sub/evil.pdf»"},
        MaliciousCase{"NameWithBackslash", [](Doc& d) { d.name = "..\\evil.pdf"; }, kBadName,
                      L"Документ «..\\evil.pdf»"},
        MaliciousCase{"NameDotDot", [](Doc& d) { d.name = ".."; }, kBadName, L"Документ «..»"},
        MaliciousCase{"NameAbsolute", [](Doc& d) { d.name = "/tmp/evil.pdf"; }, kBadName, L"Документ «/tmp/evil.pdf»"},
        MaliciousCase{"NameTooLong", [](Doc& d) { d.name = std::string(300, 'n') + ".pdf"; }, kBadName,
                      L"Документ «" + QuoteForMessage(std::string_view(std::string(300, 'n'))) + L"»"},
        MaliciousCase{"NameWithoutType", [](Doc& d) { d.name = "evil"; }, kNoType, L"Документ «evil»"},
        MaliciousCase{"SignatureWithoutType", [](Doc& d) { d.name = "evil.sig"; }, kNoType, L"Документ «evil.sig»"},
        MaliciousCase{"ArchivePathWithParent",
                      [](Doc& d) { d.path05 = "/../outside/secret.pdf"; d.name = "secret.pdf"; }, kBadSource,
                      L"Документ «secret.pdf»"},
        MaliciousCase{"ArchivePathDownAndUp",
                      [](Doc& d) { d.path05 = "/0000/../../outside/secret.pdf"; d.name = "secret.pdf"; }, kBadSource,
                      L"Документ «secret.pdf»"},
        MaliciousCase{"ArchivePathAbsolute", [](Doc& d) { d.path05 = "//etc/passwd"; d.name = "passwd.pdf"; },
                      kBadSource, L"Документ «passwd.pdf»"},
        MaliciousCase{"ArchivePathBackslashes",
                      [](Doc& d) { d.path05 = "\\..\\outside\\secret.pdf"; d.name = "secret.pdf"; }, kBadSource,
                      L"Документ «secret.pdf»"},
        MaliciousCase{"ArchivePathTheFolderItself", [](Doc& d) { d.path05 = "/0000/.."; }, kBadSource,
                      L"Документ «doc.pdf»"},
        MaliciousCase{"ArchivePathThroughALink", [](Doc& d) { d.path05 = "/0000/link.pdf"; d.name = "secret.pdf"; },
                      kBadSource, L"Документ «secret.pdf»"},
        MaliciousCase{"SubmissionWithFolders", [](Doc& d) { d.sub = "0000/../.."; }, kBadSubmission,
                      L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionNegative", [](Doc& d) { d.sub = "-1"; }, kBadSubmission, L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionWithLetters", [](Doc& d) { d.sub = "1a"; }, kBadSubmission, L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionWithBlank", [](Doc& d) { d.sub = " 1"; }, kBadSubmission, L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionBeyondTheLimit", [](Doc& d) { d.sub = "0100"; }, kBadSubmission,
                      L"Документ «doc.pdf»"},
        MaliciousCase{"SubmissionTooLong", [](Doc& d) { d.sub = "00000000000000000001"; }, kBadSubmission,
                      L"Документ «doc.pdf»"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, ProjectFolderThatLeadsElsewhereIsNotWrittenThrough)
{
    fs::create_directories(base / "outside");
    fs::create_symlink(base / "outside", project / "0000");
    Import(WriteXml("a.xml", R022({Doc{}})));
    EXPECT_TRUE(Documents().empty());
    ASSERT_EQ(Boxes().size(), 1u);
    ExpectStopBox(Boxes()[0], L"Документ «doc.pdf»", L"файл документа оказался бы вне папки проекта");
    EXPECT_EQ(FilesBelow(base / "outside"), std::vector<std::string>{});
}

TEST_F(ImportTest, ArchivePathFoundInsideTheXmlFolderIsCopied)
{
    WriteBytes(base / "xml" / "0000" / "1" / "form.pdf", "form");
    Doc d;
    d.path05 = "/0000/1/form.pdf";
    d.name = "form.pdf";
    d.code = "12001";
    Import(WriteXml("index.xml", R022({d})));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(ReadBytes(project / "0000/3/form.pdf"), "form");
    EXPECT_EQ(Attr(DocNamed("form.pdf"), kAttrFilePath), "0000/3/form.pdf");
}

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
        ASSERT_FALSE(boxes.empty());
        ExpectStopBox(boxes.back(), L"Документ «" + Utf8ToWide(*c.doc.name) + L"»",
                      L"в досье уже есть документ с тем же DocId «held» (файл «in/held.pdf», последовательность "
                      L"подачи 0000); второй документ с этим DocId не добавляется.");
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

// ---- Files of peers: identifiers, sections, withdrawn documents, what lies in a file's place ----

// What the project holds before the import: a document attached (id set) or a file alone.
struct Held {
    int code;
    std::string rel;
    std::string content;
    std::optional<std::string> id;   // none: a file that no document lists
};
// A document afterwards, by its file name: where its file is (empty: no such document), its
// operation and the bytes of its file.
struct Expected {
    std::string name;
    std::string path;
    std::string op = "new";
    std::optional<std::string> bytes;
    const char* branch = nullptr;          // the label its substance or solvent branch's name carries
    const char* branchPrefix = "2.3.S";   // that branch
};
struct PeerCase {
    const char* name;
    std::vector<Held> held;
    std::vector<Doc> docs;
    std::vector<std::wstring> boxes;   // each box shown, by a part of its text, in order
    std::vector<Expected> expected;
    std::vector<std::string> substances;   // the substance records' names afterwards, when given
    std::vector<std::string> solvents;     // the solvent records' names afterwards, when given
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class ImportPeerTable : public ImportTest, public ::testing::WithParamInterface<std::tuple<PeerCase, bool>> {
protected:
    // The documents as a peer sends them: embedded, or as an unpacked archive's index.xml with
    // each file beside it.
    fs::path WritePeerFile(const std::string& name, std::vector<Doc> docs, bool archive)
    {
        if (!archive)
            return WriteXml(name + ".xml", R022(docs));
        const fs::path folder = base / "xml" / name;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            Doc& d = docs[i];
            if (!d.body || d.path05 || d.op == "delete")
                continue;
            const std::string rel = "/" + d.sub.value_or("0000") + "/" + std::to_string(i) + "/" + *d.name;
            WriteBytes(folder / rel.substr(1), *d.body);
            d.path05 = rel;
            d.body.reset();
        }
        const fs::path index = folder / "index.xml";
        WriteBytes(index, R022(docs));
        return index;
    }
};

TEST_P(ImportPeerTable, EveryElementAppliedWhereItSaysOrRefusedWithItsReason)
{
    const auto& [c, archive] = GetParam();
    for (const Held& h : c.held) {
        if (h.id)
            ASSERT_NE(Attach(h.code, h.rel, h.content, h.id->c_str()), nullptr);
        else
            WriteBytes(project / h.rel, h.content);
    }
    Import(WritePeerFile(c.name, c.docs, archive));
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), c.boxes.size()) << (boxes.empty() ? "" : WideToUtf8(boxes.back().text));
    for (std::size_t i = 0; i < boxes.size(); ++i)
        EXPECT_NE(boxes[i].text.find(c.boxes[i]), std::wstring::npos) << WideToUtf8(boxes[i].text);
    for (const Expected& e : c.expected) {
        SCOPED_TRACE(e.name);
        const XMLElement* doc = DocNamed(e.name.c_str());
        if (e.path.empty()) {
            EXPECT_EQ(doc, nullptr);
            continue;
        }
        ASSERT_NE(doc, nullptr);
        if (e.path != "*")
            EXPECT_EQ(Attr(doc, kAttrFilePath), e.path);
        EXPECT_EQ(Attr(doc, kAttrOperationAtt), e.op);
        if (e.bytes)
            EXPECT_EQ(ReadBytes(project / Attr(doc, kAttrFilePath)), *e.bytes);
        if (e.branch) {
            const XMLElement* branch = BranchOf(doc, e.branchPrefix);
            ASSERT_NE(branch, nullptr);
            EXPECT_NE(std::string(branch->Attribute(kAttrName)).find(e.branch), std::string::npos)
                << branch->Attribute(kAttrName);
        }
    }
    for (const Held& h : c.held)
        if (!h.id)
            EXPECT_EQ(ReadBytes(project / h.rel), h.content) << "a file no document lists is kept: " << h.rel;
    for (const bool solvent : {false, true}) {
        const std::vector<std::string>& expected = solvent ? c.solvents : c.substances;
        if (expected.empty())
            continue;
        std::vector<std::string> names;
        for (const SubstanceEntry& e : SubstanceList(solvent))
            names.push_back(WideToUtf8(FieldToWide(e.rec.Name, std::size(e.rec.Name))));
        EXPECT_EQ(names, expected) << (solvent ? "solvents" : "substances");
    }
    EXPECT_EQ(_NFiles, CountProjectFiles());
    if (std::get<1>(GetParam()) == false && std::string(c.name) == "SharedDocIdsInTheFileAndWithTheDossier")
        EXPECT_TRUE(GrabBox(boxes.front(), "import-shared-docids.png"));
}

Doc Named(const std::string& name, const std::string& id, const std::string& code = "01001",
          const std::string& body = "bytes", const std::string& sub = "0000")
{
    Doc d;
    d.name = name;
    d.id = id;
    d.code = code;
    d.body = body;
    d.sub = sub;
    return d;
}
Doc Withdrawal(const std::string& name, const std::string& id, const std::string& code = "01001",
               const std::string& sub = "0000")
{
    Doc d = Named(name, id, code, "", sub);
    d.op = "delete";
    d.body.reset();
    return d;
}
Doc InSection(Doc d, const std::string& code)
{
    d.code = code;
    return d;
}
Doc OfSubstance(Doc d, const std::string& api)
{
    d.api = api;
    return d;
}
Doc OfSolvent(Doc d, const std::string& solvent)
{
    d.solvent = solvent;
    return d;
}

const std::wstring kBeforeStop = kImportBeforeStop;

std::vector<PeerCase> PeerCases()
{
    return {
        // Identifiers made from the time repeat: another document with the same DocId comes in,
        // in the file or in the dossier, and is named at the end.
        {"SharedDocIdsInTheFileAndWithTheDossier",
         {{1002, "in/held.pdf", "held", "dup"}},
         {Named("a.pdf", "dup"), Named("b.pdf", "dup", "01001", "b bytes"), Named("c.pdf", "dup", "01002", "c bytes"),
          Named("later.pdf", "dup", "01001", "later", "0001")},
         {std::wstring(kImportSharedDocIds) + L"\nДокумент «a.pdf» (DocId «dup»)\nДокумент «b.pdf» (DocId «dup»)"
                                              L"\nДокумент «c.pdf» (DocId «dup»)\nДокумент «later.pdf» (DocId «dup»)"},
         {{"a.pdf", "0000/1/a.pdf", "new", "bytes"},
          {"b.pdf", "0000/1/b.pdf", "new", "b bytes"},
          {"c.pdf", "0000/1/c.pdf", "new", "c bytes"},
          {"later.pdf", "0001/1/later.pdf", "new", "later"},
          {"held.pdf", "in/held.pdf", "new", "held"}}},
        {"ReplacementOfASharedDocIdTakesTheOneInItsSection",
         {{1001, "in/x.pdf", "x", "dup"}, {1002, "in/y.pdf", "y", "dup"}},
         {InSection(Replacement("new-id", "dup", "y.pdf", "y new"), "01002")},
         {},
         {{"x.pdf", "in/x.pdf", "new", "x"}, {"y.pdf", "*", "replace", "y new"}}},
        {"ReplacementOfASharedDocIdAmbiguousInItsSection",
         {{1001, "in/x.pdf", "x", "dup"}, {1001, "in/y.pdf", "y", "dup"}},
         {Named("first.pdf", "f"), Replacement("new-id", "dup", "y.pdf", "y new")},
         {L"Документ «y.pdf»: в разделе с кодом 01001 2 документа с DocId «dup»: неясно, какой из них заменяется.\n" +
          kBeforeStop + L"1."},
         {{"x.pdf", "in/x.pdf", "new", "x"}, {"y.pdf", "in/y.pdf", "new", "y"}, {"first.pdf", "*", "new"}}},
        {"WithdrawalOfASharedDocIdAmbiguousInItsSection",
         {{1001, "in/x.pdf", "x", "dup"}, {1001, "in/y.pdf", "y", "dup"}},
         {Withdrawal("y.pdf", "dup")},
         {L"Документ «y.pdf»: в разделе с кодом 01001 2 документа с DocId «dup»: неясно, какой из них отзывается.\n" +
          kBeforeStop + L"0."},
         {{"x.pdf", "in/x.pdf", "new", "x"}, {"y.pdf", "in/y.pdf", "new", "y"}}},
        // Replaced or withdrawn only in the section the element declares.
        {"ReplacementOfADocumentOfAnotherSection",
         {{1002, "in/other.pdf", "other", "other-id"}},
         {Replacement("held", "other-id", "new.pdf", "new bytes")},
         {L"Документ «new.pdf»: документ с DocId «other-id» («other.pdf») находится в другом разделе (код 01002, а в "
          L"XML указан раздел с кодом 01001); документ заменяется только в своём разделе.\n" +
          kBeforeStop + L"0."},
         {{"other.pdf", "in/other.pdf", "new", "other"}, {"new.pdf", ""}}},
        {"WithdrawalOfADocumentOfAnotherSection",
         {{1002, "in/other.pdf", "other", "other-id"}},
         {Withdrawal("other.pdf", "other-id")},
         {L"Документ «other.pdf»: документ с DocId «other-id» («other.pdf») находится в другом разделе (код 01002, а "
          L"в XML указан раздел с кодом 01001); документ отзывается только в своём разделе."},
         {{"other.pdf", "in/other.pdf", "new", "other"}}},
        // A withdrawn document is not brought back by a replacement.
        {"ReplacementOfAWithdrawnDocument",
         {{1001, "in/x.pdf", "x", "X"}},
         {Withdrawal("x.pdf", "X", "01001", "0001"), Replacement("X2", "X", "x2.pdf", "x2", "0002")},
         {L"Документ «x2.pdf»: заменяемый документ «x.pdf» отозван в последовательности подачи 0001; отозванный "
          L"документ не заменяется.\n" +
          kBeforeStop + L"1."},
         {{"x.pdf", "in/x.pdf", "delete", "x"}, {"x2.pdf", ""}}},
        // A file that no document lists, where the imported document goes: kept, the imported
        // bytes beside it; the same bytes are taken as they are.
        {"UnrelatedFileInTheDocumentsPlace",
         {{1001, "0000/1/doc.pdf", "stray", std::nullopt}},
         {Named("doc.pdf", "d1", "01001", "imported")},
         {},
         {{"doc.pdf", "0000/1/2/doc.pdf", "new", "imported"}}},
        {"UnrelatedFileWithTheSameBytes",
         {{1001, "0000/1/doc.pdf", "imported", std::nullopt}},
         {Named("doc.pdf", "d1", "01001", "imported")},
         {},
         {{"doc.pdf", "0000/1/doc.pdf", "new", "imported"}}},
        // A withdrawal of a document the dossier lacks adds its record and is named at the end.
        {"WithdrawalOfAnUnknownDocument",
         {},
         {Withdrawal("ghost.pdf", "ghost"), Named("kept.pdf", "k")},
         {L"Импорт выполнен, но отзываемые документы не найдены в досье; в их разделы добавлены записи об отзыве:\n"
          L"Документ «ghost.pdf»"},
         {{"ghost.pdf", "*", "delete"}, {"kept.pdf", "0000/1/kept.pdf", "new", "bytes"}}},
        // The refusal says how many documents of the file came in before it.
        {"StopSaysHowManyCameInBefore",
         {},
         {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c", "77777")},
         {L"Документ «c.pdf»: в досье нет раздела с кодом 77777.\n" + kBeforeStop + L"2."},
         {{"a.pdf", "0000/1/a.pdf"}, {"b.pdf", "0000/1/b.pdf"}, {"c.pdf", ""}}},
        // A replacement sent after the substance was renamed replaces the document in the branch
        // that holds it, and the branch takes the new name.
        {"ReplacementAfterTheSubstanceWasRenamed",
         {},
         {OfSubstance(Named("s1.pdf", "S1", "09005", "first"), "A,Завод"),
          OfSubstance(InSection(Replacement("S2", "S1", "s2.pdf", "second", "0001"), "09005"), "B,Завод")},
         {},
         {{"s2.pdf", "*", "replace", "second", "[B:Завод]"}},
         {"B"}},
        {"WithdrawalAfterTheSubstanceWasRenamed",
         {},
         {OfSubstance(Named("s1.pdf", "S1", "09005", "first"), "A,Завод"),
          OfSubstance(Withdrawal("s1.pdf", "S1", "09005", "0001"), "B,Завод")},
         {},
         {{"s1.pdf", "*", "delete", "first", "[B:Завод]"}},
         {"B"}},
        {"ReplacementAfterTheSolventWasRenamed",
         {},
         {OfSolvent(Named("w1.pdf", "W1", "09013", "first"), "W1,Поставщик"),
          OfSolvent(InSection(Replacement("W2", "W1", "w2.pdf", "second", "0001"), "09013"), "W2,Поставщик")},
         {},
         {{"w2.pdf", "*", "replace", "second", "[W2:Поставщик]", "2.3.P"}},
         {},
         {"W2"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Import, ImportPeerTable, ::testing::Combine(::testing::ValuesIn(PeerCases()), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Archive" : "_Embedded");
                         });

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
            } else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       ::mount("tmpfs", lockedProject.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
                ::_exit(kChildCannotSetUp);
            }
            Import(shared / c.xml);
            const std::wstring expected = L"Документ «doc.pdf»: папка «" + Utf8ToWide(lockedProject.string()) +
                                          L"/0000/» не создана (" + GetSystemErrorText(c.error) + L").\n" +
                                          kImportBeforeStop + L"0.";
            int result = 0;
            if (services.boxes.size() != 1 || services.boxes[0].text != std::wstring(kImportDataError) + L"\n" + expected) {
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
TEST_F(ImportTest, ImportedFilesHaveTheModeOfAttachedOnes)
{
    const mode_t before = ::umask(022);
    struct RestoreMask {
        mode_t mask;
        ~RestoreMask() { ::umask(mask); }
    } restore{before};
    const mode_t expected = 0644;
    WriteBytes(base / "xml/0000/1/zip.pdf", "zip");
    fs::permissions(base / "xml/0000/1/zip.pdf", fs::perms::owner_read | fs::perms::owner_write);
    Doc zip;
    zip.name = "zip.pdf";
    zip.id = "z";
    zip.path05 = "/0000/1/zip.pdf";
    Import(WriteXml("index.xml", R022({zip})));
    Doc embedded;
    embedded.name = "embedded.pdf";
    embedded.id = "e";
    Import(WriteXml("embedded.xml", R022({embedded})));
    ASSERT_TRUE(Boxes().empty()) << WideToUtf8(BoxTexts().front());
    for (const char* rel : {"0000/1/embedded.pdf", "0000/1/zip.pdf"}) {
        struct stat st {};
        ASSERT_EQ(::stat((project / rel).c_str(), &st), 0) << rel;
        EXPECT_EQ(st.st_mode & 07777, expected) << rel;
    }
}

TEST_F(ImportTest, RefusedNewFileIsNotLeftInTheProject)
{
    // The section already lists the path, but the file is gone: the import's copy goes again.
    Attach(1001, "0000/1/listed.pdf", "x", "L1");
    fs::remove(project / "0000/1/listed.pdf");
    Doc d;
    d.name = "listed.pdf";
    Import(WriteXml("a.xml", R022({d})));
    EXPECT_TRUE(HasBox(L"уже был представлен в этом разделе"));
    EXPECT_FALSE(fs::exists(project / "0000/1/listed.pdf"));
    EXPECT_EQ(FilesBelow(project / "0000/1"), std::vector<std::string>{});
}

TEST_F(ImportTest, FolderInTheFilesPlaceIsNoFile)
{
    fs::create_directories(project / "0000/1/letter.pdf");
    Doc d;
    d.name = "letter.pdf";
    Import(WriteXml("a.xml", R022({d})));
    EXPECT_TRUE(Documents().empty());
    ASSERT_EQ(Boxes().size(), 1u);
    ExpectStopBox(Boxes()[0], L"Документ «letter.pdf»", L"не помещён в папку проекта");
    EXPECT_TRUE(fs::is_directory(project / "0000/1/letter.pdf"));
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
        {"Folder", [&] { fs::create_directories(place()); }, L"не помещён в папку проекта", ""},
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
// the next run's start and its next import leave nothing of the dead one.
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
        fs::path next;   // the next run's import
    };
    const fs::path embeddedXml = WriteXml("embedded.xml", R022({embedded}));
    const fs::path archiveXml = WriteXml("archive.xml", R022({archived}));
    const Case cases[] = {
        {"embedded, decoding", "decode", embeddedXml, embeddedXml},
        {"archive form, placing", "import", archiveXml, archiveXml},
        // The next import places its file there by another way (decoded and moved).
        {"archive form, placing; the next embedded", "import", archiveXml, embeddedXml},
    };
    const fs::path tempFolder = WideToUtf8(GetTempFolder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewProject(std::string("target-") + c.name);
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
    // Imports xml into a new project named name. laned: as the import reads a file, its bodies left
    // in the file and small ones placed on the lane; else parsed whole, each file written as it is
    // decoded. prepare runs in the new project first; limit: the file-size limit while it runs.
    ImportOutcome Run(const std::string& name, const std::string& xml, bool laned,
                      const std::function<void()>& prepare, rlim_t limit)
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
        std::istringstream lines(ProjectNamedAlike(seen));
        for (std::string line; std::getline(lines, line);)
            out.traces.push_back(line);
        out.stop = Utf8ToWide(ProjectNamedAlike(WideToUtf8(report.stop)));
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
        rlim_t limit;                   // 0: none
        std::function<void(const fs::path&)> prepare;
        const char* stoppedAt;          // the document that stops the import, or none
        std::size_t recorded;
    };
    const Case cases[] = {
        {"AllPlaced",
         {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c"), otherSection, replaced, Named("d.pdf", "d")},
         0, nullptr, nullptr, 5},
        {"NameTakenOnTheLane", {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c")}, 0,
         [](const fs::path& project) { WriteBytes(project / "0000/1/b.pdf", "stray"); }, nullptr, 3},
        {"FolderAtTheNameStopsThere", {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("c.pdf", "c")}, 0,
         [](const fs::path& project) { fs::create_directories(project / "0000/1/b.pdf"); }, "b.pdf", 1},
        {"WriteFailsOnTheLane",
         {Named("a.pdf", "a"), Named("b.pdf", "b"), Named("big.pdf", big), Named("c.pdf", "c")}, 4096, nullptr,
         "big.pdf", 2},
        {"WriteFailsForTheFolderFirstFile", {Named("big.pdf", big), Named("a.pdf", "a")}, 4096, nullptr, "big.pdf",
         0},
        {"WriteFailsForAnIgnoredDocument", {Named("a.pdf", "a"), ignored, Named("c.pdf", "c")}, 4096, nullptr,
         "ignored.pdf", 1},
        {"NoBase64OnTheLane", {Named("a.pdf", "a"), Named("b.pdf", "b"), notBase64, Named("c.pdf", "c")}, 0, nullptr,
         "bad.pdf", 2},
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
            EXPECT_NE(WideToUtf8(laned.stop).find("не записано во временную папку"), std::string::npos);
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

// ---- What the user is told: remarks at the end, refusals with the document and why ----

TEST_F(ImportTest, DigestThatDiffersIsImportedAndReportedAtTheEnd)
{
    WriteBytes(base / "xml/0000/1/copied.pdf", "copied bytes");
    std::vector<Doc> docs;
    Doc good;
    good.name = "good.pdf";
    good.body = "good bytes";
    good.checksum = Md5Of("good bytes");
    Doc upper = good;
    upper.name = "upper.pdf";
    upper.id = "id-upper";
    std::transform(upper.checksum->begin(), upper.checksum->end(), upper.checksum->begin(), ::toupper);
    docs = {good, upper};
    // Embedded bodies and an unpacked archive's file, more than the box lists.
    for (int i = 0; i < 11; ++i) {
        Doc bad;
        bad.name = "bad" + std::to_string(i) + ".pdf";
        bad.id = "id-bad" + std::to_string(i);
        bad.body = "bytes of " + *bad.name;
        bad.checksum = Md5Of("something else");
        docs.push_back(bad);
    }
    Doc copied;
    copied.name = "copied.pdf";
    copied.id = "id-copied";
    copied.path05 = "/0000/1/copied.pdf";
    copied.checksum = Md5Of("other bytes");
    docs.push_back(copied);
    Import(WriteXml("digests.xml", R022(docs)));

    // Every document is imported as it came.
    EXPECT_EQ(Documents().size(), docs.size());
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("bad3.pdf"), kAttrFilePath)), "bytes of bad3.pdf");
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("copied.pdf"), kAttrFilePath)), "copied bytes");
    const std::vector<RecordedBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    std::wstring expected = kImportDigestMismatch;
    for (int i = 0; i < 10; ++i)
        expected += L"\nДокумент «bad" + std::to_wstring(i) + L".pdf»";
    expected += L"\n… и ещё 2";
    EXPECT_EQ(boxes[0].text, expected);
    EXPECT_EQ(boxes[0].flags, MB_ICONWARNING);
    const std::string log = NewLog();
    for (const char* name : {"bad0.pdf", "bad10.pdf", "copied.pdf"})
        EXPECT_NE(log.find(std::string("of document ") + name + " differs from the digest"), std::string::npos) << name;
    EXPECT_EQ(log.find("of document good.pdf differs"), std::string::npos);
    EXPECT_EQ(log.find("of document upper.pdf differs"), std::string::npos);
    EXPECT_TRUE(GrabBox(boxes[0], "import-digest-mismatch.png"));
}

TEST_F(ImportTest, DocumentWithoutCreationDateGetsTheDateOfTheImportAndGoesOutAgain)
{
    Doc absent;
    absent.name = "absent.pdf";
    absent.id = "id-absent";
    absent.date.reset();
    Doc empty;
    empty.name = "empty.pdf";
    empty.id = "id-empty";
    empty.date = "";
    Doc dated;
    dated.name = "dated.pdf";
    dated.id = "id-dated";
    Doc withdrawn;
    withdrawn.name = "withdrawn.pdf";
    withdrawn.id = "id-withdrawn";
    withdrawn.op = "delete";
    withdrawn.date.reset();
    Import(WriteXml("dates.xml", R022({absent, empty, dated, withdrawn})));

    const std::string today = GetCurrentDateTime().substr(0, 10);
    EXPECT_EQ(Attr(DocNamed("absent.pdf"), kAttrCreationDate), today);
    EXPECT_EQ(Attr(DocNamed("empty.pdf"), kAttrCreationDate), today);
    EXPECT_EQ(Attr(DocNamed("withdrawn.pdf"), kAttrCreationDate), today);
    EXPECT_EQ(Attr(DocNamed("dated.pdf"), kAttrCreationDate), "2024-01-02");
    std::vector<RecordedBox> boxes = Boxes();
    // The withdrawn document was not in the dossier: named first, in its own warning.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].text.find(L"Документ «withdrawn.pdf»"), std::wstring::npos);
    boxes.erase(boxes.begin());
    EXPECT_EQ(boxes[0].text, kImportDatesFilled + Utf8ToWide(today) +
                                 L":\nДокумент «absent.pdf»\nДокумент «empty.pdf»\nДокумент «withdrawn.pdf»");
    EXPECT_EQ(boxes[0].flags, MB_ICONINFORMATION);
    EXPECT_NE(NewLog().find("WARNING! CreationDate is empty for document absent.pdf, the date of the import " + today),
              std::string::npos);
    EXPECT_TRUE(GrabBox(boxes[0], "import-dates-filled.png"));

    // The next export names all four.
    const std::string exported = ReadBytes(ExportEmbedded("again.xml"));
    for (const char* name : {"absent.pdf", "empty.pdf", "dated.pdf", "withdrawn.pdf"})
        EXPECT_NE(exported.find(std::string("<csdo:DocName>") + name + "</csdo:DocName>"), std::string::npos) << name;
}

// Texts that are not UTF-8 (a file written in windows-1251) are refused, naming the element.
struct Utf8Case {
    const char* name;
    std::function<void(Doc&)> change;
    const wchar_t* document;   // how the box names the document
    const wchar_t* element;
};

class ImportUtf8Table : public ImportTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(ImportUtf8Table, TextThatIsNotUtf8IsRefused)
{
    const Utf8Case& c = GetParam();
    Doc d;
    c.change(d);
    Import(WriteXml("cp1251.xml", R022({d})));
    EXPECT_TRUE(Documents().empty());
    EXPECT_TRUE(_Substantion.size() <= 1 && MakeSubstanceLabel(_Substantion[0].rec).empty());
    ASSERT_EQ(Boxes().size(), 1u);
    ExpectStopBox(Boxes()[0], c.document,
                  std::wstring(L"текст элемента ") + c.element + L" не в кодировке UTF-8 (XML файл должен быть в кодировке "
                                                                 L"UTF-8).");
    EXPECT_TRUE(FilesBelow(project).empty());
}

const std::string kCp1251 = "\xCF\xF0\xE8\xEA\xE0\xE7";   // "Приказ" in windows-1251

INSTANTIATE_TEST_SUITE_P(
    Import, ImportUtf8Table,
    ::testing::Values(
        Utf8Case{"DocName", [](Doc& d) { d.name = kCp1251 + ".pdf"; },
                 L"Документ «\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD.pdf»", L"csdo:DocName"},
        Utf8Case{"DocId", [](Doc& d) { d.id = kCp1251; }, L"Документ № 1", L"csdo:DocId"},
        Utf8Case{"CreationDate", [](Doc& d) { d.date = kCp1251; }, L"Документ «doc.pdf»", L"csdo:DocCreationDate"},
        Utf8Case{"SectionTitle", [](Doc& d) { d.title = kCp1251; }, L"Документ «doc.pdf»",
                 L"hcsdo:DrugRegistrationDocName"},
        Utf8Case{"Substance", [](Doc& d) { d.api = kCp1251 + ",Завод"; }, L"Документ «doc.pdf»",
                 L"hcsdo:DrugAttributeEnumText"},
        Utf8Case{"ModDocId", [](Doc& d) { d.modDocId = kCp1251; }, L"Документ «doc.pdf»",
                 L"hcsdo:DrugAttributeEnumText"},
        Utf8Case{"ArchivePath", [](Doc& d) { d.path05 = "/0000/" + kCp1251 + ".pdf"; }, L"Документ «doc.pdf»",
                 L"hcsdo:DrugAttributeEnumText"},
        Utf8Case{"Operation", [](Doc& d) { d.op = kCp1251; }, L"Документ «doc.pdf»", L"hcsdo:OperationAtribute"},
        Utf8Case{"Submission", [](Doc& d) { d.sub = kCp1251; }, L"Документ «doc.pdf»", L"hcsdo:SubmissionSequence"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportTest, TwoNamesInWindows1251NeverBecomeOne)
{
    // Read as replacement characters both would be "??????.pdf" in one folder.
    Doc a;
    a.name = "\xCF\xF0\xE8\xEA\xE0\xE7.pdf";   // "Приказ"
    Doc b;
    b.name = "\xCF\xF0\xE8\xEC\xE5\xF0.pdf";   // "Пример"
    b.id = "id-2";
    Import(WriteXml("cp1251.xml", R022({a, b})));
    EXPECT_TRUE(Documents().empty());
    EXPECT_TRUE(FilesBelow(project).empty());
}

TEST_F(ImportTest, WrappedBodiesAreDecodedWithTheirBlanksSkipped)
{
    std::mt19937 random(11);
    std::string large(700 * 1024 + 1, '\0');   // wrapped text over more than one piece
    for (char& c : large)
        c = static_cast<char>(random());
    Doc wrapped;
    wrapped.name = "wrapped.pdf";
    wrapped.id = "id-wrapped";
    wrapped.bodyText = Wrapped(B64(large));
    wrapped.checksum = Md5Of(large);
    Doc blanks;
    blanks.name = "blanks.pdf";
    blanks.id = "id-blanks";
    blanks.bodyText = "  \t QUJD \n ";
    // An entity keeps the body in the parser's hands: decoded from there, the same way.
    Doc parsed;
    parsed.name = "parsed.pdf";
    parsed.id = "id-parsed";
    parsed.bodyText = "QUJD&#10;  RUZH\n";
    Import(WriteXml("wrapped.xml", R022({wrapped, blanks, parsed})));
    EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
    EXPECT_TRUE(ReadBytes(project / Attr(DocNamed("wrapped.pdf"), kAttrFilePath)) == large);
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("blanks.pdf"), kAttrFilePath)), "ABC");
    EXPECT_EQ(ReadBytes(project / Attr(DocNamed("parsed.pdf"), kAttrFilePath)), "ABCEFG");

    // The alphabet and the padding are as strict as ever.
    for (const std::string& text : {std::string("QU J\nD="), std::string("QUI=\nQUJD"), std::string("QU*D"),
                                    std::string(" QUJ ")}) {
        NewProject("bad" + std::to_string(text.size()) + std::to_string(text[1]));
        Doc bad;
        bad.bodyText = text;
        Import(WriteXml("bad.xml", R022({bad})));
        EXPECT_TRUE(Documents().empty()) << text;
        ASSERT_EQ(Boxes().size(), 1u) << text;
        ExpectStopBox(Boxes()[0], L"Документ «doc.pdf»", L"не является текстом base64");
    }
}

// Outside text in a message is quoted by its start only: a huge text never reaches a window.
TEST_F(ImportTest, LongTextsAreQuotedShortInEveryBox)
{
    const std::string huge(1 << 20, 'x');
    struct LongCase {
        const char* artifact;
        std::function<std::string()> xml;
        int answer;
    };
    const LongCase cases[] = {
        {"import-long-name.png", [&] { Doc d; d.name = huge + "/.pdf"; return R022({d}); }, IDOK},
        {"import-long-path.png", [&] { Doc d; d.path05 = "/../" + huge; return R022({d}); }, IDOK},
        {"import-long-submission.png", [&] { Doc d; d.sub = huge; return R022({d}); }, IDOK},
        {"import-long-identifier.png",
         [&] { Doc d; d.op = "delete"; d.code = "77777"; d.id = huge; return R022({d}); }, IDNO},
        {"import-long-header.png",
         [&] { return R022({Doc{}}, "<hcsdo:ApplicationId>" + huge + "</hcsdo:ApplicationId>"); }, IDOK},
    };
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.artifact);
        NewProject(c.artifact);
        services.Answer(c.answer);
        Import(WriteXml("long.xml", c.xml()));
        const std::vector<RecordedBox> boxes = Boxes();
        const RecordedBox* quoting = nullptr;
        for (const RecordedBox& b : boxes) {
            EXPECT_LT(b.text.size(), 2 * kQuoteChars + 200) << WideToUtf8(b.text.substr(0, 300));
            if (b.text.find(L"xxx\u2026") != std::wstring::npos)
                quoting = &b;
        }
        ASSERT_NE(quoting, nullptr);
        EXPECT_TRUE(GrabBox(*quoting, c.artifact));
    }
}

// ---- The decoding of bodies ----

TEST(ImportBase64, LargeBodyIsDecodedPieceByPieceToTheSameBytes)
{
    std::mt19937 random(7);
    std::string bytes(9 * 1024 * 1024 + 2, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random());
    const std::string text = B64(bytes);
    const fs::path path = fs::path(WideToUtf8(GetTempFolder())) / "decoded.bin";
    ASSERT_TRUE(base64byte2File(text.data(), text.size(), Utf8ToWide(path.string())));
    EXPECT_EQ(Md5Of(ReadBytes(path)), Md5Of(bytes));
    EXPECT_EQ(fs::file_size(path), bytes.size());

    // Padding inside the text, at the end of a piece, is no end of the body.
    std::string padded = text;
    padded[(std::size_t{4} << 20) - 1] = '=';
    EXPECT_FALSE(base64byte2File(padded.data(), padded.size(), Utf8ToWide(path.string())));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(base64byte2File("YWJ", 3, Utf8ToWide(path.string())));
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(base64byte2File("", 0, Utf8ToWide(path.string())));
    EXPECT_EQ(fs::file_size(path), 0u);
    fs::remove(path);
}

// ---- The reading of the file: bodies left in it, everything else as the parser reads it ----

// The document as the parser prints it, each body marker put back to the text it stands for and
// white space inside bodies left out (it is no part of the base64 text).
std::string PrintWithBodies(tinyxml2::XMLDocument& doc, const ImportBodies* bodies, const std::string& file)
{
    if (bodies)
        bodies->PutBack(doc);
    std::vector<tinyxml2::XMLNode*> stack{&doc};
    while (!stack.empty()) {
        tinyxml2::XMLNode* n = stack.back();
        stack.pop_back();
        ImportBodies::Range range;
        if (n->ToText() && bodies && bodies->Find(n->Value(), range))
            n->SetValue(file.substr(range.offset, range.length).c_str());
        const XMLElement* parent = n->Parent() ? n->Parent()->ToElement() : nullptr;
        if (n->ToText() && parent && std::strcmp(parent->Name(), "hcsdo:DocCopyBinaryText") == 0) {
            std::string text = n->Value();
            text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return std::strchr(" \t\r\n", c); }),
                       text.end());
            n->SetValue(text.c_str());
        }
        for (tinyxml2::XMLNode* c = n->FirstChild(); c; c = c->NextSibling())
            stack.push_back(c);
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

TEST(ImportReader, DocumentIsTheParsersOwnWithBodiesLeftInTheFile)
{
    const std::string body = "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*.pdf\">";
    const std::string end = "</hcsdo:DocCopyBinaryText>";
    const std::string cases[] = {
        "<r>" + body + "QUJD" + end + "</r>",
        "<r>" + body + "QUJD" + end + body + "QUI=" + end + "</r>",
        // Wrapped and surrounded by blanks: left in the file, the line numbers kept.
        "<r>" + body + "QU\r\nJD" + end + "</r>",
        "<r>" + body + "QU\nJD" + end + "</r>",
        "<r>" + body + " QUJD" + end + "</r>",
        "<r>" + body + "\n  QU\n  JD\n" + end + "\n<bad",
        // Left to the parser: a comment first, entities, blanks alone, a CDATA section.
        "<r>" + body + "<!-- c -->QUJD" + end + "</r>",
        "<r>" + body + "QU&#74;D" + end + "</r>",
        "<r>" + body + "   " + end + "</r>",
        "<r>" + body + "<![CDATA[QUJD]]>" + end + "</r>",
        "<r>" + body + "QUJD</hcsdo:DocCopyBinaryText >" + "</r>",
        "<r><hcsdo:DocCopyBinaryText/>QUJD" + end + "</r>",
        // Where the parser sees no body text, none is taken.
        "<r><!-- " + body + "QUJD" + end + " --></r>",
        "<r a=\"" + body + "QUJD" + end + "\"/>",
        "<r><![CDATA[" + body + "QUJD" + end + "]]></r>",
        "<?pi " + body + "QUJD" + end + "?><r/>",
        "<r><x b='>'>" + body + "QUJD" + end + "</x></r>",
        // Faults stay the parser's faults, with the same text and line.
        "<r>\n" + body + "QUJD" + end + "\n<bad",
        "<r>" + body + "QUJD" + end + "</q>",
        "<r>" + body + "QUJD" + end + "</r><extra>",
        "<r>" + body + std::string("QU\0JD", 6) + end + "</r>",
        "",
        "<r>" + body + "QUJD",
    };
    const fs::path path = fs::path(WideToUtf8(GetTempFolder())) / "reader.xml";
    for (const std::string& xml : cases) {
        WriteBytes(path, xml);
        tinyxml2::XMLDocument expected(true, tinyxml2::PRESERVE_WHITESPACE);
        const tinyxml2::XMLError expectedResult = expected.Parse(xml.data(), xml.size());
        tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        ImportBodies bodies;
        std::string error;
        const bool ok = LoadImportDocument(Utf8ToWide(path.string()), doc, bodies, error);
        ASSERT_EQ(ok, expectedResult == tinyxml2::XML_SUCCESS) << xml;
        if (!ok) {
            EXPECT_EQ(error, expected.ErrorStr()) << xml;
            continue;
        }
        EXPECT_EQ(PrintWithBodies(doc, &bodies, xml), PrintWithBodies(expected, nullptr, xml)) << xml;
    }
    // The common case leaves the text in the file.
    WriteBytes(path, cases[1]);
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    ImportBodies bodies;
    std::string error;
    ASSERT_TRUE(LoadImportDocument(Utf8ToWide(path.string()), doc, bodies, error));
    const XMLElement* first = doc.FirstChildElement()->FirstChildElement();
    ImportBodies::Range range;
    ASSERT_TRUE(bodies.Find(ImportFirstChildValue(first), range));
    EXPECT_EQ(cases[1].substr(range.offset, range.length), "QUJD");
    EXPECT_FALSE(bodies.Find("QUJD", range));
    const fs::path out = fs::path(WideToUtf8(GetTempFolder())) / "reader.bin";
    ASSERT_TRUE(bodies.ToFile(range, Utf8ToWide(out.string())));
    EXPECT_EQ(ReadBytes(out), "ABC");
    // A wrapped body too, its blanks skipped.
    WriteBytes(path, cases[2]);
    tinyxml2::XMLDocument wrapped(true, tinyxml2::PRESERVE_WHITESPACE);
    ImportBodies wrappedBodies;
    ASSERT_TRUE(LoadImportDocument(Utf8ToWide(path.string()), wrapped, wrappedBodies, error));
    ASSERT_TRUE(wrappedBodies.Find(ImportFirstChildValue(wrapped.FirstChildElement()->FirstChildElement()), range));
    EXPECT_TRUE(range.blanks);
    ASSERT_TRUE(wrappedBodies.ToFile(range, Utf8ToWide(out.string())));
    EXPECT_EQ(ReadBytes(out), "ABC");
    fs::remove(out);
    fs::remove(path);
}

// The file is read through a window of 1 MiB: a tag, a body, a comment or a text longer than the
// window or standing across its end reads as the parser reads the whole file, lines included.
TEST(ImportReader, TextAcrossTheReadingWindowIsTheParsersOwn)
{
    const std::string body = "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*.pdf\">";
    const std::string end = "</hcsdo:DocCopyBinaryText>";
    auto base64 = [](std::size_t groups, std::size_t wrap) {
        std::string text;
        for (std::size_t g = 0; g < groups; ++g) {
            text += "QUJD";
            if (wrap && (g + 1) % wrap == 0)
                text += "\r\n";
        }
        return text;
    };
    const std::size_t kMiB = std::size_t{1} << 20;
    const std::string large = base64(kMiB * 3 / 4 * 3, 0);   // 3 MiB of text in one line
    const std::string wrapped = base64(kMiB / 2, 19);
    const std::string entity = base64(kMiB / 2, 0) + "&#74;" + base64(kMiB / 4, 0);
    const std::string comment = "<!--" + std::string(kMiB + kMiB / 2, '-' + 1) + "-->";
    const std::string longTag = "<x a=\"" + std::string(kMiB + 7, '>') + "\">";
    struct Case {
        const char* what;
        std::string xml;
    };
    const Case cases[] = {
        {"a body longer than the window", "<r>\n" + body + large + end + "\n<e/></r>"},
        {"a wrapped body", "<r>\n" + body + wrapped + end + "\n<e/></r>"},
        {"a body with an entity, read again", "<r>\n" + body + entity + end + "\n<e/></r>"},
        {"a long comment", "<r>\n" + comment + "\n" + body + "QUJD" + end + "\n<e/></r>"},
        {"a long tag", "<r>\n" + longTag + body + "QUJD" + end + "</x>\n<e/></r>"},
        {"bodies around the window's end", "<r>\n" + body + base64(kMiB / 4 - 40, 0) + end + "\n" + body + "QUJD" +
                                               end + "\n" + body + "QU\nJD" + end + "\n<e/></r>"},
    };
    const fs::path path = fs::path(WideToUtf8(GetTempFolder())) / "window.xml";
    auto lines = [](tinyxml2::XMLDocument& doc) {
        std::vector<int> numbers;
        std::vector<const XMLElement*> stack{doc.FirstChildElement()};
        while (!stack.empty()) {
            const XMLElement* e = stack.back();
            stack.pop_back();
            numbers.push_back(e->GetLineNum());
            for (const XMLElement* c = e->LastChildElement(); c; c = c->PreviousSiblingElement())
                stack.push_back(c);
        }
        return numbers;
    };
    for (const Case& c : cases) {
        // Shifted by a few bytes at a time, so that each tag and body meets the window's end.
        for (const std::size_t shift : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{40},
                                        std::size_t{97}}) {
            SCOPED_TRACE(std::string(c.what) + ", shifted by " + std::to_string(shift));
            const std::string xml = "<?xml version=\"1.0\"?>" + std::string(shift, ' ') + c.xml;
            WriteBytes(path, xml);
            tinyxml2::XMLDocument expected(true, tinyxml2::PRESERVE_WHITESPACE);
            ASSERT_EQ(expected.Parse(xml.data(), xml.size()), tinyxml2::XML_SUCCESS);
            tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
            ImportBodies bodies;
            std::string error;
            ASSERT_TRUE(LoadImportDocument(Utf8ToWide(path.string()), doc, bodies, error)) << error;
            EXPECT_EQ(lines(doc), lines(expected));
            EXPECT_EQ(PrintWithBodies(doc, &bodies, xml), PrintWithBodies(expected, nullptr, xml));
        }
    }
    fs::remove(path);
}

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

// One rule for a document's name, shared by attach and import: what the program attaches it
// exports and imports again; what it refuses to attach the import refuses too, saying why.
struct SharedNameCase {
    const char* label;
    std::string name;
    bool taken;
};

const SharedNameCase kSharedNames[] = {
    {"Plain", "отчёт.pdf", true},
    {"DotsInside", "Итоги...pdf", true},
    {"DoubleDotBeforeType", "a..b.pdf", true},
    {"OtherType", "таблица.xlsx", true},
    {"TextFile", "notes.txt", true},
    {"Signed", "a.docx.sig", true},
    {"LongestName", std::string(251, 'n') + ".pdf", true},
    {"Backslash", "a\\b.pdf", false},
    {"Tab", "a\tb.pdf", false},
    {"Delete", "a\x7F" "b.pdf", false},
    {"NoType", "README", false},
    {"SignatureWithoutType", "x.sig", false},
};

class SharedNameRule : public ImportTest, public ::testing::WithParamInterface<SharedNameCase> {};

TEST_P(SharedNameRule, AttachAndImportAgree)
{
    const SharedNameCase& c = GetParam();
    const std::string content = "%PDF-1.4 " + std::string(c.label);
    WriteBytes(project / "in" / c.name, content);
    HTREEITEM section = TreeView_FindCode(view.get(), Root(), 1001);
    const std::wstring full = Utf8ToWide((project / "in" / c.name).string());
    const bool attached = AddDoc(view.get(), section, TreeView_GetNode(view.get(), section), 1001, full.c_str(),
                                 _curSubSequence.c_str(), L"new", 1, "id-1", "2024-02-03");
    EXPECT_EQ(attached, c.taken);

    // Exported and imported into a new project: the same document comes back.
    fs::path xml;
    if (attached) {
        xml = ExportEmbedded("names.xml");
    } else {
        Doc d;
        d.name = c.name;
        d.body = content;
        xml = WriteXml("names.xml", R022({d}));
    }
    NewProject("target");
    Import(xml);
    XMLElement* doc = DocNamed(c.name.c_str());
    EXPECT_EQ(doc != nullptr, c.taken);
    if (c.taken) {
        EXPECT_TRUE(Boxes().empty()) << WideToUtf8(Boxes().front().text);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(ReadBytes(project / Attr(doc, kAttrFilePath)), content);
    } else {
        ASSERT_EQ(Boxes().size(), 1u);
        EXPECT_EQ(Boxes()[0].text.rfind(std::wstring(kImportDataError) + L"\nДокумент «", 0), 0u);
        EXPECT_TRUE(FilesBelow(project).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Names, SharedNameRule, ::testing::ValuesIn(kSharedNames),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ImportFolder, FolderOfTheXmlFile)
{
    EXPECT_EQ(ImportXmlFolder(L"/a/b/x.xml"), L"/a/b/");
    EXPECT_EQ(ImportXmlFolder(L"/a/b//x.xml"), L"/a/b/");
    EXPECT_EQ(ImportXmlFolder(L"/x.xml"), L"/");
    EXPECT_EQ(ImportXmlFolder(L"x.xml"), L"/");
}

}  // namespace
