#pragma once
// What happens to the first-page conversions an import queued: few are waited for on the
// window thread, many are followed by a background job with "Прервать" in the status bar.
// Either way the conversion pool goes back to two workers afterwards.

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

// Waits until the pool has nothing queued or running, showing "Ending [running / at start]"
// meanwhile. On the window thread events keep flowing (no user input; the main window's
// posted commands are held until the wait is over); a request to close the window ends the
// wait (false) and is made again once it is over. Never call it from a pool worker.
bool WaitForQueue();
