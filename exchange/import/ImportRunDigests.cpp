// The import's comparison of the digests the file gives with those of the imported files, in
// the documents' order, as the digest lane takes them.
#include "exchange/import/ImportRun.h"

#include <strings.h>

namespace importrun {

void ImportRun::CompareDigest(ElementValues& v)
{
    if (!v.checksum || v.checksum->empty() || (v.bodyDigest.empty() && !v.digestTicket))
        return;
    // Compared once the lane has the digest; the documents' order is kept for the report.
    pendingDigests_.push_back({v.digestTicket, *v.checksum, v.bodyDigest, v.shownName, Shown(v, ordinal_)});
    v.digestQueued = true;
    CompareTakenDigests(false);
}

void ImportRun::Done(ElementValues& v)
{
    // Taken in its turn like the others, so that the lane keeps no digest nobody asks for.
    if (v.digestTicket && !v.digestQueued) {
        // Named only for a lane that fails before it gives the digest.
        pendingDigests_.push_back({v.digestTicket, {}, {}, {}, Shown(v, ordinal_)});
        v.digestQueued = true;
    }
    CompareTakenDigests(false);
}

void ImportRun::CompareTakenDigests(bool wait)
{
    while (!pendingDigests_.empty()) {
        PendingDigest& p = pendingDigests_.front();
        if (p.ticket && !digests_.Take(p.ticket, wait, p.digest) && !wait)
            return;
        if (!p.checksum.empty() && !p.digest.empty() && strcasecmp(p.checksum.c_str(), p.digest.c_str()) != 0) {
            // Imported as it is; the user hears of it at the end.
            TraceFormatW(L"WARNING! CHECKSUMM %S of document %s differs from the digest %S of its file\n",
                         p.checksum.c_str(), Widen(p.name).c_str(), p.digest.c_str());
            if (report_)
                report_->digestMismatches.Add(p.shown);
        }
        pendingDigests_.pop_front();
    }
}

bool ImportRun::DigestsTaken()
{
    const int error = digests_.Failure();
    if (error == 0)
        return true;
    std::wstring shown = current_ ? Shown(*current_, ordinal_) : std::wstring();
    for (const PendingDigest& p : pendingDigests_)
        if (!p.shown.empty()) {
            shown = p.shown;
            break;
        }
    return StopAs(shown, BodyReason({FileWriteFailure::kWrite, error}, work_.Folder()));
}

void ImportRun::Finish() noexcept
{
    Abandon();
    // Records made for numbers that no element of the file has: the file skipped them.
    if (report_)
        for (const int n : emptySubmissions_) {
            if (!report_->skippedSubmissions.empty() && report_->skippedSubmissions.back().second == n - 1)
                report_->skippedSubmissions.back().second = n;
            else
                report_->skippedSubmissions.emplace_back(n, n);
        }
    emptySubmissions_.clear();
    try {
        CompareTakenDigests(true);
    } catch (const std::exception& e) {
        TraceFormat("EXCETION! %s\n", e.what());
    }
}

}   // namespace importrun
