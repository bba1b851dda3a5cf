#pragma once
// The transform behind the analyzer's long-term spectrum, width bands and width print.
//
// References are measured at 44.1 kHz, and a band is only comparable with theirs when it
// reads the same frequencies through the same window. So at every rate a frame lasts as
// long as 2048 samples at 44.1 kHz and its bins lie where a 2048-point transform's lie at
// 44.1 kHz (k x 44100/2048 Hz, k = 0..1024), scaled as that transform's: a full-scale sine
// on bin k reads |X_k| = 1024 through a unit-mean window, and a steady signal reads the
// same power at every rate. Where those bins are bins of a power-of-two transform of the
// frame (44.1, 88.2, 176.4 kHz) one real transform gives them; at other rates a chirp
// transform (Bluestein's) evaluates them.

#include "RealFft.h"
#include "SpectrumBins.h"

#include <complex>
#include <memory>
#include <vector>

namespace TonequillShared
{
class FrameTransform
{
public:
    /** Plans for `sampleRate`. Allocates; never call it on a render thread. */
    explicit FrameTransform(double sampleRate);
    ~FrameTransform();
    FrameTransform(const FrameTransform&) = delete;
    FrameTransform& operator=(const FrameTransform&) = delete;

    /** The rate it was planned for. */
    double sampleRate() const noexcept { return rate; }
    /** Samples in a frame at this rate. */
    int frameLength() const noexcept { return length; }

    /** Where the windowed frame goes before `forward` (frameLength() values). */
    float* input() noexcept { return in; }

    /** Bins 0..1024 of the frame in `input()` into `bins`; bins above the rate's
        Nyquist frequency are 0. Real-time safe: no allocation, lock or I/O. */
    void forward(std::complex<float>* bins) noexcept;

private:
    double rate = 0.0;
    int length = analysisFftSize;
    float* in = nullptr;

    // One real transform of the frame.
    std::unique_ptr<RealFft> direct;
    std::unique_ptr<FftBuffer> directBuffer;
    float directScale = 1.0f;

    // Chirp transform: frame x chirp, convolved with the chirp's conjugate by transforms
    // of `chirpSize` points, then x chirp again.
    std::unique_ptr<ComplexFft> chirpFft;
    int chirpSize = 0;
    int nyquistBins = analysisNumBins;
    std::vector<float> chirpInput;
    std::vector<std::complex<float>> preChirp, kernel, postChirp;
    std::unique_ptr<ComplexBuffer> chirped, transformed, convolved;
};
} // namespace TonequillShared
