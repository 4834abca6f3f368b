// Feeds arbitrary bytes to the XML import as the file "index.xml" of an unpacked archive, into a
// new project, with no window services installed (every question is answered No or Cancel);
// the dossier and submissions trees are real tree views on the offscreen platform. Besides the
// sanitizers, the target aborts when
//   - the file as the import reads it differs from the parser's own reading of the same bytes,
//     the processing instructions that XML allows after the file's start taken out;
//   - anything outside the project folder changed, or the project holds a file of a type that
//     the program does not attach, or a half-placed file;
//   - the file count, the submissions or the substance counts disagree with the dossier;
//   - a decoding folder is left in the temporary folder.
// "--write-seeds <folder>" writes a few sound documents into the folder and ends.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <unistd.h>

#include "dossier/Attach.h"
#include "dossier/DossierModel.h"
#include "dossier/DossierTree.h"
#include "dossier/ProjectReset.h"
#include "dossier/ProjectState.h"
#include "dossier/Submissions.h"
#include "dossierui/QtTreeView.h"
#include "exchange/import/Import.h"
#include "exchange/import/ImportReader.h"
#include "foundation/Base64.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/ProjectPaths.h"
#include "support/NewProject.h"
#include "FuzzEnvironment.h"

namespace fs = std::filesystem;

namespace {

fs::path g_base;      // everything of this run
fs::path g_xml;       // the XML's folder, with files an archive would bring
fs::path g_project;   // the project folder, emptied before every input
std::uint64_t g_runs = 0;

[[noreturn]] void Violated(const char* what)
{
    std::fprintf(stderr, "==== property violated: %s\n", what);
    std::abort();
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry below a folder with its size (-1 for folders), the project's own skipped.
std::map<std::string, std::intmax_t> Snapshot(const fs::path& folder, const fs::path& skip)
{
    std::map<std::string, std::intmax_t> entries;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const bool dir = it->is_directory(ec) && !it->is_symlink(ec);
        entries[it->path().string()] =
            dir ? -1 : static_cast<std::intmax_t>(it->is_symlink(ec) ? -2 : it->file_size(ec));
    }
    return entries;
}

std::string Element(const std::string& children)
{
    return "<hccdo:RegistrationDossierDocDetails>" + children + "</hccdo:RegistrationDossierDocDetails>";
}

std::string Document(const std::string& name, const std::string& code, const std::string& file,
                     const std::string& extra, const std::string& op, const std::string& sub)
{
    const std::string body =
        file.rfind("/", 0) == 0
            ? "<hcsdo:DrugAttributeEnumText DrugAttributeKindEnumCode=\"05\">" + file + "</hcsdo:DrugAttributeEnumText>"
            : "<hcsdo:DocCopyBinaryText mediaTypeCode=\"*.pdf\">" +
                  Base64Encode(reinterpret_cast<const unsigned char*>(file.data()), file.size()) +
                  "</hcsdo:DocCopyBinaryText>";
    return Element("<hcsdo:RegistrationFileIndicator>1</hcsdo:RegistrationFileIndicator><csdo:DocId>id-" + name +
                   "</csdo:DocId><csdo:DocName>" + name + "</csdo:DocName><hcsdo:DrugRegistrationDocCode>" + code +
                   "</hcsdo:DrugRegistrationDocCode><csdo:DocCreationDate>2024-01-02</csdo:DocCreationDate>" + extra +
                   body + "<hcsdo:SubmissionSequence>" + sub + "</hcsdo:SubmissionSequence><hcsdo:OperationAtribute>" +
                   op + "</hcsdo:OperationAtribute>");
}

std::string R022(const std::string& elements)
{
    return "<?version = '1.0' enconding = 'utf-8'?>\r\n<doc:DrugRegistrationDocDossierContentDetails>\r\n"
           "    <csdo:EDocCode>R.022</csdo:EDocCode>\r\n    <csdo:EDocId>e</csdo:EDocId>\r\n"
           "    <csdo:EDocDateTime></csdo:EDocDateTime>\r\n"
           "    <csdo:UnifiedCountryCode codeListId=\"P.CLS.019\">KZ</csdo:UnifiedCountryCode>\r\n"
           "    <hcsdo:ApplicationId>1</hcsdo:ApplicationId>\r\n"
           "    <hcsdo:RegistrationKindCode>01</hcsdo:RegistrationKindCode>\r\n" +
           elements + "</doc:DrugRegistrationDocDossierContentDetails>\r\n";
}

void WriteSeeds(const fs::path& folder)
{
    const std::string api = "<hcsdo:DrugAttributeEnumText AttributeKindName=\"API\">A,B</hcsdo:DrugAttributeEnumText>";
    const std::string solvent =
        "<hcsdo:DrugAttributeEnumText AttributeKindName=\"SOLVENT\">W,S</hcsdo:DrugAttributeEnumText>";
    const std::string title = "<hcsdo:DrugRegistrationDocName>сопроводительное письмо</hcsdo:DrugRegistrationDocName>";
    const std::map<std::string, std::string> seeds = {
        {"embedded.xml", R022(Document("a.pdf", "01001", "%PDF a", "", "new", "0000") +
                              Document("b.docx", "09005", "docx", api, "new", "0001") +
                              Document("c.pdf", "13001", "", solvent, "append", "0001"))},
        {"archive.xml", R022(Document("a.pdf", "01001", "/0000/1/a.pdf", "", "new", "0000") +
                             Document("x.pdf", "12003", "/0000/3/a1/x.pdf", api, "new", "0000"))},
        {"operations.xml", R022(Document("a.pdf", "01001", "one", "", "new", "0000") +
                                Document("a.pdf", "01001", "two", "", "replace", "0001") +
                                Document("a.pdf", "01001", "", "", "delete", "0002") +
                                Document("t.pdf", "99999", "three", title, "new", "0002") +
                                Document("i.pdf", "04029", "four", "", "new", "0002"))},
        {"header-only.xml", R022("")},
        // Processing instructions where XML lets them stand: after a comment before the root,
        // around and inside a document, in a name and a body, after the root.
        {"instructions.xml",
         "<!-- made by an editor -->\r\n<?xml-stylesheet href=\"r022.xsl\"?>\r\n" +
             R022("<?oxy_comment_start author=\"r\"\r\n  comment=\"x\"?>" +
                  Document("a<?oxy_insert_start?>.pdf", "01001", "%PDF a", "<?oxy_x?>", "new", "0000") +
                  "<?oxy_comment_end?>\r\n" + Document("b.pdf", "01002", "/0000/1/a.pdf", "", "new", "0000")) +
             "<?oxy_options track_changes=\"on\"?>\r\n"},
    };
    fs::create_directories(folder);
    for (const auto& [name, text] : seeds)
        WriteBytes(folder / name, text);
}

void NewProject()
{
    std::error_code ec;
    fs::remove_all(g_project, ec);
    StartNewProjectIn(g_project, L"fuzz.PRD");
    _ShowPreview = false;
}

// Whether [at, end) of text is a whole processing instruction with a name that is not "xml" in
// any letter case.
bool NamedInstruction(const std::string& text, std::size_t at, std::size_t end)
{
    if (end - at < 4 || text.compare(end - 2, 2, "?>") != 0)
        return false;
    auto nameChar = [](char c, bool first) {
        const unsigned char u = static_cast<unsigned char>(c);
        return std::isalpha(u) || c == '_' || c == ':' || u >= 0x80 ||
               (!first && (std::isdigit(u) || c == '-' || c == '.'));
    };
    std::size_t j = at + 2;
    while (j < end - 2 && nameChar(text[j], j == at + 2))
        ++j;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (j == at + 2 || (j < end - 2 && !blank(text[j])))
        return false;
    std::string name = text.substr(at + 2, j - at - 2);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name != "xml";
}

// The text without the processing instructions that stand after anything but instructions: the
// parser refuses them, XML does not. Comments, character data, declarations and tags (their quoted
// values included) are taken whole. removed: some were taken out.
std::string WithoutInstructions(const std::string& text, bool& removed)
{
    const std::size_t n = text.size();
    auto after = [&](std::size_t from, const char* what) {
        const std::size_t found = text.find(what, from);
        return found == std::string::npos ? n : found + std::strlen(what);
    };
    std::string out;
    bool leading = true;
    removed = false;
    for (std::size_t i = 0; i < n;) {
        const std::size_t lt = text.find('<', i);
        if (lt == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, lt - i);
        const bool instruction = text.compare(lt, 2, "<?") == 0;
        std::size_t end = n;
        if (instruction) {
            end = after(lt + 2, "?>");
        } else if (text.compare(lt, 4, "<!--") == 0) {
            end = after(lt + 4, "-->");
        } else if (text.compare(lt, 9, "<![CDATA[") == 0) {
            end = after(lt + 9, "]]>");
        } else if (text.compare(lt, 2, "<!") == 0 || text.compare(lt, 2, "</") == 0) {
            end = after(lt + 1, ">");
        } else {
            std::size_t j = lt + 1;
            while (j < n && text[j] != ' ' && text[j] != '\t' && text[j] != '\r' && text[j] != '\n' && text[j] != '>' &&
                   text[j] != '/')
                ++j;
            for (char quote = 0; j < n; ++j) {
                if (quote) {
                    quote = text[j] == quote ? 0 : quote;
                } else if (text[j] == '"' || text[j] == '\'') {
                    quote = text[j];
                } else if (text[j] == '>') {
                    end = j + 1;
                    break;
                }
            }
        }
        if (instruction && !leading && NamedInstruction(text, lt, end)) {
            removed = true;
        } else {
            leading = leading && instruction;
            out.append(text, lt, end - lt);
        }
        i = end;
    }
    return out;
}

// The reading of the file against the parser's own reading of the same bytes.
void CheckReading(const fs::path& path, const std::string& bytes)
{
    bool removed = false;
    const std::string parsed = WithoutInstructions(bytes, removed);
    tinyxml2::XMLDocument expected(true, tinyxml2::PRESERVE_WHITESPACE);
    const bool expectedOk = expected.Parse(parsed.data(), parsed.size()) == tinyxml2::XML_SUCCESS;
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    ImportBodies bodies;
    std::string error;
    const bool ok = LoadImportDocument(PathToWide(path), doc, bodies, error);
    if (ok != expectedOk)
        Violated("the import reads the file otherwise than the parser");
    if (!ok) {
        // The lines an instruction took are kept where they change no text, so a line number may
        // differ from the parser's on the text without them: only the error is compared then.
        if (bytes.size() > 0 && (removed ? doc.ErrorID() != expected.ErrorID() : error != expected.ErrorStr()))
            Violated("the import reports another parser error");
        return;
    }
    // The bodies as the file holds them, and white space inside a body compared without it: it is
    // no part of the base64 text.
    auto normalise = [&](tinyxml2::XMLDocument& d) {
        std::vector<tinyxml2::XMLNode*> stack{&d};
        while (!stack.empty()) {
            tinyxml2::XMLNode* n = stack.back();
            stack.pop_back();
            ImportBodies::Range range;
            std::string text = n->ToText() ? n->Value() : "";
            if (n->ToText() && bodies.Find(n->Value(), range))
                text = bytes.substr(range.offset, range.length);
            const tinyxml2::XMLElement* parent = n->Parent() ? n->Parent()->ToElement() : nullptr;
            if (n->ToText() && parent && std::strcmp(parent->Name(), "hcsdo:DocCopyBinaryText") == 0) {
                text.erase(std::remove_if(text.begin(), text.end(),
                                          [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }),
                           text.end());
                n->SetValue(text.c_str());
            } else if (n->ToText() && text != n->Value()) {
                n->SetValue(text.c_str());
            }
            for (tinyxml2::XMLNode* c = n->FirstChild(); c; c = c->NextSibling())
                stack.push_back(c);
        }
    };
    bodies.PutBack(doc);
    normalise(doc);
    normalise(expected);
    tinyxml2::XMLPrinter a, b;
    doc.Print(&a);
    expected.Print(&b);
    if (std::strcmp(a.CStr(), b.CStr()) != 0)
        Violated("the document read differs from the parser's");
}

void CheckProject()
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(g_project, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec))
            continue;
        const std::string name = it->path().filename().string();
        if (name.rfind(".velmora-import-", 0) == 0)
            Violated("a half-placed file stays in the project");
        std::string extention;
        if (!IsSafeDocumentName(std::string_view(name)) || !DocumentExtension(name, extention))
            Violated("the project holds a file of a name the program does not attach");
    }
    if (_NFiles != CountProjectFiles())
        Violated("the file count differs from the dossier's");
    if (_Submissions.size() > static_cast<std::size_t>(kMaxSubmissionCount))
        Violated("more submissions than a project may hold");
    for (std::size_t i = 0; i < _Submissions.size(); ++i)
        if (_Submissions[i].Number != static_cast<std::int32_t>(i))
            Violated("a submission's number is not its place");
    if (_newDocInfo.nSubstantions != static_cast<std::int32_t>(_Substantion.size()) ||
        _newDocInfo.nSolvents != static_cast<std::int32_t>(_Solvent.size()))
        Violated("substance counts differ from the lists");
    for (const auto& e : fs::directory_iterator(WideToUtf8(GetTempFolder()), ec))
        if (e.path().filename().string().rfind("import", 0) == 0)
            Violated("a decoding folder stays in the temporary folder");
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
    // A temporary folder of this run's own: the decoding folders checked after every input are
    // this run's, never those of a fuzz job running beside it.
    const char* shared = std::getenv("TMPDIR");
    std::string own = std::string(shared && shared[0] == '/' ? shared : "/tmp") + "/fuzz-import-XXXXXX";
    if (!mkdtemp(own.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    setenv("TMPDIR", own.c_str(), 1);
    static const std::string runFolder = own;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(runFolder, ec);
    });
    g_base = fs::path(WideToUtf8(GetTempFolder())) / "fuzz-import";
    g_xml = g_base / "xml";
    g_project = g_base / "project";
    fs::create_directories(g_xml);
    // What an archive brings, and what lies beside the XML's folder that must stay as it is.
    WriteBytes(g_xml / "0000/1/a.pdf", "%PDF archive a");
    WriteBytes(g_xml / "0000/3/a1/x.pdf", "%PDF archive x");
    WriteBytes(g_xml / "0001/other.docx", "docx");
    WriteBytes(g_base / "outside/secret.pdf", "secret");
    fs::create_symlink(g_base / "outside/secret.pdf", g_xml / "0000/link.pdf");
    fs::create_symlink(g_base / "outside", g_xml / "0002");

    static char name[] = "fuzz_import";
    SetUpFuzzEnvironment(g_base / "settings", name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path input = g_xml / "index.xml";
    WriteBytes(input, bytes);
    CheckReading(input, bytes);

    NewProject();
    const std::map<std::string, std::intmax_t> before = Snapshot(g_base, g_project);
    ImportXML(PathToWide(input));
    if (Snapshot(g_base, g_project) != before)
        Violated("something outside the project folder changed");
    CheckProject();

    ResetProjectState();
    QCoreApplication::processEvents();
    // Keep the log from growing without end over a long run.
    if (++g_runs % 4096 == 0)
        ResetLogWriterForTests();
    return 0;
}
