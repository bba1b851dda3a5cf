// Compares the corrections of a session whose reference came through an import with those
// made from the same stems by tq-reference-state.
//
//   import-corrections-check SESSION_STATE ENTRY_FOLDER TOOL_STATE
//
// SESSION_STATE: the master's state after the import and Learn (learned mix, reference =
// the imported entry). ENTRY_FOLDER: the library entry the import wrote. TOOL_STATE: a
// state from tq-reference-state for the same stems. Both corrections come from the same
// learned records; only the reference differs. Prints the largest differences; exit 1 when
// the session's reference is not the entry or the corrections differ beyond what two
// analyzers starting their frames at different points give.

#include "master/MasterProcessor.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstring>
#include <iostream>

namespace
{
bool load(MasterProcessor& p, const juce::File& file)
{
    juce::MemoryBlock state;
    if (!file.loadFileAsData(state))
        return false;
    p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    return true;
}

std::array<MatchMath::Correction, MasterProcessor::numGroups> corrections(MasterProcessor& p)
{
    p.recomputeCorrections();
    std::array<MatchMath::Correction, MasterProcessor::numGroups> out {};
    for (int g = 0; g < MasterProcessor::numGroups; ++g)
        out[static_cast<size_t>(g)] = p.groupRecords[static_cast<size_t>(g)].correction;
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::cerr << "usage: import-corrections-check SESSION_STATE ENTRY_FOLDER TOOL_STATE\n";
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::File sessionState(argv[1]), entry(argv[2]), toolState(argv[3]);

    MasterProcessor imported, fromTool, tool;
    if (!load(imported, sessionState) || !load(fromTool, sessionState) || !load(tool, toolState))
    {
        std::cerr << "cannot read the states\n";
        return 1;
    }
    if (!imported.learned)
    {
        std::cerr << "the session state holds no learned mix\n";
        return 1;
    }

    // The session's reference is the entry the import wrote, byte for byte.
    juce::MemoryBlock profile;
    entry.getChildFile("profile.bin").loadFileAsData(profile);
    {
        const juce::ScopedLock lock(imported.processorLock);
        if (!imported.referenceLoaded || profile.getSize() != sizeof imported.referenceProfile ||
            std::memcmp(profile.getData(), imported.referenceProfile.data(), profile.getSize()) != 0)
        {
            std::cerr << "the session's reference is not the imported entry\n";
            return 1;
        }
    }
    {
        const juce::ScopedLock a(fromTool.processorLock);
        const juce::ScopedLock b(tool.processorLock);
        fromTool.referenceProfile = tool.referenceProfile;
        fromTool.referenceWidth = tool.referenceWidth;
        fromTool.referenceFine = tool.referenceFine;
    }

    const auto a = corrections(imported);
    const auto b = corrections(fromTool);
    // Level and EQ move by a fraction of a dB when only the spectra's frame starts differ.
    float worstEq = 0.0f, worstLevel = 0.0f, worstOther = 0.0f;
    int validGroups = 0;
    for (int g = 0; g < MasterProcessor::numGroups; ++g)
    {
        const bool va = imported.groupRecords[static_cast<size_t>(g)].valid != 0;
        const bool vb = fromTool.groupRecords[static_cast<size_t>(g)].valid != 0;
        if (va != vb)
        {
            std::cerr << "group " << g << " is valid in one and not the other\n";
            return 1;
        }
        if (!va)
            continue;
        ++validGroups;
        const auto& x = a[static_cast<size_t>(g)];
        const auto& y = b[static_cast<size_t>(g)];
        for (int k = 0; k < MatchMath::numEqBands; ++k)
            worstEq = std::max(
                worstEq, std::abs(x.eqGainDb[static_cast<size_t>(k)] - y.eqGainDb[static_cast<size_t>(k)]));
        worstLevel = std::max(worstLevel, std::abs(x.groupGainDb - y.groupGainDb));
        for (int k = 0; k < MatchMath::numWidthBands; ++k)
            worstOther = std::max({ worstOther, std::abs(x.widthGainDb[k] - y.widthGainDb[k]),
                                    std::abs(x.decorrelationDb[k] - y.decorrelationDb[k]) });
        worstOther = std::max(
            { worstOther, std::abs(x.dynamicsDb - y.dynamicsDb), std::abs(x.spreadDb - y.spreadDb) });
    }
    std::cout << "groups " << validGroups << ", largest differences: EQ " << worstEq << " dB, level "
              << worstLevel << " dB, width/dynamics " << worstOther << " dB\n";
    if (validGroups == 0 || worstEq > 0.5f || worstLevel > 0.25f || worstOther > 1.0f)
    {
        std::cerr << "the corrections differ\n";
        return 1;
    }
    return 0;
}
