#pragma once
// The match the master holds: the loaded reference, what Learn committed, the user's match
// settings with the session's memory of them, and what the last corrections run left.
// Message thread, except the reference, which the workers read under its lock.

#include "master/match/CorrectionPublication.h"
#include "master/match/LearnedRecords.h"
#include "master/match/MasterState.h"
#include "master/match/MatchSettings.h"
#include "master/match/UserDefaults.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class BlockLink;
class ReferenceLibrary;
struct LearnActions;
namespace MatchMath
{
struct CorrectionsResult;
}

class MatchSession
{
public:
    /** What the match reaches outside itself; every part outlives the session. */
    struct Links
    {
        /** The processor's parameters: the amounts and the smoothing live there. */
        juce::AudioProcessorValueTreeState& parameters;
        BlockLink& block;
        /** What the settings and the state consult for saved entries. */
        std::function<const ReferenceLibrary&()> library;
        std::function<bool()> learnIdle;
        /** The rate the receivers analyse at. */
        std::function<double()> renderSampleRate;
        std::function<void()> restartLevelMatch;
        /** The settings changed beyond the parameters: the host marks the project changed. */
        std::function<void()> tellHost;
    };

    /** How the match reaches the corrections: it recomputes them from its records and
        pushes them to the receivers' slots through this. Tests substitute it to see when
        the match asks, or to ask without the work. */
    class CorrectionsDriver
    {
    public:
        virtual ~CorrectionsDriver() = default;
        virtual void recompute(MatchSession& s) { s.refreshCorrections(); }
        virtual void push(const MatchSession& s, BlockLink& block) { s.writeCorrections(block); }
    };

    /** Null `corrections`: the corrections computed and pushed as the session does itself. */
    MatchSession(Links links, std::unique_ptr<CorrectionsDriver> corrections);

    // --- the loaded reference ------------------------------------------------------------
    /** Writes the loaded reference into the block's reference area. */
    void publishProfile();
    /** Whether the reference changed since it was last published. */
    bool isProfileDirty() const;
    /** The block's reference area is stale: the next tick publishes the reference. */
    void markProfileDirty();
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
        const juce::ScopedLock hold(lock);
        return read(static_cast<const Reference&>(reference));
    }
    /** Runs `edit` on the loaded reference under its lock; publishing is the caller's. */
    template <typename Edit> void editReference(Edit&& edit)
    {
        const juce::ScopedLock hold(lock);
        edit(reference);
    }
    /** A copy of the loaded reference. */
    const Reference loadedReference() const
    {
        return readReference([](const Reference& r) { return r; });
    }
    /** The library id of the loaded reference; empty without one. */
    juce::String currentMatchId() const
    {
        return readReference([](const Reference& r) { return r.libraryId; });
    }
    bool isReferenceLoaded() const;
    /** When `id` is the loaded reference, its name becomes `newName`; true then. */
    bool renameLoadedReference(const juce::String& id, const juce::String& newName);
    /** The loaded reference and its lock, for a reader off the message thread that holds
        the lock across several reads. */
    const Reference& guardedReference() const noexcept { return reference; }
    const juce::CriticalSection& referenceLock() const noexcept { return lock; }
    bool isFineMissing() const noexcept { return fineMissing.load(); }
    /** True once after the loaded reference turned out to lack fine spectra. */
    bool takeFineMissing() noexcept { return fineMissing.exchange(false); }
    /** The loaded reference lacks fine spectra, as a restored state without them says. */
    void markFineMissing() noexcept { fineMissing = true; }
    /** The fine spectra of entry `id` were measured: they replace the loaded reference's
        when it still is that entry. True when any of them is valid. */
    bool takeFine(const juce::String& id,
                  const std::array<TonequillShared::FinePrint, Reference::numGroups>& fine);
    /** True once after a restored state's reference turned out to lack drum hit levels. */
    bool takeHitsMissing() noexcept { return hitsMissing.exchange(false); }
    /** The kick, snare and cymbals hit levels of entry `id` were found: each fills the
        loaded reference's group that lacks one, while it still is that entry. True when
        any changed. */
    bool takeHitLevels(const juce::String& id, const std::array<float, 3>& hits);

    // --- the parameters ----------------------------------------------------------------
    MatchSettings::Parameters parameterValues() const;
    /** The four amount parameters at their current values. */
    CorrectionPublication::Amounts amounts() const noexcept;
    float eqSmoothing() const noexcept { return eqSmoothingValue->load(); }
    /** The weighted sum of the smoothing amounts; a change means the corrections are stale. */
    float smoothingChecksumNow() const noexcept;
    /** The smoothing checksum the corrections were last computed for. */
    float correctionsChecksum() const noexcept { return smoothingChecksum; }
    /** The weighted sum of amounts and trims that restarts the level match when it changes. */
    float levelMatchKeyNow() const noexcept;

    // --- match settings, user defaults and the match memory ------------------------------
    juce::var captureSettings() const;
    void applySettings(const juce::var& settings);
    bool hasCustomSettings() const;
    juce::var loadSavedSettings(const juce::String& id) const;
    void rememberCurrentMatch();
    /** Writes the user defaults in use into the parameters and the group settings. */
    void applyUserDefaults();
    /** Reloads the user defaults and makes them the live settings. */
    void resetSettingsToDefaults();
    const MatchSettings::Members& settingsMembers() const noexcept { return matchSettings; }
    void setSettingsMembers(const MatchSettings::Members& m) { matchSettings = m; }
    /** Changes some of the live match settings (`change` edits a copy) and leaves the rest
        as they are. */
    template <typename Change> void changeSettings(Change&& change)
    {
        auto settings = matchSettings;
        change(settings);
        matchSettings = settings;
    }
    /** Counts replacements of the whole settings, so the page knows to read them again. */
    int32_t settingsRevision() const noexcept { return settingsVersion; }
    void noteSettingsReplaced() noexcept { ++settingsVersion; }
    const UserDefaults::Values& userDefaults() const noexcept { return currentDefaults; }
    /** Sets the defaults in use; saving them is the caller's choice. */
    void setUserDefaults(const UserDefaults::Values& d) { currentDefaults = d; }
    /** The settings remembered per library entry for this session. */
    const MatchSettings::Memory& rememberedMatches() const noexcept { return matchMemory; }
    /** Remembers `settings` for entry `id` for this session, as leaving it would. */
    void rememberMatch(const juce::String& id, const juce::var& settings) { matchMemory[id] = settings; }
    /** Entry `id` is gone: nothing remembered for it stays. */
    void dropRememberedMatch(const juce::String& id) { matchMemory.erase(id); }
    /** The library entry whose settings are live; empty without one. */
    const juce::String& matchOwner() const noexcept { return memoryOwner; }
    /** The saved settings of the live entry; void without them. */
    const juce::var& liveSavedSettings() const noexcept { return savedSettings; }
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
    /** A finished learn's settings: a full learn resets them all, a relearn its group. */
    void settingsAfterLearn(const LearnActions& actions);

    // --- the plug-in state ---------------------------------------------------------------
    /** The match's part of the saved state. */
    void writeState(MasterState::Record& r) const;
    /** Takes over the match's part of a restored state. */
    void adoptState(const MasterState::Record& r);
    /** After a restore: the block shows the previous reference until it is published
        again, and the live entry's saved settings are read again. */
    void stateRestored(bool hadReference);

    // --- what Learn committed and the corrections ----------------------------------------
    /** What Learn committed; saved and restored with the plug-in state. */
    const Learned& learned() const noexcept { return learnedRecords; }
    /** Takes over `records` as what Learn committed; the corrections are the caller's. */
    void adoptLearned(const Learned& records) { learnedRecords = records; }
    /** A learn finished with `records`: they replace what was learned, the settings follow
        `actions`, the level match starts over, and the corrections are recomputed and
        pushed. */
    void commitLearn(const Learned& records, const LearnActions& actions);
    /** Drops what Learn found: no group keeps a correction and the match counts as unlearned. */
    void forgetLearned();
    /** Recomputes every group's correction from the learned records and the reference. */
    void recomputeCorrections() { corrections->recompute(*this); }
    /** The recomputation itself: first plainly, to know how large each group's curve is
        before the user's ranges and smoothing shape it; then with the user's settings. */
    void refreshCorrections();
    /** Recomputes when a smoothing amount moved since the last run; only for a learned
        match while Learn is idle. */
    void recomputeWhenSmoothingMoved();
    /** Writes the four amounts into the block's header. */
    void publishAmounts();
    /** Writes each claimed slot's correction record. */
    void pushCorrectionsToSlots() { corrections->push(*this, links.block); }
    /** The push itself: every claimed slot's correction block, written into `block`. */
    void writeCorrections(BlockLink& block) const;
    /** Takes over what one corrections run found. */
    void adoptCorrections(const MatchMath::CorrectionsResult& result);
    /** What the last corrections run left besides the corrections in the learned records. */
    const CorrectionPublication::Outputs& correctionOutputs() const noexcept { return published; }
    /** Takes over what a corrections run left, as a run would. */
    void adoptCorrectionOutputs(const CorrectionPublication::Outputs& outputs) { published = outputs; }
    bool isLowEndBalanceOn() const noexcept { return lowEndBalance; }
    void setLowEndBalance(bool on) noexcept { lowEndBalance = on; }
    /** Whether the next corrections run sets the EQ amount from the learned groups. */
    bool isAutoEqPending() const noexcept { return autoEqPending; }
    void setAutoEqPending(bool pending) noexcept { autoEqPending = pending; }
    /** The sample rate the receivers analyse at. */
    double renderSampleRate() const { return links.renderSampleRate(); }

private:
    /** One run of the corrections over the records, the reference and the settings. */
    MatchMath::CorrectionsResult computeCorrections(bool withSettings) const;
    void setParameter(const char* id, float value01);
    void settingsReplaced();
    void relearnedGroupToDefaults(int group);

    Links links;
    std::unique_ptr<CorrectionsDriver> corrections;
    std::atomic<float>* amountGlobalValue = nullptr;
    std::atomic<float>* amountEqValue = nullptr;
    std::atomic<float>* amountBalanceValue = nullptr;
    std::atomic<float>* amountWidthValue = nullptr;
    std::atomic<float>* eqSmoothingValue = nullptr;

    juce::CriticalSection lock; // recursive, priority inheritance
    // The loaded reference; guarded by `lock`, as workers read it.
    Reference reference;
    std::atomic<bool> fineMissing { false };
    std::atomic<bool> hitsMissing { false };
    bool profileDirty = false;

    int32_t settingsVersion = 0;
    MatchSettings::Members matchSettings;
    // Saved settings of the live reference, remembered matches, and the defaults in use.
    juce::var savedSettings;
    MatchSettings::Memory matchMemory;
    juce::String memoryOwner;
    UserDefaults::Values currentDefaults;

    // What Learn committed; saved and restored with the plug-in state.
    Learned learnedRecords;
    CorrectionPublication::Outputs published;
    float smoothingChecksum = 0.0f; // the corrections' checksum when they were last computed
    bool lowEndBalance = false;
    bool autoEqPending = false;

    JUCE_DECLARE_NON_COPYABLE(MatchSession)
};
