/*
 * Turns the state of the processor into the values the page polls for. The full status takes two
 * steps: gather copies jobs, receivers, learned records and settings into a Snapshot, and build
 * turns that into a tree of juce objects, reading some fields, such as the preview and the
 * settings, straight from the processor. Both therefore belong together in one call on the message
 * thread, as makeStatusVar does it. The meters take a shorter path that reads only the shared
 * block. Readings that may be NaN or infinite are mostly replaced by a floor or a neutral value on
 * the way.
 */
#include "master/MasterStatus.h"

#include "master/MasterProcessor.h"
#include "master/page/StatusValues.h"
#include "master/reference/StemFiles.h"

#include "shared/ParameterIds.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ts = TonequillShared;
using StatusValues::finiteOr;

namespace MasterStatus
{
namespace
{
constexpr float meterFloorDb = -100.0f;

// The length comes from the destination, so the source must hold at least N floats; nothing here
// checks it.
template <size_t N> void copyFloats(std::array<float, N>& to, const float* from) noexcept
{
    std::copy(from, from + N, to.begin());
}

/** Long-term spectrum and widths of a slot's analysis, read together under their counter. */
struct SlotSpectrum
{
    float ltas[numLtas];
    float width[numWidth];
};
// readSpectrum copies raw bytes from the start of SlotAnalysis into SlotSpectrum. These two checks
// stop the build if width no longer follows the spectrum directly or if widthPrint no longer
// begins where the copy ends; without them a changed layout would put wrong numbers in the panels.
static_assert(offsetof(ts::SlotAnalysis, width) == sizeof(float) * numLtas);
static_assert(sizeof(SlotSpectrum) == offsetof(ts::SlotAnalysis, widthPrint));

SlotSpectrum readSpectrum(const ts::ReceiverSlot& slot) noexcept
{
    // Zeroed first, so bytes the guarded read leaves alone come out as 0 and not as garbage.
    SlotSpectrum out {};
    ts::readGuardedLenient(slot.analysisSeq, &slot.analysis, &out, sizeof out);
    return out;
}

} // namespace

void gatherLearn(const LearnRun& run, Snapshot& s)
{
    // A count outside 0 to numGroups is pulled into that range before it limits the queue position
    // and makes up the stage count.
    const int queueLength = std::clamp(run.learnQueueCount, 0, numGroups);
    s.learnPhase = run.phase;
    s.learnMessage = run.message;
    s.learnNotice = run.notice;
    // A length of zero or an elapsed time that is not finite gives 0 and avoids a bad division.
    // With a length of 6000, an elapsed 1500 gives 0.25 and 7000 is held at 1.
    const auto fraction = [](float elapsed, float length)
    { return length > 0.0f && std::isfinite(elapsed) ? std::clamp(elapsed / length, 0.0f, 1.0f) : 0.0f; };

    if (run.phase == measuringGroups)
    {
        s.waitingStem = run.waitingGroup;
        if (run.learnQueuePos >= 0 && run.learnQueuePos < queueLength)
        {
            const int group = run.learnQueue[static_cast<size_t>(run.learnQueuePos)];
            s.activeStem = group;
            // A full run counts one stage more than its queue and shifts the groups by one,
            // leaving index 0 free. With three groups queued, position 1 is stage 2 of 4; when a
            // single group is learned again, position 0 is stage 0 of 1. The stage count at the
            // end of the function must follow the same rule.
            s.stageIndex = run.learnQueuePos + (run.singleGroupRelearn ? 0 : 1);
            s.stageName = ts::stemGroupName(group);
            // Progress moves only during the measuring run itself; in the other stages of a pass
            // it stays at 0.
            s.stageProgress =
                run.passStage == PassStage::measuringRun ? fraction(run.passMs, run.passLengthMs) : 0.0f;
        }
    }
    else if (run.phase == checkingSilence)
        s.stageName = "your routing";
    else if (run.phase == measuringMix)
    {
        s.stageName = "your mix";
        s.stageProgress = fraction(run.passMs, run.passLengthMs);
    }
    s.stageCount = queueLength + (run.singleGroupRelearn ? 0 : 1);
}

namespace
{

void gatherReceivers(const ts::State& block, int64_t nowMs, Snapshot& s)
{
    for (int i = 0; i < ts::numSlots; ++i)
    {
        const auto& slot = block.slots[i];
        // Slots without a live receiver leave no entry, so the position in the list is not the
        // slot number. With slots 0 and 3 alive the list has two entries, and slotIndex is what
        // leads back to the slot.
        if (!ts::slotAlive(slot, nowMs))
            continue;
        ReceiverEntry e;
        e.name = StatusValues::slotTrackName(slot);
        e.slotIndex = i;
        e.resolvedStem = ts::load(slot.resolvedStem);
        e.assignedStem = ts::load(slot.assignedStem);
        // False only for a receiver that resolves to a group with neither an assignment nor a
        // guess behind it, for example resolved 2, assigned -1 and guessed -1. One that resolves
        // to no group counts as known.
        e.categoryKnown = e.assignedStem >= 0 || ts::load(slot.guessedStem) >= 0 || e.resolvedStem < 0;
        e.appliedGainDb = finiteOr(ts::load(slot.appliedGainDb), 0.0f);
        e.meterDb = finiteOr(ts::load(slot.meterDb), meterFloorDb);
        s.receivers.push_back(e);
    }
}

// Fills one group's panel in layers: live readings from its receivers, then the learned record,
// then the settings and the reference. The order matters for busLtas, which first takes the
// representative's live spectrum and is overwritten by the learned one when the group has a valid
// record.
void gatherPanel(MasterProcessor& p, int g, int64_t nowMs, Panel& panel)
{
    const auto gi = static_cast<size_t>(g);
    // Members, and the representative: the first one the user assigned here, else the first.
    if (p.blockLink().get() != nullptr)
    {
        int representative = -1;
        for (int i = 0; i < ts::numSlots; ++i)
        {
            const auto& slot = p.blockLink().get()->slots[i];
            if (!ts::slotAlive(slot, nowMs) || ts::load(slot.resolvedStem) != g)
                continue;
            panel.memberNames.add(StatusValues::slotTrackName(slot));
            panel.memberSlots.push_back(i);
            // Say slots 1, 4 and 6 resolve here and the user assigned 4 and 6. Slot 1 is taken
            // first, 4 replaces it because 1 is not assigned here, and 6 changes nothing because 4
            // already is.
            if (representative < 0 ||
                (ts::load(slot.assignedStem) == g &&
                 ts::load(p.blockLink().get()->slots[representative].assignedStem) != g))
                representative = i;
        }
        panel.memberCount = static_cast<int>(panel.memberSlots.size());
        if (representative >= 0)
        {
            const auto& slot = p.blockLink().get()->slots[representative];
            panel.hasReceiver = true;
            panel.slotIndex = representative;
            panel.receiverName = StatusValues::slotTrackName(slot);
            panel.busLufs = finiteOr(ts::load(slot.shortTermLufs), ts::lufsFloor);
            // Spectrum and widths come from one guarded read into a local copy, and each band is
            // then checked on its own, so one bad band does not spoil the rest.
            const auto spectrum = readSpectrum(slot);
            for (int b = 0; b < numLtas; ++b)
                panel.busLtas[static_cast<size_t>(b)] = finiteOr(spectrum.ltas[b], ts::ltasFloorDb);
            for (int b = 0; b < numWidth; ++b)
                panel.busWidth[static_cast<size_t>(b)] = finiteOr(spectrum.width[b], ts::widthFloorDb);
        }
    }

    const auto& learned = p.matchSession().learned();
    const auto& record = learned.groupRecords[gi];
    // Without a valid record the panel keeps its defaults for the learned and correction fields,
    // and busLtas keeps the live spectrum.
    if (record.valid == 1)
    {
        const auto& pass = learned.passRecords[gi];
        panel.learned = true;
        panel.learnedMembers = pass.memberCount;
        panel.nested = pass.carrierGroups != 0;

        // The pass measurement is the group's own sound on the bus when it had several
        // members or its receivers also sound inside another learned group's.
        bool soundsElsewhere = false;
        for (int h = 0; h < numGroups; ++h)
            if (h != g && learned.groupRecords[static_cast<size_t>(h)].valid == 1 &&
                (learned.passRecords[static_cast<size_t>(h)].carrierGroups & (1u << g)) != 0)
                soundsElsewhere = true;
        const bool passValid = pass.busValid != 0;
        // A lone member that sounds in no other learned group is shown by its own record even if
        // the pass is valid; with three members and a valid pass the bus measurement is shown. The
        // fine print below is chosen by the same flag, so the coarse and the fine curve describe
        // the same sound.
        const bool fromPass = passValid && (pass.memberCount > 1 || soundsElsewhere);
        copyFloats(panel.busLtas, fromPass ? pass.busLtas : record.memberLtas);
        const auto& fine = fromPass ? learned.busFinePrints[gi] : learned.memberFinePrints[gi];
        panel.busFineValid = fine.valid != 0;
        copyFloats(panel.busFine, fine.fineDb);

        const auto& c = record.correction;
        panel.eqGainDb = c.eqGainDb;
        panel.fineCorrection = p.matchSession().correctionOutputs().groupFineDb[gi];
        panel.correctionPeakDb = p.matchSession().correctionOutputs().eqScalePeakDb[gi];
        panel.levelGainDb = c.groupGainDb;
        copyFloats(panel.bandWidthGainDb, c.widthGainDb);
        panel.dynamicsTarget = c.dynamicsDb;
        panel.spreadTarget = c.spreadDb;
        panel.soloLufs = record.soloLufs;
        // A hit level is shown only where the correction matched on hits; otherwise the field
        // holds -100, the same floor panelVar uses for it.
        panel.hitLufs = p.matchSession().correctionOutputs().hitMatched[gi] ? pass.hitLufs : -100.0f;

        // Width, crest and spread follow a narrower rule than the spectrum: only the number of
        // members counts. A single member that also sounds in another group can thus take its
        // spectrum from the pass and its width from its own record.
        const bool widthFromPass = passValid && pass.memberCount >= 2;
        if (widthFromPass)
        {
            copyFloats(panel.learnedWidth, pass.busWidth);
            panel.learnedCrestDb = pass.busCrestDb;
            panel.learnedSpreadDb = pass.busSpreadDb;
        }
        else
        {
            copyFloats(panel.learnedWidth, record.memberWidth);
            panel.learnedCrestDb = record.memberCrestDb;
            // The member's spread is kept in the pass record, unlike its width and crest, which
            // are in the group record.
            panel.learnedSpreadDb = pass.memberSpreadDb;
        }
        const auto& print = widthFromPass ? learned.busWidthPrints[gi] : learned.memberWidthPrints[gi];
        panel.busPrintValid = print.valid != 0;
        copyFloats(panel.busSideDb, print.octaveWidthDb);

        copyFloats(panel.decorrelationDb, c.decorrelationDb);
        const auto& decision = p.matchSession().correctionOutputs().widthDecisions[gi];
        panel.autoTech = decision.autoTech;
        panel.autoParamMs = decision.autoParamMs;
        copyFloats(panel.autoSideDb, decision.autoSideDb);
        copyFloats(panel.autoSynthDb, decision.autoSynthDb);
    }

    const auto& m = p.matchSession().settingsMembers();
    panel.amounts = m.stemAmounts[gi];
    panel.hpHz = m.hpHz[gi];
    panel.lpHz = m.lpHz[gi];
    panel.widthAlgo = m.groupWidthAlgo[gi];
    panel.trimDb = m.trimDb[gi];
    panel.eqFromHz = m.eqFromHz[gi];
    panel.eqToHz = m.eqToHz[gi];

    // Everything needed is copied inside the callback, so the panel keeps no pointer into a
    // reference that workers can also reach.
    p.matchSession().readReference(
        [&](const Reference& r)
        {
            const auto& width = r.width[gi];
            panel.refPrintValid = width.valid != 0;
            copyFloats(panel.refSideDb, width.octaveWidthDb);
            const auto& fine = r.fine[gi];
            panel.refFineValid = r.loaded && fine.valid != 0;
            copyFloats(panel.refFine, fine.fineDb);
        });
}

bool existingFile(const juce::File& f)
{
    return f != juce::File() && f.existsAsFile();
}

// --- building ------------------------------------------------------------------------

juce::var number(float v, float floor)
{
    // The floor stands in for NaN and infinity only; a finite value below it passes unchanged.
    return static_cast<double>(finiteOr(v, floor));
}

template <size_t N> juce::var numbers(const std::array<float, N>& values, float floor)
{
    return StatusValues::doubles(values.data(), static_cast<int>(N), floor);
}

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // The raw pointer is owned by nobody until the returned var wraps it and takes over the
    // reference count. A key given twice would keep its last value.
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        o->setProperty(key, value);
    return juce::var(o);
}

// The property names are what the page reads, so renaming one here means changing the page as
// well.
juce::var panelVar(int g, const Panel& p)
{
    juce::Array<juce::var> names, slots;
    // memberCount sets the length of both lists, so names and slots stay aligned by index. A
    // missing name becomes an empty string and a missing slot 0.
    for (int i = 0; i < p.memberCount; ++i)
    {
        names.add(i < p.memberNames.size() ? p.memberNames[i] : juce::String());
        slots.add(i < static_cast<int>(p.memberSlots.size()) ? p.memberSlots[static_cast<size_t>(i)] : 0);
    }
    // Sent in place of a fine curve that is not valid or not learned, so the page can tell no
    // curve from a curve lying at the floor.
    const juce::var empty = juce::Array<juce::var>();
    return object({
        { "stem", g },
        { "stemName", ts::stemGroupName(g) },
        { "hasReceiver", p.hasReceiver },
        { "slotIndex", p.slotIndex },
        { "receiverName", p.receiverName },
        { "busLufs", number(p.busLufs, ts::lufsFloor) },
        { "learnedValid", p.learned },
        { "corrEqDb", numbers(p.eqGainDb, 0.0f) },
        { "corrFineDb", StatusValues::fineCorrection(p.fineCorrection.data(), numFine) },
        { "eqScalePeakDb", number(p.correctionPeakDb, 0.0f) },
        { "busFineDb", p.learned && p.busFineValid
                           ? StatusValues::rounded(p.busFine.data(), numFine, 10, ts::fineFloorDb)
                           : empty },
        { "refFineDb", p.learned && p.refFineValid
                           ? StatusValues::rounded(p.refFine.data(), numFine, 10, ts::fineFloorDb)
                           : empty },
        { "corrGainDb", number(p.levelGainDb, 0.0f) },
        { "corrDynamicsDb", number(p.dynamicsTarget, 0.0f) },
        { "corrSpreadDb", number(p.spreadTarget, 0.0f) },
        { "hpHz", number(p.hpHz, 0.0f) },
        { "lpHz", number(p.lpHz, 0.0f) },
        { "widthAlgo", p.widthAlgo },
        { "trimDb", number(p.trimDb, 0.0f) },
        { "eqFromHz", number(p.eqFromHz, 0.0f) },
        { "eqToHz", number(p.eqToHz, 0.0f) },
        { "corrSideDb", numbers(p.bandWidthGainDb, 0.0f) },
        { "soloLufs", number(p.soloLufs, ts::lufsFloor) },
        { "hitLufs", number(p.hitLufs, -100.0f) },
        { "amounts", numbers(p.amounts, 0.0f) },
        { "memberCount", p.memberCount },
        { "memberNames", names },
        { "memberSlots", slots },
        { "learnedMembers", p.learnedMembers },
        { "nested", p.nested },
        { "busLtas", numbers(p.busLtas, ts::ltasFloorDb) },
        { "busWidth", numbers(p.busWidth, ts::widthFloorDb) },
        { "learnedWidth", numbers(p.learnedWidth, ts::widthFloorDb) },
        { "learnedCrestDb", number(p.learnedCrestDb, ts::crestUnknown) },
        { "learnedSpreadDb", number(p.learnedSpreadDb, ts::spreadUnknown) },
        { "busPrintValid", p.busPrintValid },
        { "refPrintValid", p.refPrintValid },
        { "busSideDb", numbers(p.busSideDb, ts::widthFloorDb) },
        { "refSideDb", numbers(p.refSideDb, ts::widthFloorDb) },
        { "corrSynthDb", numbers(p.decorrelationDb, MatchMath::decorrelationOff) },
        { "autoTech", p.autoTech },
        { "autoParamMs", number(p.autoParamMs, 0.0f) },
        { "autoSideDb", numbers(p.autoSideDb, 0.0f) },
        { "autoSynthDb", numbers(p.autoSynthDb, MatchMath::decorrelationOff) },
    });
}

float toFloat(const juce::var& v, float missing)
{
    // Only a missing property gives the fallback; a stored 0 stays 0.
    return v.isVoid() ? missing : static_cast<float>(static_cast<double>(v));
}

bool differs(float a, float b, float tolerance)
{
    // The tolerance keeps small rounding differences from counting as a change: with 0.5, a cut at
    // 120.3 Hz equals a default of 120 Hz.
    return std::abs(a - b) > tolerance;
}

/** Bit g: group g's live or remembered settings differ from the user defaults. */
int tunedGroups(const MatchSession& match)
{
    const auto& m = match.settingsMembers();
    int mask = 0;
    for (int g = 0; g < numGroups; ++g)
    {
        const auto gi = static_cast<size_t>(g);
        const auto& d = match.userDefaults().groups[gi];
        // Amount 0 is measured against the offset the session has applied and the other five
        // against the user defaults, so a group whose amount 0 equals its applied offset is not
        // tuned by it, whatever the default says.
        bool tuned = differs(m.stemAmounts[gi][0], m.appliedEqOffsets[gi], 0.001f);
        for (size_t k = 1; k < 6; ++k)
            tuned = tuned || differs(m.stemAmounts[gi][k], d.amounts[k], 0.001f);
        tuned = tuned || differs(m.trimDb[gi], d.trimDb, 0.01f) || differs(m.hpHz[gi], d.hpHz, 0.5f) ||
                differs(m.lpHz[gi], d.lpHz, 0.5f) || m.groupWidthAlgo[gi] != d.widthAlgo ||
                m.eqFromHz[gi] > 0.0f || m.eqToHz[gi] > 0.0f;

        // Stops at the first difference found, so tuned is always false when the body begins.
        for (auto it = match.rememberedMatches().begin(); !tuned && it != match.rememberedMatches().end();
             ++it)
        {
            const auto* groups = it->second["groups"].getArray();
            // A remembered match with fewer groups than this index has nothing to say about the
            // group and is passed over.
            if (groups == nullptr || groups->size() <= g)
                continue;
            const auto& o = groups->getReference(g);
            if (const auto* amounts = o["amounts"].getArray(); amounts != nullptr && !amounts->isEmpty())
            {
                // A plain assignment loses nothing here, because tuned is still false. A record
                // without appliedEqOffset is compared with the default amount.
                tuned = differs(toFloat(amounts->getReference(0), 0.0f),
                                toFloat(o["appliedEqOffset"], d.amounts[0]), 0.001f);
                // Compares no more than the record holds: a list of four amounts is checked at
                // indexes 1 to 3.
                for (int k = 1; k < std::min(amounts->size(), 6); ++k)
                    tuned = tuned || differs(toFloat(amounts->getReference(k), 0.0f),
                                             d.amounts[static_cast<size_t>(k)], 0.001f);
            }
            // Missing numbers read as 0 and a missing width algorithm as -1, and they are still
            // compared with the defaults. With a default trim of 2 dB, a record without trimDb
            // marks the group as tuned.
            tuned = tuned || differs(toFloat(o["trimDb"], 0.0f), d.trimDb, 0.01f) ||
                    differs(toFloat(o["hpHz"], 0.0f), d.hpHz, 0.5f) ||
                    differs(toFloat(o["lpHz"], 0.0f), d.lpHz, 0.5f) ||
                    (o["widthAlgo"].isVoid()
                         ? -1
                         : NativeFunctionTable::wholeNumber(o["widthAlgo"], -1, 4, -1)) != d.widthAlgo ||
                    toFloat(o["eqFromHz"], 0.0f) > 0.0f || toFloat(o["eqToHz"], 0.0f) > 0.0f;
        }
        // Groups 0 and 3 tuned give 1 + 8 = 9.
        if (tuned)
            mask |= 1 << g;
    }
    return mask;
}

juce::var tunedMatches(const MatchSession& match)
{
    juce::Array<juce::var> ids;
    for (const auto& entry : match.rememberedMatches())
        ids.add(entry.first);
    // The match being worked on is listed as soon as it has custom settings, even if it is not
    // among the remembered ones; the contains test keeps it from appearing twice.
    if (match.matchOwner().isNotEmpty() && match.hasCustomSettings() && !ids.contains(match.matchOwner()))
        ids.add(match.matchOwner());
    return ids;
}

// Date and time are those of compiling this source file, so the stamp stays the same when only
// other sources are rebuilt.
juce::String buildStamp()
{
    // __DATE__ pads a one-digit day with a blank; the page shows one.
    return juce::String(__DATE__ " " __TIME__).replace("  ", " ");
}
} // namespace

// The caller's nowMs is used for every test of whether a slot is alive, so the setup hint, the
// receivers and the panels judge them by the same moment. It must come from the clock of the
// receivers' heartbeats.
Snapshot gather(MasterProcessor& p, int64_t nowMs)
{
    Snapshot s;
    s.jobStage = p.importService().importJob().currentStage();
    s.jobProgress = finiteOr(p.importService().importJob().currentProgress(), 0.0f);
    // One copy of the notes, so message and name come from the same call.
    const auto notes = p.importService().importNotes();
    s.importMessage = notes.message;
    s.importName = notes.name;
    p.matchSession().readReference(
        [&](const Reference& r)
        {
            s.referenceLoaded = r.loaded;
            s.referenceName = r.name;
            s.referenceProfiles = r.profile;
        });

    if (p.blockLink().get() == nullptr)
        s.setupProblem = "Waiting for receivers.";
    else
    {
        // A live receiver alone is not enough: it must resolve to a real stem group, otherwise the
        // hint to insert one stays.
        bool anyResolved = false;
        for (const auto& slot : p.blockLink().get()->slots)
            anyResolved =
                anyResolved || (ts::slotAlive(slot, nowMs) && ts::isStemGroup(ts::load(slot.resolvedStem)));
        if (!anyResolved)
            s.setupProblem = "Put a Tonequill Receiver on a track or bus to get started.";
    }

    s.setupConfirmed = p.learnDriver().isSetupConfirmed();
    s.comparing = p.monitoring().isComparing();
    s.levelMatch = p.monitoring().isLevelMatchOn();
    s.levelMatchMeasured = p.monitoring().isLevelMatchMeasured();
    s.drumMode = p.learnDriver().setupDrumMode();
    s.absentMask = p.learnDriver().setupAbsentMask();
    s.levelMatchGainDb = p.monitoring().levelMatchGain();

    s.learned = p.matchSession().learned().learned;
    s.stale = p.learnDriver().isStale();
    gatherLearn(p.learnDriver().progress(), s);
    s.learnedMixLufs = p.matchSession().learned().learnedMixLufs;

    s.auditionStem = p.monitoring().auditionStage().auditionStem.load();
    s.auditionMode = p.monitoring().auditionStage().auditionState.load();
    s.auditionLoading = p.monitoring().isAuditionLoading();
    // Checks the disk on each gather, so the flag follows a stem file that appears or goes away.
    s.mixAvailable =
        existingFile(p.monitoring().auditionStemsDir().getChildFile(StemFiles::name(StemFiles::mix)));
    s.mixLufs = p.mixMeter().shortTermLufs.load(std::memory_order_relaxed);
    s.mixMeterDb = p.mixMeter().meterDb.load(std::memory_order_relaxed);

    s.separatorInstalled = p.importService().importJob().importInstalled();
    s.importUnavailable = p.importService().importJob().unavailableReason();

    const auto helper = p.helperLink().captureStatus();
    s.helperAlive = helper.alive;
    s.helperStatus = static_cast<int>(helper.helperStatus);
    s.recordState = static_cast<int>(helper.recordState);
    s.recordSeconds = finiteOr(helper.recordSeconds, 0.0f);
    s.capturePeakDb = finiteOr(helper.capturePeakDb, meterFloorDb);

    if (p.blockLink().get() != nullptr)
        gatherReceivers(*p.blockLink().get(), nowMs, s);
    // Runs even without a shared block, so there is a panel for each group with its settings,
    // learned values and reference.
    for (int g = 0; g < numGroups; ++g)
        gatherPanel(p, g, nowMs, s.panels[static_cast<size_t>(g)]);
    return s;
}

juce::var build(MasterProcessor& p, const Snapshot& s)
{
    auto* root = new juce::DynamicObject();
    // status takes ownership of root before the first property is set and lives until the return,
    // which keeps the raw pointer held by the lambda below valid.
    juce::var status(root);
    const auto set = [root](const char* key, const juce::var& value) { root->setProperty(key, value); };

    set("phase", s.jobStage);
    set("progress", static_cast<double>(s.jobProgress));
    set("error", s.importMessage);
    set("profileValid", s.referenceLoaded);
    set("sourceName", s.referenceName);
    set("jobName", s.importName);
    set("mixLufs", number(s.mixLufs, ts::lufsFloor));
    set("mixMeterDb", number(s.mixMeterDb, meterFloorDb));
    {
        // The mix spectrum is not part of the Snapshot; each band is loaded on its own while the
        // render thread may be writing, so neighbouring bands can come from different updates.
        std::array<float, numLtas> ltas {};
        for (size_t b = 0; b < ltas.size(); ++b)
            ltas[b] = p.mixMeter().ltasDb[b].load(std::memory_order_relaxed);
        set("masterLtas", numbers(ltas, ts::ltasFloorDb));
    }
    set("separatorInstalled", s.separatorInstalled);
    set("importUnavailable", s.importUnavailable);
    set("build", buildStamp());

    // In the fields below, autoEqMode is -1 when automatic EQ is off. The default of the EQ knob
    // is the session's applied value, while the other knobs take theirs from the user defaults.
    const auto& match = p.matchSession();
    const auto& m = match.settingsMembers();
    const auto& d = match.userDefaults();
    set("widthAlgo", m.widthAlgo);
    set("settingsDirty", match.hasCustomSettings());
    set("settingsVersion", match.settingsRevision());
    set("autoEqMode", d.eqAuto ? d.eqAutoMode : -1);
    set("sideEq", m.sideEq);
    namespace ids = ts::ParameterIds;
    set("knobDefaults", object({ { ids::amountGlobal, number(d.match, 1.0f) },
                                 { ids::amountEq, number(m.appliedEq, 1.0f) },
                                 { ids::amountBalance, number(d.balance, 1.0f) },
                                 { ids::amountWidth, number(d.width, 1.0f) },
                                 { ids::eqSmoothing, number(d.smoothing, 0.5f) } }));
    set("tunedMatches", tunedMatches(match));
    set("tunedGroups", tunedGroups(match));
    set("currentMatchId", match.currentMatchId());

    set("mixProfile", StatusValues::stemProfileToVar(s.referenceProfiles[0]));
    juce::Array<juce::var> stems;
    // Profile 0 is the whole mix, so group g is found at g + 1: group 2 reads profile 3.
    for (int g = 0; g < numGroups; ++g)
        stems.add(StatusValues::stemProfileToVar(s.referenceProfiles[static_cast<size_t>(g) + 1]));
    set("stems", stems);

    {
        double rate = p.monitoring().renderSampleRate();
        // Written as a negation so that NaN is caught along with zero and negative rates. The
        // fallback keeps the divisions below finite; at 44100, a position of 88200 samples reads
        // as 2 seconds.
        if (!(rate > 0.0) || !std::isfinite(rate))
            rate = 44100.0;
        const auto seconds = [rate](int64_t samples) { return static_cast<double>(samples) / rate; };
        set("preview",
            object({ { "state", p.monitoring().previewStatus() },
                     { "name", p.monitoring().previewFileName() },
                     { "durationSec", p.monitoring().previewDuration() },
                     { "selStartSec", seconds(p.monitoring().previewStage().previewRegionStart.load()) },
                     { "selLenSec", seconds(p.monitoring().previewStage().previewRegionLength.load()) },
                     { "posSec", seconds(p.monitoring().previewStage().previewPosition.load()) },
                     { "playing", p.monitoring().previewStage().previewPlaying.load() },
                     // Why the chosen file gives no preview, in the import's words.
                     { "error", p.monitoring().previewMessage() } }));
    }
    // A path can outlast its file, so the take is offered only while the file is still on disk.
    const auto take = p.helperLink().pendingTakePath();
    set("capturePending", take.isNotEmpty() && existingFile(juce::File(take)));
    set("capturePendingName", p.helperLink().pendingTakeName());

    set("helper", object({ { "alive", s.helperAlive },
                           { "status", s.helperStatus },
                           { "recordState", s.recordState },
                           { "recordSeconds", static_cast<double>(s.recordSeconds) },
                           { "meterDb", static_cast<double>(s.capturePeakDb) } }));
    set("setup", object({ { "confirmed", s.setupConfirmed },
                          { "problem", s.setupProblem },
                          { "drumMode", s.drumMode },
                          { "absentMask", s.absentMask } }));
    set("comparison", object({ { "before", s.comparing },
                               { "levelMatch", s.levelMatch },
                               { "ready", s.levelMatchMeasured },
                               { "gainDb", number(s.levelMatchGainDb, 0.0f) } }));
    set("learn", object({ { "state", s.learnPhase },
                          { "message", s.learnMessage },
                          { "stageIndex", s.stageIndex },
                          { "stageCount", s.stageCount },
                          { "stageProgress", static_cast<double>(s.stageProgress) },
                          { "stageName", s.stageName },
                          { "learned", s.learned },
                          { "stale", s.stale },
                          { "activeStem", s.activeStem },
                          { "waitingStem", s.waitingStem },
                          { "notice", s.learnNotice },
                          { "mixLufs", number(s.learnedMixLufs, ts::lufsFloor) } }));
    // Presets are recognised by the prefix of their id alone, so no other match may be given an id
    // that begins this way.
    const bool preset = match.currentMatchId().startsWith("factory-");
    set("audition", object({ { "stem", s.auditionStem },
                             { "mode", s.auditionMode },
                             { "loading", s.auditionLoading },
                             { "mixAvailable", s.mixAvailable },
                             { "preset", preset } }));

    juce::Array<juce::var> panels;
    // One panel per group in group order, so the index in the array equals the stem number.
    for (int g = 0; g < numGroups; ++g)
        panels.add(panelVar(g, s.panels[static_cast<size_t>(g)]));
    set("panels", panels);

    juce::Array<juce::var> receivers;
    for (const auto& e : s.receivers)
        receivers.add(object({ { "slotIndex", e.slotIndex },
                               { "name", e.name },
                               { "resolvedStem", e.resolvedStem },
                               { "override", e.assignedStem },
                               { "categoryKnown", e.categoryKnown },
                               { "stemName", ts::stemGroupName(e.resolvedStem) },
                               { "appliedGainDb", static_cast<double>(e.appliedGainDb) },
                               { "meterDb", static_cast<double>(e.meterDb) } }));
    set("receivers", receivers);
    return status;
}

juce::var makeStatusVar(MasterProcessor& p)
{
    return build(p, gather(p, ts::heartbeatNowMs()));
}

// Returns an empty array without a block, so the page needs no special case. The level is
// postMeterDb, a different reading from the meterDb in the status, and entries are again
// identified by slotIndex because dead slots are skipped.
juce::var meters(const ts::State* block, int64_t nowMs)
{
    juce::Array<juce::var> out;
    if (block == nullptr)
        return out;
    for (int i = 0; i < ts::numSlots; ++i)
    {
        const auto& slot = block->slots[i];
        if (!ts::slotAlive(slot, nowMs))
            continue;
        auto* o = new juce::DynamicObject();
        o->setProperty("slotIndex", i);
        o->setProperty("meterDb", number(ts::load(slot.postMeterDb), meterFloorDb));
        out.add(juce::var(o));
    }
    return out;
}

// The functions keep a reference to the processor, so the table must not call them after it is
// gone. Each one calls done before it returns, with values read at that moment.
void add(NativeFunctionTable& table, MasterProcessor& p)
{
    using Args = juce::Array<juce::var>;
    using Done = NativeFunctionTable::Completion;
    table.add("getStatus",
              [&p](const Args&, Done done)
              {
                  // The corrections reach the receivers on the timer's tick, not on the poll.
                  done(makeStatusVar(p));
              });
    table.add("getEqCurves",
              [&p](const Args&, Done done)
              {
                  // The curves of the last tick; a smoothing change recomputes them on the next one.
                  done(StatusValues::eqCurves(p.matchSession().learned(),
                                              p.matchSession().correctionOutputs().groupFineDb,
                                              p.matchSession().correctionOutputs().eqScalePeakDb));
              });
    table.add("getMeters",
              [&p](const Args&, Done done) { done(meters(p.blockLink().get(), ts::heartbeatNowMs())); });
}
} // namespace MasterStatus
