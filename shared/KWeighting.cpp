/*
 * Designs the two K-weighting biquads, a high shelf and then a high-pass, by the bilinear
 * transform for the given sample rate.
 */
#include "KWeighting.h"

#include <cmath>

namespace TonequillShared
{
KWeightingCoefficients designKWeighting(double sampleRate) noexcept
{
    KWeightingCoefficients c;

    {
        // tan(pi * 1681.974450955533 / fs), with pi folded into the constant.
        const double k = std::tan(5284.078578647628 / sampleRate);
        const double q = 0.7071752369554196;
        const double vh = 1.5848647011308556;
        const double vb = 1.2587209302325617;
        const double a0 = 1.0 + k / q + k * k;
        // Gain is 1 at DC, where numerator and denominator both sum to 4k²/a0, and vh (about +4
        // dB) at Nyquist.
        c.shelfB[0] = (vh + vb * k / q + k * k) / a0;
        c.shelfB[1] = 2.0 * (k * k - vh) / a0;
        c.shelfB[2] = (vh - vb * k / q + k * k) / a0;
        // Division by a0 makes the leading denominator coefficient 1, so only the other two are
        // stored.
        c.shelfA[0] = 2.0 * (k * k - 1.0) / a0;
        c.shelfA[1] = (1.0 - k / q + k * k) / a0;
    }
    {
        // tan(pi * 38.13547087602444 / fs).
        const double k = std::tan(119.8061151453059 / sampleRate);
        const double q = 0.5003270373238773;
        const double a0 = 1.0 + k / q + k * k;
        // Not divided by a0, so the passband gain is a0, about 1.005 at 48 kHz.
        c.highPassB[0] = 1.0;
        c.highPassB[1] = -2.0;
        c.highPassB[2] = 1.0;
        c.highPassA[0] = 2.0 * (k * k - 1.0) / a0;
        c.highPassA[1] = (1.0 - k / q + k * k) / a0;
    }
    return c;
}
} // namespace TonequillShared
