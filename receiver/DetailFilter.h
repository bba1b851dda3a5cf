#pragma once
// The detail filter: a minimum-phase FIR whose magnitude follows the fine correction curve
// (224 log-spaced bands from 20 Hz to 20 kHz), designed on the timer thread by the cepstral
// method, and the loudness compensation that keeps a group's loudness where it was when
// its EQ and fine curve change it.

#include <shared/RealFft.h>
#include <shared/SharedBlock.h>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

class DetailFilter
{
public:
    static constexpr int numBands = TonequillShared::numFineBands;

    /** log2 of the filter length at `rate`: 14, 15 above 50 kHz, 16 above 100 kHz. */
    static int orderFor(double rate) noexcept;

    /** Designs the minimum-phase impulse response (2^order samples, one channel) whose
        magnitude in dB follows `curveDb` (band m centred at 20 x 1000^((m + 0.5)/224) Hz),
        faded to 0 dB within half an octave outside the grid. The FFT and work vectors are
        kept for the next design and rebuilt only when the order changes. */
    std::unique_ptr<juce::AudioBuffer<float>> design(const float (&curveDb)[numBands], double rate);

    double sampleRate = 48000.0;
    int32_t order = 0;
    int32_t irLength = 0;
    int32_t fftSize = 0;
    std::unique_ptr<TonequillShared::RealFft> fft;
    std::unique_ptr<TonequillShared::FftBuffer> workspace;
};

/** Whether the timer designs a new detail filter this tick, and whether the detail stage
    runs. A flat curve (every band within 0.05 dB) or an unprepared engine turns it off;
    otherwise a design is due when the curve moved by more than 0.05 dB in some band since
    the last design, or when a design was requested (the request is consumed only then). */
struct DetailDecision
{
    bool active = false;
    bool design = false;
};
DetailDecision decideDetailDesign(const float (&curveDb)[DetailFilter::numBands],
                                  const float (&lastCurveDb)[DetailFilter::numBands], bool enginePrepared,
                                  std::atomic<bool>& designRequested) noexcept;

/** The width stage as it will run, for the loudness it adds or removes: the group's
    side-to-mid power ratio as its analysis measured it, the linear side
    gain and decorrelation level per width band, and the side EQ gains. The defaults change
    nothing. */
struct WidthStageChange
{
    float sideToMidDb[TonequillShared::numWidthBands] = { -60.0f, -60.0f, -60.0f };
    // The same ratio per side-EQ band where it was measured (above -55 dB), finer than
    // the width bands; NaN where not.
    float octaveSideToMidDb[TonequillShared::numSideEqBands] = { NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN };
    float sideGain[TonequillShared::numWidthBands] = { 1.0f, 1.0f, 1.0f };
    float decorrelation[TonequillShared::numWidthBands] = {};
    float sideEqDb[TonequillShared::numSideEqBands] = {};
};

/** Power ratio (linear) by which the width stage changes a stereo signal at `hz`: the
    left and right powers add up to twice mid plus side, so a louder side is louder. */
double widthPowerRatio(const WidthStageChange& width, double hz, double rate = 0.0) noexcept;

/** How much louder, in dB, the scaled EQ gains (before their +-30 clamp), the scaled fine
    curve and the width stage make a group whose spectrum is `ltas` (28 bands) and `fineDb`
    (224 bands), on a K-weighted loudness scale. Both spectra hold the mean power of a
    band's bins, so a band's share of the loudness grows with its width. With a sample rate
    the bands respond as the engine's digital ones at that rate, without one as their analog
    prototypes. Clamped to +-12 dB; 0 when nothing was measured. */
float loudnessCompensationDb(const float (&eqGainsDb)[TonequillShared::numEqBands],
                             const float (&ltas)[TonequillShared::numLtasBands],
                             const float (&fineDb)[TonequillShared::numFineBands],
                             const float (&fineCurveDb)[TonequillShared::numFineBands],
                             const WidthStageChange& width = {}, double rate = 0.0) noexcept;
