#pragma once
// Writes that fail, made on purpose for a stretch of a test: a file-size limit that makes
// every write past a few bytes fail as on a full disk, and file modes that hold even for
// root (whose capabilities otherwise let it write into a read-only folder).

#include <csignal>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tq::test
{
/** No file may grow past `bytes` while this lives: writes beyond fail with EFBIG, as on a
    disk that is full (SIGXFSZ is ignored meanwhile, so the process lives on). */
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        active = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool isActive() const noexcept { return active; }

private:
    rlimit previous {};
    void (*previousHandler)(int) = SIG_DFL;
    bool active = false;
};

/** File modes bind the calling thread while this lives: for root, the capabilities that
    pass over them (DAC override, read search, owner) leave its effective set, and come back
    at the end. For any other user nothing changes. */
class ModesBind
{
public:
    ModesBind()
    {
        if (::geteuid() != 0 || !get(saved))
            return;
        __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
        for (const int cap : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER })
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        dropped = set(reduced);
    }
    ~ModesBind()
    {
        if (dropped)
            set(saved);
    }
    ModesBind(const ModesBind&) = delete;
    ModesBind& operator=(const ModesBind&) = delete;

private:
    static bool get(__user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return ::syscall(SYS_capget, &header, data) == 0;
    }
    static bool set(__user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    __user_cap_data_struct saved[2] {};
    bool dropped = false;
};
} // namespace tq::test
