/*
 * Pins the stored form of the measurement records: the values a fresh record starts from, the
 * record lengths the array reader accepts and the band edges. profileBytes builds stored arrays by
 * cutting current records short, and readProfileArray has to turn them back into full profiles or
 * return nothing.
 */
#include "shared/MeasurementRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace TonequillShared;

namespace
{
// Keeps the first recordSize bytes of each record, which works because the later fields sit at its
// end: 144 bytes drop hit, 140 drop spread as well. Each record gets its own lufs, so a wrong
// stride shows.
std::vector<std::byte> profileBytes(size_t recordSize, size_t count)
{
    std::vector<std::byte> bytes;
    for (size_t i = 0; i < count; ++i)
    {
        StemProfile p;
        p.valid = 1;
        p.lufs = -10.0f - static_cast<float>(i);
        p.width[2] = -3.0f;
        p.spread = 5.0f;
        p.hit = -8.0f;
        const auto raw = recordBytes(p);
        bytes.insert(bytes.end(), raw.begin(), raw.begin() + static_cast<long>(recordSize));
    }
    return bytes;
}
} // namespace

TEST(MeasurementRecords, FreshRecordsHoldTheFloors)
{
    const StemProfile p;
    EXPECT_EQ(p.valid, 0u);
    EXPECT_EQ(p.lufs, -70.0f);
    EXPECT_EQ(p.peak, 0.0f);
    EXPECT_EQ(p.crest, -1.0f);
    EXPECT_EQ(p.ltas[13], -80.0f);
    EXPECT_EQ(p.width[1], -60.0f);
    EXPECT_EQ(p.spread, -1.0f);
    EXPECT_EQ(p.hit, -70.0f);
    const WidthPrint w;
    EXPECT_EQ(w.octaveWidthDb[7], -60.0f);
    EXPECT_EQ(w.delayMs, 0.0f);
    EXPECT_EQ(FinePrint().fineDb[223], -80.0f);
}

TEST(MeasurementRecords, ProfileArraysOfEveryStoredSize)
{
    // A missing hit reads as -100, not as the -70 of a fresh record, while a missing spread reads
    // as the fresh -1.
    struct Case
    {
        size_t recordSize;
        float spread, hit;
    } cases[] = {
        { 148, 5.0f, -8.0f },
        { 144, 5.0f, -100.0f },
        { 140, -1.0f, -100.0f },
    };
    for (const auto& c : cases)
    {
        const auto bytes = profileBytes(c.recordSize, 8);
        const auto profiles = readProfileArray(bytes, 8);
        ASSERT_EQ(profiles.size(), 8u) << c.recordSize;
        for (size_t i = 0; i < 8; ++i)
        {
            EXPECT_EQ(profiles[i].lufs, -10.0f - static_cast<float>(i)) << c.recordSize;
            EXPECT_EQ(profiles[i].width[2], -3.0f) << c.recordSize;
            EXPECT_EQ(profiles[i].spread, c.spread) << c.recordSize;
            EXPECT_EQ(profiles[i].hit, c.hit) << c.recordSize;
        }
    }
}

TEST(MeasurementRecords, ArraysOfOtherSizesAreRefused)
{
    // Eight records of 148 bytes make 1184, so 1183 and 1185 miss by one byte; 148 is a single
    // record where eight are asked for.
    for (size_t total :
         { size_t { 0 }, size_t { 1183 }, size_t { 1185 }, size_t { 8 * 152 }, size_t { 148 } })
        EXPECT_TRUE(readProfileArray(std::vector<std::byte>(total), 8).empty()) << total;
}

TEST(MeasurementRecords, BandEdgesMatchTheStoredScale)
{
    const float ltasEdges[] = { 20.00f,   25.60f,   32.76f,    41.92f,    53.65f,   68.67f,
                                87.88f,   112.47f,  143.94f,   184.21f,   235.75f,  301.72f,
                                386.14f,  494.18f,  632.46f,   809.42f,   1035.90f, 1325.74f,
                                1696.69f, 2171.42f, 2778.99f,  3556.56f,  4551.69f, 5825.27f,
                                7455.19f, 9541.16f, 12210.80f, 15627.42f, 20000.00f };
    for (int b = 0; b <= numLtasBands; ++b)
        EXPECT_NEAR(ltasBandEdgeHz(b), ltasEdges[b], 0.006f * std::max(1.0f, ltasEdges[b] / 1000.0f)) << b;
    // Both scales divide 20 Hz to 20 kHz evenly in log frequency, so edge 112 of 224 is the
    // geometric mean, 632.46 Hz, the same as edge 14 of 28 above.
    EXPECT_NEAR(fineBandEdgeHz(0), 20.0f, 1e-4f);
    EXPECT_NEAR(fineBandEdgeHz(224), 20000.0f, 0.05f);
    EXPECT_NEAR(fineBandEdgeHz(112), 20.0f * std::sqrt(1000.0f), 0.01f);
}
