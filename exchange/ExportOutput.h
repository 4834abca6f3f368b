#pragma once
// The bytes of an export on their way into a file: buffered output with the line ends of a
// text-mode file, and tinyxml2's printer writing into it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tinyxml2.h>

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
