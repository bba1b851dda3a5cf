// The page's function table as a whole, and the frame's functions a page without a window
// can call: the page state, the clipboard, the diagnostics and the window functions.

#include "../platform/PageTestSupport.h"
#include "MasterShellSupport.h"

#include <master/MasterPage.h>
#include <master/UpdateCheck.h>

#include <gtest/gtest.h>

using namespace shelltest;

namespace
{
using Page = PageFunctions;
} // namespace

TEST(MasterPage, RegistersEveryFunctionInThePagesOrder)
{
    const juce::StringArray page {
        "debugLog",
        "getHostName",
        "getStatus",
        "getEqCurves",
        "chooseReferenceFile",
        "dropBegin",
        "dropChunk",
        "dropEnd",
        "startCapture",
        "stopCapture",
        "cancelCapture",
        "cancelImport",
        "clearReference",
        "beginTutorial",
        "tutorialVisible",
        "cancelTutorial",
        "unloadMatch",
        "configureSetup",
        "confirmSetup",
        "setComparison",
        "setLevelMatch",
        "startLearn",
        "forgetMatchSettings",
        "setSideEq",
        "relearnGroup",
        "cancelLearn",
        "setAudition",
        "assignReceiver",
        "setStemAmount",
        "setStemFilter",
        "setStemEqRange",
        "setStemTrim",
        "getUserDefaults",
        "setUserDefaults",
        "resetUserDefaults",
        "setAutoEqMode",
        "resetSettings",
        "setStemWidthAlgo",
        "setWidthAlgo",
        "getMeters",
        "setPreviewSelection",
        "setPreviewPlaying",
        "previewSeek",
        "confirmPreview",
        "cancelPreview",
        "getPreviewPeaks",
        "getCaptureMeter",
        "pingRecordMonitor",
        "applyCapture",
        "discardCapture",
        "getLibrary",
        "getPresetFolders",
        "setPresetFolders",
        "saveMatchAs",
        "getCurrentReferenceId",
        "loadReference",
        "deleteReference",
        "renameReference",
        "audioAccess",
        "checkForUpdate",
        "openUpdatePage",
        "copyToClipboard",
        "getUiState",
        "setUiState",
        "resizeWindow",
    };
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
    ASSERT_TRUE(tq::test::pumpUntil([&] { return answers > 0; }, 5000));
    EXPECT_EQ(juce::JSON::toString(update, true), R"({"available": false, "latest": ""})");
    tq::test::pumpUntil([] { return false; }, 50);
    EXPECT_EQ(answers, 1);
}
