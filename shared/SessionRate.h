#pragma once
// Sessions below 44.1 kHz play, but the references are measured at 44.1 kHz: the plug-ins say
// so once on the host's standard error, where their other warnings go.

#include <string>

namespace TonequillShared
{
/** The lowest session rate whose whole band range the references cover. */
inline constexpr double lowestMatchedRate = 44100.0;

/** The warning for a session at `rate`, or empty when the rate needs none. */
std::string sessionRateWarning(double rate);

/** Prints the warning for `rate` on standard error, once per process and rate. */
void warnAboutSessionRate(double rate);
} // namespace TonequillShared
