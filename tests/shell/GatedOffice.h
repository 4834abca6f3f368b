// A stand-in office for the window's tests of closing and of an import's previews: each
// conversion is a call of its own (a kept office is refused: no --outdir) that holds until the
// test opens its gate, then writes the given page where the caller looks for its PDF.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mwtest {

inline const wchar_t kSaveQuestion[] = L"Проект был изменен.\nСохранить изменеия перед выходом?";
inline const wchar_t kJobQuestion[] = L"Операция не закончена. Прервать?";

// Writes bin/soffice. The gate is the file bin/gate; page is the PDF each conversion gives.
// With held, each conversion first appends its process id (its group's) to that file.
inline void WriteGatedOffice(const std::filesystem::path& bin, const std::filesystem::path& page,
                             const std::filesystem::path& held = {})
{
    const std::string gate = (bin / "gate").string();
    std::ofstream(bin / "soffice") << "#!/bin/sh\n"
                                      "case \" $* \" in *\" --version \"*) echo LibreOffice 0.0; exit 0;; esac\n"
                                      "out=; prev=; src=\n"
                                      "for a in \"$@\"; do [ \"$prev\" = --outdir ] && out=$a; prev=$a; src=$a; done\n"
                                      "[ -n \"$out\" ] || exit 1\n" +
                                          (held.empty() ? std::string() : "echo $$ >> '" + held.string() + "'\n") +
                                          "while [ ! -e '" + gate +
                                          "' ]; do sleep 0.02; done\n"
                                          "name=$(basename \"$src\")\n"
                                          "cp '" +
                                          page.string() + "' \"$out/${name%.*}.pdf\"\n";
    std::filesystem::permissions(bin / "soffice", std::filesystem::perms::owner_all);
}

// Opens the gate after the limit, unless the test ended first: only a window that waits for the
// conversion (a fault) ever sees it open this way, and the test fails instead of hanging.
class FailSafe {
public:
    FailSafe(std::function<void()> open, std::chrono::seconds limit)
        : thread_([this, open = std::move(open), limit] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; }))
                  open();
          })
    {
    }
    ~FailSafe()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}   // namespace mwtest
