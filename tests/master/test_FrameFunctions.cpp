// The page's function table as a whole, and the frame's functions a page without a window
// can call: the page state, the clipboard, the diagnostics and the window functions.

#include "../platform/PageTestSupport.h"
#include "MasterShellSupport.h"

#include "master/MasterPage.h"
#include "master/page/UpdateCheck.h"

#include <gtest/gtest.h>

using namespace shelltest;

namespace
{
using Page = PageFunctions;

// The page names its native functions in one module; the table registers exactly those, in
// the module's order, so a function the page calls cannot go missing on either side.
juce::StringArray pageModuleFunctions()
{
    const auto text = juce::File(TQ_SOURCE_DIR "/webui/master-native.js").loadFileAsString();
    const auto list = text.fromFirstOccurrenceOf("export const NATIVE_FUNCTIONS = [", false, false)
                          .upToFirstOccurrenceOf("];", false, false);
    juce::StringArray names;
    for (auto line : juce::StringArray::fromLines(list))
        if (line.trim().isNotEmpty())
            names.add(line.trim().trimCharactersAtEnd(",").unquoted());
    return names;
}
} // namespace

TEST(MasterPage, RegistersEveryFunctionOfThePageModuleInItsOrder)
{
    const auto page = pageModuleFunctions();
    ASSERT_GT(page.size(), 30) << "the page module's list was not found";
    for (const auto& name : page)
        EXPECT_TRUE(name.containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")) << name;
    Page p;
    EXPECT_EQ(p.table.names().joinIntoString(" "), page.joinIntoString(" "));
}

TEST(FrameFunctions, PageStateTravelsWithThePluginState)
{
    Page page;
    EXPECT_EQ(page.call("getUiState"), juce::var(juce::String()));
    const juce::String state = R"({"view":"bass","tourStep":3,"name":"Grüße"})";
    EXPECT_TRUE(page.call("setUiState", { state }).isVoid());
    EXPECT_EQ(page.call("getUiState").toString(), state);

    juce::MemoryBlock saved;
    page.p->getStateInformation(saved);
    Page restored;
    restored.p->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    EXPECT_EQ(restored.call("getUiState").toString(), state);

    EXPECT_TRUE(restored.call("setUiState").isVoid()); // no argument stores an empty text
    EXPECT_EQ(restored.call("getUiState"), juce::var(juce::String()));
}

TEST(FrameFunctions, WithoutAWindowOrDisplayTheFrameAnswersPlainly)
{
    Page page;
    EXPECT_TRUE(page.call("debugLog", { "TypeError: x is undefined" }).isVoid());
    EXPECT_TRUE(page.call("debugLog").isVoid());
    EXPECT_TRUE(page.call("getHostName").isString());
    EXPECT_FALSE(page.call("getHostName").toString().isEmpty());

    // An empty text never reaches the clipboard; without a display there is none.
    EXPECT_EQ(page.call("copyToClipboard", { "" }), juce::var(false));
    EXPECT_EQ(page.call("copyToClipboard"), juce::var(false));

    // A page without a window holds the tour itself, one page at a time, and has no
    // window to resize.
    EXPECT_EQ(page.call("beginTutorial", { true }), juce::var("main"));
    Page other;
    EXPECT_EQ(other.call("beginTutorial", { true }), juce::var("busy"));
    EXPECT_TRUE(page.call("cancelTutorial").isVoid());
    EXPECT_EQ(other.call("beginTutorial", { true }), juce::var("main"));
    EXPECT_TRUE(other.call("cancelTutorial").isVoid());
    EXPECT_EQ(page.call("resizeWindow", { "begin" }), juce::var(0));

    // No update host is built in: nothing is opened, and the check answers, later, with
    // nothing newer.
    ASSERT_TRUE(UpdateCheck::updateHost().isEmpty()) << "this build names an update host";
    EXPECT_TRUE(page.call("openUpdatePage").isVoid());
    juce::var update;
    int answers = 0;
    page.table.invoke("checkForUpdate", {},
                      [&](const juce::var& a)
                      {
                          update = a;
                          ++answers;
                      });
    ASSERT_TRUE(tq::test::pumpUntil([&] { return answers > 0; }));
    EXPECT_EQ(juce::JSON::toString(update, true), R"({"available": false, "latest": ""})");
    ASSERT_TRUE(tq::test::pumpPosted()); // a second answer posted with the first has run by now
    EXPECT_EQ(answers, 1);
}
