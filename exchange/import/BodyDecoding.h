#pragma once
// Decoding an embedded file's base64 text into a file, piece by piece, and how a write failed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exchange/import/DecodeWorkers.h"

class DigestLane;
class MD5;

// White space that base64 text may carry between its characters (wrapped lines, indentation).
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Why a decoded file could not be written: the step that failed and the system's error.
struct FileWriteFailure {
    enum Step { kNone, kOpen, kDecode, kWrite, kClose } step = kNone;
    int error = 0;
};
// The trace line of the failure, as the decoding writes it (none for text that does not decode
// or a failed close).
void TraceFileWriteFailure(const FileWriteFailure& failure);
// Why the last DecodeBase64ToFile on this thread failed (kNone after one that succeeded).
FileWriteFailure LastFileWriteFailure();
// Whether base64 text holds white space (which the decoding skips).
bool HasBase64Blank(const char* text, std::size_t length);

// Decodes base64 text of the given length, handed over piece by piece, into the file at path.
// The rules of Base64Decode hold for the text as a whole, but for white space between the
// characters, which is skipped (blanks: the text may hold some; without it the pieces are whole
// groups of 4 characters and are decoded side by side). digest: the decoded bytes are added to
// it; or, with lane and ticket, the decoded bytes are handed to the lane, which hashes them on its
// tasks (ticket set, digest untouched). workers: the tasks and buffers to decode with (else the
// file's own). A partly written file is removed.
bool DecodeBase64ToFile(std::uint64_t length, const Base64Source& text, const std::wstring& path, MD5* digest = nullptr,
                        bool blanks = false, DigestLane* lane = nullptr, std::uint64_t* ticket = nullptr,
                        DecodeWorkers* workers = nullptr);
