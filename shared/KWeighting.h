#pragma once
// K-weighting of the loudness meters: a high-shelf pre-filter followed by a high-pass,
// both biquads designed for the running sample rate in double precision.

namespace TonequillShared
{
struct KWeightingCoefficients
{
    // Shelf: b0, b1, b2 and a1, a2 (a0 normalised to 1).
    double shelfB[3] {};
    double shelfA[2] {};
    // High-pass: b is 1, -2, 1 (left undivided by a0, as the reference meters do).
    double highPassB[3] {};
    double highPassA[2] {};
};

/** Designs both K-weighting stages for `sampleRate` (Hz, > 0). */
KWeightingCoefficients designKWeighting(double sampleRate) noexcept;
} // namespace TonequillShared
