#pragma once
// A lock shared by every process that opens the same lock file: an advisory
// flock on that file. It excludes other processes only; threads of one process
// share the descriptor and must exclude each other with a mutex of their own
// around Lock/Unlock (and around Open/Close).
#include <string>

class SystemLock {
public:
    SystemLock() = default;
    ~SystemLock();
    SystemLock(const SystemLock&) = delete;
    SystemLock& operator=(const SystemLock&) = delete;

    // Creates the lock file when missing (mode 0600, never through a symbolic
    // link) and keeps it open. True when the lock is usable: a plain file of
    // this user.
    bool Open(const std::string& lockFilePath);
    bool IsOpen() const { return m_fd >= 0; }
    void Close();

    // Waits without time limit. False when the lock is not open or the system
    // refuses the lock.
    bool Lock();
    void Unlock();

private:
    int m_fd = -1;
};
