#pragma once
// The one background job thread with its busy and cancel flags.
#include <atomic>
#include <functional>

extern std::atomic<bool> _background_thread_active;   // busy: a job runs
extern std::atomic<bool> _break_background_thread;    // cancel requested

// Starts body on a new detached thread. trace (may be null) is logged first. The busy
// flag is claimed atomically: when a job already runs nothing starts and false is
// returned. Whatever ends the body (return or exception), the job ends the same way:
// progress cleared; controls enabled and busy flag cleared together on the window
// thread, so that no command there sees one without the other; then onEnd (may be
// empty), e.g. posting a notification. A thread that cannot be started clears the
// flags, logs and reports it, and returns false. A starter that disabled the
// controls and then finds a job running leaves them to that job's ending.
bool StartBackgroundJob(const char* trace, std::function<void()> body, std::function<void()> onEnd = {});
