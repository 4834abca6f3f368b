#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// Every test process gets its own temporary folder, so the log file and the
// temporary files of tests that run in parallel never meet.
int main(int argc, char** argv)
{
    const char* base = std::getenv("VELMORA_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path() / "velmora-tests";
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "run-XXXXXX").string();
    if (char* dir = mkdtemp(tmpl.data()))
        setenv("TMPDIR", dir, 1);

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
