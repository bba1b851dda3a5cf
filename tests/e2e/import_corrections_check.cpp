// Compares the corrections of a session whose reference came through an import with those
// made from the same stems by tq-reference-state.
//
//   import-corrections-check SESSION_STATE ENTRY_FOLDER TOOL_STATE TOOL_STATE...
//
// SESSION_STATE: the master's state after the import and Learn (learned mix, reference =
// the imported entry). ENTRY_FOLDER: the library entry the import wrote. TOOL_STATEs:
// states from tq-reference-state for the same stems, each with another frame-offset seed.
// All corrections come from the same learned records; only the reference differs. Prints
// the differences; exit 1 when the session's reference is not the entry, its loudness
// records differ from the tool's, or its corrections differ from the tool's more than the
// tool's differ among themselves.

#include "master/MasterProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{
bool load(MasterProcessor& p, const juce::File& file)
{
    juce::MemoryBlock state;
    if (!file.loadFileAsData(state))
        return false;
    // A state the session host saved from a VST3 instance wraps the plug-in's own bytes.
    if (const auto xml =
            juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
        xml != nullptr && xml->hasTagName("VST3PluginState"))
    {
        const auto* component = xml->getChildByName("IComponent");
        if (component == nullptr)
            return false;
        state.reset();
        if (!state.fromBase64Encoding(component->getAllSubText()))
            return false;
    }
    p.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    return true;
}

struct Corrections
{
    std::array<MatchMath::Correction, MasterProcessor::numGroups> records {};
    std::array<bool, MasterProcessor::numGroups> valid {};
};

Corrections corrections(MasterProcessor& p)
{
    p.matchSession().recomputeCorrections();
    Corrections out;
    for (size_t g = 0; g < MasterProcessor::numGroups; ++g)
    {
        out.records[g] = p.matchSession().learned().groupRecords[g].correction;
        out.valid[g] = p.matchSession().learned().groupRecords[g].valid != 0;
    }
    return out;
}

/** The largest differences between two sets of corrections, by kind, in dB. */
struct Difference
{
    float eq = 0.0f, level = 0.0f, other = 0.0f;
    int groups = 0, mismatchedGroups = 0;

    Difference max(const Difference& d) const
    {
        return { std::max(eq, d.eq), std::max(level, d.level), std::max(other, d.other), groups,
                 mismatchedGroups + d.mismatchedGroups };
    }
    /** Within three times `spread`, and never held to less than 0.05 dB: the import's
        reference is one more draw of the frame starts (its median distance to the tool's
        has come out at about twice the tool's own). */
    bool within(const Difference& spread) const
    {
        const auto bound = [](float s) { return 3.0f * s + 0.05f; };
        return eq <= bound(spread.eq) && level <= bound(spread.level) && other <= bound(spread.other);
    }
    std::string describe() const
    {
        return "EQ " + std::to_string(eq) + " dB, level " + std::to_string(level) + " dB, width/dynamics " +
               std::to_string(other) + " dB";
    }
};

/** The median of each kind on its own. */
Difference median(std::vector<Difference> all)
{
    const auto middle = [&](auto field)
    {
        std::vector<float> v;
        for (const auto& d : all)
            v.push_back(d.*field);
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    Difference m;
    m.eq = middle(&Difference::eq);
    m.level = middle(&Difference::level);
    m.other = middle(&Difference::other);
    m.groups = all.front().groups;
    return m;
}

Difference difference(const Corrections& a, const Corrections& b)
{
    Difference d;
    for (size_t g = 0; g < MasterProcessor::numGroups; ++g)
    {
        if (a.valid[g] != b.valid[g])
            ++d.mismatchedGroups;
        if (!a.valid[g] || !b.valid[g])
            continue;
        ++d.groups;
        const auto& x = a.records[g];
        const auto& y = b.records[g];
        for (size_t k = 0; k < x.eqGainDb.size(); ++k)
            d.eq = std::max(d.eq, std::abs(x.eqGainDb[k] - y.eqGainDb[k]));
        d.level = std::max(d.level, std::abs(x.groupGainDb - y.groupGainDb));
        for (int k = 0; k < MatchMath::numWidthBands; ++k)
            d.other = std::max({ d.other, std::abs(x.widthGainDb[k] - y.widthGainDb[k]),
                                 std::abs(x.decorrelationDb[k] - y.decorrelationDb[k]) });
        d.other =
            std::max({ d.other, std::abs(x.dynamicsDb - y.dynamicsDb), std::abs(x.spreadDb - y.spreadDb) });
    }
    return d;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        std::cerr << "usage: import-corrections-check SESSION_STATE ENTRY_FOLDER TOOL_STATE TOOL_STATE...\n";
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::File sessionState(argv[1]), entry(argv[2]);

    MasterProcessor imported;
    if (!load(imported, sessionState))
    {
        std::cerr << "cannot read " << sessionState.getFullPathName() << "\n";
        return 1;
    }
    if (!imported.matchSession().learned().learned)
    {
        std::cerr << "the session state holds no learned mix\n";
        return 1;
    }

    // The session's reference is the entry the import wrote, byte for byte.
    juce::MemoryBlock profile;
    entry.getChildFile("profile.bin").loadFileAsData(profile);
    {
        const auto reference = imported.matchSession().loadedReference();
        if (!reference.loaded || profile.getSize() != sizeof reference.profile ||
            std::memcmp(profile.getData(), reference.profile.data(), profile.getSize()) != 0)
        {
            std::cerr << "the session's reference is not the imported entry\n";
            return 1;
        }
    }
    const auto fromImport = corrections(imported);

    // The same learned mix against each of the tool's references.
    std::vector<Corrections> fromTool;
    for (int i = 3; i < argc; ++i)
    {
        MasterProcessor learnedMix, tool;
        if (!load(learnedMix, sessionState) || !load(tool, juce::File(argv[i])))
        {
            std::cerr << "cannot read " << argv[i] << "\n";
            return 1;
        }
        const auto toolReference = tool.matchSession().loadedReference();
        learnedMix.matchSession().editReference(
            [&](Reference& r)
            {
                r.profile = toolReference.profile;
                r.width = toolReference.width;
                r.fine = toolReference.fine;
            });
        fromTool.push_back(corrections(learnedMix));
        // How far the two references' records lie apart, by kind.
        const auto importedReference = imported.matchSession().loadedReference();
        float ltas = 0.0f, fine = 0.0f, level = 0.0f;
        for (size_t r = 0; r < toolReference.profile.size(); ++r)
        {
            const auto& x = importedReference.profile[r];
            const auto& y = toolReference.profile[r];
            level = std::max({ level, std::abs(x.lufs - y.lufs), std::abs(x.peak - y.peak),
                               std::abs(x.crest - y.crest), std::abs(x.hit - y.hit),
                               std::abs(x.spread - y.spread) });
            for (int k = 0; k < TonequillShared::numLtasBands; ++k)
                ltas = std::max(ltas, std::abs(x.ltas[k] - y.ltas[k]));
        }
        for (size_t g = 0; g < toolReference.fine.size(); ++g)
            for (int k = 0; k < TonequillShared::numFineBands; ++k)
                fine = std::max(
                    fine, std::abs(importedReference.fine[g].fineDb[k] - toolReference.fine[g].fineDb[k]));
        std::cout << "records, import vs " << juce::File(argv[i]).getFileName() << ": spectrum " << ltas
                  << " dB, fine " << fine << " dB, loudness/peak/crest/hit/spread " << level << "\n";
        // What does not depend on where the spectral frames start is equal outright.
        if (level != 0.0f)
        {
            std::cerr << "the import's loudness records differ from the tool's\n";
            return 1;
        }
    }

    // Two analyzers start their spectral frames at points of their own, so two measurements
    // of the same stems differ a little. The tool's references, measured with different
    // frame starts, show how much; the import's corrections must lie as close to the
    // tool's as the tool's lie to each other.
    // A spectrum measured with other frame starts can move a quiet band by several dB, and
    // the solver passes some of that on, now and then much of it: the medians compare.
    std::vector<Difference> toolPairs, importPairs;
    for (size_t i = 0; i < fromTool.size(); ++i)
    {
        importPairs.push_back(difference(fromImport, fromTool[i]));
        for (size_t j = i + 1; j < fromTool.size(); ++j)
            toolPairs.push_back(difference(fromTool[i], fromTool[j]));
    }
    const auto spread = median(toolPairs);
    const auto found = median(importPairs);
    std::cout << "corrections, median import vs tool: " << found.describe()
              << "\ncorrections, median tool vs tool:   " << spread.describe() << "\n";
    for (const auto& d : importPairs)
        if (d.groups == 0 || d.mismatchedGroups != 0)
        {
            std::cerr << "the corrections do not cover the same groups\n";
            return 1;
        }
    if (!found.within(spread))
    {
        std::cerr << "the corrections differ more than two measurements of the same stems do\n";
        return 1;
    }
    return 0;
}
