// The export's buffered output: the bytes that reach the file, with text-mode line ends,
// filled room and digests patched in after their bodies, whichever buffer they fell in; and a
// failing file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "exchange/ExportOutput.h"
#include "foundation/Base64.h"
#include "foundation/Executor.h"
#include "foundation/Helpers.h"
#include "platform/TempFolder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1 << 20;

std::string ReadAll(const fs::path& path)
{
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// With write-back or without, on the shared executor's threads or on one thread or two: the
// writer, the encoders and the write-back are tasks of one executor and never wait for each other.
class ExportOutputTest : public ::testing::TestWithParam<std::tuple<bool, unsigned>> {
protected:
    void SetUp() override
    {
        threads_ = Executor::Shared().Threads();
        if (std::get<1>(GetParam()) != 0)
            Executor::Shared().SetThreads(std::get<1>(GetParam()));
        path_ = fs::path(WideToUtf8(GetTempFolder())) / ("export-output-" + std::to_string(::getpid()));
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        Executor::Shared().SetThreads(threads_);
        ::close(fd_);
        fs::remove(path_);
    }
    fs::path path_;
    int fd_ = -1;
    unsigned threads_ = 0;
};

// Pieces handed to the output's encoding: each is released exactly once, and spoiled when it is,
// so that a text taken from a piece after its release shows in the file.
class Pieces {
public:
    unsigned char* Make(const std::string& bytes)
    {
        auto* piece = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
        std::memcpy(piece, bytes.data(), bytes.size());
        std::lock_guard lock(mutex_);
        sizes_.emplace(piece, bytes.size());
        return piece;
    }
    void Release(unsigned char* piece)
    {
        std::lock_guard lock(mutex_);
        const auto it = sizes_.find(piece);
        ASSERT_NE(it, sizes_.end()) << "released twice, or never handed out";
        std::memset(piece, 0xA5, it->second);
        std::free(piece);
        sizes_.erase(it);
    }
    std::size_t Outstanding()
    {
        std::lock_guard lock(mutex_);
        return sizes_.size();
    }

private:
    std::mutex mutex_;
    std::map<unsigned char*, std::size_t> sizes_;
};

// Sizes of base64 pieces around the output's blocks of 3 MiB and its encoding window, the
// empty one and those that leave one or two bytes over.
const std::size_t kPieceSizes[] = {0, 1, 2, 3, 4, 5, 3 * kMiB - 1, 3 * kMiB, 3 * kMiB + 1, 6 * kMiB + 2, 8 * kMiB};

// Writes of every kind and size, base64 bodies encoded beside the caller in pieces of every
// size, and patches at random earlier places and across every MiB (where a buffer may end)
// outside the bodies, give the file exactly the bytes written, the bodies' text in order.
TEST_P(ExportOutputTest, FileHoldsWhatWasWrittenAndPatched)
{
    std::mt19937_64 random(7);
    std::string expected;
    Pieces pieces;
    const auto release = [&pieces](unsigned char* piece) { pieces.Release(piece); };
    std::vector<std::pair<std::size_t, std::size_t>> bodies;   // where base64 text lies
    const auto inBody = [&](std::size_t at, std::size_t size) {
        for (const auto& [start, end] : bodies)
            if (at < end && start < at + size)
                return true;
        return false;
    };
    {
        ExportOutput out(fd_, std::get<0>(GetParam()));
        std::string pool(10 * kMiB, '\0');
        for (std::size_t i = 0; i < pool.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(pool.data() + i, &v, 8);
        }
        const auto bytes = [&](std::size_t n) { return pool.substr(random() % (pool.size() - n + 1), n); };
        for (int step = 0; step < 300; ++step) {
            switch (random() % 5) {
            case 0: {   // printer text: each LF becomes CR LF
                std::string text = bytes(random() % 200);
                for (std::size_t i = 0; i < text.size(); i += 1 + random() % 40)
                    text[i] = '\n';
                out.WriteText(text.data(), text.size());
                for (char c : text)
                    expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
                break;
            }
            case 1: {   // raw bytes, some larger than any buffer
                const std::string raw = bytes(random() % 5 == 0 ? random() % (9 * kMiB) : random() % 5000);
                out.WriteRaw(raw.data(), raw.size());
                expected += raw;
                break;
            }
            case 2: {   // room filled in place, partly
                const std::size_t room = 1 + random() % ExportOutput::kRoom;
                const std::string fill = bytes(random() % (room + 1));
                std::copy(fill.begin(), fill.end(), out.Reserve(room));
                out.Commit(fill.size());
                expected += fill;
                break;
            }
            case 3: {   // a base64 body in pieces, mostly small ones
                const std::size_t start = expected.size();
                for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
                    const std::size_t size =
                        random() % 8 == 0 ? kPieceSizes[random() % std::size(kPieceSizes)] : random() % 20000;
                    const std::string piece = bytes(size);
                    out.WriteBase64(pieces.Make(piece), piece.size(), release);
                    expected += Base64Encode(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
                }
                bodies.emplace_back(start, expected.size());
                break;
            }
            default:   // a patch somewhere in what was written
                if (!expected.empty()) {
                    const std::size_t at = random() % expected.size();
                    const std::string patch = bytes(std::min<std::size_t>(1 + random() % 40, expected.size() - at));
                    if (inBody(at, patch.size()))
                        break;
                    out.Patch(at, patch.data(), patch.size());
                    expected.replace(at, patch.size(), patch);
                }
            }
            ASSERT_EQ(out.Position(), expected.size());
        }
        for (std::size_t at = kMiB - 5; at + 10 <= expected.size(); at += kMiB) {
            if (inBody(at, 10))
                continue;
            const std::string patch = bytes(10);
            out.Patch(at, patch.data(), patch.size());
            expected.replace(at, patch.size(), patch);
        }
        ASSERT_TRUE(out.Flush());
        EXPECT_EQ(out.error(), 0);
        EXPECT_EQ(pieces.Outstanding(), 0u) << "every piece is released once its text is written";
    }
    const std::string written = ReadAll(path_);
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

INSTANTIATE_TEST_SUITE_P(WriteBack, ExportOutputTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0u, 1u, 2u)), [](const auto& info) {
                             const unsigned threads = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param) ? "WriteBack" : "NoWriteBack") +
                                    (threads == 0 ? std::string("SharedThreads") : "Threads" + std::to_string(threads));
                         });

// A file that takes nothing: the failure is kept and reported by the flush, and writing on
// after it neither blocks nor writes.
TEST(ExportOutputFailureTest, FullDeviceFailsTheFlushAndLaterWritesDoNothing)
{
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        ExportOutput out(fd, true);
        const std::string block(3 * kMiB, 'x');
        for (int i = 0; i < 8; ++i)
            out.WriteRaw(block.data(), block.size());
        EXPECT_FALSE(out.Flush());
        EXPECT_EQ(out.error(), ENOSPC);
        out.WriteRaw(block.data(), block.size());
        out.Patch(0, "abc", 3);
        EXPECT_FALSE(out.Flush());
        EXPECT_EQ(out.error(), ENOSPC);
    }
    ::close(fd);
}

// Base64 bodies on a file that takes nothing: the first failing write fails the flush, and every
// piece is released, those written before the failure was known and those after it.
TEST(ExportOutputFailureTest, FullDeviceFailsTheBodiesAndReleasesEveryPiece)
{
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Pieces pieces;
    const auto release = [&pieces](unsigned char* piece) { pieces.Release(piece); };
    const std::string block(3 * kMiB, 'x');
    {
        ExportOutput out(fd, true);
        out.WriteText("<a>", 3);
        for (int i = 0; i < 12; ++i)
            out.WriteBase64(pieces.Make(block), block.size(), release);
        EXPECT_FALSE(out.Flush());
        EXPECT_EQ(out.error(), ENOSPC);
        out.WriteBase64(pieces.Make(block), block.size(), release);
        EXPECT_FALSE(out.Flush());
        EXPECT_EQ(pieces.Outstanding(), 0u);
    }
    // Left to the output when it goes: released too.
    {
        ExportOutput out(fd, false);
        for (int i = 0; i < 4; ++i)
            out.WriteBase64(pieces.Make(block), block.size(), release);
    }
    EXPECT_EQ(pieces.Outstanding(), 0u);
    ::close(fd);
}

}   // namespace
