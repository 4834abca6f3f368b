// The crash handler's stack walk: the frames of the faulting thread from the signal's context.
#include "foundation/CrashParts.h"

#include <ucontext.h>
#include <unwind.h>

namespace crash {

Frame g_frames[kMaxFrames];
int g_frameCount = 0;
std::atomic<pid_t> g_walkerTid{0};
sigjmp_buf g_stackWalkJump;

std::uintptr_t ContextPc(const void* context)
{
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.pc);
#else
    (void)context;
    return 0;
#endif
}

std::uintptr_t ContextSp(const void* context)
{
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.sp);
#else
    (void)context;
    return 0;
#endif
}

namespace {

struct WalkState {
    std::uintptr_t faultPc;
    bool started;
    int skipped;
};

_Unwind_Reason_Code WalkFrame(_Unwind_Context* context, void* arg)
{
    WalkState& state = *static_cast<WalkState*>(arg);
    int beforeInsn = 0;
    const std::uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInsn);
    if (!state.started) {
        // The handler's own frames and the signal trampoline come first.
        if (ip != state.faultPc || !beforeInsn)
            return ++state.skipped > 64 ? _URC_END_OF_STACK : _URC_NO_REASON;
        state.started = true;
    }
    if (ip == 0)
        return _URC_END_OF_STACK;
    g_frames[g_frameCount].pc = ip;
    ++g_frameCount;
    return g_frameCount >= kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}   // namespace

void WalkStack(const ExceptionPointers& pointers)
{
    g_frameCount = 0;
    const std::uintptr_t pc = ContextPc(pointers.context);
    if (pc == 0)
        return;
    WalkState state{pc, false, 0};
    // A corrupt stack may fault inside the walk: the handler jumps back here and the frames
    // found so far are kept.
    if (sigsetjmp(g_stackWalkJump, 1) == 0) {
        g_walkerTid.store(ThreadId());
        _Unwind_Backtrace(WalkFrame, &state);
    }
    g_walkerTid.store(0);
    if (g_frameCount == 0) {
        g_frames[0].pc = pc;
        g_frameCount = 1;
    }
    for (int f = 0; f < g_frameCount; ++f) {
        g_frames[f].found = false;
        g_frames[f].module = MappingOf(g_frames[f].pc);
        if (g_frames[f].module && !g_frames[f].module->path)
            g_frames[f].module = nullptr;
    }
    for (int f = 0; f < g_frameCount; ++f) {
        if (!g_frames[f].module)
            continue;
        bool seen = false;
        for (int e = 0; e < f && !seen; ++e)
            seen = g_frames[e].module && SamePath(*g_frames[e].module, *g_frames[f].module);
        if (!seen)
            ResolveModule(*g_frames[f].module);
    }
}

void WarmUpUnwinder()
{
    // The first walk initialises the unwinder (it runs a once-only set-up that is not safe in a
    // handler); later walks only read.
    WalkState warm{0, true, 0};
    const int savedCount = g_frameCount;
    _Unwind_Backtrace([](_Unwind_Context*, void*) { return _URC_END_OF_STACK; }, &warm);
    g_frameCount = savedCount;
}

}   // namespace crash
