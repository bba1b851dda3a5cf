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
#include "shared/AudioFileLimits.h"
#include "shared/BusAnalyzer.h"
#include "tools/write_whole.hpp"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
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
    // A named pipe would block the reader until some writer appears.
    struct stat info
    {
    };
    if (::stat(file.getFullPathName().toRawUTF8(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        error = file.getFullPathName() + " is not a regular file";
        return false;
    }
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
    {
        error = "cannot read " + file.getFullPathName() +
                ": it is not a WAV, AIFF, FLAC, Ogg Vorbis or MP3 file that this tool reads";
        return false;
    }
    if (const auto why = TonequillShared::unreadableFrames(*reader); !why.empty())
    {
        error = "cannot read " + file.getFullPathName() + ": " + juce::String(why);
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
        if (!reader->read(&block, 0, n, at, true, true))
        {
            error = "cannot read " + file.getFullPathName() + ": its decoding failed part way";
            return false;
        }
        analyzer.processBlockAudio(block);
    }
    analyzer.fillStemProfile(out.profile);
    analyzer.fillWidthPrint(out.width);
    analyzer.fillFinePrint(out.fine);
    return true;
}

const char* const usageText =
    "usage: tq-reference-state [--seed N] OUT NAME MIX KICK SNARE CYMBALS BASS OTHER VOCALS DRUMS\n"
    "  each stem a 44100 Hz audio file, or - for a group left unmeasured\n";

int usage()
{
    std::cerr << usageText;
    return 2;
}

constexpr int groups = MasterProcessor::numGroups;

// Reads the options, which come first: from OUT on every argument is a path or a name, so a
// stem whose file name starts with "-" is read as the file it is. Sets `first` to OUT's
// index and answers -1, or answers the exit status when the program ends here.
int readOptions(int argc, char** argv, int& first)
{
    for (first = 1; first < argc; ++first)
    {
        const std::string arg = argv[first];
        if (arg == "--help" || arg == "-h")
        {
            std::cout << usageText;
            return 0;
        }
        if (arg == "--seed")
        {
            const char* const text = first + 1 < argc ? argv[++first] : "";
            char* end = nullptr;
            const unsigned long long seed = std::strtoull(text, &end, 10);
            if (text[0] == '\0' || *end != '\0')
            {
                std::cerr << "tq-reference-state: --seed needs a whole number, not '" << text << "'\n";
                return usage();
            }
            BusAnalyzer::seedFrameOffsets(seed);
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-')
        {
            std::cerr << "tq-reference-state: unknown option " << arg << "\n";
            return usage();
        }
        break;
    }
    return -1;
}

// The state of a master that holds the measured reference under its name.
juce::MemoryBlock stateOf(const juce::String& name, const std::array<Measured, 1 + groups>& measured)
{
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
        reference.name = name;
        for (int i = 0; i <= groups; ++i)
            reference.profile[static_cast<size_t>(i)] = measured[static_cast<size_t>(i)].profile;
        for (int g = 0; g < groups; ++g)
        {
            reference.width[static_cast<size_t>(g)] = measured[static_cast<size_t>(1 + g)].width;
            reference.fine[static_cast<size_t>(g)] = measured[static_cast<size_t>(1 + g)].fine;
        }
        master.matchSession().adoptReference(reference);
        master.getStateInformation(state);
    }
    privateFolder.deleteRecursively();
    return state;
}
} // namespace

int main(int argc, char** argv)
{
    int first = 1;
    if (const int status = readOptions(argc, argv, first); status >= 0)
        return status;
    argv += first - 1;
    argc -= first - 1;
    if (argc != 4 + groups)
    {
        std::cerr << "tq-reference-state: " << (argc - 1) << " arguments after the options, not the "
                  << (3 + groups) << " it takes\n";
        return usage();
    }
    // A file-size limit fails the state's write, which is then reported, rather than ending
    // the program without a word and with its partial file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    static constexpr const char* roles[] = { "MIX",  "KICK",  "SNARE",  "CYMBALS",
                                             "BASS", "OTHER", "VOCALS", "DRUMS" };
    static_assert(std::size(roles) == 1 + groups, "a name for every stem");
    std::array<Measured, 1 + groups> measured {};
    for (int i = 0; i <= groups; ++i)
    {
        const juce::String path(argv[3 + i]);
        if (path == "-")
            continue;
        juce::String error;
        if (path.isEmpty())
            error = "the path is empty";
        else if (measure(cwd.getChildFile(path), measured[static_cast<size_t>(i)], error))
            continue;
        std::cerr << "tq-reference-state: " << roles[i] << " stem: " << error << "\n";
        return 1;
    }

    const juce::MemoryBlock state = stateOf(juce::String::fromUTF8(argv[2]), measured);
    std::string error;
    if (!tools::writeWholeFile(cwd.getChildFile(argv[1]).getFullPathName().toStdString(), state.getData(),
                               state.getSize(), error))
    {
        std::cerr << "tq-reference-state: " << error << "\n";
        return 1;
    }
    return 0;
}
