#pragma once
// The master plug-in's audio processor: one per instance on the host's mix bus. It passes
// the mix through (with preview, audition and level-match stages), measures it with two
// bus analyzers, and drives the shared block from its 300 ms timer.

#include "BlockLink.h"
#include "CorrectionPublication.h"
#include "HelperLink.h"
#include "ImportService.h"
#include "LearnDriver.h"
#include "LearnLogThrottle.h"
#include "LearnedRecords.h"
#include "LibraryIds.h"
#include "MasterState.h"
#include "MatchSettings.h"
#include "Monitoring.h"
#include "UserDefaults.h"

#include "platform/DetachedWorkers.h"
#include "platform/PageSeam.h"
#include "shared/BusAnalyzer.h"
#include "shared/MessageThreadHold.h"
#include "shared/SharedBlock.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class MasterProcessor : public juce::AudioProcessor, public juce::Timer, public juce::AsyncUpdater
{
public:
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

    bool isReferenceLoaded() const;
    /** The weighted sum of the smoothing amounts; a change means the corrections are stale. */
    float smoothingChecksumNow() const noexcept;
    /** The weighted sum of amounts and trims that restarts the level match when it changes. */
    float levelMatchKeyNow() const noexcept;

    /** Previews, auditions, the comparison, the level match and the output gain. */
    Monitoring& monitoring() noexcept { return monitor; }
    const Monitoring& monitoring() const noexcept { return monitor; }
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

    // --- the reference import and the library -------------------------------------------
    /** The import, the library on disk, the fine back-fill and the stems copy. */
    ImportService& importService() noexcept { return imports; }
    const ImportService& importService() const noexcept { return imports; }

    // --- the shared block and the audio helper (message thread) ------------------------
    /** The shared block and the operations on the receivers' slots. */
    BlockLink& blockLink() noexcept { return link; }
    const BlockLink& blockLink() const noexcept { return link; }
    /** The shared block, for reading; null while it could not be mapped. */
    const TonequillShared::State* sharedBlock() const noexcept { return link.get(); }
    /** The audio helper's captures and takes. */
    HelperLink& helperLink() noexcept { return helper; }
    const HelperLink& helperLink() const noexcept { return helper; }

    // --- Learn and the publication of the corrections (message thread) ----------------
    /** Learn: the run, its setup and the receivers it learned. */
    LearnDriver& learnDriver() noexcept { return learn; }
    const LearnDriver& learnDriver() const noexcept { return learn; }
    /** What Learn committed; saved and restored with the plug-in state. */
    const Learned& learned() const noexcept { return learnedRecords; }
    /** Drops what Learn found: no group keeps a correction and the match counts as unlearned. */
    void forgetLearned();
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

    void setParameter(const char* id, float value01);
    void settingsReplaced();
    MasterState::Record stateRecord() const;
    void adoptStateRecord(const MasterState::Record& r);
    void backfilledFine(const juce::String& id, const ImportService::FinePrints& fine);
    void settingsAfterLearn(const LearnActions& actions);
    void relearnedGroupToDefaults(int group);

    // Members in declaration order: constructed in this order, destroyed in reverse.
    juce::AudioProcessorValueTreeState parameters;
    BusAnalyzer mixAnalyzer { true, true };
    BlockLink link;
    std::atomic<float>* amountGlobalValue = nullptr;
    std::atomic<float>* amountEqValue = nullptr;
    std::atomic<float>* amountBalanceValue = nullptr;
    std::atomic<float>* amountWidthValue = nullptr;
    std::atomic<float>* eqSmoothingValue = nullptr;
    juce::CriticalSection processorLock; // recursive, priority inheritance
    // The loaded reference; guarded by processorLock, as the reference job and the fine
    // back-fill replace it from their workers.
    Reference reference;
    bool profileDirty = false;
    // The audio helper: capture status, keep-alive, take pick-up and the now-playing query.
    HelperLink helper;
    // Read by the timer while the render thread writes them.
    std::atomic<bool> hostTransportKnown { false };
    std::atomic<bool> hostPlaying { false };
    std::atomic<double> audioMs { 0.0 };
    int32_t settingsVersion = 0;
    MatchSettings::Members matchSettings;
    float smoothingChecksum = 0.0f; // the corrections' checksum when they were last computed
    // What Learn committed; saved and restored with the plug-in state.
    Learned learnedRecords;
    // Saved settings of the live reference, remembered matches, and the defaults in use.
    juce::var savedSettings;
    MatchSettings::Memory matchMemory;
    juce::String memoryOwner;
    UserDefaults::Values currentDefaults;
    // The reference import and the library; the import's completion runs on the job's
    // worker and the destructor stops the job and the back-fill before any member goes.
    ImportService imports;
    // Learn, then the monitoring, whose decodes stop before anything they read goes.
    LearnDriver learn;
    Monitoring monitor;
    // The page seam's registration: made last, left first, while every member is whole.
    std::unique_ptr<PageSeam::Registration> pageSeam;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MasterProcessor)
};
