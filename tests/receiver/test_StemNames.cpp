#include <receiver/StemNames.h>

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace
{
struct NameCase
{
    const char* name;
    int group;
};

// Every name with a decided group, including the ones where the rule order decides.
const NameCase nameTable[] = {
    { "", -1 },
    { "--", -1 },
    { "  ", -1 },
    { "Room", -1 },
    { "Master", -1 },
    { "Bus 3", -1 },
    { "Keyboard", -1 },
    { "Subway", -1 },
    { "OHs", -1 },
    { "Bass Drum", 0 },
    { "BassDrum", 0 },
    { "bassdrum", 0 },
    { "Bass Drums", 0 },
    { "bass_drum2", 0 },
    { "bassdrumhit", 3 },
    { "Kick Bass", 3 },
    { "Kick 808", 3 },
    { "Kick808", 3 },
    { "Kick In", 0 },
    { "Kick1", 0 },
    { "Kik", 0 },
    { "HiHat", 2 },
    { "Hi-Hat", 2 },
    { "hi hats", 2 },
    { "hihats", 2 },
    { "Open Hat", 2 },
    { "OH L", 2 },
    { "Close Hat", 2 },
    { "Snare Top", 1 },
    { "SnareTop", 1 },
    { "Rim", 1 },
    { "Floor Tom 2", 1 },
    { "FloorTom", 1 },
    { "Clap", 1 },
    { "Drums", 6 },
    { "Drum Bus", 6 },
    { "Beat", 6 },
    { "Breaks", 6 },
    { "Kick Drum", 0 },
    { "Snare Drum", 1 },
    { "Snare Drum 808", 1 },
    { "Lead Vox 2", 5 },
    { "leadVox", 5 },
    { "BGVs", 5 },
    { "Choir", 5 },
    { "Adlibs", 5 },
    { "Bassoon", 4 },
    { "Harmonica", 4 },
    { "Bass Guitar", 3 },
    { "Gtr1", 4 },
    { "Keys", 4 },
    { "Pads", 4 },
    { "Drone", 4 },
    { "Low End", 3 },
    { "LowEnd", 3 },
    { "lowend", 3 },
    { "Sub", 3 },
    { "Subs", 3 },
    { "Sub Bass", 3 },
    { "808", 3 },
    // Names outside ASCII: letters of other scripts are word characters and case steps
    // follow Unicode case, so an accented capital starts a word.
    { "Vocal Ébauche", 5 },
    { "ÉtudeKick", 0 },
    { "Stimme", -1 },
    // A malformed byte reads as a separator.
    { "Kick\xff"
      "Drum",
      0 },
    { "Sn\xc3"
      "are",
      -1 },
};

TEST(StemNames, TableOfNames)
{
    for (const auto& c : nameTable)
        EXPECT_EQ(StemNames::guessStemFromUtf8(c.name), c.group) << '"' << c.name << '"';
}

TEST(StemNames, WordsSplitAtCaseAndDigitSteps)
{
    using Words = std::vector<std::string>;
    const struct
    {
        const char* name;
        Words words;
    } cases[] = {
        { "hiHat", { "hi", "hat" } },
        { "808Bass", { "808", "bass" } },
        { "Kick2", { "kick", "2" } },
        { "BGVs", { "bgvs" } },
        { "OH", { "oh" } },
        { "ABC1def", { "abc", "1", "def" } },
        { "  --a__b ", { "a", "b" } },
        { "ÄrgerÖl", { "ärger", "öl" } },
        { "\xe2\x82\xac"
          "Synth",
          { "synth" } }, // a symbol separates
    };
    for (const auto& c : cases)
        EXPECT_EQ(StemNames::splitWords(c.name), c.words) << c.name;
}

TEST(StemNames, GuessDoesNotDependOnTheProcessLocale)
{
    // A Turkish-style or plain C locale in the host must not change a Unicode name's words.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    const auto inC = StemNames::splitWords("ÄrgerÖl Vox");
    EXPECT_EQ(StemNames::guessStemFromUtf8("ÉtudeKick"), 0);
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_EQ(inC, (std::vector<std::string> { "ärger", "öl", "vox" }));
}

TEST(StemNames, JuceStringOverloadAgrees)
{
    EXPECT_EQ(StemNames::guessStemFromTrackName(juce::String::fromUTF8("Lead Vox 2")), 5);
    EXPECT_EQ(StemNames::guessStemFromTrackName(juce::String()), -1);
}
} // namespace
