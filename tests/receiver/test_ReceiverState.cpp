/*
 * Checks how a receiver's state is written to a memory block and read back, both through the
 * processor and through ReceiverState::load alone. Most inputs start as XML text that stateFromXml
 * wraps in JUCE's binary form: four magic bytes, a little-endian length, the text and a closing
 * zero. The tests then damage single parts of that block, or build one by hand where the XML
 * parser must not see the text first. Accepted data has its stem number clamped to -1..7 and its
 * legacy child removed, while refused data must leave the processor as it was.
 */
#include "ReceiverTestSupport.h"

#include <receiver/ReceiverState.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using tq::test::makeReceiver;
using tq::test::parameter;

juce::MemoryBlock stateFromXml(const juce::String& xmlText)
{
    juce::MemoryBlock data;
    auto xml = juce::parseXML(xmlText);
    // The text must be well-formed, because the parsed element is dereferenced right after this
    // check.
    EXPECT_NE(xml, nullptr);
    juce::AudioProcessor::copyXmlToBinary(*xml, data);
    return data;
}

float localAmount(ReceiverProcessor& p)
{
    // get() gives the value in the parameter's own range, while setValueNotifyingHost takes a
    // normalised one. The tests compare the two directly, so they rely on a range where both are
    // the same. The reference cast throws if the parameter has another type.
    return dynamic_cast<juce::AudioParameterFloat&>(*parameter(p, "localAmount")).get();
}

TEST(ReceiverState, SavedBytesAreTheXmlBlockForm)
{
    auto p = makeReceiver();
    p->setAssignedStem(5);
    // 0.25 has an exact binary form, so the saved text can be compared character by character.
    parameter(*p, "localAmount")->setValueNotifyingHost(0.25f);
    juce::MemoryBlock data;
    p->getStateInformation(data);

    const auto* bytes = static_cast<const uint8_t*>(data.getData());
    // Stops the test on a short block, since the size minus 9 below is unsigned and would wrap.
    ASSERT_GE(data.getSize(), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 4), "VC2!");
    const uint32_t n = juce::ByteOrder::littleEndianInt(bytes + 4);
    // The stored length counts the text only: the whole block less 8 header bytes and the closing
    // zero.
    EXPECT_EQ(n, data.getSize() - 9);
    EXPECT_EQ(bytes[data.getSize() - 1], 0);
    const std::string text(reinterpret_cast<const char*>(bytes + 8), n);
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <TonequillReceiver assignedStem=\"5\">"
                    "<PARAM id=\"localAmount\" value=\"0.25\"/></TonequillReceiver>");
}

TEST(ReceiverState, RoundTripThroughANewInstance)
{
    auto first = makeReceiver();
    first->setAssignedStem(7);
    parameter(*first, "localAmount")->setValueNotifyingHost(0.4f);
    juce::MemoryBlock saved;
    first->getStateInformation(saved);

    auto second = makeReceiver();
    second->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_EQ(second->assignedStem(), 7);
    // A successful load marks the assignment as pending. A plain setAssignedStem does not, as the
    // refused-data test shows.
    EXPECT_TRUE(second->assignmentPending());
    EXPECT_NEAR(localAmount(*second), 0.4f, 1e-6f);

    // Saving what was just loaded must give identical bytes, so nothing drifts over repeated save
    // and load cycles.
    juce::MemoryBlock again;
    second->getStateInformation(again);
    EXPECT_EQ(again, saved);
}

TEST(ReceiverState, AssignmentAndLegacyStemChoice)
{
    // Numbers are clamped, so 9 gives 7 and a value too long for an integer saturates at 7 instead
    // of wrapping. Text without digits reads as 0. The legacy choice counts only without an
    // assignedStem, and only 8 maps to a stem, namely 7. 8.4 still rounds to 8 but 8.5 must not,
    // which rules out rounding halves to even. The root's tag name is not checked.
    const struct
    {
        const char* xml;
        int32_t stem;
    } cases[] = {
        { "<TonequillReceiver assignedStem=\"9\"/>", 7 },
        { "<TonequillReceiver assignedStem=\"-5\"/>", -1 },
        { "<TonequillReceiver assignedStem=\"abc\"/>", 0 },
        { "<TonequillReceiver assignedStem=\"99999999999999999999999\"/>", 7 },
        { "<TonequillReceiver assignedStem=\"3\"/>", 3 },
        { "<TonequillReceiver/>", -1 },
        { "<TonequillReceiver><PARAM id=\"stemChoice\" value=\"8\"/></TonequillReceiver>", 7 },
        { "<TonequillReceiver><PARAM id=\"stemChoice\" value=\"8.4\"/></TonequillReceiver>", 7 },
        { "<TonequillReceiver><PARAM id=\"stemChoice\" value=\"8.5\"/></TonequillReceiver>", -1 },
        { "<TonequillReceiver><PARAM id=\"stemChoice\" value=\"3\"/></TonequillReceiver>", -1 },
        { "<TonequillReceiver><PARAM id=\"stemChoice\"/></TonequillReceiver>", -1 },
        { "<TonequillReceiver assignedStem=\"2\"><PARAM id=\"stemChoice\" value=\"8\"/></TonequillReceiver>",
          2 },
        { "<SomethingElse assignedStem=\"4\"/>", 4 },
    };
    for (const auto& c : cases)
    {
        auto data = stateFromXml(c.xml);
        const auto loaded = ReceiverState::load(data.getData(), static_cast<int>(data.getSize()));
        ASSERT_TRUE(loaded.has_value()) << c.xml;
        EXPECT_EQ(loaded->assignedStem, c.stem) << c.xml;
        // load itself has to drop the legacy child, even where its value was ignored in favour of
        // assignedStem or mapped to nothing.
        for (const auto& child : loaded->tree)
            EXPECT_NE(child["id"].toString(), "stemChoice") << c.xml;
    }
}

TEST(ReceiverState, LegacyChildIsGoneFromTheNextSaveAndOtherChildrenStay)
{
    auto p = makeReceiver();
    auto data = stateFromXml("<TonequillReceiver><PARAM id=\"localAmount\" value=\"0.5\"/>"
                             "<PARAM id=\"stemChoice\" value=\"8\"/><Extra keep=\"1\"/></TonequillReceiver>");
    p->setStateInformation(data.getData(), static_cast<int>(data.getSize()));
    EXPECT_EQ(p->assignedStem(), 7);
    EXPECT_NEAR(localAmount(*p), 0.5f, 1e-6f);

    juce::MemoryBlock saved;
    p->getStateInformation(saved);
    // Skips the 8 header bytes. The 9 also leaves out the closing zero.
    const auto text = juce::String::fromUTF8(static_cast<const char*>(saved.getData()) + 8,
                                             static_cast<int>(saved.getSize()) - 9);
    EXPECT_FALSE(text.contains("stemChoice")) << text;
    EXPECT_TRUE(text.contains("<Extra keep=\"1\"/>")) << text;
    EXPECT_TRUE(text.contains("assignedStem=\"7\"")) << text;
}

TEST(ReceiverState, RefusedDataChangesNothing)
{
    auto good = stateFromXml("<TonequillReceiver assignedStem=\"3\"><PARAM id=\"localAmount\" value=\"0.5\"/>"
                             "</TonequillReceiver>");
    // Overwrites bytes 4 to 7, the length field, in a copy, so the good block stays usable for the
    // other cases.
    auto withLength = [&](int32_t length)
    {
        auto d = good;
        const auto le = juce::ByteOrder::swapIfBigEndian(static_cast<uint32_t>(length));
        std::memcpy(static_cast<char*>(d.getData()) + 4, &le, 4);
        return d;
    };
    auto badMagic = good;
    static_cast<char*>(badMagic.getData())[0] = 'X';
    auto notXml = stateFromXml("<a/>");
    // Keeps the header and one text byte. The length field still holds the size of the longer
    // text.
    notXml.setSize(9);
    static_cast<char*>(notXml.getData())[8] = 0; // an empty text
    // The length stays correct here, so the only flaw is the byte 0xff, which never occurs in
    // UTF-8. Byte 30 is 22 bytes into the text, within the XML declaration and ahead of the
    // elements.
    juce::MemoryBlock notUtf8 = withLength(static_cast<int32_t>(good.getSize() - 9));
    static_cast<uint8_t*>(notUtf8.getData())[30] = 0xff;

    // Hostile text the parser would recurse into until the host's stack runs out.
    auto rawText = [](const juce::String& text)
    {
        // Built by hand because stateFromXml parses its text first and would itself run into the
        // recursion.
        juce::MemoryBlock d;
        d.append("VC2!", 4);
        const int32_t n = static_cast<int32_t>(text.getNumBytesAsUTF8());
        d.append(&n, 4);
        // n leaves out the terminator, so one more byte is copied to end the block with a zero.
        d.append(text.toRawUTF8(), static_cast<size_t>(n) + 1);
        return d;
    };
    const auto deep = rawText("<?xml version=\"1.0\"?>" + juce::String::repeatedString("<a>", 300000));
    // The entity's own text refers to the entity again, so expanding it would never end.
    const auto entities =
        rawText("<!DOCTYPE r [<!ENTITY a \"x&a;\">]><TonequillReceiver assignedStem=\"&a;\"/>");
    // This entity is not recursive, so the refusal has to come from the declaration being there at
    // all, whatever its letter case.
    const auto lowerCase = rawText("<!doctype r [<!entity a \"1\">]><TonequillReceiver assignedStem=\"1\"/>");

    // Eight bytes are a complete header with no text behind it. A length of -1 must be refused as
    // negative: read as unsigned it would be a huge length, and those are cut to fit and accepted.
    const std::vector<std::pair<const char*, juce::MemoryBlock>> cases = {
        { "300000 nested elements", deep },
        { "recursive entity", entities },
        { "declarations in lower case", lowerCase },
        { "eight bytes", juce::MemoryBlock(good.getData(), 8) },
        { "length 0", withLength(0) },
        { "length -1", withLength(-1) },
        { "bad magic", badMagic },
        { "empty text", notXml },
        { "not UTF-8", notUtf8 },
    };
    for (const auto& [what, data] : cases)
    {
        auto p = makeReceiver();
        // 6 and 0.75 differ from the 3 and 0.5 in the good block, so even a partly applied load
        // would show.
        p->setAssignedStem(6);
        parameter(*p, "localAmount")->setValueNotifyingHost(0.75f);
        p->setStateInformation(data.getData(), static_cast<int>(data.getSize()));
        EXPECT_EQ(p->assignedStem(), 6) << what;
        EXPECT_FALSE(p->assignmentPending()) << what;
        EXPECT_NEAR(localAmount(*p), 0.75f, 1e-6f) << what;
    }
}

TEST(ReceiverState, StoredLengthLargerThanTheDataIsCut)
{
    auto data = stateFromXml("<TonequillReceiver assignedStem=\"1\"/>");
    // The block is far shorter than 100000 bytes, so load has to limit the text to what was really
    // passed in.
    const auto le = juce::ByteOrder::swapIfBigEndian(static_cast<uint32_t>(100000));
    std::memcpy(static_cast<char*>(data.getData()) + 4, &le, 4);
    const auto loaded = ReceiverState::load(data.getData(), static_cast<int>(data.getSize()));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->assignedStem, 1);
}

TEST(ReceiverState, OutOfRangeAssignmentIsClampedWhenSaved)
{
    auto p = makeReceiver();
    p->setAssignedStem(42);
    juce::MemoryBlock saved;
    p->getStateInformation(saved);
    const auto loaded = ReceiverState::load(saved.getData(), static_cast<int>(saved.getSize()));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->assignedStem, 7);
    // load clamps too, so the member above would be 7 even for a saved 42. The property in the
    // tree is therefore compared as well.
    EXPECT_EQ(static_cast<int>(loaded->tree["assignedStem"]), 7);
}
} // namespace
