#pragma once
// The service tick's view of the second product's client, so the tick can run with or
// without it.

#include "BlockUpkeep.h"
#include "shared/SharedBlock.h"

#include <atomic>
#include <cstdint>

namespace helper
{
class SecondClient : public BlockUpkeep
{
public:
    /** Attach, liveness and recovery; main thread. */
    virtual void maintain(int64_t now) = 0;
    /** strict and hold from the client's wants; main thread. */
    virtual void updateWants(int64_t now) = 0;
    /** Publishes a status into the client's block when one is mapped; main thread. */
    virtual void publishStatus(TonequillShared::HelperStatus status) = 0;
    /** The process id whose audio the client wants left out, 0 for none. */
    virtual int32_t excludePid() const = 0;
    /** One capture buffer; capture queue. */
    virtual void process(const float* const* channels, int numChannels, int frames, double rate,
                         float gain) = 0;

    bool strict = false;
    bool hold = false;
    bool served = false;
    std::atomic<bool> receives { false };

protected:
    using BlockUpkeep::BlockUpkeep;
};
} // namespace helper
