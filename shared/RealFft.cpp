#include "RealFft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <new>

namespace TonequillShared
{
namespace
{
// Keeps the shared library that defines `symbol` loaded for the rest of the process; nothing
// when the symbol is linked into the same object as this code.
void keepLibraryOf(const void* symbol)
{
    Dl_info library {}, ours {};
    if (::dladdr(symbol, &library) == 0 ||
        ::dladdr(reinterpret_cast<const void*>(&keepLibraryOf), &ours) == 0 ||
        library.dli_fbase == ours.dli_fbase || library.dli_fname == nullptr)
        return;
    if (void* handle = ::dlopen(library.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
        ::dlclose(handle);
}

// FFTW's planner is not thread-safe: every plan of ours is made and destroyed under one lock.
// Other code in the process (JUCE's FFT among it) plans too, without our lock, so the planner
// is also asked to serialise itself.
//
// The planner, with the wisdom each plan adds, lives in libfftw3f's globals, and the hooks that
// serialise it in libfftw3f_threads. Both stay loaded once we have used them: a host that
// unloads our plug-in and uses no FFTW of its own would otherwise drop the planner without
// freeing it (over 200 KB each time the module is loaded), and a host that keeps libfftw3f
// but not the threads library would be left with a planner calling unmapped hooks.
std::mutex& plannerLock()
{
    static std::mutex lock;
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       keepLibraryOf(reinterpret_cast<const void*>(&fftwf_plan_dft_r2c_1d));
                       keepLibraryOf(reinterpret_cast<const void*>(&fftwf_make_planner_thread_safe));
                       fftwf_make_planner_thread_safe();
                   });
    return lock;
}

// A pair of plans is made together: when either failed, the other goes too. Under the planner lock.
void keepBothOrThrow(fftwf_plan forward, fftwf_plan inverse)
{
    if (forward != nullptr && inverse != nullptr)
        return;
    if (forward != nullptr)
        fftwf_destroy_plan(forward);
    if (inverse != nullptr)
        fftwf_destroy_plan(inverse);
    throw std::bad_alloc();
}
} // namespace

FftBuffer::FftBuffer(int size) : n(size)
{
    timeData = fftwf_alloc_real(static_cast<size_t>(n));
    binData = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1)));
    if (timeData == nullptr || binData == nullptr)
    {
        fftwf_free(timeData);
        fftwf_free(binData);
        throw std::bad_alloc();
    }
    std::memset(timeData, 0, sizeof(float) * static_cast<size_t>(n));
    std::memset(static_cast<void*>(binData), 0, sizeof(std::complex<float>) * static_cast<size_t>(n / 2 + 1));
}

FftBuffer::~FftBuffer()
{
    fftwf_free(timeData);
    fftwf_free(binData);
}

RealFft::RealFft(int order) : n(1 << order)
{
    // Planning arrays with FFTW's own alignment, which every FftBuffer shares, so the
    // plans may run on any buffer (new-array execution).
    FftBuffer scratch(n);
    auto* bins = reinterpret_cast<fftwf_complex*>(scratch.bins());
    std::lock_guard<std::mutex> guard(plannerLock());
    forwardPlan = fftwf_plan_dft_r2c_1d(n, scratch.time(), bins, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    inversePlan = fftwf_plan_dft_c2r_1d(n, bins, scratch.time(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    keepBothOrThrow(forwardPlan, inversePlan);
}

RealFft::~RealFft()
{
    std::lock_guard<std::mutex> guard(plannerLock());
    fftwf_destroy_plan(forwardPlan);
    fftwf_destroy_plan(inversePlan);
}

void RealFft::forward(FftBuffer& buffer) const noexcept
{
    fftwf_execute_dft_r2c(forwardPlan, buffer.time(), reinterpret_cast<fftwf_complex*>(buffer.bins()));
}

void RealFft::inverse(FftBuffer& buffer) const noexcept
{
    fftwf_execute_dft_c2r(inversePlan, reinterpret_cast<fftwf_complex*>(buffer.bins()), buffer.time());
}

ComplexBuffer::ComplexBuffer(int size) : n(size)
{
    values = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(static_cast<size_t>(n)));
    if (values == nullptr)
        throw std::bad_alloc();
    std::memset(static_cast<void*>(values), 0, sizeof(std::complex<float>) * static_cast<size_t>(n));
}

ComplexBuffer::~ComplexBuffer()
{
    fftwf_free(values);
}

ComplexFft::ComplexFft(int order) : n(1 << order)
{
    ComplexBuffer a(n), b(n);
    auto* in = reinterpret_cast<fftwf_complex*>(a.data());
    auto* out = reinterpret_cast<fftwf_complex*>(b.data());
    std::lock_guard<std::mutex> guard(plannerLock());
    forwardPlan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    inversePlan = fftwf_plan_dft_1d(n, in, out, FFTW_BACKWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    keepBothOrThrow(forwardPlan, inversePlan);
}

ComplexFft::~ComplexFft()
{
    std::lock_guard<std::mutex> guard(plannerLock());
    fftwf_destroy_plan(forwardPlan);
    fftwf_destroy_plan(inversePlan);
}

void ComplexFft::forward(const ComplexBuffer& in, ComplexBuffer& out) const noexcept
{
    // The plan keeps its input, so the cast takes nothing from `in`.
    fftwf_execute_dft(forwardPlan,
                      reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(in.data())),
                      reinterpret_cast<fftwf_complex*>(out.data()));
}

void ComplexFft::inverse(const ComplexBuffer& in, ComplexBuffer& out) const noexcept
{
    fftwf_execute_dft(inversePlan,
                      reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(in.data())),
                      reinterpret_cast<fftwf_complex*>(out.data()));
}

AlignedFloats::AlignedFloats(int size) : n(size)
{
    values = fftwf_alloc_real(static_cast<size_t>(std::max(n, 1)));
    if (values == nullptr)
        throw std::bad_alloc();
    std::memset(values, 0, sizeof(float) * static_cast<size_t>(std::max(n, 1)));
}

AlignedFloats::~AlignedFloats()
{
    fftwf_free(values);
}

SplitComplexFft::SplitComplexFft(int order) : n(1 << order)
{
    AlignedFloats inRe(n), inIm(n), outRe(n), outIm(n);
    fftwf_iodim dimension { n, 1, 1 };
    std::lock_guard<std::mutex> guard(plannerLock());
    plan = fftwf_plan_guru_split_dft(1, &dimension, 0, nullptr, inRe.data(), inIm.data(), outRe.data(),
                                     outIm.data(), FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    if (plan == nullptr)
        throw std::bad_alloc();
}

SplitComplexFft::~SplitComplexFft()
{
    std::lock_guard<std::mutex> guard(plannerLock());
    fftwf_destroy_plan(plan);
}

void SplitComplexFft::forward(const float* inRe, const float* inIm, float* outRe, float* outIm) const noexcept
{
    // The plan keeps its input, so the casts take nothing from the caller.
    fftwf_execute_split_dft(plan, const_cast<float*>(inRe), const_cast<float*>(inIm), outRe, outIm);
}

void SplitComplexFft::inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) const noexcept
{
    // The inverse transform is the forward one with the real and imaginary parts swapped on
    // both sides.
    fftwf_execute_split_dft(plan, const_cast<float*>(inIm), const_cast<float*>(inRe), outIm, outRe);
}
} // namespace TonequillShared
