#pragma once
// Whether a living run still owns a file or folder it made. A process id in a name tells little
// (another pid namespace, another machine on a shared folder), so a run holds a shared lock
// (flock) on each temporary it made for as long as it uses it; the kernel lets go of it when the
// run ends, however it ends. Cleanup takes an exclusive lock first and leaves what it cannot take.
#include <string>

// Holds the file or folder open at fd for this run as long as that open description lasts (a
// dup shares it). False when the system has no such locks here.
bool HoldAsOwned(int fd);

// A hold on a file or folder of this run by path, never through a symbolic link, released when
// the object goes (or by Release).
class OwnedMark {
public:
    OwnedMark() = default;
    explicit OwnedMark(const std::string& path) { Hold(path); }
    ~OwnedMark() { Release(); }
    OwnedMark(OwnedMark&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OwnedMark& operator=(OwnedMark&& other) noexcept;
    OwnedMark(const OwnedMark&) = delete;
    OwnedMark& operator=(const OwnedMark&) = delete;

    // Holds what path names now (a file replaced under its name is held anew); the former hold
    // goes only after the new one is taken.
    bool Hold(const std::string& path);
    // Takes over fd (closed with the mark) and holds what it refers to.
    bool Adopt(int fd);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Marks the span in which this run makes an entry of its own and takes its hold on it: a sweep
// of this process leaves unheld entries of its own pid alone meanwhile.
class MakingOwn {
public:
    MakingOwn();
    ~MakingOwn();
    MakingOwn(const MakingOwn&) = delete;
    MakingOwn& operator=(const MakingOwn&) = delete;
};
// Whether a MakingOwn span is open on any thread of this process.
bool MakingOwnUnderway();

enum class Holder {
    None,      // nobody holds it: the caller got the exclusive lock
    Living,    // a living run holds it
    Unknown,   // no lock could be tried (no such entry, or no locks on this file system)
};

// Tries the exclusive lock on the entry name in the folder open at dirFd (a plain file, or a
// folder when folder is set; never through a link). On None, *lockFd keeps the lock until the
// caller has removed the entry and closes it, so that nothing takes the entry meanwhile.
Holder ProbeHolder(int dirFd, const char* name, bool folder, int* lockFd);
