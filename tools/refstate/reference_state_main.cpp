// tq-reference-state: writes a master plug-in state that holds a reference measured from
// stem files, for sessions that need a loaded reference before the library can import one.
//
//   tq-reference-state [--seed N] OUT NAME MIX KICK SNARE CYMBALS BASS OTHER VOCALS DRUMS
//
// --seed makes the analyzers' frame offsets a repeatable sequence, so another measurement
// seeded the same way and measuring the files in the same order gets the same records.
//
// Each file is a 44100 Hz WAV (mono plays on both sides); "-" leaves a group unmeasured.
// The files are measured the way an imported reference's stems are: one plain-mean bus
// analyzer with the fine spectrum per file, fed in 4096-frame blocks.

#include "master/MasterProcessor.h"
#include "shared/BusAnalyzer.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

namespace
{
constexpr double referenceRate = 44100.0;
constexpr int blockFrames = 4096;

struct Measured
{
    TonequillShared::StemProfile profile {};
    TonequillShared::WidthPrint width {};
    TonequillShared::FinePrint fine {};
};

bool measure(const juce::File& file, Measured& out, juce::String& error)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
    {
        error = "cannot read " + file.getFullPathName();
        return false;
    }
    if (std::abs(reader->sampleRate - referenceRate) > 0.5)
    {
        error = file.getFullPathName() + " is not at 44100 Hz";
        return false;
    }
    BusAnalyzer analyzer(false, true);
    analyzer.prepare(referenceRate, blockFrames);
    juce::AudioBuffer<float> block(2, blockFrames);
    const auto length = static_cast<int64_t>(reader->lengthInSamples);
    for (int64_t at = 0; at < length; at += blockFrames)
    {
        const int n = static_cast<int>(std::min<int64_t>(blockFrames, length - at));
        block.setSize(2, n, false, false, true);
        reader->read(&block, 0, n, at, true, true);
        analyzer.processBlockAudio(block);
    }
    analyzer.fillStemProfile(out.profile);
    analyzer.fillWidthPrint(out.width);
    analyzer.fillFinePrint(out.fine);
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    constexpr int groups = MasterProcessor::numGroups;
    if (argc == 6 + groups && std::string(argv[1]) == "--seed")
    {
        BusAnalyzer::seedFrameOffsets(std::strtoull(argv[2], nullptr, 10));
        argv += 2;
        argc -= 2;
    }
    if (argc != 4 + groups)
    {
        std::cerr << "usage: tq-reference-state [--seed N] OUT NAME MIX KICK SNARE CYMBALS BASS OTHER VOCALS "
                     "DRUMS\n";
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    std::array<Measured, 1 + groups> measured {};
    for (int i = 0; i <= groups; ++i)
    {
        const juce::String path(argv[3 + i]);
        if (path == "-")
            continue;
        juce::String error;
        if (!measure(cwd.getChildFile(path), measured[static_cast<size_t>(i)], error))
        {
            std::cerr << "tq-reference-state: " << error << "\n";
            return 1;
        }
    }

    // The master that writes the state gets folders of its own: it must neither join a
    // shared block where a session may be learning (it unmutes every receiver when it
    // goes) nor take the user's defaults into the state.
    const auto privateFolder = juce::File::createTempFile("tq-reference-state");
    privateFolder.createDirectory();
    setenv("XDG_DATA_HOME", privateFolder.getChildFile("data").getFullPathName().toRawUTF8(), 1);
    setenv("XDG_CONFIG_HOME", privateFolder.getChildFile("config").getFullPathName().toRawUTF8(), 1);

    juce::MemoryBlock state;
    {
        MasterProcessor master;
        Reference reference;
        reference.loaded = true;
        reference.name = juce::String::fromUTF8(argv[2]);
        for (int i = 0; i <= groups; ++i)
            reference.profile[static_cast<size_t>(i)] = measured[static_cast<size_t>(i)].profile;
        for (int g = 0; g < groups; ++g)
        {
            reference.width[static_cast<size_t>(g)] = measured[static_cast<size_t>(1 + g)].width;
            reference.fine[static_cast<size_t>(g)] = measured[static_cast<size_t>(1 + g)].fine;
        }
        master.adoptReference(reference);
        master.getStateInformation(state);
    }
    privateFolder.deleteRecursively();
    if (!cwd.getChildFile(argv[1]).replaceWithData(state.getData(), state.getSize()))
    {
        std::cerr << "tq-reference-state: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
