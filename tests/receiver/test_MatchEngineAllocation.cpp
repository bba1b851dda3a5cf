// The render path must not allocate or free: this executable replaces the global
// allocation functions with counting ones that count only while the calling thread is
// armed, so the test itself stays free to allocate.

#include "EngineRig.h"

#include <receiver/DetailFilter.h>
#include <receiver/MatchEngine.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
// The flag belongs to one thread, so allocations made by other threads while process runs are not
// charged to the render path.
thread_local bool armed = false;
std::atomic<int> allocations { 0 };
std::atomic<int> releases { 0 };

// Returns a valid pointer even for size 0, as operator new must, by asking for one byte. Where
// malloc is replaced below, an armed new is counted here and again there; that is harmless because
// the test compares with zero.
void* counted(std::size_t size)
{
    if (armed)
        ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAligned(std::size_t size, std::align_val_t align)
{
    if (armed)
        ++allocations;
    // aligned_alloc expects a size that is a multiple of the alignment, so it is rounded up: 100
    // bytes at alignment 64 become 128.
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

// Deleting a null pointer frees nothing and is not counted. One function serves the plain and the
// aligned forms, since free accepts memory from malloc and aligned_alloc alike.
void release(void* p) noexcept
{
    if (armed && p != nullptr)
        ++releases;
    std::free(p);
}
} // namespace

void* operator new(std::size_t size)
{
    return counted(size);
}
void* operator new[](std::size_t size)
{
    return counted(size);
}
// This form reports failure by returning null. The exception from counted has to be caught here,
// because leaving a noexcept function with it would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return counted(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return counted(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
// The compiler picks the aligned forms for types whose alignment exceeds the default of operator
// new.
void* operator new(std::size_t size, std::align_val_t a)
{
    return countedAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a)
{
    return countedAligned(size, a);
}
void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
// The sized forms ignore the size, which free does not need, but must exist so that such deletes
// are counted too.
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}

#if !defined(__SANITIZE_ADDRESS__)
// JUCE's heap blocks use malloc directly: count the C allocator too (not under the
// address sanitizer, which owns it there).
extern "C"
{
    // These are glibc's own entry points. The replacements below need them, because calling malloc
    // from inside malloc would recurse without end.
    void* __libc_malloc(std::size_t);
    void* __libc_calloc(std::size_t, std::size_t);
    void* __libc_realloc(void*, std::size_t);
    void __libc_free(void*);

    void* malloc(std::size_t size)
    {
        if (armed)
            ++allocations;
        return __libc_malloc(size);
    }
    void* calloc(std::size_t n, std::size_t size)
    {
        if (armed)
            ++allocations;
        return __libc_calloc(n, size);
    }
    // Counted even when the block shrinks or stays in place, since the render path may not call
    // the allocator at all.
    void* realloc(void* p, std::size_t size)
    {
        if (armed)
            ++allocations;
        return __libc_realloc(p, size);
    }
    void free(void* p)
    {
        if (armed && p != nullptr)
            ++releases;
        __libc_free(p);
    }
}
#endif

namespace
{
// Designs a response from a straight tilt over 224 points: 6 dB runs from -3 dB at the first point
// to +3 dB at the last. The caller owns the result.
std::unique_ptr<juce::AudioBuffer<float>> designedFilter(float tiltDb)
{
    float curve[224];
    for (int m = 0; m < 224; ++m)
        curve[m] = tiltDb * (m / 223.0f - 0.5f);
    DetailFilter filter;
    return filter.design(curve, 48000.0);
}

TEST(MatchEngineRealTime, RenderPathNeitherAllocatesNorFrees)
{
    struct Case
    {
        int capacity;
        int block; // what the host sends; larger than the capacity goes through in chunks
    };
    for (const Case& c :
         { Case { 32, 32 }, Case { 64, 64 }, Case { 480, 480 }, Case { 1024, 1024 }, Case { 64, 200 } })
    {
        SCOPED_TRACE(c.capacity);
        allocations = 0;
        releases = 0;
        MatchEngine engine;
        engine.prepare(48000.0, c.capacity, 2);
        // Sets bands 0, 3, 6, 9, 12 and 15, with boosts on the even and cuts on the odd ones, so
        // the EQ has coefficients to redesign while it glides.
        for (int k = 0; k < 16; k += 3)
            engine.eqTargetDb[k] = k % 2 == 0 ? 4.0f : -3.0f;
        engine.trimTargetDb = -2.0f;
        engine.widthGainTarget[0] = 0.8f;
        engine.widthGainTarget[2] = 1.3f;
        engine.decorrelationTarget[1] = 0.4f;
        engine.decorrelationTarget[2] = 0.3f;
        engine.widthAlgoTarget = 2;
        engine.sideEqTargetDb[2] = 3.0f;
        engine.compressorThresholdDb = -30.0f;
        engine.limiterThresholdDb = -10.0f;
        engine.highPassTargetHz = 60.0f;
        engine.lowPassTargetHz = 15000.0f;
        engine.detailActive = true;
        engine.handOverImpulseResponse(designedFilter(6.0f));

        // Small blocks give many calls: 4500 of 32 samples against 140 of 1024.
        const int numBlocks = 48000 * 3 / c.block; // three seconds
        const auto source = tq::test::noise(c.block * numBlocks, 9);
        juce::AudioBuffer<float> buffer(2, c.block);
        bool sawWet = false;
        for (int block = 0; block < numBlocks; ++block)
        {
            const double t = static_cast<double>(block) / numBlocks;
            if (block == numBlocks / 8)
            {
                // automatic table: fade, then a rebuild on the render thread
                engine.autoTech = 3;
                engine.autoParamMs = 20.0f;
                engine.widthAlgoTarget = 3;
            }
            // A second change of the automatic time forces another fade and rebuild, this time
            // from one automatic table to the next.
            if (block == numBlocks / 4)
                engine.autoParamMs = 35.0f;
            if (block == numBlocks * 3 / 8 || block == numBlocks * 3 / 8 + 1)
                engine.handOverImpulseResponse(designedFilter(-4.0f)); // the second one waits for the fade
            // With three seconds of audio the engine is inactive from 1.5 to 1.875 s, long enough
            // for the 30 ms wet ramp to finish.
            engine.active = !(t > 0.5 && t < 0.625); // detail fades out, is bypassed and primed again
            // a track alone on one pin: the stereo stages glide out, stop and start again
            engine.setOneChannelInput(t > 0.3 && t < 0.45);
            engine.mute = t > 0.8;
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom(ch, 0, source.data() + block * c.block, c.block);
            // Armed around process alone, so designing filters and handing them over, which do
            // allocate, stay uncounted.
            armed = true;
            engine.process(buffer);
            armed = false;
            // Remembers that the convolution was fully wet at some point; without that the zero
            // counts would say little about its path.
            sawWet = sawWet || engine.detailWet == 1.0f;
        }
        EXPECT_EQ(allocations.load(), 0);
        EXPECT_EQ(releases.load(), 0);
        EXPECT_TRUE(sawWet);
        // The remaining checks prove that the costly events took place: the last response was
        // taken over, and the signature 3 x 1000 + 35 shows that the second rebuild ran.
        EXPECT_FALSE(engine.irPending);
        EXPECT_TRUE(engine.convolution.hasKernel());
        EXPECT_EQ(engine.currentWidthAlgo, 3);
        EXPECT_EQ(engine.autoSignature, 3035.0f);
    }
}
} // namespace
