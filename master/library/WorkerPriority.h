#pragma once
// Background work of the master (decoding, measuring, copying) runs below the audio and
// the host's own threads.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace WorkerPriority
{
/** Lowers the calling thread's scheduling priority; a refusal is harmless. */
inline void lowerToUtility() noexcept
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}
} // namespace WorkerPriority
