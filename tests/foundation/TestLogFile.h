#pragma once
// A fixture for tests that read the log file: every test starts a new run of
// the log writer and records what goes to the debug output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/DebugOutput.h"
#include "platform/TempFolder.h"

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetLogWriterForTests();
        logPath = WidePath(GetTempFolder() + L"Velmora_Log.txt");
        std::error_code ec;
        std::filesystem::remove_all(logPath, ec);
        SetDebugOutputSink([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(debugMutex);
            debug.emplace_back(text);
        });
    }

    void TearDown() override
    {
        SetDebugOutputSink({});
        ResetLogWriterForTests();
    }

    std::string LogBytes() const
    {
        std::ifstream in(logPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The log after its byte-order mark; fails the test when the mark is missing.
    std::string LogBody() const
    {
        const std::string bytes = LogBytes();
        EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
        return bytes.size() >= 3 ? bytes.substr(3) : std::string();
    }

    std::vector<std::string> Debug()
    {
        std::lock_guard<std::mutex> guard(debugMutex);
        return debug;
    }

    std::filesystem::path logPath;
    std::mutex debugMutex;
    std::vector<std::string> debug;
};
