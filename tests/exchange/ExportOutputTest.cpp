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
#include <random>
#include <string>

#include "exchange/ExportOutput.h"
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

class ExportOutputTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        path_ = fs::path(WideToUtf8(GetTempFolder())) / ("export-output-" + std::to_string(::getpid()));
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        ::close(fd_);
        fs::remove(path_);
    }
    fs::path path_;
    int fd_ = -1;
};

// Writes of every kind and size, and patches at random earlier places and across every MiB
// (where a buffer may end), give the file exactly the bytes written.
TEST_P(ExportOutputTest, FileHoldsWhatWasWrittenAndPatched)
{
    std::mt19937_64 random(7);
    std::string expected;
    {
        ExportOutput out(fd_, GetParam());
        std::string pool(10 * kMiB, '\0');
        for (std::size_t i = 0; i < pool.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(pool.data() + i, &v, 8);
        }
        const auto bytes = [&](std::size_t n) { return pool.substr(random() % (pool.size() - n + 1), n); };
        for (int step = 0; step < 300; ++step) {
            switch (random() % 4) {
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
            default:   // a patch somewhere in what was written
                if (!expected.empty()) {
                    const std::size_t at = random() % expected.size();
                    const std::string patch = bytes(std::min<std::size_t>(1 + random() % 40, expected.size() - at));
                    out.Patch(at, patch.data(), patch.size());
                    expected.replace(at, patch.size(), patch);
                }
            }
            ASSERT_EQ(out.Position(), expected.size());
        }
        for (std::size_t at = kMiB - 5; at + 10 <= expected.size(); at += kMiB) {
            const std::string patch = bytes(10);
            out.Patch(at, patch.data(), patch.size());
            expected.replace(at, patch.size(), patch);
        }
        ASSERT_TRUE(out.Flush());
        EXPECT_EQ(out.error(), 0);
    }
    const std::string written = ReadAll(path_);
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

INSTANTIATE_TEST_SUITE_P(WriteBack, ExportOutputTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WriteBack" : "NoWriteBack"); });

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

}  // namespace
