/*
 * Turns the parameter tree and a stem assignment into state bytes and back. Saving sets the
 * assignment on a copy of the tree. Loading checks the header, the text and the XML in turn and
 * gives up at the first failure, so a caller gets a complete result or nothing. The assignment
 * passes through the same clamp in both directions.
 */
#include "ReceiverState.h"

#include "SlotClient.h"
#include "shared/StateText.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ReceiverState
{
namespace
{
const juce::Identifier assignedStemId { "assignedStem" };
const juce::Identifier paramType { "PARAM" };
const juce::Identifier idId { "id" };
const juce::Identifier valueId { "value" };
constexpr uint8_t magic[4] = { 0x56, 0x43, 0x32, 0x21 }; // "VC2!"
} // namespace

// Takes the leading number and ignores what follows it: "-12abc" gives -12. The running value is
// capped at 2147483648 after each digit, so a long run of digits cannot overflow 64 bits. That cap
// is one above the positive maximum, which keeps -2147483648 reachable.
int32_t readInteger(const juce::String& text) noexcept
{
    auto p = text.getCharPointer();
    while (!p.isEmpty() && juce::CharacterFunctions::isWhitespace(*p))
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    constexpr int64_t limit = int64_t { std::numeric_limits<int32_t>::max() } + 1;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = std::min(limit, value * 10 + static_cast<int64_t>(*p - '0'));
    value = negative ? -value : value;
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void save(juce::AudioProcessorValueTreeState& parameters, int32_t assignedStem, juce::MemoryBlock& destData)
{
    auto tree = parameters.copyState();
    tree.setProperty(assignedStemId, SlotClient::clampAssignment(assignedStem), nullptr);
    if (auto xml = tree.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, destData);
}

std::optional<Loaded> load(const void* data, int sizeInBytes)
{
    // Nine bytes are the 8-byte header and one byte of text; the fixed-offset reads below rely on
    // this.
    if (data == nullptr || sizeInBytes < 9)
        return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (std::memcmp(bytes, magic, sizeof magic) != 0)
        return std::nullopt;
    const int32_t storedLength = static_cast<int32_t>(juce::ByteOrder::littleEndianInt(bytes + 4));
    if (storedLength <= 0)
        return std::nullopt;

    const auto* text = reinterpret_cast<const char*>(bytes + 8);
    // With 20 bytes of data and a stored length of 100, 12 bytes are considered. The text then
    // ends at the first 0 byte among them, or at the limit when there is none.
    const size_t available =
        std::min<size_t>(static_cast<size_t>(storedLength), static_cast<size_t>(sizeInBytes) - 8);
    const size_t length = strnlen(text, available);
    // Restored states are outside input: text that is not UTF-8 is refused rather than
    // read into a string that is not one.
    if (!juce::CharPointer_UTF8::isValidString(text, static_cast<int>(length)))
        return std::nullopt;
    const auto xmlText = juce::String::fromUTF8(text, static_cast<int>(length));
    // The parser recurses once per level and per entity: hostile text would exhaust the stack.
    if (!TonequillShared::isSafeStateXml(xmlText))
        return std::nullopt;
    auto xml = juce::parseXML(xmlText);
    if (xml == nullptr)
        return std::nullopt;

    Loaded loaded;
    loaded.tree = juce::ValueTree::fromXml(*xml);
    if (!loaded.tree.isValid())
        return std::nullopt;

    int32_t stem = -1;
    if (loaded.tree.hasProperty(assignedStemId))
        stem = readInteger(loaded.tree[assignedStemId].toString());
    stem = SlotClient::clampAssignment(stem);

    // Backwards, because removing a child shifts the indices of those after it.
    for (int i = loaded.tree.getNumChildren() - 1; i >= 0; --i)
    {
        auto child = loaded.tree.getChild(i);
        if (!child.hasType(paramType) || child[idId].toString() != "stemChoice")
            continue;
        // The legacy value counts only while `stem` is still -1, so a saved assignment of 0..7
        // wins. A legacy value of 3 leaves it at -1.
        const double value = child.hasProperty(valueId) ? child[valueId].toString().getDoubleValue() : 0.0;
        // Rounded to the nearest integer (halves away from zero), the value is 8.
        if (stem == -1 && value >= 7.5 && value < 8.5)
            stem = 7;
        loaded.tree.removeChild(i, nullptr);
    }
    loaded.assignedStem = stem;
    return loaded;
}
} // namespace ReceiverState
