#pragma once
// The host-visible parameters' ids. Hosts store automation and sessions by these, the
// master's page names its sliders by them and the settings object keys its amounts by
// them, so each is written once here.

#include <array>

namespace TonequillShared::ParameterIds
{
// The master's five, in registration order.
inline constexpr const char* amountGlobal = "amountGlobal";
inline constexpr const char* amountEq = "amountEq";
inline constexpr const char* amountBalance = "amountBalance";
inline constexpr const char* amountWidth = "amountWidth";
inline constexpr const char* eqSmoothing = "eqSmoothing";
inline constexpr std::array<const char*, 5> master { amountGlobal, amountEq, amountBalance, amountWidth,
                                                     eqSmoothing };

// The receiver's one.
inline constexpr const char* localAmount = "localAmount";
} // namespace TonequillShared::ParameterIds
