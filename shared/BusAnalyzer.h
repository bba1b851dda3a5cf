#pragma once
// Stereo bus analyzer: peak and meter, K-weighted loudness (momentary, short-term,
// gated integrated, hit loudness, two loudness spreads), crest factor and, when
// spectral, the long-term spectrum, band widths, width print and fine spectrum.
//
// One thread drives an instance (a render thread or an import worker). Outputs are
// atomics written with relaxed stores, so any thread may read them between blocks;
// arrays are published element by element and readers accept neighbouring frames
// side by side. Other threads restart measurements only through the two request flags.

#include "FrameTransform.h"
#include "KWeighting.h"
#include "MeasurementRecords.h"
#include "RealFft.h"
#include "SpectrumBins.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class BusAnalyzer
{
public:
    static constexpr int maxLoudnessChannels = 8;
    /** The peak meter falls by a factor of e in this time once its input goes quiet. */
    static constexpr float meterReleaseSeconds = 0.22f;

    /** `rolling`: averages are plain means since the last reset until they start to forget
        (spectra and widths over about 8 s, the crest over about 5 s), then follow the signal;
        otherwise they are plain means since the last reset. `spectral`: also measure
        spectra and widths. */
    BusAnalyzer(bool rolling, bool spectral);
    ~BusAnalyzer();

    BusAnalyzer(const BusAnalyzer&) = delete;
    BusAnalyzer& operator=(const BusAnalyzer&) = delete;

    /** Designs the filters and sizes every buffer for the rate; restarts every loudness
        value and average. Allocates: never call it while a block is being analysed. */
    void prepare(double sampleRate, int blockSize);

    /** Analyses one block. Real-time safe: no allocation, lock or I/O. Blocks before
        the first prepare are ignored. Non-finite samples count as silence for peak,
        meter, loudness and crest; a spectral frame holding one is not analysed. */
    void processBlockAudio(const juce::AudioBuffer<float>& buffer) noexcept;

    /** Restarts crest, spectra, band widths, width print and fine spectrum. Only on the
        analysing thread; other threads set `averagesResetRequested`. */
    void resetAverages() noexcept;

    /** Restarts the peak and the histogram-based loudness values. Only on the analysing
        thread; other threads set `loudnessResetRequested`. */
    void resetLoudness() noexcept;

    // Records, filled after the last block.
    void fillStemProfile(TonequillShared::StemProfile& out) const noexcept;
    void fillWidthPrint(TonequillShared::WidthPrint& out) const noexcept;
    void fillFinePrint(TonequillShared::FinePrint& out) const noexcept;

    /** Makes the frame offsets of analyzers constructed from now on a repeatable
        sequence. Safe from any thread. */
    static void seedFrameOffsets(uint64_t seed) noexcept;

    int getFrameOffset() const noexcept { return frameOffset; }
    double getSampleRate() const noexcept { return sampleRate; }
    /** Points of the fine transform, 0 when there is none. */
    int getFineFftSize() const noexcept { return fineFft != nullptr ? fineSize : 0; }

    // Reset requests, consumed at the start of the next analysed block.
    std::atomic<bool> averagesResetRequested { false };
    std::atomic<bool> loudnessResetRequested { false };

    // Outputs (units and floors as in the measurement records).
    std::atomic<float> blockPeak { 0.0f };
    std::atomic<float> maxPeak { 0.0f };
    std::atomic<float> meterLevel { 0.0f };
    std::atomic<float> meterDb { -100.0f };
    std::atomic<float> momentaryLufs { TonequillShared::lufsFloor };
    std::atomic<float> shortTermLufs { TonequillShared::lufsFloor };
    std::atomic<float> integratedLufs { TonequillShared::lufsFloor };
    std::atomic<float> hitLufs { TonequillShared::lufsFloor };
    std::atomic<float> loudnessSpread { TonequillShared::spreadUnknown };
    std::atomic<float> recentSpread { TonequillShared::spreadUnknown };
    std::atomic<float> crestDb { TonequillShared::crestUnknown };
    std::array<std::atomic<float>, TonequillShared::numLtasBands> ltasDb;
    std::array<std::atomic<float>, TonequillShared::numWidthBands> widthDb;
    std::atomic<bool> widthPrintValid { false };
    std::array<std::atomic<float>, TonequillShared::numOctaveBands> octaveWidthDb;
    std::atomic<float> sideCoherence { 0.0f };
    std::atomic<float> delayMs { 0.0f };
    std::atomic<float> delayCorrelation { 0.0f };
    std::atomic<float> tailWidthDb { 0.0f };
    std::array<std::atomic<float>, TonequillShared::numFineBands> fineDb;
    std::atomic<uint32_t> lastActiveMs { 0 };

private:
    static constexpr int ringLength = 30;      // 100 ms sub-blocks in the 3 s window
    static constexpr int histogramBins = 1000; // 0.1 LU bins over -70..+30 LUFS
    static constexpr int momentaryRingLength = 100;

    struct ChannelFilter
    {
        double shelf1 = 0.0, shelf2 = 0.0, highPass1 = 0.0, highPass2 = 0.0;
        double energy = 0.0; // K-weighted energy of the current sub-block
    };

    struct FineBandEntry
    {
        int first = 1;
        int end = 2;
        float centre = 1.0f;
    };

    // Loudness
    template <int NumCh>
    static void kWeightChannels(const TonequillShared::KWeightingCoefficients& kw, ChannelFilter* f,
                                const float* const* data, int start, int count, double& sq,
                                double& pk) noexcept;
    void filterSegment(const float* const* channels, int start, int count, int numChannels,
                       double& segmentPeak) noexcept;
    void endSubBlock() noexcept;
    void updateHistogramValues() noexcept;
    void updateRecentSpread() noexcept;

    // Spectra
    void processSpectral(const float* const* channels, int numSamples, int numChannels) noexcept;
    void analyseFineFrame(int channelsUsed) noexcept;
    void analyseFrame(int channelsUsed) noexcept;
    void updateWidthPrint() noexcept;
    void publishWidthPrint() noexcept;
    void measureDelay() noexcept;
    void prepareSpectral();
    void resetSpectralAverages() noexcept;
    void resetWidths() noexcept;
    /** Before a block whose channel count differs from the last one's (a track that turns
        mono or stereo): channels coming into use start from silence, the frames holding
        both kinds of block are left out, and the widths restart when it turns mono. */
    void followChannelCount(int channels) noexcept;

    bool rolling;
    bool spectral;
    double sampleRate = 44100.0;
    int frameOffset = 0;

    TonequillShared::KWeightingCoefficients kw;
    std::array<ChannelFilter, maxLoudnessChannels> filters {};
    int subBlockLength = 4410;
    int subBlockPos = 0;
    int completedSubBlocks = 0;
    int ringIndex = 0;
    int channelsInUse = 0;
    std::array<std::array<double, ringLength>, maxLoudnessChannels> ring {};
    std::array<uint64_t, histogramBins> histCount {};
    std::array<double, histogramBins> histEnergy {};
    std::array<float, momentaryRingLength> momentaryRing {};
    int momentaryIndex = 0;
    int momentaryFill = 0;
    int spreadCounter = 0;
    double crestSq = 0.0, crestPk = 0.0, crestAverage = 0.0;
    uint64_t crestCount = 0;

    // Spectrum frames: as long as 2048 samples at 44.1 kHz, read on that rate's bins
    std::unique_ptr<TonequillShared::RealFft> frameFft; // 2048 points, for the delay search
    std::unique_ptr<TonequillShared::FrameTransform> frameTransform;
    int frameSize = TonequillShared::analysisFftSize;
    std::vector<float> window;
    std::vector<float> frameL, frameR;
    int framePos = 0;
    bool staleFrame = false; // the frame being filled began before the last restart
    std::unique_ptr<TonequillShared::FftBuffer> delayBuf;
    std::vector<std::complex<float>> binsL, binsR;
    std::vector<float> framePower;
    std::array<TonequillShared::BinRange, TonequillShared::numLtasBands> ltasBins {};
    std::vector<int8_t> octaveOfBin, widthOfBin;
    TonequillShared::BinRange delayBins, transientBins;
    float delayNormaliser = 1.0f;

    std::array<double, TonequillShared::numLtasBands> ltasAverage {};
    uint64_t frameCount = 0;
    std::array<double, TonequillShared::numWidthBands> widthMidAverage {}, widthSideAverage {};
    uint64_t stereoFrameCount = 0;
    std::array<double, TonequillShared::numOctaveBands> octMidAverage {}, octSideAverage {},
        octCrossAverage {};
    std::vector<double> phaseCos, phaseSin;
    double attackMid = 0.0, attackSide = 0.0, decayMid = 0.0, decaySide = 0.0;
    double previousMid = -1.0;
    uint64_t widthPrintCount = 0;

    // Fine frames
    std::unique_ptr<TonequillShared::RealFft> fineFft;
    int fineSize = 0;
    std::vector<float> fineWindow;
    std::vector<float> ringL, ringR;
    int fineFill = 0;
    int staleFineSamples = 0; // samples in the ring from before the last restart
    std::unique_ptr<TonequillShared::FftBuffer> fineBuf;
    std::vector<float> finePower;
    std::array<FineBandEntry, TonequillShared::numFineBands> fineBands {};
    std::array<double, TonequillShared::numFineBands> fineAverage {};
    uint64_t fineCount = 0;

    bool prepared = false;
};
