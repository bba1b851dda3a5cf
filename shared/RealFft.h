#pragma once
// Real-input FFT of one power-of-two size over FFTW, safe for a render thread.
//
// Plans are out-of-place and made once, by the constructor: executing such a plan
// neither allocates nor locks (the in-place plans behind juce::dsp::FFT do allocate
// scratch buffers while executing). Transforms are unnormalised in both directions.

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
} // namespace TonequillShared
