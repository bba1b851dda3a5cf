/*
 * Lets two sessions on one folder compete for the tour and checks who gets it. begin() answers
 * main to the one that gets it and busy to the other; visible() writes tutorial.json and gives the
 * tour up, while cancel() gives it up unrecorded. Once recorded, begin(false) answers none, and
 * begin(true) ignores the record but not a current holder.
 */
#include "master/page/TutorialPrefs.h"

#include <gtest/gtest.h>

using TutorialPrefs::Session;

namespace
{
struct Folder
{
    juce::TemporaryFile temporary { "tq-tour" };
    juce::File dir = temporary.getFile();
    ~Folder() { dir.deleteRecursively(); }
};
} // namespace

TEST(TutorialPrefs, OneWindowAtATimeAndOnlyOnce)
{
    Folder f;
    Session first(f.dir), second(f.dir);
    EXPECT_EQ(second.visible(), false); // without "main" nothing is recorded
    EXPECT_FALSE(f.dir.getChildFile("tutorial.json").exists());

    EXPECT_EQ(first.begin(false), "main");
    EXPECT_EQ(second.begin(false), "busy");
    EXPECT_EQ(second.begin(true), "busy");
    EXPECT_TRUE(first.visible());
    const auto text = f.dir.getChildFile("tutorial.json").loadFileAsString();
    EXPECT_TRUE(text.contains("\r\n"));
    EXPECT_FALSE(text.replace("\r\n", "").contains("\n"));
    EXPECT_EQ(second.begin(false), "none");
    EXPECT_EQ(second.begin(true), "main");
    EXPECT_EQ(first.begin(true), "busy");
    second.cancel();
    EXPECT_EQ(first.begin(true), "main");
}

TEST(TutorialPrefs, CancelRecordsNothingAndABrokenRecordIsUnseen)
{
    Folder f;
    Session a(f.dir), b(f.dir);
    EXPECT_EQ(a.begin(false), "main");
    a.cancel();
    EXPECT_EQ(b.begin(false), "main");
    b.cancel();
    f.dir.getChildFile("tutorial.json").replaceWithText("{not json");
    EXPECT_EQ(a.begin(false), "main");
    {
        Session gone(f.dir);
        // The tour has been held by a since its begin above, so gone would be told busy before
        // this cancel.
        a.cancel();
        EXPECT_EQ(gone.begin(false), "main");
    } // its destructor lets the tour go
    EXPECT_EQ(b.begin(false), "main");
}

TEST(TutorialPrefs, NoFolderIsUnavailable)
{
    Folder f;
    f.dir.replaceWithText("a file where the folder should be");
    Session s(f.dir);
    EXPECT_EQ(s.begin(false), "unavailable");
    EXPECT_FALSE(s.visible());
}
