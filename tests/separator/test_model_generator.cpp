// The model-file generator's own pieces: its binary16 rounding and its tables' tensor counts
// and sizes (the loaders' tests check that those names and shapes load).
#include "separator/model_file.hpp"
#include "tools/modelgen/model_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>

namespace
{

TEST(ModelGenerator, HalfRoundingIsNearestEven)
{
    // Every finite binary16 value comes back as itself, and a value halfway between two
    // neighbours goes to the one with an even last bit.
    for (std::uint32_t h = 0; h < 0x7C00; ++h)
    {
        for (const std::uint32_t sign : { 0u, 0x8000u })
        {
            const auto half = static_cast<std::uint16_t>(h | sign);
            const float value = sepnet::half_to_float(half);
            ASSERT_EQ(modelgen::float_to_half(value), half) << std::hex << half;
            if (h + 1 < 0x7C00)
            {
                const float next = sepnet::half_to_float(static_cast<std::uint16_t>((h + 1) | sign));
                const float middle = (value + next) / 2; // exact in binary32
                const std::uint16_t even = (h & 1) == 0 ? half : static_cast<std::uint16_t>((h + 1) | sign);
                ASSERT_EQ(modelgen::float_to_half(middle), even) << std::hex << half;
                ASSERT_EQ(modelgen::float_to_half(std::nextafter(middle, 0.0f)), half) << std::hex << half;
            }
        }
    }
    EXPECT_EQ(modelgen::float_to_half(65519.0f), 0x7BFF);
    EXPECT_EQ(modelgen::float_to_half(65520.0f), 0x7C00);
    EXPECT_EQ(modelgen::float_to_half(-1e9f), 0xFC00);
    EXPECT_EQ(modelgen::float_to_half(0x1p-26f), 0x0000); // below half the smallest subnormal
    EXPECT_EQ(modelgen::float_to_half(std::nanf("")) & 0x7E00, 0x7E00);
}

TEST(ModelGenerator, ValuesAreScaledLikeTrainedLayers)
{
    const auto table = modelgen::model_table(modelgen::model_kind::ht4);
    const struct
    {
        const char* name;
        float low, high;
    } cases[] = {
        { "encoder.1.conv.weight", -1.0f / std::sqrt(48.0f * 8), 1.0f / std::sqrt(48.0f * 8) },
        { "encoder.1.conv.bias", -1.0f / std::sqrt(48.0f * 8), 1.0f / std::sqrt(48.0f * 8) },
        { "crosstransformer.layers.0.linear2.weight", -1.0f / std::sqrt(2048.0f), 1.0f / std::sqrt(2048.0f) },
        { "crosstransformer.layers.1.norm3.weight", 0.95f, 1.05f },
        { "encoder.0.dconv.layers.0.1.bias", -0.05f, 0.05f },
        { "tdecoder.2.dconv.layers.1.6.scale", 0.0f, 0.1f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto entry =
            std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.name == c.name; });
        ASSERT_NE(entry, table.end());
        const auto values = modelgen::tensor_values(*entry, 1, 4096);
        float low = INFINITY, high = -INFINITY;
        std::set<std::uint16_t> distinct;
        for (const auto h : values)
        {
            const float v = sepnet::half_to_float(h);
            low = std::min(low, v);
            high = std::max(high, v);
            distinct.insert(h);
        }
        // Within the bound (allowing for binary16 rounding) and spread across most of it.
        const float slack = 1e-3f * std::max(std::fabs(c.low), std::fabs(c.high));
        EXPECT_GE(low, c.low - slack);
        EXPECT_LE(high, c.high + slack);
        EXPECT_GT(high - low, 0.8f * (c.high - c.low));
        EXPECT_GT(distinct.size(), 100u); // near 1 binary16 has only ~150 steps in [0.95, 1.05]
        // Same seed, same values; another seed, other values.
        EXPECT_EQ(modelgen::tensor_values(*entry, 1, 4096), values);
        EXPECT_NE(modelgen::tensor_values(*entry, 2, 4096), values);
    }
}

} // namespace
