// The committed factory documents are what the template tool makes: every template is
// rendered and measured again, through the import's drum split and analysis, and its
// records must match the compiled-in ones.

#include "tools/factoryrefs/FactoryTemplates.h"

#include "shared/MeasurementRecords.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
template <typename Record>
void expectRecordsNear(const juce::MemoryBlock& got, const juce::MemoryBlock& want, const char* what)
{
    ASSERT_EQ(got.getSize(), want.getSize()) << what;
    const auto* a = static_cast<const uint32_t*>(got.getData());
    const auto* b = static_cast<const uint32_t*>(want.getData());
    const size_t words = got.getSize() / 4;
    constexpr size_t perRecord = sizeof(Record) / 4;
    for (size_t w = 0; w < words; ++w)
    {
        if (w % perRecord == 0)
        {
            EXPECT_EQ(a[w], b[w]) << what << " valid word of record " << w / perRecord;
            continue;
        }
        float x, y;
        std::memcpy(&x, &a[w], 4);
        std::memcpy(&y, &b[w], 4);
        // The same code on another processor may round the FFT's last bits differently.
        EXPECT_NEAR(x, y, 1e-3f + 1e-5f * std::abs(y)) << what << " word " << w;
    }
}
} // namespace

TEST(FactoryReproduction, EveryTemplateMeasuresAsCommitted)
{
    const auto templates = FactoryTemplates::all();
    EXPECT_EQ(templates.size(), factoryPresets().size());
    for (const auto& [genre, number] : templates)
    {
        const FactoryPreset made = FactoryTemplates::make(genre, number);
        SCOPED_TRACE(made.name);
        const FactoryPreset* shipped = findFactoryPreset(made.id);
        ASSERT_NE(shipped, nullptr) << made.id << " is not compiled in";
        EXPECT_EQ(shipped->name, made.name);
        EXPECT_EQ(shipped->genre, made.genre);
        expectRecordsNear<TonequillShared::StemProfile>(made.profile, shipped->profile, "profile");
        expectRecordsNear<TonequillShared::WidthPrint>(made.width, shipped->width, "width");
        expectRecordsNear<TonequillShared::FinePrint>(made.fine, shipped->fine, "fine");
    }
}
