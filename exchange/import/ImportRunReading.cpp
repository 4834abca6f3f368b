// The import's reading of a document element: its children, its body and its attributes.
#include "exchange/import/ImportRun.h"

#include "dossier/SubstanceBranches.h"
#include "dossier/Submissions.h"
#include "foundation/Leftovers.h"
#include "foundation/ProjectPaths.h"
#include "windowservices/BackgroundJobs.h"

namespace importrun {

namespace {

// The longest submission text taken: a number, never a path.
constexpr std::size_t kMaxSubmissionDigits = 9;

// Why an element stops the import, as the user reads it after "Ошибка импорта данных из XML!".
// The box names the document first: the reasons about its name do not repeat it.
constexpr const wchar_t* kUnsafeNameReason =
    L"имя документа недопустимо: имя должно быть именем файла без папок, без «/» и «\\», без управляющих символов, "
    L"не «.» и не «..», не длиннее 255 байт.";

std::wstring UnsafeSubmissionReason(const std::string& text)
{
    return L"номер последовательности подачи «" + QuoteForMessage(text) +
           L"» недопустим: номер состоит только из цифр, от 0000 до 0099.";
}

std::wstring NotUtf8Reason(const char* element)
{
    return L"текст элемента " + Utf8ToWide(element) +
           L" не в кодировке UTF-8 (XML файл должен быть в кодировке UTF-8).";
}

// An element without "csdo:DocName": said so, and when the name stands in an element of another
// name (a default namespace, another prefix), which one, since the name is read from that one only.
std::wstring NoNameReason(const XMLElement* details)
{
    for (const XMLElement* c = details ? details->FirstChildElement() : nullptr; c; c = c->NextSiblingElement()) {
        const char* colon = std::strchr(c->Name(), ':');
        if (std::strcmp(colon ? colon + 1 : c->Name(), "DocName") == 0)
            return L"нет имени документа (csdo:DocName): есть элемент «" +
                   QuoteForMessage(std::string_view(c->Name())) +
                   L"», но имя документа читается только из csdo:DocName.";
    }
    return L"нет имени документа (csdo:DocName).";
}

bool IsDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}   // namespace

ImportRun::Read ImportRun::ReadChildren(XMLElement* element, ElementValues& v)
{
    // Every text that the import keeps is UTF-8, or the element is refused: a name read any other
    // way would come out mangled, and two such names could become one.
    auto text = [&](const XMLElement* c, std::optional<std::string>& out) {
        out = ImportElementText(c);
        if (out && !IsValidUtf8(*out)) {
            Stop(v, NotUtf8Reason(c->Name()));
            return false;
        }
        return true;
    };
    for (XMLElement* c = element->FirstChildElement(); c; c = c->NextSiblingElement()) {
        if (_break_background_thread)
            return Read::Cancelled;
        TraceFormatW(L"Details value: <%s>\n", Utf8ToWide(c->Name()).c_str());
        std::optional<std::string> t;
        if (NameIs(c, "hcsdo:RegistrationFileIndicator")) {
            if (const auto value = ImportElementText(c))
                v.fileInd = SafeAtoi(value->c_str());
        } else if (NameIs(c, "csdo:DocId")) {
            if (!text(c, t))
                return Read::Stop;
            v.docId = t;
        } else if (NameIs(c, "csdo:DocCreationDate")) {
            if (!text(c, t))
                return Read::Stop;
            v.creationDate = t;
        } else if (NameIs(c, "hcsdo:DrugRegistrationDocName")) {
            if (!text(c, t))
                return Read::Stop;
            if (t)
                v.sectionTitle = Widen(*t);
        } else if (NameIs(c, "csdo:DocName")) {
            const auto name = ImportElementText(c);
            if (!name) {
                TraceText("Cannot read DocName!\n");
                Stop(v, L"нет имени документа (csdo:DocName).");
                return Read::Stop;
            }
            v.shownName = *name;
            if (!text(c, t))
                return Read::Stop;
            // The name becomes a file name in two folders: it may name nothing else.
            if (!IsSafeDocumentName(std::string_view(*name))) {
                Stop(v, kUnsafeNameReason);
                return Read::Stop;
            }
            v.docName = *name;
            v.docNameW = Widen(*name);
        } else if (NameIs(c, "hcsdo:DrugRegistrationDocCode")) {
            const char* value = ImportFirstChildValue(c);
            if (!value) {
                TraceText("ERROR! cannot read DrugRegistrationDocCode!\n");
                Stop(v, L"нет кода документа (hcsdo:DrugRegistrationDocCode).");
                return Read::Stop;
            }
            v.code = SafeAtoi(value);
        } else if (NameIs(c, "hcsdo:SubmissionSequence")) {
            if (!text(c, t))
                return Read::Stop;
            if (t) {
                // A folder of the project and a submission's number: digits, within the list's limit.
                if (!IsDigits(*t) || t->size() > kMaxSubmissionDigits || SafeAtoi(t->c_str()) >= kMaxSubmissionCount) {
                    Stop(v, UnsafeSubmissionReason(*t));
                    return Read::Stop;
                }
                submission_ = Widen(*t);
            }
        } else if (NameIs(c, "hcsdo:OperationAtribute")) {
            if (!text(c, t))
                return Read::Stop;
            if (t)
                v.operation = Widen(*t);
        } else if (NameIs(c, "hcsdo:DocCopyBinaryText")) {
            if (!ReadBody(c, v))
                return Read::Stop;
        } else if (NameIs(c, "hcsdo:DrugAttributeEnumText")) {
            if (!ReadAttributes(c, v))
                return Read::Stop;
        }
    }
    // A document is added under its name: without one the file says nothing of where it goes.
    if (!v.docName && (v.operation == L"new" || v.operation == L"append" || v.operation == L"replace")) {
        TraceText("Cannot read DocName!\n");
        Stop(v, NoNameReason(element));
        return Read::Stop;
    }
    return Read::Done;
}

bool ImportRun::ReadBody(const XMLElement* child, ElementValues& v)
{
    if (v.docNameW.empty()) {
        TraceText("Error! docName still empty!\n");
        if (!child->NextSiblingElement("csdo:DocName"))
            return Stop(v, NoNameReason(child->Parent()->ToElement()));
        return Stop(v,
                    L"содержимое файла (hcsdo:DocCopyBinaryText) стоит в XML раньше имени документа (csdo:DocName).");
    }
    // An empty body is the text of an empty file, as the export writes one.
    const char* value = ImportFirstChildValue(child);
    if (!value && child->FirstChild()) {
        TraceText("Cannot read DocCopyBinaryText!\n");
        return Stop(v, L"содержимое файла (hcsdo:DocCopyBinaryText) не является текстом.");
    }
    const std::wstring folder = work_.Folder();
    if (folder.empty()) {
        const int error = errno;
        TraceText("CANNOT GET GetTempPath!\n");
        return Stop(v, L"нет временной папки для файла документа (" + GetSystemErrorText(error) + L").");
    }
    v.tempPath = folder + v.docNameW;
    TraceFormatW(L"Doc Full Path: %s\n", v.tempPath.c_str());
    if (!DigestsTaken())
        return false;
    const char* body = value ? value : "";
    // A body left in the file is decoded from there.
    ImportBodies::Range range;
    const bool inFile = bodies_ && bodies_->Find(body, range);
    // A second body of the element replaces the first, which is written first as it was; a file
    // of the same name on its way into the project is there (or kept) first.
    if ((v.writing || (pending_ && pending_->v.tempPath == v.tempPath)) && !Settle())
        return false;
    if (inFile && ImportBodies::IsSmall(range)) {
        // Decoded and written on the lane while the element is read on.
        v.writing = placing_.Write(WideToUtf8(v.tempPath), bodies_, range, &digests_);
        v.shownAtBody = Shown(v, ordinal_);
        KeepTexts();
        v.keptFrom = TextsMark();
        HalfDone("decode");
        return true;
    }
    // Written here: the file on the lane is in its place first (its name may be this one's).
    if (!Settle())
        return false;
    MD5 md5;
    // A small file's digest is taken beside the import, on the digest lane.
    if (!(inFile ? bodies_->ToFile(range, v.tempPath, &md5, &digests_, &v.digestTicket, &decoders_)
                 : base64byte2File(body, std::strlen(body), v.tempPath, &md5))) {
        TraceText("base64byte2File return false!\n");
        return Stop(v, BodyReason(LastFileWriteFailure(), v.tempPath));
    }
    if (!v.digestTicket)
        v.bodyDigest = md5.Finalize().HexDigest();
    HalfDone("decode");
    return true;
}

bool ImportRun::ReadAttributes(const XMLElement* child, ElementValues& v)
{
    for (const XMLAttribute* a = child->FirstAttribute(); a; a = a->Next()) {
        const char* name = a->Name();
        const char* value = a->Value();
        const char* childValue = ImportFirstChildValue(child);
        const bool known = (std::strcmp(name, "DrugAttributeKindEnumCode") == 0 && std::strcmp(value, "05") == 0) ||
                           (std::strcmp(name, "AttributeKindName") == 0 &&
                            (std::strcmp(value, "API") == 0 || std::strcmp(value, "SOLVENT") == 0 ||
                             std::strcmp(value, "ModDocId") == 0));
        if (known && childValue && !IsValidUtf8(childValue))
            return Stop(v, NotUtf8Reason(child->Name()));
        if (std::strcmp(name, "DrugAttributeKindEnumCode") == 0) {
            if (std::strcmp(value, "05") != 0)
                continue;
            if (!childValue) {
                TraceText("CANNOT get child for 05!\n");
                continue;
            }
            const std::wstring text = Utf8ToWide(childValue);
            std::wstring resolved;
            if (!ResolveArchivePath(xmlFolder_, text, resolved))
                return Stop(v, UnsafeSourceReason(text));
            v.sourcePath = ArchiveFileAsNamed(xmlFolder_, text, resolved);
        } else if (std::strcmp(name, "AttributeKindName") == 0) {
            const bool api = std::strcmp(value, "API") == 0;
            const bool solvent = std::strcmp(value, "SOLVENT") == 0;
            if (api || solvent) {
                if (!childValue) {
                    TraceText("CANNOT get child for 05!\n");
                    continue;
                }
                if (!TakeSubstance(childValue, solvent, v))
                    return Stop(v, (solvent ? L"растворитель «" : L"активное вещество «") +
                                       QuoteForMessage(std::string_view(childValue)) + L"» не может быть создан.");
            } else if (std::strcmp(value, "ModDocId") == 0) {
                if (childValue)
                    v.modDocId = childValue;
            } else if (std::strcmp(value, "CHECKSUMM") == 0) {
                // Written on a line of its own, the digest has blanks around it.
                if (childValue) {
                    std::string digest = childValue;
                    const std::size_t first = digest.find_first_not_of(" \t\r\n");
                    digest = first == std::string::npos
                                 ? std::string()
                                 : digest.substr(first, digest.find_last_not_of(" \t\r\n") - first + 1);
                    v.checksum = digest;
                }
            }
        }
    }
    return true;
}

bool ImportRun::TakeSubstance(const char* text, bool solvent, ElementValues& v)
{
    const std::wstring wide = Utf8ToWide(text);
    TraceFormatW(solvent ? L"SOLVENT str is %s\n" : L"API str is %s\n", wide.c_str());
    (solvent ? v.solvent : v.api) = std::string(text);
    const std::vector<std::wstring> parts = SplitByComma(wide);
    const std::wstring name = parts.size() > 0 ? parts[0] : std::wstring();
    const std::wstring producer = parts.size() > 1 ? parts[1] : std::wstring();

    SubstanceEntry* record = FindSubstance(name.c_str(), producer.c_str(), solvent);
    if (!record) {
        // Made once the operation is known: a replaced document may show a renamed branch.
        (solvent ? v.solventPending : v.substancePending) = true;
        (solvent ? v.solventFirst : v.substanceFirst) = nullptr;
        (solvent ? v.solventSecond : v.substanceSecond) = nullptr;
        return true;
    }
    (solvent ? v.solventPending : v.substancePending) = false;
    (solvent ? v.solventFirst : v.substanceFirst) = record->item2_3_S;
    (solvent ? v.solventSecond : v.substanceSecond) = record->item3_2_S;
    return true;
}

}   // namespace importrun

using namespace importrun;

void CollectBranchNames(const XMLElement* details, std::vector<ImportBranchName>& names)
{
    std::optional<std::string> operation;
    int code = 0;
    std::vector<std::string> ids;
    std::optional<std::string> docId;
    std::optional<std::string> docName;
    std::optional<std::string> submission;
    std::vector<std::pair<bool, std::string>> texts;
    for (const XMLElement* c = details ? details->FirstChildElement() : nullptr; c; c = c->NextSiblingElement()) {
        if (NameIs(c, "hcsdo:OperationAtribute")) {
            operation = ImportElementText(c);
        } else if (NameIs(c, "hcsdo:DrugRegistrationDocCode")) {
            if (const char* value = ImportFirstChildValue(c))
                code = SafeAtoi(value);
        } else if (NameIs(c, "csdo:DocId")) {
            docId = ImportElementText(c);
        } else if (NameIs(c, "csdo:DocName")) {
            docName = ImportElementText(c);
        } else if (NameIs(c, "hcsdo:SubmissionSequence")) {
            submission = ImportElementText(c);
        } else if (NameIs(c, "hcsdo:DrugAttributeEnumText")) {
            const char* kind = c->Attribute("AttributeKindName");
            const char* value = ImportFirstChildValue(c);
            if (!kind || !value)
                continue;
            if (std::strcmp(kind, "ModDocId") == 0)
                ids.insert(ids.begin(), value);
            else if (std::strcmp(kind, "API") == 0 || std::strcmp(kind, "SOLVENT") == 0)
                texts.emplace_back(std::strcmp(kind, "SOLVENT") == 0, value);
        }
    }
    if (!operation || (*operation != "replace" && *operation != "delete") || texts.empty())
        return;
    if (*operation == "delete")
        ids.clear();
    if (docId)
        ids.push_back(*docId);
    // Texts that are not UTF-8 stop the element when it is read; the report shows none of them.
    const std::string name = docName && IsValidUtf8(*docName) ? *docName : std::string();
    const std::string number = submission && IsValidUtf8(*submission) ? *submission : std::string();
    for (auto& [solvent, text] : texts)
        names.push_back({solvent, std::move(text), code, ids, name, number});
}
