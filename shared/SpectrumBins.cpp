/*
 * Turns band edges in hertz into half-open ranges of FFT bins, as edge * size / rate, keeping no
 * state between calls. Ranges for the 2048-point frames are clamped to the spectrum and widened to
 * at least one bin. Fine bands may instead come out empty, and carry a fractional centre to
 * interpolate at.
 */
#include "SpectrumBins.h"

#include "MeasurementRecords.h"

#include <algorithm>
#include <cmath>

namespace TonequillShared
{
namespace
{
constexpr int maxBin = analysisFftSize / 2;

int truncBin(double pos) noexcept
{
    return static_cast<int>(std::trunc(pos));
}

BinRange ensureOneBin(int first, int end) noexcept
{
    // A band narrower than a bin, or wholly above half the rate, collapses here. With first at
    // 1024 it becomes [1024, 1025), still inside the 1025 bins.
    if (end <= first)
        end = first + 1;
    return { first, end };
}

BinRange phaseBand(double sampleRate, double loHz) noexcept
{
    // Rounding up keeps bins below loHz out, and the floor of 1 leaves out DC. At 44.1 kHz, 300 Hz
    // falls at 13.93 and 8 kHz at 371.5, giving [14, 371).
    const int first = std::clamp(static_cast<int>(std::ceil(loHz * analysisFftSize / sampleRate)), 1, maxBin);
    const int end = std::min(truncBin(8000.0 * analysisFftSize / sampleRate), maxBin);
    return ensureOneBin(first, end);
}
} // namespace

int analysisFrameLength(double sampleRate) noexcept
{
    const double fs = sampleRate > 0.0 ? sampleRate : analysisGridRate;
    return std::max(16, static_cast<int>(std::lround(analysisFftSize * fs / analysisGridRate)));
}

BinRange ltasBinRange(double sampleRate, int band) noexcept
{
    // The edge times the size is a single-precision product, as the stored scale was made.
    const float lo = ltasBandEdgeHz(band) * static_cast<float>(analysisFftSize);
    const float hi = ltasBandEdgeHz(band + 1) * static_cast<float>(analysisFftSize);
    int first = truncBin(static_cast<double>(lo) / sampleRate);
    first = std::clamp(first, 0, maxBin);
    const int end = std::min(truncBin(static_cast<double>(hi) / sampleRate), maxBin);
    return ensureOneBin(first, end);
}

BinRange widthBinRange(double sampleRate, int band) noexcept
{
    int first = truncBin(static_cast<double>(widthBandEdgesHz[band]) * analysisFftSize / sampleRate);
    if (first < 1)
        first = 0;
    first = std::min(first, maxBin);
    const int end = std::min(
        truncBin(static_cast<double>(widthBandEdgesHz[band + 1]) * analysisFftSize / sampleRate), maxBin);
    return ensureOneBin(first, end);
}

BinRange delayBinRange(double sampleRate) noexcept
{
    return phaseBand(sampleRate, 300.0);
}

BinRange transientBinRange(double sampleRate) noexcept
{
    return phaseBand(sampleRate, 250.0);
}

int octaveBandOfBin(double sampleRate, int bin) noexcept
{
    if (bin < 1 || bin > maxBin)
        return -1;
    const float f =
        static_cast<float>(sampleRate) * static_cast<float>(bin) / static_cast<float>(analysisFftSize);
    for (int o = 0; o < numOctaveBands; ++o)
        if (f >= octaveBandEdgesHz[o] && f < octaveBandEdgesHz[o + 1])
            return o;
    return -1;
}

int fineFftOrder(double sampleRate) noexcept
{
    return 13 + (sampleRate > 60000.0 ? 1 : 0) + (sampleRate > 120000.0 ? 1 : 0);
}

FineBand fineBand(double sampleRate, int fftSize, int band) noexcept
{
    const float n = static_cast<float>(fftSize);
    const double loPos = static_cast<double>(fineBandEdgeHz(band) * n) / sampleRate;
    const double hiPos = static_cast<double>(fineBandEdgeHz(band + 1) * n) / sampleRate;
    const int half = fftSize / 2;
    FineBand b;
    // Both edges round up, so neighbouring bands meet without sharing a bin. Edges at 10.2 and
    // 10.8 give first = end = 11, an empty range, and only the centre, about 10.5, is usable. The
    // centre stays just below the last bin so that interpolation has a bin above it.
    b.first = std::clamp(static_cast<int>(std::ceil(loPos)), 1, half);
    b.end = std::clamp(static_cast<int>(std::ceil(hiPos)), 1, half + 1);
    b.centre = static_cast<float>(std::clamp(std::sqrt(loPos * hiPos), 1.0, half - 0.001));
    return b;
}
} // namespace TonequillShared
