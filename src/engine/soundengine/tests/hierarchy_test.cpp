/*
 * Loads banks of events and actions and checks the objects they make, then posts the events and
 * watches what the actions do. Most actions set the state of one group, so State shows which of
 * them ran last. Posts and stops are queued, and they take effect only when Render drains the
 * queue and advances a frame of 1,024 samples. A test therefore renders before it looks at the
 * state, the pending actions or an action's last result, and again before it unloads a bank with
 * posts waiting. The bank bytes stay in m_banks for the whole test.
 */
#include "bank_fixture.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/bank_action.h"

#include <gtest/gtest.h>

#include <deque>

namespace NZyrEngine
{
namespace
{
constexpr u64 kObject = 100;
constexpr u32 kGroup = 0x6A0;

class HierarchyItems : public AuBankFixture
{
protected:
    void SetUp() override
    {
        AuBankFixture::SetUp();
        // The group a first bank's settings would declare.
        ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), kAuSuccess);
        // Registration is queued like a post; this drains it, so the tests start with the object
        // in place.
        Render();
    }
    // A bank of items, kept alive for the test.
    BW::CAlignedBank& Bank(u32 bankId, const std::vector<BW::SItem>& items)
    {
        // The returned reference stays good when further banks are built, so a test can hold
        // several at once.
        m_banks.push_back(BW::CBankBuilder().Header(bankId).Hierarchy(items).Aligned());
        return m_banks.back();
    }
    static BW::SItem Action(const BW::SAction& action) { return {BW::kItemAction, BW::ActionPayload(action)}; }
    static BW::SItem Event(u32 id, const std::vector<u32>& actions) { return {BW::kItemEvent, BW::EventPayload(id, actions)}; }
    // With the default type the action applies without a game object. The target and bus flag do
    // not change which state is set; they give stop and pause exceptions something to match. A
    // delay of 0 leaves the property out of the record altogether.
    static BW::SItem SetState(u32 id, u32 state, u32 delayMs = 0, u16 type = 0x1202, u32 target = 0, u8 isBus = 0)
    {
        BW::SAction action{id, type, target, isBus, {}, {}, BW::StatePart(kGroup, state)};
        if (delayMs)
            action.properties.push_back({kAuPropDelay, delayMs});
        return Action(action);
    }
    static CAuIndexTable& Table(EAuIndexKind kind) { return g_auObjectIndex->Table(kind); }
    // The reference is given back before returning, so the pointer may be used only while a loaded
    // bank holds the action. It is null for an id not in the table.
    static CAuBankAction* FindAction(u32 id)
    {
        CAuIndexable* found = Table(EAuIndexKind::Action).GetAndAddRef(id);
        if (found)
            found->Release();
        return static_cast<CAuBankAction*>(found);
    }
    static u32 State() { return g_auStateManager->GetState(kGroup); }
    std::deque<BW::CAlignedBank> m_banks; // stable addresses: banks stay where they were loaded
};

TEST_F(HierarchyItems, NoItemsChangeNothing)
{
    BW::CAlignedBank& bank = Bank(1, {});
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(Table(EAuIndexKind::Event).Count(), 0u);
    EXPECT_EQ(Table(EAuIndexKind::Action).Count(), 0u);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, AnEventInTwoBanksIsOneObjectSurvivingEitherUnload)
{
    const u32 event = BW::NameId("Play_Tone");
    // Pins the id of the name. The post below spells it in lower case and must still find the
    // event, so the case of the letters must not count.
    ASSERT_EQ(event, 0xAB0C6C3Au);
    const std::vector<BW::SItem> items = {SetState(11, 7), Event(event, {11})};
    BW::CAlignedBank& first = Bank(1, items);
    BW::CAlignedBank& second = Bank(2, items);
    EXPECT_EQ(Load(first), kAuSuccess);
    EXPECT_EQ(Load(second), kAuSuccess);
    EXPECT_EQ(Table(EAuIndexKind::Event).Count(), 1u);
    EXPECT_EQ(Table(EAuIndexKind::Action).Count(), 1u);
    EXPECT_EQ(Unload(1, first.Data()), kAuSuccess);
    // The second bank still holds the shared objects, so the event can be posted although the bank
    // that first made it is gone.
    EXPECT_EQ(Table(EAuIndexKind::Event).Count(), 1u);
    EXPECT_NE(AU::SoundEngine::PostEvent("play_tone", kObject), 0u);
    Render();
    EXPECT_EQ(State(), 7u);
    EXPECT_EQ(Unload(2, second.Data()), kAuSuccess);
    EXPECT_EQ(Table(EAuIndexKind::Event).Count(), 0u);
    EXPECT_EQ(Table(EAuIndexKind::Action).Count(), 0u);
}

TEST_F(HierarchyItems, ItemFailuresLeaveNothing)
{
    struct SCase
    {
        const char* name;
        std::vector<BW::SItem> items;
        AuResult expected;
    };
    // An event record with id 5 that claims 0x20000000 actions and ends there. At four bytes for
    // each id that would be 2 GiB, so the count has to be checked against the bytes left before it
    // is used.
    BW::CByteWriter hugeCount;
    hugeCount.U32(5);
    hugeCount.U32(0x20000000);
    // The same kind of claim inside an action: a count far larger than the record, placed where
    // the exceptions begin.
    BW::CByteWriter hugeExceptions;
    hugeExceptions.U8(4);
    hugeExceptions.U32(0x10000000);
    // The first three cases put a valid action 11 ahead of the bad item. They show that a failure
    // also takes back what the same bank had already made.
    const std::vector<SCase> cases = {
        {"missing action", {SetState(11, 1), Event(5, {11, 12})}, kAuFail},
        {"action id 0", {SetState(11, 1), Event(5, {11, 0})}, kAuInvalidId},
        {"action count past the item", {SetState(11, 1), {BW::kItemEvent, hugeCount.Data()}}, kAuInvalidFile},
        {"play-and-continue kind", {Action({12, 0x0503, 1, 0, {}, {}, {}})}, kAuFail},
        {"unknown kind", {Action({12, 0x2503, 1, 0, {}, {}, {}})}, kAuFail},
        {"exception count past the item", {Action({12, 0x0104, 0, 0, {}, {}, hugeExceptions.Data()})}, kAuInvalidFile},
        {"property count past the item", {{BW::kItemAction, {12, 0, 0, 0, 0x03, 0x04, 1, 0, 0, 0, 0, 200, 1}}}, kAuInvalidFile},
        {"record cut in its own part", {Action({12, 0x1202, 0, 0, {}, {}, {1, 2, 3}})}, kAuInvalidFile},
        {"item too short for its id", {{BW::kItemEvent, {1, 2}}}, kAuInvalidFile},
    };
    // Each case uses bank id 3 again without an unload, because a failed load must leave no bank
    // behind.
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        BW::CAlignedBank& bank = Bank(3, c.items);
        EXPECT_EQ(Load(bank), c.expected);
        EXPECT_EQ(Manager().BankCount(), 0u);
        EXPECT_EQ(Table(EAuIndexKind::Event).Count(), 0u);
        EXPECT_EQ(Table(EAuIndexKind::Action).Count(), 0u);
    }
}

TEST_F(HierarchyItems, OtherItemTypesAreSkippedBySize)
{
    // Items of types 12 and 23 carry 6 and 4 bytes that no reader here takes apart. Action 11 and
    // event 6 are found only if exactly those sizes are stepped over.
    BW::CAlignedBank& bank = Bank(4, {{12, {1, 0, 0, 0, 9, 9}}, {23, {2, 0, 0, 0}}, SetState(11, 3), Event(6, {11})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    EXPECT_EQ(Table(EAuIndexKind::Event).Count(), 1u);
    EXPECT_EQ(Unload(4, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, OnlyAPlayActionWithoutBankIdIsReadAgain)
{
    // Action 70 has an empty play part and so no bank id, which is what lets the next bank fill it
    // in. Action 71 is the control: it is of another type and keeps what was read first.
    BW::CAlignedBank& first = Bank(1, {Action({70, 0x0403, 1, 0, {}, {}, {}}), SetState(71, 1)});
    BW::CAlignedBank& second = Bank(2, {Action({70, 0x0403, 2, 0, {}, {}, BW::PlayPart(9)}), SetState(71, 2)});
    BW::CAlignedBank& third = Bank(3, {Action({70, 0x0403, 3, 0, {}, {}, BW::PlayPart(10)})});
    EXPECT_EQ(Load(first), kAuSuccess);
    EXPECT_EQ(FindAction(70)->TargetId(), 1u);
    EXPECT_FALSE(FindAction(70)->Flags() & kAuActionHasBankId);
    EXPECT_EQ(Load(second), kAuSuccess);
    EXPECT_EQ(FindAction(70)->TargetId(), 2u);
    EXPECT_EQ(FindAction(70)->BankId(), 9u);
    EXPECT_EQ(FindAction(71)->ValueId(), 1u);
    // Action 70 has had bank id 9 since the second load, so the third record with target 3 and
    // bank 10 is ignored.
    EXPECT_EQ(Load(third), kAuSuccess);
    EXPECT_EQ(FindAction(70)->TargetId(), 2u);
    // Bank ids start at 1 and follow the order of m_banks, hence id - 1. All three banks hold
    // action 70, so the table is expected to be empty only after the last unload.
    for (u32 id : {1u, 2u, 3u})
        EXPECT_EQ(Unload(id, m_banks[id - 1].Data()), kAuSuccess);
    EXPECT_EQ(Table(EAuIndexKind::Action).Count(), 0u);
}

TEST_F(HierarchyItems, DelaysBecomeSamplesAndLaunchInTheirFrame)
{
    BW::CAlignedBank& bank = Bank(1, {SetState(11, 5, 500), Event(6, {11})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    // 500 ms at 48 samples per millisecond.
    EXPECT_EQ(FindAction(11)->GetDelay(), 24000u);
    // 24,000 samples are 23 frames of 1,024 and 448 samples: posted in frame f, the action is due in frame f + 23,
    // which the 23rd render step from the post reaches after rendering.
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kObject), 0u);
    // One frame short of the due one: nothing may have been set yet, and the single step after it
    // must do it.
    Render(22);
    EXPECT_EQ(State(), 0u);
    Render();
    EXPECT_EQ(State(), 5u);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

class HierarchyAt24k : public HierarchyItems
{
protected:
    // Changes the settings before the engine starts, so the bank is loaded with the other output
    // rate already in force.
    void Configure(AuEngineInitSettings&, AuEnginePlatformSettings& platform) override { platform.sampleRateChoice = 1; }
};

TEST_F(HierarchyAt24k, DelaysUseTheOutputRate)
{
    BW::CAlignedBank& bank = Bank(1, {SetState(11, 5, 500)});
    EXPECT_EQ(Load(bank), kAuSuccess);
    // 500 ms x 24 samples = 12,000, half of the result at 48 kHz for the same record.
    EXPECT_EQ(FindAction(11)->GetDelay(), 12000u);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, RangedDelaysStayInsideTheirBounds)
{
    // The base is 100 ms and the range adds 0 to 10 ms, so the delay lies between 100 x 48 = 4,800
    // and 110 x 48 = 5,280 samples.
    BW::SAction action{11, 0x1202, 0, 0, {{kAuPropDelay, 100}}, {{kAuPropDelay, 0, 10}}, BW::StatePart(kGroup, 1)};
    BW::CAlignedBank& bank = Bank(1, {Action(action)});
    EXPECT_EQ(Load(bank), kAuSuccess);
    bool low = false;
    bool high = false;
    // The range is drawn anew on each GetDelay. Both ends belong to it, and the many draws are
    // there to let each of them come up.
    for (int i = 0; i < 2000; ++i)
    {
        const u32 delay = FindAction(11)->GetDelay();
        ASSERT_GE(delay, 4800u);
        ASSERT_LE(delay, 5280u);
        low = low || delay == 4800u;
        high = high || delay == 5280u;
    }
    EXPECT_TRUE(low && high);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, DelaysOutOfRangeAreHeldInside)
{
    // Milliseconds that overflow as samples stay at the largest delay; a negative delay runs at once.
    BW::SAction huge{11, 0x1202, 0, 0, {{kAuPropDelay, 0x7FFFFFFF}}, {{kAuPropDelay, 0x80000000u, 0x7FFFFFFF}},
                     BW::StatePart(kGroup, 1)};
    // 0xFFFFFFFB is -5 as a signed number of milliseconds.
    BW::SAction negative{12, 0x1202, 0, 0, {{kAuPropDelay, 0xFFFFFFFBu}}, {}, BW::StatePart(kGroup, 2)};
    BW::CAlignedBank& bank = Bank(1, {Action(huge), Action(negative), Event(6, {12})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    // The range can pull the sum far below zero or push it past the largest value. Read as
    // unsigned, a negative result would exceed 0x7FFFFFFF, so the one bound catches both.
    for (int i = 0; i < 100; ++i)
        EXPECT_LE(FindAction(11)->GetDelay(), 0x7FFFFFFFu);
    EXPECT_EQ(FindAction(12)->GetDelay(), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kObject), 0u);
    Render();
    EXPECT_EQ(State(), 2u);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, TwoPostsGetConsecutivePlayingIds)
{
    BW::CAlignedBank& bank = Bank(1, {SetState(11, 5), Event(6, {11})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    const u32 first = AU::SoundEngine::PostEvent(6, kObject);
    // No frame is rendered between the posts: the playing id is handed out by the call itself and
    // not when the queue is drained.
    const u32 second = AU::SoundEngine::PostEvent(6, kObject);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(second, first + 1);
    // Lets both posts run before their bank is unloaded.
    Render();
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, PlayProbability)
{
    // A play that tries reaches its target, which no bank has loaded (15); one that is skipped reports 1.
    struct SCase
    {
        const char* name;
        std::vector<std::pair<u8, u32>> properties;
        AuResult expected;
    };
    const std::vector<SCase> cases = {
        {"probability 0", {{kAuPropProbability, BW::FloatBits(0.0f)}}, kAuSuccess},
        {"probability 100", {{kAuPropProbability, BW::FloatBits(100.0f)}}, kAuIdNotFound},
        {"no probability", {}, kAuIdNotFound},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        BW::CAlignedBank& bank = Bank(1, {Action({12, 0x0403, 77, 0, c.properties, {}, BW::PlayPart(1)}), Event(6, {12})});
        ASSERT_EQ(Load(bank), kAuSuccess);
        // At 0 and 100 the outcome must not depend on the draw, so a single deviation in 200 posts
        // fails the test.
        for (int i = 0; i < 200; ++i)
        {
            ASSERT_NE(AU::SoundEngine::PostEvent(6, kObject), 0u);
            Render();
            ASSERT_EQ(FindAction(12)->LastResult(), c.expected);
        }
        EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
    }
}

TEST_F(HierarchyItems, AnObjectScopedActionPostedWithoutObjectIsSkipped)
{
    // Type 0x1203 is scoped to a game object and 0x1202 is not. Event 7 holds one of each, with
    // the scoped action last.
    BW::CAlignedBank& bank = Bank(1, {SetState(11, 4, 0, 0x1203), SetState(12, 9, 0, 0x1202), Event(6, {11}), Event(7, {12, 11})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kAuGlobalGameObject), 0u);
    Render();
    EXPECT_EQ(State(), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(7, kAuGlobalGameObject), 0u);
    Render();
    // Action 12 ran and action 11 was skipped; had 11 run after it, the state would be 4.
    EXPECT_EQ(State(), 9u);
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kObject), 0u);
    Render();
    EXPECT_EQ(State(), 4u);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, StopAllExceptMatchesIdAndBusFlagTogether)
{
    // Two delayed actions aim at id 5, one as a node and one as a bus; the stop spares only the node.
    BW::CAlignedBank& bank = Bank(1, {SetState(11, 1, 100, 0x1202, 5, 0), SetState(12, 2, 200, 0x1202, 5, 1),
                                      Event(6, {11, 12}),
                                      Action({13, 0x0108, 0, 0, {}, {}, BW::ExceptionsPart({{5, 0}})}), Event(7, {13})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kObject), 0u);
    Render();
    // The delays of 100 and 200 ms are 4,800 and 9,600 samples, so both actions are still waiting
    // after one frame.
    EXPECT_EQ(g_auAudioManager->PendingCount(), 2u);
    ASSERT_NE(AU::SoundEngine::PostEvent(7, kObject), 0u);
    Render();
    EXPECT_EQ(g_auAudioManager->PendingCount(), 1u);
    // Twelve frames are 12,288 samples, past both due times. The final state 1 shows that the
    // node's action was spared; with the bus's action still there, the state would have ended at
    // 2.
    Render(12);
    EXPECT_EQ(State(), 1u);
    EXPECT_EQ(g_auAudioManager->PendingCount(), 0u);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, StopAllDropsThePendingActionsOfItsGameObject)
{
    constexpr u64 kOther = 101;
    ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kOther), kAuSuccess);
    BW::CAlignedBank& bank = Bank(1, {SetState(11, 3, 100, 0x1203), Event(6, {11})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kObject), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kOther), 0u);
    Render();
    // One action posted for two objects gives two pending entries, which is what allows one to be
    // stopped without the other.
    EXPECT_EQ(g_auAudioManager->PendingCount(), 2u);
    AU::SoundEngine::StopAll(kOther);
    Render();
    EXPECT_EQ(g_auAudioManager->PendingCount(), 1u);
    AU::SoundEngine::StopAll(0x5555); // not registered: nothing
    Render();
    EXPECT_EQ(g_auAudioManager->PendingCount(), 1u);
    AU::SoundEngine::StopAll();
    Render();
    EXPECT_EQ(g_auAudioManager->PendingCount(), 0u);
    // Ten frames pass the 4,800 samples of the delay, so a launch that had escaped the stops would
    // show as state 3.
    Render(10);
    EXPECT_EQ(State(), 0u);
    EXPECT_EQ(Table(EAuIndexKind::Action).Count(), 1u) << "the stop-all action made for the call is gone";
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, PauseAndResumeAllReachPendingActions)
{
    BW::CAlignedBank& bank = Bank(1, {SetState(11, 3, 100), Event(6, {11}), Action({13, 0x0204, 0, 0, {}, {}, BW::PausePart(1, {})}),
                                      Event(7, {13}), Action({14, 0x0304, 0, 0, {}, {}, BW::ResumePart(0, {})}), Event(8, {14})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kObject), 0u);
    // Posted in the same frame as event 6, so action 11 is already pending but not yet due when
    // the pause reaches it.
    ASSERT_NE(AU::SoundEngine::PostEvent(7, kObject), 0u);
    // Ten frames are about twice the delay of action 11. The state is still 0 because a paused
    // action does not come due.
    Render(10);
    EXPECT_EQ(g_auAudioManager->PausedCount(), 1u);
    EXPECT_EQ(State(), 0u);
    ASSERT_NE(AU::SoundEngine::PostEvent(8, kObject), 0u);
    // Again longer than the whole delay, so the action launches whatever part of its wait was left
    // when it was paused.
    Render(10);
    EXPECT_EQ(g_auAudioManager->PausedCount(), 0u);
    EXPECT_EQ(State(), 3u);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, APlayEventLeadingBackToItsEventIsNotFollowed)
{
    // Event 6 plays event 7, which plays event 6 again, at once.
    BW::CAlignedBank& bank = Bank(1, {Action({21, 0x2103, 7, 0, {}, {}, {}}), Action({22, 0x2103, 6, 0, {}, {}, {}}),
                                      SetState(23, 8), Event(7, {23, 22}), Event(6, {21})});
    EXPECT_EQ(Load(bank), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kObject), 0u);
    Render();
    // Posting 6 runs action 21, which plays event 7. There action 23 sets state 8, and action 22
    // tries to play event 6 while it is still being played.
    EXPECT_EQ(State(), 8u);
    EXPECT_EQ(FindAction(21)->LastResult(), kAuSuccess);
    // Only the step that closes the circle is refused; action 21, which entered event 7, still
    // reports success.
    EXPECT_EQ(FindAction(22)->LastResult(), kAuFail);
    // Stopping event 6 walks into 7 and back without end no more.
    EXPECT_EQ(AU::SoundEngine::ExecuteActionOnEvent(6, AuActionOnEventType_Stop, kObject), kAuSuccess);
    Render();
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}

TEST_F(HierarchyItems, APlayEventOfAnEventNotLoadedFindsNothing)
{
    BW::CAlignedBank& bank = Bank(1, {Action({21, 0x2103, 99, 0, {}, {}, {}}), Event(6, {21})});
    // The load succeeds although event 99 does not exist: a play-event action looks for its target
    // when it runs. An event that lists a missing action, by contrast, already fails to load.
    EXPECT_EQ(Load(bank), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(6, kObject), 0u);
    Render();
    EXPECT_EQ(FindAction(21)->LastResult(), kAuIdNotFound);
    EXPECT_EQ(Unload(1, bank.Data()), kAuSuccess);
}
} // namespace
} // namespace NZyrEngine
