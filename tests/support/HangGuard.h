#pragma once
// How long a test waits for a state before it calls it a hang: far longer than any working
// machine, however busy, takes to get there. Tests wait for states, never for fixed times.

#include <chrono>

namespace tq::test
{
inline constexpr std::chrono::seconds hangGuard { 120 };
} // namespace tq::test
