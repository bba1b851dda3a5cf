// The saved state: a byte-exact round trip, the legacy and malformed inputs a host may hand
// back, attributes that must not outlive what they describe, and a seeded mutation run.

#include "MasterShellSupport.h"

#include "master/match/MasterState.h"
#include "tests/master/MatchFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace
{
using shelltest::makeProcessor;
using shelltest::parameter;
using TonequillShared::FinePrint;
using TonequillShared::StemProfile;
using TonequillShared::WidthPrint;

// Stands in for the user's library while attributes are read. A test fills entries, and
// readAttributes can then match a saved reference name against them to recover a missing library
// id; left empty, no name can match.
struct FakeLibrary : ReferenceLibrary
{
    // Points below the shared test data folder, so a path built from a library id stays within the
    // tests' own files.
    juce::File libraryDir() const override { return shelltest::dataFolder().getChildFile("library"); }
    std::vector<LibraryEntry> entries;
    std::vector<LibraryEntry> getLibraryEntries() const override { return entries; }
};

// Encodes raw records the way the state stores them. JUCE's form is the decimal byte count, a dot,
// then the encoded bytes, so seven 300-byte records begin with "2100."; the malformed cases below
// damage that prefix. With bytes left at 0 the size is count times sizeof(T).
template <typename T> juce::String encode(const T* data, size_t count, size_t bytes = 0)
{
    return juce::MemoryBlock(data, bytes != 0 ? bytes : sizeof(T) * count).toBase64Encoding();
}

// Wraps a hand-edited tree in the binary form, so that it can go through setStateInformation as a
// host would deliver it, and not only through readAttributes.
juce::MemoryBlock toBytes(const juce::ValueTree& tree)
{
    juce::MemoryBlock b;
    MasterState::writeBinary(tree, b);
    return b;
}

// A processor whose every saved member holds a distinctive value.
void populate(MasterProcessor& p)
{
    p.matchSession().enterMatch("1700000000000"); // first: entering resets the settings
    p.learnDriver().restoreSetup(1, 0x25, true);
    p.monitoring().words().levelMatchOn = false;
    p.matchSession().editReference(
        [](Reference& r)
        {
            r.loaded = true;
            r.name = "Ref <\"name\"> & more";
            r.libraryId = "1700000000000";
            // The loudness falls by 1 per record, from -14 to -21, so records restored in the
            // wrong order would not compare equal. The hit value is the same for all of them.
            for (size_t i = 0; i < r.profile.size(); ++i)
            {
                r.profile[i].valid = 1;
                r.profile[i].lufs = -14.0f - static_cast<float>(i);
                r.profile[i].hit = -20.5f;
            }
            // Widths and fine prints vary with the group index for the same reason: a block
            // shifted by one group would show up as a difference.
            for (size_t g = 0; g < 7; ++g)
            {
                r.width[g].valid = 1;
                r.width[g].octaveWidthDb[3] = -6.0f - static_cast<float>(g);
                r.fine[g].valid = 1;
                r.fine[g].fineDb[100] = -30.0f + static_cast<float>(g);
            }
        });
    // Learned results go in next to the reference, because the saver writes the two as separate
    // sets of attributes and the round trip has to cover both.
    matchtest::changeLearned(p.matchSession(),
                             [](Learned& l)
                             {
                                 l.learned = true;
                                 l.learnedMixLufs = -11.25f;
                                 for (size_t g = 0; g < 7; ++g)
                                 {
                                     l.groupRecords[g].valid = 1;
                                     l.groupRecords[g].correction.eqGainDb[3] = 2.5f;
                                     l.groupRecords[g].correction.groupGainDb = -1.5f + static_cast<float>(g);
                                     // The text and its terminator take 19 of the 64 bytes in
                                     // learnedNames, so the plain strcpy stays inside the array.
                                     std::strcpy(l.groupRecords[g].learnedNames, "Kick In + Kick Out");
                                     l.passRecords[g].memberCount = 2;
                                     // Sets one bit per group, from 1 for the first to 64 for the
                                     // seventh, so each pass record carries a different mask.
                                     l.passRecords[g].carrierGroups = 1u << g;
                                     l.passRecords[g].hitLufs = -18.0f;
                                     l.memberWidthPrints[g].valid = 1;
                                     l.busWidthPrints[g].delayMs = 3.0f;
                                     l.memberFinePrints[g].fineDb[5] = -40.0f;
                                     l.busFinePrints[g].valid = 1;
                                 }
                                 l.learnedMixLtas.fill(-33.0f);
                                 l.learnedMixLtasValid = true;
                             });
    p.matchSession().changeSettings(
        [](MatchSettings::Members& m)
        {
            // Index 3 is the dynamics amount, whose range is 0 to 1, while the others may go down
            // to -1. The values here respect that, and they are exact binary fractions, so the
            // later comparison can use plain equality.
            m.stemAmounts[3] = { 0.25f, -0.5f, 0.125f, 0.75f, -0.25f, 0.5f };
            m.trimDb[2] = -3.25f;
            m.hpHz[1] = 85.5f;
            m.lpHz[1] = 15000.0f;
            m.eqFromHz[4] = 120.0f;
            m.eqToHz[4] = 4000.0f;
            m.groupWidthAlgo[5] = 2;
            m.widthAlgo = 1;
            m.sideEq = false;
        });
    p.matchSession().setLowEndBalance(true);
    p.matchSession().changeSettings(
        [](MatchSettings::Members& m)
        {
            m.appliedEq = 0.7f;
            m.appliedEqOffsets[3] = 0.25f;
        });
    // setValueNotifyingHost takes the normalised value from 0 to 1. This puts one host parameter
    // off its default, so the parameter part of the state is exercised along with the attributes.
    parameter(p, "amountWidth").setValueNotifyingHost(0.4f);
    p.matchSession().changeSettings([](MatchSettings::Members& m) { m.trimDb[6] = 1.0f; });
    // Two ids are remembered, an older one and the one entered at the top, so matchMemory is saved
    // with two entries and the reader has to keep them apart.
    p.matchSession().rememberMatch("1600000000000", p.matchSession().captureSettings());
    p.matchSession().rememberMatch("1700000000000", p.matchSession().captureSettings());
    // The value contains quotes, which must be escaped inside an XML attribute and come back
    // unchanged.
    p.setStateProperty("uiState", "{\"tab\":\"groups\"}");
}

// Saves through getStateInformation, the call a host makes, so the result includes the parameters
// and properties such as uiState as well as the match data.
juce::MemoryBlock saved(MasterProcessor& p)
{
    juce::MemoryBlock b;
    p.getStateInformation(b);
    return b;
}

// Gives back an invalid tree when the bytes are refused. hasProperty is false for any name on such
// a tree, so a test that expects attributes to be missing should also check one that must be
// there.
juce::ValueTree treeOf(const juce::MemoryBlock& b)
{
    auto xml = MasterState::parseBinary(b.getData(), static_cast<int>(b.getSize()));
    return xml != nullptr ? juce::ValueTree::fromXml(*xml) : juce::ValueTree();
}

// Reads into a default-constructed Record, so a field the reader leaves alone shows its default.
// Cases that need to tell "left alone" from "set to the default" plant their own values first.
MasterState::Record readTree(const juce::ValueTree& tree, FakeLibrary& lib,
                             MatchSettings::Parameters params = {})
{
    MasterState::Record r;
    MasterState::readAttributes(tree, params, lib, r);
    return r;
}

// The tree a fresh processor saves, as a base to edit.
juce::ValueTree freshTree()
{
    // The processor is gone when this returns; the tree was built from the saved bytes and does
    // not depend on it.
    auto p = makeProcessor();
    return treeOf(saved(*p));
}
} // namespace

// Fixes the outer form first, then compares a second save with the first byte for byte, then looks
// at the restored members. The last part is needed because a member that is never written would
// leave both saves equal.
TEST(MasterState, FullyPopulatedStateRoundTripsByteForByte)
{
    auto p = makeProcessor();
    populate(*p);
    const auto first = saved(*p);
    ASSERT_EQ(std::memcmp(first.getData(), "VC2!", 4), 0);
    uint32_t length;
    // Copied out with memcpy because the length sits at byte offset 4 of a char buffer, and
    // reading it through a cast pointer would break the aliasing rules.
    std::memcpy(&length, static_cast<const char*>(first.getData()) + 4, 4);
    // Nine bytes are not text: four of magic, four of length and one closing zero. The stored
    // length counts the XML alone.
    EXPECT_EQ(length, first.getSize() - 9);
    EXPECT_EQ(static_cast<const char*>(first.getData())[first.getSize() - 1], 0);
    const juce::String text =
        juce::String::fromUTF8(static_cast<const char*>(first.getData()) + 8, static_cast<int>(length));
    // The whole XML is on one line, with a space after the declaration where a line break might be
    // expected. A change in the writer's formatting would alter the saved bytes and fail here.
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Tonequill "));
    EXPECT_FALSE(text.containsChar('\n'));

    auto q = makeProcessor();
    q->setStateInformation(first.getData(), static_cast<int>(first.getSize()));
    EXPECT_EQ(saved(*q), first);

    EXPECT_TRUE(q->matchSession().loadedReference().loaded);
    EXPECT_EQ(q->matchSession().loadedReference().name, p->matchSession().loadedReference().name);
    // 1184 bytes is eight profiles of 148 bytes. The sizes are written as numbers on purpose of
    // the format: if a record grows or shrinks, the stored layout changes too, and these
    // comparisons no longer span the array.
    EXPECT_EQ(std::memcmp(q->matchSession().loadedReference().profile.data(),
                          p->matchSession().loadedReference().profile.data(), 1184),
              0);
    // Seven learned groups of 300 bytes. The pass records below are seven times 156, which is
    // 1092, and the fine prints seven times 900, which is 6300.
    EXPECT_EQ(std::memcmp(q->matchSession().learned().groupRecords.data(),
                          p->matchSession().learned().groupRecords.data(), 2100),
              0);
    EXPECT_EQ(std::memcmp(q->matchSession().learned().passRecords.data(),
                          p->matchSession().learned().passRecords.data(), 1092),
              0);
    EXPECT_EQ(std::memcmp(q->matchSession().learned().busFinePrints.data(),
                          p->matchSession().learned().busFinePrints.data(), 6300),
              0);
    // The phase is not set anywhere in populate. It has to follow from the learned data having
    // been restored, so that the driver agrees with the session.
    EXPECT_EQ(q->learnDriver().progress().phase, LearnPhase::learnFinished);
    EXPECT_FALSE(q->matchSession().isFineMissing());
    EXPECT_TRUE(q->matchSession().isProfileDirty());
    EXPECT_EQ(q->learnDriver().setupAbsentMask(), 0x25);
    EXPECT_FALSE(q->monitoring().isLevelMatchOn());
    EXPECT_EQ(q->matchSession().settingsMembers().stemAmounts,
              p->matchSession().settingsMembers().stemAmounts);
    EXPECT_EQ(q->matchSession().settingsMembers().hpHz, p->matchSession().settingsMembers().hpHz);
    EXPECT_EQ(q->matchSession().settingsMembers().appliedEq, p->matchSession().settingsMembers().appliedEq);
    EXPECT_EQ(q->matchSession().rememberedMatches().size(), 2u);
    // Both remembered matches were captured from the same settings; comparing the older one shows
    // that an entry other than the current reference's is restored in full.
    EXPECT_FALSE(MatchSettings::settingsDiffer(q->matchSession().rememberedMatches().at("1600000000000"),
                                               p->matchSession().rememberedMatches().at("1600000000000")));
    EXPECT_EQ(q->stateProperty("uiState").toString(), "{\"tab\":\"groups\"}");
    EXPECT_EQ(q->learnDriver().signatureDelay(), 20);
}

// Pins which attributes a new processor writes and in what order. Since saves are compared byte
// for byte, a reordered attribute counts as a change of format even though the reader looks
// attributes up by name.
TEST(MasterState, FreshStateCarriesOnlyTheUnconditionalAttributesInOrder)
{
    const auto tree = freshTree();
    juce::StringArray names;
    for (int i = 0; i < tree.getNumProperties(); ++i)
        names.add(tree.getPropertyName(i).toString());
    EXPECT_EQ(names.joinIntoString(","),
              "setupDrums,setupAbsent,setupAccepted,levelMatch,stemAmounts,stemSettings,"
              "widthAlgo,sideEq,lowEndBalance,appliedEq,appliedEqOffsets,matchMemory,"
              "memoryOwner,settingsLayout");
    // An empty memory is written as an empty JSON object, not left out.
    EXPECT_EQ(tree["matchMemory"].toString(), "{}");
    EXPECT_EQ(tree["settingsLayout"].toString(), "3");
    // One group's settings end with a semicolon and its fields are split by slashes: high-pass,
    // low-pass, width algorithm, trim, EQ from, EQ to. A filter at 0 is off, and -1 means the
    // group has no width algorithm of its own.
    EXPECT_TRUE(tree["stemSettings"].toString().startsWith("0.0/0.0/-1/0.00/0.0/0.0;"));
    EXPECT_EQ(tree.getNumChildren(), 5);
}

// Starts from a processor that was itself restored from a full state, so attributes taken in by
// the load could survive in it and be written out again after the data they describe is gone.
TEST(MasterState, ClearedReferenceAndForgottenMixStayGoneAfterReload)
{
    auto p = makeProcessor();
    populate(*p);
    const auto first = saved(*p);
    auto q = makeProcessor();
    q->setStateInformation(first.getData(), static_cast<int>(first.getSize()));
    // Only the flag changes; the profile, name and id stay in memory. The saver therefore has to
    // decide by the flag and not by whether data is present.
    q->matchSession().editReference([](Reference& r) { r.loaded = false; });
    matchtest::changeLearned(q->matchSession(), [&](Learned& l) { l.learned = false; });
    const auto second = saved(*q);
    const auto tree = treeOf(second);
    // The ten names are those that belong to a loaded reference or a finished learn. Streaming the
    // name tells which one was left behind.
    for (const char* name :
         { "referenceProfile", "referenceWidth", "referenceFine", "referenceName", "referenceLibraryId",
           "learned", "learnedGroups", "learnedWidth", "learnedFine", "learnedMixLtas" })
        EXPECT_FALSE(tree.hasProperty(name)) << name;
    // Also shows that the tree was parsed at all: an invalid tree would pass the ten checks above.
    EXPECT_TRUE(tree.hasProperty("uiState"));

    // Loads the second save into a new processor, where nothing from the first state can hide an
    // attribute that was wrongly kept.
    auto r = makeProcessor();
    r->setStateInformation(second.getData(), static_cast<int>(second.getSize()));
    EXPECT_FALSE(r->matchSession().loadedReference().loaded);
    EXPECT_FALSE(r->matchSession().learned().learned);

    // Fine prints of kick and everything else invalid: no referenceFine at all.
    p->matchSession().editReference(
        [](Reference& r)
        {
            // Only the prints at index 0 and 4 are cleared. The other five are still valid, and
            // the attribute is left out all the same.
            r.fine[0].valid = 0;
            r.fine[4].valid = 0;
        });
    EXPECT_FALSE(treeOf(saved(*p)).hasProperty("referenceFine"));
}

// Refused input must leave the processor as it was, not reset it or restore half of it. Damaged
// headers come first, then XML that would exhaust the parser by recursion.
TEST(MasterState, OuterFormRejectsWhatIsNoState)
{
    auto p = makeProcessor();
    populate(*p);
    const auto good = saved(*p);
    auto q = makeProcessor();
    // Brings the revision to a number that a new processor would not show, so a reset is noticed
    // as well as a further increase. The trim of 7 below marks the settings in the same way, and
    // the later check for 41 relies on changeSettings not moving the revision.
    while (q->matchSession().settingsRevision() < 41)
        q->matchSession().noteSettingsReplaced();
    q->matchSession().changeSettings([](MatchSettings::Members& m) { m.trimDb[0] = 7.0f; });

    // Changes only bytes 4 to 7 of a good state, so the length is the sole reason for the outcome.
    auto withLength = [&](int32_t length)
    {
        juce::MemoryBlock b = good;
        std::memcpy(static_cast<char*>(b.getData()) + 4, &length, 4);
        return b;
    };
    juce::MemoryBlock wrongMagic = good;
    static_cast<char*>(wrongMagic.getData())[0] = 'X';
    // In order: a header with no text, a length of zero, a negative length, wrong magic, a correct
    // header around text that is not XML, and an empty block. The fifth passes its size of 13
    // explicitly, since the literal contains zero bytes that would end a C string.
    const juce::MemoryBlock cases[] = {
        juce::MemoryBlock(good.getData(), 8),       withLength(0),      withLength(-1), wrongMagic,
        juce::MemoryBlock("VC2!\5\0\0\0<<<<<", 13), juce::MemoryBlock()
    };
    // One processor takes all the cases in turn, so a change made by any of them would also fail
    // the ones after it.
    for (const auto& b : cases)
    {
        q->setStateInformation(b.getData(), static_cast<int>(b.getSize()));
        EXPECT_EQ(q->matchSession().settingsRevision(), 41);
        EXPECT_EQ(q->matchSession().settingsMembers().trimDb[0], 7.0f);
    }
    // A stored length past the end is cut to the data present.
    const auto longer = withLength(1 << 30);
    // A length of 1073741824 is far more than the block holds, yet the text is complete and loads.
    // The reference loaded here is what the entity cases further down expect to find untouched.
    q->setStateInformation(longer.getData(), static_cast<int>(longer.getSize()));
    EXPECT_TRUE(q->matchSession().loadedReference().loaded);

    // Nesting no state of ours has is refused before the parser recurses into it.
    const juce::String deep = "<?xml version=\"1.0\"?>" + juce::String::repeatedString("<a>", 200000);
    // Built by hand, because the writer only produces well-formed trees. The 200000 opening tags
    // are never closed, and a parser that calls itself for each level could run out of stack
    // before it noticed.
    juce::MemoryBlock d;
    d.append("VC2!", 4);
    const int32_t n = static_cast<int32_t>(deep.getNumBytesAsUTF8());
    d.append(&n, 4);
    // The extra byte copies the string's terminator, giving the same closing zero a real state
    // has.
    d.append(deep.toRawUTF8(), static_cast<size_t>(n) + 1);
    EXPECT_EQ(MasterState::parseBinary(d.getData(), static_cast<int>(d.getSize())), nullptr);

    // Entities are expanded by recursion too; the nesting check skips declarations, so any
    // document type or entity declaration is refused on its own.
    const auto version = q->matchSession().settingsRevision();
    // The first text defines an entity in terms of itself, so expanding it would never end. The
    // second puts the declaration after the root element, so looking only at the start of the text
    // would miss it.
    for (const char* text : { "<!DOCTYPE r [<!ENTITY a \"x&a;\">]><Tonequill setupDrums=\"&a;\"/>",
                              "<Tonequill setupDrums=\"1\"/><!ENTITY b \"y\">" })
    {
        juce::MemoryBlock e;
        e.append("VC2!", 4);
        const auto len = static_cast<int32_t>(std::strlen(text));
        e.append(&len, 4);
        e.append(text, static_cast<size_t>(len) + 1);
        EXPECT_EQ(MasterState::parseBinary(e.getData(), static_cast<int>(e.getSize())), nullptr) << text;
        // The same bytes also go through the processor, which must keep the reference and revision
        // it had from the good state.
        q->setStateInformation(e.getData(), static_cast<int>(e.getSize()));
        EXPECT_TRUE(q->matchSession().loadedReference().loaded) << text;
        EXPECT_EQ(q->matchSession().settingsRevision(), version) << text;
    }
}

// Each case edits the tree of a fresh processor, reads it and checks the record. The blocks
// prepared first imitate older layouts, which are recognised by their byte counts.
TEST(MasterState, LegacyAndMalformedAttributes)
{
    std::array<LearnedGroup, 7> groups {};
    for (auto& g : groups)
        g.valid = 1;
    juce::MemoryBlock learned(groups.data(), 2100);
    const float lufs = -12.0f;
    // The learned attribute is the group records followed by one float for the mix loudness, 2104
    // bytes together. The case that encodes the groups alone, at 2100 bytes, is refused.
    learned.append(&lufs, 4);
    const juce::String learnedText = learned.toBase64Encoding();
    // Index 6 is the drum bus. The first block was already encoded with it valid, so the two texts
    // differ in this flag alone.
    groups[6].valid = 0;
    juce::MemoryBlock learnedNoDrumBus(groups.data(), 2100);
    learnedNoDrumBus.append(&lufs, 4);

    std::array<StemProfile, 8> profiles {};
    for (auto& pr : profiles)
    {
        pr.valid = 1;
        pr.lufs = -10.0f;
    }
    std::vector<char> shortProfiles(1152);
    // Copies the first 144 of 148 bytes from each profile, packed without gaps. What is cut off is
    // the hit value, which the reader has to fill with its default.
    for (size_t i = 0; i < 8; ++i)
        std::memcpy(shortProfiles.data() + i * 144, &profiles[i], 144);
    std::array<LearnedPass, 7> passes {};
    for (auto& pass : passes)
        pass.memberCount = 3;
    std::vector<char> oldPasses(7 * 152);
    // The same for learned passes: 152 of 156 bytes each, which leaves out hitLufs.
    for (size_t i = 0; i < 7; ++i)
        std::memcpy(oldPasses.data() + i * 152, &passes[i], 152);
    std::array<float, 28> amounts4 {};
    for (size_t g = 0; g < 7; ++g)
    {
        amounts4[g * 4] = 1.0f;      // eq
        amounts4[g * 4 + 1] = 0.5f;  // balance
        amounts4[g * 4 + 2] = 1.0f;  // width
        amounts4[g * 4 + 3] = 0.75f; // dynamics
    }
    std::array<float, 42> amounts6 {};
    amounts6.fill(0.5f);
    // Makes the first group's dynamics amount differ from the other 0.5 values, so the layout
    // cases can tell whether it was kept, dropped or converted.
    amounts6[3] = 0.25f;

    using R = MasterState::Record;
    using Edit = std::function<void(juce::ValueTree&)>;
    // The list is copied into a vector held by the lambda, because the array behind an
    // initializer_list ends with the statement, while the edit runs later in the loop.
    const auto set = [](std::initializer_list<std::pair<const char*, juce::var>> kv)
    {
        return Edit(
            [kv = std::vector<std::pair<const char*, juce::var>>(kv)](juce::ValueTree& t)
            {
                for (const auto& [k, v] : kv)
                    t.setProperty(k, v, nullptr);
            });
    };
    const auto remove = [](std::initializer_list<const char*> names)
    {
        return Edit(
            [n = std::vector<const char*>(names)](juce::ValueTree& t)
            {
                for (auto* k : n)
                    t.removeProperty(k, nullptr);
            });
    };
    // Runs a before b, so a case can first remove attributes and then add the ones it is about.
    const auto both = [](Edit a, Edit b)
    {
        return Edit(
            [a, b](juce::ValueTree& t)
            {
                a(t);
                b(t);
            });
    };
    const auto reference =
        set({ { "referenceProfile", encode(profiles.data(), 8) }, { "referenceName", "Song" } });

    // what names the case in a failure message, edit changes the fresh tree before reading, and
    // check looks at the record afterwards.
    const struct
    {
        const char* what;
        Edit edit;
        std::function<void(const R&)> check;
    } cases[] = {
        { "root of another name loads", [](juce::ValueTree& t) { t = t.createCopy(); },
          [](const R& r) { EXPECT_FALSE(r.learned.learned); } },
        { "no lowEndBalance, no sideEq", remove({ "lowEndBalance", "sideEq" }),
          [](const R& r)
          {
              // When lowEndBalance is missing, the presence of sideEq decides: without both it is
              // taken as on, and with sideEq there, as the next case shows, it is off.
              EXPECT_TRUE(r.lowEndBalance);
              EXPECT_TRUE(r.settings.sideEq);
          } },
        { "no lowEndBalance, sideEq present", remove({ "lowEndBalance" }),
          [](const R& r) { EXPECT_FALSE(r.lowEndBalance); } },
        { "learned without set-up fields, drum bus valid",
          both(remove({ "setupDrums", "setupAccepted" }), set({ { "learned", learnedText } })),
          [](const R& r)
          {
              // With no set-up fields, the set-up is inferred from the learned data. It counts as
              // accepted, and setupDrums is 0 because the drum bus record is valid; the next case
              // has it invalid and gets 1. The mask 127 has all seven group bits set.
              EXPECT_TRUE(r.learned.learned);
              EXPECT_TRUE(r.setupAccepted);
              EXPECT_EQ(r.setupAbsent, 127);
              EXPECT_EQ(r.setupDrums, 0);
              EXPECT_EQ(r.learned.learnedMixLufs, -12.0f);
          } },
        { "learned without set-up fields, drum bus invalid",
          both(remove({ "setupDrums", "setupAccepted" }),
               set({ { "learned", learnedNoDrumBus.toBase64Encoding() } })),
          [](const R& r) { EXPECT_EQ(r.setupDrums, 1); } },
        { "learned of 2100 bytes",
          both(remove({ "setupDrums" }), set({ { "learned", encode(groups.data(), 7) } })),
          [](const R& r)
          {
              EXPECT_FALSE(r.learned.learned);
              EXPECT_EQ(r.setupDrums, 1);
          } },
        { "setupAbsent 300", set({ { "setupAbsent", "300" } }),
          [](const R& r) { EXPECT_EQ(r.setupAbsent, 44); } },
        { "profile of 144-byte records",
          set({ { "referenceProfile", encode(shortProfiles.data(), 1152) }, { "referenceName", "Song" } }),
          [](const R& r)
          {
              // 1152 bytes is eight records of 144, so each one is read at the old stride: record
              // 3 starts at byte 432. The fine prints are not in this state, which fineMissing
              // reports.
              EXPECT_TRUE(r.reference.loaded);
              EXPECT_EQ(r.reference.profile[3].lufs, -10.0f);
              EXPECT_EQ(r.reference.profile[3].hit, StemProfile {}.hit);
              EXPECT_TRUE(r.reference.fineMissing);
          } },
        { "profile of 1000 bytes", set({ { "referenceProfile", encode(shortProfiles.data(), 1000) } }),
          [](const R& r)
          {
              EXPECT_FALSE(r.reference.loaded);
              // The loop below sets each width's valid to 77 before reading. Finding it here shows
              // that a profile of a size that fits neither layout leaves the rest of the reference
              // alone too.
              EXPECT_EQ(r.reference.width[0].valid, 77u);
          } },
        { "name matches a library entry exactly", reference,
          [](const R& r) { EXPECT_EQ(r.reference.libraryId, "1650000000000"); } },
        { "name differs in case",
          set({ { "referenceProfile", encode(profiles.data(), 8) }, { "referenceName", "song" } }),
          [](const R& r) { EXPECT_TRUE(r.reference.libraryId.isEmpty()); } },
        { "library id that walks out of the library",
          set({ { "referenceProfile", encode(profiles.data(), 8) },
                { "referenceLibraryId", "../../x" },
                { "referenceName", "Other" } }),
          [](const R& r)
          {
              // A bad id costs only the id, not the reference. The name "Other" is in neither
              // library entry, so no id is found by name instead.
              EXPECT_TRUE(r.reference.loaded);
              EXPECT_TRUE(r.reference.libraryId.isEmpty());
          } },
        { "size prefix negative", set({ { "referenceProfile", "-1.AAAA" } }),
          [](const R& r) { EXPECT_FALSE(r.reference.loaded); } },
        { "size prefix beyond memory", set({ { "referenceProfile", "18446744073709551615.AAAA" } }),
          [](const R& r) { EXPECT_FALSE(r.reference.loaded); } },
        { "size prefix 4294967295", set({ { "learned", "4294967295.AAAA" } }),
          [](const R& r) { EXPECT_FALSE(r.learned.learned); } },
        { "no dot", set({ { "referenceProfile", "1184" } }),
          [](const R& r) { EXPECT_FALSE(r.reference.loaded); } },
        { "learned passes of 152 bytes",
          set({ { "learned", learnedText },
                { "learnedGroups", encode(oldPasses.data(), oldPasses.size()) } }),
          [](const R& r)
          {
              // The fields up to byte 152 survive and hitLufs takes its default. In the next case
              // six full records match no known size, so memberCount is the default 1 and not the
              // stored 3.
              EXPECT_EQ(r.learned.passRecords[4].memberCount, 3);
              EXPECT_EQ(r.learned.passRecords[4].hitLufs, LearnedPass {}.hitLufs);
          } },
        { "learned passes of another size",
          set({ { "learned", learnedText }, { "learnedGroups", encode(passes.data(), 6) } }),
          [](const R& r) { EXPECT_EQ(r.learned.passRecords[0].memberCount, 1); } },
        { "four amounts, no layout: migrated with parameters at 1",
          both(remove({ "settingsLayout", "appliedEqOffsets" }),
               set({ { "stemAmounts", encode(amounts4.data(), 28) } })),
          [](const R& r)
          {
              // Without a layout number the stored amounts are turned into offsets from the
              // parameter: parameter times amount, minus the parameter. Balance at 0.5 with a
              // parameter of 1 becomes -0.5, and an amount of 1 becomes 0. The dynamics value of
              // 0.75 is dropped to 0.
              const std::array<float, 6> expected { 0.0f, -0.5f, 0.0f, 0.0f, 0.0f, 0.0f };
              EXPECT_EQ(r.settings.stemAmounts[2], expected);
              EXPECT_EQ(r.settings.appliedEqOffsets[2], 1.0f); // from the amount as stored
          } },
        { "layout 2 keeps the dynamics",
          set({ { "settingsLayout", 2 }, { "stemAmounts", encode(amounts6.data(), 42) } }),
          [](const R& r)
          {
              EXPECT_EQ(r.settings.stemAmounts[0][3], 0.25f);
              // amountEq is 0.25 in these cases, so the stored 0.5 becomes 0.25 * 0.5 - 0.25 =
              // -0.125. From layout 2 on the dynamics amount is taken as it is, and layout 3
              // converts nothing.
              EXPECT_EQ(r.settings.stemAmounts[0][0], -0.125f);
          } },
        { "layout 3 keeps every amount", set({ { "stemAmounts", encode(amounts6.data(), 42) } }),
          [](const R& r)
          {
              EXPECT_EQ(r.settings.stemAmounts[0][0], 0.5f);
              EXPECT_EQ(r.settings.stemAmounts[0][3], 0.25f);
          } },
        { "stem settings fields",
          set({ { "stemSettings", "5/0/7;99999/100/2/-99/10/50000;1/2;nan/inf/+2/1e999/6000/100;;" } }),
          [](const R& r)
          {
              const auto& m = r.settings;
              // A high-pass other than 0 is held between 20 and 2000 Hz, so 5 becomes 20. Width
              // algorithm 7 is not known and turns into -1, and the trim missing from this
              // three-field group is 0.
              EXPECT_EQ(m.hpHz[0], 20.0f);
              EXPECT_EQ(m.groupWidthAlgo[0], -1);
              EXPECT_EQ(m.trimDb[0], 0.0f);
              // The second group is out of range in nearly every field, and each is pulled to its
              // nearest limit: 99999 to 2000, 100 to 500, -99 to -24, 10 to 20 and 50000 to 20000.
              EXPECT_EQ(m.hpHz[1], 2000.0f);
              EXPECT_EQ(m.lpHz[1], 500.0f);
              EXPECT_EQ(m.groupWidthAlgo[1], 2);
              EXPECT_EQ(m.trimDb[1], -24.0f);
              EXPECT_EQ(m.eqFromHz[1], 20.0f);
              EXPECT_EQ(m.eqToHz[1], 20000.0f);
              EXPECT_EQ(m.hpHz[2], 0.0f); // two fields: off, trim kept
              EXPECT_EQ(m.trimDb[2], 9.0f);
              // Values that are not finite, including 1e999, which overflows, become 0, and "+2"
              // is still read as 2. The EQ limits differ by end: the start goes no higher than
              // 5000 Hz and the end no lower than 200 Hz.
              EXPECT_EQ(m.hpHz[3], 0.0f);
              EXPECT_EQ(m.lpHz[3], 0.0f);
              EXPECT_EQ(m.groupWidthAlgo[3], 2);
              EXPECT_EQ(m.trimDb[3], 0.0f);
              EXPECT_EQ(m.eqFromHz[3], 5000.0f);
              EXPECT_EQ(m.eqToHz[3], 200.0f);
          } },
        { "three applied offsets",
          set({ { "appliedEqOffsets", "0.1,,0.3" }, { "stemAmounts", encode(amounts6.data(), 42) } }),
          [](const R& r)
          {
              // An empty entry between commas reads as 0, but an entry past the end of the list
              // falls back to that group's stored EQ amount, here 0.5.
              EXPECT_FLOAT_EQ(r.settings.appliedEqOffsets[0], 0.1f);
              EXPECT_EQ(r.settings.appliedEqOffsets[1], 0.0f);
              EXPECT_EQ(r.settings.appliedEqOffsets[3], 0.5f);
              EXPECT_EQ(r.settings.appliedEqOffsets[6], 0.5f);
          } },
        { "applied EQ absent: amountEq", remove({ "appliedEq" }),
          [](const R& r) { EXPECT_EQ(r.settings.appliedEq, 0.25f); } },
        { "applied EQ out of range", set({ { "appliedEq", "7" }, { "widthAlgo", "-4" } }),
          [](const R& r)
          {
              EXPECT_EQ(r.settings.appliedEq, 1.0f);
              EXPECT_EQ(r.settings.widthAlgo, 0);
          } },
        { "memory as an array", set({ { "matchMemory", "[{\"a\":1}]" } }),
          [](const R& r) { EXPECT_TRUE(r.matchMemory.empty()); } },
        { "memory that is not JSON", set({ { "matchMemory", "{oops" } }),
          [](const R& r) { EXPECT_TRUE(r.matchMemory.empty()); } },
        { "memory keys checked",
          set({ { "matchMemory",
                  "{\"..\":{},\"1700000000000\":{},\"factory-pt-00000000aa\":{},\"a/b\":{}}" } }),
          [](const R& r)
          {
              // Of the four keys, ".." and "a/b" are no library ids and are dropped; a numeric
              // user id and a factory id stay. One bad key does not discard the others.
              EXPECT_EQ(r.matchMemory.size(), 2u);
              EXPECT_EQ(r.matchMemory.count("1700000000000"), 1u);
              EXPECT_EQ(r.matchMemory.count("factory-pt-00000000aa"), 1u);
          } },
        { "owner absent: the raw reference id attribute",
          both(remove({ "memoryOwner" }), set({ { "referenceLibraryId", "1234" } })),
          [](const R& r)
          {
              // The owner comes from the attribute itself, even though no reference was loaded
              // that could carry the id.
              EXPECT_FALSE(r.reference.loaded);
              EXPECT_EQ(r.memoryOwner, "1234");
          } },
        { "owner that is no id", set({ { "memoryOwner", ".." } }),
          [](const R& r) { EXPECT_TRUE(r.memoryOwner.isEmpty()); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new tree for each case, so no edit reaches the next one.
        auto tree = freshTree();
        c.edit(tree);
        FakeLibrary lib;
        lib.entries = { { "1650000000000", "Song", 1650000000000, false, {} },
                        { "factory-pt-00000000aa", "Factory", 0, true, "pop" } };
        MasterState::Record r;
        for (auto& w : r.reference.width)
            w.valid = 77; // untouched unless a reference is loaded
        // Planted so that the stem settings group with only two fields can show that its trim was
        // left alone and not set to 0.
        r.settings.trimDb[2] = 9.0f;
        MatchSettings::Parameters params;
        // The second value is the one the cases see as amountEq. At 0.25 it differs from the
        // others, which makes a read of the wrong parameter visible.
        params.values = { 1.0f, 0.25f, 1.0f, 1.0f, 0.0f };
        MasterState::readAttributes(tree, params, lib, r);
        c.check(r);
    }
}

// The records here have the right sizes, so they pass the size checks and reach the per-field
// clean-up with values that are NaN, infinite or far out of range.
TEST(MasterState, RestoredRecordsAreMadeSafe)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::array<LearnedGroup, 7> groups {};
    groups[1].valid = 1;
    // A finite value is pulled to its limit: 1000 becomes 24 and -500 becomes -60. A value that is
    // not finite has no nearest limit, so the NaN gain becomes 0 and the infinite loudness its
    // default.
    groups[1].correction.groupGainDb = 1000.0f;
    groups[1].correction.eqGainDb[0] = nan;
    groups[1].correction.decorrelationDb[0] = -500.0f;
    groups[1].soloLufs = inf;
    // Fills the whole array without a terminator. The reader must put a zero in the last byte,
    // which leaves 63 characters; otherwise strlen would run past the field.
    std::memset(groups[1].learnedNames, 'A', sizeof groups[1].learnedNames);
    juce::MemoryBlock learned(groups.data(), 2100);
    // The mix loudness follows the groups directly, and a NaN there is replaced by the loudness
    // floor.
    learned.append(&nan, 4);
    std::array<StemProfile, 8> profiles {};
    profiles[2].ltas[4] = nan;
    profiles[2].hit = -inf;
    std::array<LearnedPass, 7> passes {};
    passes[0].busLtas[0] = nan;
    std::array<float, 42> amounts {};
    // NaN becomes 0, 5 is cut to 1, and -2 at index 3 becomes 0 and not -1, because dynamics has
    // no negative range.
    amounts[0] = nan;
    amounts[1] = 5.0f;
    amounts[3] = -2.0f;

    auto tree = freshTree();
    tree.setProperty("learned", learned.toBase64Encoding(), nullptr);
    tree.setProperty("learnedGroups", encode(passes.data(), 7), nullptr);
    tree.setProperty("referenceProfile", encode(profiles.data(), 8), nullptr);
    tree.setProperty("stemAmounts", encode(amounts.data(), 42), nullptr);
    // Four entries for seven groups, so the test covers bad values as well as the fallback for
    // entries that are not listed.
    tree.setProperty("appliedEqOffsets", "nan,inf,-inf,2", nullptr);
    tree.setProperty("appliedEq", "nan", nullptr);
    // A ValueTree refers to shared data, so setting the value on the returned child changes the
    // tree itself.
    tree.getChildWithProperty("id", "amountEq").setProperty("value", "nan", nullptr);

    FakeLibrary lib;
    const auto r = readTree(tree, lib);
    const auto& g = r.learned.groupRecords[1];
    EXPECT_EQ(g.correction.groupGainDb, 24.0f);
    EXPECT_EQ(g.correction.eqGainDb[0], 0.0f);
    EXPECT_EQ(g.correction.decorrelationDb[0], -60.0f);
    EXPECT_EQ(g.soloLufs, LearnedGroup {}.soloLufs);
    EXPECT_EQ(std::strlen(g.learnedNames), 63u);
    EXPECT_EQ(r.learned.learnedMixLufs, TonequillShared::lufsFloor);
    EXPECT_EQ(r.reference.profile[2].ltas[4], StemProfile {}.ltas[4]);
    EXPECT_EQ(r.reference.profile[2].hit, StemProfile {}.hit);
    EXPECT_EQ(r.learned.passRecords[0].busLtas[0], LearnedPass {}.busLtas[0]);
    EXPECT_EQ(r.settings.stemAmounts[0][0], 0.0f);
    EXPECT_EQ(r.settings.stemAmounts[0][1], 1.0f);
    EXPECT_EQ(r.settings.stemAmounts[0][3], 0.0f);
    // Checks finiteness and range together, since it matters only that each offset is usable,
    // whichever way it was obtained.
    for (float v : r.settings.appliedEqOffsets)
        EXPECT_TRUE(std::isfinite(v) && v >= -1.0f && v <= 1.0f);
    EXPECT_TRUE(std::isfinite(r.settings.appliedEq));

    // A parameter value that is no number takes the parameter's default.
    auto p = makeProcessor();
    // The direct read above bypasses the host parameters, so the same tree is loaded once more
    // through a processor.
    const auto bytes = toBytes(tree);
    p->setStateInformation(bytes.getData(), static_cast<int>(bytes.getSize()));
    EXPECT_EQ(p->matchSession().amounts().eq, 1.0f);
    EXPECT_TRUE(std::isfinite(p->matchSession().settingsMembers().appliedEq));
}

TEST(MasterState, ARestoredReferenceKeepsOnlyACheckedId)
{
    // The id names the folder whose stems a later back-fill measures: ".." must never get there.
    FakeLibrary lib;
    // All records are zero and none is marked valid, but the reference still counts as loaded: the
    // size of the block decides that, not the flags inside.
    std::array<StemProfile, 8> profiles {};
    auto tree = freshTree();
    tree.setProperty("referenceProfile", encode(profiles.data(), 8), nullptr);
    tree.setProperty("referenceLibraryId", "..", nullptr);
    // The fake library has no entries, so the name cannot supply an id in place of the refused
    // one.
    tree.setProperty("referenceName", "none", nullptr);
    const auto r = readTree(tree, lib);
    EXPECT_TRUE(r.reference.loaded);
    EXPECT_TRUE(r.reference.libraryId.isEmpty());
}

// Damages a full state at random and loads it, then checks that the settings are in range and that
// the result can be saved again.
TEST(MasterState, SeededMutationsNeverCrash)
{
    auto p = makeProcessor();
    populate(*p);
    const auto good = saved(*p);
    // Built with an explicit size, because the header and the end of the state contain zero bytes.
    const std::string base(static_cast<const char*>(good.getData()), good.getSize());
    // The first four are size prefixes ending in a dot, and the prefix edit below picks from those
    // alone. The rest aim at number parsing, XML structure, list separators, JSON, paths and
    // broken UTF-8.
    const char* const tokens[] = { "-1.",      "4294967295.", "99999999999.",
                                   "1184.",    "nan",         "1e999",
                                   "<a>",      "\"",          "/",
                                   ";",        ",",           "{",
                                   "[",        "..",          "\xff\xfe",
                                   "\xf0\x9f", "&#0;",        "-2147483648" };

    // The same processor is used for all the rounds, so each load meets whatever the previous one
    // left behind. The fixed seed makes a failing round, whose number the assertions print,
    // repeatable.
    auto q = makeProcessor();
    std::mt19937 rng(20261216u);
    for (int round = 0; round < 1500; ++round)
    {
        std::string s = base;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e)
        {
            // Positions start at 8, which keeps edits out of the magic and the length; a damaged
            // header would be refused before the attribute readers saw anything.
            const size_t at = 8 + rng() % (s.size() - 8);
            switch (rng() % 5)
            {
            case 0:
                s[at] = static_cast<char>(rng());
                break;
            case 1:
                s.erase(at, 1 + rng() % 64);
                break;
            case 2:
                s.insert(at, tokens[rng() % std::size(tokens)]);
                break;
            case 3:
                s.resize(std::max<size_t>(9, at));
                break;
            default:
            {
                // Replace the digits of a size prefix or a number.
                const size_t dot = s.find('.', at);
                // Swaps the character before the next dot for a prefix token, so "1184." can
                // become "118-1..". In most places this hits a size prefix or a decimal number.
                if (dot != std::string::npos && dot > 8)
                    s.replace(dot - 1, 1, tokens[rng() % 4]);
            }
            }
        }
        // Keep the stored length honest half of the time, so the XML parser sees the damage.
        if (rng() % 2 == 0 && s.size() >= 9)
        {
            // The length is the size without the nine bytes of header and terminator. In the other
            // half of the rounds the old length stays, so it may be longer or shorter than the
            // text now is.
            const uint32_t n = static_cast<uint32_t>(s.size() - 9);
            std::memcpy(s.data() + 4, &n, 4);
        }
        q->setStateInformation(s.data(), static_cast<int>(s.size()));
        // Written as two comparisons because NaN fails both, so a value that is not a number is
        // caught along with one out of range.
        for (const auto& group : q->matchSession().settingsMembers().stemAmounts)
            for (size_t i = 0; i < group.size(); ++i)
                ASSERT_TRUE(group[i] >= (i == 3 ? 0.0f : -1.0f) && group[i] <= 1.0f) << round;
        ASSERT_TRUE(q->matchSession().settingsMembers().appliedEq >= 0.0f &&
                    q->matchSession().settingsMembers().appliedEq <= 1.0f)
            << round;
        // The terminator is checked in the last byte, index 63, which makes the name readable as a
        // C string whatever the damaged record held.
        for (const auto& g : q->matchSession().learned().groupRecords)
            ASSERT_TRUE(std::isfinite(g.correction.groupGainDb) && g.learnedNames[63] == 0) << round;
        // The populated state carries a user id, and damage may turn it into something else. What
        // comes through must be either empty or still a well-formed user id, as it names a folder.
        ASSERT_TRUE(q->matchSession().loadedReference().libraryId.isEmpty() ||
                    LibraryIds::isUserId(q->matchSession().loadedReference().libraryId))
            << round;
        juce::MemoryBlock out;
        q->getStateInformation(out); // whatever was restored saves again
        // More than nine bytes means that some XML was written, not just a header and its closing
        // zero.
        ASSERT_GT(out.getSize(), 9u);
    }
}
