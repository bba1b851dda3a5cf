/*
 * Drives the receiver's MatchEngine with impulses, noise, tones and square waves and checks what
 * comes out. A typical test calls prepare, writes the engine's public target fields, lets settle
 * run the glides towards those targets, and then captures a signal with runEngine. Stages at rest
 * are compared with the input bit for bit, and simple laws are compared with a formula. Filter
 * responses and velvet tables are written to an OracleData folder and judged by its run call.
 * Engine state carries over from one run to the next, so the order of settle and runEngine calls
 * inside a test matters.
 */
#include "EngineRig.h"
#include "Oracle.h"

#include <receiver/MatchEngine.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using tq::test::impulseIn;
using tq::test::noise;
using tq::test::OracleData;
using tq::test::runEngine;
using tq::test::settle;

namespace
{
std::vector<std::vector<float>> stereoNoise(int length)
{
    // The channels are drawn with different second arguments, so the pair is not mono content and
    // stages that touch the side signal have something to change.
    return { noise(length, 11), noise(length, 12) };
}

std::string rateJson(double rate)
{
    return tq::test::cat("\"rate\":", rate);
}

// ---------------------------------------------------------------------------------------
TEST(MatchEngine, NeutralEnginePassesAudioBitExact)
{
    struct Case
    {
        const char* name;
        bool prepare;
        bool active;
    };
    // An engine that was never prepared must also pass audio, so that case skips prepare while
    // leaving active set.
    for (const Case& c : { Case { "unprepared", false, true }, Case { "inactive", true, false },
                           Case { "active with neutral targets", true, true } })
    {
        SCOPED_TRACE(c.name);
        MatchEngine engine;
        if (c.prepare)
            engine.prepare(48000.0, 256, 2);
        engine.active = c.active;
        const auto in = stereoNoise(4096);
        const auto out = runEngine(engine, in, 256);
        // Comparing the vectors with == leaves no tolerance: a filter at 0 dB or a gain that
        // rounds even one sample would fail here.
        EXPECT_EQ(out, in);
    }
}

TEST(MatchEngine, EqGlideReachesOneTimeConstantAfterPointThreeFiveSeconds)
{
    MatchEngine engine;
    // Blocks of 48 samples at 48 kHz last 1 ms, so a glide that moves once per block is followed
    // finely enough to compare with the exponential.
    engine.prepare(48000.0, 48, 1);
    engine.eqTargetDb[5] = 12.0f;
    settle(engine, 1, 0.35, 48);                                              // 350 blocks of 48 samples
    EXPECT_NEAR(engine.eqSmoothedDb[5], 12.0 * (1.0 - std::exp(-1.0)), 2e-3); // about 7.6 dB
    // The designed gain is the one the coefficients were last computed for. It may trail the
    // smoothed gain slightly, and 0.02 dB is the lag accepted here.
    EXPECT_NEAR(engine.eqDesignedDb[5], engine.eqSmoothedDb[5], 0.02);
}

TEST(MatchEngine, SettledEqMatchesCascadeOfPeakingBands)
{
    for (double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        MatchEngine engine;
        engine.prepare(rate, 512, 1);
        // Cuts, boosts and zeros are mixed over the 16 bands, with 12 dB and -30 dB as the
        // extremes, so a band applied at the wrong place or with the wrong sign shows in the
        // response.
        const float targets[16] = { 6, 0, -4, 0, 12, 0, 0, -9.5f, 0, 3, 0, 0, -2, 0, 8, -30 };
        for (int k = 0; k < 16; ++k)
            engine.eqTargetDb[k] = targets[k];
        // Six seconds are about 17 time constants of 0.35 s. Even the -30 dB target is then missed
        // by only about a millionth of a dB, so the 0.021 dB allowed below is for the redesign
        // step and not for the glide.
        settle(engine, 1, 6.0);
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(engine.eqDesignedDb[k], targets[k], 0.021) << "band " << k;

        // Once the bands have settled the cascade is a fixed linear filter, so its impulse
        // response describes it completely.
        const auto ir = runEngine(engine, impulseIn(1, 32768), 512)[0];
        OracleData data;
        data.writeFloats("ir.f32", ir);
        // The oracle gets the designed gains and not the targets. The small redesign lag then
        // cannot be mistaken for an error in the filter shape.
        data.writeParams(tq::test::cat("{", rateJson(rate),
                                       ",\"designedDb\":", tq::test::jsonList(engine.eqDesignedDb), "}"));
        EXPECT_TRUE(data.run("eq"));
    }
}

// Below 32 kHz the top EQ bands lie at or above half the rate, where a peaking band's design
// turns its poles outwards. Every band must stay stable whatever the session's rate.
TEST(MatchEngine, EqStaysStableWhenItsTopBandsLieAboveHalfTheRate)
{
    // Half of these rates is 8000, 11025, 12000 and 16000 Hz, which moves the limit across the top
    // bands.
    for (double rate : { 16000.0, 22050.0, 24000.0, 32000.0 })
    {
        SCOPED_TRACE(rate);
        MatchEngine engine;
        engine.prepare(rate, 256, 2);
        // Every band gets a gain other than zero, since a band left at 0 dB could hide an unstable
        // design.
        for (int k = 0; k < 16; ++k)
            engine.eqTargetDb[k] = (k % 2 == 0) ? 12.0f : -12.0f;
        settle(engine, 2, 2.0, 256);
        // Four seconds of noise give a slowly growing pole time to pass the bound.
        const auto out = runEngine(engine, stereoNoise(static_cast<int>(rate) * 4), 256);
        float peak = 0.0f;
        // A NaN is turned into infinity because std::max(peak, NaN) would return peak and hide it.
        // Once peak is infinite it stays so, and the check below fails.
        for (const auto& channel : out)
            for (float v : channel)
                peak =
                    std::isfinite(v) ? std::max(peak, std::abs(v)) : std::numeric_limits<float>::infinity();
        // Noise of 0.5 peak through at most +12 dB in every band stays far below this bound;
        // an unstable band grows without limit.
        EXPECT_LT(peak, 50.0f);
    }
}

TEST(MatchEngine, SettledHighAndLowPassAreButterworth)
{
    struct Case
    {
        double rate;
        float highPassHz, lowPassHz;
    };
    // The two cases differ in rate and in both corners, so a design that ignored the sample rate
    // could not pass both.
    for (const Case& c : { Case { 48000.0, 120.0f, 5000.0f }, Case { 96000.0, 40.0f, 16000.0f } })
    {
        SCOPED_TRACE(c.rate);
        MatchEngine engine;
        engine.prepare(c.rate, 512, 1);
        engine.highPassTargetHz = c.highPassHz;
        engine.lowPassTargetHz = c.lowPassHz;
        settle(engine, 1, 6.0);
        // The designed corners are worth comparing only when both filters run, so the test stops
        // here if either is off.
        ASSERT_TRUE(engine.highPassOn && engine.lowPassOn);
        // The tolerance is a ratio because corners are heard and glided in proportion: 0.0041
        // allows about 0.5 Hz at 120 Hz and about 20 Hz at 5000 Hz.
        EXPECT_NEAR(engine.designedHighPassHz / c.highPassHz, 1.0, 0.0041);
        EXPECT_NEAR(engine.designedLowPassHz / c.lowPassHz, 1.0, 0.0041);

        const auto ir = runEngine(engine, impulseIn(1, 32768), 512)[0];
        OracleData data;
        data.writeFloats("ir.f32", ir);
        // As with the EQ, the oracle builds its Butterworth filters from the corners actually
        // designed, so the permitted lag does not count as a shape error.
        data.writeParams(tq::test::cat("{", rateJson(c.rate), ",\"highPassHz\":", engine.designedHighPassHz,
                                       ",\"lowPassHz\":", engine.designedLowPassHz, "}"));
        EXPECT_TRUE(data.run("butter"));
    }
}

TEST(MatchEngine, HighPassSwitchesOnOnlyOnceTheGlidePassesItsRestingCorner)
{
    MatchEngine engine;
    engine.prepare(48000.0, 64, 1);
    // The glide is geometric: from the resting 10 Hz the corner follows 10 x 2^(1 - e^(-t/0.35))
    // towards 20 Hz, and the filter is expected to stay off up to 10.2 Hz.
    engine.highPassTargetHz = 20.0f;
    int blocks = 0;
    // The limit of 1000 blocks ends the loop if the filter never switches on, and the checks after
    // it then fail.
    while (!engine.highPassOn && blocks < 1000)
    {
        // Reached only while the filter is off, so this proves that it does not start late.
        EXPECT_LE(engine.currentHighPassHz, 10.2f);
        settle(engine, 1, 64 / 48000.0, 64);
        ++blocks;
    }
    // The formula gives 10.15 ms, or 7.6 blocks of 1.33 ms, so the switch is due in the eighth
    // block at 10.67 ms. The tolerance of 1.5 ms is a little more than one block.
    EXPECT_GT(engine.currentHighPassHz, 10.2f);
    // (20/10)^(1 - e^(-t/0.35)) = 1.02 after about 10 ms of glide.
    EXPECT_NEAR(blocks * 64 / 48000.0, -0.35 * std::log(1.0 - std::log(1.02) / std::log(2.0)), 0.0015);
}

// ---------------------------------------------------------------------------------------
TEST(MatchEngine, BandSplitSumsToAllPassForMonoContent)
{
    MatchEngine engine;
    engine.prepare(48000.0, 64, 2);
    for (auto& g : engine.widthGainTarget)
        g = 1.5f; // keeps the width stage running; mono content has no side to scale
    // Blocks four times the prepared capacity go through the width stage in chunks.
    const auto out = runEngine(engine, impulseIn(2, 16384), 256);
    // Both channels carry the same impulse, so the width gain of 1.5 has no side signal to act on
    // and the oracle needs no more than the rate.
    OracleData data;
    data.writeFloats("left.f32", out[0]);
    data.writeFloats("right.f32", out[1]);
    data.writeParams(tq::test::cat("{", rateJson(48000.0), "}"));
    EXPECT_TRUE(data.run("split"));
}

TEST(MatchEngine, WidthStageRunsOneBlockAfterItIsNoLongerNeededThenPassesAudioUntouched)
{
    MatchEngine engine;
    engine.prepare(48000.0, 512, 2);
    // A gain of 1.01 lies just outside the tolerance of 0.005 around unity, which is enough to
    // keep the stage running.
    engine.widthGainTarget[1] = 1.01f;
    settle(engine, 2, 2.0);
    // Each block multiplies the distance to unity by e^(-512/16800), about 0.97. The loop below
    // looks one block ahead: from 0.00997 it takes about 22 blocks, and the next one brings the
    // gain within 0.005.
    engine.widthGainTarget[1] = 1.0f;
    const auto in = stereoNoise(512);
    // Glide back until the gain is within the stage's tolerance of unity.
    while (std::abs(engine.widthGain[1] - 1.0f) * std::exp(-512 / (0.35 * 48000.0)) > 0.005f)
        settle(engine, 2, 512 / 48000.0, 512);
    // This is the block in which the gain enters the tolerance. The stage is still heard in it
    // although widthRan already reads false afterwards, and the following block must be bit exact.
    const auto lastRun = runEngine(engine, in, 512);
    EXPECT_FALSE(engine.widthRan);
    EXPECT_NE(lastRun, in); // the split filters' all-pass still shapes this block
    EXPECT_EQ(runEngine(engine, in, 512), in);
}

// Its band split sums to an all-pass of the input: switched in or out at once, the stage
// would step the waveform whenever a width correction starts or ends. Started after audio
// went through, and stopped, it crossfades; a tone's second difference shows any step.
TEST(MatchEngine, WidthStageStartsAndStopsWithoutAStep)
{
    MatchEngine engine;
    engine.prepare(48000.0, 256, 2);
    // Starting the phase at the given sample lets consecutive one-second pieces join into one
    // continuous tone.
    const auto tone = [](double hz, float level, int from)
    {
        std::vector<float> x(48000);
        for (int i = 0; i < 48000; ++i)
            x[static_cast<size_t>(i)] =
                level * static_cast<float>(std::sin(2.0 * M_PI * hz * (from + i) / 48000.0));
        return x;
    };
    std::vector<float> played[2];
    int from = 0;
    // After the step back from 2 to 1 the gain needs about 1.8 s to come within 0.005 of unity, so
    // three seconds at 1 leave time for the stage to stop.
    for (const float side : { 1.0f, 2.0f, 1.0f, 1.0f, 1.0f }) // seconds off, on, and off until it stops
    {
        for (auto& g : engine.widthGainTarget)
            g = side;
        // Different tones on the two channels give both a mid and a side signal, and the split
        // then has phase to turn in each.
        const auto out = runEngine(engine, { tone(150.0, 0.4f, from), tone(310.0, 0.3f, from) }, 256);
        for (int ch = 0; ch < 2; ++ch)
            played[ch].insert(played[ch].end(), out[static_cast<size_t>(ch)].begin(),
                              out[static_cast<size_t>(ch)].end());
        from += 48000;
    }
    EXPECT_FALSE(engine.widthRan) << "the stage has stopped";
    for (int ch = 0; ch < 2; ++ch)
    {
        // The second difference of a tone is about its level times the squared phase step: 0.00015
        // for 150 Hz at 0.4 and 0.0005 for 310 Hz at 0.3. A jump of height h adds roughly h, so
        // 0.02 separates the two clearly.
        double largest = 0.0;
        for (size_t i = 2; i < played[ch].size(); ++i)
            largest =
                std::max(largest, std::abs(played[ch][i] - 2.0 * played[ch][i - 1] + played[ch][i - 2]));
        // The side gain glides block by block, which moves the tones by under a hundredth
        // from one block to the next; the split switched at once moves them by a tenth.
        EXPECT_LT(largest, 0.02) << "channel " << ch;
    }
}

TEST(MatchEngine, DecorrelationAddsTheVelvetFilteredMidToTheSide)
{
    struct Case
    {
        int widthAlgo;
        int autoTech;
        float autoParamMs;
        const char* table; // as the oracle names it
    };
    // Algorithms 1 and 2 use fixed tables. Algorithm 3 uses the automatic one, which depends on
    // the technique and the time in milliseconds.
    for (const Case& c : { Case { 1, 0, 0.0f, "1" }, Case { 2, 0, 0.0f, "2" },
                           Case { 3, 3, 30.0f, "auto:3:30" }, Case { 3, 1, 7.5f, "auto:1:7.5" } })
    {
        SCOPED_TRACE(c.table);
        MatchEngine engine;
        // The automatic settings must be in place before prepare, which builds their table.
        engine.widthAlgoTarget = c.widthAlgo;
        engine.autoTech = c.autoTech;
        engine.autoParamMs = c.autoParamMs;
        engine.prepare(48000.0, 100, 2); // runs of 64 across block edges
        for (auto& d : engine.decorrelationTarget)
            d = 0.4f;
        settle(engine, 2, 4.0, 100);
        ASSERT_NEAR(engine.decorrelationAmount[1], 0.4f,
                    1e-4f); // settled (the float glide stalls within a few ulps)
        // The same impulse on both channels has no side of its own, so a difference between the
        // outputs comes from the decorrelation.
        const auto out = runEngine(engine, impulseIn(2, 8192), 100);
        OracleData data;
        data.writeFloats("left.f32", out[0]);
        data.writeFloats("right.f32", out[1]);
        // The oracle scales its filter by the amount the engine really reached, which may differ
        // from 0.4 by a few float steps.
        data.writeParams(tq::test::cat("{", rateJson(48000.0), ",\"table\":\"", c.table,
                                       "\",\"amount\":", engine.decorrelationAmount[1], "}"));
        EXPECT_TRUE(data.run("decorrelation"));
    }
}

TEST(MatchEngine, TableZeroLeavesTheLowBandUndecorrelated)
{
    struct Case
    {
        int table;
        int band;
        bool decorrelated;
    };
    // Low band 0 is tried with tables 0 and 1, which shows that the exception belongs to table 0
    // and not to the band.
    for (const Case& c :
         { Case { 0, 0, false }, Case { 0, 1, true }, Case { 0, 2, true }, Case { 1, 0, true } })
    {
        SCOPED_TRACE(tq::test::cat("table ", c.table, " band ", c.band));
        MatchEngine engine;
        engine.widthAlgoTarget = c.table;
        engine.prepare(48000.0, 512, 2);
        engine.decorrelationTarget[c.band] = 1.0f;
        // With identical channels the output side is zero unless the decorrelator adds to it, so
        // its energy tells whether the band was treated.
        const auto mono = noise(48000, 5);
        const auto out = runEngine(engine, { mono, mono }, 512);
        double sideEnergy = 0.0;
        for (size_t i = 0; i < mono.size(); ++i)
            sideEnergy += std::pow(out[0][i] - out[1][i], 2.0);
        // The untreated case demands exactly zero. The two channels must therefore go through
        // identical arithmetic, whatever the target of 1.0 asks for.
        if (c.decorrelated)
            EXPECT_GT(sideEnergy, 1.0);
        else
            EXPECT_EQ(sideEnergy, 0.0);
    }
}

// A track alone in one of two channels: the engine runs as on a one-channel buffer, the
// stereo stages at rest whatever their targets, and the compressor hears the one channel.
TEST(MatchEngine, OneChannelInputRunsAsAMonoBuffer)
{
    // Both engines get the same targets, and the stereo ones are far from neutral, so a stereo
    // stage that ran by mistake would change the sound.
    const auto setTargets = [](MatchEngine& engine)
    {
        engine.widthGainTarget[0] = 0.25f;
        engine.widthGainTarget[1] = 2.0f;
        engine.decorrelationTarget[2] = 1.0f;
        engine.sideEqTargetDb[3] = 6.0f;
        engine.eqTargetDb[6] = 5.0f;
        engine.compressorThresholdDb = -30.0f;
    };
    MatchEngine twoPins, oneChannel;
    twoPins.prepare(48000.0, 256, 2);
    oneChannel.prepare(48000.0, 256, 1);
    setTargets(twoPins);
    setTargets(oneChannel);
    // Set before the first block, so the stereo stages have no earlier gain to glide away from.
    twoPins.setOneChannelInput(true);
    const auto track = noise(48000 * 2, 3);
    // The second pin is silent. If the compressor averaged it into its level, the reduction would
    // differ from that of the one-channel engine and the exact comparison below would fail.
    const auto out = runEngine(twoPins, { track, std::vector<float>(track.size(), 0.0f) }, 256);
    EXPECT_EQ(out[0], runEngine(oneChannel, { track }, 256)[0]);
    EXPECT_EQ(out[1], std::vector<float>(track.size(), 0.0f));
    EXPECT_FALSE(twoPins.widthRan);
    // The side EQ gain must not even have begun to glide towards its target of 6 dB.
    EXPECT_EQ(twoPins.sideEqGainDb[3], 0.0f);
}

TEST(MatchEngine, MonoBuffersSkipTheStereoStages)
{
    MatchEngine engine;
    engine.prepare(48000.0, 256, 1);
    // Width, decorrelation and side EQ all need a second channel. With one channel these targets
    // must leave the samples bit exact.
    engine.widthGainTarget[0] = 2.0f;
    engine.decorrelationTarget[2] = 1.0f;
    engine.sideEqTargetDb[3] = 6.0f;
    const std::vector<std::vector<float>> in { noise(8192, 3) };
    EXPECT_EQ(runEngine(engine, in, 256), in);
}

TEST(MatchEngine, VelvetTablesFollowTheSeededGenerator)
{
    std::string tables;
    // Appends one table as a JSON object, with a comma before each one except the first. The spans
    // stop at count, because entries beyond it are not part of the table.
    const auto add = [&](double rate, const std::string& name, const VelvetTable& t)
    {
        tables += tq::test::cat(
            tables.empty() ? "" : ",", "{", rateJson(rate), ",\"table\":\"", name,
            "\",\"offsets\":", tq::test::jsonList(std::span<const int>(t.offsets, size_t(t.count))),
            ",\"gains\":", tq::test::jsonList(std::span<const float>(t.gains, size_t(t.count))), "}");
    };
    for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        MatchEngine engine;
        engine.prepare(rate, 64, 2);
        // Tables 0 to 2 are the fixed ones that prepare builds for the rate; index 3 holds the
        // automatic table and is covered below.
        for (int t = 0; t < 3; ++t)
            add(rate, std::to_string(t), engine.velvetTables[t]);
        EXPECT_EQ(engine.velvetTables[2].lowPassHz, 5000.0f);
    }
    struct Auto
    {
        int tech;
        float ms;
    };
    MatchEngine engine;
    engine.prepare(48000.0, 64, 2);
    // The times include very short ones, so the lower limits of the generator are compared as well
    // as its normal range.
    for (const Auto& a : { Auto { 1, 0.2f }, Auto { 1, 12.5f }, Auto { 2, 12.0f }, Auto { 3, 40.0f },
                           Auto { 3, 0.1f }, Auto { 5, 10.0f } })
    {
        engine.autoTech = a.tech;
        engine.autoParamMs = a.ms;
        // Calling the builder directly replaces the table at once, without the fade that process
        // runs around a change.
        engine.buildAutoVelvet();
        char name[64];
        // The name must have the form the oracle parses. %g drops trailing zeros, so technique 2
        // at 12.0 ms becomes auto:2:12.
        std::snprintf(name, sizeof name, "auto:%d:%g", a.tech, static_cast<double>(a.ms));
        add(48000.0, name, engine.velvetTables[3]);
    }
    // A Haas tap below the shortest time is clamped to 0.5 ms.
    engine.autoTech = 1;
    engine.autoParamMs = 0.2f;
    engine.buildAutoVelvet();
    EXPECT_EQ(engine.velvetTables[3].count, 1);
    // 0.5 ms at 48 kHz is 24 samples; without the clamp 0.2 ms would give fewer than 10.
    EXPECT_EQ(engine.velvetTables[3].offsets[0], 24);

    OracleData data;
    data.writeParams(tq::test::cat("{\"tables\":[", tables, "]}"));
    EXPECT_TRUE(data.run("velvet"));
}

TEST(MatchEngine, AutomaticTableRebuildsOnlyWhenItsSignatureChangesAfterFadingOut)
{
    // Follows a change of the automatic time through its whole cycle: fade out, rebuild at
    // silence, fade in.
    MatchEngine engine;
    engine.widthAlgoTarget = 3;
    engine.autoTech = 3;
    engine.autoParamMs = 12.0f;
    engine.prepare(48000.0, 48, 2);
    // The signature packs both settings into one number: 3 x 1000 + 12.0 = 3012. The time enters
    // in steps of 0.1 ms.
    EXPECT_FLOAT_EQ(engine.autoSignature, 3012.0f);
    engine.decorrelationTarget[1] = 0.5f;
    settle(engine, 2, 0.1, 48);
    ASSERT_EQ(engine.algoFade, 1.0f);

    // 12.04 rounds to 12.0, so the signature stays 3012 and neither a fade nor a rebuild may
    // start.
    engine.autoParamMs = 12.04f; // same 0.1 ms step
    settle(engine, 2, 0.05, 48);
    EXPECT_EQ(engine.algoFade, 1.0f);
    EXPECT_FLOAT_EQ(engine.autoSignature, 3012.0f);

    engine.autoParamMs = 12.1f;
    // Kept so that the rebuilt table can be compared with the old one after the loop.
    const VelvetTable before = engine.velvetTables[3];
    // 15 ms fade-out in 1 ms blocks (one more block when the float steps fall just short);
    // the table changes only when the fade reaches 0.
    int blocks = 0;
    // The signature changes with the rebuild, so it marks the block in which the table was
    // replaced. The limit of 100 blocks ends the loop if that never happens.
    while (engine.autoSignature == 3012.0f && blocks < 100)
    {
        settle(engine, 2, 0.001, 48);
        ++blocks;
        // While the old table is in use the fade falls by 1/15 per block, to 0.667 after five. The
        // block that rebuilds is left out here and checked after the loop.
        if (engine.autoSignature == 3012.0f)
        {
            EXPECT_NEAR(engine.algoFade, 1.0 - blocks / 15.0, 1e-5);
        }
    }
    EXPECT_GE(blocks, 15);
    EXPECT_LE(blocks, 16);
    // The fade is exactly 0 at the rebuild: replacing the taps while they can still be heard would
    // click.
    EXPECT_EQ(engine.algoFade, 0.0f);
    EXPECT_FLOAT_EQ(engine.autoSignature, 3012.1f);
    const auto& after = engine.velvetTables[3];
    EXPECT_FALSE(std::equal(after.offsets, after.offsets + 64, before.offsets)); // the longer span
    settle(engine, 2, 0.015, 48);
    EXPECT_EQ(engine.algoFade, 1.0f);
}

TEST(MatchEngine, SideEqScalesOnlyTheSideSignal)
{
    MatchEngine engine;
    engine.prepare(48000.0, 512, 2);
    engine.sideEqTargetDb[3] = 6.0f; // centre sqrt(500 x 1000) Hz
    settle(engine, 2, 5.0);
    const double f = std::sqrt(500.0 * 1000.0);
    const int length = 48000;
    // Feeding s and -s gives a pure side signal, and feeding s twice gives a pure mid signal, so
    // the two runs test the parts separately.
    std::vector<float> s(static_cast<size_t>(length)), minus(s.size());
    for (int i = 0; i < length; ++i)
    {
        s[size_t(i)] = 0.25f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * f * i / 48000.0));
        minus[size_t(i)] = -s[size_t(i)];
    }
    const auto side = runEngine(engine, { s, minus }, 512);
    const auto mid = runEngine(engine, { s, s }, 512);
    float sidePeak = 0.0f;
    // Only the second half is read. By then the filter's onset has died away, and so has what the
    // side run left ringing before the mid run.
    for (int i = length / 2; i < length; ++i)
    {
        sidePeak = std::max(sidePeak, std::abs(side[0][size_t(i)]));
        ASSERT_NEAR(mid[0][size_t(i)], s[size_t(i)], 1e-6f);
        ASSERT_NEAR(mid[1][size_t(i)], s[size_t(i)], 1e-6f);
    }
    // A settled gain of 6 dB lifts the peak from 0.25 to about 0.5. The measured gain is compared
    // with the designed one, so the redesign lag is checked by itself in the next line.
    EXPECT_NEAR(20.0 * std::log10(sidePeak / 0.25), engine.sideEqDesignedDb[3], 0.01);
    EXPECT_NEAR(engine.sideEqDesignedDb[3], 6.0, 0.021);
}

// ---------------------------------------------------------------------------------------
std::vector<float> squareWave(int length, float amplitude)
{
    // The wave has the same magnitude at each sample, so its peak and its RMS level agree and the
    // expected level is simply the amplitude. Changing sign every 50 samples makes it 480 Hz at 48
    // kHz.
    std::vector<float> x(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        x[size_t(i)] = (i / 50) % 2 == 0 ? amplitude : -amplitude;
    return x;
}

// Takes the peak of the last 4800 samples, 0.1 s at 48 kHz, when attack and release are over. The
// output must hold at least 4800 samples, because the start index is an unsigned subtraction.
float settledAmplitude(const std::vector<float>& out)
{
    float peak = 0.0f;
    for (size_t i = out.size() - 4800; i < out.size(); ++i)
        peak = std::max(peak, std::abs(out[i]));
    return peak;
}

TEST(MatchEngine, CompressorSettlesAtHalfTheExcessOverThreshold)
{
    struct Case
    {
        int channels;
        float amplitude, thresholdDb;
    };
    // An amplitude of 0.5 is -6.02 dB, 13.98 dB above the threshold of -20, so 6.99 dB of
    // reduction is due. The last case, -26.02 dB, lies below the threshold and must pass
    // unchanged.
    for (const Case& c : { Case { 2, 0.5f, -20.0f }, Case { 1, 0.25f, -30.0f }, Case { 2, 0.05f, -20.0f } })
    {
        SCOPED_TRACE(c.thresholdDb);
        MatchEngine engine;
        engine.prepare(48000.0, 256, c.channels);
        engine.compressorThresholdDb = c.thresholdDb;
        const auto in = squareWave(96000, c.amplitude);
        const auto out = runEngine(engine, std::vector<std::vector<float>>(size_t(c.channels), in), 256);
        const double level = 20.0 * std::log10(c.amplitude);
        const double reduction = level > c.thresholdDb ? (level - c.thresholdDb) * 0.5 : 0.0;
        EXPECT_NEAR(20.0 * std::log10(settledAmplitude(out.back()) / c.amplitude), -reduction, 0.01);
        // The reduction the engine reports must agree with the one measured on the audio.
        EXPECT_NEAR(engine.compressorReductionDb, reduction, 0.01);
    }
}

TEST(MatchEngine, LimiterSettlesAtTwoThirdsOfTheExcessOverThreshold)
{
    struct Case
    {
        int channels;
        float amplitude, thresholdDb;
    };
    // 0.8 is -1.94 dB, 4.06 dB over the threshold of -6, which gives 2.71 dB of reduction. 0.3 is
    // -10.46 dB and stays below it.
    for (const Case& c : { Case { 2, 0.8f, -6.0f }, Case { 1, 0.5f, -20.0f }, Case { 2, 0.3f, -6.0f } })
    {
        SCOPED_TRACE(c.thresholdDb);
        MatchEngine engine;
        engine.prepare(48000.0, 256, c.channels);
        engine.limiterThresholdDb = c.thresholdDb;
        const auto in = squareWave(96000, c.amplitude);
        const auto out = runEngine(engine, std::vector<std::vector<float>>(size_t(c.channels), in), 256);
        const double excess = 20.0 * std::log10(c.amplitude) - c.thresholdDb;
        const double reduction = excess > 0.0 ? excess * 2.0 / 3.0 : 0.0;
        EXPECT_NEAR(20.0 * std::log10(settledAmplitude(out.back()) / c.amplitude), -reduction, 0.01);
    }
}

TEST(MatchEngine, DynamicsStopAtOnceWhenInactive)
{
    MatchEngine engine;
    engine.prepare(48000.0, 256, 2);
    engine.compressorThresholdDb = -30.0f;
    engine.limiterThresholdDb = -20.0f;
    const auto loud = squareWave(24000, 0.5f);
    runEngine(engine, { loud, loud }, 256);
    // Shows that the compressor was really working, since the zeros checked below would prove
    // nothing otherwise.
    ASSERT_GT(engine.compressorReductionDb, 1.0f);
    engine.active = false;
    // The first inactive sample must already be exact, so there is no release tail. The state is
    // read after this run because it is process that clears it.
    EXPECT_EQ(runEngine(engine, { loud, loud }, 256)[0], loud);
    EXPECT_EQ(engine.compressorReductionDb, 0.0f);
    EXPECT_EQ(engine.limiterEnvelope, 0.0f);
}

// ---------------------------------------------------------------------------------------
TEST(MatchEngine, MuteFadesWithThePerSampleSmootherAndBack)
{
    // Mute has to work with the engine inactive too, so both states must follow the same curve.
    for (bool active : { true, false })
    {
        SCOPED_TRACE(active);
        MatchEngine engine;
        engine.prepare(48000.0, 64, 2);
        engine.active = active;
        engine.mute = true;
        const std::vector<float> ones(20000, 1.0f);
        const auto out = runEngine(engine, { ones, ones }, 64);
        for (int i : { 0, 1249, 5000, 8629, 19999 })
        {
            // Each sample closes 0.0008 of the distance to the target, and the first is already
            // scaled: sample 0 gives 0.9992. The comparison is a ratio because sample 19999 is
            // only about 1e-7, where an absolute tolerance would accept anything.
            const double want = std::pow(1.0 - 0.0008, i + 1);
            EXPECT_NEAR(out[0][size_t(i)] / want, 1.0, 2e-3) << "sample " << i;
            EXPECT_EQ(out[1][size_t(i)], out[0][size_t(i)]);
        }
        EXPECT_NEAR(out[0][1249], std::exp(-1.0), 1e-3);           // time constant 1250 samples
        EXPECT_NEAR(20.0 * std::log10(out[0][8629]), -60.0, 0.05); // -60 dB after about 8630

        engine.mute = false;
        // The way back starts from the gain actually reached. Here it is the distance to 1 that
        // shrinks by 0.0008 per sample.
        const float start = engine.outputGain;
        const auto back = runEngine(engine, { ones, ones }, 64);
        for (int i : { 0, 1249, 9999 })
            EXPECT_NEAR(1.0 - back[0][size_t(i)], (1.0 - start) * std::pow(1.0 - 0.0008, i + 1), 2e-4);
    }
}

TEST(MatchEngine, TrimTargetAppliesOnlyWhileActive)
{
    struct Case
    {
        bool active;
        float trimDb;
        float gain;
    };
    // Gains follow 10^(dB/20), so -6 dB gives 0.501187 and 12 dB gives 3.981072. The inactive case
    // keeps unity gain in spite of its target of -120 dB.
    for (const Case& c : { Case { true, -120.0f, 0.0f }, Case { false, -120.0f, 1.0f },
                           Case { true, -6.0f, 0.501187f }, Case { true, 12.0f, 3.981072f } })
    {
        SCOPED_TRACE(c.trimDb);
        MatchEngine engine;
        engine.prepare(48000.0, 512, 2);
        engine.active = c.active;
        engine.trimTargetDb = c.trimDb;
        settle(engine, 2, 0.5);
        const std::vector<float> ones(512, 1.0f);
        // The single-precision smoother settles within a few ulps per step of its target.
        EXPECT_NEAR(runEngine(engine, { ones, ones }, 512)[1].back(), c.gain, 1e-4 * c.gain + 1e-6);
    }
}

// ---------------------------------------------------------------------------------------
TEST(MatchEngine, DetailWetRampsOverThirtyMillisecondsAndHoldsExactlyOne)
{
    MatchEngine engine;
    // A block of 480 samples is 10 ms, so a ramp of 30 ms moves by one third per block.
    engine.prepare(48000.0, 480, 2);
    engine.detailActive = true;
    const float expected[] = { 1.0f / 3.0f, 2.0f / 3.0f, 1.0f, 1.0f, 1.0f };
    for (float want : expected)
    {
        settle(engine, 2, 0.01, 480);
        EXPECT_NEAR(engine.detailWet, want, 1e-5);
    }
    // Exactly 1 and not merely close, so code may test for the fully wet state with ==.
    EXPECT_EQ(engine.detailWet, 1.0f);
    EXPECT_TRUE(engine.convolutionPrimed);

    engine.active = false; // back to dry at the same rate, then bypassed
    for (float want : { 2.0f / 3.0f, 1.0f / 3.0f, 0.0f })
    {
        settle(engine, 2, 0.01, 480);
        EXPECT_NEAR(engine.detailWet, want, 1e-5);
    }
    // Two more blocks pass before the flag is read, so priming may end a little after the wet
    // share reaches 0.
    settle(engine, 2, 0.02, 480);
    EXPECT_FALSE(engine.convolutionPrimed);
}

// Processes a continuous noise stream until the output follows `expect` (after the wet ramp
// and the crossfade from the unit impulse).
bool convolutionSettlesTo(MatchEngine& engine, int block,
                          const std::function<float(const std::vector<float>&, int)>& expect)
{
    // The source is continuous across blocks, since the expected value may depend on samples from
    // earlier blocks.
    const auto source = noise(block * 2000, 21);
    juce::AudioBuffer<float> buffer(2, block);
    for (int b = 0; b < 1000; ++b)
    {
        const int start = b * block;
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom(c, 0, source.data() + start, block);
        engine.process(buffer);
        // The first three blocks are not accepted, so a chance match while the wet ramp is still
        // starting does not count.
        bool matches = b > 2;
        for (int i = 0; i < block && matches; ++i)
            for (int c = 0; c < 2; ++c)
                matches = matches && std::abs(buffer.getSample(c, i) - expect(source, start + i)) < 1e-5f;
        // One block that matches throughout is enough; if none does within 1000 blocks the caller
        // gets false. The expected value uses the same sample index as the output, so added
        // latency would fail.
        if (matches)
            return true;
    }
    return false;
}

TEST(MatchEngine, HandedOverImpulseResponseIsConvolvedInChunksOfTheCapacity)
{
    MatchEngine engine;
    // The helper sends blocks of 200 through a capacity of 64, which splits them into 64 + 64 + 64
    // + 8.
    engine.prepare(48000.0, 64, 2);
    engine.detailActive = true;
    auto ir = std::make_unique<juce::AudioBuffer<float>>(1, 4);
    ir->clear();
    // A single tap of 0.5 at index 3 makes the expected output half the input, three samples late.
    ir->setSample(0, 3, 0.5f);
    engine.handOverImpulseResponse(std::move(ir));
    EXPECT_TRUE(convolutionSettlesTo(engine, 200,
                                     [](const std::vector<float>& x, int n)
                                     { return n >= 3 ? 0.5f * x[size_t(n - 3)] : 0.0f; }));
    EXPECT_FALSE(engine.irPending);
    EXPECT_TRUE(engine.convolution.hasKernel());
}

TEST(MatchEngine, BusyHandOverLockDelaysTheImpulseResponseByOneBlock)
{
    MatchEngine engine;
    engine.prepare(48000.0, 64, 2);
    auto ir = std::make_unique<juce::AudioBuffer<float>>(1, 16);
    ir->clear();
    engine.handOverImpulseResponse(std::move(ir));
    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    // The test holds the lock on the thread that calls process. The engine must therefore only try
    // the lock: waiting for it would hang here. The response stays pending until the next block.
    engine.irLock.enter();
    engine.process(buffer);
    EXPECT_TRUE(engine.irPending);
    engine.irLock.exit();
    engine.process(buffer);
    EXPECT_FALSE(engine.irPending);
    EXPECT_TRUE(engine.convolution.hasKernel());
}

TEST(MatchEngine, ResponseBuiltBeforeAPrepareIsGivenBackUnused)
{
    MatchEngine engine;
    // The response handed over below is prepared for this capacity of 64, which the second prepare
    // makes out of date.
    engine.prepare(48000.0, 64, 2);
    auto ir = std::make_unique<juce::AudioBuffer<float>>(1, 16);
    ir->clear();
    engine.handOverImpulseResponse(std::move(ir));
    engine.prepare(48000.0, 512, 2); // another partition size
    juce::AudioBuffer<float> buffer(2, 512);
    buffer.clear();
    // The next block takes the response over, which clears irPending, but must not load it as a
    // kernel because its partitions have the wrong size.
    engine.process(buffer);
    EXPECT_FALSE(engine.irPending);
    EXPECT_FALSE(engine.convolution.hasKernel());
    ASSERT_NE(engine.currentIr, nullptr); // goes back to the timer with the next hand-over
    // The head size of 64 identifies the response as the one from before the second prepare.
    EXPECT_EQ(engine.currentIr->headSize, 64);
}

// ---------------------------------------------------------------------------------------
TEST(MatchEngine, NonFiniteTargetsCountAsNeutral)
{
    // NaN fails every ordered comparison while the infinities pass some of them, so a plain range
    // clamp would treat the three differently.
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity() })
    {
        SCOPED_TRACE(bad);
        MatchEngine engine;
        engine.prepare(48000.0, 256, 2);
        for (auto& v : engine.eqTargetDb)
            v = bad;
        for (auto& v : engine.sideEqTargetDb)
            v = bad;
        for (int b = 0; b < 3; ++b)
        {
            engine.widthGainTarget[b] = bad;
            engine.decorrelationTarget[b] = bad;
        }
        engine.trimTargetDb = bad;
        engine.highPassTargetHz = bad;
        engine.lowPassTargetHz = bad;
        engine.limiterThresholdDb = bad;
        engine.compressorThresholdDb = bad;
        const auto in = stereoNoise(8192);
        // Bit-exact output shows that not one of the stages started; a single bad value in a
        // smoother would spread to the samples that follow.
        EXPECT_EQ(runEngine(engine, in, 256), in);
    }
}

TEST(MatchEngine, NonFiniteAutomaticTimeBuildsTheShortestTable)
{
    for (int tech : { 1, 3 })
    {
        SCOPED_TRACE(tech);
        MatchEngine engine;
        engine.prepare(48000.0, 256, 2);
        engine.decorrelationTarget[2] = 1.0f;
        // The automatic table is chosen after prepare, so process itself has to build it from the
        // NaN and switch to it during the run.
        engine.autoTech = tech;
        engine.autoParamMs = std::numeric_limits<float>::quiet_NaN();
        engine.widthAlgoTarget = 3;
        const auto out = runEngine(engine, stereoNoise(24000), 256);
        ASSERT_EQ(engine.currentWidthAlgo, 3);
        const auto& table = engine.velvetTables[3];
        // An empty table would make the loop below pass without checking an offset.
        ASSERT_GT(table.count, 0);
        for (int j = 0; j < table.count; ++j)
            EXPECT_LE(table.offsets[j], tech == 1 ? 24 : 480); // 0.5 ms, or a 10 ms span
        for (const auto& channel : out)
            for (float v : channel)
                ASSERT_TRUE(std::isfinite(v));
    }
}
TEST(MatchEngine, ExtremeAutomaticWordsBuildNoTable)
{
    struct Case
    {
        int32_t tech;
        float ms;
    };
    // The extreme technique numbers would overflow a 32-bit product with 1000, and 3e38 is so near
    // the float limit of about 3.4e38 that ten times it is infinite.
    for (const Case& c :
         { Case { std::numeric_limits<int32_t>::max(), 10.0f },
           Case { std::numeric_limits<int32_t>::min(), 10.0f }, Case { 2, 3.0e38f }, Case { 3, -3.0e38f } })
    {
        SCOPED_TRACE(c.tech);
        MatchEngine engine;
        engine.prepare(48000.0, 64, 2);
        engine.autoTech = c.tech;
        engine.autoParamMs = c.ms;
        engine.buildAutoVelvet();
        EXPECT_TRUE(std::isfinite(engine.autoSignature));
        // Offsets must leave room for 64 samples in the delay line, or a read would reach past the
        // stored history. A table with no taps also passes.
        for (int j = 0; j < engine.velvetTables[3].count; ++j)
            EXPECT_LT(engine.velvetTables[3].offsets[j], int(engine.bandDelay[0].samples.size()) - 64);
    }
}
} // namespace
