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

// What the page's startCapture does to the capture area: the limit first, then the
// pending time, then the request the helper watches.
void startCapture(MasterProcessor& p, int seconds)
{
    p.audioHelper.captureCancelUntilMs = 0;
    if (p.block != nullptr)
    {
        auto& s = *p.block;
        TonequillShared::store(s.recordMaxSeconds, std::clamp(seconds, 5, 60));
        TonequillShared::word(s.pendingRequestMs).exchange(TonequillShared::preciseNowMs());
        TonequillShared::word(s.recordRequest).fetch_add(1);
    }
    p.audioHelper.queryNowPlayingAsync();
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
                       command == "startCapture" || command == "captureStatus";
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
        else if (command == "startCapture")
            startCapture(*p, argument);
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
        const CaptureStatus capture = p.audioHelper.captureClient.read();
        answer->setProperty("helperAlive", capture.alive);
        answer->setProperty("recordState", static_cast<int>(capture.recordState));
        answer->setProperty("path", juce::String(p.audioHelper.pendingCapturePath));
        answer->setProperty("name", juce::String(p.audioHelper.pendingCaptureName));
    }
    return juce::JSON::toString(result, true);
}
} // namespace HostControl
