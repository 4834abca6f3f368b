#pragma once
// The log file as a test sees it: what was written since a mark.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/Helpers.h"
#include "foundation/Log.h"
#include "platform/TempFolder.h"

// The log written from its construction on.
class LogMark {
public:
    LogMark() : path_(WideToUtf8(GetTempFolder()) + "Velmora_Log.txt")
    {
        TraceText("");
        mark_ = Read().size();
    }
    std::string Since() const
    {
        const std::string all = Read();
        return all.size() >= mark_ ? all.substr(mark_) : all;
    }

private:
    std::string Read() const
    {
        std::ifstream in(std::filesystem::path(path_), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string path_;
    std::size_t mark_ = 0;
};
