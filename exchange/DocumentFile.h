#pragma once
// Reading a document's file for the export: opened once, checked, read in pieces of a fixed
// size, so that no file is held whole and none is exported from fewer bytes than it has.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Files of 2 GiB or more are not exported, as the exchange format's readers cannot take them.
inline constexpr std::uint64_t kMaxDocumentSize = 0x7FFFFFFF;
// The piece size: a multiple of 3, so that base64 text of a piece needs nothing of the next.
inline constexpr std::size_t kDocumentPiece = 3u << 20;

class DocumentSource {
public:
    DocumentSource() = default;
    DocumentSource(const DocumentSource&) = delete;
    DocumentSource& operator=(const DocumentSource&) = delete;
    ~DocumentSource();

    // Opens path (UTF-8 bytes in wide form) for the document named fileName. Throws
    // ExportFailure naming the document when it is no readable regular file below 2 GiB.
    void Open(const std::wstring& path, const char* fileName);
    // Gives every byte of the file, from its start, in pieces to consume; throws ExportFailure
    // when the file ends early or cannot be read. The pieces are read into the two buffers in
    // turn, so a piece stays as it is until consume has returned for the piece after it.
    void Read(std::vector<unsigned char> (&buffers)[2],
              const std::function<void(const unsigned char*, std::size_t)>& consume) const;
    // The same, the turns of the buffers going on from turn (the buffer read next), which is
    // left at the one after the last piece: a piece of the file before stays as it is until
    // consume has returned for the first piece of this one.
    void Read(std::vector<unsigned char> (&buffers)[2], int& turn,
              const std::function<void(const unsigned char*, std::size_t)>& consume) const;

    // The same into pieces of their own: each piece (at most kDocumentPiece bytes) is read into
    // what buffer(size) gives and handed over to consume, with whether it is the last one; a piece
    // whose reading fails goes to release.
    void Read(const std::function<unsigned char*(std::size_t)>& buffer,
              const std::function<void(unsigned char*)>& release,
              const std::function<void(unsigned char*, std::size_t, bool)>& consume) const;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    const std::wstring& path() const { return path_; }
    const std::string& fileName() const { return fileName_; }

private:
    // Reads want bytes from done on into into; throws ExportFailure as Read does.
    void ReadPiece(unsigned char* into, std::uint64_t done, std::size_t want) const;

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::wstring path_;
    std::string fileName_;
};
