// The debugger output channel: standard error while VELMORA_DEBUG is set.
#include "platform/DebugOutput.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/WriteAll.h"

namespace {

// Never destroyed: texts may still come while the process exits.
struct Channel {
    std::mutex mutex;
    DebugOutputSink sink;
    std::atomic<bool> hasSink{false};   // read without the lock: every trace line asks
};

Channel& TheChannel()
{
    static Channel* channel = new Channel;
    return *channel;
}

void Emit(std::string_view text)
{
    if (Channel& channel = TheChannel(); channel.hasSink.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(channel.mutex);
        if (channel.sink) {
            channel.sink(text);
            return;
        }
    }
    if (!std::getenv("VELMORA_DEBUG"))
        return;
    // One write per text, so that texts of different threads do not interleave.
    WriteAll(STDERR_FILENO, text.data(), text.size());
}

}   // namespace

void DebugOutput(const char* text) noexcept
{
    if (!text)
        return;
    try {
        Emit(std::string_view(text));
    } catch (...) {
        // A diagnostic channel that fails loses the text; it never fails its caller.
    }
}

bool DebugOutputActive() noexcept
{
    try {
        return TheChannel().hasSink.load(std::memory_order_acquire) || std::getenv("VELMORA_DEBUG") != nullptr;
    } catch (...) {
        return true;   // let the text try its way
    }
}

void SetDebugOutputSink(DebugOutputSink sink)
{
    Channel& channel = TheChannel();
    std::lock_guard<std::mutex> guard(channel.mutex);
    channel.sink = std::move(sink);
    channel.hasSink.store(static_cast<bool>(channel.sink), std::memory_order_release);
}
