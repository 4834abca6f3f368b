#pragma once
// The conversion layer: the worker pool on which every first-page raster runs,
// and LibreOffice (soffice) turning DOC/DOCX documents into PDF. Without a working
// soffice the layer runs all the same: PDF documents are rastered, and every
// other conversion fails with its log line.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "preview/ThreadPool.h"

class OfficeConverter;

// The verified soffice program (absolute path); empty until COMMFC_Init succeeds.
extern std::string _pMainWordApp;
// Set when COMMFC_Init found a working soffice; gates every conversion.
extern std::atomic<bool> _isInitted;
// One converter per worker, indexed by the worker's pool index, made with the worker's
// first Word document; a slot is empty until then, and when its worker could not set
// up its converter. Sized once for the most workers a pool can have; worker i touches
// only slot i.
extern std::vector<std::unique_ptr<OfficeConverter>> _pWordApps;
extern int n_threads;
extern std::unique_ptr<BS::thread_pool> _pool;
extern std::atomic<bool> _poolInited;

// Window thread. COMMFC_StartInit checks soffice on a thread of its own and returns at
// once; COMMFC_WaitInit waits for that check (any thread but the check's) and says
// whether soffice works; COMMFC_Init is the two together.
void COMMFC_StartInit();
bool COMMFC_WaitInit();
void COMMFC_Init();
// Window thread. COMMFC_DeferInit asks for the check without beginning it, so that it does
// not compete with the program's start: it begins with COMMFC_ReleaseInit, or at once when
// COMMFC_WaitInit wants its answer first. COMMFC_InitDeferred: asked for and not begun yet.
void COMMFC_DeferInit();
void COMMFC_ReleaseInit();
bool COMMFC_InitDeferred();
void COMMFC_DeInit();
namespace COMMFC {
// Makes the pool, or re-sizes it in place: growing does not wait; shrinking returns once
// the workers beyond the new count have quit their offices (after their running conversion).
void COMMFC_Pool_Init(int requested);
// Drops the queue, waits for running conversions, then has every worker quit its
// office exactly once. The idle pool stays until COMMFC_DeInit.
void COMMFC_Pool_DeInit();
}   // namespace COMMFC

// Window thread, once closing is decided: the queue is dropped and nothing is queued any more;
// conversions still running end at once (their offices killed with their process groups), and
// every worker quits its office as soon as it is free. Returns at once; COMMFC_WaitOfficesQuit
// waits for the workers (true when all quit theirs within limit). COMMFC_DeInit, or a new
// COMMFC_Pool_Init, lifts it.
void COMMFC_AbandonConversions();
bool COMMFC_ConversionsAbandoned();
bool COMMFC_WaitOfficesQuit(std::chrono::milliseconds limit);

// Any thread: queues a task on the current pool (detach_task); false when there is none, or
// when conversions were abandoned.
bool COMMFC_QueueTask(std::function<void()> task);

// Any thread; 0 while no pool has been set up.
int COMMFC_Pool_GetTasksQueued();
int COMMFC_Pool_GetTasksRunning();

// Workers for a request on a machine with the given hardware threads: the smaller
// of the two for a positive request, otherwise two fewer than the hardware threads;
// never fewer than one.
int COMMFC_WorkerCount(int requested, int hardwareThreads);

// Pool worker `index`: converts source into pdf with that worker's office. True only
// when the PDF was written and is not empty.
bool COMMFC_Doc2Pdf(const std::wstring& source, const std::wstring& pdf, int index);

// A new temporary file name in the private temporary folder: "TMP<pid>-", six hexadecimal
// digits, then ext, or (ext empty) the source's own extension, ".sig" placed before
// the extension that a signed source has before its ".sig". The name is reserved by an
// empty "TMP<pid>-<digits>.tmp" file that this run holds until COMMFC_RemoveTempPath; what a
// killed run left goes at the next start. Empty on failure; a signed source with no extension
// before ".sig" throws std::out_of_range.
std::wstring COMMFC_MakeTempPath(const std::wstring& source, const std::wstring& ext);
// Removes a file named by COMMFC_MakeTempPath together with its reservation.
void COMMFC_RemoveTempPath(const std::wstring& path);

// How long one conversion may take before soffice is killed, and how long a
// worker's kept office may take to start.
void COMMFC_SetConversionTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds COMMFC_ConversionTimeLimit();
void COMMFC_SetOfficeStartLimit(std::chrono::milliseconds limit);
