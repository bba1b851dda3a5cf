#include "HelperLog.h"

#include "shared/OwnFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper
{
namespace
{
std::atomic<HelperLog*> theLog { nullptr };

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
} // namespace

HelperLog::HelperLog(std::string folderPath, int64_t cap) : folder(std::move(folderPath)), capBytes(cap) {}

std::string HelperLog::path() const
{
    return folder.empty() ? std::string() : folder + "/" + fileName;
}

int HelperLog::openForAppend() const
{
    const std::string p = path();
    if (p.empty())
        return -1;
    // O_NONBLOCK: opening a fifo for writing would otherwise wait for a reader for good,
    // and the helper would hang at start while it holds the instance lock. Only a regular
    // file of ours is a log.
    return TonequillShared::openOwnFile(p, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK).fd;
}

void HelperLog::line(const std::string& message)
{
    const std::string text = logDate() + "  " + message + "\n";
    const std::lock_guard<std::mutex> guard(lock);
    int fd = openForAppend();
    if (fd < 0)
        return;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && st.st_size + static_cast<int64_t>(text.size()) > capBytes)
    {
        // Keep one previous file; the rename never follows a link, and the new file is
        // opened with the same checks.
        ::close(fd);
        const std::string old = path() + ".1";
        ::rename(path().c_str(), old.c_str());
        fd = openForAppend();
        if (fd < 0)
            return;
    }
    writeAll(fd, text.data(), text.size());
    ::close(fd);
}

void HelperLog::vformat(const char* format, va_list args)
{
    char buffer[2048];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    line(buffer);
}

void setProcessLog(HelperLog* log)
{
    theLog.store(log);
}

HelperLog* processLog()
{
    return theLog.load();
}

void helperLog(const char* format, ...)
{
    HelperLog* log = theLog.load();
    if (log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    log->vformat(format, args);
    va_end(args);
}

std::string logDate()
{
    const std::time_t t = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}
} // namespace helper
