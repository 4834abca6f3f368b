// Seeded follow-up files: a sender's random history over several submissions, exported by the
// program itself, imported into a receiver in order, out of order, twice, and into an open
// submission that holds the receiver's own work. Each import is held to one rule, read from the
// dossier before and after it and from the file's elements alone: every change to the dossier comes
// from an element applied as sent or named in the end report, and every element not applied as
// sent is named there. VELMORA_ORACLE_SEEDS runs more seeds: a count ("1000") or a range
// ("5000-5999").
#include "ImportTestSupport.h"

#include <QByteArray>
#include <QString>

#include <numeric>

using namespace importtest;

namespace {

// ---- Names as the rule compares them ----

std::string Normalized(const std::string& text, QString::NormalizationForm form)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).normalized(form).toStdString();
}

// One name in either Unicode form.
std::string SameName(const std::string& name) { return Normalized(name, QString::NormalizationForm_C); }

// One stored path: one name, Latin letters in either case.
std::string SamePath(const std::string& path)
{
    std::string folded = SameName(path);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

std::string Sub4(int number)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d", number);
    return text;
}

std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = path.find('/', from)) != std::string::npos; from = at + 1)
        parts.push_back(path.substr(from, at - from));
    parts.push_back(path.substr(from));
    return parts;
}

// ---- What a file sends ----

struct Sent {
    std::size_t index = 0;   // from 0, in the file's order
    std::string op, name, docId, modDocId;
    int code = 0;
    int sub = 0;
    std::string branch;   // "A:" + substance text, "S:" + solvent text, or empty
    std::string digest;   // of the file's bytes
};

// A name as the account shows it: one not in the composed form is marked.
std::string Shown(const std::string& name) { return SameName(name) == name ? name : name + " [NFD]"; }

std::string Describe(const Sent& e)
{
    std::string text = e.op + " «" + Shown(e.name) + "» (" + Sub4(e.sub) + ", section " + std::to_string(e.code);
    if (!e.branch.empty())
        text += ", " + e.branch;
    text += ", DocId " + e.docId;
    if (!e.modDocId.empty())
        text += ", ModDocId " + e.modDocId;
    return text + ")";
}

std::string ChildText(const XMLElement* e)
{
    const char* text = e ? e->GetText() : nullptr;
    return text ? text : "";
}

// The elements of an exported file, read as the format says; an archive's files beside it.
std::vector<Sent> ReadSent(const fs::path& xml)
{
    std::vector<Sent> sent;
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(xml.c_str()) != tinyxml2::XML_SUCCESS) {
        ADD_FAILURE() << "cannot read " << xml << ": " << doc.ErrorStr();
        return sent;
    }
    const XMLElement* root = doc.FirstChildElement("doc:DrugRegistrationDocDossierContentDetails");
    if (!root) {
        ADD_FAILURE() << "no root in " << xml;
        return sent;
    }
    for (const XMLElement* d = root->FirstChildElement("hccdo:RegistrationDossierDocDetails"); d;
         d = d->NextSiblingElement("hccdo:RegistrationDossierDocDetails")) {
        Sent e;
        e.index = sent.size();
        std::string api, solvent;
        for (const XMLElement* c = d->FirstChildElement(); c; c = c->NextSiblingElement()) {
            const std::string name = c->Name();
            if (name == "csdo:DocId")
                e.docId = ChildText(c);
            else if (name == "csdo:DocName")
                e.name = ChildText(c);
            else if (name == "hcsdo:DrugRegistrationDocCode")
                e.code = std::atoi(ChildText(c).c_str());
            else if (name == "hcsdo:SubmissionSequence")
                e.sub = std::atoi(ChildText(c).c_str());
            else if (name == "hcsdo:OperationAtribute")
                e.op = ChildText(c);
            else if (name == "hcsdo:DocCopyBinaryText")
                e.digest = Md5Of(QByteArray::fromBase64(QByteArray::fromStdString(ChildText(c))).toStdString());
            else if (name == "hcsdo:DrugAttributeEnumText") {
                const char* kind = c->Attribute("AttributeKindName");
                const char* code = c->Attribute("DrugAttributeKindEnumCode");
                if (kind && std::string(kind) == "API")
                    api = ChildText(c);
                else if (kind && std::string(kind) == "SOLVENT")
                    solvent = ChildText(c);
                else if (kind && std::string(kind) == "ModDocId")
                    e.modDocId = ChildText(c);
                else if (code && std::string(code) == "05")
                    e.digest = Md5Of(ReadBytes(xml.parent_path() / fs::path(ChildText(c)).relative_path()));
            }
        }
        e.branch = !solvent.empty() ? "S:" + solvent : !api.empty() ? "A:" + api : "";
        sent.push_back(e);
    }
    return sent;
}

// ---- The dossier as the rule sees it ----

std::string BranchKey(const XMLElement* e)
{
    if (const char* s = e->Attribute(kAttrSOLVENT); s && *s)
        return std::string("S:") + s;
    if (const char* a = e->Attribute(kAttrAPI); a && *a)
        return std::string("A:") + a;
    return "";
}

// A document record: a document of a section, or the withdrawn copy kept below one.
struct Rec {
    const XMLElement* ptr = nullptr;
    const XMLElement* parent = nullptr;
    bool copy = false;
    int section = 0;
    std::string branch, path, name, docId, modDocId, op;
    int sub = 0;
    std::string digest;   // of the file it names; empty when there is none
};

std::string Describe(const Rec& r)
{
    return std::string(r.copy ? "withdrawn copy " : "") + "«" + Shown(r.name) + "» " + r.op + " " + Sub4(r.sub) +
           " section " + std::to_string(r.section) + (r.branch.empty() ? "" : " " + r.branch) + " DocId " + r.docId +
           " at " + Shown(r.path);
}

bool SameState(const Rec& a, const Rec& b)
{
    return a.parent == b.parent && a.path == b.path && a.name == b.name && a.docId == b.docId && a.op == b.op &&
           a.sub == b.sub && a.digest == b.digest;
}

struct Snapshot {
    std::vector<Rec> recs;
    std::map<std::string, std::string> files;   // relative path: digest
    std::set<int> submissions;
};

std::string Attribute(const XMLElement* e, const char* name)
{
    const char* v = e->Attribute(name);
    return v ? v : "";
}

Snapshot Take(const fs::path& project)
{
    Snapshot s;
    std::vector<const XMLElement*> stack;
    if (const XMLElement* root = _ProjectXML.FirstChildElement())
        stack.push_back(root);
    while (!stack.empty()) {
        const XMLElement* e = stack.back();
        stack.pop_back();
        for (const XMLElement* c = e->LastChildElement(); c; c = c->PreviousSiblingElement())
            stack.push_back(c);
        if (!IsTag(e, kTagDocument))
            continue;
        Rec r;
        r.ptr = e;
        r.parent = e->Parent()->ToElement();
        r.copy = IsTag(r.parent, kTagDocument);
        const XMLElement* section = r.copy ? r.parent->Parent()->ToElement() : r.parent;
        r.section = std::atoi(Attribute(section, kAttrCode).c_str());
        r.branch = BranchKey(r.copy ? r.parent : e);
        r.path = Attribute(e, kAttrFilePath);
        r.name = Attribute(e, kAttrFileName);
        r.docId = Attribute(e, kAttrDocId);
        r.modDocId = Attribute(e, kAttrModDocId);
        r.op = Attribute(e, kAttrOperationAtt);
        r.sub = std::atoi(Attribute(e, kAttrSubSequenceInt).c_str());
        std::error_code ec;
        if (!r.path.empty() && fs::is_regular_file(project / r.path, ec))
            r.digest = Md5Of(ReadBytes(project / r.path));
        s.recs.push_back(r);
    }
    for (const std::string& rel : FilesBelow(project))
        if (rel[0] != '.' && rel.find(".PRD") == std::string::npos)
            s.files[rel] = Md5Of(ReadBytes(project / rel));
    for (const TSubmission& sub : _Submissions)
        s.submissions.insert(sub.Number);
    return s;
}

// The module digit of a section's folder: its name's first character, else its parent's.
std::string ModuleDigit(const XMLElement* section)
{
    for (const tinyxml2::XMLNode* n = section; n && n->ToElement(); n = n->Parent()) {
        const std::string name = Attribute(n->ToElement(), kAttrName);
        if (!name.empty() && name[0] >= '0' && name[0] <= '9')
            return name.substr(0, 1);
        if (n != section)
            break;
    }
    return "";
}

// ---- The end report ----

// The log written from a mark on, read from there: a long run's log is large.
class LogTail {
public:
    LogTail() : path_(WideToUtf8(GetTempFolder()) + "Velmora_Log.txt")
    {
        TraceText("");
        std::error_code ec;
        from_ = fs::file_size(path_, ec);
        if (ec)
            from_ = 0;
    }
    std::string Since() const
    {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(path_, ec);
        std::ifstream in(path_, std::ios::binary);
        if (!ec && size >= from_)
            in.seekg(static_cast<std::streamoff>(from_));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    fs::path path_;
    std::uintmax_t from_ = 0;
};

struct Named {
    enum Kind { NotAsSent, WithdrawnRecord, SharedDocId } kind = NotAsSent;
    std::string name;
    int section = -1;   // -1: the line does not say
    int sub = -1;
    bool added = false;   // the element came in as another document than it says
    std::string line;
};

struct Report {
    std::vector<Named> named;
    std::set<int> gaps;   // submission records made for numbers no element has
    std::vector<std::string> faults;
};

// A box's text on one line of the account.
std::string OneLine(const std::wstring& text)
{
    std::string line = WideToUtf8(text);
    for (std::size_t at; (at = line.find('\n')) != std::string::npos;)
        line.replace(at, 1, " / ");
    return line;
}

void ReadGap(const std::string& line, std::set<int>& gaps)
{
    static const std::regex gap(R"(последовательност\S+ подачи (\d{4})(?:–(\d{4}))?:)");
    std::smatch m;
    if (!std::regex_search(line, m, gap))
        return;
    const int first = std::stoi(m[1]);
    const int last = m[2].matched ? std::stoi(m[2]) : first;
    for (int n = first; n <= last; ++n)
        gaps.insert(n);
}

void ReadLine(const std::string& line, Report& report, Named::Kind list)
{
    static const std::regex notAsSent(R"(^Документ «(.*)» \(раздел (\d+), последовательность подачи (\d+)\): (.*)$)");
    static const std::regex document(R"(^Документ «(.*)»(?: \(DocId «.*»\))?$)");
    std::smatch m;
    if (std::regex_match(line, m, notAsSent)) {
        report.named.push_back({Named::NotAsSent, m[1], std::stoi(m[2]), std::stoi(m[3]),
                                m[4].str().find("добавлен как новый") != std::string::npos, line});
    } else if (std::regex_match(line, m, document) && list != Named::NotAsSent) {
        // A withdrawal of a document the dossier lacks leaves its own withdrawn record; a shared
        // DocId names a document that came in all the same.
        report.named.push_back({list, m[1], -1, -1, list == Named::WithdrawnRecord, line});
    }
}

Report ReadReport(const std::vector<RecordedBox>& boxes, const std::string& log)
{
    Report report;
    const std::string marker = "WARNING! not as sent: ";
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const std::size_t from = at + marker.size();
        std::string line = log.substr(from, log.find('\n', from) - from);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        ReadLine(line, report, Named::NotAsSent);
    }
    // The log has every line of the list the box shows; the box's own lines count only without it.
    const bool logged = !report.named.empty();
    for (const RecordedBox& box : boxes) {
        if (box.text.rfind(kImportDataError, 0) == 0 || box.text.rfind(kImportReadError, 0) == 0 ||
            box.text.rfind(kImportHeaderError, 0) == 0) {
            report.faults.push_back("the import stopped: " + OneLine(box.text));
            continue;
        }
        if ((box.flags & MB_YESNO) == MB_YESNO) {
            // Only a join that meets the section's own document asks, and No leaves it out.
            if (box.text.find(L"Хотите заменить его") == std::wstring::npos)
                report.faults.push_back("a question during the import: " + OneLine(box.text));
            continue;
        }
        const std::string text = WideToUtf8(box.text);
        Named::Kind list = Named::NotAsSent;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) {
                list = Named::NotAsSent;
                continue;
            }
            if (line.find("в их разделы добавлены записи об отзыве") != std::string::npos)
                list = Named::WithdrawnRecord;
            else if (line.find("DocId совпадает с DocId другого документа") != std::string::npos)
                list = Named::SharedDocId;
            if (line.rfind("Файл пропускает", 0) == 0)
                ReadGap(line, report.gaps);
            else if (list != Named::NotAsSent || !logged)
                ReadLine(line, report, list);
        }
    }
    return report;
}

// ---- The rule ----

bool IsAdd(const std::string& op) { return op == "new" || op == "append"; }

class Oracle {
public:
    Oracle(const Snapshot& before, const Snapshot& after, const std::vector<Sent>& sent, const Report& report,
           const std::set<int>& closedBefore)
        : before_(before), after_(after), sent_(sent), report_(report), closed_(closedBefore)
    {
        for (const Rec& r : before.recs)
            beforeBy_[r.ptr] = &r;
    }

    std::vector<std::string> Check()
    {
        faults_ = report_.faults;
        applied_.assign(sent_.size(), false);
        inChain_.assign(sent_.size(), false);
        Records();
        Elements();
        Files();
        Submissions();
        return faults_;
    }

private:
    const Rec* Before(const XMLElement* ptr) const
    {
        const auto it = beforeBy_.find(ptr);
        return it == beforeBy_.end() ? nullptr : it->second;
    }

    // The element's section, in the branch its substance or solvent names; a withdrawal names
    // none and looks in every branch.
    bool InPlace(const Sent& e, const Rec& r) const
    {
        return e.code == r.section && (e.branch.empty() || e.branch == r.branch);
    }

    // The element that left the record as it is now: its own document, as the element says. A
    // withdrawal whose DocId no document of its section has names its document by the name.
    bool Final(const Sent& e, const Rec& r, bool byName) const
    {
        if (!InPlace(e, r) || e.sub != r.sub || e.op != r.op)
            return false;
        if (e.op == "delete")
            return byName ? SameName(e.name) == SameName(r.name) && !HeldBefore(e, e.docId) : e.docId == r.docId;
        return !byName && e.docId == r.docId && SameName(e.name) == SameName(r.name) && e.digest == r.digest;
    }

    // Whether a document of the element's section and branch had the identifier before.
    bool HeldBefore(const Sent& e, const std::string& id) const
    {
        for (const Rec& q : before_.recs)
            if (!q.copy && InPlace(e, q) && !id.empty() && q.docId == id)
                return true;
        return false;
    }

    // The state the element found: an earlier element of the file, or the record before.
    struct Prior {
        bool found = false;
        std::string op;
        int sub = 0;
        std::string docId;
    };

    // Why an element that changed the record could not be applied as sent; empty when it could.
    std::string Refused(const Sent& e, const Prior& prior, const Rec& r) const
    {
        if (closed_.count(e.sub))
            return "its submission " + Sub4(e.sub) + " was closed";
        if (IsAdd(e.op))
            return AddRefused(e);
        if (prior.op == "delete")
            return "its document was withdrawn in " + Sub4(prior.sub);
        if (prior.sub > e.sub)
            return "its document was changed later, in " + Sub4(prior.sub);
        if (e.op == "replace" && prior.docId == e.docId)
            return "the document holds this replacement already";
        for (const Rec& q : before_.recs) {
            if (q.copy || q.ptr == r.ptr || !InPlace(e, q) || q.sub <= e.sub || q.modDocId.empty())
                continue;
            if (q.modDocId == e.docId || q.modDocId == prior.docId)
                return "it is late: «" + q.name + "» of " + Sub4(q.sub) + " replaced its document";
        }
        return {};
    }

    std::string AddRefused(const Sent& e) const
    {
        if (Again(e))
            return "the dossier holds this document already";
        for (const Rec& q : before_.recs) {
            if (q.copy || !InPlace(e, q))
                continue;
            // The place the file goes to: submission, module digit, substance folder, name.
            const std::vector<std::string> parts = SplitPath(SamePath(q.path));
            const bool substanceFolder =
                parts.size() == 4 && !parts[2].empty() && (parts[2][0] == 'a' || parts[2][0] == 's');
            if ((parts.size() == 3 || substanceFolder) && parts[0] == Sub4(e.sub) &&
                parts[1] == ModuleDigit(q.parent) && parts.back() == SamePath(e.name))
                return "the section held «" + q.path + "» at its place before";
        }
        return {};
    }

    // The element's own document is in the dossier already, as the element's submission holds
    // it: the file came in before.
    bool Again(const Sent& e) const
    {
        for (const Rec& q : before_.recs)
            if (!q.copy && e.op != "delete" && InPlace(e, q) && q.docId == e.docId &&
                SameName(q.name) == SameName(e.name) && q.sub == e.sub)
                return true;
        return false;
    }

    // Whether a line of the report is about the element: its name, section and submission, or
    // for a withdrawal the list of withdrawn records added.
    static bool About(const Named& n, const Sent& e)
    {
        if (SameName(n.name) != SameName(e.name))
            return false;
        return n.kind == Named::NotAsSent ? n.section == e.code && n.sub == e.sub
                                          : n.kind == Named::WithdrawnRecord && e.op == "delete";
    }

    // The record the element brought in of its own, among those nothing applied as sent explains.
    std::optional<std::size_t> OwnRecord(const Sent& e) const
    {
        for (std::size_t k = 0; k < unexplained_.size(); ++k) {
            const Rec* r = unexplained_[k];
            if (r && !Before(r->ptr) && InPlace(e, *r) && e.sub == r->sub && e.op == r->op &&
                SameName(e.name) == SameName(r->name) && (e.op == "delete" || e.digest == r->digest))
                return k;
        }
        return std::nullopt;
    }

    // Follows each record that changed back through the elements that made it what it is now.
    void Records()
    {
        std::set<const XMLElement*> afterPtrs;
        std::vector<bool> used(sent_.size(), false);
        for (const Rec& r : after_.recs) {
            afterPtrs.insert(r.ptr);
            const Rec* was = Before(r.ptr);
            if (r.copy || (was && SameState(*was, r)))
                continue;
            std::vector<std::size_t> chain;
            std::vector<Prior> priors;
            bool valid = false;
            std::optional<std::size_t> cur;
            for (const bool byName : {false, true})
                for (std::size_t i = sent_.size(); i-- > 0 && !cur;)
                    if (!used[i] && Final(sent_[i], r, byName))
                        cur = i;
            std::string stateId = r.docId;
            while (cur) {
                const Sent& e = sent_[*cur];
                chain.push_back(*cur);
                if (IsAdd(e.op)) {
                    valid = !was;
                    priors.push_back({true, "", 0, ""});
                    break;
                }
                const std::string prevId = e.op == "replace" ? e.modDocId : stateId;
                std::optional<std::size_t> prev;
                for (std::size_t i = *cur; i-- > 0;)
                    if (!used[i] && !prevId.empty() && sent_[i].docId == prevId && InPlace(sent_[i], r)) {
                        prev = i;
                        break;
                    }
                if (prev) {
                    priors.push_back({true, sent_[*prev].op, sent_[*prev].sub, sent_[*prev].docId});
                    stateId = prevId;
                    cur = prev;
                    continue;
                }
                // The record before is the element's document: by the identifier the sender gave
                // it, or by its name when no document of the section has that identifier.
                Prior p;
                if (was) {
                    const bool byId = !prevId.empty() && was->docId == prevId;
                    const bool byName =
                        SameName(was->name) == SameName(e.name) && !HeldBefore(e, prevId) && !HeldBefore(e, e.docId);
                    p = {byId || byName, was->op, was->sub, was->docId};
                }
                priors.push_back(p);
                valid = p.found;
                break;
            }
            if (!valid) {
                faults_.push_back(was ? "changed with no element applied as sent: " + Describe(*was) + "  ->  " +
                                            Describe(r)
                                      : "added with no element applied as sent: " + Describe(r));
                unexplained_.push_back(&r);
                continue;
            }
            for (std::size_t k = 0; k < chain.size(); ++k) {
                const std::size_t i = chain[k];
                used[i] = true;
                inChain_[i] = true;
                finalOf_[i] = k == 0 ? &r : nullptr;
                const std::string why = Refused(sent_[i], priors[k], r);
                if (why.empty())
                    applied_[i] = true;
                else
                    faults_.push_back("applied although " + why + ": " + Describe(sent_[i]) + " made " + Describe(r));
            }
            changedBy_[r.ptr] = chain;
        }
        for (const Rec& r : before_.recs)
            if (!afterPtrs.count(r.ptr))
                faults_.push_back("removed: " + Describe(r));
        // Withdrawn copies come only with a replacement of their document.
        for (const Rec& r : after_.recs) {
            const Rec* was = Before(r.ptr);
            if (!r.copy || (was && SameState(*was, r)))
                continue;
            const auto it = changedBy_.find(r.parent);
            const bool replaced =
                it != changedBy_.end() && std::any_of(it->second.begin(), it->second.end(),
                                                      [&](std::size_t i) { return sent_[i].op == "replace"; });
            if (!replaced)
                faults_.push_back(std::string(was ? "changed" : "added") +
                                  " with no replacement of its document: " + Describe(r));
        }
    }

    // Each element applied as sent, or named; a named one that is left out changes nothing.
    void Elements()
    {
        // Elements of one name, section and submission share their lines: each line names one.
        std::vector<bool> taken(report_.named.size(), false);
        auto take = [&](const Sent& e, bool added) -> const Named* {
            const Named* other = nullptr;
            for (std::size_t i = 0; i < report_.named.size(); ++i) {
                const Named& n = report_.named[i];
                if (taken[i] || !About(n, e))
                    continue;
                if (n.added == added) {
                    taken[i] = true;
                    return &n;
                }
                if (!other)
                    other = &n;
            }
            if (other)
                taken[static_cast<std::size_t>(other - report_.named.data())] = true;
            return other;
        };
        for (const Sent& e : sent_) {
            if (applied_[e.index] || inChain_[e.index])
                continue;   // a fault of one in a chain is told above
            const std::optional<std::size_t> own = OwnRecord(e);
            const Named* named = take(e, own.has_value());
            if (!named) {
                faults_.push_back("not applied as sent, and not named in the end report: " + Describe(e));
                continue;
            }
            if (named->added && Again(e)) {
                faults_.push_back("came in again as another document: " + Describe(e) + " / " + named->line);
                continue;
            }
            // A record of its own that the report says it brought in: the fault told for it was
            // that nothing explained it.
            if (named->added && own) {
                const std::string told = "added with no element applied as sent: " + Describe(*unexplained_[*own]);
                faults_.erase(std::remove(faults_.begin(), faults_.end(), told), faults_.end());
                unexplained_[*own] = nullptr;
                ownRecord_.insert(e.index);
            }
        }
        // A line left over that says an element applied as sent was left out.
        for (const Sent& e : sent_) {
            if (!applied_[e.index])
                continue;
            for (std::size_t i = 0; i < report_.named.size(); ++i)
                if (!taken[i] && report_.named[i].kind == Named::NotAsSent && !report_.named[i].added &&
                    About(report_.named[i], e)) {
                    taken[i] = true;
                    faults_.push_back("named as left out, but applied: " + Describe(e) + " / " + report_.named[i].line);
                    break;
                }
        }
    }

    // Files: written for an element that came in, replaced in place by one, never removed.
    void Files()
    {
        auto bringsIt = [&](const std::string& rel, const std::string& digest) {
            const std::string name = SameName(SplitPath(rel).back());
            for (const Sent& e : sent_)
                if ((inChain_[e.index] || ownRecord_.count(e.index)) && e.digest == digest && SameName(e.name) == name)
                    return true;
            return false;
        };
        for (const auto& [rel, digest] : after_.files) {
            const auto was = before_.files.find(rel);
            if (was == before_.files.end()) {
                if (!bringsIt(rel, digest))
                    faults_.push_back("file written with no element applied as sent or named: " + Shown(rel));
                continue;
            }
            if (was->second == digest)
                continue;
            bool replacedInPlace = false;
            for (const auto& [i, r] : finalOf_)
                if (r && inChain_[i] && sent_[i].op == "replace" && r->path == rel && sent_[i].digest == digest)
                    replacedInPlace = true;
            if (!replacedInPlace)
                faults_.push_back("file overwritten with no replacement applied as sent: " + Shown(rel));
        }
        for (const auto& [rel, digest] : before_.files)
            if (!after_.files.count(rel))
                faults_.push_back("file removed: " + Shown(rel));
    }

    void Submissions()
    {
        for (int n : after_.submissions) {
            if (before_.submissions.count(n) || report_.gaps.count(n))
                continue;
            if (std::none_of(sent_.begin(), sent_.end(), [n](const Sent& e) { return e.sub == n; }))
                faults_.push_back("submission " + Sub4(n) + " made, and neither an element nor the report names it");
        }
    }

    const Snapshot& before_;
    const Snapshot& after_;
    const std::vector<Sent>& sent_;
    const Report& report_;
    const std::set<int>& closed_;
    std::map<const XMLElement*, const Rec*> beforeBy_;
    std::vector<bool> applied_, inChain_;
    std::map<std::size_t, const Rec*> finalOf_;
    std::map<const XMLElement*, std::vector<std::size_t>> changedBy_;
    std::vector<const Rec*> unexplained_;
    std::set<std::size_t> ownRecord_;
    std::vector<std::string> faults_;
};

// ---- Seeds ----

std::vector<std::uint32_t> Seeds()
{
    std::vector<std::uint32_t> seeds;
    for (std::uint32_t s = 1; s <= 30; ++s)
        seeds.push_back(s);
    // More on request: a count from 100000 on, or a range.
    const char* more = std::getenv("VELMORA_ORACLE_SEEDS");
    if (!more || !*more)
        return seeds;
    const std::string text = more;
    const std::size_t dash = text.find('-');
    unsigned long first = 100000, last = 0;
    try {
        if (dash == std::string::npos) {
            last = first + std::stoul(text) - 1;
        } else {
            first = std::stoul(text.substr(0, dash));
            last = std::stoul(text.substr(dash + 1));
        }
    } catch (const std::exception&) {
        ADD_FAILURE() << "VELMORA_ORACLE_SEEDS is neither a count nor a range: " << text;
        return seeds;
    }
    for (unsigned long s = first; s <= last && s <= 0xFFFFFFFFul; ++s)
        seeds.push_back(static_cast<std::uint32_t>(s));
    return seeds;
}

// Sections a sender attaches to: of the dossier, of substance A or B, of the solvent.
struct PlaceKind {
    int code;
    int substance;   // 0 none, 1 A, 2 B
    bool solvent;
};
const PlaceKind kPlaces[] = {{1001, 0, false}, {1002, 0, false}, {1005, 0, false}, {25001, 0, false},
                             {9005, 1, false}, {9010, 1, false}, {9005, 2, false}, {12003, 2, false},
                             {9013, 0, true},  {13001, 0, true}};

class ImportSeeds : public ImportTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    bool Coin(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    HTREEITEM BranchItem(const std::string& name, const std::string& producer, bool solvent, int code)
    {
        SubstanceEntry* rec = FindSubstance(Utf8ToWide(name).c_str(), Utf8ToWide(producer).c_str(), solvent);
        if (!rec)
            return nullptr;
        return code < (solvent ? 13000 : 12000) ? rec->item2_3_S : rec->item3_2_S;
    }

    HTREEITEM SectionItem(const PlaceKind& p)
    {
        HTREEITEM start = Root();
        if (p.solvent)
            start = BranchItem("Вода", "Завод", true, p.code);
        else if (p.substance)
            start = BranchItem(p.substance == 1 ? "A" : "B", p.substance == 1 ? "Завод" : "Фабрика", false, p.code);
        return start ? TreeView_FindCode(view.get(), start, p.code) : nullptr;
    }

    // The section of a sent element in the receiver, when its substance is known there.
    HTREEITEM SectionOf(const Sent& e)
    {
        HTREEITEM start = Root();
        if (!e.branch.empty()) {
            const std::string text = e.branch.substr(2);
            const std::size_t comma = text.find(',');
            start = BranchItem(text.substr(0, comma), comma == std::string::npos ? "" : text.substr(comma + 1),
                               e.branch[0] == 'S', e.code);
        }
        return start ? TreeView_FindCode(view.get(), start, e.code) : nullptr;
    }

    std::string NewName()
    {
        static const char* bases[] = {"letter", "qp", "Заключение й", "Майский обзор", "form", "report", "spec"};
        std::string name = bases[Pick(std::size(bases))];
        if (Coin(0.5))
            name += " " + std::to_string(++counter);
        name += Coin(0.8) ? ".pdf" : ".docx";
        if (Coin(0.15) && name[0] >= 'a' && name[0] <= 'z')
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
        return nfd ? Normalized(name, QString::NormalizationForm_D) : name;
    }

    std::string Bytes(const std::string& name) { return "%PDF-1.4 " + name + " " + std::to_string(++counter) + "\n"; }

    static std::vector<XMLElement*> Current(int below)
    {
        std::vector<XMLElement*> docs;
        for (XMLElement* e : Documents())
            if (!IsTag(e->Parent(), kTagDocument) && Attr(e, kAttrOperationAtt) != "delete" &&
                std::atoi(Attr(e, kAttrSubSequenceInt).c_str()) < below)
                docs.push_back(e);
        return docs;
    }

    void NextSubmission(int number)
    {
        TSubmission next;
        InitSubmission(next);
        next.Number = number;
        _Submissions.push_back(next);
        SetCurrentSubmission(number);
    }

    // The sender's history, one export per submission.
    void Send(int last)
    {
        NewProject("sender");
        services.defaultAnswer = IDNO;
        AddOrUpdateSubstance(1, L"A", L"Завод", view.get(), false);
        AddOrUpdateSubstance(2, L"B", L"Фабрика", view.get(), false);
        AddOrUpdateSubstance(1, L"Вода", L"Завод", view.get(), true);
        for (SubstanceEntry& e : _Substantion)
            FillSubstationNames(view.get(), e, kAttrAPI);
        for (SubstanceEntry& e : _Solvent)
            FillSubstationNames(view.get(), e, kAttrSOLVENT);
        _newDocInfo.nSubstantions = 2;
        _newDocInfo.nSolvents = 1;
        for (int k = 0; k <= last; ++k) {
            if (k > 0)
                NextSubmission(k);
            _curOperationAtt = k == 0 ? L"new" : L"append";
            const int steps = k == 0 ? 3 + static_cast<int>(Pick(3)) : 2 + static_cast<int>(Pick(3));
            for (int step = 0; step < steps; ++step) {
                const std::size_t what = k == 0 ? 0 : Pick(8);
                const std::vector<XMLElement*> earlier = Current(k);
                if (what < 3 || earlier.empty()) {
                    const PlaceKind& p = kPlaces[Pick(std::size(kPlaces))];
                    const HTREEITEM item = SectionItem(p);
                    ASSERT_NE(item, nullptr) << p.code;
                    const std::string name = NewName();
                    const std::string rel = "s/" + std::to_string(++counter) + "/" + name;
                    WriteBytes(project / rel, Bytes(name));
                    const std::string id = "S" + std::to_string(GetParam()) + "-" + std::to_string(++counter);
                    ASSERT_TRUE(AddDoc(view.get(), item, TreeView_GetNode(view.get(), item), p.code,
                                       Utf8ToWide((project / rel).string()).c_str(), _curSubSequence.c_str(),
                                       _curOperationAtt.c_str(), 1, id.c_str(), "2024-02-03"));
                    history.push_back("  " + Sub4(k) + " add " + name + " to " + std::to_string(p.code));
                } else if (what < 6) {
                    const std::vector<XMLElement*> all = Current(k + 1);
                    XMLElement* doc = all[Pick(all.size())];
                    const std::string name = Coin(0.4) ? Attr(doc, kAttrFileName) : NewName();
                    const std::string rel = "s/" + std::to_string(++counter) + "/" + name;
                    WriteBytes(project / rel, Bytes(name));
                    history.push_back("  " + Sub4(k) + " replace " + Attr(doc, kAttrFileName) + " by " + name);
                    ASSERT_TRUE(
                        ReplaceDocument(view.get(), ItemOf(doc), doc, Utf8ToWide((project / rel).string()).c_str()));
                } else {
                    XMLElement* doc = earlier[Pick(earlier.size())];
                    history.push_back("  " + Sub4(k) + " withdraw " + Attr(doc, kAttrFileName));
                    SetDocOperation(view.get(), ItemOf(doc), doc, "delete", false, nullptr);
                }
            }
            fs::path file;
            if (archive) {
                const fs::path zip = ExportArchive("F" + std::to_string(k));
                file = base / "sent" / ("F" + std::to_string(k));
                Unpack(zip, file);
                file /= "index.xml";
            } else {
                file = ExportEmbedded("F" + std::to_string(k) + ".xml");
            }
            files.push_back(file);
            sent.push_back(ReadSent(file));
        }
    }

    // The receiver's own work in a new open submission: joins (some at the place a file of the
    // sender will name), replacements and withdrawals of what it holds.
    void OwnWork()
    {
        const int k = static_cast<int>(_Submissions.size());
        NextSubmission(k);
        _curOperationAtt = L"append";
        const int steps = 2 + static_cast<int>(Pick(3));
        for (int step = 0; step < steps; ++step) {
            const std::size_t what = Pick(8);
            const std::vector<XMLElement*> earlier = Current(k);
            if (what < 4 || earlier.empty()) {
                std::vector<const Sent*> adds;
                if (k < static_cast<int>(sent.size()))
                    for (const Sent& e : sent[static_cast<std::size_t>(k)])
                        if (IsAdd(e.op))
                            adds.push_back(&e);
                std::string name = "mine " + std::to_string(++counter) + ".pdf";
                HTREEITEM item = TreeView_FindCode(view.get(), Root(), 1001);
                int code = 1001;
                std::string rel = "mine/" + std::to_string(counter) + "/" + name;
                if (what < 3 && !adds.empty()) {
                    const Sent& e = *adds[Pick(adds.size())];
                    if (HTREEITEM at = SectionOf(e)) {
                        item = at;
                        code = e.code;
                        // The sender's name in the composed form, or in other letter case.
                        name = SameName(e.name);
                        if (Coin(0.3))
                            for (char& c : name)
                                if (c >= 'a' && c <= 'z') {
                                    c = static_cast<char>(c - 'a' + 'A');
                                    break;
                                }
                        std::string folder = Sub4(k) + "/" + ModuleDigit(TreeView_GetNode(view.get(), item)) + "/";
                        if (!e.branch.empty()) {
                            const bool solvent = e.branch[0] == 'S';
                            folder += (solvent ? "s" : "a") + std::to_string(SubstanceIndex(e)) + "/";
                        }
                        rel = folder + name;
                    }
                }
                WriteBytes(project / rel, "own " + Bytes(name));
                const std::string id = "own-" + std::to_string(++counter);
                AddDoc(view.get(), item, TreeView_GetNode(view.get(), item), code,
                       Utf8ToWide((project / rel).string()).c_str(), _curSubSequence.c_str(), L"append", 1, id.c_str(),
                       "2024-02-03");
                plan.back() += " join " + rel + ";";
            } else if (what < 6) {
                XMLElement* doc = earlier[Pick(earlier.size())];
                const std::string own = std::to_string(++counter);
                const std::string rel = "mine/" + own + "/own " + own + ".pdf";
                WriteBytes(project / rel, Bytes(rel));
                plan.back() += " replace " + Attr(doc, kAttrFileName) + ";";
                ReplaceDocument(view.get(), ItemOf(doc), doc, Utf8ToWide((project / rel).string()).c_str());
            } else {
                XMLElement* doc = earlier[Pick(earlier.size())];
                plan.back() += " withdraw " + Attr(doc, kAttrFileName) + ";";
                SetDocOperation(view.get(), ItemOf(doc), doc, "delete", false, nullptr);
            }
        }
    }

    // The 1-based place of the element's substance or solvent in the receiver's list.
    static std::size_t SubstanceIndex(const Sent& e)
    {
        const bool solvent = e.branch[0] == 'S';
        const std::string text = e.branch.substr(2);
        const std::vector<SubstanceEntry>& list = SubstanceList(solvent);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string name = WideToUtf8(FieldToWide(list[i].rec.Name, std::size(list[i].rec.Name)));
            const std::string producer = WideToUtf8(FieldToWide(list[i].rec.Producer, std::size(list[i].rec.Producer)));
            if (text == (producer.empty() ? name : name + "," + producer))
                return i + 1;
        }
        return 0;
    }

    // Imports one of the sent files and holds the import to the rule; false when it broke it.
    bool ImportChecked(std::size_t f)
    {
        _curOperationAtt = Coin(0.5) ? L"new" : L"append";
        plan.push_back("import F" + std::to_string(f) + " (add mode " + WideToUtf8(_curOperationAtt) + ")");
        std::set<int> closed;
        for (const TSubmission& s : _Submissions)
            if (s.Closed)
                closed.insert(s.Number);
        const Snapshot before = Take(project);
        {
            std::lock_guard lock(services.mutex);
            services.boxes.clear();
        }
        const LogTail log;
        Import(files[f]);
        const Snapshot after = Take(project);
        const Report report = ReadReport(Boxes(), log.Since());
        const std::vector<std::string> faults = Oracle(before, after, sent[f], report, closed).Check();
        if (faults.empty())
            return true;
        std::ostringstream account;
        account << "seed " << GetParam() << (archive ? " (archives)" : " (embedded)") << (nfd ? ", NFD names" : "")
                << "\nsender:\n";
        for (const std::string& line : history)
            account << line << "\n";
        account << "receiver:\n";
        for (const std::string& line : plan)
            account << "  " << line << "\n";
        account << "F" << f << " sends:\n";
        for (const Sent& e : sent[f])
            account << "  " << Describe(e) << "\n";
        account << "the end report names:\n";
        for (const Named& n : report.named)
            account << "  " << n.line << "\n";
        account << "broken:\n";
        for (const std::string& fault : faults)
            account << "  " << fault << "\n";
        ADD_FAILURE() << account.str();
        return false;
    }

    std::mt19937 rng;
    bool archive = false;
    bool nfd = false;
    int counter = 0;
    std::vector<fs::path> files;
    std::vector<std::vector<Sent>> sent;
    std::vector<std::string> history;
    std::vector<std::string> plan;
};

TEST_P(ImportSeeds, EveryChangeComesFromAnElementAppliedAsSentOrNamed)
{
    rng.seed(GetParam());
    archive = Coin(0.3);
    nfd = Coin(0.3);
    const int last = 2 + static_cast<int>(Pick(3));
    Send(last);
    if (HasFatalFailure())
        return;
    const std::size_t count = files.size();

    // The order of the receiver's steps: files by number, own work, closings.
    struct Step {
        enum Kind { Import, Own, Close } kind;
        std::size_t file = 0;
    };
    std::vector<Step> steps;
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    switch (Pick(4)) {
    case 0:   // in order
        break;
    case 1:   // out of order, perhaps not all
        std::shuffle(order.begin(), order.end(), rng);
        order.resize(2 + Pick(count - 1));
        break;
    case 2:   // the last one alone first, then the rest in order
        order.insert(order.begin(), count - 1);
        break;
    default: {   // own work in the submission the next file brings
        const std::size_t k = 1 + Pick(count - 1);
        for (std::size_t i = 0; i < count; ++i) {
            if (i == k)
                steps.push_back({Step::Own});
            steps.push_back({Step::Import, i});
        }
        order.clear();
        break;
    }
    }
    for (std::size_t f : order)
        steps.push_back({Step::Import, f});
    // A file again, at once or later, and submissions closed now and then.
    if (Coin(0.5)) {
        const std::size_t at = Pick(steps.size());
        const Step again = steps[at];
        if (again.kind == Step::Import)
            steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at + 1 + Pick(steps.size() - at)), again);
    }
    if (Coin(0.3) && steps.size() > 1)
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(1 + Pick(steps.size() - 1)), Step{Step::Close});

    NewProject("receiver");
    services.defaultAnswer = IDNO;
    for (const Step& s : steps) {
        if (s.kind == Step::Close) {
            plan.push_back("close every submission");
            for (TSubmission& sub : _Submissions)
                sub.Closed = 1;
        } else if (s.kind == Step::Own) {
            plan.push_back("own work in " + Sub4(static_cast<int>(_Submissions.size())) + ":");
            OwnWork();
        } else if (!ImportChecked(s.file)) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Import, ImportSeeds, ::testing::ValuesIn(Seeds()),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}   // namespace
