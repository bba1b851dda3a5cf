/*
 * Exercises the SlotClient functions with which receivers share a State block: claiming and
 * releasing slots, looking at other receivers, obeying the master and publishing data. Each test
 * builds its own block in ordinary memory and writes the fields other parties would have written.
 * The current time is passed in as a number, so timeouts are tested without waiting. A slot
 * belongs to whoever's id it holds, and heartbeat age decides whether its owner or the master
 * still counts as present. Sequence counters guard the larger records, an odd value meaning that a
 * write is under way.
 */
#include <receiver/SlotClient.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace TonequillShared;

namespace
{
// A multiple of 1000, so heartbeats set whole seconds earlier also fall on whole seconds.
constexpr int64_t t0 = 1'700'000'000'000; // a wall-clock second in milliseconds

std::unique_ptr<State> freshBlock()
{
    auto s = std::make_unique<State>();
    // Zeroes the block before initialise runs, so fields that initialise does not set have a known
    // value. The caller owns the block.
    std::memset(static_cast<void*>(s.get()), 0, sizeof(State));
    initialise(*s);
    return s;
}

void occupy(State& s, int j, int32_t owner, int64_t heartbeatMs, int32_t resolved = 4)
{
    // Writes the fields directly instead of calling claim, so a test can give the slot a heartbeat
    // of any age.
    s.slots[j].ownerId = owner;
    s.slots[j].heartbeatMs = heartbeatMs;
    s.slots[j].resolvedStem = resolved;
}

TEST(SlotClient, TakeOverOnlyAfterFifteenSeconds)
{
    const struct
    {
        int64_t ageMs;
        int expectedSlot;
    } cases[] = {
        { 15000, 1 }, // exactly 15 s: still its owner's
        { 16000, 0 }, // more than 15 s: a dead receiver's slot
    };
    for (const auto& c : cases)
    {
        auto s = freshBlock();
        occupy(*s, 0, 111, t0 - c.ageMs);
        EXPECT_EQ(SlotClient::claim(*s, 222, 3, t0), c.expectedSlot) << c.ageMs;
        const auto& claimed = s->slots[c.expectedSlot];
        EXPECT_EQ(claimed.ownerId, 222);
        // If the old heartbeat stayed, the next claimant would find the slot still stale and take
        // it from its new owner.
        EXPECT_EQ(claimed.heartbeatMs, t0) << "heartbeat written at the claim";
        EXPECT_EQ(claimed.assignedStem, 3);
    }
}

TEST(SlotClient, OwnedSlotWithoutHeartbeatIsNeverTakenOver)
{
    auto s = freshBlock();
    // Heartbeat 0 means that none has been written yet. Taken as a time it would look decades old
    // and the slot would be lost, so claim has to treat it separately.
    occupy(*s, 0, 111, 0);
    EXPECT_EQ(SlotClient::claim(*s, 222, -1, t0 + 1'000'000), 1);
    EXPECT_EQ(s->slots[0].ownerId, 111);
}

TEST(SlotClient, ClaimsOutOfRangeAssignmentClamped)
{
    auto s = freshBlock();
    EXPECT_EQ(SlotClient::claim(*s, 5, 99, t0), 0);
    EXPECT_EQ(s->slots[0].assignedStem, 7);
    // Slot 0 now has an owner with a fresh heartbeat, so the second claim moves on to slot 1.
    EXPECT_EQ(SlotClient::claim(*s, 6, -40, t0), 1);
    EXPECT_EQ(s->slots[1].assignedStem, -1);
}

TEST(SlotClient, TakenOverSlotIsNoLongerOwnedAndASecondClaimantFindsItFresh)
{
    auto s = freshBlock();
    // Receiver A held slot 0 but stalled for 20 s; B takes it over.
    occupy(*s, 0, 111, t0 - 20000);
    ASSERT_EQ(SlotClient::claim(*s, 222, -1, t0), 0);
    // Ownership is judged by the id alone, so a stalled receiver can find out that its slot has
    // gone to another.
    EXPECT_FALSE(SlotClient::stillOwned(*s, 0, 111));
    EXPECT_TRUE(SlotClient::stillOwned(*s, 0, 222));
    // C arriving in the same second must not take B's fresh slot.
    EXPECT_EQ(SlotClient::claim(*s, 333, -1, t0), 1);
    // A's release after the take-over leaves B's slot alone.
    SlotClient::release(*s, 0, 111);
    EXPECT_EQ(s->slots[0].ownerId, 222);
    EXPECT_EQ(s->slots[0].heartbeatMs, t0);
    // Only a release with the matching id clears the slot, and it resets both the id and the
    // heartbeat.
    SlotClient::release(*s, 0, 222);
    EXPECT_EQ(s->slots[0].ownerId, 0);
    EXPECT_EQ(s->slots[0].heartbeatMs, 0);
}

TEST(SlotClient, ScanSeesLiveSlotsUpToFiveSeconds)
{
    // An age of 5000 ms still counts as live and 6000 does not. Among live slots, stems 0 and 2
    // count as pieces, 6 as the drum bus and 3 as neither. A signed -1 has to be kept out of the
    // pieces, because a bare "less than 3" test would let it in.
    const struct
    {
        int64_t ageMs;
        int32_t resolved;
        bool pieces, drumBus;
    } cases[] = {
        { 5000, 0, true, false }, { 6000, 0, false, false }, { 0, 2, true, false },
        { 5000, 6, false, true }, { 6000, 6, false, false }, { 0, 3, false, false },
        { 0, -1, false, false }, // -1 taken as unsigned is no piece
    };
    for (const auto& c : cases)
    {
        auto s = freshBlock();
        occupy(*s, 4, 9, t0 - c.ageMs, c.resolved);
        const auto others = SlotClient::scanOtherSlots(*s, 0, t0);
        EXPECT_EQ(others.piecesElsewhere, c.pieces) << c.ageMs << " " << c.resolved;
        EXPECT_EQ(others.drumBusElsewhere, c.drumBus) << c.ageMs << " " << c.resolved;
    }
}

TEST(SlotClient, OwnSlotIsNotElsewhere)
{
    auto s = freshBlock();
    occupy(*s, 2, 9, t0, 0);
    // The block is the same in both calls and only the index to leave out changes, so a receiver's
    // own stem never counts as being elsewhere.
    EXPECT_FALSE(SlotClient::scanOtherSlots(*s, 2, t0).piecesElsewhere);
    EXPECT_TRUE(SlotClient::scanOtherSlots(*s, 3, t0).piecesElsewhere);
}

TEST(SlotClient, MuteAndCorrectingFollowTheMaster)
{
    // The master's limit is tighter than the one for slots: 4000 ms is alive, but 5000 already is
    // not. Correcting needs a living master, active corrections, a correction present for the slot
    // and a resolved stem other than -1. Each later row breaks one of these.
    const struct
    {
        int64_t masterAgeMs;
        int32_t resolved;
        int32_t active, present, mute;
        bool alive, expectMute, expectCorrecting;
    } cases[] = {
        { 4000, 3, 1, 1, 1, true, true, true },
        { 5000, 3, 1, 1, 1, false, false, false }, // master away: mute ignored, no correction
        { 0, 3, 0, 1, 0, true, false, false },     // corrections switched off
        { 0, 3, 1, 0, 0, true, false, false },     // nothing published for this slot
        { 0, -1, 1, 1, 0, true, false, false },    // excluded receiver
    };
    for (const auto& c : cases)
    {
        auto s = freshBlock();
        s->masterHeartbeatMs = t0 - c.masterAgeMs;
        s->correctionsActive = c.active;
        s->slots[0].correctionsPresent = c.present;
        s->slots[0].mute = c.mute;
        const bool alive = SlotClient::masterAlive(*s, t0);
        EXPECT_EQ(alive, c.alive) << c.masterAgeMs;
        const auto d = SlotClient::decide(*s, s->slots[0], alive, c.resolved);
        EXPECT_EQ(d.mute, c.expectMute) << c.masterAgeMs;
        EXPECT_EQ(d.correcting, c.expectCorrecting) << c.masterAgeMs << " " << c.resolved;
    }
}

TEST(SlotClient, PublishedNameIsCutTo63BytesAndTerminated)
{
    auto s = freshBlock();
    auto& slot = s->slots[0];
    // Filled with a visible character, so a missing terminator or an unwritten tail would show up.
    std::memset(slot.trackName, 'x', sizeof slot.trackName);
    const std::string longName(80, 'k');
    SlotClient::publishName(slot, longName, 0);
    EXPECT_EQ(std::string(slot.trackName), std::string(63, 'k'));
    // Counted from the start of the slot, so this also pins where the name ends in the shared
    // layout.
    EXPECT_EQ(reinterpret_cast<const char*>(&slot)[95], 0);
    // An even counter tells readers that the name is complete.
    EXPECT_EQ(slot.nameSeq % 2, 0u);
    EXPECT_EQ(slot.guessedStem, 0);

    // A shorter name must also wipe the rest of the longer one, so every byte after "Vox" has to
    // be zero.
    SlotClient::publishName(slot, "Vox", 5);
    EXPECT_EQ(std::string(slot.trackName), "Vox");
    for (int i = 3; i < trackNameBytes; ++i)
        EXPECT_EQ(slot.trackName[i], 0) << i;
}

TEST(SlotClient, PublishedLevelsAndAnalysis)
{
    auto s = freshBlock();
    auto& slot = s->slots[0];
    // Starts as nonzero to prove that publishLevels really writes the zero.
    slot.reserved16 = 77;
    SlotClient::Levels levels { -18.0f, -6.0f, -7.0f, 12.0f, 3.0f };
    SlotClient::publishLevels(slot, t0, 5, levels);
    EXPECT_EQ(slot.heartbeatMs, t0);
    EXPECT_EQ(slot.reserved16, 0);
    EXPECT_EQ(slot.resolvedStem, 5);
    EXPECT_EQ(slot.shortTermLufs, -18.0f);
    EXPECT_EQ(slot.postMeterDb, -7.0f);
    EXPECT_EQ(slot.recentSpread, 3.0f);

    SlotAnalysis a {};
    a.ltas[3] = -12.5f;
    a.fineDb[200] = -33.0f;
    SlotClient::publishAnalysis(slot, a);
    // One publish counts from 0 to 1 before the copy and to 2 after it, so the counter ends even.
    EXPECT_EQ(slot.analysisSeq, 2u);
    EXPECT_EQ(std::memcmp(&slot.analysis, &a, sizeof a), 0);
}

TEST(SlotClient, CorrectionUnreadableWhileTheMasterWrites)
{
    auto s = freshBlock();
    auto& slot = s->slots[0];
    slot.correction.corrGainDb = 4.0f;
    SlotCorrection out {};
    // The data is already in place, so only the odd counter can make the read fail. With 4 the
    // same data is readable.
    slot.correctionSeq = 3; // a write under way
    EXPECT_FALSE(SlotClient::readCorrection(slot, out));
    slot.correctionSeq = 4;
    ASSERT_TRUE(SlotClient::readCorrection(slot, out));
    EXPECT_EQ(out.corrGainDb, 4.0f);
}
} // namespace
