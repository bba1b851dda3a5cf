/*
 * Decides how much of the learned EQ correction to apply, holding strong corrections back.
 * eqStrengthDb() reduces a group's gains to one figure in dB, autoEqFactor() turns that into a
 * share from 1 down to 0.3, and decideAutoEq() puts the share either into the overall amount or
 * into the offsets of the valid groups. The log functions then write the decision as one line of
 * text.
 */
#include "master/match/AutoEq.h"

#include "master/match/MatchMath.h"
#include "platform/Folders.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace MatchMath
{
namespace
{
constexpr int numGroups = TonequillShared::numStemGroups;
} // namespace

float eqStrengthDb(const LearnedGroup& group) noexcept
{
    constexpr int numBands = TonequillShared::numLtasBands;
    const float* ltas = group.memberLtas;
    float peak = -200.0f;
    for (int i = 0; i < numBands; ++i)
        peak = std::max(peak, ltas[i]);

    double weightedSquares = 0.0;
    double weights = 0.0;
    for (int k = 0; k < numEqBands; ++k)
    {
        const float x = TonequillShared::ltasBandPosition(eqBandCentreHz(k));
        const int i0 = std::clamp(static_cast<int>(std::floor(x)), 0, numBands - 1);
        // At the last band both indices are the same, so nothing is read past the end. In between,
        // x = 3.25 takes three quarters of band 3 and one quarter of band 4.
        const int upper = std::min(i0, numBands - 2) + 1;
        const float t = std::clamp(x - static_cast<float>(i0), 0.0f, 1.0f);
        const float level = (1.0f - t) * ltas[i0] + t * ltas[upper];
        // Bands where the group has little energy matter little, however large their gain.
        const double w = level > -79.0f ? std::pow(10.0, (level - peak) / 20.0) : 0.0;
        weightedSquares += w * group.correction.eqGainDb[k] * group.correction.eqGainDb[k];
        weights += w;
    }
    // This is a weighted root mean square, so cuts and boosts count alike. A gain of 6 dB at the
    // peak level and 0 dB in a band 20 dB lower weigh 1 and 0.1, giving sqrt(36 / 1.1), about 5.7
    // dB. Without any weight the strength is 0.
    return weights > 0.0 ? static_cast<float>(std::sqrt(weightedSquares / weights)) : 0.0f;
}

float autoEqFactor(float strengthDb) noexcept
{
    // Up to 2 dB the correction is kept whole, and from 8 dB on 0.3 of it remains. Between them
    // the share falls in a straight line: 5 dB gives u = 0.5 and a share of 0.65.
    const float u = (strengthDb - 2.0f) / 6.0f;
    if (u < 0.0f)
        return 1.0f;
    if (u > 1.0f)
        return 0.3f;
    return 1.0f - 0.7f * u;
}

std::optional<AutoEqDecision>
decideAutoEq(const std::array<LearnedGroup, TonequillShared::numStemGroups>& groups,
             const AutoEqDefaults& defaults) noexcept
{
    AutoEqDecision d;
    d.perGroup = defaults.eqAutoMode == 1;
    d.defaultsEq = defaults.eq;

    bool anyValid = false;
    double weighted = 0.0;
    double weights = 0.0;
    for (int g = 0; g < numGroups; ++g)
    {
        if (groups[g].valid == 0)
            continue;
        anyValid = true;
        d.groupValid[g] = true;
        d.groupDb[g] = eqStrengthDb(groups[g]);
        // Louder groups weigh more in the overall strength.
        const double q = std::pow(10.0, std::max(groups[g].soloLufs, -70.0f) / 10.0);
        // A group of 8 dB at -20 LUFS and one of 2 dB at -30 LUFS weigh 0.01 and 0.001, so the
        // overall strength is about 7.5 dB.
        weighted += d.groupDb[g] * q;
        weights += q;
    }
    // No valid group means no decision at all, which differs from a decision with a strength of 0
    // dB.
    if (!anyValid)
        return std::nullopt;
    d.overallDb = weights > 0.0 ? static_cast<float>(weighted / weights) : 0.0f;

    // The given offsets are the starting point. Groups that are not valid keep them in both modes.
    for (int g = 0; g < numGroups; ++g)
        d.offsets[g] = defaults.eqOffsets[g];
    if (d.perGroup)
    {
        // The amount stays unscaled here because the share goes into the offsets; scaling both
        // would apply it twice. With eq = 0.8 and a share of 0.65 the offset is -0.28, and 0.8 -
        // 0.28 = 0.52 is the 65 percent of 0.8 that was wanted.
        d.amount = defaults.eq;
        for (int g = 0; g < numGroups; ++g)
            if (d.groupValid[g])
                d.offsets[g] = std::clamp((autoEqFactor(d.groupDb[g]) - 1.0f) * defaults.eq, -1.0f, 1.0f);
    }
    else
    {
        d.amount = autoEqFactor(d.overallDb) * defaults.eq;
    }
    return d;
}

std::string autoEqLogLine(const AutoEqDecision& d, const std::string& referenceName, int64_t nowMs)
{
    juce::String line = juce::Time(nowMs).toString(true, true, true, false);
    line << "  " << juce::String::fromUTF8(referenceName.c_str()) << (d.perGroup ? "  [group]" : "  [global]")
         << "  overall " << juce::String(d.overallDb, 2) << "dB -> " << juce::String(d.amount * 100.0f, 0)
         << "%";
    for (int g = 0; g < numGroups; ++g)
    {
        if (!d.groupValid[g])
            continue;
        line << "  " << TonequillShared::stemGroupName(g) << " " << juce::String(d.groupDb[g], 2) << "dB";
        if (d.perGroup)
            line << " -> " << juce::String((d.offsets[g] + d.defaultsEq) * 100.0f, 0) << "%";
    }
    return line.toStdString();
}

bool appendAutoEqLog(const std::string& line, const std::string& folder)
{
    // A log that silently goes missing because its folder was never made is no log.
    if (folder.empty() || !tq::platform::ensurePrivateFolder(folder))
        return false;
    const juce::File file =
        juce::File(juce::String::fromUTF8(folder.c_str())).getChildFile("auto-eq-log.txt");
    // The stream opens an existing file at its end, so earlier lines are kept.
    juce::FileOutputStream out(file, 16384);
    if (!out.openedOk())
        return false;
    out.writeText(juce::String::fromUTF8(line.c_str()) + "\n", false, false, "\r\n");
    // The text is buffered, so a write error may show only after the flush; the status is read
    // after it.
    out.flush();
    return out.getStatus().wasOk();
}

bool appendAutoEqLog(const std::string& line)
{
    return appendAutoEqLog(line, tq::platform::settingsFolder());
}
} // namespace MatchMath
