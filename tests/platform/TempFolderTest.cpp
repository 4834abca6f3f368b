#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/Helpers.h"
#include "platform/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a folder of the test's own for the test's duration.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TMPDIR");
        m_hadTmpDir = old != nullptr;
        m_oldTmpDir = old ? old : "";
        base = fs::temp_directory_path() / "temp-folder-test";
        fs::remove_all(base);
        fs::create_directories(base);
        setenv("TMPDIR", base.c_str(), 1);
        own = base / ("velmora-" + std::to_string(::geteuid()));
    }
    void TearDown() override
    {
        if (m_hadTmpDir)
            setenv("TMPDIR", m_oldTmpDir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    static unsigned ModeOf(const fs::path& path)
    {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return 0xFFFF;
        return st.st_mode & 07777;
    }

    fs::path base;
    fs::path own;

private:
    bool m_hadTmpDir = false;
    std::string m_oldTmpDir;
};

} // namespace

TEST_F(TempFolderTest, PrivateFolderUnderTmpDir)
{
    struct Case {
        const char* name;
        std::string tmpdir;
        unsigned existingMode;  // 0: the folder does not exist yet
    };
    const Case cases[] = {
        {"new folder", base.string(), 0},
        {"trailing slashes in TMPDIR", base.string() + "//", 0},
        {"existing open folder is closed", base.string(), 0777},
        {"existing private folder", base.string(), 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(own);
        if (c.existingMode) {
            fs::create_directory(own);
            ::chmod(own.c_str(), c.existingMode);
        }
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
        const std::wstring folder = GetTempFolder();
        EXPECT_EQ(folder, PathToWide(own) + L"/");
        EXPECT_EQ(ModeOf(own), 0700u);
    }
}

TEST_F(TempFolderTest, UnsafeFoldersAreRefused)
{
    const fs::path elsewhere = base / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    fs::create_directory_symlink(elsewhere, own);

    const std::wstring viaLink = GetTempFolder();
    EXPECT_NE(viaLink, PathToWide(own) + L"/");
    EXPECT_EQ(viaLink.back(), L'/');
    EXPECT_EQ(ModeOf(elsewhere), 0755u);  // the link's target is left alone

    fs::remove(own);
    std::ofstream(own).flush();  // a plain file in place of the folder
    EXPECT_NE(GetTempFolder(), PathToWide(own) + L"/");
}

TEST_F(TempFolderTest, FolderOfAnotherUserIsRefused)
{
    fs::create_directory(own);
    if (::chown(own.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "cannot give the folder to another user here";
    const std::wstring folder = GetTempFolder();
    EXPECT_NE(folder, PathToWide(own) + L"/");
    EXPECT_EQ(folder.back(), L'/');
}

TEST_F(TempFolderTest, UnusableTmpDirFallsBackToTmp)
{
    const std::wstring underTmp = L"/tmp/velmora-" + std::to_wstring(::geteuid()) + L"/";
    for (const char* tmpdir : {"relative/dir", "", "/nonexistent-velmora-parent/x"}) {
        SCOPED_TRACE(tmpdir);
        setenv("TMPDIR", tmpdir, 1);
        EXPECT_EQ(GetTempFolder(), underTmp);
    }
}
