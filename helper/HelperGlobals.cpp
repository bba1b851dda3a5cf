/*
 * Sets both clocks to the shared block's time functions; they remain replaceable members.
 */
#include "HelperGlobals.h"

#include "shared/SharedBlock.h"

namespace helper
{
HelperGlobals::HelperGlobals()
    : now([] { return TonequillShared::heartbeatNowMs(); }),
      preciseNow([] { return TonequillShared::preciseNowMs(); })
{
}
} // namespace helper
