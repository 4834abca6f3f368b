#pragma once
// A file written under a temporary name beside its target and put in the target's place only
// when it is complete, so that an older file survives every failed or cancelled export.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tinyxml2.h>

class ReplacingFile {
public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    // Not committed: the temporary file goes.
    ~ReplacingFile();

    // Creates the temporary file in the target's folder (a symbolic link is followed to the
    // file it names). Nothing is done to the target. False with errno-style error otherwise;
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
    bool committed_ = false;
};

// Buffered writing into an open file. Text written by the XML printer gets CR LF line ends,
// as a text-mode file on Windows does; raw bytes (base64 bodies) are written as they are.
// The first failing write is remembered and later writes do nothing.
class ExportOutput {
public:
    explicit ExportOutput(int fd);
    void WriteText(const char* data, std::size_t size);
    void WriteRaw(const char* data, std::size_t size);
    // Bytes written so far, flushed or not.
    std::uint64_t Position() const { return flushed_ + buffer_.size(); }
    // Overwrites bytes written earlier (a digest that is known only after its body).
    void Patch(std::uint64_t at, const char* data, std::size_t size);
    bool Flush();
    int error() const { return error_; }

private:
    int fd_;
    std::vector<char> buffer_;
    std::uint64_t flushed_ = 0;
    int error_ = 0;
};

// tinyxml2's indented printer writing into an ExportOutput: the same bytes as printing a
// built document, without building it.
class ExportPrinter : public tinyxml2::XMLPrinter {
public:
    explicit ExportPrinter(ExportOutput& out) : tinyxml2::XMLPrinter(nullptr, false), out_(out) {}

protected:
    void Write(const char* data, std::size_t size) override { out_.WriteText(data, size); }
    void Putc(char ch) override { out_.WriteText(&ch, 1); }
    void Print(const char* format, ...) override;

private:
    ExportOutput& out_;
};

// The save dialog of an export, after making sure the project is stored: the title, the type's
// filter after "All", "Регистрационное досье." + extension proposed. False when the user stops.
bool ChooseExportFile(const wchar_t* title, const wchar_t* typeName, const wchar_t* extension,
                      std::wstring& path);
// A file name without an extension of its own.
bool HasNoExtension(const std::wstring& path);

