// The render path must not allocate or lock. This executable replaces the global
// allocation functions (and, outside sanitizer builds, malloc and the mutex lock of
// the C library) with counting versions that are armed around processBlockAudio.

#include "test_BusAnalyzerSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#define TQ_COUNT_LIBC 0 // the sanitizer runtime owns malloc; operator new is still counted
#else
#define TQ_COUNT_LIBC 1
#endif

namespace
{
// These have constant initialisers, so they are valid before any constructor runs. That matters
// because the replaced allocation functions are already called during program start.
std::atomic<bool> armed { false };
std::atomic<long> allocations { 0 };
std::atomic<long> locks { 0 };

// TQ_TRAP_ON_ALLOCATION=1 stops at the first armed allocation, for a debugger's backtrace.
const bool trapOnAllocation = std::getenv("TQ_TRAP_ON_ALLOCATION") != nullptr;

// Runs inside malloc, so it must not allocate itself. The flag and counters are shared by the
// whole process: while armed, allocations on other threads count too.
inline void countAllocation() noexcept
{
    if (armed.load(std::memory_order_relaxed))
    {
        if (trapOnAllocation)
            __builtin_trap();
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

// With the C library counted, operator new is seen through malloc.
inline void countNew() noexcept
{
    // Counting here as well would give 2 for a single new, since its malloc is counted below, and
    // the self-test expects exactly 1.
    if (!TQ_COUNT_LIBC)
        countAllocation();
}

void* allocate(std::size_t n)
{
    countNew();
    // operator new must return a distinct non-null pointer even for size 0, while malloc(0) may
    // return null, hence the request for one byte.
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t n, std::align_val_t al)
{
    countNew();
    void* p = nullptr;
    // posix_memalign rejects alignments smaller than a pointer, so a request for 4 is raised to 8
    // on a 64-bit build.
    const auto alignment = std::max(sizeof(void*), static_cast<std::size_t>(al));
    if (::posix_memalign(&p, alignment, n == 0 ? 1 : n) != 0)
        throw std::bad_alloc();
    return p;
}

// Counts for the length of a scope. The counters are zeroed before arming and keep their values
// after disarming until the next Armed, so scopes must not be nested.
struct Armed
{
    Armed()
    {
        allocations = 0;
        locks = 0;
        armed = true;
    }
    ~Armed() { armed = false; }
};
} // namespace

void* operator new(std::size_t n)
{
    return allocate(n);
}
void* operator new[](std::size_t n)
{
    return allocate(n);
}
void* operator new(std::size_t n, std::align_val_t al)
{
    return allocateAligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al)
{
    return allocateAligned(n, al);
}
// The nothrow forms report failure by returning null, so they call malloc directly instead of
// going through allocate, which throws.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    countNew();
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    countNew();
    return std::malloc(n == 0 ? 1 : n);
}
// The delete forms all end in free, which accepts memory from both malloc and posix_memalign.
// Releases are not counted.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

#if TQ_COUNT_LIBC
// glibc's own entry points, so FFTW's and JUCE's C allocations and locks are seen too.
extern "C"
{
    // glibc's internal names for the real functions. Calling malloc from the replacement below
    // would call itself without end.
    void* __libc_malloc(size_t);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);
    void __libc_free(void*);
    int __pthread_mutex_lock(pthread_mutex_t*);
    // Binds the reference to this exact symbol version, so linking depends on a glibc that
    // provides it for the target.
    __asm__(".symver __pthread_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");

    void* malloc(size_t n)
    {
        countAllocation();
        return __libc_malloc(n);
    }
    void* calloc(size_t n, size_t size)
    {
        countAllocation();
        return __libc_calloc(n, size);
    }
    // Counts each call, even one that shrinks a block or could grow it in place.
    void* realloc(void* p, size_t n)
    {
        countAllocation();
        return __libc_realloc(p, n);
    }
    void* memalign(size_t alignment, size_t n)
    {
        countAllocation();
        return __libc_memalign(alignment, n);
    }
    void* aligned_alloc(size_t alignment, size_t n)
    {
        countAllocation();
        return __libc_memalign(alignment, n);
    }
    // Returns the error code instead of setting errno as its result, and leaves *out untouched on
    // failure. It goes straight to __libc_memalign, so one call counts once.
    int posix_memalign(void** out, size_t alignment, size_t n)
    {
        countAllocation();
        void* p = __libc_memalign(alignment, n);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }
    void free(void* p)
    {
        __libc_free(p);
    }

    // Counts each call made while armed, contended or not. Unlocking is not counted.
    int pthread_mutex_lock(pthread_mutex_t* m)
    {
        if (armed.load(std::memory_order_relaxed))
            locks.fetch_add(1, std::memory_order_relaxed);
        return __pthread_mutex_lock(m);
    }
}
#endif

using namespace busanalyzertest;

// Checks the counters themselves. If the replacements were not linked in, the render tests would
// read zero and pass without proving anything.
TEST(BusAnalyzerRealtime, CountersSeeAllocationsAndLocks)
{
    {
        Armed a;
        auto* p = new int(3);
        delete p;
        EXPECT_EQ(allocations.load(), 1);
    }
#if TQ_COUNT_LIBC
    {
        Armed a;
        void* p = std::malloc(16);
        std::free(p);
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
        EXPECT_EQ(allocations.load(), 1);
        EXPECT_EQ(locks.load(), 1);
    }
#endif
}

struct RealtimeCase
{
    double sampleRate;
    int blockSize;
};

class RenderPath : public ::testing::TestWithParam<RealtimeCase>
{
};

// Every path of a block: sub-block ends, 2048 frames with the width print and delay
// search, fine frames, reset requests, one, two and eight channels.
TEST_P(RenderPath, ProcessBlockAudioNeitherAllocatesNorLocks)
{
    const auto [fs, blockSize] = GetParam();
    for (const bool spectral : { true, false })
        for (const int channels : { 1, 2, 8 })
        {
            BusAnalyzer analyzer(true, spectral);
            analyzer.prepare(fs, blockSize);
            // The floor of 8192 keeps the run long enough when the analyzer reports a smaller
            // size. With 8192 at 48 kHz the total is 3 * 8192 + 24000 = 48576 frames, which rounds
            // up to 146 blocks of 333.
            const int fine = std::max(analyzer.getFineFftSize(), 8192);
            const int total = 3 * fine + static_cast<int>(0.5 * fs);
            const int blocks = (total + blockSize - 1) / blockSize;
            // The buffers and noise are built before the guard, so their own allocations are not
            // counted.
            juce::AudioBuffer<float> buffer(channels, blockSize);
            const auto a = noise(blocks * blockSize, 0.2f, 1), b = noise(blocks * blockSize, 0.2f, 2);
            juce::AudioBuffer<float> empty(2, 0);

            long seenAllocations = 0, seenLocks = 0;
            {
                Armed guard;
                for (int i = 0; i < blocks; ++i)
                {
                    // Resetting halfway runs the reset path while armed and still leaves enough
                    // audio to bring the readings checked at the end back up.
                    if (i == blocks / 2)
                    {
                        analyzer.averagesResetRequested = true;
                        analyzer.loudnessResetRequested = true;
                    }
                    const auto offset = static_cast<size_t>(i * blockSize);
                    for (int c = 0; c < channels; ++c)
                        buffer.copyFrom(c, 0, (c % 2 == 0 ? a.data() : b.data()) + offset, blockSize);
                    analyzer.processBlockAudio(buffer);
                }
                // A block without samples must pass through as well, also without allocating.
                analyzer.processBlockAudio(empty);
                // Copied while still armed and before the expectations, whose messages may
                // allocate.
                seenAllocations = allocations.load();
                seenLocks = locks.load();
            }
            EXPECT_EQ(seenAllocations, 0) << "spectral " << spectral << ", " << channels << " channels";
            EXPECT_EQ(seenLocks, 0) << "spectral " << spectral << ", " << channels << " channels";
            // Shows that the blocks were really measured: a path that returned early would also
            // have counted zero.
            EXPECT_GT(analyzer.integratedLufs.load(), -30.0f);
            if (spectral)
            {
                EXPECT_GT(analyzer.fineDb[150].load(), -80.0f);
            }
        }
}

// A track that turns mono and stereo again: blocks of one channel between blocks of two.
TEST_P(RenderPath, ChannelCountChangesNeitherAllocateNorLock)
{
    const auto [fs, blockSize] = GetParam();
    BusAnalyzer analyzer(true, true);
    analyzer.prepare(fs, blockSize);
    const int blocks = static_cast<int>(3.0 * fs) / blockSize + 1;
    const auto a = noise(blockSize, 0.2f, 1), b = noise(blockSize, 0.2f, 2);
    // AudioBuffer wants non-const channel pointers. The blocks built on them refer to the noise
    // without copying it, so a and b must outlive the loop.
    float* channels[] = { const_cast<float*>(a.data()), const_cast<float*>(b.data()) };
    long seenAllocations = 0, seenLocks = 0;
    {
        Armed guard;
        for (int i = 0; i < blocks; ++i)
        {
            // Blocks in 0.4 s, for example 551 of 32 frames at 44.1 kHz, and at least 1 so the
            // division below is valid. Even periods have two channels and odd ones one, so 3 s
            // switch about seven times.
            const int period = std::max(1, static_cast<int>(0.4 * fs) / blockSize);
            const juce::AudioBuffer<float> block(channels, (i / period) % 2 == 0 ? 2 : 1, blockSize);
            analyzer.processBlockAudio(block);
        }
        seenAllocations = allocations.load();
        seenLocks = locks.load();
    }
    EXPECT_EQ(seenAllocations, 0);
    EXPECT_EQ(seenLocks, 0);
}

// The mix covers blocks far shorter than a 2048 frame, a size of 333 that does not divide it, and
// one of 4096 that spans two. Names come out as 44100HzBlock32.
INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, RenderPath,
                         ::testing::Values(RealtimeCase { 44100.0, 32 }, RealtimeCase { 48000.0, 333 },
                                           RealtimeCase { 96000.0, 4096 }, RealtimeCase { 192000.0, 64 },
                                           RealtimeCase { 176400.0, 1024 }),
                         [](const auto& info)
                         {
                             return std::to_string(static_cast<int>(info.param.sampleRate)) + "HzBlock" +
                                    std::to_string(info.param.blockSize);
                         });
