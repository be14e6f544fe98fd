/*
 * Exercises named events: an event table keeps one event per symbol, and firing a name calls the
 * subscribers of that event from the last to the first. Recorders subscribe under a key and append
 * each call to a log shared through the fixture, and the tests then compare that log with the
 * expected order, keys and message. The harder cases change subscriptions from inside a handler,
 * destroy a subscriber that is still subscribed, or fire the two enter/exit names, which are
 * redirected to names carried by the message.
 */
#include "containers/named_event.h"
#include "containers/tests/presence_test_support.h"

#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kCameraCut = ZYR_SYM("camera_cut");
constexpr CSymbol64 kOther = ZYR_SYM("other_event");
constexpr u64 kKeyA = ZYR_SYM("KeyA").Value();
constexpr u64 kKeyB = ZYR_SYM("KeyB").Value();

// One logged call. The name is a copy, so it stays readable after its recorder is destroyed.
struct SCall
{
    std::string who;
    CEvent* event;
    const SEventMessage* message;
    u64 key;
};

// A subscriber that logs every message it gets and may run an action while handling it.
class CRecorder : public CPresenceTagged
{
public:
    CRecorder(std::string name, std::vector<SCall>* log) : m_name(std::move(name)), m_log(log) {}

    // The call is logged before the action runs, so calls made by a nested Fire appear after the
    // call that caused them.
    void HandleMessage(CEvent* event, const SEventMessage* message, u64 key) override
    {
        m_log->push_back({m_name, event, message, key});
        if (onMessage)
            onMessage();
    }

    // May stay empty, in which case the recorder just logs. Tests set it to change subscriptions
    // in the middle of a dispatch.
    std::function<void()> onMessage;

private:
    std::string m_name;
    std::vector<SCall>* m_log;
};

class NamedEvents : public CTagTableTest
{
protected:
    // The recorder keeps a pointer to the fixture's log, so it must not handle messages after the
    // fixture is gone.
    std::unique_ptr<CRecorder> Make(const char* name) { return std::make_unique<CRecorder>(name, &log); }
    // Joins the names in call order, so "aba" reads as a, then b, then a again.
    std::string Order() const
    {
        std::string order;
        for (const SCall& call : log)
            order += call.who;
        return order;
    }

    CEventTable events;
    std::vector<SCall> log;
};

TEST_F(NamedEvents, SubscribingWithoutANameOrSubscriberMakesNoEvent)
{
    auto a = Make("a");
    events.Subscribe(CSymbol64(), a.get(), kKeyA);
    events.Subscribe(kCameraCut, nullptr, kKeyA);
    // Unsubscribing from a name that has no event must not create one either, which the count
    // below confirms.
    events.Unsubscribe(kCameraCut, a.get(), kKeyA);
    EXPECT_EQ(events.GetEvents().Count(), 0u);
    EXPECT_EQ(events.FindEvent(kCameraCut), nullptr);
    EXPECT_EQ(events.GetOrCreateEvent(CSymbol64()), nullptr);
}

TEST_F(NamedEvents, FireCallsSubscribersFromTheLastToTheFirstWithTheirKeys)
{
    auto a = Make("a");
    auto b = Make("b");
    events.Subscribe(kCameraCut, a.get(), kKeyA);
    events.Subscribe(kCameraCut, b.get(), kKeyB);
    events.Subscribe(kCameraCut, a.get(), kKeyB);
    events.Subscribe(kOther, b.get(), kKeyA);
    SEventMessage message;
    message.Init(nullptr, nullptr, a.get(), 42);
    events.Fire(kCameraCut, &message);
    // The records are a/KeyA, b/KeyB, a/KeyB in subscription order, so the backward walk gives
    // a/KeyB, b/KeyB, a/KeyA. The subscription to the other event stays silent.
    ASSERT_EQ(Order(), "aba");
    EXPECT_EQ(log[0].key, kKeyB);
    EXPECT_EQ(log[1].key, kKeyB);
    EXPECT_EQ(log[2].key, kKeyA);
    EXPECT_EQ(log[0].event, events.FindEvent(kCameraCut));
    EXPECT_EQ(log[0].message, &message);
    EXPECT_EQ(log[0].message->value, 42u);

    log.clear();
    // A name that nobody subscribed to and the empty name are both ignored without a call.
    events.Fire(ZYR_SYM("never_used"), &message);
    events.Fire(CSymbol64(), &message);
    EXPECT_TRUE(log.empty());
}

TEST_F(NamedEvents, UnsubscribeRemovesOneKeyOrEveryKey)
{
    auto a = Make("a");
    auto b = Make("b");
    events.Subscribe(kCameraCut, a.get(), kKeyA);
    events.Subscribe(kCameraCut, a.get(), kKeyB);
    events.Subscribe(kCameraCut, b.get(), kKeyA);
    events.Subscribe(kCameraCut, a.get(), kKeyA);
    // Two of the four records match both a and KeyA, the first and the last, and one call removes
    // both. That leaves a/KeyB and b/KeyA.
    events.Unsubscribe(kCameraCut, a.get(), kKeyA);
    EXPECT_EQ(events.FindEvent(kCameraCut)->GetSubscriberCount(), 2u);
    events.Fire(kCameraCut, nullptr);
    std::string order = Order();
    // Sorted because the order of the survivors after a removal is not part of what this test
    // promises.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, "ab");
    // The empty symbol as a key matches whatever key the subscriber used, so a's remaining KeyB
    // record goes too.
    events.Unsubscribe(kCameraCut, a.get(), CSymbol64::kEmpty);
    log.clear();
    events.Fire(kCameraCut, nullptr);
    EXPECT_EQ(Order(), "b");
    // The event stays with the table.
    events.Unsubscribe(kCameraCut, b.get(), CSymbol64::kEmpty);
    EXPECT_NE(events.FindEvent(kCameraCut), nullptr);
}

TEST_F(NamedEvents, ADeadOrReplacedSubscriberIsNotCalled)
{
    auto a = Make("a");
    auto b = Make("b");
    events.Subscribe(kCameraCut, a.get(), kKeyA);
    events.Subscribe(kCameraCut, b.get(), kKeyA);
    const u32 oldTag = a->GetTag();
    // Destroyed without unsubscribing: its record stays in the event, and Fire has to notice that
    // the subscriber is gone.
    a.reset();
    events.Fire(kCameraCut, nullptr);
    EXPECT_EQ(Order(), "b");
    // A newcomer takes the dead subscriber's entry with another serial.
    auto c = Make("c");
    // The rest of the test has a point only if c really reuses the tag. With equal tags, the
    // serial is what tells the newcomer from the dead subscriber.
    ASSERT_EQ(c->GetTag(), oldTag);
    log.clear();
    events.Fire(kCameraCut, nullptr);
    EXPECT_EQ(Order(), "b");
}

TEST_F(NamedEvents, TheEnterExitEventsAreRedirectedByKind)
{
    auto recorder = Make("r");
    const CSymbol64 enter = ZYR_SYM("enter"), exit = ZYR_SYM("exit");
    const CSymbol64 sourceEnter = ZYR_SYM("source_enter"), sourceExit = ZYR_SYM("source_exit");
    // The key is the hash of the subscribed name, so the logged key tells which event finally
    // delivered. The recorder also listens to the enter/exit event itself, which would expose a
    // message that was not redirected.
    for (CSymbol64 name : {enter, exit, sourceEnter, sourceExit, CEventTable::kEnterExitEvent})
        events.Subscribe(name, recorder.get(), name.Value());
    // The first pair serves the enter/exit event and the second pair the source event. Within a
    // pair, mode 0 picks the first name and mode 1 the second.
    SEnterExitEventNames names = {{enter, exit}, {sourceEnter, sourceExit}};
    CPresence subject;
    const struct
    {
        CSymbol64 fired;
        i32 subjectMode;
        bool withSubject;
        // Zero means that no call is expected.
        u64 expectedKey;
    } cases[] = {
        {CEventTable::kEnterExitEvent, 0, true, enter.Value()},
        {CEventTable::kEnterExitEvent, 1, true, exit.Value()},
        {CEventTable::kSourceEnterExitEvent, 0, true, sourceEnter.Value()},
        {CEventTable::kSourceEnterExitEvent, 1, true, sourceExit.Value()},
        {CEventTable::kEnterExitEvent, 0, false, 0},
    };
    for (const auto& c : cases)
    {
        log.clear();
        SEventMessage message;
        // Without a subject the message has kind 0, which selects neither name, so even the
        // recorder subscribed to the fired event hears nothing.
        message.Init(c.withSubject ? &subject : nullptr, &names, nullptr, 0, c.subjectMode);
        events.Fire(c.fired, &message);
        if (c.expectedKey == 0)
        {
            EXPECT_TRUE(log.empty());
            continue;
        }
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].key, c.expectedKey);
    }
    // An empty selected name or a missing data record fires nothing.
    SEnterExitEventNames empty = {{CSymbol64(), exit}, {sourceEnter, sourceExit}};
    SEventMessage message;
    message.Init(&subject, &empty, nullptr, 0);
    log.clear();
    events.Fire(CEventTable::kEnterExitEvent, &message);
    // The subject is still set, so the missing name record alone must stop the dispatch.
    message.data = nullptr;
    events.Fire(CEventTable::kEnterExitEvent, &message);
    EXPECT_TRUE(log.empty());
}

TEST_F(NamedEvents, ARedirectThatNamesARedirectedEventAgainDoesNotLoop)
{
    auto recorder = Make("r");
    events.Subscribe(CEventTable::kEnterExitEvent, recorder.get(), kKeyA);
    // Each name points back at a redirected event, so following redirects repeatedly could go on
    // without end.
    SEnterExitEventNames names = {{CEventTable::kSourceEnterExitEvent, CEventTable::kEnterExitEvent},
                                  {CEventTable::kEnterExitEvent, CEventTable::kEnterExitEvent}};
    CPresence subject;
    SEventMessage message;
    message.Init(&subject, &names, nullptr, 0, 1);
    // Mode 1 selects the enter/exit event itself. It is delivered there once, as an ordinary
    // event, instead of being redirected again.
    events.Fire(CEventTable::kEnterExitEvent, &message);
    EXPECT_EQ(log.size(), 1u);
    message.Init(&subject, &names, nullptr, 0, 0);
    // Mode 0 selects the source event, which has no subscriber. A second redirect would lead back
    // to the recorder and raise the count to 2.
    events.Fire(CEventTable::kEnterExitEvent, &message);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(NamedEvents, SubscriptionsMadeDuringADispatchDoNotDisturbIt)
{
    auto a = Make("a");
    auto b = Make("b");
    std::vector<std::unique_ptr<CRecorder>> newcomers;
    // b was subscribed last and so runs first, which leaves a still to be called when the storage
    // moves. The walk must find a again and must not visit the 40 newcomers.
    b->onMessage = [&]
    {
        // Enough records to move the subscriber storage several times.
        for (int i = 0; i < 40; ++i)
        {
            newcomers.push_back(Make("n"));
            events.Subscribe(kCameraCut, newcomers.back().get(), kKeyA);
        }
    };
    events.Subscribe(kCameraCut, a.get(), kKeyA);
    events.Subscribe(kCameraCut, b.get(), kKeyB);
    events.Fire(kCameraCut, nullptr);
    EXPECT_EQ(Order(), "ba");
    // Cleared so that the second Fire adds no more subscribers: it reaches a, b and the 40
    // newcomers, 42 calls in all.
    b->onMessage = nullptr;
    log.clear();
    events.Fire(kCameraCut, nullptr);
    EXPECT_EQ(log.size(), 42u);
}

TEST_F(NamedEvents, UnsubscribingDuringADispatchNeitherRepeatsNorCallsDroppedSubscribers)
{
    auto a = Make("a");
    auto b = Make("b");
    auto c = Make("c");
    auto d = Make("d");
    for (CRecorder* r : {a.get(), b.get(), c.get(), d.get()})
        events.Subscribe(kCameraCut, r, kKeyA);
    // d runs first: it drops a (not yet called) and itself; c drops b (not yet called).
    d->onMessage = [&]
    {
        events.Unsubscribe(kCameraCut, a.get(), kKeyA);
        events.Unsubscribe(kCameraCut, d.get(), CSymbol64::kEmpty);
    };
    c->onMessage = [&] { events.Unsubscribe(kCameraCut, b.get(), kKeyA); };
    events.Fire(kCameraCut, nullptr);
    // The walk would have been d, c, b, a, but both dropped records were still ahead of it. Only c
    // is left subscribed.
    EXPECT_EQ(Order(), "dc");
    EXPECT_EQ(events.FindEvent(kCameraCut)->GetSubscriberCount(), 1u);
    log.clear();
    events.Fire(kCameraCut, nullptr);
    EXPECT_EQ(Order(), "c");
}

TEST_F(NamedEvents, ANestedDispatchOfTheSameEventKeepsTheOuterWalkIntact)
{
    auto a = Make("a");
    auto b = Make("b");
    auto c = Make("c");
    for (CRecorder* r : {a.get(), b.get(), c.get()})
        events.Subscribe(kCameraCut, r, kKeyA);
    // Set before the inner Fire; otherwise c would fire again from each nested call and never
    // return.
    bool nested = false;
    c->onMessage = [&]
    {
        if (nested)
            return;
        nested = true;
        events.Unsubscribe(kCameraCut, a.get(), kKeyA);
        events.Fire(kCameraCut, nullptr);
    };
    events.Fire(kCameraCut, nullptr);
    // Outer: c, then inside it the nested c, b; outer continues with b; a was dropped.
    EXPECT_EQ(Order(), "ccbb");
    // The record dropped inside the nested dispatch is really gone once the outer walk has ended,
    // leaving b and c.
    EXPECT_EQ(events.FindEvent(kCameraCut)->GetSubscriberCount(), 2u);
}

TEST_F(NamedEvents, EventsComeFromTheDefaultAllocator)
{
    CTestAllocator allocator;
    auto a = Make("a");
    {
        // Makes the test allocator current while the events are created, so any memory they took
        // from the current allocator would show up in its call count.
        CAllocatorScope scope(&allocator);
        events.Subscribe(kCameraCut, a.get(), kKeyA);
        events.Subscribe(kOther, a.get(), kKeyA);
    }
    EXPECT_EQ(allocator.Calls(), 0u);
    CEvent* event = events.FindEvent(kCameraCut);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetAllocator(), GetStandardAllocator(0));
    EXPECT_EQ(event->GetKey(), kCameraCut);
    EXPECT_EQ(event->GetOwner(), &events.GetEvents());
}

// The kind is 0 without a subject, and otherwise the mode plus one: mode 0 gives 1 and mode 1
// gives 2. A null sender leaves both parts of the sender handle at kNoTag.
TEST(NamedEvent, MessageInitFillsSenderSubjectAndKind)
{
    CPresence subject;
    CPresenceTagged sender;
    int data = 0;
    SEventMessage message;
    message.Init(&subject, &data, &sender, 7, 0);
    EXPECT_EQ(message.sender.tag, sender.GetTag());
    EXPECT_EQ(message.subject, &subject);
    EXPECT_EQ(message.data, &data);
    EXPECT_EQ(message.value, 7u);
    EXPECT_EQ(message.kind, 1);
    message.Init(&subject, nullptr, nullptr, 0, 1);
    EXPECT_EQ(message.kind, 2);
    EXPECT_EQ(message.sender.tag, kNoTag);
    EXPECT_EQ(message.sender.serial, kNoTag);
    message.Init(nullptr, nullptr, nullptr, 0, 1);
    EXPECT_EQ(message.kind, 0);
}

TEST(NamedEvent, TypeTestsAndTheProcessTable)
{
    CEvent event;
    const CSymbol64 e = CEvent::kTypeSymbol, k = CKeyT<CSymbol64>::kTypeSymbol, p = CPresence::kTypeSymbol;
    EXPECT_TRUE(event.IsKindOf(e, e));
    EXPECT_TRUE(event.IsKindOf(k, k));
    EXPECT_TRUE(event.IsKindOf(p, p));
    // Both symbols occur in the event's type chain, but a category and a class match only as a
    // pair.
    EXPECT_FALSE(event.IsKindOf(e, k));
    // Depth 0 is the direct base, the keyed type, and depth 1 is CPresence. Past the end of the
    // chain the result is the empty pair, not an error.
    const CSymbol64 expected[][2] = {{k, k}, {p, p}, {CSymbol64(), CSymbol64()}, {CSymbol64(), CSymbol64()}};
    for (u64 depth = 0; depth < 4; ++depth)
    {
        CSymbol64 category, cls;
        event.GetBaseType(&category, &cls, depth);
        EXPECT_EQ(category, expected[depth][0]) << depth;
        EXPECT_EQ(cls, expected[depth][1]) << depth;
    }
    EXPECT_EQ(GetEventTable(), nullptr);
    CEventTable table;
    SetEventTable(&table);
    EXPECT_EQ(GetEventTable(), &table);
    // The table is a local, so the process-wide pointer must be cleared before it goes out of
    // scope.
    SetEventTable(nullptr);
}
} // namespace
