/*
 * Pins down the conversions that turn raw numbers and bytes into the values the master page shows,
 * and the sizing rules of the master window. Most tests run a table of inputs through one function
 * and print the input beside a mismatch. Non-finite or malformed input has to come out as a finite
 * number, an empty result or a fallback. Numbers are compared exactly, without a tolerance, so a
 * change in rounding shows up at once.
 */
#include "master/MasterEditor.h"
#include "master/page/StatusValues.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace ts = TonequillShared;
using namespace StatusValues;

namespace
{
constexpr float inf = std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();
} // namespace

TEST(StatusValues, RoundsInSinglePrecisionHalvesAwayFromZero)
{
    struct Case
    {
        float value;
        int steps;
        // A double on purpose: the result has to be the double nearest 0.13. A float 0.13f widened
        // to double differs from it and would fail the exact comparison.
        double expected;
    };
    const Case cases[] = {
        { 0.125f, 100, 0.13 },   // 12.5 exactly: away from zero
        { -0.125f, 100, -0.13 }, // and on the negative side
        { 0.004f, 100, 0.0 },
        { -0.004f, 100, 0.0 },
        { 1.25f, 10, 1.3 },
        { -1.25f, 10, -1.3 },
        { 3.14159f, 10, 3.1 },
        // 0.285f is 0.28499999 as a float, but its product with 100 rounds to 28.5f in
        // single precision: the page's rounding is 0.29, a double product would give 0.28.
        { 0.285f, 100, 0.29 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundToStep(c.value, c.steps), c.expected) << c.value << " x" << c.steps;
}

TEST(StatusValues, FlatFineCorrectionIsEmptyAndShapedOneIsRounded)
{
    float curve[ts::numFineBands] = {};
    EXPECT_EQ(fineCorrection(curve, ts::numFineBands).size(), 0);

    curve[10] = 0.005f; // not above the threshold
    curve[11] = -0.005f;
    EXPECT_EQ(fineCorrection(curve, ts::numFineBands).size(), 0);

    curve[100] = notANumber; // a broken value never makes a curve appear
    EXPECT_EQ(fineCorrection(curve, ts::numFineBands).size(), 0);

    // One band past 0.005 in magnitude brings the whole curve back, and the bands that did not
    // count before are now rounded too: 0.005f x 100 is 0.5 in single precision, which goes away
    // from zero to 1 and gives 0.01.
    curve[12] = -0.0051f;
    const auto shaped = fineCorrection(curve, ts::numFineBands);
    ASSERT_EQ(shaped.size(), ts::numFineBands);
    EXPECT_EQ(static_cast<double>(shaped[12]), -0.01);
    EXPECT_EQ(static_cast<double>(shaped[10]), 0.01);
    EXPECT_EQ(static_cast<double>(shaped[100]), 0.0); // non-finite: the floor, 0 dB
    EXPECT_TRUE(shaped[0].isDouble());
}

TEST(StatusValues, StemProfileKeysInOrderAndHostileWordsAtTheirFloors)
{
    ts::StemProfile p;
    p.valid = 7;
    // NaN and both infinities are treated alike: the field gets its own fixed value, such as -70
    // for lufs and hit, 0 for peak and -1 for crest, while a finite neighbour like 3.5 passes
    // unchanged.
    p.lufs = notANumber;
    p.peak = inf;
    p.crest = -inf;
    p.spread = 3.5f;
    p.hit = notANumber;
    p.ltas[0] = -12.25f;
    p.ltas[27] = notANumber;
    p.width[2] = inf;
    const auto v = stemProfileToVar(p);
    auto* object = v.getDynamicObject();
    ASSERT_NE(object, nullptr);
    const char* keys[] = { "valid", "lufs", "peak", "crest", "spread", "hit", "ltas", "width" };
    const auto& props = object->getProperties();
    ASSERT_EQ(props.size(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(props.getName(i).toString(), keys[i]);
    EXPECT_EQ(v["valid"], juce::var(true));
    EXPECT_EQ(static_cast<double>(v["lufs"]), -70.0);
    EXPECT_EQ(static_cast<double>(v["peak"]), 0.0);
    EXPECT_EQ(static_cast<double>(v["crest"]), -1.0);
    EXPECT_EQ(static_cast<double>(v["spread"]), 3.5);
    EXPECT_EQ(static_cast<double>(v["hit"]), -70.0);
    ASSERT_EQ(v["ltas"].size(), 28);
    EXPECT_EQ(static_cast<double>(v["ltas"][0]), -12.25);
    EXPECT_EQ(static_cast<double>(v["ltas"][27]), -80.0);
    ASSERT_EQ(v["width"].size(), 3);
    EXPECT_EQ(static_cast<double>(v["width"][2]), -60.0);
    // The page parses the text: every value must survive JSON.
    EXPECT_FALSE(juce::JSON::toString(v, true).containsIgnoreCase("inf"));
    EXPECT_FALSE(juce::JSON::toString(v, true).containsIgnoreCase("nan"));
}

TEST(StatusValues, TrackNamesFromTheBlockAreWellFormedAndCut)
{
    struct Case
    {
        std::string bytes; // as another process left them in the field
        std::string shown;
    };
    const std::string full64(64, 'a'); // no NUL at all in the field
    // A name ends at its first malformed UTF-8 sequence, and readable text after it is dropped
    // too: a stray FF, an overlong C0 AF, an encoded surrogate or a sequence missing its last
    // byte.
    const Case cases[] = {
        { "Bass", "Bass" },
        { "Caf\xC3\xA9", "Caf\xC3\xA9" },
        { "Bad\xFFname", "Bad" },
        { "Over\xC0\xAFlong", "Over" },
        { "Surrogate\xED\xA0\x80", "Surrogate" },
        { "Cut\xE2\x82", "Cut" },
        { full64, full64 },
        { std::string(63, 'b') + "\xC3", std::string(63, 'b') }, // a character cut at the end
    };
    for (const auto& c : cases)
    {
        // Zeroing the slot terminates the shorter names. The 64-byte case fills the field without
        // a terminator, so the reader has to stop at the field's size; the min keeps the copy
        // inside it.
        ts::ReceiverSlot slot {};
        std::memcpy(slot.trackName, c.bytes.data(), std::min<size_t>(c.bytes.size(), sizeof slot.trackName));
        const auto name = slotTrackName(slot);
        EXPECT_EQ(name.toStdString(), c.shown);
        EXPECT_LE(name.getNumBytesAsUTF8(), 64u);
    }
}

TEST(StatusValues, VersionComparisonByDigitStrings)
{
    struct Case
    {
        const char* latest;
        bool newer;
    };
    // A leading v or V and outer blanks are ignored, and missing pieces count as zero, so 1.0
    // equals 1.0.0. An empty or non-digit piece makes the whole text unusable, which reads as not
    // newer. 18446744073709551617 is 2^64 + 1: in 64 bits it would wrap to 1 and look equal to
    // 1.0.0.
    const Case cases[] = {
        { "1.0.1", true },
        { "v1.0.1", true },
        { "V1.0.1", true },
        { " 1.0.1 ", true },
        { "1.0", false },
        { "1.0.0", false },
        { "1.0.0.1", true },
        { "2", true },
        { "0.9.99", false },
        { "1.a.0", false },
        { "1..2", false },
        { "1.0.", false },
        { "", false },
        { "latest", false },
        { "1.-1.0", false },
        // Pieces wider than any integer: compared without overflow.
        { "1.0.99999999999999999999999999", true },
        { "1.0.00000000000000000000000000", false },
        { "18446744073709551617.0", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isNewerVersion(c.latest, "1.0.0"), c.newer) << c.latest;
    // An unreadable current version gives false as well. The last pair below exceeds 64 bits on
    // both sides, so saturating them to one maximum would lose the difference.
    EXPECT_FALSE(isNewerVersion("1.0.1", "nonsense"));
    EXPECT_FALSE(isNewerVersion("99999999999999999999", "99999999999999999999"));
    EXPECT_TRUE(isNewerVersion("100000000000000000000", "99999999999999999999"));
}

TEST(StatusValues, SizeNumbersSaturateInsteadOfOverflowing)
{
    struct Case
    {
        const char* text;
        int expected;
    };
    // -7 is the fallback passed in, which no accepted text can produce because signs are refused:
    // -700 falls back too. Blanks around the digits are allowed, trailing letters are not.
    const Case cases[] = {
        { "900", 900 },
        { " 900\n", 900 },
        { "812px", -7 },
        { "-700", -7 },
        { "", -7 },
        { "wide", -7 },
        { "0", 0 },
        { "2147483647", INT_MAX },
        { "2147483648", INT_MAX },
        { "4294967916", INT_MAX }, // would wrap to 620 in 32 bits
        { "99999999999999999999999999999999", INT_MAX },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseSizeNumber(c.text, -7), c.expected) << c.text;
}

TEST(MasterWindowSize, OpeningWidthFromTheSizeFiles)
{
    struct Case
    {
        const char* widthText;
        const char* scaleText;
        int width, height;
    };
    // A positive width text is used, limited to 620..1400. Otherwise the scale text picks a fixed
    // width, where 0, 2 and 3 give 620, 860 and 1015, and an unusable one gives 733. Heights
    // follow the 620 x 428 shape with rounding: 860 x 428 / 620 is 593.7, so 594.
    const Case cases[] = {
        { "", "", 733, 506 },
        { " 900\n", "", 900, 621 },
        { "500", "", 620, 428 },
        { "2000", "", 1400, 966 },
        { "0", "2", 860, 594 },
        { "-5", "3", 1015, 701 },
        { "900x", "7", 733, 506 },
        { "", "a", 733, 506 },
        { "", "0", 620, 428 },
        { "4294967916", "", 1400, 966 }, // saturates to the largest width, never wraps to 620
    };
    for (const auto& c : cases)
    {
        const int w = MasterWindow::openingWidth(c.widthText, c.scaleText);
        EXPECT_EQ(w, c.width) << c.widthText << "/" << c.scaleText;
        EXPECT_EQ(MasterWindow::heightFor(w), c.height);
    }
}

TEST(MasterWindowSize, DragKeepsTheAspectAndTheLimits)
{
    const juce::Point<int> start { 100, 100 }, size { 733, 506 };
    // Each axis proposes a width, and the larger one is taken and then limited. Moving 100 right
    // gives 733 + 100 = 833 while the unchanged height still asks for 733; moving 100 down sets
    // 878 against 733.
    EXPECT_EQ(MasterWindow::dragWidth(start, size, { 200, 100 }), 833); // wider
    EXPECT_EQ(MasterWindow::dragWidth(start, size, { 100, 200 }), 878); // taller: (606 x 620/428)
    EXPECT_EQ(MasterWindow::dragWidth(start, size, { -500, -500 }), 620);
    EXPECT_EQ(MasterWindow::dragWidth(start, size, { 5000, 100 }), 1400);
}

TEST(StatusValues, EqCurvesOnlyForLearnedGroupsWithTheFlatCurveRule)
{
    Learned learned;
    std::array<std::array<float, ts::numFineBands>, ts::numStemGroups> fine {};
    std::array<float, ts::numStemGroups> peak {};
    learned.groupRecords[1].valid = 1;
    learned.groupRecords[1].correction.eqGainDb[3] = 2.345f;
    peak[1] = 6.5f;
    learned.groupRecords[3].valid = 1;
    fine[3][7] = 1.23456f;
    peak[3] = notANumber;
    learned.groupRecords[5].valid = 2; // only a valid byte of 1 counts as learned
    fine[0][0] = 3.0f;                 // not learned: no curve, whatever its fine values

    // The array keeps one entry per group, void where nothing is learned, so an index into it is
    // still the group number.
    const auto curves = eqCurves(learned, fine, peak);
    ASSERT_EQ(curves.size(), 7);
    for (int g : { 0, 2, 4, 5, 6 })
        EXPECT_TRUE(curves[g].isVoid()) << g;
    EXPECT_EQ(static_cast<double>(curves[1]["eq"][3]), static_cast<double>(2.345f)); // unrounded
    EXPECT_EQ(curves[1]["fine"].size(), 0);
    EXPECT_EQ(static_cast<double>(curves[1]["peak"]), 6.5);
    ASSERT_EQ(curves[3]["fine"].size(), ts::numFineBands);
    EXPECT_EQ(static_cast<double>(curves[3]["fine"][7]), 1.23);
    EXPECT_EQ(static_cast<double>(curves[3]["peak"]), 0.0);
    EXPECT_EQ(curves[3]["eq"].size(), 16);
}
