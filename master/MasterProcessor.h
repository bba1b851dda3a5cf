#pragma once
// The master plug-in's audio processor: one per instance on the host's mix bus. It passes
// the mix through (with preview, audition and level-match stages), measures it with two
// bus analyzers, and drives the shared block from its 300 ms timer.

#include "AudioHelperClient.h"
#include "AuditionStage.h"
#include "CorrectionPublication.h"
#include "GainStage.h"
#include "Learn.h"
#include "LearnLogThrottle.h"
#include "LearnedRecords.h"
#include "LibraryIds.h"
#include "LibraryStore.h"
#include "MasterState.h"
#include "MatchSettings.h"
#include "PreviewStage.h"
#include "ReferenceJob.h"
#include "ReferenceStore.h"
#include "StemsMirror.h"
#include "UserDefaults.h"

#include "platform/DetachedWorkers.h"
#include "platform/Folders.h"
#include "shared/BusAnalyzer.h"
#include "shared/MessageThreadHold.h"
#include "shared/SharedBlock.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

class MasterProcessor : public juce::AudioProcessor, public juce::Timer, public juce::AsyncUpdater
{
public:
    using AuditionAudio = ::AuditionAudio;

    enum OutputMode : int32_t
    {
        normalOutput = 0,
        muteOutput = 1,
        auditionOutput = 2,
    };

    static constexpr int timerIntervalMs = 300;
    static constexpr int numGroups = TonequillShared::numStemGroups;

    /** Null arguments: the corrections as CorrectionPublication computes and pushes them,
        the audio helper client in the system's environment, and the process's learn-log
        throttle. */
    explicit MasterProcessor(std::unique_ptr<CorrectionPublication::Driver> corrections = nullptr,
                             std::unique_ptr<AudioHelperClient::Environment> helperEnvironment = nullptr,
                             Learn::LogThrottle* learnLog = nullptr);
    ~MasterProcessor() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // --- juce::AudioProcessor ---------------------------------------------------------
    const juce::String getName() const override { return "Tonequill Master"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // --- juce::Timer, juce::AsyncUpdater ------------------------------------------------
    void timerCallback() override;
    void handleAsyncUpdate() override;

    // --- operations of the shell and the timer (message thread) -----------------------
    /** Writes the loaded reference into the block's reference area. */
    void publishProfile();
    /** Makes `r` the loaded reference; the next tick publishes it to the receivers and
        starts the fine back-fill when `r` lacks fine spectra. */
    void adoptReference(const Reference& r);
    /** Makes `r` the loaded reference and marks it for publishing; a missing fine spectrum
        is the caller's to measure. */
    void replaceReference(const Reference& r);
    /** No reference is loaded: its name, id and profiles are cleared and published. */
    void unloadReference();
    /** Runs `read` on the loaded reference while the workers cannot replace it. */
    template <typename Read> auto readReference(Read&& read) const
    {
        const juce::ScopedLock lock(processorLock);
        return read(static_cast<const Reference&>(reference));
    }
    /** The library id of the loaded reference; empty without one. */
    juce::String currentMatchId() const
    {
        return readReference([](const Reference& r) { return r.libraryId; });
    }
    /** When `id` is the loaded reference, its name becomes `newName`; true then. */
    bool renameLoadedReference(const juce::String& id, const juce::String& newName);
    /** true = hear the mix without corrections. Only when learned and Learn is idle. */
    void setComparison(bool before);
    /** -2 mutes every claimed slot, any other value unmutes them. */
    void muteReceivers(int mode);
    /** Claimed slot i is unmuted exactly when bit i of slotMask is set. */
    void muteAllExcept(uint32_t slotMask);
    /** "slot:owner:stem;" for every live slot, in slot order; empty without a block. */
    juce::String receiverSignature() const;
    /** Whether a live receiver carries one of the stem groups. */
    bool hasLiveReceiver() const;
    /** Mode 0 stops an audition, 1 solos group `stem` (with the groups Learn found routed
        with it), 2 plays reference stem `stem` (0..6 the groups, 7 the mix). Only when
        Learn is idle and, except to stop, a receiver is live. */
    void setAudition(int stem, int mode);
    /** Stops a reference-stem or solo audition: the output returns to the mix. */
    void stopAudition();
    /** Level-match gain back to 0 dB and its measurement started over. */
    void restartLevelMatch();
    /** The audition loader's last step: publishes the stem and starts playing it when the
        audition still asks for `group`. */
    bool publishAuditionStem(std::shared_ptr<const AuditionAudio> stem, int32_t group);
    /** The folder of the reference library. */
    juce::File libraryDir() const { return store->libraryDir(); }
    /** The reference job's completion, on its worker: stores an ok result through
        `referenceStore`, then sets the import message and clears the import name. True
        when the result was stored. */
    bool referenceJobCompleted(const ReferenceJob::Result& result, const juce::File& jobFolder);
    /** The reference import: whether it runs, its stage and progress, where its tools are. */
    const ReferenceJob& importJob() const noexcept { return referenceJob; }
    /** Starts importing `file` as `name` from `startSeconds` (negative: the whole file).
        False when an import already runs or the job cannot start. */
    bool startImport(const juce::File& file, const juce::String& name, double startSeconds);
    /** Stops the import and waits for its worker. */
    void stopImport() { referenceJob.stop(); }
    /** Asks the import to stop; its worker finishes with "Cancelled" by itself. */
    void cancelImport() { referenceJob.cancel(); }
    struct ImportNotes
    {
        juce::String message; // the last job's outcome
        juce::String name;    // what the running import is called
    };
    ImportNotes importNotes() const;

    bool isLearnIdle() const noexcept { return learnRun.idle(); }
    bool isReferenceLoaded() const;
    /** The weighted sum of the smoothing amounts; a change means the corrections are stale. */
    float smoothingChecksumNow() const noexcept;
    /** The weighted sum of amounts and trims that restarts the level match when it changes. */
    float levelMatchKeyNow() const noexcept;

    // --- the comparison, the level match and what the output plays --------------------
    bool isComparing() const noexcept { return comparing.load(); }
    bool isLevelMatchOn() const noexcept { return levelMatch.load(); }
    /** Off: the gain goes back to 0 dB. On with a learned match: the comparison is applied
        again, so the gain follows what is heard. */
    void setLevelMatch(bool on);
    /** Drops the comparison without touching the receivers: the match it compared is left. */
    void leaveComparison() noexcept { comparing.exchange(false); }
    /** Whether the level match has listened long enough to hold a gain. */
    bool isLevelMatchMeasured() const noexcept { return levelMatchReady; }
    float levelMatchGain() const noexcept { return levelMatchGainDb.load(); }
    OutputMode currentOutputMode() const noexcept { return static_cast<OutputMode>(outputMode.load()); }
    /** The analyzer on the incoming mix; its readings are atomics the render thread writes. */
    const BusAnalyzer& mixMeter() const noexcept { return mixAnalyzer; }
    /** A property saved with the plug-in's state (the page's own state, for example). */
    juce::var stateProperty(const juce::Identifier& key) const { return parameters.state.getProperty(key); }
    void setStateProperty(const juce::Identifier& key, const juce::var& value)
    {
        parameters.state.setProperty(key, value, nullptr);
    }

    // --- match settings, user defaults and the match memory (message thread) ----------
    juce::var captureSettings() const;
    void applySettings(const juce::var& settings);
    bool hasCustomSettings() const;
    juce::var loadSavedSettings(const juce::String& id) const;
    void rememberCurrentMatch();
    /** Writes `currentDefaults` into the parameters and the group settings. */
    void applyUserDefaults();
    /** Reloads the user defaults and makes them the live settings. */
    void resetSettingsToDefaults();
    MatchSettings::Parameters parameterValues() const;
    const MatchSettings::Members& settingsMembers() const noexcept { return matchSettings; }
    void setSettingsMembers(const MatchSettings::Members& m) { matchSettings = m; }
    /** Counts replacements of the whole settings, so the page knows to read them again. */
    int32_t settingsRevision() const noexcept { return settingsVersion; }
    void noteSettingsReplaced() noexcept { ++settingsVersion; }
    const UserDefaults::Values& userDefaults() const noexcept { return currentDefaults; }
    /** Sets the defaults in use; saving them is the caller's choice. */
    void setUserDefaults(const UserDefaults::Values& d) { currentDefaults = d; }
    /** The settings remembered per library entry for this session. */
    const MatchSettings::Memory& rememberedMatches() const noexcept { return matchMemory; }
    /** The library entry whose settings are live; empty without one. */
    const juce::String& matchOwner() const noexcept { return memoryOwner; }
    /** Makes entry `id` own the live settings: its remembered settings, else those saved
        with it, else the defaults. */
    void enterMatch(const juce::String& id);
    /** No entry owns the live settings any more. */
    void releaseMatch();
    /** The live match was just saved as entry `id`, named `name`, with `settings`: the
        loaded reference becomes that entry. */
    void matchSavedAs(const juce::String& id, const juce::String& name, const juce::var& settings);
    /** Forgets the settings remembered for `id`; for the live entry, its saved settings (or
        the defaults) come back. */
    void forgetMatchSettings(const juce::String& id);

    // --- the reference library's services ----------------------------------------------
    std::vector<LibraryEntry> getLibraryEntries() const { return library->getLibraryEntries(); }
    /** The library on disk. */
    LibraryStore& libraryStore() const noexcept { return *store; }
    /** What the state and the settings consult: the store itself unless a test replaces it. */
    const ReferenceLibrary& referenceLibrary() const noexcept { return *library; }
    void fillHitLevels(const juce::String& id, TonequillShared::StemProfile* stems)
    {
        library->fillHitLevels(id, stems);
    }
    void setReferenceLibrary(std::shared_ptr<ReferenceLibrary> l) { library = std::move(l); }
    juce::String uniqueLibraryName(const juce::String& name, const juce::String& excludeId) const
    {
        return store->uniqueLibraryName(name, excludeId);
    }
    /** Deletes user entry `id` and the settings remembered for it; other ids are left alone. */
    void deleteUserEntry(const juce::String& id);
    /** Measures the missing fine spectra of user entry `libraryId` on a worker. */
    void startFineBackfill(const juce::String& libraryId);
    /** Makes the data folder's "stems" a copy of `entryStems` (none: absent), on the one
        serial worker; the latest request wins. */
    void mirrorStems(const juce::File& entryStems) { stemsMirror.request(entryStems); }

    // --- previews and stem auditions (message thread) -----------------------------------
    /** Decodes `file` for a preview on a worker. False when it is missing, a folder, or an
        import runs (`importRunning`). */
    bool startPreview(const juce::File& file, const juce::String& name, bool importRunning = false);
    /** Stops and forgets the preview; a previewed file inside the data folder is deleted. */
    void cancelPreview();
    /** The preview's play position, selection and playing flag (atomics of the render thread). */
    const PreviewStage& previewStage() const noexcept { return preview; }
    /** 0 no preview, 1 decoding, 2 ready to play. */
    int previewStatus() const noexcept { return previewState.load(); }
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
        job. False when nothing is ready, the file is gone or an import runs. */
    bool importPreview();
    /** The render thread's rate. */
    double renderSampleRate() const noexcept { return currentSampleRate.load(); }
    /** The stem audition's stem, mode and gain (atomics of the render thread). */
    const AuditionStage& auditionStage() const noexcept { return audition; }
    bool isAuditionLoading() const noexcept { return auditionLoading.load(); }
    /** Where audition stems come from: the current entry's "stems", else the data folder's. */
    juce::File auditionStemsDir() const;
    /** Auditions reference stem file `stem` (0..6 the groups, 7 the mix): silence while it
        decodes, then its active passages in a loop. False when the file is missing. */
    bool startStemAudition(int stem);

    // --- the audio helper's capture and the shared block (message thread) --------------
    /** Asks the audio helper for a take of at most `seconds` (5..60). */
    void startCapture(int seconds);
    void stopCapture();
    /** Cancels a take and holds back the helper's late answers for a while. */
    void cancelCapture();
    /** Forgets the take on offer; `deleteFile` removes its file too. */
    void forgetTake(bool deleteFile);
    juce::String pendingTakePath() const
    {
        return juce::String::fromUTF8(audioHelper.pendingCapturePath.c_str());
    }
    juce::String pendingTakeName() const
    {
        return juce::String::fromUTF8(audioHelper.pendingCaptureName.c_str());
    }
    /** The capture area as the helper client saw it at its last tick. */
    CaptureStatus captureStatus() const { return audioHelper.captureClient.read(); }
    /** The capture area as it stands now. */
    CaptureStatus captureAreaNow() const;
    /** Keeps the helper's record monitor running for three more seconds. */
    void pingRecordMonitor();
    /** The shared block, for reading; null while it could not be mapped. */
    const TonequillShared::State* sharedBlock() const noexcept { return block; }
    /** Pins the receiver in `slot` to `stem` (-1 automatic, 0..6 a group, 7). */
    void assignReceiver(int slot, int stem);
    /** Tells the receivers that no correction is active. */
    void clearCorrectionsActive();

    // --- Learn and the publication of the corrections (message thread) ----------------
    /** -1 learns every group; 0..6 relearns that group. Only when Learn is idle. */
    void startLearn(int group);
    /** Stops a running learn, keeping what was measured. */
    void cancelLearn();
    /** One step of a running learn over the rendered time since the last. */
    void advanceLearn();
    /** What Learn committed; saved and restored with the plug-in state. */
    const Learned& learned() const noexcept { return learnedRecords; }
    /** The running or last learn: its phase, progress and messages. */
    const LearnRun& learnProgress() const noexcept { return learnRun; }
    /** Drops what Learn found: no group keeps a correction and the match counts as unlearned. */
    void forgetLearned();
    /** Whether the receivers changed since the last learn. */
    bool isLearnStale() const;
    /** The setup the user gave before Learn: drum mode (0 one kit, 1 separate drums) and the
        mask of absent groups. A new setup needs confirming again. */
    void configureSetup(int drumMode, int absentMask);
    /** Accepts the setup and clears Learn's last message. */
    void confirmSetup();
    bool isSetupConfirmed() const noexcept { return setupAccepted.load(); }
    int setupDrumMode() const noexcept { return setupDrums.load(); }
    int setupAbsentMask() const noexcept { return setupAbsent.load(); }
    /** Recomputes every group's correction from the learned records and the reference. */
    void recomputeCorrections() { corrections->recompute(*this); }
    /** Writes each claimed slot's correction record. */
    void pushCorrectionsToSlots() { corrections->push(*this); }
    /** The page's cheap path: recomputes when a smoothing amount moved, refreshes the
        header's amounts and publishes. */
    void refreshCorrections();
    /** What the last corrections run left besides the corrections in the learned records. */
    const CorrectionPublication::Outputs& correctionOutputs() const noexcept { return published; }
    bool isLowEndBalanceOn() const noexcept { return lowEndBalance; }
    void setLowEndBalance(bool on) noexcept { lowEndBalance = on; }
    /** Whether the next corrections run sets the EQ amount from the learned groups. */
    bool isAutoEqPending() const noexcept { return autoEqPending; }
    void setAutoEqPending(bool pending) noexcept { autoEqPending = pending; }

private:
    // The corrections run writes the learned corrections, its outputs, the amounts and the
    // block in one pass: the processor's own work, kept in a file of its own.
    friend class CorrectionPublication;
    friend struct MasterProcessorTestAccess; // the tests' window, defined by the tests

    TonequillShared::MessageThreadHold messageThreadHold; // first: destroyed last
    std::unique_ptr<CorrectionPublication::Driver> corrections;
    CorrectionPublication::Outputs published;
    bool lowEndBalance = false;
    bool autoEqPending = false;
    // The last instance to go waits for the page's detached workers (audio-access repairs).
    tq::platform::DetachedWorkers::Holder detachedWorkers;

    void mapBlock();
    void setParameter(const char* id, float value01);
    void settingsReplaced();
    MasterState::Record stateRecord() const;
    void adoptStateRecord(const MasterState::Record& r);
    void runLevelMatch();
    void pickUpFineBackfill();
    LearnInput readLearnInput(float dtMs) const;
    void carryOut(const LearnActions& actions);
    void finishLearn(const LearnActions& actions);
    void relearnedGroupToDefaults(int group);

    // Members in declaration order: constructed in this order, destroyed in reverse.
    juce::AudioProcessorValueTreeState parameters;
    BusAnalyzer mixAnalyzer { true, true };
    TonequillShared::State* block = nullptr;
    std::atomic<float>* amountGlobalValue = nullptr;
    std::atomic<float>* amountEqValue = nullptr;
    std::atomic<float>* amountBalanceValue = nullptr;
    std::atomic<float>* amountWidthValue = nullptr;
    std::atomic<float>* eqSmoothingValue = nullptr;
    juce::CriticalSection processorLock; // recursive, priority inheritance
    juce::String importName;
    // The loaded reference; guarded by processorLock, as the reference job and the fine
    // back-fill replace it from their workers.
    Reference reference;
    std::thread fineBackfillThread;
    std::atomic<bool> fineBackfillStop { false };
    std::atomic<bool> fineBackfillDone { false };
    std::atomic<bool> fineMissing { false };
    juce::String fineBackfillId;
    bool profileDirty = false;
    juce::String lastJobMessage;
    // The audio helper: capture status, keep-alive, take pick-up and the now-playing query.
    AudioHelperClient audioHelper;
    Learn::LogThrottle& learnLogThrottle;
    PreviewStage preview;
    std::thread previewThread;
    std::atomic<int32_t> setupDrums { 0 };
    std::atomic<int32_t> setupAbsent { 0 };
    std::atomic<bool> setupAccepted { false };
    std::atomic<bool> comparing { false };
    std::atomic<bool> levelMatch { true };
    // Read by the timer while the render thread writes them.
    std::atomic<bool> hostTransportKnown { false };
    std::atomic<bool> hostPlaying { false };
    std::atomic<double> audioMs { 0.0 };
    double lastAudioMs = 0.0;
    std::atomic<float> levelMatchGainDb { 0.0f };
    float levelMatchListenMs = 0.0f;
    float levelMatchDeltaDb = 0.0f;
    bool levelMatchReady = false;
    float levelMatchKey = -1.0f;
    int32_t signatureDelayTicks = 0;
    BusAnalyzer monitorAnalyzer { true, true };
    std::atomic<bool> monitorResetRequested { true };
    int32_t settingsVersion = 0;
    MatchSettings::Members matchSettings;
    float smoothingChecksum = 0.0f; // the corrections' checksum when they were last computed
    juce::String learnedSignature;
    AuditionStage audition;
    std::thread auditionThread;
    std::atomic<int32_t> outputMode { normalOutput };
    GainStage gain;
    /** The render thread's time base; also read by workers that decode at the host rate. */
    std::atomic<double> currentSampleRate { 44100.0 };
    // What Learn committed; saved and restored with the plug-in state.
    Learned learnedRecords;
    // Saved settings of the live reference, remembered matches, and the defaults in use.
    juce::var savedSettings;
    MatchSettings::Memory matchMemory;
    juce::String memoryOwner;
    UserDefaults::Values currentDefaults;
    // The library on disk; `library` is what the state and the settings consult (the store
    // itself unless a test replaces it).
    // A refused data folder is empty: its folders are then no folder at all, never one below "/".
    static juce::File dataChild(const char* name)
    {
        const auto& data = tq::platform::processDataFolder();
        return data.empty() ? juce::File()
                            : juce::File(juce::String::fromUTF8(data.c_str())).getChildFile(name);
    }
    std::shared_ptr<LibraryStore> store =
        std::make_shared<LibraryStore>(dataChild("library"), StemMeasure::standard());
    std::shared_ptr<ReferenceLibrary> library = store;
    StemsMirror stemsMirror { dataChild("stems") };
    // The preview being decoded or played (message thread, except as noted).
    juce::String previewPath, previewName;
    std::atomic<int32_t> previewState { 0 }; // 0 none, 1 decoding, 2 ready
    std::atomic<bool> previewCancel { false };
    std::array<float, 600> previewPeaks {}; // written by the worker before previewState becomes 2
    std::atomic<double> previewDurationSec { 0.0 };
    // The stem audition's decode.
    std::atomic<bool> auditionLoading { false };
    std::atomic<bool> auditionCancel { false };
    juce::String auditionMessage; // why the last stem did not play; processorLock
    // A running learn's state, and what the corrections driver left besides the corrections.
    LearnRun learnRun;
    // The reference import and where its entries go; the completion runs on the job's
    // worker and the destructor stops the job before any member goes.
    std::shared_ptr<ReferenceStore> referenceStore;
    ReferenceJob referenceJob;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MasterProcessor)
};
