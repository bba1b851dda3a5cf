// The built VST3 plug-ins asked for bus arrangements through the VST3 interfaces themselves,
// the way a host negotiates before it plays: an arrangement they serve is taken and its audio
// passes; one they don't serve is refused and leaves the layout the host last agreed to, so
// the buffers the host goes on sending still carry the track. Ardour asks a mono track's
// plug-in for stereo in and mono out and then sends two channels, which is the refused case.

#include <juce_audio_processors/juce_audio_processors.h>

#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace
{
namespace Vst = Steinberg::Vst;
constexpr Vst::SpeakerArrangement mono = Vst::SpeakerArr::kMono;
constexpr Vst::SpeakerArrangement stereo = Vst::SpeakerArr::kStereo;
constexpr int blockSize = 512;
constexpr double rate = 48000.0;

juce::File bundleOf(const char* binary)
{
    auto file = juce::File(binary);
    while (file.exists() && !file.hasFileExtension("vst3"))
        file = file.getParentDirectory();
    return file;
}

int channelsOf(Vst::SpeakerArrangement arrangement)
{
    return Vst::SpeakerArr::getChannelCount(arrangement);
}

class Vst3Plugin
{
public:
    explicit Vst3Plugin(const char* binary)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, bundleOf(binary).getFullPathName());
        if (found.isEmpty())
            return;
        juce::String error;
        instance = format.createInstanceFromDescription(*found[0], rate, blockSize, error);
        if (instance == nullptr)
            return;
        struct Visitor : juce::ExtensionsVisitor
        {
            void visitVST3Client(const VST3Client& client) override
            {
                component = static_cast<Vst::IComponent*>(client.getIComponentPtr());
            }
            Vst::IComponent* component = nullptr;
        } visitor;
        instance->getExtensions(visitor);
        component = visitor.component;
        if (component != nullptr)
            component->queryInterface(Vst::IAudioProcessor::iid, reinterpret_cast<void**>(&processor));
    }

    ~Vst3Plugin()
    {
        if (processor != nullptr)
            processor->release();
    }

    Vst3Plugin(const Vst3Plugin&) = delete;
    Vst3Plugin& operator=(const Vst3Plugin&) = delete;

    bool loaded() const { return processor != nullptr; }

    /** Activates the main buses, then asks for the arrangements. */
    Steinberg::tresult arrange(std::vector<Vst::SpeakerArrangement> ins,
                               std::vector<Vst::SpeakerArrangement> outs)
    {
        component->activateBus(Vst::kAudio, Vst::kInput, 0, true);
        component->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
        return processor->setBusArrangements(ins.data(), static_cast<Steinberg::int32>(ins.size()),
                                             outs.data(), static_cast<Steinberg::int32>(outs.size()));
    }

    /** The arrangement the plug-in now reports for its main bus in one direction. */
    Vst::SpeakerArrangement arrangement(Vst::BusDirection direction)
    {
        Vst::SpeakerArrangement result = 0;
        EXPECT_EQ(processor->getBusArrangement(direction, 0, result), Steinberg::kResultTrue);
        return result;
    }

    /** Plays a few blocks of `input` (one vector per host channel) with `outputChannels` host
        output channels and returns the last block's outputs. */
    std::vector<std::vector<float>> play(const std::vector<std::vector<float>>& input, int outputChannels)
    {
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, rate };
        EXPECT_EQ(processor->setupProcessing(setup), Steinberg::kResultTrue);
        EXPECT_EQ(component->setActive(true), Steinberg::kResultTrue);
        processor->setProcessing(true);

        std::vector<std::vector<float>> in = input;
        std::vector<std::vector<float>> out(static_cast<size_t>(outputChannels),
                                            std::vector<float>(blockSize));
        std::vector<float*> inPointers, outPointers;
        for (auto& channel : in)
            inPointers.push_back(channel.data());
        for (auto& channel : out)
            outPointers.push_back(channel.data());
        Vst::AudioBusBuffers inBus {};
        inBus.numChannels = static_cast<Steinberg::int32>(in.size());
        inBus.channelBuffers32 = inPointers.data();
        Vst::AudioBusBuffers outBus {};
        outBus.numChannels = outputChannels;
        outBus.channelBuffers32 = outPointers.data();
        Vst::ProcessContext context {};
        context.sampleRate = rate;

        for (int block = 0; block < 4; ++block)
        {
            for (auto& channel : out)
                std::fill(channel.begin(), channel.end(), 0.0f);
            Vst::ProcessData data {};
            data.processMode = Vst::kRealtime;
            data.symbolicSampleSize = Vst::kSample32;
            data.numSamples = blockSize;
            data.numInputs = 1;
            data.numOutputs = 1;
            data.inputs = &inBus;
            data.outputs = &outBus;
            data.processContext = &context;
            EXPECT_EQ(processor->process(data), Steinberg::kResultTrue);
        }

        processor->setProcessing(false);
        component->setActive(false);
        return out;
    }

private:
    juce::VST3PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    Vst::IComponent* component = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
};

std::vector<float> noise(int seed)
{
    juce::Random random(seed);
    std::vector<float> samples(blockSize);
    for (auto& s : samples)
        s = random.nextFloat() * 0.5f - 0.25f;
    return samples;
}

struct Case
{
    const char* what;
    Vst::SpeakerArrangement in, out;
    bool served;
    // The host's channels while playing, and which input channel each output must carry
    // (-1: none asked).
    int hostIn, hostOut;
    std::array<int, 2> carries;
};

const Case cases[] = {
    { "mono in, mono out", mono, mono, true, 1, 1, { 0, -1 } },
    { "mono in, stereo out", mono, stereo, true, 1, 2, { 0, 0 } },
    { "stereo in, stereo out", stereo, stereo, true, 2, 2, { 0, 1 } },
    // Ardour's mono track with strict I/O: the track on the first of two input channels, a
    // silent second one, and only the first output channel taken.
    { "stereo in, mono out (refused)", stereo, mono, false, 2, 2, { 0, -1 } },
};

class Vst3Arrangement : public ::testing::TestWithParam<const char*>
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
};

TEST_P(Vst3Arrangement, ServedLayoutsPassTheTrackAndOthersAreRefusedWithoutChange)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Vst3Plugin plugin(GetParam());
        ASSERT_TRUE(plugin.loaded()) << GetParam();
        ASSERT_EQ(plugin.arrange({ stereo }, { stereo }), Steinberg::kResultTrue);

        EXPECT_EQ(plugin.arrange({ c.in }, { c.out }),
                  c.served ? Steinberg::kResultTrue : Steinberg::kResultFalse);
        const auto agreedIn = c.served ? c.in : stereo;
        const auto agreedOut = c.served ? c.out : stereo;
        EXPECT_EQ(plugin.arrangement(Vst::kInput), agreedIn);
        EXPECT_EQ(plugin.arrangement(Vst::kOutput), agreedOut);
        ASSERT_EQ(c.hostIn, channelsOf(agreedIn));

        std::vector<std::vector<float>> input { noise(1) };
        if (c.hostIn == 2)
            input.push_back(c.served ? noise(2) : std::vector<float>(blockSize, 0.0f));
        const auto output = plugin.play(input, c.hostOut);
        for (size_t ch = 0; ch < output.size(); ++ch)
        {
            if (c.carries[ch] < 0)
                continue;
            const auto& expected = input[static_cast<size_t>(c.carries[ch])];
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_FLOAT_EQ(output[ch][i], expected[i]) << "output channel " << ch << ", sample " << i;
        }
    }
}

TEST_P(Vst3Arrangement, MoreBusesThanThePluginHasAreRefused)
{
    Vst3Plugin plugin(GetParam());
    ASSERT_TRUE(plugin.loaded()) << GetParam();
    EXPECT_EQ(plugin.arrange({ stereo, stereo }, { stereo }), Steinberg::kResultFalse);
    EXPECT_EQ(plugin.arrange({ stereo }, { stereo, stereo }), Steinberg::kResultFalse);
    EXPECT_EQ(plugin.arrangement(Vst::kInput), stereo);
    EXPECT_EQ(plugin.arrangement(Vst::kOutput), stereo);
}

INSTANTIATE_TEST_SUITE_P(Plugins, Vst3Arrangement, ::testing::Values(TQ_RECEIVER_VST3, TQ_MASTER_VST3),
                         [](const auto& info) { return info.index == 0 ? "Receiver" : "Master"; });
} // namespace
