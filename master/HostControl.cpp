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

    const bool known = command == "startLearn" || command == "cancelLearn" || command == "learnStatus" ||
                       command == "auditionStem" || command == "stopAudition";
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
        else if (command == "auditionStem")
            answer->setProperty("auditionStarted", p->startStemAudition(argument));
        else if (command == "stopAudition")
            p->stopAudition();
    }
    if (!masters.empty())
    {
        const auto& p = *masters.front();
        answer->setProperty("phase", static_cast<int>(p.learnPhase));
        answer->setProperty("learned", p.learned);
        answer->setProperty("message", p.learnMessage);
        answer->setProperty("notice", p.learnNotice);
        answer->setProperty("outputMode", static_cast<int>(p.outputMode.load()));
        answer->setProperty("correctionsActive",
                            p.block != nullptr && TonequillShared::load(p.block->correctionsActive) != 0);
    }
    return juce::JSON::toString(result, true);
}
} // namespace HostControl
