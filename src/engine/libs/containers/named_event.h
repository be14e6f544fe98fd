#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/key_array.h"
#include "containers/presence_tagged.h"

namespace NZyrEngine
{
// One subscription of a named event: the subscriber's tag pair and the key it chose.
struct SEventSubscriber
{
    SPresenceHandle handle;
    u64 key;
};

// The message a sender fires; subscribers get it unchanged.
struct SEventMessage
{
    SPresenceHandle sender;
    CPresence* subject = nullptr;
    void* data = nullptr;
    u64 value = 0;
    i32 kind = 0;

    // Fills the message: sender's tag pair (kNoTag twice without a sender); kind 0 without a subject, else 1, or
    // 2 when the subject's mode field (subjectMode, read by the caller that knows the subject's class) is 1.
    void Init(CPresence* subjectObject, void* eventData, const CPresenceTagged* senderPresence, u64 eventValue,
              i32 subjectMode = 0);
};

// Data record of the two redirected events: kind 1 of the message selects the first name of a pair, kind 2 the
// second. The first pair serves "EnterExitEvent", the second "ZyrSourceEnterExitEvent".
struct SEnterExitEventNames
{
    CSymbol64 enterExit[2];
    CSymbol64 sourceEnterExit[2];
};

// A named event: a keyed presence whose key is the event's name symbol and
// which records its subscribers by tag, so that a subscriber that dies
// without unsubscribing is skipped instead of called.
class CEvent : public CKeyT<CSymbol64>
{
public:
    static constexpr CSymbol64 kTypeSymbol = ZYR_SYM("CEvent");

    // An event without subscribers; the subscriber records come from the current allocator.
    explicit CEvent(const CPresenceInit& init = GetInit());
    ~CEvent() override;

    // True for (CEvent, CEvent), else as CKeyT<CSymbol64> answers.
    bool IsKindOf(CSymbol64 category, CSymbol64 cls) const override;
    // Depth 0 gives (CKeyT<T>, CKeyT<T>); deeper levels ask CKeyT<CSymbol64>.
    void GetBaseType(CSymbol64* category, CSymbol64* cls, u64 depth) const override;

    // The type record of CEvent, made on first use.
    static const CPresenceInit& GetInit();
    // The class's own IsKindOf test, without an object.
    static bool IsKindOfType(CSymbol64 category, CSymbol64 cls);
    // The class's own GetBaseType, without an object.
    static void GetBaseTypeOf(CSymbol64* category, CSymbol64* cls, u64 depth);

    // Records subscriber with key; a subscriber may appear more than once. One without a tag is not recorded.
    void Subscribe(const CPresenceTagged* subscriber, u64 key);
    // Drops subscriber's records whose key is key, or all of them for the empty key; order is not kept.
    void Unsubscribe(const CPresenceTagged* subscriber, u64 key);
    // Calls HandleMessage of every live subscriber, from the last record to the first. Subscriptions made by the
    // handlers take part from the next dispatch on; records they drop are not called any more.
    void Dispatch(const SEventMessage* message);

    // Subscriber records, those dropped during a dispatch included until it ends.
    u64 GetSubscriberCount() const { return m_subscribers.Count(); }
    // Subscriber record index; a record dropped during a dispatch has the tag kNoTag.
    const SEventSubscriber& GetSubscriber(u64 index) const { return m_subscribers[index]; }

private:
    // Removes the records dropped during a dispatch.
    void Compact();

    CArray<SEventSubscriber> m_subscribers;
    u32 m_dispatchDepth = 0;
    bool m_hasDroppedRecords = false;
};

// The process-wide table of named events, made on first use of each name.
class CEventTable
{
public:
    static constexpr CSymbol64 kEnterExitEvent = ZYR_SYM("EnterExitEvent");
    static constexpr CSymbol64 kSourceEnterExitEvent = ZYR_SYM("ZyrSourceEnterExitEvent");

    CEventTable() = default;
    CEventTable(const CEventTable&) = delete;
    CEventTable& operator=(const CEventTable&) = delete;

    // The event of name, made with the process's default allocator when absent; null for the empty name or when
    // it cannot be made.
    CEvent* GetOrCreateEvent(CSymbol64 name);
    // The event of name, null when none was made.
    CEvent* FindEvent(CSymbol64 name);
    // Subscribes subscriber with key to the event of name, making the event; nothing for the empty name or null.
    void Subscribe(CSymbol64 name, const CPresenceTagged* subscriber, u64 key);
    // Unsubscribes as CEvent::Unsubscribe; nothing for the empty name, null, or a name without an event.
    void Unsubscribe(CSymbol64 name, const CPresenceTagged* subscriber, u64 key);
    // Dispatches message to the event of name; the two enter/exit names are redirected once through the
    // message's SEnterExitEventNames by its kind.
    void Fire(CSymbol64 name, const SEventMessage* message);

    // The table's events, ascending by name.
    const CKeyArray& GetEvents() const { return m_events; }

private:
    CKeyArray m_events;
};

// The process's event table, null unless the engine set one.
CEventTable* GetEventTable();
// Makes table the process's event table (null to clear).
void SetEventTable(CEventTable* table);
} // namespace NZyrEngine
