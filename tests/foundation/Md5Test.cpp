// MD5 of several streams side by side, in each way the processor has, against one stream after
// another; and the digest tasks, which hash pieces of many files at once that way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Executor.h"
#include "foundation/Md5.h"
#include "support/CaseName.h"
#include "support/Md5Suite.h"

namespace {

// Bytes of their own for every stream: a lane that hashed another lane's words would show.
std::string StreamBytes(std::size_t length, std::uint32_t seed)
{
    std::string bytes(length, '\0');
    std::uint32_t s = seed * 2654435761u + 12345u;
    for (char& c : bytes) {
        s = s * 1103515245u + 12345u;
        c = static_cast<char>(s >> 24);
    }
    return bytes;
}

std::string OneByOne(const std::string& bytes)
{
    MD5 md5;
    md5.Update(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    return md5.Finalize().HexDigest();
}

// Lengths where the padding fits the last block, just does not, or needs one of its own, and
// streams that end in a lane after several blocks.
const std::size_t kBoundaryLengths[] = {0,   1,    55,   56,   57,   63,        64,         65,    119,
                                        120, 121,  127,  128,  129,  183,       184,        191,   192,
                                        193, 1000, 4095, 4096, 4097, 8191 + 55, 65536 + 56, 100003};

// Sizes of the pieces a stream comes in, taken in turn from a place of its own in the list.
const std::size_t kOddPieces[] = {1, 63, 64, 65, 7, 200, 3, 129, 4096, 55, 56, 1000, 127, 192, 9999};

struct StreamSet {
    const char* name;
    std::vector<std::size_t> lengths;
    bool inPieces;   // else each stream in one piece
};

std::vector<StreamSet> StreamSets()
{
    std::vector<std::size_t> boundary(std::begin(kBoundaryLengths), std::end(kBoundaryLengths));
    std::vector<std::size_t> twice = boundary;
    twice.insert(twice.end(), boundary.rbegin(), boundary.rend());
    std::vector<std::size_t> unequal;
    for (std::size_t i = 0; i < 21; ++i)
        unequal.push_back(64 * (i * i * 37 % 500) + i * 13 % 64);
    return {
        {"boundary_lengths_whole", boundary, false},
        {"boundary_lengths_in_odd_pieces", twice, true},
        {"unequal_streams_in_odd_pieces", unequal, true},
        {"one_stream_alone", {300001}, true},
        {"fewer_streams_than_lanes", {70000, 5000, 131}, true},
        {"equal_streams_in_odd_pieces", std::vector<std::size_t>(11, 20000), true},
    };
}

}   // namespace

void PrintTo(MD5::Lanes lanes, std::ostream* out)
{
    static const char* const kNames[] = {"Best", "OneByOne", "Sse2", "Avx2", "Avx512"};
    *out << kNames[static_cast<int>(lanes)];
}

namespace {

class SideBySide : public ::testing::TestWithParam<MD5::Lanes> {
protected:
    void SetUp() override
    {
        if (!MD5::Supported(GetParam()))
            GTEST_SKIP() << "this processor has no such vector unit";
    }
};

TEST_P(SideBySide, DigestsAreThoseOfOneStreamAfterAnother)
{
    for (const StreamSet& set : StreamSets()) {
        SCOPED_TRACE(set.name);
        const std::size_t n = set.lengths.size();
        std::vector<std::string> bytes;
        for (std::size_t i = 0; i < n; ++i)
            bytes.push_back(StreamBytes(set.lengths[i], static_cast<std::uint32_t>(i + 1)));
        std::vector<MD5> md5(n);
        std::vector<MD5*> digests;
        for (MD5& m : md5)
            digests.push_back(&m);
        // Each call gives every stream its next piece, an empty one when it has no more.
        std::vector<std::size_t> done(n, 0), turn(n, 0);
        for (bool more = true; more;) {
            more = false;
            std::vector<const unsigned char*> input(n);
            std::vector<std::size_t> size(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t left = bytes[i].size() - done[i];
                size[i] = set.inPieces ? std::min(left, kOddPieces[(i + turn[i]++) % std::size(kOddPieces)]) : left;
                input[i] = reinterpret_cast<const unsigned char*>(bytes[i].data()) + done[i];
                done[i] += size[i];
                more = more || done[i] < bytes[i].size();
            }
            MD5::UpdateSideBySide(digests.data(), input.data(), size.data(), n, GetParam());
        }
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(md5[i].Finalize().HexDigest(), OneByOne(bytes[i]))
                << "stream " << i << " of length " << bytes[i].size();
    }
}

TEST_P(SideBySide, StandardVectors)
{
    // Three streams of a million bytes beside the short ones: long lanes alongside ended ones.
    std::vector<std::pair<std::string, std::string>> suite(std::begin(kMd5StandardSuite), std::end(kMd5StandardSuite));
    suite.insert(suite.end(), 3, {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"});
    const std::size_t n = suite.size();
    std::vector<MD5> md5(n);
    std::vector<MD5*> digests;
    for (MD5& m : md5)
        digests.push_back(&m);
    // The long ones in pieces split apart from each other: lanes leave and come back at odd places.
    std::vector<std::size_t> done(n, 0);
    for (std::size_t turn = 0, open = n; open > 0; ++turn) {
        std::vector<const unsigned char*> input(n);
        std::vector<std::size_t> size(n);
        open = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& text = suite[i].first;
            const std::size_t piece = (i * 7919 + turn * 104729) % 200000 + 1;
            input[i] = reinterpret_cast<const unsigned char*>(text.data()) + done[i];
            size[i] = std::min(piece, text.size() - done[i]);
            done[i] += size[i];
            open += done[i] < text.size();
        }
        MD5::UpdateSideBySide(digests.data(), input.data(), size.data(), n, GetParam());
    }
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(md5[i].Finalize().HexDigest(), suite[i].second) << "vector " << i;
}

INSTANTIATE_TEST_SUITE_P(Lanes, SideBySide,
                         ::testing::Values(MD5::Lanes::Best, MD5::Lanes::OneByOne, MD5::Lanes::Sse2, MD5::Lanes::Avx2,
                                           MD5::Lanes::Avx512),
                         PrintedCaseName());

// Pieces handed to the digest threads: each is released exactly once, and only after it was given.
class PieceLedger {
public:
    unsigned char* Copy(const std::string& bytes, std::size_t from, std::size_t size)
    {
        auto* piece = static_cast<unsigned char*>(std::malloc(size ? size : 1));
        std::memcpy(piece, bytes.data() + from, size);
        std::lock_guard lock(mutex_);
        ++given_[piece];
        return piece;
    }
    void Release(unsigned char* piece)
    {
        std::lock_guard lock(mutex_);
        const auto it = given_.find(piece);
        if (it == given_.end() || it->second != 1) {
            ++wrongReleases_;
            return;
        }
        given_.erase(it);
        std::free(piece);
    }
    std::size_t Unreleased() const
    {
        std::lock_guard lock(mutex_);
        return given_.size();
    }
    int WrongReleases() const
    {
        std::lock_guard lock(mutex_);
        return wrongReleases_;
    }

private:
    mutable std::mutex mutex_;
    std::map<unsigned char*, int> given_;
    int wrongReleases_ = 0;
};

TEST(Md5Workers, PiecesOfManyFilesGiveEachFileItsOwnDigest)
{
    // Files of the boundary lengths and a few of megabytes, their pieces given in turn, a piece
    // of each file at a time, with little room: a caller waits for the threads now and then.
    std::vector<std::string> files;
    for (std::size_t i = 0; i < std::size(kBoundaryLengths); ++i)
        files.push_back(StreamBytes(kBoundaryLengths[i], static_cast<std::uint32_t>(100 + i)));
    for (std::size_t i = 0; i < 5; ++i)
        files.push_back(StreamBytes((3u << 20) + i * 4099, static_cast<std::uint32_t>(200 + i)));
    // Tasks started as pieces come, and more tasks only when the room is nearly taken; on an
    // executor of one thread or two, fewer than the tasks asked for.
    const unsigned threads = Executor::Shared().Threads();
    for (const unsigned executorThreads : {1u, 2u, threads})
        for (const std::size_t spread : {std::size_t{0}, std::size_t{3} << 18}) {
            SCOPED_TRACE(testing::Message() << "executor threads " << executorThreads << ", spread " << spread);
            Executor::Shared().SetThreads(executorThreads);
            PieceLedger ledger;
            {
                Md5Workers workers(
                    std::size_t{1} << 20, 3, [&ledger](unsigned char* piece) { ledger.Release(piece); }, spread);
                std::vector<std::uint64_t> tickets;
                for (std::size_t i = 0; i < files.size(); ++i) {
                    tickets.push_back(workers.Open());
                    ASSERT_NE(tickets.back(), 0u);
                }
                std::vector<std::size_t> done(files.size(), 0);
                std::vector<bool> ended(files.size(), false);
                for (std::size_t turn = 0, open = files.size(); open > 0; ++turn) {
                    for (std::size_t i = 0; i < files.size(); ++i) {
                        if (ended[i])
                            continue;
                        const std::size_t piece =
                            kOddPieces[(i + turn) % std::size(kOddPieces)] * (i % 3 == 0 ? 97 : 1);
                        const std::size_t size = std::min(piece, files[i].size() - done[i]);
                        const bool last = done[i] + size == files[i].size();
                        workers.Add(tickets[i], ledger.Copy(files[i], done[i], size), size, last);
                        done[i] += size;
                        ended[i] = last;
                        open -= last;
                    }
                }
                for (std::size_t i = 0; i < files.size(); ++i) {
                    std::string hex;
                    ASSERT_TRUE(workers.Take(tickets[i], true, hex)) << "file " << i;
                    EXPECT_EQ(hex, OneByOne(files[i])) << "file " << i << " of length " << files[i].size();
                }
                EXPECT_EQ(workers.Queued(), 0u);
            }
            EXPECT_EQ(ledger.Unreleased(), 0u);
            EXPECT_EQ(ledger.WrongReleases(), 0);
        }
    Executor::Shared().SetThreads(threads);
}

TEST(Md5Workers, FileWhoseRestComesLaterAfterItsLaneEmptied)
{
    // The first part of one file is hashed to its end while another file goes on; the rest comes
    // once no thread has anything left, and is taken up again where the digest stood.
    const std::string first = StreamBytes(200003, 7);
    const std::string second = StreamBytes(150001, 8);
    PieceLedger ledger;
    Md5Workers workers(std::size_t{8} << 20, 2, [&ledger](unsigned char* piece) { ledger.Release(piece); });
    // Taking a digest forgets the files opened before it: the one taken first is opened first.
    const std::uint64_t b = workers.Open();
    const std::uint64_t a = workers.Open();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    const std::size_t split = 100001;
    for (std::size_t from = 0; from < split; from += 30011)
        workers.Add(a, ledger.Copy(first, from, std::min<std::size_t>(30011, split - from)),
                    std::min<std::size_t>(30011, split - from), false);
    workers.Add(b, ledger.Copy(second, 0, second.size()), second.size(), true);
    std::string hex;
    ASSERT_TRUE(workers.Take(b, true, hex));
    EXPECT_EQ(hex, OneByOne(second));
    // The first part went into a lane beside the file waited for.
    for (int i = 0; i < 60000 && ledger.Unreleased() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ledger.Unreleased(), 0u) << "the first part is still waiting after a minute";
    EXPECT_FALSE(workers.Take(a, false, hex)) << "no digest before the last piece";
    workers.Add(a, ledger.Copy(first, split, first.size() - split), first.size() - split, true);
    ASSERT_TRUE(workers.Take(a, true, hex));
    EXPECT_EQ(hex, OneByOne(first));
    EXPECT_EQ(ledger.WrongReleases(), 0);
}

}   // namespace
