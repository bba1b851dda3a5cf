/*
 * Turns the matching state into value tree attributes and back, and wraps the tree as JUCE's
 * binary XML. Saving runs through writeAttributes and then writeBinary; restoring starts at
 * parseBinary, and readAttributes fills the record from the resulting tree. Record arrays travel
 * as size-prefixed base64 of their raw bytes, and decodeBlock admits just the listed sizes before
 * anything is copied. Older states are told apart by block size and by the stored settingsLayout
 * number. The order in readAttributes matters: flags are cleared and defaults set before stored
 * values are laid over them, and the amounts are migrated last.
 */
#include "master/match/MasterState.h"

#include "master/library/EntryRecords.h"

#include "shared/StateText.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace MasterState
{
namespace
{
using TonequillShared::FinePrint;
using TonequillShared::StemProfile;
using TonequillShared::WidthPrint;

constexpr size_t profileBytes = sizeof(StemProfile) * (1 + numGroups);
constexpr size_t widthBytes = sizeof(WidthPrint) * numGroups;
constexpr size_t fineBytes = sizeof(FinePrint) * numGroups;
constexpr size_t groupRecordBytes = sizeof(LearnedGroup) * numGroups;
constexpr size_t learnedBytes = groupRecordBytes + sizeof(float);
constexpr size_t passBytes = sizeof(LearnedPass) * numGroups;
constexpr size_t ltasBytes = sizeof(float) * TonequillShared::numLtasBands;
constexpr size_t amountsBytes = sizeof(float) * numGroups * MatchSettings::numAmounts;
// Blocks are stored as raw memory, so a changed record size changes the saved format, and these
// checks then stop the build. The former size has to join the sizes passed to decodeBlock, or
// existing states no longer load.
static_assert(profileBytes == 1184 && widthBytes == 476 && fineBytes == 6300);
static_assert(learnedBytes == 2104 && passBytes == 1092 && amountsBytes == 168);

template <typename T> juce::String encode(const T* data, size_t count)
{
    return juce::MemoryBlock(data, sizeof(T) * count).toBase64Encoding();
}

// The framework's text-to-int conversion (leading whitespace, '-', digits, wrapping),
// without its signed overflow.
int textToInt(const juce::String& text) noexcept
{
    auto p = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *p == '-';
    if (negative)
        ++p;
    // Unsigned arithmetic wraps by definition: 4294967297 gives 1. Reading stops at the first
    // other character, so a text without digits gives 0.
    uint32_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        v = v * 10u + static_cast<uint32_t>(*p - '0');
    return static_cast<int>(negative ? 0u - v : v);
}

// A stored width algorithm: an optional sign and the leading digits.
int widthAlgoField(const juce::String& text) noexcept
{
    auto p = text.getCharPointer();
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }
    int64_t v = 0;
    // The cap keeps a long run of digits from overflowing and does not alter the result, since
    // values above 3 become -1 anyway.
    for (; *p >= '0' && *p <= '9'; ++p)
        v = std::min<int64_t>(v * 10 + (*p - '0'), 1000);
    const int algo = static_cast<int>(negative ? -v : v);
    return algo >= 0 && algo <= 3 ? algo : -1;
}

juce::String attributeText(const juce::ValueTree& tree, const char* name)
{
    return tree.getProperty(name).toString();
}

int attributeInt(const juce::ValueTree& tree, const char* name)
{
    return textToInt(attributeText(tree, name));
}

bool attributeBool(const juce::ValueTree& tree, const char* name)
{
    const juce::String text = attributeText(tree, name);
    const juce::String trimmed = text.trim();
    return textToInt(text) != 0 || trimmed.equalsIgnoreCase("true") || trimmed.equalsIgnoreCase("yes");
}

// A number from a restored text, or `fallback` when it is not finite.
float textNumber(const juce::String& text, float fallback)
{
    // The limit lies below the largest float, about 3.4e38, so the cast cannot overflow.
    const double d = text.getDoubleValue();
    return std::isfinite(d) && std::abs(d) < 3.0e38 ? static_cast<float>(d) : fallback;
}

void clampAll(float* values, size_t n, float lo, float hi) noexcept
{
    for (size_t i = 0; i < n; ++i)
        values[i] = std::clamp(values[i], lo, hi);
}

// Copies `count` records of `storedSize` bytes each into default records, so the words past
// an older record's end keep their defaults.
template <typename Record, size_t N>
void copyRecords(const juce::MemoryBlock& block, size_t storedSize, std::array<Record, N>& out,
                 size_t first = 0)
{
    // The block must hold at least first + N records of storedSize, which callers ensure through
    // decodeBlock's size check. A profile block of 1152 bytes holds 8 records of 144, so the last
    // 4 bytes of each 148-byte record keep their defaults.
    for (size_t i = 0; i < N; ++i)
    {
        Record r {};
        std::memcpy(&r, static_cast<const char*>(block.getData()) + (first + i) * storedSize,
                    std::min(storedSize, sizeof(Record)));
        sanitise(r);
        out[i] = r;
    }
}

// Structurally valid UTF-8: the framework's decoder trusts lead bytes and can run past the
// end of a damaged sequence.
bool isValidUtf8(const unsigned char* s, size_t n) noexcept
{
    size_t i = 0;
    while (i < n)
    {
        const unsigned char c = s[i];
        size_t extra;
        // The lead bytes 0xc0 and 0xc1 could only start overlong forms, and those from 0xf5 lie
        // past the Unicode range, so both are refused, as is a stray continuation byte.
        if (c < 0x80)
            extra = 0;
        else if (c >= 0xc2 && c < 0xe0)
            extra = 1;
        else if (c >= 0xe0 && c < 0xf0)
            extra = 2;
        else if (c >= 0xf0 && c < 0xf5)
            extra = 3;
        else
            return false;
        // i is below n, so n - i - 1 cannot wrap. A two-byte lead in last place needs 1 more byte,
        // has 0 left and is refused.
        if (extra > n - i - 1)
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

// Loudness, band levels and prints keep their old contents; writeAttributes ignores them while
// learned is false.
void resetLearned(Learned& l)
{
    l.learned = false;
    l.groupRecords = {};
    l.passRecords = {};
    l.learnedMixLtasValid = false;
}

// Without a usable profile block ref is left untouched, so the caller must clear loaded first. The
// prints are optional and are emptied before reading, so those of an earlier reference cannot stay
// behind.
void readReference(const juce::ValueTree& tree, const ReferenceLibrary& library, Reference& ref)
{
    const auto profile = decodeBlock(attributeText(tree, "referenceProfile"), { 1184, 1152, 1120 });
    if (!profile)
        return;
    copyRecords(*profile, profile->getSize() / ref.profile.size(), ref.profile);

    ref.width = {};
    if (const auto width = decodeBlock(attributeText(tree, "referenceWidth"), { widthBytes }))
        copyRecords(*width, sizeof(WidthPrint), ref.width);
    ref.fine = {};
    const auto fine = decodeBlock(attributeText(tree, "referenceFine"), { fineBytes });
    if (fine)
        copyRecords(*fine, sizeof(FinePrint), ref.fine);
    ref.fineMissing = !fine || std::all_of(ref.fine.begin(), ref.fine.end(),
                                           [](const FinePrint& f) { return f.valid == 0; });

    ref.loaded = true;
    ref.name = attributeText(tree, "referenceName");
    ref.libraryId = LibraryIds::sanitise(attributeText(tree, "referenceLibraryId"), library);
    // With no usable id, the entry is looked up by name, and the first of several with that name
    // wins.
    if (ref.libraryId.isEmpty())
    {
        for (const auto& entry : library.getLibraryEntries())
        {
            if (entry.name == ref.name)
            {
                ref.libraryId = LibraryIds::sanitise(entry.id, library);
                break;
            }
        }
    }
    // Missing drum hit levels are measured from the entry's stems later, on a worker: a
    // restore never waits for a decode.
    for (auto& p : ref.profile)
        sanitise(p);
}

void readLearned(const juce::ValueTree& tree, Learned& l)
{
    // This block decides: if it is missing or refused, the other learned attributes are not read
    // and l stays as resetLearned left it.
    const auto learned = decodeBlock(attributeText(tree, "learned"), { learnedBytes });
    if (!learned)
        return;
    copyRecords(*learned, sizeof(LearnedGroup), l.groupRecords);
    // The mix loudness is the single float behind the group records, where writeAttributes appends
    // it.
    std::memcpy(&l.learnedMixLufs, static_cast<const char*>(learned->getData()) + groupRecordBytes,
                sizeof(float));
    if (!std::isfinite(l.learnedMixLufs))
        l.learnedMixLufs = TonequillShared::lufsFloor;
    l.learned = true;

    // Older passes were 152 and 144 bytes long.
    if (const auto passes =
            decodeBlock(attributeText(tree, "learnedGroups"), { passBytes, 7 * 152, 7 * 144 }))
        copyRecords(*passes, passes->getSize() / numGroups, l.passRecords);

    if (const auto ltas = decodeBlock(attributeText(tree, "learnedMixLtas"), { ltasBytes }))
    {
        std::memcpy(l.learnedMixLtas.data(), ltas->getData(), ltasBytes);
        for (auto& v : l.learnedMixLtas)
            if (!std::isfinite(v))
                v = TonequillShared::ltasFloorDb;
        l.learnedMixLtasValid = true;
    }

    l.memberWidthPrints = {};
    l.busWidthPrints = {};
    // One block holds two sets, member prints and then bus prints; the second call reaches the bus
    // half by skipping numGroups records.
    if (const auto width = decodeBlock(attributeText(tree, "learnedWidth"), { 2 * widthBytes }))
    {
        copyRecords(*width, sizeof(WidthPrint), l.memberWidthPrints);
        copyRecords(*width, sizeof(WidthPrint), l.busWidthPrints, numGroups);
    }
    l.memberFinePrints = {};
    l.busFinePrints = {};
    if (const auto fine = decodeBlock(attributeText(tree, "learnedFine"), { 2 * fineBytes }))
    {
        copyRecords(*fine, sizeof(FinePrint), l.memberFinePrints);
        copyRecords(*fine, sizeof(FinePrint), l.busFinePrints, numGroups);
    }
}

void readStemSettings(const juce::String& text, MatchSettings::Members& m)
{
    // Items are groups and fields are settings, both found by position in the order
    // writeAttributes joins them. An empty item keeps its place, so the groups after it do not
    // shift.
    const auto items = juce::StringArray::fromTokens(text, ";", "");
    for (int g = 0; g < std::min(numGroups, items.size()); ++g)
    {
        const auto gi = static_cast<size_t>(g);
        const auto fields = juce::StringArray::fromTokens(items[g], "/", "");
        const int n = fields.size();
        if (n < 3)
            continue;
        m.hpHz[gi] = MatchSettings::clampHighPass(textNumber(fields[0], 0.0f));
        m.lpHz[gi] = MatchSettings::clampLowPass(textNumber(fields[1], 0.0f));
        m.groupWidthAlgo[gi] = widthAlgoField(fields[2]);
        m.trimDb[gi] = n > 3 ? std::clamp(textNumber(fields[3], 0.0f), -24.0f, 24.0f) : 0.0f;
        m.eqFromHz[gi] = n > 4 ? MatchSettings::clampEqFrom(textNumber(fields[4], 0.0f)) : 0.0f;
        m.eqToHz[gi] = n > 5 ? MatchSettings::clampEqTo(textNumber(fields[5], 0.0f)) : 0.0f;
    }
}

// Steps before the migration: defaults of the layout, then the stored amounts.
void readAmounts(const juce::ValueTree& tree, int layout, MatchSettings::Members& m)
{
    // Below layout 3 amounts are absolute factors, from layout 3 on offsets where 0 changes
    // nothing. The defaults follow the stored meaning because migrateAmounts converts them
    // afterwards.
    for (auto& group : m.stemAmounts)
        group = layout < 3 ? std::array<float, 6> { 1, 1, 1, 0, 0, 1 } : std::array<float, 6> {};

    // Older layouts stored five or four amounts per group.
    if (const auto block = decodeBlock(attributeText(tree, "stemAmounts"), { amountsBytes, 140, 112 }))
    {
        // Over 7 groups of 4-byte floats, 168, 140 and 112 bytes give 6, 5 and 4 amounts. Amounts
        // that the block lacks, or that are not finite, keep the default set above.
        const size_t perGroup = block->getSize() / (sizeof(float) * numGroups);
        const auto* words = static_cast<const char*>(block->getData());
        for (size_t g = 0; g < numGroups; ++g)
            for (size_t i = 0; i < perGroup; ++i)
            {
                float v;
                std::memcpy(&v, words + sizeof(float) * (g * perGroup + i), sizeof(float));
                if (std::isfinite(v))
                    m.stemAmounts[g][i] = v;
            }
    }
}

// Converts in place what readAmounts stored, so it must follow that call and run once: a second
// pass would take offsets for absolute amounts.
void migrateAmounts(int layout, const MatchSettings::Parameters& params, MatchSettings::Members& m)
{
    if (layout < 2)
        for (auto& group : m.stemAmounts)
            group[3] = 0.0f;
    if (layout < 3)
    {
        // Absolute amounts became offsets against the parameters.
        const auto offset = [](float parameter, float amount)
        { return std::clamp(parameter * (amount - 1.0f), -1.0f, 1.0f); };
        // The offset keeps the former product: parameter 0.8 with amount 0.5 gives 0.8 * (0.5 - 1)
        // = -0.4, and 0.8 - 0.4 is again 0.4. An amount of 1 becomes 0. Indices 3 and 4 are not
        // converted.
        for (auto& group : m.stemAmounts)
        {
            group[0] = offset(params.amountEq(), group[0]);
            group[1] = offset(params.amountBalance(), group[1]);
            group[2] = offset(params.amountWidth(), group[2]);
            group[5] = offset(params.amountGlobal(), group[5]);
        }
    }
    for (auto& group : m.stemAmounts)
        for (size_t i = 0; i < group.size(); ++i)
            group[i] = MatchSettings::clampAmount(static_cast<int>(i), group[i], 0.0f);
}
} // namespace

// Returns a block only if its prefix names a listed size and the decoded data has exactly that
// size, so callers can divide and copy by it without further checks.
std::optional<juce::MemoryBlock> decodeBlock(const juce::String& text, std::initializer_list<size_t> sizes)
{
    // The framework's decoder allocates whatever the prefix says and writes through the
    // result unchecked: only a prefix naming one of the expected sizes reaches it.
    const int dot = text.indexOfChar('.');
    // At most nine digits keep n below 1000000000, so the sum cannot overflow. A missing dot gives
    // -1 and is refused here too.
    if (dot < 1 || dot > 9)
        return std::nullopt;
    size_t n = 0;
    for (int i = 0; i < dot; ++i)
    {
        const auto c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (std::find(sizes.begin(), sizes.end(), n) == sizes.end())
        return std::nullopt;
    juce::MemoryBlock block;
    if (!block.fromBase64Encoding(text) || block.getSize() != n)
        return std::nullopt;
    return block;
}

void sanitise(StemProfile& r) noexcept
{
    EntryRecords::makeFinite(r);
}

void sanitise(WidthPrint& r) noexcept
{
    EntryRecords::makeFinite(r);
}

void sanitise(FinePrint& r) noexcept
{
    EntryRecords::makeFinite(r);
}

void sanitise(LearnedGroup& r) noexcept
{
    // The check for non-finite values comes before the clamps, because std::clamp would hand a NaN
    // back unchanged. It ends before learnedNames, whose bytes are text.
    EntryRecords::replaceNonFinite(r, 1, offsetof(LearnedGroup, learnedNames) / 4 - 1);
    auto& c = r.correction;
    clampAll(c.eqGainDb.data(), c.eqGainDb.size(), -30.0f, 30.0f);
    c.groupGainDb = std::clamp(c.groupGainDb, -24.0f, 24.0f);
    clampAll(c.widthGainDb, MatchMath::numWidthBands, -12.0f, 12.0f);
    clampAll(c.decorrelationDb, MatchMath::numWidthBands, MatchMath::decorrelationOff, 0.0f);
    c.dynamicsDb = std::clamp(c.dynamicsDb, 0.0f, 6.0f);
    c.spreadDb = std::clamp(c.spreadDb, 0.0f, 8.0f);
    // Stored bytes may lack a terminator, and reading them as a C string would then run past the
    // field.
    r.learnedNames[LearnedGroup::namesBytes - 1] = 0;
}

void sanitise(LearnedPass& r) noexcept
{
    EntryRecords::replaceNonFinite(r, 4, sizeof(LearnedPass) / 4 - 4);
}

void writeAttributes(const Record& r, juce::ValueTree& tree)
{
    tree.setProperty("setupDrums", r.setupDrums, nullptr);
    tree.setProperty("setupAbsent", r.setupAbsent, nullptr);
    tree.setProperty("setupAccepted", r.setupAccepted, nullptr);
    tree.setProperty("levelMatch", r.levelMatch, nullptr);

    // A conditional attribute is set in place, or removed when this save does not set it.
    const auto setIf = [&tree](bool condition, const char* name, auto&& makeValue)
    {
        // makeValue runs only when the condition holds, so no block is encoded in vain. A stale
        // attribute left in the tree would come back at the next restore.
        if (condition)
            tree.setProperty(name, makeValue(), nullptr);
        else
            tree.removeProperty(name, nullptr);
    };

    const auto& ref = r.reference;
    setIf(ref.loaded, "referenceProfile", [&] { return encode(ref.profile.data(), ref.profile.size()); });
    setIf(ref.loaded, "referenceWidth", [&] { return encode(ref.width.data(), ref.width.size()); });
    // Looks at groups 0 and 4 alone; without a valid print in either, the attribute is removed and
    // the next restore sets fineMissing.
    setIf(ref.loaded && (ref.fine[0].valid != 0 || ref.fine[4].valid != 0), "referenceFine",
          [&] { return encode(ref.fine.data(), ref.fine.size()); });
    setIf(ref.loaded, "referenceName", [&] { return ref.name; });
    setIf(ref.loaded, "referenceLibraryId", [&] { return ref.libraryId; });

    const auto& l = r.learned;
    setIf(l.learned, "learned",
          [&]
          {
              juce::MemoryBlock learned(l.groupRecords.data(), groupRecordBytes);
              learned.append(&l.learnedMixLufs, sizeof(float));
              return learned.toBase64Encoding();
          });
    setIf(l.learned, "learnedGroups", [&] { return encode(l.passRecords.data(), l.passRecords.size()); });
    setIf(l.learned, "learnedWidth",
          [&]
          {
              juce::MemoryBlock width(l.memberWidthPrints.data(), widthBytes);
              width.append(l.busWidthPrints.data(), widthBytes);
              return width.toBase64Encoding();
          });
    setIf(l.learned, "learnedFine",
          [&]
          {
              juce::MemoryBlock fine(l.memberFinePrints.data(), fineBytes);
              fine.append(l.busFinePrints.data(), fineBytes);
              return fine.toBase64Encoding();
          });
    setIf(l.learned && l.learnedMixLtasValid, "learnedMixLtas",
          [&] { return encode(l.learnedMixLtas.data(), l.learnedMixLtas.size()); });

    const auto& m = r.settings;
    tree.setProperty("stemAmounts", encode(m.stemAmounts.data(), m.stemAmounts.size()), nullptr);
    // A group reads like 80.0/12000.0/-1/-1.50/0.0/0.0. A new field can only go at the end, since
    // readStemSettings goes by position and copes with missing trailing fields.
    juce::StringArray items;
    for (size_t g = 0; g < numGroups; ++g)
        items.add(juce::String(m.hpHz[g], 1) + "/" + juce::String(m.lpHz[g], 1) + "/" +
                  juce::String(m.groupWidthAlgo[g]) + "/" + juce::String(m.trimDb[g], 2) + "/" +
                  juce::String(m.eqFromHz[g], 1) + "/" + juce::String(m.eqToHz[g], 1));
    tree.setProperty("stemSettings", items.joinIntoString(";"), nullptr);
    tree.setProperty("widthAlgo", m.widthAlgo, nullptr);
    tree.setProperty("sideEq", m.sideEq, nullptr);
    tree.setProperty("lowEndBalance", r.lowEndBalance, nullptr);
    tree.setProperty("appliedEq", static_cast<double>(m.appliedEq), nullptr);
    juce::StringArray offsets;
    for (float v : m.appliedEqOffsets)
        offsets.add(juce::String(v, 4));
    tree.setProperty("appliedEqOffsets", offsets.joinIntoString(","), nullptr);

    auto* memory = new juce::DynamicObject();
    juce::var memoryVar(memory);
    for (const auto& [id, settings] : r.matchMemory)
        memory->setProperty(id, settings);
    tree.setProperty("matchMemory", juce::JSON::toString(memoryVar, true), nullptr);
    tree.setProperty("memoryOwner", r.memoryOwner, nullptr);
    // Tells readAttributes which migration steps the stored amounts still need.
    tree.setProperty("settingsLayout", settingsLayout, nullptr);
}

void writeBinary(const juce::ValueTree& tree, juce::MemoryBlock& destData)
{
    // Emptied first, so a tree that yields no XML leaves an empty block and not the previous
    // contents.
    destData.reset();
    if (auto xml = tree.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, destData);
}

void sanitiseParameterValues(juce::ValueTree& tree)
{
    for (auto child : tree)
    {
        if (!child.hasType("PARAM") || !child.hasProperty("value"))
            continue;
        // Where the value is missing, JUCE's parameter state uses the parameter's default, so a
        // NaN or infinity never gets that far.
        if (!std::isfinite(child.getProperty("value").toString().getDoubleValue()))
            child.removeProperty("value", nullptr);
    }
}

// Expects what JUCE's copyXmlToBinary writes: four marker bytes, a little-endian length and UTF-8
// text. Each failed check gives null, which the caller has to test for.
std::unique_ptr<juce::XmlElement> parseBinary(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 9 || std::memcmp(data, "VC2!", 4) != 0)
        return nullptr;
    int32_t stored;
    std::memcpy(&stored, static_cast<const char*>(data) + 4, sizeof stored);
    stored = static_cast<int32_t>(juce::ByteOrder::swapIfBigEndian(static_cast<uint32_t>(stored)));
    if (stored <= 0)
        return nullptr;
    // The stored length is just an upper limit: 100 bytes of input with a stored length of 5000
    // give 92 bytes of text.
    const int n = std::min(sizeInBytes - 8, static_cast<int>(stored));
    const auto* bytes = static_cast<const unsigned char*>(data) + 8;
    if (!isValidUtf8(bytes, static_cast<size_t>(n)))
        return nullptr;
    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes), n);
    // The parser recurses once per level and per entity: hostile text would exhaust the stack.
    if (!TonequillShared::isSafeStateXml(text))
        return nullptr;
    return juce::parseXML(text);
}

// params supplies the fallback for the applied EQ and the base for converting older amounts, so
// the result depends on the values it holds at the call.
void readAttributes(const juce::ValueTree& tree, const MatchSettings::Parameters& params,
                    const ReferenceLibrary& library, Record& r)
{
    // A state with sideEq but no lowEndBalance gets the balance switched off; one with neither
    // gets it switched on.
    r.lowEndBalance = tree.hasProperty("lowEndBalance") ? attributeBool(tree, "lowEndBalance")
                                                        : !tree.hasProperty("sideEq");
    const bool hasSetupDrums = tree.hasProperty("setupDrums");
    const bool hasLearned = tree.hasProperty("learned");
    r.setupDrums = attributeInt(tree, "setupDrums");
    r.setupAbsent = attributeInt(tree, "setupAbsent") & 127;
    r.setupAccepted = tree.hasProperty("setupAccepted") ? attributeBool(tree, "setupAccepted") : hasLearned;
    r.levelMatch = tree.hasProperty("levelMatch") ? attributeBool(tree, "levelMatch") : true;

    // Cleared here because readReference and readLearned return early on a missing or refused
    // block without resetting these flags.
    r.reference.loaded = false;
    r.reference.libraryId = {};
    resetLearned(r.learned);

    // States from before the set-up existed: a learned mix had every group present.
    if (!hasSetupDrums && hasLearned)
    {
        r.setupDrums = 1;
        r.setupAbsent = 127;
    }

    readReference(tree, library, r.reference);
    readLearned(tree, r.learned);
    // Needs the decoded records, so it follows readLearned: a valid group 6 gives 0, otherwise 1.
    // If the block was refused, the value set above stays.
    if (r.learned.learned && !hasSetupDrums)
        r.setupDrums = r.learned.groupRecords[6].valid != 0 ? 0 : 1;

    auto& m = r.settings;
    // A state without the number counts as layout 1 and goes through every migration step.
    const int layout = tree.hasProperty("settingsLayout") ? attributeInt(tree, "settingsLayout") : 1;
    // Cut-offs and ranges come only from stemSettings below.
    for (size_t g = 0; g < numGroups; ++g)
    {
        m.hpHz[g] = m.lpHz[g] = m.eqFromHz[g] = m.eqToHz[g] = 0.0f;
        m.groupWidthAlgo[g] = -1;
    }
    m.widthAlgo = tree.hasProperty("widthAlgo") ? std::clamp(attributeInt(tree, "widthAlgo"), 0, 3) : 0;
    m.sideEq = tree.hasProperty("sideEq") ? attributeBool(tree, "sideEq") : true;
    m.appliedEq = std::clamp(tree.hasProperty("appliedEq")
                                 ? textNumber(attributeText(tree, "appliedEq"), params.amountEq())
                                 : params.amountEq(),
                             0.0f, 1.0f);

    readAmounts(tree, layout, m);

    const auto offsets = juce::StringArray::fromTokens(attributeText(tree, "appliedEqOffsets"), ",", "");
    for (size_t g = 0; g < numGroups; ++g)
    {
        const int k = static_cast<int>(g);
        const float v =
            offsets.size() > k ? textNumber(offsets[k], m.stemAmounts[g][0]) : m.stemAmounts[g][0];
        m.appliedEqOffsets[g] = std::clamp(v, -1.0f, 1.0f);
    }

    // Emptied first, so settings remembered before the restore do not mix with the loaded ones.
    // Text that is not a JSON object leaves the map empty.
    r.matchMemory.clear();
    const juce::var memory = MatchSettings::parseJson(attributeText(tree, "matchMemory"));
    if (auto* object = memory.getDynamicObject())
        for (const auto& property : object->getProperties())
        {
            const juce::String id = property.name.toString();
            if (LibraryIds::classify(id, library) != LibraryIds::Kind::invalid)
                r.matchMemory[id] = property.value;
        }

    // A state without an owner takes the id stored for its reference.
    r.memoryOwner =
        LibraryIds::sanitise(tree.hasProperty("memoryOwner") ? attributeText(tree, "memoryOwner")
                                                             : attributeText(tree, "referenceLibraryId"),
                             library);

    readStemSettings(attributeText(tree, "stemSettings"), m);
    migrateAmounts(layout, params, m);
}
} // namespace MasterState
