#pragma once
// LibreOffice for one pool worker. The worker has a private folder with its own
// office profile and temporary folder. A "warm" office is kept running there, and
// beside it a small helper (Python, through LibreOffice's UNO bridge) that keeps a
// connection to it: each conversion is a request to that helper, with no new process.
// When the kept office is not running (it could not start, or has no helper) each
// conversion is a soffice process of its own, cold.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/RunOwnership.h"

class StopSignal;

// Makes folder a private folder of ours (0700, owned by the effective user). One that
// someone else made, or that others may write, is removed first and made anew; false
// when that cannot be done, and the folder must not be used.
bool MakePrivateFolder(const std::filesystem::path& folder);

class OfficeConverter {
public:
    // program: absolute path of soffice; folder: this worker's private folder. Once stop is
    // raised (the program closes) the office's work is of no use: a start or a conversion
    // under way ends at once, its office killed with its group, no new one begins, and the
    // office is killed rather than asked to quit.
    OfficeConverter(std::string program, std::filesystem::path folder, const StopSignal* stop = nullptr);
    ~OfficeConverter();   // quits the kept office and removes the folder
    OfficeConverter(const OfficeConverter&) = delete;
    OfficeConverter& operator=(const OfficeConverter&) = delete;

    // Starts the kept office and its helper, and waits until the helper is connected.
    // False when that did not happen within the limit (why says what went wrong);
    // conversions then run cold.
    bool StartWarm(std::chrono::milliseconds limit, std::string* why = nullptr);
    bool IsWarm();

    // Converts source into pdf (a new file, replaced if there) within the time
    // limit. On time-out the kept office and its helper are killed with their process
    // group (a cold call with its own), and the office is started again for the next
    // document. True only when the PDF exists and is not empty. why gets a short
    // reason on failure.
    bool Convert(const std::filesystem::path& source, const std::filesystem::path& pdf, std::chrono::milliseconds limit,
                 std::string* why);

    // Quits the kept office (if any).
    void Quit();

    // The process group of the kept office and its helper.
    pid_t WarmPid() const { return m_server.Pid(); }

private:
    std::string ProfileUrl() const;
    bool PrepareFolder();
    // soffice with the worker's profile and temporary folder, before the call's own arguments.
    std::vector<std::string> OfficeCommand() const;
    void ClearLocks();
    void EndServer(bool politely);
    bool ConvertWarm(const std::filesystem::path& source, const std::filesystem::path& written,
                     std::chrono::milliseconds limit, std::string* why);
    bool ConvertCold(const std::filesystem::path& source, const std::filesystem::path& outDir,
                     const std::filesystem::path& written, std::chrono::milliseconds limit, std::string* why);
    enum class Answer { Line, Ended, TimedOut, Stopped };
    // One line from the helper, waited for until the deadline, the end of the office's group or the stop.
    Answer ReadAnswer(std::chrono::steady_clock::time_point deadline, std::string& line);

    bool Stopped() const;

    std::string m_program;
    std::filesystem::path m_folder;
    const StopSignal* m_stop = nullptr;
    ChildProcess m_server;        // the kept office and its helper, under a small shell
    int m_lifeline = -1;          // write end of the pipe that keeps them alive
    int m_channel = -1;           // our end of the helper's socket
    std::string m_pending;        // what the helper wrote after the last whole line
    std::string m_pipeName;       // the office's UNO pipe
    bool m_wantWarm = false;      // a kept office was asked for
    bool m_warmBroken = false;    // it could not be started: stay cold
    bool m_folderReady = false;   // the folder was made private
    OwnedMark m_folderMark;       // held while the folder is this run's
    std::chrono::milliseconds m_startLimit{0};
};
