/*
 * Checks that sessionRateWarning speaks up only for a usable rate clearly below 44100 Hz and
 * returns an empty text otherwise.
 */
#include <shared/SessionRate.h>

#include <gtest/gtest.h>

#include <limits>

TEST(SessionRate, OnlyRatesBelowTheReferencesRateAreWarnedAbout)
{
    // 44099.7 counts as 44100, and 0 or NaN tells nothing about the rate, so none of them warns.
    // The limit named in the text is half the rate: 32000 gives 16000.
    const struct
    {
        double rate;
        const char* says; // nullptr: no warning
    } cases[] = {
        { 44100.0, nullptr },
        { 44099.7, nullptr },
        { 48000.0, nullptr },
        { 192000.0, nullptr },
        { 0.0, nullptr },
        { std::numeric_limits<double>::quiet_NaN(), nullptr },
        { 32000.0, "32000 Hz, below 44100 Hz: nothing above 16000 Hz" },
        { 22050.0, "22050 Hz, below 44100 Hz: nothing above 11025 Hz" },
        { 8000.0, "8000 Hz" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.rate);
        const auto text = TonequillShared::sessionRateWarning(c.rate);
        if (c.says == nullptr)
            EXPECT_TRUE(text.empty()) << text;
        else
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}
