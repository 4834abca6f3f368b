#pragma once
// LibreOffice for one pool worker. The worker has a private folder with its own
// office profile and temporary folder. A "warm" office is kept running there with a small document
// open; each conversion is a short-lived soffice call that hands its work to
// that office. When the kept office is not running (it could not start, crashed,
// or was killed after a time-out) the same call converts by itself, cold.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/RunOwnership.h"

// Makes folder a private folder of ours (0700, owned by the effective user). One that
// someone else made, or that others may write, is removed first and made anew; false
// when that cannot be done, and the folder must not be used.
bool MakePrivateFolder(const std::filesystem::path& folder);

class OfficeConverter {
public:
    // program: absolute path of soffice; folder: this worker's private folder.
    OfficeConverter(std::string program, std::filesystem::path folder);
    ~OfficeConverter();  // quits the kept office and removes the folder
    OfficeConverter(const OfficeConverter&) = delete;
    OfficeConverter& operator=(const OfficeConverter&) = delete;

    // Starts the kept office and waits until it takes conversions. False when it
    // did not within the limit; conversions then run cold.
    bool StartWarm(std::chrono::milliseconds limit);
    bool IsWarm();

    // Converts source into pdf (a new file, replaced if there) within the time
    // limit. On time-out the call and the kept office are killed with their process
    // groups, and the office is started again for the next document. True only
    // when the PDF exists and is not empty. why gets a short reason on failure.
    bool Convert(const std::filesystem::path& source, const std::filesystem::path& pdf,
                 std::chrono::milliseconds limit, std::string* why);

    // Quits the kept office (if any).
    void Quit();

    pid_t WarmPid() const { return m_server.Pid(); }
    // Peak memory of the last conversion call (the kept office not included).
    long LastCallPeakKb() const { return m_lastCallPeakKb; }

private:
    std::string ProfileUrl() const;
    bool PrepareFolder();
    // soffice with the worker's profile and temporary folder, before the call's own arguments.
    std::vector<std::string> OfficeCommand() const;
    void ClearLocks();
    void EndServer(bool politely);

    std::string m_program;
    std::filesystem::path m_folder;
    ChildProcess m_server;
    int m_lifeline = -1;          // write end of the pipe that keeps the kept office alive
    bool m_wantWarm = false;      // a kept office was asked for
    bool m_warmBroken = false;    // it could not be started: stay cold
    bool m_folderReady = false;   // the folder was made private
    OwnedMark m_folderMark;       // held while the folder is this run's
    std::chrono::milliseconds m_startLimit{0};
    long m_lastCallPeakKb = 0;
};
