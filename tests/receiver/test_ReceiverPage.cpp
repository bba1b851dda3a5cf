// The receiver page's native functions driven headless, through the same table the page
// calls, and the page files as the receiver serves them.

#include "ReceiverTestSupport.h"

#include <receiver/ReceiverPage.h>
#include <webui/PageFiles.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tq::test;

namespace
{
// Names the track as a host would. The slot in the shared block does not have to follow until a
// timer tick.
void setName(ReceiverProcessor& p, const char* name)
{
    juce::AudioProcessor::TrackProperties props;
    props.name = juce::String::fromUTF8(name);
    p.updateTrackProperties(props);
}

// Goes through the function table as the page does, and returns a fresh snapshot with each call.
juce::var status(const NativeFunctionTable& table)
{
    return table.callNow("getReceiverStatus");
}

/** Another receiver's live slot acting as `stem`, its heartbeat `ageMs` old. */
void otherSlot(FakeWorld& world, int index, int stem, int64_t ageMs)
{
    auto& slot = world.block->slots[index];
    // Any value but 0 marks the slot as taken. Adding the index gives each of these made-up
    // receivers an id of its own.
    slot.ownerId = 4242 + index;
    // The age counts back from the fake clock, so no test has to wait for a heartbeat to grow old.
    slot.heartbeatMs = world.nowMs - ageMs;
    slot.resolvedStem = stem;
}
} // namespace

TEST(ReceiverPage, RegistersTheTwoFunctionsInOrder)
{
    auto p = makeReceiver();
    const auto table = ReceiverPage::makeFunctions(*p);
    EXPECT_EQ(table.names(), juce::StringArray({ "getReceiverStatus", "setReceiverStem" }));
}

TEST(ReceiverPage, StatusBeforeTheFirstTickAndForANameNoRuleKnows)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    const auto table = ReceiverPage::makeFunctions(*p);

    const auto before = status(table);
    auto* object = before.getDynamicObject();
    ASSERT_NE(object, nullptr);
    juce::StringArray keys;
    for (const auto& property : object->getProperties())
        keys.add(property.name.toString());
    // The lists are compared in order, so a key that is added, renamed or moved has to be changed
    // here too.
    EXPECT_EQ(keys,
              juce::StringArray({ "trackName", "resolvedStem", "resolvedStemName", "assignedStem",
                                  "categoryKnown", "wantedStem", "covered", "piecesElsewhere",
                                  "drumBusElsewhere", "settled", "masterAlive", "correcting", "meterDb" }));
    EXPECT_FALSE(static_cast<bool>(before["settled"]));
    EXPECT_EQ(static_cast<int>(before["resolvedStem"]), -1);
    EXPECT_EQ(before["resolvedStemName"].toString(), "None");
    // With no name yet there is nothing that failed to match, so the category counts as known. It
    // turns false below, once a name has arrived that fits no rule.
    EXPECT_TRUE(static_cast<bool>(before["categoryKnown"]));

    setName(*p, "Zorblax 2");
    p->timerCallback();
    const auto after = status(table);
    EXPECT_TRUE(static_cast<bool>(after["settled"]));
    EXPECT_EQ(after["trackName"].toString(), "Zorblax 2");
    // A name without a rule falls to stem 4, which is a real stem, unlike the -1 reported before
    // the first tick.
    EXPECT_EQ(static_cast<int>(after["resolvedStem"]), 4);
    EXPECT_EQ(after["resolvedStemName"].toString(), "Everything else");
    EXPECT_FALSE(static_cast<bool>(after["categoryKnown"]));
    EXPECT_EQ(static_cast<int>(after["wantedStem"]), 4);
    EXPECT_FALSE(static_cast<bool>(after["covered"]));
}

TEST(ReceiverPage, AnUnnamedAutomaticReceiverSettlesOnlyAfterItsGraceTime)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    const auto table = ReceiverPage::makeFunctions(*p);
    p->timerCallback();
    // One tick settled the named receiver in the test above. Without a name it does not, since the
    // host may still send one.
    EXPECT_FALSE(static_cast<bool>(status(table)["settled"]));
    // Changes a copy of the status and builds the page's object from it directly, so the grace
    // time is tested without waiting and without touching the receiver.
    auto later = p->pageStatus();
    later.sinceStartMs += 1600; // as if created 1.6 s ago
    EXPECT_TRUE(static_cast<bool>(ReceiverPage::makeStatus(later, p->getTrackName())["settled"]));
}

TEST(ReceiverPage, StemArgumentIsClampedAsANumberBeforeItBecomesAnInteger)
{
    // The argument is held within -1 to 7 and then cut towards zero: 2.9 gives 2 and -0.5 gives 0.
    // Converting first would go wrong, because 1e300 has no int value and the low 32 bits of 1 <<
    // 40 are 0, not 7. Text is read as a number where it is one. NaN, other text, an array and a
    // missing value give 0.
    const std::pair<juce::var, int> cases[] = {
        { juce::var(9), 7 },
        { juce::var(-3), -1 },
        { juce::var(1e300), 7 },
        { juce::var(-1e300), -1 },
        { juce::var(std::numeric_limits<double>::infinity()), 7 },
        { juce::var(std::numeric_limits<double>::quiet_NaN()), 0 },
        { juce::var(2.9), 2 },
        { juce::var(-0.5), 0 },
        { juce::var(static_cast<juce::int64>(1) << 40), 7 },
        { juce::var("3"), 3 },
        { juce::var(" 6 "), 6 },
        { juce::var("1e300"), 7 },
        { juce::var("bass"), 0 },
        { juce::var(true), 1 },
        { juce::var(false), 0 },
        { juce::var(), 0 },
        { juce::var(juce::Array<juce::var> { 3 }), 0 },
    };
    for (const auto& [argument, expected] : cases)
        EXPECT_EQ(ReceiverPage::stemArgument(argument), expected)
            << juce::JSON::toString(argument).toStdString();
}

TEST(ReceiverPage, SetReceiverStemWritesTheSlotAndResolvesAtOnce)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    const auto table = ReceiverPage::makeFunctions(*p);
    setName(*p, "Lead Vox");
    p->timerCallback();
    const int index = p->slot();
    // A receiver without a slot reports -1, which must not be used as an index below.
    ASSERT_GE(index, 0);
    auto& slot = world.block->slots[index];

    // The function returns the assignment now in force. No timer tick comes between the call and
    // these checks, so the call itself must write the slot and resolve the stem.
    EXPECT_EQ(static_cast<int>(table.callNow("setReceiverStem", { 3 })), 3);
    EXPECT_EQ(slot.assignedStem, 3);
    EXPECT_EQ(slot.resolvedStem, 3);
    EXPECT_EQ(status(table)["resolvedStemName"].toString(), "Bass");

    // 9 is held to 7, the assignment that stands for no stem. It resolves to -1, so the assigned
    // and the resolved value differ here.
    EXPECT_EQ(static_cast<int>(table.callNow("setReceiverStem", { 9 })), 7);
    EXPECT_EQ(static_cast<int>(status(table)["resolvedStem"]), -1);
    EXPECT_EQ(status(table)["resolvedStemName"].toString(), "None");
    EXPECT_EQ(slot.resolvedStem, -1);

    // No argument: nothing changes, the assignment comes back.
    EXPECT_EQ(static_cast<int>(table.callNow("setReceiverStem")), 7);
    EXPECT_EQ(static_cast<int>(table.callNow("setReceiverStem", { 1e300 })), 7);

    // Automatic again: the name decides.
    EXPECT_EQ(static_cast<int>(table.callNow("setReceiverStem", { -1 })), -1);
    EXPECT_EQ(slot.assignedStem, -1);
    // With the assignment gone, "Lead Vox" resolves to 5.
    EXPECT_EQ(static_cast<int>(status(table)["resolvedStem"]), 5);
    EXPECT_TRUE(static_cast<bool>(status(table)["categoryKnown"]));
}

TEST(ReceiverPage, OtherLiveReceiversShowAtOnceButNotStaleOnes)
{
    FakeWorld world;
    auto p = makeReceiver(&world);
    const auto table = ReceiverPage::makeFunctions(*p);
    p->timerCallback();
    ASSERT_GE(p->slot(), 0);

    // Stem 6 is what sets drumBusElsewhere and stem 1 what sets piecesElsewhere. A heartbeat 1 s
    // old still counts as live and one 6 s old does not.
    otherSlot(world, 10, 6, 1000);
    otherSlot(world, 11, 1, 6000); // its heartbeat is 6 s old
    table.callNow("setReceiverStem", { 3 });
    auto s = status(table);
    EXPECT_TRUE(static_cast<bool>(s["drumBusElsewhere"]));
    EXPECT_FALSE(static_cast<bool>(s["piecesElsewhere"]));

    otherSlot(world, 11, 1, 100);
    // The assignment stays at 3. The call is repeated because it makes the receiver look at the
    // other slots again without a timer tick.
    table.callNow("setReceiverStem", { 3 });
    EXPECT_TRUE(static_cast<bool>(status(table)["piecesElsewhere"]));
}

TEST(ReceiverPage, WithoutASlotTheAssignmentWaitsForTheClaim)
{
    FakeWorld world;
    // The shared block cannot be mapped, so the receiver gets no slot to write its assignment into
    // and has to keep it itself.
    world.mappable = false;
    auto p = makeReceiver(&world);
    const auto table = ReceiverPage::makeFunctions(*p);
    setName(*p, "Kick In");
    table.callNow("setReceiverStem", { 2 });
    EXPECT_EQ(static_cast<int>(status(table)["resolvedStem"]), 0); // from the name until a slot holds the 2
    for (const auto& slot : world.block->slots)
        EXPECT_EQ(slot.ownerId, 0);

    world.mappable = true;
    // The first tick with the block within reach claims a slot. It must write the waiting 2 there
    // and not adopt what the empty slot holds.
    p->timerCallback();
    const int index = p->slot();
    ASSERT_GE(index, 0);
    EXPECT_EQ(world.block->slots[index].assignedStem, 2);
}

TEST(PageFiles, TheReceiverServesEveryPageFileByBaseName)
{
    struct Case
    {
        const char* path;
        const char* file; // nullptr: nothing is served
        const char* mime;
    };
    // The query is cut off first and then the last part of the path is looked up, so
    // "/juce/index.js?x=1" finds index.js. An empty path or a lone "/" gives the start page, while
    // "/juce/" ends in an empty name and gives nothing. Names are matched with their case.
    const Case cases[] = {
        { "", "receiver.html", "text/html" },
        { "/", "receiver.html", "text/html" },
        { "/?x=1", "receiver.html", "text/html" },
        { "/receiver.html", "receiver.html", "text/html" },
        { "/index.html", "index.html", "text/html" },
        { "/juce/index.js?x=1", "index.js", "text/javascript" },
        { "/index.js", "index.js", "text/javascript" },
        { "/./juce/check_native_interop.js", "check_native_interop.js", "text/javascript" },
        { "/fonts/PlusJakartaSans-VariableFont_wght.ttf", "PlusJakartaSans-VariableFont_wght.ttf",
          "font/ttf" },
        { "/PlusJakartaSans-VariableFont_wght.ttf", "PlusJakartaSans-VariableFont_wght.ttf", "font/ttf" },
        { "/logo-mark.svg", "logo-mark.svg", "image/svg+xml" },
        { "/OFL.txt", "OFL.txt", "text/plain" },
        { "/style.css", "style.css", "text/css" },
        { "/Style.css", nullptr, nullptr },
        { "/RECEIVER.HTML", nullptr, nullptr },
        { "/__reload__", nullptr, nullptr },
        { "receiver.html", nullptr, nullptr }, // no "/" at all
        { "/juce/", nullptr, nullptr },
    };
    for (const auto& c : cases)
    {
        const auto served = TonequillWeb::serve(c.path, "receiver.html");
        if (c.file == nullptr)
        {
            EXPECT_FALSE(served.has_value()) << c.path;
            continue;
        }
        ASSERT_TRUE(served.has_value()) << c.path;
        EXPECT_EQ(served->mimeType, c.mime) << c.path;
        // Fetches the same file from the root with another start page, to show that neither the
        // folder in the path nor the start page affects a file asked for by name.
        const auto again = TonequillWeb::serve(std::string("/") + c.file, "index.html");
        ASSERT_TRUE(again.has_value()) << c.file;
        EXPECT_EQ(served->bytes, again->bytes) << c.path;
        EXPECT_NE(served->bytes.data(), again->bytes.data()); // independent copies
    }
    // The second argument decides what "/" means. It plays no part when a file is named, so even
    // "x", which names no page, does no harm.
    EXPECT_EQ(TonequillWeb::serve("/", "index.html")->bytes, TonequillWeb::serve("/index.html", "x")->bytes);
}

TEST(PageFiles, FourteenFilesInTheirOrderAndTheMimeMap)
{
    // The master page's views are modules of their own beside these; the fourteen keep their order.
    const juce::StringArray fourteen({ "audio-access.js", "OFL.txt", "PlusJakartaSans-VariableFont_wght.ttf",
                                       "index.html", "check_native_interop.js", "index.js", "logo-field.js",
                                       "logo-mark.svg", "main.js", "receiver.html", "receiver.js",
                                       "style.css", "svg-strokes.js", "tutorial.js" });
    juce::StringArray listed;
    // Other files are passed over, so adding a page module does not break this test. One of the
    // fourteen missing or out of order does.
    for (const auto& name : TonequillWeb::fileNames())
        if (fourteen.contains(name))
            listed.add(name);
    EXPECT_EQ(listed, fourteen);
    // Extensions are matched without regard to case, unlike the file names above. An unknown or
    // empty extension falls back to plain bytes.
    const std::pair<const char*, const char*> types[] = {
        { "html", "text/html" },
        { "HTM", "text/html" },
        { "css", "text/css" },
        { "js", "text/javascript" },
        { "json", "application/json" },
        { "png", "image/png" },
        { "jpg", "image/jpeg" },
        { "JPEG", "image/jpeg" },
        { "svg", "image/svg+xml" },
        { "woff2", "font/woff2" },
        { "ttf", "font/ttf" },
        { "txt", "text/plain" },
        { "wasm", "application/octet-stream" },
        { "", "application/octet-stream" },
    };
    for (const auto& [extension, mime] : types)
        EXPECT_EQ(TonequillWeb::getMimeForExtension(extension), mime) << extension;

    // The typeface is a TrueType file (the conversion ran), with its licence beside it.
    const auto font = TonequillWeb::serve("/fonts/PlusJakartaSans-VariableFont_wght.ttf", "receiver.html");
    ASSERT_TRUE(font.has_value());
    // Reading the first four bytes below needs at least that many.
    ASSERT_GT(font->bytes.size(), 4u);
    // The length is passed because the bytes include zeros. Built from the literal alone, the
    // string would end at the first one and be empty.
    EXPECT_EQ(std::string(font->bytes.begin(), font->bytes.begin() + 4), std::string("\0\1\0\0", 4));
    const auto licence = TonequillWeb::serve("/OFL.txt", "receiver.html");
    ASSERT_TRUE(licence.has_value());
    EXPECT_NE(std::string(licence->bytes.begin(), licence->bytes.end()).find("SIL Open Font License"),
              std::string::npos);
}
