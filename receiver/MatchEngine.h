#pragma once
// The receiver's correction chain. The timer (message thread) writes the target fields and
// flags; the render thread runs process() on the track's audio in place and glides every
// stage toward its target once per block, so corrections never click.
//
// Chain order: 16-band EQ, detail filter (convolution with a dry/wet ramp), width with
// velvet-noise decorrelation and side EQ (stereo only), compressor, limiter, high- and
// low-pass, output gain with mute.

#include "MatchEngineFilters.h"
#include "PartitionedConvolution.h"
#include "shared/MeasurementRecords.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

/** RBJ peaking set from cos w0, alpha and A = 10^(gain/40). */
Biquad peakingBiquad(double cosW, double alpha, double a) noexcept;

/** A sparse velvet-noise decorrelation filter: `count` taps at `offsets` samples. */
struct VelvetTable
{
    static constexpr int maxTaps = 64;
    int32_t offsets[maxTaps] = {};
    float gains[maxTaps] = {};
    int32_t count = 0;
    float lowPassHz = 0.0f; // corner of a one-pole low-pass on the output, 0 = none
};

/** Fills `table` with `taps` taps from juce::Random(seed): tap i at
    max(t0 + (i + u) span / taps, 0.0004) s, gain exp(-t/decay) with a random sign, the gains
    then normalised to unit energy. `taps` is at most 64. Allocates nothing. */
void buildVelvetTable(VelvetTable& table, double sampleRate, int taps, int64_t seed, double t0, double span,
                      double decay) noexcept;

/** The identity of an automatic table: technique x 1000 + time at 0.1 ms resolution. */
float autoVelvetSignature(int32_t autoTech, float autoParamMs) noexcept;

class MatchEngine
{
public:
    static constexpr int numEqBands = TonequillShared::numEqBands;
    static constexpr int numWidthBands = 3;
    static constexpr int numSideEqBands = TonequillShared::numSideEqBands;
    static constexpr int numVelvetTables = 4;

    MatchEngine();
    ~MatchEngine();
    MatchEngine(const MatchEngine&) = delete;
    MatchEngine& operator=(const MatchEngine&) = delete;

    /** Not on the render thread. blockCapacity >= 16, numChannels 1 or 2. */
    void prepare(double newSampleRate, int newBlockCapacity, int newNumChannels);

    /** Render thread: runs the chain in place on the first min(channels, 2) channels.
        Allocates nothing, takes no blocking lock. */
    void process(juce::AudioBuffer<float>& buffer) noexcept;

    /** Render thread, before process(): the two channels hold one track and a silent pin.
        The width, decorrelation and side-EQ stages then glide to neutral and stay out, and
        the compressor hears the one channel. */
    void setOneChannelInput(bool one) noexcept { oneChannelInput = one; }

    /** Timer thread: offers a new detail impulse response to the render thread. Builds its
        partitioned spectra here, then spins on irLock to hand them over; what it takes out
        (a response never taken, or one the render thread is done with) is freed here,
        never on the render thread. */
    void handOverImpulseResponse(std::unique_ptr<juce::AudioBuffer<float>> ir);

    /** Fills table 3 from autoTech and autoParamMs. Render thread safe (no allocation). */
    void buildAutoVelvet() noexcept;

    /** The band function of the width stage: band buffer `band` (n samples, two channels)
        with index b; the low band writes `out`, the others add to it. */
    void processWidth(const juce::AudioBuffer<float>& band, int b, bool low, juce::AudioBuffer<float>& out,
                      int start, int n) noexcept;

    // -------------------------------------------------------------------------------------
    double sampleRate = 44100.0;
    int32_t numChannels = 2;
    bool prepared = false;
    std::atomic<bool> active { true }; // the timer's correcting flag

    PartitionedConvolution convolution;
    std::atomic<int> detailPartitionSize { 0 };    // the convolution's, for building kernels on the timer
    std::atomic<int> detailLargestPartition { 0 }; // likewise
    juce::SpinLock irLock;
    std::unique_ptr<ConvolutionKernel> pendingIr; // newest response, or one given back to be freed
    std::unique_ptr<ConvolutionKernel> currentIr; // what the render thread gives back next
    std::atomic<bool> irPending { false };
    juce::AudioBuffer<float> dryBuffer;
    int32_t blockCapacity = 512;
    float detailWet = 0.0f;
    bool convolutionPrimed = false;
    std::atomic<bool> detailActive { false };
    std::atomic<bool> mute { false };
    bool oneChannelInput = false; // render thread only

    // Targets, written whole by the timer and read once per block.
    std::atomic<float> eqTargetDb[numEqBands];
    std::atomic<float> trimTargetDb { 0.0f };
    std::atomic<float> widthGainTarget[numWidthBands];
    std::atomic<float> decorrelationTarget[numWidthBands];
    std::atomic<int32_t> widthAlgoTarget { 0 };
    std::atomic<int32_t> autoTech { 0 };
    std::atomic<float> autoParamMs { 0.0f };
    std::atomic<float> sideEqTargetDb[numSideEqBands];
    std::atomic<float> highPassTargetHz { 0.0f };      // 0 = off
    std::atomic<float> lowPassTargetHz { 0.0f };       // 0 = off
    std::atomic<float> limiterThresholdDb { 0.0f };    // -0.1 or above = off
    std::atomic<float> compressorThresholdDb { 0.0f }; // -0.1 or above = off

    double eqCos[numEqBands] = {};
    double eqAlpha[numEqBands] = {};
    // Bands from this one up lie above 0.45 of the rate (sessions below 44.1 kHz): they
    // have nothing to act on and stay at 0 dB.
    int eqBandsInRange = numEqBands;
    Biquad eqCoefficients[numEqBands];
    double eqState[2][numEqBands][2] = {};
    float eqSmoothedDb[numEqBands] = {};
    float eqDesignedDb[numEqBands] = {};

    float widthGain[numWidthBands] = { 1.0f, 1.0f, 1.0f };
    float decorrelationAmount[numWidthBands] = {};
    struct DelayLine
    {
        std::vector<float> samples;
        int32_t writeIndex = 0;
    };
    DelayLine bandDelay[numWidthBands];
    VelvetTable velvetTables[numVelvetTables];
    float autoSignature = -1.0f;
    Biquad sideEqCoefficients[numSideEqBands];
    double sideEqState[numSideEqBands][2] = {};
    float sideEqGainDb[numSideEqBands] = {};
    float sideEqDesignedDb[numSideEqBands] = {};
    bool sideEqRan = false;
    float decorrelationLowPassState[numWidthBands] = {};
    int32_t maxTapOffset = 1;
    int32_t currentWidthAlgo = 0;
    float algoFade = 1.0f;
    bool widthRan = false;   // the width stage ran in the last block and runs in the next
    float widthBlend = 0.0f; // the width stage's share of the output (0: dry, 1: its own)
    bool audioSincePrepare = false;
    static constexpr double widthFadeSeconds = 0.01;

    float limiterEnvelope = 0.0f;
    float compressorMeanSquare = 0.0f;
    float compressorReductionDb = 0.0f;

    Biquad highPassCoefficients, lowPassCoefficients;
    double filterState[2][2][2] = {};
    float currentHighPassHz = 10.0f, currentLowPassHz = 22000.0f;
    float designedHighPassHz = -1.0f, designedLowPassHz = -1.0f;
    bool highPassOn = false, lowPassOn = false;

    float outputGain = 1.0f;

    MatchEngineFilters::Crossover crossover; // the width stage's band split
    juce::AudioBuffer<float> bandBuffers[numWidthBands];

private:
    // What the timer set, read once at the start of a block, non-finite values made neutral.
    struct BlockTargets
    {
        bool active, mute, detailActive, oneChannel;
        float eqDb[numEqBands];
        float trimDb;
        float widthGain[numWidthBands];
        float decorrelation[numWidthBands];
        int32_t widthAlgo;
        float sideEqDb[numSideEqBands];
        float highPassHz, lowPassHz;
        float limiterThresholdDb, compressorThresholdDb;
    };
    BlockTargets readTargets() const noexcept;

    void processEq(juce::AudioBuffer<float>& buffer, int ch, int n, const BlockTargets& t, float c) noexcept;
    void takePendingImpulseResponse() noexcept;
    void processDetail(juce::AudioBuffer<float>& buffer, int ch, int n, const BlockTargets& t) noexcept;
    void processWidthStage(juce::AudioBuffer<float>& buffer, int n, const BlockTargets& t, float c) noexcept;
    void processSideEq(juce::AudioBuffer<float>& buffer, int n, const BlockTargets& t, float c) noexcept;
    void processCompressor(juce::AudioBuffer<float>& buffer, int ch, int n, const BlockTargets& t) noexcept;
    void processLimiter(juce::AudioBuffer<float>& buffer, int ch, int n, const BlockTargets& t) noexcept;
    void processFilters(juce::AudioBuffer<float>& buffer, int ch, int n, const BlockTargets& t,
                        float c) noexcept;
    void processOutputGain(juce::AudioBuffer<float>& buffer, int ch, int n, const BlockTargets& t) noexcept;

    double sideEqCos[numSideEqBands] = {};
    double sideEqAlpha[numSideEqBands] = {};
};
