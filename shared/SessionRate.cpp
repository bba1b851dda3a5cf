#include "SessionRate.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

namespace TonequillShared
{
std::string sessionRateWarning(double rate)
{
    // Half a hertz under 44.1 kHz is a rounding of it, not a slower session.
    if (!std::isfinite(rate) || rate <= 0.0 || rate >= lowestMatchedRate - 0.5)
        return {};
    char text[240];
    std::snprintf(text, sizeof text,
                  "tonequill: the session runs at %.0f Hz, below 44100 Hz: nothing above %.0f Hz (half "
                  "the rate) can be measured or corrected, so the match leaves the reference's top "
                  "bands out",
                  rate, rate / 2.0);
    return text;
}

void warnAboutSessionRate(double rate)
{
    const auto text = sessionRateWarning(rate);
    if (text.empty())
        return;
    // Every receiver of a session is prepared at the same rate: one line says it for all.
    static std::mutex lock;
    static std::set<long long> warned;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (!warned.insert(std::llround(rate)).second)
            return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}
} // namespace TonequillShared
