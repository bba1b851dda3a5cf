/*
 * Runs a master processor on a simulated studio's mix and records how Learn advances. The studio
 * drives both paths: its master callback sends audio through processBlock, its tick callback runs
 * timerCallback and then samples Learn's progress. Harnesses of one process share a single mapped
 * block, which each new one initialises again, so only one should be live at a time.
 */
#include "LearnHarness.h"

#include "platform/Folders.h"
#include "tests/support/TempHome.h"

#include <gtest/gtest.h>

namespace learntest
{
namespace
{
// The data folder is fixed at its first use in a process, so the private HOME is made
// once, before anything maps the block; every test then starts from an empty block.
class LearnEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        home = std::make_unique<tq::test::TempHome>();
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override
    {
        juce.reset();
        home.reset();
    }

private:
    std::unique_ptr<tq::test::TempHome> home;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new LearnEnvironment);

std::unique_ptr<MasterProcessor> makeProcessor(int* recomputes, Learn::LogThrottle& learnLog)
{
    auto& b = block();
    TonequillShared::initialise(b);
    auto corrections = std::make_unique<CountingCorrections>();
    corrections->recomputes = recomputes;
    return std::make_unique<MasterProcessor>(std::move(corrections), nullptr, &learnLog);
}
} // namespace

// Maps on the first call, which must come after the environment has set HOME, and returns the same
// block from then on.
TonequillShared::State& block()
{
    static TonequillShared::State* b =
        TonequillShared::mapAndInitialise(TonequillShared::blockPath(tq::platform::processDataFolder()));
    if (b == nullptr)
        throw std::runtime_error("the shared block could not be mapped");
    return *b;
}

Harness::Harness() : processor(makeProcessor(&recomputes, learnLog)), studio(block())
{
    // From here timerCallback runs only when the studio ticks, so results follow rendered time and
    // not the machine's speed.
    processor->stopTimer(); // the studio's clock drives the ticks
    processor->setPlayHead(&studio.playHead());
    processor->prepareToPlay(44100.0, 512);
    studio.master = [this](juce::AudioBuffer<float>& mix)
    {
        juce::MidiBuffer midi;
        processor->processBlock(mix, midi);
    };
    studio.tick = [this]
    {
        processor->timerCallback();
        auto& p = *processor;
        // Only a change from the last entry is stored, so a phase entered again later appears
        // again.
        if (phases.empty() || phases.back() != p.learnDriver().progress().phase)
            phases.push_back(p.learnDriver().progress().phase);
        if (messages.empty() || messages.back() != p.learnDriver().progress().message)
            messages.push_back(p.learnDriver().progress().message);
        if (p.learnDriver().progress().phase == LearnPhase::measuringGroups &&
            p.learnDriver().progress().passStage == PassStage::measuringRun)
        {
            const int g = p.learnDriver()
                              .progress()
                              .learnQueue[static_cast<size_t>(p.learnDriver().progress().learnQueuePos)];
            // try_emplace keeps the mask of the group's first measuring tick; later ticks leave it
            // alone.
            measuredUnmuted.try_emplace(g, unmutedSlots());
        }
    };
}

Harness::~Harness()
{
    // The studio is declared after the processor and is destroyed first, so its play head must be
    // detached here.
    processor->setPlayHead(nullptr);
}

uint32_t Harness::unmutedSlots() const
{
    // Bit i stands for slot i: with slots 0 and 2 owned and unmuted and slot 1 muted, the mask is
    // 5. Slots without an owner stay 0.
    uint32_t mask = 0;
    auto& b = block();
    for (int i = 0; i < TonequillShared::numSlots; ++i)
        if (TonequillShared::load(b.slots[i].ownerId) != 0 && TonequillShared::load(b.slots[i].mute) == 0)
            mask |= 1u << i;
    return mask;
}
} // namespace learntest
