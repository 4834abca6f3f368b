#pragma once
// What happens to the first-page conversions an import queued: few are waited for on the
// window thread, many are followed by a background job with "Прервать" in the status bar.
// Either way the conversion pool goes back to two workers afterwards.
#include <chrono>

// More queued conversions than this start the monitor job.
inline constexpr int kRenderingMonitorThreshold = 10;
// Workers of the pool outside an import.
inline constexpr int kNormalPoolWorkers = 2;

// The notification that the import ended (window thread).
void OnImportHasFinished();
// The notification that the monitor job ended (window thread).
void OnRenderingHasFinished();
// "Прервать" pressed (window thread): the button is disabled and a running job asked to stop.
void OnBreakPressed();

// The monitor job's body: progress of the conversions leaving the queue out of total; on a
// cancel the queue is dropped. Returns once the pool is idle.
void RenderingProgressThread(int total);

// True from the monitor's start until its body has returned (it no longer uses the pool then).
bool PreviewMonitorRunning();
// Any thread but the monitor's: sleeps until the monitor is not running, at most limit; true then.
bool WaitPreviewMonitorEnd(std::chrono::milliseconds limit);

// Waits until the pool has nothing queued or running, showing "Ending [running / at start]"
// meanwhile. On the window thread the window's controls are off while events keep flowing,
// so that it paints and answers a request to close (the main window's posted commands are
// held until the wait is over); a close decided meanwhile ends the wait (false), and the
// window's take-down follows it. Never call it from a pool worker.
bool WaitForQueue();
