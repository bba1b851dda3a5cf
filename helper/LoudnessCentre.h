#pragma once
// The loudness centre: loudness against a target, loudness range, true peaks, elapsed
// time and counters of excursions, published into the second product's block; and the
// stereo field, a mid/side angle histogram with correlation, width, balance and level.

#include "KestrunBlocks.h"
#include "ReferenceMeter.h"

#include <array>
#include <cstdint>

namespace helper
{
class LoudnessCentre
{
public:
    ReferenceMeter meter;

    /** Clears time keeping, counters, flags and both histograms; sets the rate. */
    void prepareTimeKeeping(double sampleRate) noexcept;
    /** One block; `active` while the client wants the capture; `g` the normaliser gain in
        dB. `nowMs` is written as the update time. */
    void process(const float* const* channels, int numChannels, int frames, LoudnessCentreState& state,
                 bool active, float g, int64_t nowMs) noexcept;

private:
    void resetFully() noexcept;
    void publishRange(LoudnessCentreState& state, float g) noexcept;

    double rate = 48000.0;
    double elapsed = 0.0;
    int accumulator = 0;
    int lastWholeSecond = 0;
    uint32_t lastEpoch = 0;
    float lastTarget = -14.0f;
    bool seenState = false;
    uint32_t below = 0, above = 0, over = 0;
    bool belowFlag = false, aboveFlag = false, overFlag = false;
    uint8_t previousMeasuring = 0;
    std::array<uint64_t, GatingHistogram::bins> rangeCounts {};
    std::array<double, GatingHistogram::bins> rangeEnergies {};
};

class StereoField
{
public:
    void prepare(double sampleRate) noexcept;
    void process(const float* left, const float* right, int frames, StereoFieldState& state) noexcept;
    void publish(StereoFieldState& state) noexcept;

private:
    void clearAccumulation() noexcept;

    double rate = 44100.0;
    int publishInterval = 1764;
    int stride = 1;
    int phase = 0;
    int64_t windowLength = 88200;
    int64_t windowPosition = 88200;
    uint32_t lastReset = 0;
    bool seen = false;
    double binSums[61] {};
    float smoothed[61] {};
    double sumLL = 0, sumRR = 0, sumLR = 0;
    int64_t count = 0;
    int sincePublish = 0;
    float correlation = 0, width = 0, balance = 0;
};
} // namespace helper
