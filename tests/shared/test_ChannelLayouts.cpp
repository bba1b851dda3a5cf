// The rule that tells a mono track on two pins (the second one wired to nothing) from a
// stereo one, and the views of a block that follow from it.

#include "shared/ChannelLayouts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using TonequillShared::InputView;
using TonequillShared::SoleChannel;

namespace
{
// What a channel holds in one block of the rule's fixture.
enum class Holds
{
    zeros,        // exact digital silence
    negativeZero, // -0.0 in every sample: still exact silence
    signal,       // a tone
    whisper,      // a tone 140 dB down: quiet, but not silence
    oneSample,    // zeros but for one sample in the middle of the block
};

float sampleOf(Holds h, int i)
{
    switch (h)
    {
    case Holds::zeros:
        return 0.0f;
    case Holds::negativeZero:
        return -0.0f;
    case Holds::signal:
        return 0.5f * std::sin(0.1f * static_cast<float>(i + 1));
    case Holds::whisper:
        return 1.0e-7f * std::sin(0.1f * static_cast<float>(i + 1));
    case Holds::oneSample:
        return i == 125 ? 0.25f : 0.0f;
    }
    return 0.0f;
}

struct Step
{
    Holds first, second;
    int blocks;
    int answer; // after every block of the step
};

// At 1 kHz the window is 1000 samples: four blocks of 250.
constexpr double fixtureRate = 1000.0;
constexpr int fixtureBlock = 250;

TEST(SoleChannel, ExactSilenceOverAWindowWhileTheOtherPlaysMakesTheInputMono)
{
    using H = Holds;
    const struct
    {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        { "a pin wired to nothing is mono from the first block", { { H::signal, H::zeros, 12, 0 } } },
        { "negative zeros are silence too", { { H::signal, H::negativeZero, 12, 0 } } },
        { "a stereo track is stereo from its first block", { { H::signal, H::signal, 12, -1 } } },
        { "a live second channel, however quiet, keeps it stereo", { { H::signal, H::whisper, 12, -1 } } },
        { "one sample a block is signal", { { H::signal, H::oneSample, 12, -1 } } },
        { "a one-sided stereo track on the second channel is mono on it",
          { { H::zeros, H::signal, 12, 1 } } },
        { "the second pin's first sample makes it stereo; a window of its silence mono again",
          { { H::signal, H::zeros, 2, 0 },
            { H::signal, H::signal, 1, -1 },
            { H::signal, H::zeros, 3, -1 },
            { H::signal, H::zeros, 1, 0 } } },
        { "while neither carries signal a stereo answer holds",
          { { H::signal, H::signal, 2, -1 },
            { H::zeros, H::zeros, 12, -1 },
            { H::signal, H::signal, 1, -1 } } },
        { "while neither carries signal a mono answer holds",
          { { H::signal, H::zeros, 2, 0 }, { H::zeros, H::zeros, 12, 0 }, { H::signal, H::zeros, 1, 0 } } },
        { "the other side's silence after a stereo passage moves the track there",
          { { H::signal, H::signal, 2, -1 },
            { H::zeros, H::signal, 3, -1 },
            { H::zeros, H::signal, 1, 1 } } },
        { "gaps shorter than the window leave it stereo",
          { { H::signal, H::signal, 1, -1 },
            { H::signal, H::zeros, 3, -1 },
            { H::signal, H::signal, 1, -1 },
            { H::signal, H::zeros, 3, -1 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SoleChannel rule;
        rule.prepare(fixtureRate);
        juce::AudioBuffer<float> block(2, fixtureBlock);
        int played = 0;
        for (const auto& step : c.steps)
            for (int b = 0; b < step.blocks; ++b, ++played)
            {
                for (int i = 0; i < fixtureBlock; ++i)
                {
                    block.setSample(0, i, sampleOf(step.first, i));
                    block.setSample(1, i, sampleOf(step.second, i));
                }
                ASSERT_EQ(rule.observe(block, 2), step.answer) << "block " << played;
            }
    }
}

TEST(SoleChannel, RestartsWithTheFirstChannelAloneAndSkipsInputsWithoutASecondPin)
{
    SoleChannel rule;
    rule.prepare(fixtureRate);
    juce::AudioBuffer<float> stereo(2, fixtureBlock);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < fixtureBlock; ++i)
            stereo.setSample(ch, i, sampleOf(Holds::signal, i));
    EXPECT_EQ(rule.observe(stereo, 2), -1);
    rule.prepare(fixtureRate);
    EXPECT_EQ(rule.current(), 0);

    // A mono input bus has no pin to be silent; a host's cleared block is silence.
    EXPECT_EQ(rule.observe(stereo, 1), -1);
    juce::AudioBuffer<float> one(1, fixtureBlock);
    EXPECT_EQ(rule.observe(one, 2), -1);
    rule.prepare(fixtureRate);
    stereo.clear();
    EXPECT_EQ(rule.observe(stereo, 2), 0);
}

TEST(InputView, ShowsTheTrackAsOneChannelAndFinishesTheOutputsAsItCame)
{
    // The block as the stages leave it: 0.5 in the first channel, 0.25 in the second.
    const struct
    {
        const char* name;
        int blockChannels, inputChannels, sole;
        bool one;          // the track is one channel
        int trackChannels; // what track() shows
        int trackFrom;     // the block channel track() starts at
        int audioChannels; // what audio() shows
        float after[2];    // the block's channels after finishOutputs
    } cases[] = {
        { "stereo input", 2, 2, -1, false, 2, 0, 2, { 0.5f, 0.25f } },
        { "second pin silent", 2, 2, 0, true, 1, 0, 2, { 0.5f, 0.0f } },
        { "first pin silent", 2, 2, 1, true, 1, 1, 2, { 0.0f, 0.25f } },
        { "mono bus, stereo output", 2, 1, -1, true, 1, 0, 1, { 0.5f, 0.5f } },
        { "mono bus, mono output", 1, 1, -1, true, 1, 0, 1, { 0.5f } },
        { "an answer for a channel the block lacks", 1, 2, 1, false, 1, 0, 1, { 0.5f } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::AudioBuffer<float> block(c.blockChannels, 64);
        for (int ch = 0; ch < c.blockChannels; ++ch)
            for (int i = 0; i < 64; ++i)
                block.setSample(ch, i, ch == 0 ? 0.5f : 0.25f);
        InputView view(block, c.inputChannels, c.sole);
        EXPECT_EQ(view.track().getNumChannels(), c.trackChannels);
        EXPECT_EQ(view.track().getReadPointer(0), block.getReadPointer(c.trackFrom));
        EXPECT_EQ(view.oneChannel(), c.one);
        EXPECT_EQ(view.audio().getNumChannels(), c.audioChannels);
        EXPECT_EQ(view.audio().getNumSamples(), 64);
        view.finishOutputs();
        for (int ch = 0; ch < c.blockChannels; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ(block.getSample(ch, i), c.after[ch]) << "channel " << ch << " sample " << i;
    }
}
} // namespace
