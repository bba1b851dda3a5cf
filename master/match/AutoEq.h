#pragma once
// The automatic EQ amount: after a new match starts from the user defaults, strong EQ
// curves get a smaller EQ amount, globally or per group, and the decision is logged.

#include "master/match/LearnedRecords.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace MatchMath
{
/** What the automatic EQ reads of the user defaults. */
struct AutoEqDefaults
{
    float eq = 1.0f;    // the defaults' EQ amount, 0..1
    bool eqAuto = true; // whether a new match runs the automatic EQ
    int eqAutoMode = 0; // 1 = per group, anything else = global
    std::array<float, TonequillShared::numStemGroups> eqOffsets {}; // the defaults' per-group EQ offsets
};

struct AutoEqDecision
{
    bool perGroup = false;
    float defaultsEq = 1.0f;
    float amount = 1.0f;                                          // the new amountEq value, 0..1
    std::array<float, TonequillShared::numStemGroups> offsets {}; // the new per-group EQ offsets
    float overallDb = 0.0f;                                       // loudness-weighted strength of all groups
    std::array<bool, TonequillShared::numStemGroups> groupValid {};
    std::array<float, TonequillShared::numStemGroups> groupDb {}; // strength of each valid group
};

/** Strength (dB) of a group's EQ: the RMS of its gains, each band weighted by how much
    of the group's energy lies there. */
float eqStrengthDb(const LearnedGroup& group) noexcept;

/** Share of the EQ amount kept for a strength: all of it up to 2 dB, falling linearly
    to 30 % at 8 dB. */
float autoEqFactor(float strengthDb) noexcept;

/** The decision; empty when no group is valid (nothing is changed then). */
std::optional<AutoEqDecision>
decideAutoEq(const std::array<LearnedGroup, TonequillShared::numStemGroups>& groups,
             const AutoEqDefaults& defaults) noexcept;

/** The log line for a decision, without its line end. `nowMs`: wall-clock milliseconds
    since 1970. */
std::string autoEqLogLine(const AutoEqDecision& decision, const std::string& referenceName, int64_t nowMs);

/** Appends `line` with a CR LF end to "auto-eq-log.txt" in `folder`, creating the folder
    when it is missing. False when the file could not be written. */
bool appendAutoEqLog(const std::string& line, const std::string& folder);
/** The same, in the user's settings folder. */
bool appendAutoEqLog(const std::string& line);
} // namespace MatchMath
