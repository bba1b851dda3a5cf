// tq-factory-references: renders and measures the factory reference templates and writes
// one document per template ("factory-gt-<10 hex>.tqpreset") into a folder.
//
//   tq-factory-references OUT_FOLDER
//
// The documents are synthetic templates, not measurements of recordings; their names say
// so ("Pop template 1").

#include "FactoryTemplates.h"
#include "tools/write_whole.hpp"

#include <juce_events/juce_events.h>

#include <csignal>
#include <iostream>

namespace
{
const char* const usageText = "usage: tq-factory-references OUT_FOLDER\n";
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::cout << usageText;
            return 0;
        }
        if (arg.size() > 1 && arg[0] == '-')
        {
            std::cerr << "tq-factory-references: unknown option " << arg << "\n" << usageText;
            return 2;
        }
    }
    if (argc != 2)
    {
        std::cerr << usageText;
        return 2;
    }
    // A file-size limit fails a preset's write, which is then reported, rather than ending
    // the program without a word and with its partial file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    if (!out.createDirectory())
    {
        std::cerr << "tq-factory-references: cannot create " << out.getFullPathName() << "\n";
        return 1;
    }
    for (const auto& [genre, number] : FactoryTemplates::all())
    {
        const FactoryPreset p = FactoryTemplates::make(genre, number);
        const juce::File file = out.getChildFile(p.id + ".tqpreset");
        const std::string text = FactoryReferences::write(p).toStdString();
        std::string error;
        if (!tools::writeWholeFile(file.getFullPathName().toStdString(), text.data(), text.size(), error))
        {
            std::cerr << "tq-factory-references: " << error << "\n";
            return 1;
        }
        std::cout << p.id << "  " << p.name << "\n";
    }
    return 0;
}
