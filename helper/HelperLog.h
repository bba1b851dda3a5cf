#pragma once
// The helper's log: one file in the helper's own folder, private to the user, only ever
// appended to. A symlink planted at its path is never followed, and the file is rotated
// once it grows past a cap, so a helper left running for weeks cannot fill the disk.

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

namespace helper
{
class HelperLog
{
public:
    static constexpr const char* fileName = "brontivaplugins-audiohelper.log";
    static constexpr int64_t defaultCapBytes = 1 << 20;

    /** `folder` empty: every line is lost (the folder was refused). */
    explicit HelperLog(std::string folder, int64_t capBytes = defaultCapBytes);

    /** Appends "<date>  <message>\n". Failures lose the line and nothing else. Any thread. */
    void line(const std::string& message);
    void vformat(const char* format, va_list args);

    std::string path() const;

private:
    int openForAppend() const;

    std::string folder;
    int64_t capBytes;
    std::mutex lock;
};

/** The process-wide log; until setProcessLog is called, lines go nowhere. */
void setProcessLog(HelperLog* log);
HelperLog* processLog();

/** printf-style line in the process log. */
void helperLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

/** "2026-12-16 16:39:32 +0000": the local date and time with its zone offset. */
std::string logDate();
} // namespace helper
