#pragma once
// The debugger output channel: standard error, only while the environment
// variable VELMORA_DEBUG is set. Texts are UTF-8.
#include <functional>
#include <string_view>

void DebugOutput(const char* text) noexcept;   // never throws

// Whether a text given now would go anywhere (a sink, or VELMORA_DEBUG set): a caller that must
// first convert its text spares the work when nothing would read it.
bool DebugOutputActive() noexcept;

// Tests read the channel through a sink of their own; an empty function
// restores standard error. The sink runs under a lock and must not write to
// the channel itself.
using DebugOutputSink = std::function<void(std::string_view)>;
void SetDebugOutputSink(DebugOutputSink sink);
