/*
 * Holds one match: the loaded reference, the learned records, the settings and the corrections
 * computed from them. Loading a match, applying settings or finishing a learn updates these
 * members and then recomputes; refreshCorrections() runs the computation, adoptCorrections()
 * stores its result and writeCorrections() hands it to the block. The reference is shared between
 * threads and is touched here only under the lock, while settings and match memory are used
 * without it. Settings edited under one match are remembered by its id, so they return when that
 * match is entered again.
 */
#include "master/match/MatchSession.h"

#include "master/library/LibraryStore.h"
#include "master/link/BlockLink.h"
#include "master/match/AutoEq.h"
#include "master/match/Corrections.h"
#include "master/match/Learn.h"

#include "shared/ParameterIds.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr const auto& parameterIds = TonequillShared::ParameterIds::master;
constexpr int numGroups = TonequillShared::numStemGroups;
} // namespace

// A null driver is replaced by a default one, so corrections always points to an object.
MatchSession::MatchSession(Links l, std::unique_ptr<CorrectionsDriver> driver)
    : links(std::move(l)),
      corrections(driver != nullptr ? std::move(driver) : std::make_unique<CorrectionsDriver>())
{
    namespace Ids = TonequillShared::ParameterIds;
    // These pointers are looked up once so that later reads are plain atomic loads. They are
    // dereferenced without a check, so the five ids must exist in the parameter tree, and the tree
    // must outlive this object.
    amountGlobalValue = links.parameters.getRawParameterValue(Ids::amountGlobal);
    amountEqValue = links.parameters.getRawParameterValue(Ids::amountEq);
    amountBalanceValue = links.parameters.getRawParameterValue(Ids::amountBalance);
    amountWidthValue = links.parameters.getRawParameterValue(Ids::amountWidth);
    eqSmoothingValue = links.parameters.getRawParameterValue(Ids::eqSmoothing);
}

// --- the loaded reference -------------------------------------------------------------------

void MatchSession::publishProfile()
{
    // Without a block the dirty flag stays set, so the profile can still be published once there
    // is one.
    if (links.block.get() == nullptr)
        return;
    const juce::ScopedLock hold(lock);
    // Entry 0 of profile goes out separately, and group g sits at entry g + 1. The cast views the
    // entries from 1 on as one array of numGroups, so profile must stay contiguous and hold at
    // least numGroups + 1 entries.
    const auto& stems =
        *reinterpret_cast<const TonequillShared::StemProfile(*)[numGroups]>(&reference.profile[1]);
    TonequillShared::publishReference(*links.block.get(), reference.profile[0], stems, reference.loaded,
                                      reference.name.toStdString());
    // Cleared under the same lock as the read above, so a change from another thread comes either
    // before the publish or after this line and is not lost.
    profileDirty = false;
}

bool MatchSession::isProfileDirty() const
{
    const juce::ScopedLock hold(lock);
    return profileDirty;
}

void MatchSession::markProfileDirty()
{
    const juce::ScopedLock hold(lock);
    profileDirty = true;
}

void MatchSession::adoptReference(const Reference& r)
{
    const juce::ScopedLock hold(lock);
    reference = r;
    fineMissing = r.fineMissing;
    profileDirty = true;
}

// Unlike adoptReference(), this leaves the session's fineMissing flag as it was.
void MatchSession::replaceReference(const Reference& r)
{
    const juce::ScopedLock hold(lock);
    reference = r;
    profileDirty = true;
}

void MatchSession::unloadReference()
{
    const juce::ScopedLock hold(lock);
    reference.loaded = false;
    reference.name = {};
    reference.libraryId = {};
    // The profiles are emptied as well, because publishProfile() sends them even when nothing is
    // loaded.
    for (auto& profile : reference.profile)
        profile = {};
    profileDirty = true;
}

bool MatchSession::isReferenceLoaded() const
{
    const juce::ScopedLock hold(lock);
    return reference.loaded;
}

bool MatchSession::renameLoadedReference(const juce::String& id, const juce::String& newName)
{
    const juce::ScopedLock hold(lock);
    if (id != reference.libraryId)
        return false;
    reference.name = newName;
    return true;
}

bool MatchSession::takeFine(const juce::String& id,
                            const std::array<TonequillShared::FinePrint, Reference::numGroups>& fine)
{
    const juce::ScopedLock hold(lock);
    // Results for another id, or arriving after the reference was unloaded, are dropped rather
    // than attached to the wrong reference.
    if (id != reference.libraryId || !reference.loaded)
        return false;
    reference.fine = fine;
    // The prints are stored in either case; the result only tells whether at least one of them is
    // usable.
    return std::any_of(reference.fine.begin(), reference.fine.end(),
                       [](const TonequillShared::FinePrint& f) { return f.valid != 0; });
}

bool MatchSession::takeHitLevels(const juce::String& id, const std::array<float, 3>& hits)
{
    const juce::ScopedLock hold(lock);
    if (id != reference.libraryId || !reference.loaded)
        return false;
    bool changed = false;
    for (size_t g = 0; g < hits.size(); ++g)
    {
        // The three hit levels belong to profile entries 1 to 3, since entry 0 is not a group.
        auto& profile = reference.profile[g + 1];
        const float hit = hits[g];
        // Only gaps are filled: a hit level the profile already has is kept, and an unmeasured
        // result changes nothing.
        if (LibraryFiles::lacksHitLevel(profile) && LibraryFiles::isMeasuredHit(hit))
        {
            profile.hit = hit;
            changed = true;
        }
    }
    return changed;
}

// --- the parameters ---------------------------------------------------------------------------

MatchSettings::Parameters MatchSession::parameterValues() const
{
    MatchSettings::Parameters p;
    // Values are in the host's normalised 0..1 form and in the order of parameterIds, which
    // applySettings() and applyUserDefaults() rely on when they write back by index. An id the
    // tree does not know keeps the default entry.
    for (size_t i = 0; i < p.values.size(); ++i)
        if (const auto* parameter = links.parameters.getParameter(parameterIds[i]))
            p.values[i] = parameter->getValue();
    return p;
}

void MatchSession::setParameter(const char* id, float value01)
{
    // Expects a normalised value and notifies the host; an unknown id is ignored.
    if (auto* parameter = links.parameters.getParameter(id))
        parameter->setValueNotifyingHost(value01);
}

CorrectionPublication::Amounts MatchSession::amounts() const noexcept
{
    return { amountGlobalValue->load(), amountEqValue->load(), amountBalanceValue->load(),
             amountWidthValue->load() };
}

float MatchSession::smoothingChecksumNow() const noexcept
{
    float sum = eqSmoothingValue->load();
    // The factor g + 2 gives each group its own weight, so shifting an amount between groups
    // shows. Moving 0.1 from group 0 to group 1 changes the sum by 0.137, where a plain sum would
    // stay the same.
    for (int g = 0; g < numGroups; ++g)
        sum += matchSettings.stemAmounts[static_cast<size_t>(g)][4] * 1.37f * static_cast<float>(g + 2);
    return sum;
}

float MatchSession::levelMatchKeyNow() const noexcept
{
    // Different weights make exchanged values visible: global 1 with EQ 0 adds 1, the reverse adds
    // 2. The trims enter with small weights that grow with the group index.
    float key = amountGlobalValue->load() + 2.0f * amountEqValue->load() + 3.0f * amountBalanceValue->load() +
                5.0f * amountWidthValue->load();
    for (int g = 0; g < numGroups; ++g)
        key += matchSettings.trimDb[static_cast<size_t>(g)] * 0.013f * static_cast<float>(g + 1);
    return key;
}

// --- match settings ---------------------------------------------------------------------------

juce::var MatchSession::captureSettings() const
{
    return MatchSettings::capture(parameterValues(), settingsMembers());
}

void MatchSession::applySettings(const juce::var& settings)
{
    auto m = settingsMembers();
    // Apply works on a copy of the members and returns a value only for the parameters that should
    // change, so the others keep their current setting.
    const auto values = MatchSettings::apply(settings, m);
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i])
            setParameter(parameterIds[i], *values[i]);
    setSettingsMembers(m);
    // Applied settings are never overridden by the automatic EQ.
    autoEqPending = false;
    settingsReplaced();
}

void MatchSession::settingsReplaced()
{
    ++settingsVersion;
    // While a learn is running nothing is recomputed here, because commitLearn() computes the
    // corrections itself at the end.
    if (learnedRecords.learned && links.learnIdle())
        recomputeCorrections();
    links.restartLevelMatch();
    links.tellHost();
}

bool MatchSession::hasCustomSettings() const
{
    // A match with saved settings is compared with those, otherwise with the user's defaults.
    // Custom therefore means different from what entering the match afresh would give.
    if (!savedSettings.isVoid())
        return MatchSettings::settingsDiffer(captureSettings(), savedSettings);
    return MatchSettings::differFromDefaults(parameterValues(), settingsMembers(), currentDefaults);
}

juce::var MatchSession::loadSavedSettings(const juce::String& id) const
{
    return MatchSettings::loadSavedSettings(id, links.library());
}

void MatchSession::rememberCurrentMatch()
{
    if (memoryOwner.isEmpty())
        return;
    // Only settings that differ are kept. Erasing the rest lets the match follow its saved
    // settings or later defaults instead of a stale copy.
    if (hasCustomSettings())
        matchMemory[memoryOwner] = captureSettings();
    else
        matchMemory.erase(memoryOwner);
}

void MatchSession::applyUserDefaults()
{
    // Uses currentDefaults as they stand, so the caller loads them first. It neither recomputes
    // nor raises the version; resetSettingsToDefaults() does that through settingsReplaced().
    auto m = settingsMembers();
    const auto values = MatchSettings::applyDefaults(currentDefaults, m);
    for (size_t i = 0; i < values.values.size(); ++i)
        setParameter(parameterIds[i], values.values[i]);
    setSettingsMembers(m);
}

void MatchSession::relearnedGroupToDefaults(int g)
{
    currentDefaults = UserDefaults::load();
    const auto gi = static_cast<size_t>(g);
    // Only group g is reset, in the live settings and in each remembered match, because its old
    // adjustments belonged to the previous measurement. The other groups keep theirs.
    MatchSettings::groupToDefaults(currentDefaults.groups[gi], gi, matchSettings);
    for (auto& [id, settings] : matchMemory)
    {
        auto* groups = settings.getProperty("groups", {}).getArray();
        // Array::set() appends when the index is past the end, which would file the defaults under
        // the wrong group, so short lists are skipped.
        if (groups == nullptr || groups->size() <= g)
            continue;
        // The array belongs to the remembered settings, so this edits the stored entry in place.
        groups->set(g, MatchSettings::defaultsGroup(currentDefaults.groups[gi]));
    }
    ++settingsVersion;
    links.tellHost();
}

void MatchSession::settingsAfterLearn(const LearnActions& a)
{
    // A complete learn of everything makes all remembered adjustments obsolete. Relearning one
    // group takes the narrower path below, and a learn that is neither leaves the settings alone.
    if (a.complete && a.relearnedGroup < 0)
    {
        matchMemory.clear();
        resetSettingsToDefaults();
    }
    if (a.relearnedGroup >= 0)
        relearnedGroupToDefaults(a.relearnedGroup);
}

void MatchSession::commitLearn(const Learned& records, const LearnActions& actions)
{
    // Marked learned only after the settings went back to the defaults, so that reset does
    // not compute the corrections the end of the learn computes anyway.
    learnedRecords = records;
    learnedRecords.learned = false;
    settingsAfterLearn(actions);
    links.restartLevelMatch();
    recomputeCorrections();
    // Set before the push, since writeCorrections() passes these records on with the flag in them.
    learnedRecords.learned = true;
    pushCorrectionsToSlots();
}

void MatchSession::resetSettingsToDefaults()
{
    currentDefaults = UserDefaults::load();
    applyUserDefaults();
    // Has to come after the defaults are loaded and before settingsReplaced(), whose recompute
    // reads the flag. This is the only place here that arms the automatic EQ.
    autoEqPending = currentDefaults.eqAuto;
    settingsReplaced();
}

// Remembered edits win over saved settings, and those over the defaults. The settings of the match
// being left are overwritten, so rememberCurrentMatch() has to run first if they are to be kept.
void MatchSession::enterMatch(const juce::String& id)
{
    savedSettings = loadSavedSettings(id);
    if (auto remembered = matchMemory.find(id); remembered != matchMemory.end())
    {
        // Copied out because the erase destroys the entry. The live settings now carry these
        // values, and rememberCurrentMatch() stores them again if needed.
        const auto settings = remembered->second;
        matchMemory.erase(remembered);
        applySettings(settings);
    }
    else if (savedSettings.isObject())
        applySettings(savedSettings);
    else
        resetSettingsToDefaults();
    memoryOwner = id;
}

void MatchSession::releaseMatch()
{
    // The live settings stay as they are. With no owner, rememberCurrentMatch() does nothing and
    // hasCustomSettings() compares with the defaults.
    memoryOwner = {};
    savedSettings = juce::var();
}

void MatchSession::matchSavedAs(const juce::String& id, const juce::String& name, const juce::var& settings)
{
    {
        const juce::ScopedLock hold(lock);
        reference.libraryId = id;
        reference.name = name;
    }
    // The entry under the old id must go before the owner changes, or it would stay behind as
    // unsaved edits of the earlier match. The settings just saved become the new baseline, so the
    // match no longer counts as customised.
    matchMemory.erase(memoryOwner);
    memoryOwner = id;
    savedSettings = settings;
    ++settingsVersion;
}

void MatchSession::forgetMatchSettings(const juce::String& id)
{
    // The current match lives in the settings themselves, so forgetting it means going back to its
    // saved settings or the defaults. For another match, dropping the remembered entry is enough.
    if (id == memoryOwner)
    {
        if (!savedSettings.isVoid())
            applySettings(savedSettings);
        else
            resetSettingsToDefaults();
    }
    else
        matchMemory.erase(id);
}

// --- the plug-in state --------------------------------------------------------------------------

void MatchSession::writeState(MasterState::Record& r) const
{
    {
        const juce::ScopedLock hold(lock);
        r.reference = reference;
        // The live flag replaces the one inside the reference, which may be out of date since the
        // reference was adopted.
        r.reference.fineMissing = fineMissing.load();
    }
    r.learned = learnedRecords;
    r.settings = matchSettings;
    r.lowEndBalance = lowEndBalance;
    r.matchMemory = matchMemory;
    r.memoryOwner = memoryOwner;
}

void MatchSession::adoptState(const MasterState::Record& r)
{
    {
        const juce::ScopedLock hold(lock);
        // Hit levels can only be filled in later for a loaded reference with a library id, so
        // hitsMissing needs both, plus a gap in at least one of profile entries 1 to 3.
        reference = r.reference;
        fineMissing = r.reference.fineMissing;
        // Measured on a worker once the restore is done (see ImportService::tick).
        hitsMissing =
            reference.loaded && reference.libraryId.isNotEmpty() &&
            std::any_of(reference.profile.begin() + 1, reference.profile.begin() + 4,
                        [](const TonequillShared::StemProfile& p) { return LibraryFiles::lacksHitLevel(p); });
    }
    learnedRecords = r.learned;
    matchSettings = r.settings;
    lowEndBalance = r.lowEndBalance;
    matchMemory = r.matchMemory;
    memoryOwner = r.memoryOwner;
}

// Runs after adoptState(), because it reads the reference and the memory owner set there. Saved
// settings are not part of the record and are loaded again by the owner's id.
void MatchSession::stateRestored(bool hadReference)
{
    // The block still shows the reference of the previous state until it is published again.
    if (isReferenceLoaded() || hadReference)
        markProfileDirty();
    savedSettings = loadSavedSettings(memoryOwner);
    ++settingsVersion;
}

// --- the corrections ----------------------------------------------------------------------------

void MatchSession::forgetLearned()
{
    // Only the corrections are cleared; the measurements in the records stay.
    for (auto& group : learnedRecords.groupRecords)
        group.correction = {};
    learnedRecords.learned = false;
}

void MatchSession::recomputeWhenSmoothingMoved()
{
    // The baseline is the checksum from the last computation that returned one. The tolerance
    // absorbs float rounding, while moving group 0 by 0.01 already shifts the sum by 0.027.
    if (learnedRecords.learned && links.learnIdle() &&
        std::abs(smoothingChecksumNow() - smoothingChecksum) > 1e-5f)
        recomputeCorrections();
}

void MatchSession::publishAmounts()
{
    auto* block = links.block.get();
    if (block == nullptr)
        return;
    const auto a = amounts();
    TonequillShared::store(block->amountGlobal, a.global);
    TonequillShared::store(block->amountEq, a.eq);
    TonequillShared::store(block->amountBalance, a.balance);
    TonequillShared::store(block->amountWidth, a.width);
}

MatchMath::CorrectionsResult MatchSession::computeCorrections(bool withSettings) const
{
    // Keeps the reference fixed during the computation. refreshCorrections() already holds this
    // lock when it calls here, which works because a juce::CriticalSection can be entered again by
    // the same thread.
    const juce::ScopedLock hold(lock);

    const auto& settings = matchSettings;
    const auto& defaults = currentDefaults;
    MatchMath::CorrectionsInput in;
    in.withSettings = withSettings;
    // Set by refreshCorrections() before each of its two passes.
    in.smoothingOverride = published.smoothingOverride;
    in.eqSmoothing = eqSmoothing();
    in.stemAmounts = settings.stemAmounts;
    in.eqFromHz = settings.eqFromHz;
    in.eqToHz = settings.eqToHz;
    in.lowEndBalance = lowEndBalance;
    in.autoEqPending = autoEqPending;
    in.defaults.eq = defaults.eq;
    in.defaults.eqAuto = defaults.eqAuto;
    in.defaults.eqAutoMode = defaults.eqAutoMode;
    for (size_t g = 0; g < in.defaults.eqOffsets.size(); ++g)
        in.defaults.eqOffsets[g] = defaults.groups[g].amounts[0];
    in.nowMs = juce::Time::currentTimeMillis();
    in.sampleRate = renderSampleRate();

    return MatchMath::computeCorrections(reference, learnedRecords, in);
}

void MatchSession::refreshCorrections()
{
    // Held across both passes, so they work on the same reference.
    const juce::ScopedLock hold(lock);
    published.smoothingOverride = 0.0f;
    // The first pass ignores the settings and serves only to measure the EQ peak per group. It has
    // to be adopted first, because eqScalePeakDb() reads the corrections and fine curves from the
    // members.
    adoptCorrections(computeCorrections(false));
    for (size_t g = 0; g < learnedRecords.groupRecords.size(); ++g)
        published.eqScalePeakDb[g] =
            CorrectionPublication::eqScalePeakDb(learnedRecords.groupRecords[g], published.groupFineDb[g]);

    published.smoothingOverride = -1.0f;
    // The second pass replaces the first one's corrections with the real ones, so it must come
    // last. The negative override stays in place afterwards.
    adoptCorrections(computeCorrections(true));
}

void MatchSession::writeCorrections(BlockLink& block) const
{
    CorrectionPublication::push(learnedRecords, published, matchSettings, amounts(), block);
}

void MatchSession::adoptCorrections(const MatchMath::CorrectionsResult& result)
{
    for (size_t g = 0; g < learnedRecords.groupRecords.size(); ++g)
        learnedRecords.groupRecords[g].correction = result.corrections[g];
    published.hitMatched = result.hitMatched;
    published.widthDecisions = result.widthDecisions;
    published.groupFineDb = result.groupFineDb;
    // A result without a checksum keeps the old baseline, so recomputeWhenSmoothingMoved() still
    // compares with the last one reported.
    if (result.smoothingChecksum)
        smoothingChecksum = *result.smoothingChecksum;
    // Handled apart from the decision below, so a request can be used up without changing the EQ.
    if (result.autoEqConsumed)
        autoEqPending = false;
    if (result.autoEq)
    {
        const auto& decision = *result.autoEq;
        setParameter(TonequillShared::ParameterIds::amountEq, decision.amount);
        // The chosen amount and offsets are stored a second time as the applied values, so a later
        // change to the live ones can be told from the automatic choice.
        matchSettings.appliedEq = decision.amount;
        for (size_t g = 0; g < decision.offsets.size(); ++g)
            matchSettings.stemAmounts[g][MatchMath::eqOffset] = decision.offsets[g];
        matchSettings.appliedEqOffsets = decision.offsets;
        ++settingsVersion;
        MatchMath::appendAutoEqLog(result.autoEqLogLine);
    }
}
