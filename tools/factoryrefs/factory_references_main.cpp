// tq-factory-references: renders and measures the factory reference templates and writes
// one document per template ("factory-gt-<10 hex>.tqpreset") into a folder.
//
//   tq-factory-references OUT_FOLDER
//
// The documents are synthetic templates, not measurements of recordings; their names say
// so ("Pop template 1").

#include "FactoryTemplates.h"

#include <juce_events/juce_events.h>

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: tq-factory-references OUT_FOLDER\n";
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    if (!out.createDirectory())
    {
        std::cerr << "cannot create " << out.getFullPathName() << "\n";
        return 1;
    }
    for (const auto& [genre, number] : FactoryTemplates::all())
    {
        const FactoryPreset p = FactoryTemplates::make(genre, number);
        const juce::File file = out.getChildFile(p.id + ".tqpreset");
        if (!file.replaceWithText(FactoryReferences::write(p), false, false, nullptr))
        {
            std::cerr << "cannot write " << file.getFullPathName() << "\n";
            return 1;
        }
        std::cout << p.id << "  " << p.name << "\n";
    }
    return 0;
}
