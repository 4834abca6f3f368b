#pragma once
// The debugger output channel: standard error, only while the environment
// variable VELMORA_DEBUG is set. Texts are UTF-8.
#include <functional>
#include <string_view>

void DebugOutput(const char* text) noexcept;   // never throws

// Tests read the channel through a sink of their own; an empty function
// restores standard error. The sink runs under a lock and must not write to
// the channel itself.
using DebugOutputSink = std::function<void(std::string_view)>;
void SetDebugOutputSink(DebugOutputSink sink);
