/*
 * Gives the import tests three kinds of help: R.022 documents built as text, byte-exact file and
 * archive helpers, and a fixture that starts each test in a new project of its own. A test fills
 * Doc values, often through Replacement or Named, and R022 joins the header and one Element per
 * Doc. WriteXml stores that text under base/xml, and Import passes it to ImportXML. Afterwards
 * Documents, DocNamed and BranchOf read the resulting _ProjectXML, while Boxes, HasBox and
 * ExpectStopBox read the message boxes recorded in services. SetUp changes the globals
 * LeftTreeView, _ShowPreview and _ExportMode, and TearDown sets them back, along with
 * _break_background_thread.
 */
#pragma once
// The R.022 import's tests: hand-written R.022 documents, small file helpers, and the fixture, a
// stored new project with the template's dossier shown in a tree.
#include "dossier/TreeTestSupport.h"
#include "support/FileSizeLimit.h"
#include "support/ModalWait.h"
#include "support/NewProject.h"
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
#include "dossier/Submissions.h"
#include "dossier/SubstanceBranches.h"
#include "exchange/ExportXML.h"
#include "exchange/ExportZIP.h"
#include "exchange/import/BodyDecoding.h"
#include "exchange/import/DecodeWorkers.h"
#include "exchange/import/DigestLane.h"
#include "exchange/import/Import.h"
#include "exchange/import/ImportFiles.h"
#include "exchange/import/ImportReader.h"
#include "exchange/import/PlacingLane.h"
#include "foundation/Base64.h"
#include "platform/DebugOutput.h"
#include "foundation/Leftovers.h"
#include "foundation/Md5.h"
#include "support/PrivateSettings.h"
#include "windowservices/Settings.h"
#include "windowservicesui/MessageBoxQt.h"

namespace importtest {

using tinyxml2::XMLElement;
namespace fs = std::filesystem;

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, because
// the iterators then see end-of-file at once.
inline std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the missing parent folders first, so a path several levels deep can be written in one
// call. Binary mode keeps CR LF and other bytes unchanged.
inline void WriteBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives the hex MD5 digest of the bytes. The size is cast to 32 bits, so input must stay below 4
// GiB.
inline std::string Md5Of(const std::string& bytes)
{
    MD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    return md5.Finalize().HexDigest();
}

inline std::string B64(const std::string& bytes)
{
    return Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Base64 text as other tools write it: lines of 76 characters ended by CR LF, indented.
inline std::string Wrapped(const std::string& text)
{
    // Every line, the first included, is preceded by CR LF and eight spaces, and the text ends
    // with them too. For example, 100 characters become the separator, 76 characters, the
    // separator, 24 characters and a last separator. Empty text gives only the separator.
    std::string out = "\r\n        ";
    for (std::size_t i = 0; i < text.size(); i += 76)
        out += text.substr(i, 76) + "\r\n        ";
    return out;
}

// A box shown as the user sees it, grabbed into the artifact folder and closed.
inline bool GrabBox(const RecordedBox& recorded, const std::string& artifact)
{
    // The handler is registered before the box is shown, because ShowQtMessageBox blocks until the
    // box closes. done(Ok) ends the box after the grab. Returns false when the image could not be
    // saved, or when no box was shown.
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
inline std::vector<std::string> FilesBelow(const fs::path& folder)
{
    // The error_code overloads make a missing folder give an empty list instead of throwing, and
    // the loop stops at the first error. Sorting makes the result independent of the order the
    // filesystem lists entries in.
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
inline void Unpack(const fs::path& archive, const fs::path& into)
{
    // The ASSERT macros return from this void function on failure. Entries whose names end in '/'
    // are folders and are only created. Each other entry is read into a buffer sized from its stat
    // and written out as is.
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
        // A single zip_fread must deliver exactly st.size bytes. Empty entries skip the read and
        // are written as empty files.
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
    // Each optional left empty drops its element from the output, so a test can write a document
    // that lacks any one field. The defaults describe a new document with an embedded body in
    // submission "0000".
    std::optional<std::string> fileInd = "1";
    std::optional<std::string> id = "id-1";
    std::optional<std::string> name = "doc.pdf";
    std::optional<std::string> code = "01001";
    std::optional<std::string> date = "2024-01-02";
    std::optional<std::string> body = std::string("%PDF-1.4 body");   // embedded file content
    std::optional<std::string> path05;                                // an unpacked archive's path
    std::optional<std::string> api;
    std::optional<std::string> modDocId;
    std::optional<std::string> solvent;
    std::optional<std::string> sub = "0000";
    std::optional<std::string> op = "new";
    std::optional<std::string> title;      // hcsdo:DrugRegistrationDocName
    std::optional<std::string> checksum;   // "CHECKSUMM"
    std::optional<std::string> bodyText;   // the body's text as written, in place of the base64 of body
    std::string children;                  // written instead of all of the above when not empty
};

// The element of a replacement: the document's identifier, the one it replaced, its file.
inline Doc Replacement(const std::string& id, const std::string& modDocId, const std::string& name,
                       const std::string& body, const std::string& sub = "0000")
{
    // The ModDocId value comes out in Element as enum text with the AttributeKindName attribute
    // set to "ModDocId". The op "replace" goes into hcsdo:OperationAtribute.
    Doc d;
    d.op = "replace";
    d.id = id;
    d.modDocId = modDocId;
    d.name = name;
    d.body = body;
    d.sub = sub;
    return d;
}

// Gives an empty string for a missing value, so the element is left out rather than written empty.
// The text is inserted unescaped, so raw markup passes through.
inline std::string Text(const char* name, const std::optional<std::string>& text)
{
    if (!text)
        return "";
    return std::string("<") + name + ">" + *text + "</" + name + ">";
}

inline std::string EnumText(const char* attribute, const char* value, const std::optional<std::string>& text)
{
    if (!text)
        return "";
    return std::string("<hcsdo:DrugAttributeEnumText ") + attribute + "=\"" + value + "\">" + *text +
           "</hcsdo:DrugAttributeEnumText>";
}

inline std::string Element(const Doc& d)
{
    // A non-empty children string replaces every generated field, including body and sub, which
    // lets tests write arbitrary content inside the details element.
    std::string c = d.children;
    if (c.empty()) {
        // The fields are written in a fixed order: indicator, identifier, name, code, date, title,
        // then the enum texts. The path is the only enum text keyed by DrugAttributeKindEnumCode
        // "05".
        c = Text("hcsdo:RegistrationFileIndicator", d.fileInd) + Text("csdo:DocId", d.id) +
            Text("csdo:DocName", d.name) + Text("hcsdo:DrugRegistrationDocCode", d.code) +
            Text("csdo:DocCreationDate", d.date) + Text("hcsdo:DrugRegistrationDocName", d.title) +
            EnumText("AttributeKindName", "CHECKSUMM", d.checksum) + EnumText("AttributeKindName", "API", d.api) +
            EnumText("AttributeKindName", "ModDocId", d.modDocId) +
            EnumText("AttributeKindName", "SOLVENT", d.solvent) + EnumText("DrugAttributeKindEnumCode", "05", d.path05);
        // The binary copy is written only when there is no path05, since a path names a file in an
        // unpacked archive instead. When both exist, bodyText wins over the base64 of body; for
        // instance, bodyText set to Wrapped(B64(x)) gives the line-broken form.
        if ((d.body || d.bodyText) && !d.path05)
            c += "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*.pdf\">" + (d.bodyText ? *d.bodyText : B64(*d.body)) +
                 "</hcsdo:DocCopyBinaryText>";
        // The submission sequence and the operation always come last in the element.
        c += Text("hcsdo:SubmissionSequence", d.sub) + Text("hcsdo:OperationAtribute", d.op);
    }
    return "<hccdo:RegistrationDossierDocDetails>" + c + "</hccdo:RegistrationDossierDocDetails>";
}

// The default header for R022. Tests of header handling pass another string in its place.
const std::string kHeader =
    "<csdo:EDocCode>R.022</csdo:EDocCode><csdo:EDocId>doc-id</csdo:EDocId>"
    "<csdo:EDocDateTime>2024-05-06T07:08:09</csdo:EDocDateTime>"
    "<csdo:UnifiedCountryCode codeListId=\"P.CLS.019\">KZ</csdo:UnifiedCountryCode>"
    "<hcsdo:ApplicationId>app-7</hcsdo:ApplicationId><hcsdo:RegistrationKindCode>02</hcsdo:RegistrationKindCode>";

inline std::string R022(const std::vector<Doc>& docs, const std::string& header = kHeader)
{
    // The declaration and the root element are written exactly as given, then one Element per Doc
    // in vector order.
    std::string xml =
        "<?version = '1.0' enconding = 'utf-8'?>\n<doc:DrugRegistrationDocDossierContentDetails>" + header;
    for (const Doc& d : docs)
        xml += Element(d);
    return xml + "</doc:DrugRegistrationDocDossierContentDetails>\n";
}

// ---- The fixture: a stored new project with the template's dossier ----

class ImportTest : public TreeFixture {
protected:
    // The tree view is made and published through LeftTreeView before NewProject runs. The static
    // counter gives each test in the process its own folder, imp-test-1, imp-test-2 and so on.
    // remove_all clears anything an earlier process left under the same name.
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

    // LeftTreeView is cleared before the tree view it points at is destroyed. Write permission is
    // given back to base first, so remove_all can also delete a folder a test made read-only. The
    // error_code overloads keep cleanup from throwing.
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
        // Fixed EDocId and date values make exported headers the same from run to run. Boxes
        // recorded while the project was being made are cleared under the services mutex, so a
        // test counts only its own.
        project = base / name;
        ASSERT_TRUE(StartNewProjectIn(project, L"project.PRD"));
        std::strcpy(_newDocInfo.EDocId, "source-id");
        std::strcpy(_newDocInfo.EDocDateTime, "2024-01-02T03:04:05");
        std::lock_guard lock(services.mutex);
        services.boxes.clear();
    }

    HTREEITEM Root() { return view->GetRoot(); }

    // The items below the submissions tree's root: one per submission record.
    int SubmissionItems() const
    {
        // Counts only the direct children of the left tree's root; deeper items are not counted.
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
        // under itself is used when its code matches. Otherwise the search runs from under, or
        // from the root when under is null. A missing section records a failure and returns null.
        // On success the section's last document element is returned.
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
        // All generated documents go under base/xml, which TearDown removes together with base.
        const fs::path path = base / "xml" / name;
        WriteBytes(path, xml);
        return path;
    }

    void Import(const fs::path& path) { ImportXML(Utf8ToWide(path.string())); }

    fs::path ExportEmbedded(const std::string& name)
    {
        // EXPECT rather than ASSERT, so a failed export is reported while the caller still
        // receives the path.
        const fs::path path = base / "out" / name;
        fs::create_directories(path.parent_path());
        EXPECT_EQ(ExportXMLFile(Utf8ToWide(path.string()), L""), ExportResult::Done);
        return path;
    }

    // A ZIP export of the project, through the job's body.
    fs::path ExportArchive(const std::string& name)
    {
        // Export mode 1 is set only for this call, then put back to the 0 that SetUp chose. Each
        // name gets its own work folder under base, passed with a trailing slash and holding
        // index.xml.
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
        // A copy is returned under the lock, so callers can loop over it without holding the
        // services mutex.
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
        // rfind with position 0 tests whether the text starts with the prefix. For example,
        // document "a.pdf" requires the text to begin with kImportDataError, a newline, then
        // "a.pdf: ". The reason only needs to appear somewhere in the text.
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
        // Walks depth first from the root of _ProjectXML. Children are pushed last to first, so
        // the first child is popped first and documents come back in document order.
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
        // Gives the first document, in document order, with that file name. Gives null when there
        // is none.
        for (XMLElement* e : Documents())
            if (const char* n = e->Attribute(kAttrFileName); n && std::string(n) == fileName)
                return e;
        return nullptr;
    }
    static std::string Attr(const XMLElement* e, const char* name)
    {
        // A null element or a missing attribute becomes "(none)", so comparisons and failure
        // messages show the absence instead of crashing.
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
        // The search starts at the parent, so e itself never counts. For branch "S", a modul named
        // "S main" matches, but one named "S" or "S.1 x" does not.
        const std::string prefix = std::string(branch) + " ";
        for (const tinyxml2::XMLNode* n = e ? e->Parent() : nullptr; n; n = n->Parent()) {
            const XMLElement* p = n->ToElement();
            if (IsTag(p, kTagModul) && p->Attribute(kAttrName) &&
                std::string(p->Attribute(kAttrName)).rfind(prefix, 0) == 0)
                return p;
        }
        return nullptr;
    }

    // Owns the tree view that LeftTreeView points at during a test.
    std::unique_ptr<MemoryTreeView> left;
    PrivateSettings settings;
    // base is this test's temporary folder; project is the folder of the current project inside
    // it.
    fs::path base;
    fs::path project;
};

// Only name, identifier, code, body and submission are set. The other fields keep their defaults:
// indicator "1", op "new" and the fixed date.
inline Doc Named(const std::string& name, const std::string& id, const std::string& code = "01001",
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

}   // namespace importtest
