#pragma once
// What the parts of the crash handler share: the scratch memory of one report (the process's
// mappings, the frames of the faulting stack), the stack walk and the symbol lookup. Nothing
// here takes a lock or allocates.
#include <setjmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/CrashHandler.h"

namespace crash {

constexpr int kMaxFrames = 50;
constexpr std::size_t kMaxSymbolName = 2000;
constexpr std::size_t kMaxMappings = 8192;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMapsBytes = 2u << 20;

struct Mapping {
    std::uint64_t start, end, offset;
    bool exec;
    const char* path;   // into g_maps; null when the mapping has no file path
    std::size_t pathLen;
};

struct Frame {
    std::uint64_t pc;
    const Mapping* module;
    bool found;
    std::uint64_t nameOffset;   // into the module's string table
    char name[kMaxSymbolName + 1];
};
extern char g_maps[kMapsBytes];
extern std::size_t g_mapsLen;
extern Mapping g_mappings[kMaxMappings];
extern std::size_t g_mappingCount;
extern Frame g_frames[kMaxFrames];
extern int g_frameCount;
extern unsigned char g_chunk[64 * 1024];

extern std::atomic<pid_t> g_walkerTid;   // the thread inside the stack walk
extern sigjmp_buf g_stackWalkJump;       // where a fault inside the walk jumps back to

inline pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

inline std::size_t Length(const char* s)
{
    std::size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// The process's mappings (/proc/self/maps) into g_mappings.
void ReadMappings();
const Mapping* MappingOf(std::uint64_t address);
bool SamePath(const Mapping& a, const Mapping& b);
// Resolves the frames that lie in the module of `module` from one pass over its symbol table.
void ResolveModule(const Mapping& module);

std::uintptr_t ContextPc(const void* context);
std::uintptr_t ContextSp(const void* context);
// The frames of the faulting stack into g_frames, with their modules and symbols.
void WalkStack(const ExceptionPointers& pointers);
// Runs the unwinder's once-only set-up outside any handler.
void WarmUpUnwinder();

}   // namespace crash
