#pragma once
// How the analyzer's frequency bands map onto FFT bins. Pure functions of the sample
// rate, so the tables can be checked without running an analyzer.

namespace TonequillShared
{
inline constexpr int analysisFftOrder = 11;
inline constexpr int analysisFftSize = 1 << analysisFftOrder; // 2048-point frames
inline constexpr int analysisNumBins = analysisFftSize / 2 + 1;

/** The long-term spectrum, the width bands and the width print are measured on the bins a
    2048-point frame has at this rate, whatever the session's: references are measured at
    it, and a band compares with theirs only when it reads the same frequencies. Every bin
    table below is built at this rate for the analyzer's frames. */
inline constexpr double analysisGridRate = 44100.0;

/** Samples in an analysis frame at `sampleRate`: as long as 2048 samples at 44.1 kHz. */
int analysisFrameLength(double sampleRate) noexcept;

/** Bins [first, end) of a band; end > first always. */
struct BinRange
{
    int first = 0;
    int end = 1;
};

/** Bins of long-term spectrum band b (0..27) in a 2048-point transform at `sampleRate`. */
BinRange ltasBinRange(double sampleRate, int band) noexcept;

/** Bins of width band j (0..2) before the overlap rule (bin 0 is never in a band). */
BinRange widthBinRange(double sampleRate, int band) noexcept;

/** Bins whose inter-channel phase feeds the delay search (300 Hz to 8 kHz). */
BinRange delayBinRange(double sampleRate) noexcept;

/** Bins whose power tells rising from decaying frames (250 Hz to 8 kHz). */
BinRange transientBinRange(double sampleRate) noexcept;

/** Octave band (0..7) of bin k of a 2048-point transform, -1 for none. */
int octaveBandOfBin(double sampleRate, int bin) noexcept;

/** Order of the fine transform: 13, one more above 60 kHz and one more above 120 kHz. */
int fineFftOrder(double sampleRate) noexcept;

/** Fine band i (0..223) in a transform of fftSize points. Bands narrower than two
    bins are read at `centre` by interpolation, wider ones averaged over [first, end). */
struct FineBand
{
    int first = 1;
    int end = 2;
    float centre = 1.0f;
};
FineBand fineBand(double sampleRate, int fftSize, int band) noexcept;
} // namespace TonequillShared
