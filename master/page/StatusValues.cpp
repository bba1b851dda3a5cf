/*
 * Turns measurement floats, track name bytes and short texts into values the page can read. The
 * array helpers pass each float through finiteOr before widening or rounding it, and the profile
 * and curve objects are built from them, so no NaN or infinity gets into those objects. Track
 * names keep their valid beginning, while a version or size text is refused whole for one wrong
 * character.
 */
#include "master/page/StatusValues.h"

#include "shared/Utf8.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace StatusValues
{
double roundToStep(float value, int stepsPerUnit) noexcept
{
    const float scaled = value * static_cast<float>(stepsPerUnit);
    // With 100 steps, 0.126 becomes 12.6, then 13, then 0.13, and -0.125 becomes -0.13. Dividing
    // as double gives the double nearest to 0.13; a float quotient widened afterwards would show
    // extra digits.
    return static_cast<double>(std::round(scaled)) / static_cast<double>(stepsPerUnit);
}

float finiteOr(float value, float floor) noexcept
{
    return std::isfinite(value) ? value : floor;
}

juce::var doubles(const float* values, int count, float floor)
{
    juce::Array<juce::var> out;
    out.ensureStorageAllocated(count);
    for (int i = 0; i < count; ++i)
        out.add(static_cast<double>(finiteOr(values[i], floor)));
    return out;
}

juce::var rounded(const float* values, int count, int stepsPerUnit, float floor)
{
    juce::Array<juce::var> out;
    out.ensureStorageAllocated(count);
    // The floor is put in before rounding, so a replaced value lands on the same grid as the
    // others.
    for (int i = 0; i < count; ++i)
        out.add(roundToStep(finiteOr(values[i], floor), stepsPerUnit));
    return out;
}

juce::var fineCorrection(const float* values, int count)
{
    // The limit is half of the 0.01 step, so a curve sent as empty has only values that would
    // round to zero. Non-finite values do not count as shape: a curve of nothing but NaN is empty
    // too. One larger value is enough to send the whole curve.
    bool anyShape = false;
    for (int i = 0; i < count && !anyShape; ++i)
        anyShape = std::isfinite(values[i]) && std::abs(values[i]) > 0.005f;
    if (!anyShape)
        return juce::Array<juce::var>();
    return rounded(values, count, 100, 0.0f);
}

juce::var stemProfileToVar(const TonequillShared::StemProfile& p)
{
    namespace ts = TonequillShared;
    // The var returned at the end takes shared ownership of this object, so nothing here deletes
    // it.
    auto* object = new juce::DynamicObject();
    // Any nonzero byte counts as valid here, while eqCurves accepts exactly 1.
    object->setProperty("valid", p.valid != 0);
    object->setProperty("lufs", static_cast<double>(finiteOr(p.lufs, ts::lufsFloor)));
    object->setProperty("peak", static_cast<double>(finiteOr(p.peak, 0.0f)));
    object->setProperty("crest", static_cast<double>(finiteOr(p.crest, ts::crestUnknown)));
    object->setProperty("spread", static_cast<double>(finiteOr(p.spread, ts::spreadUnknown)));
    object->setProperty("hit", static_cast<double>(finiteOr(p.hit, ts::lufsFloor)));
    object->setProperty("ltas", doubles(p.ltas, ts::numLtasBands, ts::ltasFloorDb));
    object->setProperty("width", doubles(p.width, ts::numWidthBands, ts::widthFloorDb));
    return juce::var(object);
}

size_t validUtf8Prefix(std::string_view bytes) noexcept
{
    size_t i = 0;
    while (i < bytes.size())
    {
        // Moves on by whole characters only, so the result never cuts one in half: "ab" followed
        // by the byte 0xFF gives 2. A valid result must have a length above 0, or the loop would
        // not end.
        const auto c = TonequillShared::decodeUtf8At(bytes, i);
        if (!c.valid)
            return i;
        i += c.length;
    }
    return i;
}

juce::String slotTrackName(const TonequillShared::ReceiverSlot& slot)
{
    const auto raw = TonequillShared::readTrackName(slot); // at most 64 bytes, up to the NUL
    const std::string_view view(raw.data(), std::min<size_t>(raw.size(), TonequillShared::trackNameBytes));
    // A character cut apart by the 64-byte limit is dropped whole, not shown as a broken one.
    return juce::String::fromUTF8(view.data(), static_cast<int>(validUtf8Prefix(view)));
}

namespace
{
// Splits the text at its dots into digit strings without leading zeros, so zero is the empty
// string: "v1.02.0" gives "1", "2" and "". An empty piece or a non-digit fails the whole text, as
// in "1..2" or "1.2-beta", and pieces may then be partly filled.
bool parseVersion(juce::String text, std::vector<std::string>& pieces)
{
    text = text.trim();
    if (text.startsWithChar('v') || text.startsWithChar('V'))
        text = text.substring(1);
    if (text.isEmpty())
        return false;
    const auto utf8 = text.toStdString();
    size_t start = 0;
    while (true)
    {
        const auto dot = utf8.find('.', start);
        auto piece = utf8.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const auto firstNonZero = piece.find_first_not_of('0');
        pieces.push_back(firstNonZero == std::string::npos ? std::string() : piece.substr(firstNonZero));
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

// Digit strings without leading zeros: the longer is the larger, else the text order.
int compareDigits(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}
} // namespace

bool isNewerVersion(const juce::String& latest, const juce::String& current)
{
    std::vector<std::string> l, c;
    if (!parseVersion(latest, l) || !parseVersion(current, c))
        return false;
    // A missing piece counts as zero, so "1.2" and "1.2.0" are equal. The first difference
    // decides: "1.10" is newer than "1.9", because "10" has more digits than "9".
    const auto positions = std::max(l.size(), c.size());
    for (size_t i = 0; i < positions; ++i)
    {
        const std::string zero;
        const int order = compareDigits(i < l.size() ? l[i] : zero, i < c.size() ? c[i] : zero);
        if (order != 0)
            return order > 0;
    }
    return false;
}

int parseSizeNumber(std::string_view text, int fallback) noexcept
{
    const auto blank = [](char c)
    { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    if (text.empty())
        return fallback;
    long long value = 0;
    for (const char c : text)
    {
        // Signs and decimal points end here as well, so "-5" gives the fallback.
        if (c < '0' || c > '9')
            return fallback;
        // Capped just above INT_MAX after each digit, so the next multiplication by ten cannot
        // overflow. The loop still reads to the end, and a long number with a stray letter gives
        // the fallback, not the largest int.
        value = std::min<long long>(value * 10 + (c - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    return static_cast<int>(std::min<long long>(value, INT_MAX));
}

juce::var eqCurves(const Learned& learned,
                   const std::array<std::array<float, TonequillShared::numFineBands>,
                                    TonequillShared::numStemGroups>& fineDb,
                   const std::array<float, TonequillShared::numStemGroups>& peakDb)
{
    juce::Array<juce::var> out;
    for (size_t g = 0; g < TonequillShared::numStemGroups; ++g)
    {
        const auto& record = learned.groupRecords[g];
        if (record.valid != 1)
        {
            // The void entry keeps the positions aligned: index g in the answer is always group g.
            out.add(juce::var());
            continue;
        }
        auto* curve = new juce::DynamicObject();
        curve->setProperty("eq", doubles(record.correction.eqGainDb.data(), MatchMath::numEqBands, 0.0f));
        curve->setProperty("fine", fineCorrection(fineDb[g].data(), TonequillShared::numFineBands));
        curve->setProperty("peak", static_cast<double>(finiteOr(peakDb[g], 0.0f)));
        out.add(juce::var(curve));
    }
    return out;
}
} // namespace StatusValues
