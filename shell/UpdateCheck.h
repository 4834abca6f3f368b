#pragma once
// Update check: one HTTP GET to the update server on a thread of its own; a newer
// version is posted to the main window as IDC_NEWVERSION.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

// The start-up check of this run has been started; the About dialog's update button clears it.
extern std::atomic<unsigned char> _UpdateCheckStarted;
// Values of the reply keys "newversion" and "newpresets" (low byte), kept for the run.
extern std::atomic<unsigned char> _NewVersionOnServer;
extern std::atomic<unsigned char> _NewPresetsOnServer;

// Runs CHECKUPDATES once per run (the start timer); the About dialog clears
// _UpdateCheckStarted and calls it again, or calls CHECKUPDATES directly.
void StartUpdateCheckOnce();
// Starts the request thread unless one is running. Window thread only.
void CHECKUPDATES();
// True while a request thread exists (started and not yet joined or finished).
bool UpdateCheckRunning();
// Shutdown: asks a running request to stop and shuts its socket down, which wakes any wait on it,
// then joins the thread. A thread still resolving the host name is waited for two seconds and then
// left to end by itself. Window thread only.
void StopUpdateCheck();

// Query encoding: letters and digits copied, white space as "+", every other byte as "%XX".
std::string UrlEncode(const char* text);
// Advances *text over blanks (" " only).
void SkipSpaces(const char** text);
// One HTTP/1.1 GET over a plain TCP socket. Returns the raw response (status line,
// headers and body) or nothing. A request text that would not fit 2048 bytes is refused.
std::optional<std::string> HttpGet(const char* url);

// The update server: the setting "UpdateServer" (host or host:port), default below.
inline constexpr const wchar_t* kValueUpdateServer = L"UpdateServer";
extern const char* const kDefaultUpdateServer;
std::string UpdateServerHost();
// The base URL of the request: "http://" host "/RegServer/updates/KTQ/getupdates.php".
std::string UpdateBaseUrl();

// The receive time-out of HttpGet (1000 ms); tests shorten it.
void SetHttpReceiveTimeout(std::chrono::milliseconds timeout);
