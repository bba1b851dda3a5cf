#include "MessageThreadHold.h"

namespace TonequillShared
{
struct MessageThreadHold::Parking
{
    juce::WaitableEvent parked;
    juce::WaitableEvent released;
};

void MessageThreadHold::engage()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager() ||
        parking != nullptr)
        return;
    auto p = std::make_shared<Parking>();
    if (!juce::MessageManager::callAsync(
            [p]
            {
                p->parked.signal();
                p->released.wait();
            }))
        return;
    parking = p;
    // A message thread that does not dispatch runs no callback either; the message, if it
    // is dispatched later, finds itself released already.
    p->parked.wait(2000);
}

MessageThreadHold::~MessageThreadHold()
{
    if (parking != nullptr)
        parking->released.signal();
}
} // namespace TonequillShared
