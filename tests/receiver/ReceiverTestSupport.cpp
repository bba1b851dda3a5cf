/*
 * Starts JUCE once for the whole test program and builds receivers that are fed by callbacks. Each
 * callback reads the FakeWorld afresh, so a test can move the clock or withdraw the block under a
 * live receiver. The world must therefore outlive the receiver.
 */
#include "ReceiverTestSupport.h"

#include <gtest/gtest.h>

namespace tq::test
{
namespace
{
class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

// Static initialisation registers it before the tests run, and GoogleTest takes ownership of the
// pointer.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);
} // namespace

juce::RangedAudioParameter* parameter(ReceiverProcessor& processor, const char* id)
{
    for (auto* candidate : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(candidate);
            ranged != nullptr && ranged->paramID == id)
            return ranged;
    return nullptr;
}

std::unique_ptr<ReceiverProcessor> makeReceiver(FakeWorld* world)
{
    if (world == nullptr)
        return std::make_unique<ReceiverProcessor>([] { return std::shared_ptr<TonequillShared::State>(); },
                                                   [] { return startOfTime; });
    // The world's block is lent: the receiver must not free it.
    return std::make_unique<ReceiverProcessor>(
        [world]
        {
            // An unmappable world yields a null pointer, as having no world does.
            return std::shared_ptr<TonequillShared::State>(world->mappable ? world->block.get() : nullptr,
                                                           [](TonequillShared::State*) {});
        },
        [world] { return world->nowMs; });
}
} // namespace tq::test
