// The R.022 XML export: the command, the job and the document it writes.
#include "exchange/ExportXML.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <thread>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <tinyxml2.h>

#include "dossier/DossierModel.h"
#include "dossier/ProjectLifecycle.h"
#include "dossier/ProjectState.h"
#include "exchange/ArchivePlacing.h"
#include "exchange/DocumentFile.h"
#include "exchange/ExportFailure.h"
#include "exchange/ExportFileDialog.h"
#include "exchange/ExportOutput.h"
#include "exchange/ReplacingFile.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/Md5.h"
#include "foundation/ProjectPaths.h"
#include "windowservices/BackgroundJobs.h"
#include "windowservices/FileDialogs.h"
#include "windowservices/WindowServices.h"

using tinyxml2::XMLElement;

const std::map<std::string, int> PCLS_O19 = {
    {"RU", 0}, {"BY", 1}, {"KZ", 2}, {"AM", 3}, {"KG", 4},
};

namespace {

constexpr const char* kDeclaration = "version = '1.0' enconding = 'utf-8'";
constexpr const char* kRootName = "doc:DrugRegistrationDocDossierContentDetails";
constexpr const char* kRootAttributes[][2] = {
    {"xmlns:hcsdo", "urn:EEC:M:HC:SimpleDataObjects:v1.0.3"},
    {"xmlns:bdt", "urn:EEC:M:BaseDataTypes:v0.4.6"},
    {"xmlns:csdo", "urn:EEC:M:SimpleDataObjects:v0.4.6"},
    {"xmlns:ccdo", "urn:EEC:M:ComplexDataObjects:v0.4.6"},
    {"xmlns:hccdo", "urn:EEC:M:HC:ComplexDataObjects:v1.0.3"},
    {"xmlns:doc", "urn:EEC:R:DrugRegistrationDocDossierContentDetails:v1.0.0"},
    {"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"},
    {"xsi:schemaLocation", "urn:EEC:R:DrugRegistrationDocDossierContentDetails:v1.0.0 "
                           "EEC_R_DrugRegistrationDocDossierContentDetails_v1.0.0.xsd"},
};

constexpr const char* kDocDetails = "hccdo:RegistrationDossierDocDetails";
constexpr const char* kEnumText = "hcsdo:DrugAttributeEnumText";
// The digest's place in the output until the body that it covers has been read.
constexpr char kDigestPlaceholder[] = "00000000000000000000000000000000";
static_assert(sizeof kDigestPlaceholder == 33);

// The digests of several bodies are taken at once, by tasks of their own, while the next bodies
// are read and encoded; each fills its place in the output when it is known. At most this many
// bytes wait for their digest: a window of documents, not the whole dossier, but room for several
// large ones, whose digests are taken side by side.
constexpr std::size_t kDigestWindow = std::size_t{96} << 20;
// One digest task takes the documents side by side while it keeps up; more join only when this
// many bytes wait: on a busy machine each thread of ours takes processor time from the others.
constexpr std::size_t kDigestSpread = kDigestWindow / 4 * 3;

// Pieces of documents, each used by its encoding and its digest and released by both. Their
// memory is used again: memory just freed may go back to the host of a virtual machine, and
// fresh memory costs several times more to fill than memory used before. A piece takes the
// smallest kept one it fits in, unless that one is more than twice its size.
class PieceStore {
public:
    ~PieceStore()
    {
        for (const auto& [capacity, base] : free_)
            Free(base, capacity);
    }
    // A piece of size bytes with one user; released once by each of its users.
    unsigned char* Get(std::size_t size)
    {
        std::size_t capacity = Capacity(size);
        unsigned char* base = nullptr;
        {
            std::lock_guard lock(mutex_);
            const auto kept = free_.lower_bound(capacity);
            if (kept != free_.end() && kept->first / 2 < capacity) {
                capacity = kept->first;
                base = kept->second;
                keptBytes_ -= capacity;
                free_.erase(kept);
            }
        }
        if (!base) {
            base = Allocate(capacity);
            if (!base)
                throw std::bad_alloc();
        }
        Header* header = new (base) Header{};
        header->users.store(1, std::memory_order_relaxed);
        header->capacity = capacity;
        return base + kHeader;
    }
    void AddUser(unsigned char* piece)
    {
        reinterpret_cast<Header*>(piece - kHeader)->users.fetch_add(1, std::memory_order_relaxed);
    }
    void Put(unsigned char* piece)
    {
        if (!piece)
            return;
        unsigned char* const base = piece - kHeader;
        auto* header = reinterpret_cast<Header*>(base);
        if (header->users.fetch_sub(1, std::memory_order_acq_rel) > 1)
            return;
        const std::size_t capacity = header->capacity;
        {
            std::lock_guard lock(mutex_);
            if (keptBytes_ + capacity <= kKeptBytes) {
                free_.emplace(capacity, base);
                keptBytes_ += capacity;
                return;
            }
        }
        Free(base, capacity);
    }

private:
    // A large piece's memory comes with its pages in one call, not a page fault at a time: the
    // export reads a gigabyte into such pieces, and a virtual machine pays dearly for each fault.
    // A small piece takes memory only for the bytes it holds.
    static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
    static unsigned char* Allocate(std::size_t capacity)
    {
        if (capacity < kMappedFrom)
            return static_cast<unsigned char*>(std::malloc(kHeader + capacity));
        void* base = ::mmap(nullptr, kHeader + capacity, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        return base == MAP_FAILED ? nullptr : static_cast<unsigned char*>(base);
    }
    static void Free(unsigned char* base, std::size_t capacity)
    {
        if (capacity < kMappedFrom)
            std::free(base);
        else
            ::munmap(base, kHeader + capacity);
    }

    struct Header {
        std::atomic<int> users{1};
        std::size_t capacity = 0;
    };
    // Keeps the pieces' bytes aligned as malloc's are.
    static constexpr std::size_t kHeader = 64;
    static_assert(sizeof(Header) <= kHeader);
    // Sizes are rounded up to this step, so that pieces of nearly the same size share memory.
    static constexpr std::size_t kStep = std::size_t{64} << 10;
    static constexpr std::size_t kKeptBytes = kDigestWindow + 16 * kDocumentPiece;
    static std::size_t Capacity(std::size_t size) { return size <= kStep ? kStep : (size + kStep - 1) / kStep * kStep; }
    std::mutex mutex_;
    std::multimap<std::size_t, unsigned char*> free_;   // by capacity
    std::size_t keptBytes_ = 0;
};

// One export: where it writes and the buffers that every document reuses.
struct ExportRun {
    ExportPrinter* printer = nullptr;
    ExportOutput* out = nullptr;
    std::wstring workFolder;   // ZIP mode; empty when embedding
    // The digests being taken, each with its place in the output, in the text's order.
    // The store outlives the output and the digests: both give their pieces back to it.
    PieceStore* store = nullptr;
    std::unique_ptr<Md5Workers> digests;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> patches;
    DistinctPlaces placed;   // ZIP mode: names taken in the work folder's tree
    bool zip() const { return !workFolder.empty(); }
};

void TextElement(ExportPrinter& p, const char* name, const char* text)
{
    p.OpenElement(name);
    p.PushText(text ? text : "");
    p.CloseElement();
}

void EnumElement(ExportPrinter& p, const char* attribute, const char* attributeValue, const char* text)
{
    p.OpenElement(kEnumText);
    p.PushAttribute(attribute, attributeValue);
    p.PushText(text ? text : "");
    p.CloseElement();
}

std::string FormatInt(const char* format, long long value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void exportDocDetails(ExportPrinter& p)
{
    TextElement(p, "csdo:EDocCode", "R.022");
    TextElement(p, "csdo:EDocId", FieldToNarrow(_newDocInfo.EDocId, sizeof _newDocInfo.EDocId).c_str());
    TextElement(p, "csdo:EDocDateTime",
                FieldToNarrow(_newDocInfo.EDocDateTime, sizeof _newDocInfo.EDocDateTime).c_str());

    const char* country = nullptr;
    for (const auto& [code, index] : PCLS_O19)
        if (index == _newDocInfo.ReferenceState)
            country = code.c_str();
    if (country) {
        p.OpenElement("csdo:UnifiedCountryCode");
        p.PushAttribute("codeListId", "P.CLS.019");
        p.PushText(country);
        p.CloseElement();
    } else {
        TraceFormatInt("csdo:UnifiedCountryCode state [%d] not found!\n", _newDocInfo.ReferenceState);
    }

    std::string application = FieldToNarrow(_newDocInfo.ApplicationId, sizeof _newDocInfo.ApplicationId);
    if (application.empty())
        application = "1";
    TextElement(p, "hcsdo:ApplicationId", application.c_str());
    TextElement(p, "hcsdo:RegistrationKindCode",
                FormatInt("%02lld", static_cast<long long>(_newDocInfo.RegistrationKind) + 1).c_str());
}

// The file of a stored relative path, or a failure naming the document: no path from the
// model reaches outside the project folder.
std::wstring DocumentPath(const char* filePath, const char* fileName)
{
    std::string rel = filePath;
    if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\'))
        rel.erase(0, 1);
    std::filesystem::path full;
    if (!ProjectFilePath(_ProjectFolder, rel, full)) {
        TraceFormatStr("[ERROR] unsafe document path: %s\n", filePath);
        throw ExportFailure{DocumentFailureText(fileName, Utf8ToWide(filePath), kReasonUnsafePath)};
    }
    return PathToWide(full);
}

// Fills in the digests taken, in the text's order; wait: every one of them.
void SettleDigests(ExportRun& run, bool wait)
{
    while (!run.patches.empty()) {
        const auto [ticket, at] = run.patches.front();
        std::string digest;
        if (!run.digests->Take(ticket, wait, digest)) {
            // A digest task failed: the output fails with it, as for a write that failed.
            if (const int error = run.digests->Failure(); error != 0) {
                run.out->Fail(error);
                throw ExportFailure{};
            }
            if (!wait)
                return;
            throw ExportFailure{};   // never: every body's last piece was given
        }
        run.out->Patch(at, digest.data(), digest.size());
        run.patches.pop_front();
    }
}

// Every digest filled in, at the end of the export.
void FinishDigests(ExportRun& run) { SettleDigests(run, true); }

// A document's digest, taken from its pieces as they are read by the digest tasks (or here,
// when there are none) and filled in at its place in the output once it is known.
class DocumentDigest {
public:
    explicit DocumentDigest(ExportRun& run) : run_(run)
    {
        PieceStore& store = *run.store;
        if (!run.digests)
            run.digests = std::make_unique<Md5Workers>(
                kDigestWindow, 0, [&store](unsigned char* piece) { store.Put(piece); }, kDigestSpread);
        ticket_ = run.digests->Open();
    }
    // The next piece, the digest's to release.
    void Add(unsigned char* bytes, std::size_t n, bool final)
    {
        if (ticket_) {
            run_.digests->Add(ticket_, bytes, n, final);
        } else {
            md5_.Update(bytes, static_cast<std::uint32_t>(n));
            run_.store->Put(bytes);
        }
        last_ = final;
    }
    // Every piece given: the digest goes at at, 32 characters written earlier.
    void Place(std::uint64_t at)
    {
        if (!ticket_) {
            const std::string digest = md5_.Finalize().HexDigest();
            run_.out->Patch(at, digest.data(), digest.size());
            return;
        }
        if (!last_)   // an empty file: nothing was read
            run_.digests->Add(ticket_, nullptr, 0, true);
        run_.patches.emplace_back(ticket_, at);
        SettleDigests(run_, false);
    }

private:
    ExportRun& run_;
    std::uint64_t ticket_ = 0;
    MD5 md5_;
    bool last_ = false;
};

// The digest's place: written now, filled in later.
std::uint64_t DigestElement(ExportRun& run)
{
    ExportPrinter& p = *run.printer;
    p.OpenElement(kEnumText);
    p.PushAttribute("AttributeKindName", "CHECKSUMM");
    p.PushText(kDigestPlaceholder);
    const std::uint64_t at = run.out->Position() - (sizeof kDigestPlaceholder - 1);
    p.CloseElement();
    return at;
}

// What the document says of itself ahead of its file, in both modes: the digest's place, its
// algorithm, the substance, the identifier of the document it replaces and the solvent. Returns
// where the digest's text stands in the output.
std::uint64_t DocumentAttributes(ExportRun& run, const char* api, const char* modDocId, const char* solvent)
{
    const std::uint64_t digestAt = DigestElement(run);
    ExportPrinter& p = *run.printer;
    EnumElement(p, "AttributeKindName", "CHECK_ALG", "MD5");
    if (api)
        EnumElement(p, "AttributeKindName", "API", api);
    if (modDocId)
        EnumElement(p, "AttributeKindName", "ModDocId", modDocId);
    if (solvent)
        EnumElement(p, "AttributeKindName", "SOLVENT", solvent);
    return digestAt;
}

// The body of one document, digest first in the file but known only after the body: the
// digest's place is filled in when every byte has been read, so that body and digest come
// from the same read.
void EmbedFile(ExportRun& run, const DocumentSource& source, const char* api, const char* modDocId, const char* solvent,
               const char* extention)
{
    ExportPrinter& p = *run.printer;
    ExportOutput& out = *run.out;
    const std::uint64_t digestAt = DocumentAttributes(run, api, modDocId, solvent);

    p.OpenElement("hcsdo:DocCopyBinaryText");
    p.PushAttribute("mediaTypeCode", (std::string("*.") + (extention ? extention : "")).c_str());
    p.PushText("");   // closes the start tag; the body follows as it is read
    PieceStore& store = *run.store;
    DocumentDigest digest(run);
    const auto release = [&store](unsigned char* piece) { store.Put(piece); };
    // Each piece goes to its encoding, which writes its text in its place, and to its digest.
    source.Read([&store](std::size_t size) { return store.Get(size); }, release,
                [&](unsigned char* bytes, std::size_t n, bool final) {
                    store.AddUser(bytes);
                    digest.Add(bytes, n, final);
                    out.WriteBase64(bytes, n, release);
                });
    p.CloseElement();
    digest.Place(digestAt);
}

void exportDocument(ExportRun& run, XMLElement* element)
{
    const char* fileInd = element->Attribute(kAttrFileInd);
    const char* docId = element->Attribute(kAttrDocId);
    const char* modDocId = element->Attribute(kAttrModDocId);
    const char* fileName = element->Attribute(kAttrFileName);
    const char* code = element->Attribute(kAttrCode);
    const char* creationDate = element->Attribute(kAttrCreationDate);
    const char* subSequence = element->Attribute(kAttrSubSequence);
    const char* operationAtt = element->Attribute(kAttrOperationAtt);
    const char* extention = element->Attribute(kAttrExtention);
    const char* filePath = element->Attribute(kAttrFilePath);
    const char* api = element->Attribute(kAttrAPI);
    const char* solvent = element->Attribute(kAttrSOLVENT);

    // Only the last submission goes out; documents without a number go out with any.
    const int submissions = static_cast<int>(_Submissions.size());
    if (subSequence && SafeAtoi(subSequence) != submissions - 1) {
        TraceFormatInt2("Filter sambission N %d from %d submissions\n", SafeAtoi(subSequence), submissions);
        return;
    }
    const int operation = operationAtt ? GetOperationCode(operationAtt) : OP_NEW;
    const auto empty = [](const char* s) { return !s || !*s; };
    if ((empty(filePath) && operation != OP_DELETE) || empty(code) || empty(fileName)) {
        TraceText("exportDocument. Wrong data!\n");
        return;
    }
    // The former file kept for an earlier submission is history, not a document of this one:
    // the replacement's element (its "ModDocId") stands for it.
    if (IsTag(element->Parent() ? element->Parent()->ToElement() : nullptr, kTagDocument)) {
        TraceFormatStr("[DEBUG] withdrawn copy of a replaced document %s is not exported\n", fileName);
        return;
    }
    // A document is never left out without a word: the export stops and names it.
    if (empty(creationDate)) {
        TraceFormatWStr(L"CreationDate is empty or NULL!!! for document %s. wont export! \n",
                        Utf8ToWide(fileName).c_str());
        throw ExportFailure{DocumentFailureText(fileName, {}, kReasonNoCreationDate)};
    }
    // A name that could not be attached or imported again.
    if (!IsSafeDocumentName(std::string_view(fileName))) {
        TraceFormatStr("[ERROR] unsafe document name: %s\n", fileName);
        throw ExportFailure{DocumentFailureText(fileName, {}, kReasonUnsafeName)};
    }
    TraceFormatStr("[DEBUG] exportDocument %s\n", fileName);

    try {
        ExportPrinter& p = *run.printer;
        p.OpenElement(kDocDetails);
        TextElement(p, "hcsdo:RegistrationFileIndicator", fileInd ? fileInd : "1");
        TextElement(p, "csdo:DocId", docId ? docId : "0");
        TextElement(p, "csdo:DocName", fileName);
        TextElement(p, "hcsdo:DrugRegistrationDocCode", FormatInt("%05lld", SafeAtoi(code)).c_str());
        TextElement(p, "csdo:DocCreationDate", creationDate);

        if (filePath && operation != OP_DELETE) {
            DocumentSource source;
            source.Open(DocumentPath(filePath, fileName), fileName);
            if (run.zip()) {
                PieceStore& store = *run.store;
                DocumentDigest digest(run);
                const PlacedPieces pieces{
                    [&store](std::size_t size) { return store.Get(size); },
                    [&store](unsigned char* piece) { store.Put(piece); },
                    [&digest](unsigned char* bytes, std::size_t n, bool final) { digest.Add(bytes, n, final); }};
                const std::string placed = PlaceDocumentFile(run.workFolder, element, filePath, fileName, subSequence,
                                                             api, solvent, source, pieces, run.placed);
                digest.Place(DocumentAttributes(run, api, modDocId, solvent));
                EnumElement(p, "DrugAttributeKindEnumCode", "05", placed.c_str());
            } else {
                EmbedFile(run, source, api, modDocId, solvent, extention);
            }
        }
        if (subSequence)
            TextElement(p, "hcsdo:SubmissionSequence", subSequence);
        if (operationAtt)
            TextElement(p, "hcsdo:OperationAtribute", operationAtt);
        p.CloseElement();
    } catch (const std::exception& e) {
        // A document cut short would be read back without its file: the export stops here.
        TraceFormatWStr(L"exportDocument EXCETION! %s\n", Utf8ToWide(e.what()).c_str());
        throw ExportFailure{DocumentFailureText(fileName, {}, Utf8ToWide(e.what()))};
    }
}

void exportDocumentTree(ExportRun& run, XMLElement* element)
{
    for (XMLElement* e = element; e; e = e->NextSiblingElement()) {
        if (_break_background_thread)
            return;
        ProgressStep(getLineNumber(e), _NodeCount);
        if (IsTag(e, kTagDocument)) {
            exportDocument(run, e);
            if (run.out->error() != 0)
                throw ExportFailure{};   // reported as a write failure of the output
        }
        if (XMLElement* child = e->FirstChildElement())
            exportDocumentTree(run, child);
    }
}

}   // namespace

ExportResult ExportXMLFile(const std::wstring& path, const std::wstring& workFolder, const std::wstring& chosen)
{
    // The user knows the file they chose, not the work folder's.
    const std::wstring& shown = chosen.empty() ? path : chosen;
    TraceFormatWStr(L"ExportXML will process %s file\n", path.c_str());
    EnableControls(false);

    // Where the document goes: beside the chosen file under a name of its own until it is
    // complete, or straight into the private work folder.
    ReplacingFile replacing;
    int ownFd = -1;   // ZIP mode: "index.xml" in the work folder, which goes as a whole on failure
    struct Closer {
        int& fd;
        ~Closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{ownFd};
    int error = 0;
    bool opened = false;
    if (workFolder.empty()) {
        opened = replacing.Create(WidePath(path), error);
    } else {
        ownFd = ::open(WideToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        opened = ownFd >= 0;
        if (!opened)
            error = errno;
    }
    if (!opened) {
        TraceFormatWStr(L"file %s cannot be opened!\n", path.c_str());
        AppMessageBox(OutputFailureText(shown, SystemText(error)), MB_ICONERROR);
        return ExportResult::Failed;
    }

    // The embedded export's file goes to the disk before it takes its name: its writing starts
    // as it is written. The work folder's index is packed and removed, never flushed.
    PieceStore store;
    ExportOutput out(workFolder.empty() ? replacing.fd() : ownFd, workFolder.empty());
    ExportPrinter printer(out);
    ExportRun run;
    run.store = &store;
    run.printer = &printer;
    run.out = &out;
    run.workFolder = workFolder;

    try {
        printer.PushDeclaration(kDeclaration);
        printer.OpenElement(kRootName);
        for (const auto& attribute : kRootAttributes)
            printer.PushAttribute(attribute[0], attribute[1]);

        _NodeCount = SetLineNumbers(_ProjectXML);
        exportDocDetails(printer);
        exportDocumentTree(run, _ProjectXML.FirstChildElement());
        if (_break_background_thread) {
            TraceText("ExportXML: cancelled, nothing is kept\n");
            return ExportResult::Cancelled;
        }
        FinishDigests(run);
        printer.CloseElement();

        ProgressFull(L"Сохранение XML...");
        TraceText("SaveXMLDump\n");
        if (!out.Flush())
            throw ExportFailure{};
        if (workFolder.empty()) {
            if (!replacing.Commit(error)) {
                TraceFormatWStr(L"file %s cannot be opened!\n", path.c_str());
                throw ExportFailure{OutputFailureText(shown, SystemText(error))};
            }
        } else {
            const int fd = ownFd;
            ownFd = -1;
            // The work folder is packed and removed next: nothing of it needs to reach the disk.
            if (::close(fd) != 0)
                throw ExportFailure{OutputFailureText(shown, SystemText(errno))};
        }
        return ExportResult::Done;
    } catch (ExportFailure& failure) {
        if (failure.text.empty())
            failure.text = OutputFailureText(shown, SystemText(out.error()));
        TraceText(("ERROR! " + WideToUtf8(failure.text) + "\n").c_str());
        AppMessageBox(failure.text, MB_ICONERROR);
    } catch (const std::exception& e) {
        TraceFormat("ERROR! %s\n", e.what());
        AppMessageBox(OutputFailureText(shown, Utf8ToWide(e.what())), MB_ICONERROR);
    }
    return ExportResult::Failed;
}

void ExportXML(std::wstring path) { ExportXMLFile(path, std::wstring()); }

bool ExportXMLAsyn(const std::wstring& path)
{
    return StartBackgroundJob("Start ExportXMLAsyn\n", [path]() { ExportXML(path); });
}

void ExportXMLCommand()
{
    std::wstring path;
    if (!SaveProjectAndChooseExportFile(L"Выберите имя XML файла для экспорта регистрационного досье",
                                        L"Extensible Markup Language", L"XML", path))
        return;
    if (HasNoExtension(path))
        path += L".XML";
    TraceFormatWStr(L"Will process XML %s file\n", path.c_str());
    TraceFormat("Will save XML in file %S", path.c_str());
    ExportXMLAsyn(path);
}
