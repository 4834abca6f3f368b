#pragma once
// A file written under a temporary name beside its target and put in the target's place only
// when it is complete, so that an older file survives every failed or cancelled export.
#include <filesystem>

#include "platform/RunOwnership.h"

class ReplacingFile {
public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    // Not committed: the temporary file goes.
    ~ReplacingFile();

    // Creates the temporary file in the target's folder (a symbolic link is followed to the
    // file it names), after removing what dead runs left there, and remembers the folder among
    // the recent export folders. Nothing is done to the target. False with errno-style error otherwise;
    // an existing target that may not be written is refused with EACCES.
    bool Create(const std::filesystem::path& target, int& error);
    int fd() const { return fd_; }
    const std::filesystem::path& temporary() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    // Closes the descriptor, so that a library may write the file by its name; the file stays
    // until Commit or destruction.
    bool CloseDescriptor(int& error);
    // Puts the file in the target's place: renamed, the folder flushed. An older file is
    // replaced only after the new one is on disk, so that not even a crash loses both.
    bool Commit(int& error);

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    // The temporary is held as this run's own until it has its final name.
    OwnedMark mark_;
    bool committed_ = false;
};
