#pragma once
// Real-input FFT of one power-of-two size over FFTW, safe for a render thread.
//
// Plans are out-of-place and made once, by the constructor: executing such a plan
// neither allocates nor locks (the in-place plans behind juce::dsp::FFT do allocate
// scratch buffers while executing). Transforms are unnormalised in both directions.
//
// Every plan is made on FFTW-aligned arrays, so it may use the SIMD code paths; the arrays
// it later runs on must be aligned alike (juce::dsp::FFT plans for unaligned arrays, which
// rules those paths out and costs it five times the time at 128 to 2048 points).

#include <complex>
#include <memory>

struct fftwf_plan_s;

namespace TonequillShared
{
/** Time and frequency buffers for a RealFft, aligned as its plans require. */
class FftBuffer
{
public:
    explicit FftBuffer(int size);
    ~FftBuffer();
    FftBuffer(const FftBuffer&) = delete;
    FftBuffer& operator=(const FftBuffer&) = delete;

    float* time() noexcept { return timeData; } // size values
    const float* time() const noexcept { return timeData; }
    std::complex<float>* bins() noexcept { return binData; } // size/2 + 1 values
    const std::complex<float>* bins() const noexcept { return binData; }
    int size() const noexcept { return n; }

private:
    int n;
    float* timeData = nullptr;
    std::complex<float>* binData = nullptr;
};

class RealFft
{
public:
    /** Plans both directions for 2^order points. Allocates; safe from any thread. */
    explicit RealFft(int order);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    int size() const noexcept { return n; }

    /** bins = DFT(time), X_k = sum x_n e^(-2 pi i k n / N), k = 0..N/2. */
    void forward(FftBuffer& buffer) const noexcept;

    /** time = sum over the Hermitian extension of bins, unscaled; overwrites bins. */
    void inverse(FftBuffer& buffer) const noexcept;

private:
    int n;
    fftwf_plan_s* forwardPlan = nullptr;
    fftwf_plan_s* inversePlan = nullptr;
};

/** Complex values aligned as a ComplexFft's plans require. */
class ComplexBuffer
{
public:
    explicit ComplexBuffer(int size);
    ~ComplexBuffer();
    ComplexBuffer(const ComplexBuffer&) = delete;
    ComplexBuffer& operator=(const ComplexBuffer&) = delete;

    std::complex<float>* data() noexcept { return values; }
    const std::complex<float>* data() const noexcept { return values; }
    int size() const noexcept { return n; }

private:
    int n;
    std::complex<float>* values = nullptr;
};

/** Complex FFT of one power-of-two size, out of place, planned as RealFft is. */
class ComplexFft
{
public:
    /** Plans both directions for 2^order points. Allocates; safe from any thread. */
    explicit ComplexFft(int order);
    ~ComplexFft();
    ComplexFft(const ComplexFft&) = delete;
    ComplexFft& operator=(const ComplexFft&) = delete;

    int size() const noexcept { return n; }

    /** out = DFT(in), X_k = sum x_n e^(-2 pi i k n / N); `in` is kept. */
    void forward(const ComplexBuffer& in, ComplexBuffer& out) const noexcept;

    /** out = sum_k X_k e^(2 pi i k n / N), unscaled; `in` is kept. */
    void inverse(const ComplexBuffer& in, ComplexBuffer& out) const noexcept;

private:
    int n;
    fftwf_plan_s* forwardPlan = nullptr;
    fftwf_plan_s* inversePlan = nullptr;
};

/** Zeroed floats aligned as a SplitComplexFft's plans require. */
class AlignedFloats
{
public:
    explicit AlignedFloats(int size);
    ~AlignedFloats();
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;

    float* data() noexcept { return values; }
    const float* data() const noexcept { return values; }
    int size() const noexcept { return n; }

private:
    int n;
    float* values = nullptr;
};

/** Complex FFT of one power-of-two size on split arrays (real and imaginary parts apart),
    out of place, planned as RealFft is. Multiply-adds of spectra run best on split arrays,
    and these transforms read and write them directly.

    Every array passed in starts at an AlignedFloats' data() plus a multiple of 16 floats,
    and no output array overlaps an input. */
class SplitComplexFft
{
public:
    /** Plans 2^order points. Allocates; safe from any thread. */
    explicit SplitComplexFft(int order);
    ~SplitComplexFft();
    SplitComplexFft(const SplitComplexFft&) = delete;
    SplitComplexFft& operator=(const SplitComplexFft&) = delete;

    int size() const noexcept { return n; }

    /** out = DFT(in), X_k = sum x_n e^(-2 pi i k n / N); the input is kept. */
    void forward(const float* inRe, const float* inIm, float* outRe, float* outIm) const noexcept;

    /** out = sum_k X_k e^(2 pi i k n / N), unscaled; the input is kept. */
    void inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) const noexcept;

private:
    int n;
    fftwf_plan_s* plan = nullptr;
};
} // namespace TonequillShared
