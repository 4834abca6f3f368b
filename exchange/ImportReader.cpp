// Reading the imported XML file, with the base64 of embedded files left in the file.
#include "exchange/ImportReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "dossier/DossierModel.h"
#include "exchange/Import.h"
#include "foundation/Base64.h"
#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "foundation/Md5.h"
#include "windowservices/BackgroundJobs.h"

namespace {

constexpr const char* kBodyTag = "hcsdo:DocCopyBinaryText";
constexpr const char* kBodyEndTag = "</hcsdo:DocCopyBinaryText>";
constexpr const char* kAsideTag = "hccdo:RegistrationDossierDocDetails";
// Base64 characters decoded at a time: whole groups of 4, small enough for a file of a few MiB
// to be decoded side by side.
constexpr std::size_t kDecodePiece = std::size_t{512} << 10;
// The bytes of a decoded piece at most.
constexpr std::size_t kPieceBytes = kDecodePiece / 4 * 3;

// White space that base64 text may carry between its characters (wrapped lines, indentation).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
// the parser finds the same document, the same errors and the same line numbers. The file is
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

    // Copies the markup token at lt; returns where the text after it begins.
    std::size_t Token(std::size_t lt, bool& body)
    {
        std::size_t end;
        bool start = false, close = false;
        if (Matches(lt, lt, "<?")) {
            end = Find(lt, lt + 2, "?>");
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
        const std::size_t at = out_.size();
        Ensure(lt, end);
        out_.append(P(lt), end - lt);
        // A whole tag of a document element: its start, unless it closes itself, or its end.
        const bool whole = end <= n_ && end > lt + 1 && *P(end - 1) == '>';
        if (whole && start && *P(end - 2) != '/' && NameAt(lt, lt + 1, kAsideTag)) {
            if (asideDepth_++ == 0)
                asideStart_ = at;
        } else if (whole && close && asideDepth_ > 0 && NameAt(lt, lt + 2, kAsideTag)) {
            if (--asideDepth_ == 0 && onAside_)
                onAside_(out_, asideStart_);
        }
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

namespace {
// Bytes the lanes hold before the caller hashes for itself.
constexpr std::size_t kLaneBytes = std::size_t{32} << 20;
// Bytes given to the lane and not yet passed on to its workers.
constexpr std::size_t kPassingBytes = std::size_t{8} << 20;
}   // namespace

DigestLane::DigestLane(DecodeWorkers* buffers)
    : release_([buffers](unsigned char* bytes) {
          if (buffers)
              buffers->Release(bytes);
          else
              std::free(bytes);
      }),
      workers_(kLaneBytes, 0, release_)
{
}

DigestLane::~DigestLane()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    given_.notify_one();
    if (passer_.joinable())
        passer_.join();
    for (const Passing& p : passing_)
        release_(p.bytes);
}

std::uint64_t DigestLane::Give(unsigned char* bytes, std::size_t size)
{
    if (size > UINT32_MAX || workers_.Queued() + size > kLaneBytes)
        return 0;
    const std::uint64_t ticket = workers_.Open();
    if (ticket)
        workers_.Add(ticket, bytes, size, true);
    return ticket;
}

std::uint64_t DigestLane::Open() { return workers_.Open(); }

void DigestLane::Add(std::uint64_t ticket, unsigned char* bytes, std::size_t size, bool last)
{
    std::unique_lock lock(mutex_);
    if (!passer_.joinable() && !noThread_) {
        try {
            passer_ = std::thread([this] { PassOn(); });
        } catch (const std::exception&) {
            noThread_ = true;
        }
    }
    if (noThread_) {
        lock.unlock();
        workers_.Add(ticket, bytes, size, last);
        return;
    }
    // As much again as the workers hold waits to be passed on, at most.
    if (held_ > 0 && held_ + size > kPassingBytes) {
        ++waiting_;
        passed_.wait(lock, [&] { return held_ == 0 || held_ + size <= kPassingBytes; });
        --waiting_;
    }
    try {
        passing_.push_back({ticket, bytes, size, last});
    } catch (const std::exception&) {
        lock.unlock();
        workers_.Add(ticket, bytes, size, last);
        return;
    }
    held_ += size;
    if (passing_.size() == 1)
        given_.notify_one();
}

bool DigestLane::HoldsLocked(std::uint64_t ticket) const
{
    return inHand_ == ticket ||
           std::any_of(passing_.begin(), passing_.end(), [ticket](const Passing& p) { return p.ticket == ticket; });
}

bool DigestLane::Take(std::uint64_t ticket, bool wait, std::string& hex)
{
    {
        std::unique_lock lock(mutex_);
        if (HoldsLocked(ticket)) {
            if (!wait)
                return false;
            ++waiting_;
            passed_.wait(lock, [&] { return !HoldsLocked(ticket); });
            --waiting_;
        }
    }
    return workers_.Take(ticket, wait, hex);
}

void DigestLane::PassOn()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        given_.wait(lock, [&] { return stop_ || !passing_.empty(); });
        if (stop_)
            return;
        const Passing p = passing_.front();
        passing_.pop_front();
        inHand_ = p.ticket;
        lock.unlock();
        workers_.Add(p.ticket, p.bytes, p.size, p.last);
        lock.lock();
        inHand_ = 0;
        held_ -= p.size;
        if (waiting_ > 0)
            passed_.notify_all();
    }
}

bool HasBase64Blank(const char* text, std::size_t length)
{
    for (const char blank : {' ', '\t', '\n', '\r'})
        if (std::memchr(text, blank, length))
            return true;
    return false;
}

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

namespace {

// Text with white space between its characters: read in order, the blanks dropped, and decoded
// in whole groups of 4. The last group is held back until no further character follows, so
// that padding is taken only at the very end.
bool DecodeSkippingBlanks(std::uint64_t length, const Base64Source& text,
                          const std::function<bool(const unsigned char*, std::size_t)>& write)
{
    std::string storage;
    std::string pending;
    std::vector<unsigned char> decoded;
    for (std::uint64_t at = 0; at < length;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kDecodePiece, length - at));
        const char* chars = text(at, count, storage);
        if (!chars)
            return false;
        at += count;
        for (std::size_t i = 0; i < count; ++i)
            if (!IsBlank(chars[i]))
                pending.push_back(chars[i]);
        const std::size_t whole = pending.size() / 4 * 4;
        const std::size_t ready = at < length ? (whole >= 4 ? whole - 4 : 0) : pending.size();
        if (ready == 0)
            continue;
        // Padding ends the whole text: a part before the last may not end in it.
        if (at < length || ready < pending.size()) {
            if (pending[ready - 1] == '=')
                return false;
        }
        if (decoded.size() < ready / 4 * 3)
            decoded.resize(ready / 4 * 3);
        std::size_t size = 0;
        if (!Base64DecodeInto(pending.data(), ready, decoded.data(), &size) || !write(decoded.data(), size))
            return false;
        pending.erase(0, ready);
    }
    return pending.empty();
}

}   // namespace

void TraceFileWriteFailure(const FileWriteFailure& failure)
{
    if (failure.step == FileWriteFailure::kOpen) {
        std::wstring message;
        try {
            message = GetSystemErrorText(failure.error);
        } catch (const std::exception&) {
        }
        TraceFormatW(L"Cannot save file\n%s\n", message.c_str());
    } else if (failure.step == FileWriteFailure::kWrite) {
        TraceFormat("Cannot save file\n%s\n", std::strerror(failure.error));
    }
}

namespace {
unsigned DefaultDecodeThreads()
{
    // Asked once: the system answers from a file.
    static const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    return threads;
}
}   // namespace

DecodeWorkers::DecodeWorkers(unsigned threads) : threads_(threads > 0 ? threads : DefaultDecodeThreads()) {}

DecodeWorkers::~DecodeWorkers()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        while (std::any_of(pool_.begin(), pool_.end(), [](const auto& w) { return w->asleep; }))
            WakeOneLocked();
    }
    for (const auto& worker : pool_)
        worker->thread.join();
    for (unsigned char* bytes : kept_)
        std::free(bytes);
}

unsigned char* DecodeWorkers::Buffer()
{
    std::lock_guard lock(buffersMutex_);
    if (!kept_.empty()) {
        unsigned char* bytes = kept_.back();
        kept_.pop_back();
        return bytes;
    }
    auto* bytes = static_cast<unsigned char*>(std::malloc(kPieceBytes));
    if (!bytes)
        return nullptr;
    try {
        mine_.insert(bytes);
    } catch (const std::exception&) {
        std::free(bytes);
        return nullptr;
    }
    return bytes;
}

void DecodeWorkers::Release(unsigned char* bytes)
{
    if (!bytes)
        return;
    std::lock_guard lock(buffersMutex_);
    const auto it = mine_.find(bytes);
    if (it == mine_.end()) {
        std::free(bytes);
        return;
    }
    // As many as the pieces decoded ahead of the writing, and those of the file after.
    if (kept_.size() < 4 * static_cast<std::size_t>(threads_)) {
        try {
            kept_.push_back(bytes);
            return;
        } catch (const std::exception&) {
        }
    }
    mine_.erase(it);
    std::free(bytes);
}

std::size_t DecodeWorkers::Lent() const
{
    std::lock_guard lock(buffersMutex_);
    return mine_.size() - kept_.size();
}

bool DecodeWorkers::ClaimableLocked(const Job& job) const
{
    // Pieces a few ahead of the caller.
    return !job.stop && job.next < job.pieces && job.next < job.taken + 2 * static_cast<std::size_t>(threads_);
}

DecodeWorkers::Job* DecodeWorkers::ClaimableLocked() const
{
    // The oldest file first.
    for (Job* job : jobs_)
        if (ClaimableLocked(*job))
            return job;
    return nullptr;
}

void DecodeWorkers::WakeOneLocked()
{
    for (const auto& worker : pool_) {
        if (worker->asleep) {
            worker->asleep = false;
            worker->wake.notify_one();
            return;
        }
    }
}

DecodeWorkers::Slot DecodeWorkers::DecodePiece(const Job& job, std::size_t index, std::string& storage)
{
    Slot slot;
    const std::uint64_t at = static_cast<std::uint64_t>(index) * kDecodePiece;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kDecodePiece, job.length - at));
    try {
        const char* chars = (*job.text)(at, count, storage);
        // Padding ends the whole text: a piece before the last may not end in it.
        if (chars && !(at + count < job.length && (chars[count - 1] == '=' || chars[count - 2] == '='))) {
            slot.bytes = Buffer();
            slot.ok = slot.bytes && Base64DecodeInto(chars, count, slot.bytes, &slot.size);
        }
    } catch (const std::exception&) {
        slot.ok = false;   // out of memory: the piece fails, and the file with it
    }
    return slot;
}

void DecodeWorkers::PlaceLocked(std::unique_lock<std::mutex>& lock, Job& job, std::size_t index, const Slot& slot)
{
    job.decoded[index] = slot;
    if (slot.ok) {
        job.unplaced.push_back(index);
    } else {
        job.decoded[index].ready = true;
        if (job.waiting && index == job.taken)
            job.done.notify_one();
    }
    // One thread at a time writes a file's pieces (the system takes them one at a time anyway);
    // the others leave theirs to it rather than wait.
    if (job.placing)
        return;
    job.placing = true;
    while (!job.unplaced.empty()) {
        const std::size_t i = job.unplaced.back();
        job.unplaced.pop_back();
        const Slot piece = job.decoded[i];
        lock.unlock();
        // Every piece before the last decodes to the same number of bytes.
        const int error = (*job.place)(piece.bytes, piece.size, static_cast<std::uint64_t>(i) * kPieceBytes);
        lock.lock();
        job.decoded[i].error = error;
        job.decoded[i].ready = true;
        if (job.waiting && i == job.taken)
            job.done.notify_one();
    }
    job.placing = false;
}

void DecodeWorkers::Run(Worker& self)
{
    // Kept for the thread's life: the text of each piece is read into the same memory.
    std::string storage;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_)
            return;
        Job* job = ClaimableLocked();
        if (!job) {
            self.asleep = true;
            self.wake.wait(lock, [&] { return !self.asleep; });
            continue;
        }
        const std::size_t index = job->next++;
        ++job->busy;
        lock.unlock();
        const Slot slot = DecodePiece(*job, index, storage);
        lock.lock();
        PlaceLocked(lock, *job, index, slot);
        --job->busy;
        // The caller is woken only for the piece it waits for, or to leave the file.
        if (job->waiting && (index == job->taken || (job->stop && job->busy == 0)))
            job->done.notify_one();
    }
}

DecodeWorkers::Outcome DecodeWorkers::Decode(std::uint64_t length, const Base64Source& text, const Place& place,
                                             const Take& take)
{
    Job job;
    job.length = length;
    job.text = &text;
    job.place = &place;
    job.pieces = static_cast<std::size_t>((length + kDecodePiece - 1) / kDecodePiece);
    try {
        job.decoded.resize(job.pieces);
        job.unplaced.reserve(job.pieces);
    } catch (const std::exception&) {
        return Outcome::kFailed;
    }
    {
        std::lock_guard lock(mutex_);
        try {
            while (pool_.size() < threads_) {
                auto worker = std::make_unique<Worker>();
                Worker& w = *worker;
                pool_.push_back(std::move(worker));
                try {
                    w.thread = std::thread([this, &w] { Run(w); });
                } catch (const std::exception&) {
                    pool_.pop_back();
                    throw;
                }
            }
        } catch (const std::exception&) {
            // Fewer threads than asked: those there are do the work.
        }
        if (pool_.empty())
            return Outcome::kNoThread;
        jobs_.push_back(&job);
        // The caller decodes the first piece itself.
        for (std::size_t i = 1; i < std::min<std::size_t>(job.pieces, pool_.size() + 1); ++i)
            WakeOneLocked();
    }
    // Kept for the thread's life, as the workers keep theirs.
    thread_local std::string storage;
    bool ok = true;
    for (std::size_t i = 0; ok && i < job.pieces; ++i) {
        Slot slot;
        {
            std::unique_lock lock(mutex_);
            while (!job.decoded[i].ready) {
                // Rather than wait for a thread to come, the caller decodes a piece none has taken.
                if (ClaimableLocked(job)) {
                    const std::size_t index = job.next++;
                    ++job.busy;
                    lock.unlock();
                    const Slot own = DecodePiece(job, index, storage);
                    lock.lock();
                    PlaceLocked(lock, job, index, own);
                    --job.busy;
                    continue;
                }
                job.waiting = true;
                job.done.wait(lock);
                job.waiting = false;
            }
            slot = job.decoded[i];
            job.decoded[i].bytes = nullptr;
        }
        if (slot.ok) {
            ok = take(slot.bytes, slot.size, slot.error);
        } else {
            Release(slot.bytes);
            ok = false;
        }
        std::lock_guard lock(mutex_);
        ++job.taken;
        job.stop = !ok;
        // One more piece may be decoded ahead: one thread for it.
        if (ok && job.next < job.pieces)
            WakeOneLocked();
    }
    // The threads leave the file; what they decoded for nothing goes back.
    {
        std::unique_lock lock(mutex_);
        job.stop = true;
        job.waiting = true;
        job.done.wait(lock, [&] { return job.busy == 0; });
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    }
    for (Slot& slot : job.decoded)
        Release(slot.bytes);
    return ok ? Outcome::kDone : Outcome::kFailed;
}

bool DecodeBase64ToFile(std::uint64_t length, const Base64Source& text, const std::wstring& path, MD5* digest,
                        bool blanks, DigestLane* lane, std::uint64_t* ticket, DecodeWorkers* workers)
{
    if (ticket)
        *ticket = 0;
    if (length % 4 != 0 && !blanks)
        return false;
    const std::string file = WideToUtf8(path);
    // The decoding folder is private; the file keeps this mode in the project, as an attached one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        TraceFileWriteFailure({FileWriteFailure::kOpen, errno});
        return false;
    }
    // hashed: the digest is taken elsewhere (on the lane).
    auto writeAll = [&](const unsigned char* bytes, std::size_t size, bool hashed = false) {
        if (digest && !hashed)
            digest->Update(bytes, static_cast<std::uint32_t>(size));
        for (std::size_t done = 0; done < size;) {
            const ssize_t w = ::write(fd, bytes + done, size - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                TraceFileWriteFailure({FileWriteFailure::kWrite, errno});
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        return true;
    };
    auto finish = [&](bool ok) {
        if (::close(fd) != 0)
            ok = false;
        if (!ok)
            ::unlink(file.c_str());
        return ok;
    };
    if (blanks) {
        bool ok = false;
        try {
            ok = DecodeSkippingBlanks(length, text, writeAll);
        } catch (const std::exception&) {
            ok = false;   // out of memory: the file fails
        }
        return finish(ok);
    }
    const std::size_t pieces = static_cast<std::size_t>((length + kDecodePiece - 1) / kDecodePiece);
    if (pieces == 0)
        return finish(true);
    if (pieces == 1) {
        // Decoded here, in a buffer of the workers' when there are some.
        const std::size_t count = static_cast<std::size_t>(length);
        auto* bytes = static_cast<unsigned char*>(workers ? workers->Buffer()
                                                          : std::malloc(std::max(count / 4 * 3, std::size_t{1})));
        auto release = [&](unsigned char* b) {
            if (workers)
                workers->Release(b);
            else
                std::free(b);
        };
        std::size_t size = 0;
        bool ok = false;
        try {
            std::string storage;
            const char* chars = bytes ? text(0, count, storage) : nullptr;
            ok = chars && Base64DecodeInto(chars, count, bytes, &size);
        } catch (const std::exception&) {
            ok = false;
        }
        ok = ok && writeAll(bytes, size, lane && ticket);
        if (ok && lane && ticket) {
            // Written now, hashed on the lane's thread (which gives the buffer back).
            if ((*ticket = lane->Give(bytes, size)) != 0)
                bytes = nullptr;
            else if (digest)
                digest->Update(bytes, static_cast<std::uint32_t>(size));
        }
        release(bytes);
        return finish(ok);
    }

    // Pieces are decoded side by side on the workers, a few ahead of the caller, and each is written
    // into its place by the thread that decoded it; then, in their order, each goes to the lane, so
    // that the next file need not wait for this one's digest, or is hashed here. A failed write is
    // traced for the first piece that failed, as a writing in order would.
    std::optional<DecodeWorkers> own;
    if (!workers) {
        try {
            own.emplace(static_cast<unsigned>(std::min<std::size_t>(pieces, DefaultDecodeThreads())));
        } catch (const std::exception&) {
            return finish(false);
        }
        workers = &*own;
    }
    const std::uint64_t laneTicket = digest && lane && ticket ? lane->Open() : 0;
    std::size_t given = 0;
    // Each piece is written into its place by the thread that decoded it.
    const DecodeWorkers::Place place = [fd](const unsigned char* bytes, std::size_t size, std::uint64_t at) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t w = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return errno;
            done += static_cast<std::size_t>(w);
        }
        return 0;
    };
    const DecodeWorkers::Outcome outcome =
        workers->Decode(length, text, place, [&](unsigned char* bytes, std::size_t size, int error) {
            if (error != 0) {
                TraceFileWriteFailure({FileWriteFailure::kWrite, error});
                workers->Release(bytes);
                return false;
            }
            if (laneTicket) {
                lane->Add(laneTicket, bytes, size, ++given == pieces);   // the lane's now
                return true;
            }
            if (digest)
                digest->Update(bytes, static_cast<std::uint32_t>(size));
            workers->Release(bytes);
            return true;
        });
    if (outcome == DecodeWorkers::Outcome::kNoThread)
        TraceText("base64byte2File: no thread to decode with\n");
    const bool ok = outcome == DecodeWorkers::Outcome::kDone;
    if (ok && laneTicket)
        *ticket = laneTicket;
    return finish(ok);
}
