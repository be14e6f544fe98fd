/*
 * Drives animation triggers through start, stop and destruction, and watches their flags, the
 * shared registry and the instance slots they control. A start inside the time window makes a
 * trigger active, and a keyed trigger also adds itself to the registry. A light trigger finds its
 * slot by the target symbol when it is built, then binds a quantizer and counts itself as a user
 * until it is stopped or destroyed. Descriptions, registry and slots are held by pointer, so they
 * have to outlive the triggers.
 */
#include "animation/anim_trigger.h"
#include "containers/testing/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
const CSymbol64 kCategory = ZYR_SYM("AnimTrigger");

// A slot that records its binds and unbinds.
class CRecordingSlot : public CDynInstanceSlot
{
public:
    // The base class reads through instance, so it is pointed at this slot's own record, and the
    // symbol there is what a trigger's target is compared with.
    explicit CRecordingSlot(CSymbol64 symbol) { instance = &record; record.symbol = symbol; }
    void BindQuantizer(CSymbol64 asset) override { log.push_back("bind " + std::to_string(asset.Value())); }
    void UnbindQuantizer() override { log.push_back("unbind"); }

    SDynInstanceRecord record;
    std::vector<std::string> log;
};

class Triggers : public CErrorDbTest
{
protected:
    // The description is passed by address, so the caller's variable must live longer than the
    // returned trigger. The null context means that a plain trigger has no slots to look in.
    std::unique_ptr<CAnimTrigger> Make(const SAnimTriggerDescription& d, void* owner = nullptr)
    {
        CAnimTriggerInit init(kCategory, kCategory, &d, &registry, nullptr);
        auto trigger = std::make_unique<CAnimTrigger>(init);
        trigger->SetOwner(owner);
        return trigger;
    }
    std::unique_ptr<CLightQuantizerAnimTrigger> MakeLight(const SAnimTriggerDescription& d)
    {
        CAnimTriggerInit init(kCategory, ZYR_SYM("LightQuantizerTrigger"), &d, &registry, &context);
        return std::make_unique<CLightQuantizerAnimTrigger>(init);
    }
    std::vector<CAnimTrigger*> Entries() const
    {
        std::vector<CAnimTrigger*> out;
        for (const SAnimTriggerRegistryEntry& e : registry)
            out.push_back(e.trigger);
        return out;
    }

    CAnimTriggerRegistry registry;
    // Placed first in the list so that a light trigger aimed at 0x22 has to pass over a slot that
    // does not match.
    CRecordingSlot other{CSymbol64(0x11)};
    CRecordingSlot lamp{CSymbol64(0x22)};
    CDynInstanceSlot* slotList[2] = {&other, &lamp};
    SDynInstanceSlots context{slotList, 2};
};

TEST_F(Triggers, TheWindowIsClosedAtBothEnds)
{
    SAnimTriggerDescription d;
    d.start = 1000;
    d.end = 2000;
    struct SCase
    {
        u64 t;
        u32 flags;
    };
    // Both limits belong to the window: 1000 and 2000 activate the trigger, while 999 and 2001
    // only mark it as started.
    const SCase cases[] = {
        {999, kAnimTriggerStarted},
        {1000, kAnimTriggerStarted | kAnimTriggerBegun | kAnimTriggerActive | kAnimTriggerFired},
        {2000, kAnimTriggerStarted | kAnimTriggerBegun | kAnimTriggerActive | kAnimTriggerFired},
        {2001, kAnimTriggerStarted},
    };
    for (const SCase& c : cases)
    {
        auto trigger = Make(d);
        trigger->Start(c.t);
        EXPECT_EQ(trigger->GetFlags(), c.flags) << c.t;
        EXPECT_EQ(trigger->GetTime(), c.t);
        trigger->Stop(0, 0, 0);
        // Stopping an active trigger leaves the ended and fired flags; one that never became
        // active goes back to no flags at all.
        const u32 after = (c.flags & kAnimTriggerActive) ? (kAnimTriggerEnded | kAnimTriggerFired) : 0;
        EXPECT_EQ(trigger->GetFlags(), after) << c.t;
    }
    // Without a key nothing was registered.
    EXPECT_TRUE(registry.IsEmpty());
}

TEST_F(Triggers, EveryStartRegistersAndDestructionRemovesOnlyOwnEntries)
{
    SAnimTriggerDescription low;
    // Stored unsigned, -5 is a huge number, so this entry comes first only if keys are compared as
    // signed.
    low.key = CSymbol64(static_cast<u64>(-5));
    SAnimTriggerDescription mid;
    mid.key = CSymbol64(7);
    SAnimTriggerDescription high;
    high.key = CSymbol64(9);
    int ownerA = 0;
    auto a = Make(mid, &ownerA);
    auto b = Make(mid);
    auto c = Make(high);
    auto d = Make(low);
    // Step by step the registry reads c; a c; b a c; a b a c; d a b a c. The second start of a
    // adds another entry instead of moving its first one.
    c->Start(0);
    a->Start(0);
    b->Start(0);
    a->Start(5);
    d->Start(0);
    // Sorted by signed key, equal keys newest first.
    EXPECT_EQ(Entries(), (std::vector<CAnimTrigger*>{d.get(), a.get(), b.get(), a.get(), c.get()}));
    EXPECT_EQ(registry[1].owner, reinterpret_cast<u64>(&ownerA));
    EXPECT_EQ(registry[2].owner, 0u);
    EXPECT_EQ(registry[1].key, 7);
    // Both entries of a must go, while b stays although it has the same key, so removal has to
    // compare the trigger and not the key.
    a.reset();
    EXPECT_EQ(Entries(), (std::vector<CAnimTrigger*>{d.get(), b.get(), c.get()}));
}

TEST_F(Triggers, ALightTriggerDrivesItsSlotForTheWindow)
{
    struct SCase
    {
        u64 start, end;
        f32 rate;
    };
    // The rate plays the window once: 1000000 / (1500000 - 1000000) = 2.0. A window of no length
    // gives 0 instead of a division by zero, and one without an end keeps the 0.75 already in the
    // record.
    const SCase cases[] = {{1000000, 1500000, 2.0f}, {1000000, 1000000, 0.0f}, {0, ~u64{0}, 0.75f}};
    for (const SCase& c : cases)
    {
        SAnimTriggerDescription d;
        d.start = c.start;
        d.end = c.end;
        d.target = CSymbol64(0x22);
        d.quantizer = CSymbol64(0x99);
        // Position 0.4 and rate 0.75 differ from the defaults on purpose, so a reset position and
        // an untouched rate can both be recognised. Refilling the record also keeps the cases
        // independent.
        lamp.record = SDynInstanceRecord{CSymbol64(0x22), 0, 1, 0, {0.4f, 0.75f}};
        lamp.log.clear();
        auto trigger = MakeLight(d);
        ASSERT_EQ(trigger->GetSlot(), &lamp);
        trigger->Start(c.start);
        EXPECT_EQ(lamp.record.flags, kDynInstanceQuantizerRunning | kDynInstanceQuantizerUsers);
        EXPECT_EQ(lamp.record.userCount, 1);
        EXPECT_EQ(lamp.record.playback.position, 0.0f);
        EXPECT_FLOAT_EQ(lamp.record.playback.rate, c.rate);
        trigger->Stop(0, 0, 0);
        EXPECT_EQ(lamp.record.flags, 0u);
        EXPECT_EQ(lamp.record.userCount, 0);
        // 153 is the quantizer symbol 0x99 in decimal.
        EXPECT_EQ(lamp.log, (std::vector<std::string>{"bind 153", "unbind"}));
    }
    EXPECT_TRUE(other.log.empty());
}

TEST_F(Triggers, ALightTriggerDestroyedWhileBegunGivesItsSlotBack)
{
    SAnimTriggerDescription d;
    d.start = 0;
    d.end = 100;
    d.target = CSymbol64(0x22);
    lamp.record.countsUsers = 1;
    auto trigger = MakeLight(d);
    trigger->Start(50);
    ASSERT_EQ(lamp.record.userCount, 1);
    // There was no Stop, so the destructor itself has to unbind the quantizer and take back the
    // user count.
    trigger.reset();
    EXPECT_EQ(lamp.record.userCount, 0);
    EXPECT_EQ(lamp.record.flags, 0u);
    EXPECT_EQ(lamp.log.back(), "unbind");
}

TEST_F(Triggers, ALightTriggerStartedAgainInsideItsWindowCountsOneUser)
{
    // A looping clip starts the trigger again before anything stopped it: one stop must give everything back.
    SAnimTriggerDescription d;
    d.start = 0;
    d.end = 100;
    d.target = CSymbol64(0x22);
    lamp.record.countsUsers = 1;
    auto trigger = MakeLight(d);
    trigger->Start(10);
    trigger->Start(20);
    EXPECT_EQ(lamp.record.userCount, 1);
    EXPECT_EQ(lamp.record.playback.position, 0.0f);
    trigger->Stop(0, 0, 0);
    EXPECT_EQ(lamp.record.userCount, 0);
    EXPECT_EQ(lamp.record.flags, 0u);
    EXPECT_EQ(lamp.log.back(), "unbind");
    // A later start counts the user again.
    trigger->Start(30);
    // The trigger is still running here; as a local it is destroyed before the fixture's slots, so
    // its destructor can still reach them.
    EXPECT_EQ(lamp.record.userCount, 1);
}

TEST_F(Triggers, ALightTriggerWithoutAMatchingSlotDoesNothing)
{
    SAnimTriggerDescription d;
    d.start = 0;
    d.end = 100;
    // Neither slot has this symbol, so the trigger keeps a null slot. Its flags still run through
    // start and stop as usual.
    d.target = CSymbol64(0x33);
    auto trigger = MakeLight(d);
    EXPECT_EQ(trigger->GetSlot(), nullptr);
    trigger->Start(10);
    trigger->Stop(0, 0, 0);
    EXPECT_TRUE(lamp.log.empty());
    EXPECT_EQ(trigger->GetFlags(), kAnimTriggerEnded | kAnimTriggerFired);
}
} // namespace
