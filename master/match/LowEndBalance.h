#pragma once
// The low-end balance search: every group's EQ is matched to its own reference stem,
// but the groups share the low end, so the corrected mix can still carry more or less
// low end against its mids than the reference mix. This search predicts the corrected
// mix and changes only the lowest EQ bands of the groups that can carry low end.

#include "master/match/MatchMath.h"

namespace MatchMath
{
struct LowEndGroup
{
    bool valid = false;
    EqGains eqGainDb {}; // rewritten by the search for groups 0, 3, 4, 5 and 6
    float groupGainDb = 0.0f;
    std::array<float, TonequillShared::numLtasBands> spectrum {}; // learned spectrum by the group's source
    bool busValid = false;
    std::array<float, TonequillShared::numLtasBands> busLtas {};
    uint32_t carrierGroups = 0;
    uint32_t includedGroups = 0;
    uint32_t nested = 0; // bit g: group g is nested in this one
};

struct LowEndInput
{
    LowEndGroup groups[TonequillShared::numStemGroups];
    std::array<float, TonequillShared::numLtasBands> learnedMixLtas {};
    std::array<float, TonequillShared::numLtasBands> referenceMixLtas {};
};

/** Low-end excess (dB) of the mix predicted from the groups' current EQ over the
    reference mix, relative to the mids; 0 when there is no low or no mid band to compare. */
float lowEndGapDb(const LowEndInput& in) noexcept;

/** Rebalances the low end: rewrites `eqGainDb` of groups 0, 3, 4, 5 and 6 in place. */
void balanceLowEnd(LowEndInput& in) noexcept;
} // namespace MatchMath
