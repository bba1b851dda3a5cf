// The routing probe over material whose level moves on its own: a chord struck once a bar
// and left to decay, a voice with rests, a kick pattern, hats, a snare. None of them carries the
// group routed through the bus, whatever the seed and wherever the pattern stands when
// Learn starts; the bus that does carry it is found every time.

#include "LearnHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace learntest;
namespace ts = TonequillShared;
using Studio = tq::test::SimulatedStudio;

namespace
{
using Envelope = std::function<float(double)>;

// Each pattern as the gain of the noise at time t (s), shifted by `phase` seconds.
Envelope chord(double phase, double decayPerSecond)
{
    return [=](double t)
    { return static_cast<float>(std::exp(-decayPerSecond * std::fmod(t + phase, 2.0))); };
}
Envelope voice(double phase)
{
    return [=](double t)
    {
        const double inBar = std::fmod(t + phase, 2.0);
        return inBar < 1.5 ? static_cast<float>(std::min(1.0, std::min(inBar, 1.5 - inBar) / 0.05)) : 0.0f;
    };
}
Envelope hits(double phase, double period, double decayPerSecond)
{
    return [=](double t)
    { return static_cast<float>(std::exp(-decayPerSecond * std::fmod(t + phase, period))); };
}

struct Track
{
    const char* name;
    int stem;
    float levelDb;
    std::function<Envelope(double phase)> envelope;
};

const Track kickPattern { "kick pattern", ts::kick, -18.0f, [](double ph) { return hits(ph, 0.5, 12.0); } };
// One hit a bar's half and gone within a tenth of a second: most probe ticks see only the
// meter falling from a hit that may have come before the stage.
const Track snareHits { "snare", ts::snare, -20.0f, [](double ph) { return hits(ph, 1.0, 25.0); } };
const Track hatsPattern { "hats", ts::cymHats, -24.0f, [](double ph) { return hits(ph, 0.25, 40.0); } };
const Track slowChord { "decaying chord", ts::everythingElse, -20.0f,
                        [](double ph) { return chord(ph, 1.6); } };
const Track fastChord { "quickly decaying chord", ts::everythingElse, -20.0f,
                        [](double ph) { return chord(ph, 3.0); } };
const Track gatedVoice { "voice with rests", ts::vocals, -20.0f, voice };

struct Row
{
    const char* name;
    Track throughBus;          // the group only the bus brings to the master
    std::vector<Track> direct; // tracks on the mix bus, each with its own receiver
};

TEST(RoutingProbe, FindsTheBusAndNothingThatOnlyMovesOnItsOwn)
{
    const Row rows[] = {
        { "kick through the drum bus", kickPattern, { slowChord, fastChord, gatedVoice, hatsPattern } },
        { "hats through the drum bus", hatsPattern, { slowChord, fastChord, gatedVoice, kickPattern } },
        { "snare through the drum bus", snareHits, { slowChord, gatedVoice, kickPattern, hatsPattern } },
    };
    for (const Row& row : rows)
    {
        for (uint32_t seed = 1; seed <= 12; ++seed)
        {
            SCOPED_TRACE(std::string(row.name) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            std::uniform_real_distribution<double> anywhere(0.0, 2.0);
            Harness h;
            // As in a DAW: receivers mute on their own 100 ms timer, our ticks come late.
            h.studio.receiverTimerMs = 100.0;
            h.studio.tickJitterMs = 150.0;
            const int bus = h.studio.addBus();
            const int busSlot = h.studio.addReceiver(bus, ts::drumBus, "Drums");
            const auto add = [&](const Track& t, int dest)
            {
                const int node =
                    h.studio.addTrack(t.levelDb, seed * 7919u + static_cast<uint32_t>(t.stem), dest);
                h.studio.setTrackEnvelope(node, t.envelope(anywhere(rng)));
                return h.studio.addReceiver(node, t.stem, t.name);
            };
            add(row.throughBus, bus);
            std::map<int, std::string> others;
            for (const Track& t : row.direct)
                others[add(t, Studio::mixBus)] = t.name;

            h.studio.run(anywhere(rng) * 1000.0); // Learn starts anywhere in the bar
            h.processor->learnDriver().start(-1);
            ASSERT_TRUE(h.runUntil([&] { return h.idle(); }, 200000.0))
                << h.processor->learnDriver().progress().message;

            const auto& run = h.processor->learnDriver().progress();
            EXPECT_EQ(run.carrierMasks[static_cast<size_t>(row.throughBus.stem)], 1u << busSlot)
                << "the bus was not found alone";
            for (int g = 0; g < ts::numStemGroups; ++g)
                for (const auto& [slot, name] : others)
                    EXPECT_EQ(run.carrierMasks[static_cast<size_t>(g)] & (1u << slot), 0u)
                        << name << " taken as a carrier of group " << g;
            EXPECT_EQ(h.processor->matchSession()
                          .learned()
                          .passRecords[static_cast<size_t>(row.throughBus.stem)]
                          .carrierGroups,
                      1u << ts::drumBus);
        }
    }
}
} // namespace
