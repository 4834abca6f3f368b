#pragma once
// A flag that a waiting thread sees at once: beside its own descriptors it polls the flag's,
// which stays readable from Raise until Lower. Safe to use from any thread.
#include <atomic>

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void Raise();
    void Lower();
    bool Raised() const { return m_raised; }
    // Readable while raised; -1 when the system gave no descriptor (Raised still answers).
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::atomic<bool> m_raised{false};
};
