// The debugger output channel: standard error only under VELMORA_DEBUG, and a test's sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/DebugOutput.h"

TEST(DebugOutput, StandardErrorOnlyWhenAskedFor)
{
    // Whether the variable existed is kept apart from its value, so that the end of the test
    // unsets it again instead of leaving it set but empty.
    const char* old = std::getenv("VELMORA_DEBUG");
    const std::string saved = old ? old : "";

    struct Case {
        const char* name;
        bool enabled;
        std::string seen;
    };
    // With the variable set, standard error gets the text byte for byte with nothing added; unset,
    // it gets nothing.
    const Case cases[] = {
        {"quiet by default", false, ""},
        {"VELMORA_DEBUG set", true, "narrow \xD1\x84|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.enabled)
            setenv("VELMORA_DEBUG", "1", 1);
        else
            unsetenv("VELMORA_DEBUG");
        ::testing::internal::CaptureStderr();
        DebugOutput("narrow \xD1\x84|");
        // A null text writes nothing in either case.
        DebugOutput(nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.seen);
    }
    if (old)
        setenv("VELMORA_DEBUG", saved.c_str(), 1);
    else
        unsetenv("VELMORA_DEBUG");
}

TEST(DebugOutput, SinkReceivesTexts)
{
    std::vector<std::string> seen;
    // Each text reaches the sink as given, trailing newline included.
    SetDebugOutputSink([&](std::string_view text) { seen.emplace_back(text); });
    DebugOutput("a");
    DebugOutput("\xD0\x96\n");
    // An empty sink ends delivery, so "after" never reaches the vector.
    SetDebugOutputSink({});
    DebugOutput("after");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "\xD0\x96\n"}));
}
