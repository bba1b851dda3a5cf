#pragma once
// Records that Learn, the match computations, the plug-in state and the publication to
// the receivers all share, and the two record sets the master keeps: what Learn measured
// and the loaded reference. Their layouts are stored byte for byte in the plug-in state,
// so each is a plain array of little-endian 32-bit words with no padding of its own.

#include "shared/MeasurementRecords.h"
#include "shared/StemGroups.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace MatchMath
{
inline constexpr int numEqBands = TonequillShared::numEqBands;
inline constexpr int numWidthBands = TonequillShared::numWidthBands;
inline constexpr int numSideEqBands = TonequillShared::numSideEqBands;

/** A decorrelation level of -60 dB means "add no synthesised side signal". */
inline constexpr float decorrelationOff = -60.0f;

/** One stem group's correction, all values in dB. A default-constructed record is
    neutral: it changes nothing. */
struct Correction
{
    std::array<float, numEqBands> eqGainDb {}; // -30..+30, one per peaking band
    float groupGainDb = 0.0f;                  // -24..+24
    float widthGainDb[numWidthBands] = {};     // -12..+12, low/mid/high width band
    float decorrelationDb[numWidthBands] = { decorrelationOff, decorrelationOff,
                                             decorrelationOff }; // -30..0, or -60 = off
    float dynamicsDb = 0.0f;                                     // 0..6, how far the crest should come down
    float spreadDb = 0.0f; // 0..8, how far the loudness spread should come down
};
static_assert(sizeof(Correction) == 25 * 4);
static_assert(offsetof(Correction, groupGainDb) == 16 * 4);
static_assert(offsetof(Correction, decorrelationDb) == 20 * 4);
static_assert(offsetof(Correction, spreadDb) == 24 * 4);
} // namespace MatchMath

/** One group's automatic width treatment: which decorrelation technique imitates the
    reference, its time, per-band side gains and synthesised side levels, and an
    eight-band side EQ. Default-constructed it is the neutral decision. */
struct WidthDecision
{
    enum Technique : int32_t
    {
        none = 0,
        haasDelay = 1,
        doubled = 2,
        bloom = 3,
    };

    int32_t autoTech = none;
    float autoParamMs = 0.0f;
    float autoSideDb[MatchMath::numWidthBands] = {};
    float autoSynthDb[MatchMath::numWidthBands] = { MatchMath::decorrelationOff, MatchMath::decorrelationOff,
                                                    MatchMath::decorrelationOff };
    float autoSideEqDb[MatchMath::numSideEqBands] = {};
};
static_assert(sizeof(WidthDecision) == 16 * 4);
static_assert(offsetof(WidthDecision, autoSynthDb) == 5 * 4);
static_assert(offsetof(WidthDecision, autoSideEqDb) == 8 * 4);

/** What Learn measured of one stem group, and the correction computed from it.
    Default-constructed it holds the values of a reset record. */
struct LearnedGroup
{
    static constexpr int namesBytes = 64;

    uint8_t valid = 0;
    uint8_t pad[3] = { 0, 0, 0 };
    MatchMath::Correction correction;
    float soloLufs = TonequillShared::lufsFloor;            // the mix bus while the group was soloed
    float memberLtas[TonequillShared::numLtasBands] = {};   // first member receiver's spectrum
    float memberWidth[TonequillShared::numWidthBands] = {}; // first member receiver's widths
    float memberCrestDb = TonequillShared::crestUnknown;
    char learnedNames[namesBytes] = {}; // member track names joined by " + ", NUL-terminated
};
static_assert(sizeof(LearnedGroup) == 300);
static_assert(offsetof(LearnedGroup, correction) == 4);
static_assert(offsetof(LearnedGroup, soloLufs) == 26 * 4);
static_assert(offsetof(LearnedGroup, memberLtas) == 27 * 4);
static_assert(offsetof(LearnedGroup, memberWidth) == 55 * 4);
static_assert(offsetof(LearnedGroup, memberCrestDb) == 58 * 4);
static_assert(offsetof(LearnedGroup, learnedNames) == 59 * 4);

/** One group's measuring pass as the master heard it, and how that pass was routed.
    Default-constructed it holds the values of a reset record. */
struct LearnedPass
{
    int32_t memberCount = 1;
    uint32_t carrierGroups = 0;  // bit h: a receiver of group h carries this group
    uint32_t includedGroups = 0; // bit h: group h's receivers also played in this pass
    int32_t busValid = 0;
    float busLtas[TonequillShared::numLtasBands] = {};
    float busWidth[TonequillShared::numWidthBands] = {};
    float busCrestDb = TonequillShared::crestUnknown;
    float busSpreadDb = TonequillShared::spreadUnknown;
    float memberSpreadDb = TonequillShared::spreadUnknown;
    float hitLufs = TonequillShared::hitUnknown;
};
static_assert(sizeof(LearnedPass) == 156);
static_assert(offsetof(LearnedPass, busLtas) == 4 * 4);
static_assert(offsetof(LearnedPass, busWidth) == 32 * 4);
static_assert(offsetof(LearnedPass, busCrestDb) == 35 * 4);
static_assert(offsetof(LearnedPass, hitLufs) == 38 * 4);

/** Everything one learn measured, as the master keeps it and saves it with its state. A
    learn under way fills a record of its own and it replaces the committed one whole. */
struct Learned
{
    static constexpr int numGroups = TonequillShared::numStemGroups;

    bool learned = false;
    std::array<LearnedGroup, numGroups> groupRecords {};
    float learnedMixLufs = TonequillShared::lufsFloor;
    std::array<LearnedPass, numGroups> passRecords {};
    std::array<TonequillShared::WidthPrint, numGroups> memberWidthPrints {};
    std::array<TonequillShared::WidthPrint, numGroups> busWidthPrints {};
    std::array<TonequillShared::FinePrint, numGroups> memberFinePrints {};
    std::array<TonequillShared::FinePrint, numGroups> busFinePrints {};
    std::array<float, TonequillShared::numLtasBands> learnedMixLtas {};
    bool learnedMixLtasValid = false;

    /** Group `g`'s records taken from `other`. */
    void copyGroup(const Learned& other, int g) noexcept
    {
        const auto i = static_cast<size_t>(g);
        groupRecords[i] = other.groupRecords[i];
        passRecords[i] = other.passRecords[i];
        memberWidthPrints[i] = other.memberWidthPrints[i];
        busWidthPrints[i] = other.busWidthPrints[i];
        memberFinePrints[i] = other.memberFinePrints[i];
        busFinePrints[i] = other.busFinePrints[i];
    }
};

/** The loaded reference as the master keeps it and saves it with its state. */
struct Reference
{
    static constexpr int numGroups = TonequillShared::numStemGroups;

    bool loaded = false;
    juce::String name;
    juce::String libraryId;
    std::array<TonequillShared::StemProfile, 1 + numGroups> profile {}; // mix, then groups 0..6
    std::array<TonequillShared::WidthPrint, numGroups> width {};
    std::array<TonequillShared::FinePrint, numGroups> fine {};
    bool fineMissing = false;
};
