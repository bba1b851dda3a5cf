#include "HostControl.h"

#include "MasterProcessor.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace HostControl
{
namespace
{
std::mutex& registryLock()
{
    static std::mutex m;
    return m;
}

std::vector<MasterProcessor*>& registry()
{
    static std::vector<MasterProcessor*> masters;
    return masters;
}
} // namespace

void add(MasterProcessor& p)
{
    const std::lock_guard lock(registryLock());
    registry().push_back(&p);
}

void remove(MasterProcessor& p)
{
    const std::lock_guard lock(registryLock());
    auto& masters = registry();
    masters.erase(std::remove(masters.begin(), masters.end(), &p), masters.end());
}

juce::String call(const juce::String& command, int argument)
{
    // Processors are created and destroyed on the message thread, where this runs too, so
    // the copy stays valid while the commands run.
    std::vector<MasterProcessor*> masters;
    {
        const std::lock_guard lock(registryLock());
        masters = registry();
    }

    auto* answer = new juce::DynamicObject();
    const juce::var result(answer);
    answer->setProperty("masters", static_cast<int>(masters.size()));

    const bool known = command == "startLearn" || command == "cancelLearn" || command == "learnStatus";
    if (!known)
    {
        answer->setProperty("error", "unknown command " + command.quoted());
        return juce::JSON::toString(result, true);
    }
    for (auto* p : masters)
    {
        if (command == "startLearn")
            p->startLearn(argument);
        else if (command == "cancelLearn")
            p->cancelLearn();
    }
    if (!masters.empty())
    {
        const auto& p = *masters.front();
        answer->setProperty("phase", static_cast<int>(p.learnRun.phase));
        answer->setProperty("learned", p.learnedRecords.learned);
        answer->setProperty("message", p.learnRun.message);
        answer->setProperty("notice", p.learnRun.notice);
        answer->setProperty("correctionsActive",
                            p.block != nullptr && TonequillShared::load(p.block->correctionsActive) != 0);
        // How Learn found each group routed: a check of the whole match can say which
        // receivers carried which groups, not only that the sound came out right.
        juce::Array<juce::var> groups;
        for (int g = 0; g < TonequillShared::numStemGroups; ++g)
        {
            const auto gi = static_cast<size_t>(g);
            auto* group = new juce::DynamicObject();
            group->setProperty("valid", p.learnedRecords.groupRecords[gi].valid != 0);
            group->setProperty("carrierGroups",
                               static_cast<int>(p.learnedRecords.passRecords[gi].carrierGroups));
            group->setProperty("includedGroups",
                               static_cast<int>(p.learnedRecords.passRecords[gi].includedGroups));
            groups.add(juce::var(group));
        }
        answer->setProperty("groups", groups);
    }
    return juce::JSON::toString(result, true);
}
} // namespace HostControl
