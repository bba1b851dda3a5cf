#include "MasterShellSupport.h"

#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace shelltest
{
namespace
{
juce::File& folderOfProcess()
{
    static juce::File folder;
    return folder;
}

// Every test starts from an initialised, empty block, whatever earlier tests of the same
// process left in it.
class FreshBlock : public ::testing::EmptyTestEventListener
{
    // googletest calls this before it constructs the test's fixture, so processors made by a
    // fixture already see the empty block.
    void OnTestStart(const ::testing::TestInfo&) override
    {
        if (auto* block = TonequillShared::mapAndInitialise(
                TonequillShared::blockPath(tq::platform::processDataFolder())))
            TonequillShared::initialise(*block);
    }
};

// The shared block lives in the data folder, whose path is fixed at its first use in a
// process: every test process gets a fresh one before anything maps the block.
class ShellEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X characters, so this has to be a writable
        // array, and root points into it.
        char pattern[] = "/tmp/tq-master-shell-XXXXXX";
        const char* root = ::mkdtemp(pattern);
        ASSERT_NE(root, nullptr);
        ::setenv("XDG_DATA_HOME", root, 1);
        ::setenv("XDG_CONFIG_HOME", root, 1); // the built-in user defaults, not this machine's
        folderOfProcess() = juce::File(juce::String(root)).getChildFile("Tonequill");
        juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        ::testing::UnitTest::GetInstance()->listeners().Append(new FreshBlock);
    }

    void TearDown() override
    {
        // JUCE shuts down while the folder still exists; the parent removed next is the whole
        // temporary root, not just the data folder.
        juce.reset();
        folderOfProcess().getParentDirectory().deleteRecursively();
    }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

// Registered during static initialisation, before the tests run; googletest takes ownership and
// deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);
} // namespace

juce::File dataFolder()
{
    return folderOfProcess();
}

std::unique_ptr<MasterProcessor> makeProcessor(std::vector<std::string>* log,
                                               std::function<std::string(MasterProcessor&)> probe)
{
    auto corrections = std::make_unique<RecordingCorrections>();
    corrections->calls = { log, probe };
    auto environment = std::make_unique<RecordingHelperEnvironment>();
    environment->calls = { log, std::move(probe) };
    auto* helper = environment.get();
    auto* recording = corrections.get();
    auto p = std::make_unique<MasterProcessor>(std::move(corrections), std::move(environment));
    helper->processor = p.get();
    recording->processor = p.get();
    return p;
}

juce::AudioBuffer<float> constant(int channels, int samples, float value)
{
    juce::AudioBuffer<float> b(channels, samples);
    for (int c = 0; c < channels; ++c)
        juce::FloatVectorOperations::fill(b.getWritePointer(c), value, samples);
    return b;
}

juce::AudioBuffer<float> noise(int channels, int samples, uint32_t seed)
{
    // One generator fills channel 0 completely and then channel 1, so the channels differ, and a
    // different sample count changes what every channel after the first receives.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    juce::AudioBuffer<float> b(channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            b.setSample(c, i, dist(rng));
    return b;
}

std::shared_ptr<AuditionAudio> indexStem(int channels, int samples,
                                         std::vector<AuditionAudio::Segment> segments)
{
    auto stem = std::make_shared<AuditionAudio>();
    stem->audio.setSize(channels, samples);
    // Frame 5 holds 5 in channel 0 and -5 in the others, so the sign tells the first channel
    // apart, except at frame 0. Floats hold these indices exactly up to 16777216.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            stem->audio.setSample(c, i, c == 0 ? static_cast<float>(i) : -static_cast<float>(i));
    stem->segments = std::move(segments);
    return stem;
}
} // namespace shelltest
