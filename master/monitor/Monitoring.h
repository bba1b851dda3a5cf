#pragma once
// What the user hears on the master: the preview of a file before it is imported, the
// audition of one reference stem or one group, the before/after comparison with its level
// match, and the output gain. The render thread reads the stages and the shared words;
// everything else runs on the message thread, the decodes on workers of their own.

#include "master/match/LearnedRecords.h"
#include "master/monitor/AuditionStage.h"
#include "master/monitor/GainStage.h"
#include "master/monitor/PreviewStage.h"
#include "master/monitor/ReferenceAudio.h"

#include "shared/BusAnalyzer.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

class BlockLink;
class LibraryStore;
class ReferenceJob;
struct LearnRun;

class Monitoring
{
public:
    enum OutputMode : int32_t
    {
        normalOutput = 0,
        muteOutput = 1,
        auditionOutput = 2,
    };

    /** What monitoring reads from the rest of the master; every part outlives it. */
    struct Links
    {
        BlockLink& block;
        const Learned& learned;
        const LearnRun& learnRun;
        /** The loaded reference and the lock its writers hold. */
        const Reference& reference;
        const juce::CriticalSection& referenceLock;
        /** The import: the data folder, the decoder, whether it runs. */
        const ReferenceJob& importJob;
        const LibraryStore& store;
        /** Starts importing a file as a name from a start second; false when it cannot. */
        std::function<bool(const juce::File&, const juce::String&, double)> startImport;
    };

    /** The words the render thread shares with the message thread and the workers. */
    struct Words
    {
        std::atomic<int32_t> outputMode { normalOutput };
        std::atomic<bool> comparing { false };
        std::atomic<bool> levelMatchOn { true };
        std::atomic<float> levelMatchGainDb { 0.0f };
        /** The monitor meter's loudness starts over at the render thread's next block. */
        std::atomic<bool> monitorResetRequested { true };
        /** The render thread's rate; also read by workers that decode at the host rate. */
        std::atomic<double> sampleRate { 44100.0 };
    };

    /** The level match's measurement (message thread). */
    struct LevelMatch
    {
        float listenMs = 0.0f;
        float deltaDb = 0.0f;
        bool ready = false;
        float key = -1.0f; // the amounts and trims it was measured for
    };

    explicit Monitoring(Links links);
    ~Monitoring(); // stops and joins the decodes

    // --- the render thread ---------------------------------------------------------------
    /** A new rate: stem audio made for another rate would play at the wrong pitch. */
    void prepare(double sampleRate, int maximumExpectedSamplesPerBlock);
    /** Feeds the incoming mix to the monitor meter, before the mix is spread to the outputs. */
    void measure(const juce::AudioBuffer<float>& input);
    /** The preview, the audition or the mix through the output gain, in place. */
    void render(juce::AudioBuffer<float>& buffer);

    // --- the comparison and the level match ----------------------------------------------
    bool isComparing() const noexcept { return shared.comparing.load(); }
    /** true = hear the mix without corrections. Only when learned and Learn is idle. */
    void setComparison(bool before);
    /** Drops the comparison without touching the receivers: the match it compared is left. */
    void leaveComparison() noexcept { shared.comparing.exchange(false); }
    bool isLevelMatchOn() const noexcept { return shared.levelMatchOn.load(); }
    /** The level match switched as a saved state holds it, without applying anything. */
    void restoreLevelMatch(bool on) noexcept { shared.levelMatchOn = on; }
    /** Off: the gain goes back to 0 dB. On with a learned match: the comparison is applied
        again, so the gain follows what is heard. */
    void setLevelMatch(bool on);
    /** Level-match gain back to 0 dB and its measurement started over. */
    void restartLevelMatch();
    /** One timer tick of the level match. `key` sums the amounts and trims (a change starts
        over); `paused` is a host transport that stands still. */
    void runLevelMatch(float key, bool paused, const BusAnalyzer& mixMeter, int tickMs);
    /** Whether the level match has listened long enough to hold a gain. */
    bool isLevelMatchMeasured() const noexcept { return match.ready; }
    float levelMatchGain() const noexcept { return shared.levelMatchGainDb.load(); }
    OutputMode currentOutputMode() const noexcept
    {
        return static_cast<OutputMode>(shared.outputMode.load());
    }
    /** A learn starts: every monitoring stops and the level match starts over. */
    void stopForLearn();

    // --- stem auditions --------------------------------------------------------------------
    /** Mode 0 stops an audition, 1 solos group `stem` (with the groups Learn found routed
        with it), 2 plays reference stem `stem` (0..6 the groups, 7 the mix). Only when
        Learn is idle and, except to stop, a receiver is live. */
    void setAudition(int stem, int mode);
    /** Stops a reference-stem or solo audition: the output returns to the mix. */
    void stopAudition();
    /** The audition loader's last step: publishes the stem and starts playing it when the
        audition still asks for `group`. */
    bool publishAuditionStem(std::shared_ptr<const AuditionAudio> stem, int32_t group);
    /** Where audition stems come from: the current entry's "stems", else the data folder's. */
    juce::File auditionStemsDir() const;
    /** Auditions reference stem file `stem` (0..6 the groups, 7 the mix): silence while the
        decoder program decodes it, then its active passages in a loop. False when the file
        is missing. */
    bool startStemAudition(int stem);
    bool isAuditionLoading() const noexcept { return auditionLoading.load(); }
    /** Why the last stem did not play. */
    juce::String auditionMessage() const;

    // --- previews ----------------------------------------------------------------------------
    /** Decodes `file` for a preview on a worker. False when it is missing, a folder, or an
        import runs (`importRunning`). */
    bool startPreview(const juce::File& file, const juce::String& name, bool importRunning = false);
    /** Stops and forgets the preview; a previewed file inside the data folder is deleted. */
    void cancelPreview();
    /** 0 no preview, 1 decoding, 2 ready to play. */
    int previewStatus() const noexcept { return previewState.load(); }
    /** Why the last preview could not start, in the import's words for the same reason;
        empty while one decodes or plays, and once it is cancelled. */
    juce::String previewMessage() const;
    const juce::String& previewFileName() const noexcept { return previewName; }
    double previewDuration() const noexcept { return previewDurationSec.load(); }
    /** The ready preview's waveform peaks. */
    const std::array<float, 600>& previewWaveform() const noexcept { return previewPeaks; }
    /** Moves the ready preview's selection to start at `startSeconds`; a play position
        outside it jumps to its start. */
    void selectPreviewStart(double startSeconds);
    /** Plays or pauses the ready preview, from the selection's start when outside it. */
    void setPreviewPlaying(bool playing);
    /** Moves the ready preview's play position to `seconds`, kept inside the selection. */
    void seekPreview(double seconds);
    /** Imports the ready preview's selection; the preview ends and its file stays for the
        job. False when nothing is ready, the file is gone (which ends the preview) or an
        import runs. */
    bool importPreview();

    /** The timer's housekeeping: buffers the render thread let go of are freed here. */
    void collectRetired();

    // --- the parts the render thread reads -------------------------------------------------
    double renderSampleRate() const noexcept { return shared.sampleRate.load(); }
    /** The preview's play position, selection and playing flag. */
    PreviewStage& previewStage() noexcept { return preview; }
    const PreviewStage& previewStage() const noexcept { return preview; }
    /** The stem audition's stem, mode and gain. */
    AuditionStage& auditionStage() noexcept { return audition; }
    const AuditionStage& auditionStage() const noexcept { return audition; }
    /** The meter on what the comparison plays. */
    BusAnalyzer& monitorMeter() noexcept { return monitorAnalyzer; }
    Words& words() noexcept { return shared; }
    LevelMatch& levelMatchState() noexcept { return match; }

private:
    bool isLearnIdle() const noexcept;
    bool isReferenceLoaded() const;
    /** The audition worker's decode of stem `file` into `out` at `rate`. */
    ReferenceAudio::DecodeResult decodeStem(const juce::File& file, const juce::File& decoder,
                                            const juce::File& dataFolder, double rate,
                                            juce::AudioBuffer<float>& out);
    void setPreviewMessage(const juce::String& message);

    Links links;
    Words shared;
    LevelMatch match;
    BusAnalyzer monitorAnalyzer { true, true };
    GainStage gain;
    PreviewStage preview;
    AuditionStage audition;

    // The preview being decoded or played (message thread, except as noted).
    std::thread previewThread;
    juce::String previewPath, previewName;
    std::atomic<int32_t> previewState { 0 }; // 0 none, 1 decoding, 2 ready
    std::atomic<bool> previewCancel { false };
    std::array<float, 600> previewPeaks {}; // written by the worker before previewState becomes 2
    std::atomic<double> previewDurationSec { 0.0 };
    // The stem audition's decode.
    std::thread auditionThread;
    std::atomic<bool> auditionLoading { false };
    std::atomic<bool> auditionCancel { false };
    mutable juce::CriticalSection messageLock;
    juce::String lastAuditionMessage; // messageLock
    juce::String lastPreviewMessage;  // messageLock
};
