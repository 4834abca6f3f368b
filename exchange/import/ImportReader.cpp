// Reading the imported XML file, with the base64 of embedded files left in the file.
#include "exchange/import/ImportReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>

#include "dossier/DossierModel.h"
#include "exchange/import/BodyDecoding.h"
#include "exchange/import/DecodeWorkers.h"
#include "exchange/import/Import.h"
#include "foundation/Base64.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "windowservices/BackgroundJobs.h"

namespace {

constexpr const char* kBodyTag = "hcsdo:DocCopyBinaryText";
constexpr const char* kBodyEndTag = "</hcsdo:DocCopyBinaryText>";
constexpr const char* kAsideTag = "hccdo:RegistrationDossierDocDetails";

std::string ParserStyleError(tinyxml2::XMLError id, const std::string& path, int error)
{
    return std::string("Error=") + tinyxml2::XMLDocument::ErrorIDToName(id) + " ErrorID=" + std::to_string(id) +
           " Line number=0: filename=" + path + ": " + std::strerror(error);
}

std::string RandomMarker()
{
    std::random_device device;
    static const char kHex[] = "0123456789abcdef";
    std::string marker = "velmora-body-";
    for (int i = 0; i < 32; ++i)
        marker += kHex[device() & 15];
    return marker + "-";
}

bool ReadAll(int fd, char* into, std::uint64_t at, std::size_t count);

// The document with the text of every body element replaced by a marker, when that text is
// taken as it stands in the file: no entity, nothing but text up to the element's end tag.
// The marker keeps the text's line breaks and everything else is copied byte for byte, so that
// the parser finds the same document, the same errors and the same line numbers. Processing
// instructions are left out, except those that open the file: the parser takes any other one for
// a misplaced declaration and refuses the file, whereas XML lets them stand between elements, in
// text and after the root (an editor's review marks, a style sheet after a comment). The lines
// they took stay as blank lines where blanks change nothing, else inside the next tag. The file is
// read in order through a window of its own that is used again and again: a body is scanned as
// it passes and never held whole (fresh memory, a mapping's pages included, costs more to touch
// than the scan itself).
class Reducer {
public:
    // onAside: called as each outermost document element ends, with the text so far and where the
    // element's text begins in it; it may put something shorter in the element's place.
    using AsideEnd = std::function<void(std::string& text, std::size_t begin)>;
    Reducer(int fd, std::size_t size, const std::string& marker, std::vector<ImportBodies::Range>& ranges,
            AsideEnd onAside)
        : fd_(fd), n_(size), marker_(marker), ranges_(ranges), onAside_(std::move(onAside))
    {
    }

    // The reduced text; false when the file cannot be read.
    bool Run(std::string& reduced)
    {
        try {
            std::size_t i = 0;
            bool body = false;   // the last token was the start tag of a body element
            while (i < n_) {
                const std::size_t lt = TextUpTo(i, body);
                body = false;
                if (lt >= n_)
                    break;
                i = Token(lt, body);
            }
        } catch (const ReadFailure&) {
            return false;
        }
        out_.append(pendingLines_, '\n');
        reduced = std::move(out_);
        return true;
    }

private:
    struct ReadFailure {};
    static constexpr std::size_t kWindow = std::size_t{1} << 20;
    // Text checked at a time, so that its several scans find it in the cache.
    static constexpr std::size_t kScanStep = std::size_t{64} << 10;

    // The window holds the file's bytes [base_, base_ + have_).
    const char* P(std::size_t at) const { return window_.data() + (at - base_); }
    // Makes [keep, end) (end at most the file's size) be in the window; keep is at or after base_.
    void Ensure(std::size_t keep, std::size_t end)
    {
        end = std::min(end, n_);
        if (end <= base_ + have_)
            return;
        // What comes before keep is let go; the window grows only for a piece longer than itself.
        const std::size_t kept = base_ + have_ > keep ? base_ + have_ - keep : 0;
        if (kept > 0 && keep != base_)
            std::memmove(window_.data(), P(keep), kept);
        base_ = keep;
        have_ = kept;
        const std::size_t want = std::max(end - base_, std::min(kWindow, n_ - base_));
        if (window_.size() < want)
            window_.resize(std::max(want, kWindow));
        const std::size_t count = want - have_;
        if (!ReadAll(fd_, window_.data() + have_, base_ + have_, count))
            throw ReadFailure{};
        have_ += count;
    }
    char At(std::size_t at, std::size_t keep)
    {
        Ensure(keep, at + 1);
        return *P(at);
    }
    bool Matches(std::size_t at, std::size_t keep, const char* what)
    {
        const std::size_t len = std::strlen(what);
        if (n_ - at < len)
            return false;
        Ensure(keep, at + len);
        return std::memcmp(P(at), what, len) == 0;
    }

    // Copies the file's bytes [from, to), read again from the file when the window has let them go.
    void CopyFile(std::size_t from, std::size_t to)
    {
        if (from >= base_ && to <= base_ + have_) {
            out_.append(P(from), to - from);
            return;
        }
        const std::size_t at = out_.size();
        out_.resize(at + (to - from));
        if (!ReadAll(fd_, out_.data() + at, from, to - from))
            throw ReadFailure{};
    }

    // Scans the text from i to the next "<" (or the end): copied, or for a body taken as it stands,
    // replaced by its marker. Returns where the "<" stands.
    std::size_t TextUpTo(std::size_t i, bool body)
    {
        bool stops = false, blanks = false, filled = false;
        std::size_t newlines = 0;
        std::size_t at = i;
        for (;;) {
            if (at >= n_)
                break;
            Ensure(at, at + 1);
            const std::size_t avail = base_ + have_ - at;
            const char* lt = static_cast<const char*>(std::memchr(P(at), '<', avail));
            const std::size_t stop = lt ? at + static_cast<std::size_t>(lt - P(at)) : at + avail;
            if (!body) {
                if (pendingLines_ > 0 && pendingBlank_)
                    pendingBlank_ = std::all_of(P(at), P(stop), IsBlank);
                out_.append(P(at), stop - at);
            } else {
                for (std::size_t s = at; s < stop; s += kScanStep) {
                    const std::size_t len = std::min(kScanStep, stop - s);
                    const char* q = P(s);
                    if (!stops)
                        stops = std::memchr(q, '&', len) || std::memchr(q, '\0', len);
                    if (!blanks)
                        blanks = HasBase64Blank(q, len);
                    if (blanks)
                        newlines += static_cast<std::size_t>(std::count(q, q + len, '\n'));
                    for (std::size_t k = 0; !filled && k < len; ++k)
                        filled = !IsBlank(q[k]);
                }
            }
            at = stop;
            if (lt)
                break;
        }
        if (body && at > i)
            pendingBlank_ = false;
        if (!body || at == i)
            return at;
        // A body text taken as it stands: no entity or zero byte that the parser would read
        // otherwise, something besides white space, and the end tag right after it.
        if (at < n_ && !stops && filled && Matches(at, at, kBodyEndTag)) {
            out_ += marker_;
            out_ += std::to_string(ranges_.size());
            if (blanks)
                out_.append(newlines, '\n');
            ranges_.push_back({i, at - i, blanks});
        } else {
            CopyFile(i, at);
        }
        return at;
    }

    std::size_t Find(std::size_t lt, std::size_t from, const char* what)
    {
        const std::size_t len = std::strlen(what);
        for (;;) {
            if (from >= n_)
                return n_;
            Ensure(lt, from + len);
            const std::size_t end = base_ + have_;
            if (end - from >= len) {
                if (const void* found = memmem(P(from), end - from, what, len))
                    return from + static_cast<std::size_t>(static_cast<const char*>(found) - P(from)) + len;
            }
            if (end >= n_)
                return n_;
            // Looked at again with the next bytes: the word may stand across the window's end.
            const std::size_t next = end - std::min(end - from, len - 1);
            Ensure(lt, end + kWindow);
            from = next;
        }
    }

    // Whether the tag name at `at` is name, ended by a blank, "/" or ">".
    bool NameAt(std::size_t lt, std::size_t at, const char* name)
    {
        const std::size_t len = std::strlen(name);
        if (n_ - at <= len || !Matches(at, lt, name))
            return false;
        const char next = At(at + len, lt);
        return IsBlank(next) || next == '>' || next == '/';
    }

    // Whether the processing instruction [lt, end) is one the parser is not given: a whole one
    // with a name that is not "xml" in any letter case (which names the declaration, never an
    // instruction), after what opens the file. What is left is the parser's to refuse.
    bool LeftOut(std::size_t lt, std::size_t end)
    {
        if (leading_ || end - lt < 4 || end > n_ || !Matches(end - 2, lt, "?>"))
            return false;
        auto nameChar = [](char c, bool first) {
            const unsigned char u = static_cast<unsigned char>(c);
            return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' || c == ':' || u >= 0x80 ||
                   (!first && ((u >= '0' && u <= '9') || c == '-' || c == '.'));
        };
        std::size_t j = lt + 2;
        while (j < end - 2 && nameChar(*P(j), j == lt + 2))
            ++j;
        if (j == lt + 2 || (j < end - 2 && !IsBlank(*P(j))))
            return false;
        return !(j - lt - 2 == 3 && std::tolower(static_cast<unsigned char>(*P(lt + 2))) == 'x' &&
                 std::tolower(static_cast<unsigned char>(*P(lt + 3))) == 'm' &&
                 std::tolower(static_cast<unsigned char>(*P(lt + 4))) == 'l');
    }

    // The lines of a processing instruction left out, kept for the parser's line numbers: blank
    // lines where only blanks stand between the markup around it (the parser keeps no such text),
    // else inside the next tag.
    void KeepLines(std::size_t lt, std::size_t end)
    {
        const std::size_t lines = static_cast<std::size_t>(std::count(P(lt), P(end), '\n'));
        if (lines == 0)
            return;
        if (pendingLines_ == 0)
            pendingBlank_ = std::all_of(out_.begin() + static_cast<std::ptrdiff_t>(markupEnd_), out_.end(), IsBlank);
        pendingLines_ += lines;
    }

    // The lines kept back go before the token copied to [at, out_.size()), or into it when it is
    // a whole tag (ending in ">"). Returns where the token begins now.
    std::size_t PlaceLines(std::size_t at, bool tag)
    {
        if (pendingLines_ == 0)
            return at;
        if (pendingBlank_) {
            out_.insert(at, pendingLines_, '\n');
            at += pendingLines_;
        } else if (tag) {
            // Blanks may stand before a tag's ">" (and its "/>"), never in the text around it.
            std::size_t gt = out_.size() - 1;
            if (gt > at && out_[gt - 1] == '/')
                --gt;
            out_.insert(gt, pendingLines_, '\n');
        } else {
            return at;
        }
        pendingLines_ = 0;
        return at;
    }

    // Copies the markup token at lt; returns where the text after it begins.
    std::size_t Token(std::size_t lt, bool& body)
    {
        std::size_t end;
        bool start = false, close = false;
        const bool instruction = Matches(lt, lt, "<?");
        if (instruction) {
            end = Find(lt, lt + 2, "?>");
            if (LeftOut(lt, end)) {
                Ensure(lt, end);
                KeepLines(lt, end);
                return end;
            }
        } else if (Matches(lt, lt, "<!--")) {
            end = Find(lt, lt + 4, "-->");
        } else if (Matches(lt, lt, "<![CDATA[")) {
            end = Find(lt, lt + 9, "]]>");
        } else if (Matches(lt, lt, "<!")) {
            end = Find(lt, lt + 1, ">");
        } else if (Matches(lt, lt, "</")) {
            end = Find(lt, lt + 1, ">");
            close = true;
        } else {
            end = StartTag(lt, body);
            start = true;
        }
        std::size_t at = out_.size();
        Ensure(lt, end);
        out_.append(P(lt), end - lt);
        // A whole tag of a document element: its start, unless it closes itself, or its end.
        const bool whole = end <= n_ && end > lt + 1 && *P(end - 1) == '>';
        // What opens the file: the declaration and instructions before anything else.
        if (!instruction)
            leading_ = false;
        at = PlaceLines(at, whole && (start || close));
        if (whole && start && *P(end - 2) != '/' && NameAt(lt, lt + 1, kAsideTag)) {
            if (asideDepth_++ == 0)
                asideStart_ = at;
        } else if (whole && close && asideDepth_ > 0 && NameAt(lt, lt + 2, kAsideTag)) {
            if (--asideDepth_ == 0 && onAside_)
                onAside_(out_, asideStart_);
        }
        markupEnd_ = out_.size();
        return end;
    }

    std::size_t StartTag(std::size_t lt, bool& body)
    {
        std::size_t j = lt + 1;
        while (j < n_) {
            const char c = At(j, lt);
            if (IsBlank(c) || c == '>' || c == '/')
                break;
            ++j;
        }
        const std::size_t nameLength = j - lt - 1;
        const bool named = nameLength == std::strlen(kBodyTag) && std::memcmp(P(lt + 1), kBodyTag, nameLength) == 0;
        char quote = 0;
        for (; j < n_; ++j) {
            const char c = At(j, lt);
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                body = named && *P(j - 1) != '/';
                return j + 1;
            }
        }
        return n_;
    }

    int fd_;
    std::size_t n_;
    const std::string& marker_;
    std::vector<ImportBodies::Range>& ranges_;
    std::vector<char> window_;
    std::size_t base_ = 0;
    std::size_t have_ = 0;
    std::string out_;
    AsideEnd onAside_;
    std::size_t asideStart_ = 0;
    int asideDepth_ = 0;
    bool leading_ = true;            // nothing but instructions read yet
    std::size_t markupEnd_ = 0;      // where the text after the last token copied begins
    std::size_t pendingLines_ = 0;   // of instructions left out, not yet placed
    bool pendingBlank_ = false;      // only blanks around them so far
};

// The element below node, pre-order, after e (null at the end). Iterative: a deep document must
// not exhaust the stack.
tinyxml2::XMLElement* NextElement(tinyxml2::XMLElement* e, const tinyxml2::XMLNode* node)
{
    if (tinyxml2::XMLElement* child = e->FirstChildElement())
        return child;
    for (tinyxml2::XMLNode* cur = e; cur && cur != node; cur = cur->Parent())
        if (tinyxml2::XMLElement* sibling = cur->NextSiblingElement())
            return sibling;
    return nullptr;
}

// The DocId and ModDocId that one document element gives, read as the import reads them.
void CollectNamedIds(const tinyxml2::XMLElement* details, std::unordered_set<std::string>& ids)
{
    for (const tinyxml2::XMLElement* c = details ? details->FirstChildElement() : nullptr; c;
         c = c->NextSiblingElement()) {
        if (std::strcmp(c->Name(), "csdo:DocId") == 0) {
            if (const auto text = ImportElementText(c))
                ids.insert(*text);
            continue;
        }
        const char* kind = c->Attribute("AttributeKindName");
        if (kind && std::strcmp(kind, "ModDocId") == 0)
            if (const char* value = ImportFirstChildValue(c))
                ids.insert(value);
    }
}

int CountElements(tinyxml2::XMLDocument& doc)
{
    int count = 0;
    for (tinyxml2::XMLElement* e = doc.FirstChildElement(); e; e = NextElement(e, &doc))
        ++count;
    return count;
}

bool ReadAll(int fd, char* into, std::uint64_t at, std::size_t count)
{
    while (count > 0) {
        const ssize_t r = pread(fd, into, count, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        into += r;
        at += static_cast<std::uint64_t>(r);
        count -= static_cast<std::size_t>(r);
    }
    return true;
}

}   // namespace

ImportBodies::~ImportBodies()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool ImportBodies::Find(const char* text, Range& range) const
{
    if (!text || marker_.empty() || std::strncmp(text, marker_.c_str(), marker_.size()) != 0)
        return false;
    const char* digits = text + marker_.size();
    const std::size_t count = std::strspn(digits, "0123456789");
    // The line breaks of the body follow its number.
    if (count == 0 || count > 9 || std::strspn(digits + count, "\n") != std::strlen(digits + count))
        return false;
    const std::size_t index = std::strtoul(digits, nullptr, 10);
    if (index >= ranges_.size())
        return false;
    range = ranges_[index];
    return true;
}

bool ImportBodies::IsSmall(const Range& range)
{
    return !range.blanks && range.length > 0 && range.length % 4 == 0 && range.length <= kDecodePiece;
}

bool ImportBodies::NextSmall(bool after, std::uint64_t offset, Range& range) const
{
    // The ranges stand in the file's order.
    auto it = after ? std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                       [](std::uint64_t at, const Range& r) { return at < r.offset; })
                    : ranges_.begin();
    for (; it != ranges_.end(); ++it) {
        if (IsSmall(*it)) {
            range = *it;
            return true;
        }
    }
    return false;
}

bool ImportBodies::DecodeSmall(const Range& range, unsigned char*& bytes, std::size_t& size) const
{
    bytes = nullptr;
    size = 0;
    const std::size_t length = static_cast<std::size_t>(range.length);
    const std::unique_ptr<char[]> text(new char[length]);
    return ReadAll(fd_, text.get(), range.offset, length) && Base64Decode(text.get(), length, &bytes, &size);
}

bool ImportBodies::ToFile(const Range& range, const std::wstring& path, MD5* digest, DigestLane* lane,
                          std::uint64_t* ticket, DecodeWorkers* workers) const
{
    return DecodeBase64ToFile(
        range.length,
        [this, &range](std::uint64_t at, std::size_t count, std::string& storage) -> const char* {
            storage.resize(count);
            return ReadAll(fd_, storage.data(), range.offset + at, count) ? storage.data() : nullptr;
        },
        path, digest, range.blanks, lane, ticket, workers);
}

const ImportBodies::Aside* ImportBodies::AsideOf(const tinyxml2::XMLElement* element) const
{
    const tinyxml2::XMLNode* child = element ? element->FirstChild() : nullptr;
    const char* text = child && child->ToText() && !child->NextSibling() ? child->Value() : nullptr;
    if (!text || aside_.empty() || std::strncmp(text, marker_.c_str(), marker_.size()) != 0 ||
        text[marker_.size()] != 'e')
        return nullptr;
    const char* digits = text + marker_.size() + 1;
    if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 9)
        return nullptr;
    const std::size_t index = std::strtoul(digits, nullptr, 10);
    return index < aside_.size() ? &aside_[index] : nullptr;
}

tinyxml2::XMLElement* ImportBodies::Element(tinyxml2::XMLElement* element, tinyxml2::XMLDocument& scratch) const
{
    const Aside* aside = AsideOf(element);
    if (!aside)
        return element;
    scratch.Clear();
    const bool parsed = scratch.Parse(aside->text.data(), aside->text.size()) == tinyxml2::XML_SUCCESS;
    std::string().swap(const_cast<Aside*>(aside)->text);
    return parsed ? scratch.FirstChildElement() : nullptr;
}

int ImportBodies::Number(tinyxml2::XMLDocument& doc) const
{
    int count = 0;
    for (tinyxml2::XMLElement* e = doc.FirstChildElement(); e; e = NextElement(e, &doc)) {
        if (_break_background_thread)
            break;
        e->SetAttribute(kAttrLineNumber, ++count);
        if (const Aside* aside = AsideOf(e))
            count += aside->elements - 1;
    }
    return count;
}

void ImportBodies::PutBack(tinyxml2::XMLDocument& doc) const
{
    tinyxml2::XMLDocument scratch(true, tinyxml2::PRESERVE_WHITESPACE);
    for (tinyxml2::XMLElement* e = doc.FirstChildElement(); e;) {
        const Aside* aside = AsideOf(e);
        if (!aside) {
            e = NextElement(e, &doc);
            continue;
        }
        scratch.Clear();
        scratch.Parse(aside->text.data(), aside->text.size());
        tinyxml2::XMLNode* copy = scratch.FirstChildElement() ? scratch.FirstChildElement()->DeepClone(&doc) : nullptr;
        tinyxml2::XMLNode* parent = e->Parent();
        if (copy)
            parent->InsertAfterChild(e, copy);
        doc.DeleteNode(e);
        e = copy ? copy->ToElement() : nullptr;
        if (e)
            e = NextElement(e, &doc);
    }
}

bool LoadImportDocument(const std::wstring& path, tinyxml2::XMLDocument& doc, ImportBodies& bodies, std::string& error)
{
    const std::string utf8 = WideToUtf8(path);
    // A pipe would block the job and a folder has no text: only a regular file is read.
    const int fd = ::open(utf8.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    int failure = 0;
    if (fd < 0)
        failure = errno;
    else if (fstat(fd, &st) != 0)
        failure = errno;
    else if (!S_ISREG(st.st_mode))
        failure = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (failure != 0) {
        if (fd >= 0)
            ::close(fd);
        error = ParserStyleError(failure == ENOENT ? tinyxml2::XML_ERROR_FILE_NOT_FOUND
                                                   : tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED,
                                 utf8, failure);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    bodies.fd_ = fd;
    bodies.marker_ = RandomMarker();
    bodies.ranges_.clear();

    const std::size_t size = static_cast<std::size_t>(st.st_size);
    bodies.aside_.clear();
    // Each document element is checked on its own as the reading comes to its end and kept aside
    // as its text; the text read goes on with a short stand-in for it, so that the document that is
    // parsed stays small. Once an element does not parse so, the rest is read as it stands; then
    // the whole text is parsed, so that the parser's own error is reported.
    std::string reduced;
    tinyxml2::XMLDocument scratch(true, tinyxml2::PRESERVE_WHITESPACE);
    std::vector<ImportBodies::Aside> kept;
    std::vector<std::pair<std::size_t, std::size_t>> standIns;   // where each stands in the text, and its length
    bool apart = true;
    auto onAside = [&](std::string& text, std::size_t begin) {
        if (!apart)
            return;
        scratch.Clear();
        if (scratch.Parse(text.data() + begin, text.size() - begin) != tinyxml2::XML_SUCCESS) {
            apart = false;
            return;
        }
        kept.push_back({text.substr(begin), CountElements(scratch)});
        CollectNamedIds(scratch.FirstChildElement(), bodies.namedIds_);
        CollectBranchNames(scratch.FirstChildElement(), bodies.branchNames_);
        text.resize(begin);
        text += std::string("<") + kAsideTag + ">" + bodies.marker_ + "e" + std::to_string(kept.size() - 1) + "</" +
                kAsideTag + ">";
        standIns.emplace_back(begin, text.size() - begin);
    };
    if (size > 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        Reducer reducer(fd, size, bodies.marker_, bodies.ranges_, onAside);
        if (!reducer.Run(reduced)) {
            error = ParserStyleError(tinyxml2::XML_ERROR_FILE_READ_ERROR, utf8, errno ? errno : EIO);
            return false;
        }
    }
    scratch.Clear();
    if (!kept.empty()) {
        if (apart && doc.Parse(reduced.data(), reduced.size()) == tinyxml2::XML_SUCCESS) {
            bodies.aside_ = std::move(kept);
            return true;
        }
        // The whole text: each element's own in place of its stand-in.
        std::string whole;
        std::size_t from = 0;
        for (std::size_t i = 0; i < standIns.size(); ++i) {
            whole.append(reduced, from, standIns[i].first - from);
            whole += kept[i].text;
            from = standIns[i].first + standIns[i].second;
        }
        whole.append(reduced, from, std::string::npos);
        reduced = std::move(whole);
        kept.clear();
        doc.Clear();
        bodies.namedIds_.clear();
        bodies.branchNames_.clear();
    }
    const tinyxml2::XMLError result = doc.Parse(reduced.data(), reduced.size());
    if (result != tinyxml2::XML_SUCCESS) {
        error = doc.ErrorStr() ? doc.ErrorStr() : "";
        return false;
    }
    for (tinyxml2::XMLElement* e = doc.FirstChildElement(); e; e = NextElement(e, &doc))
        if (std::strcmp(e->Name(), kAsideTag) == 0) {
            CollectNamedIds(e, bodies.namedIds_);
            CollectBranchNames(e, bodies.branchNames_);
        }
    return true;
}
