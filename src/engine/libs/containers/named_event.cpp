/*
 * Delivers messages to subscribers by event name. Fire picks the event, and Dispatch resolves each
 * recorded handle through the presence registry before calling HandleMessage, so no subscriber
 * pointer is kept. Handlers may subscribe, unsubscribe or fire again while a dispatch runs: a
 * depth counter postpones the removal of records until the outermost dispatch has ended.
 */
#include "containers/named_event.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
constinit std::atomic<CEventTable*> g_eventTable{nullptr};
} // namespace

void SEventMessage::Init(CPresence* subjectObject, void* eventData, const CPresenceTagged* senderPresence,
                         u64 eventValue, i32 subjectMode)
{
    sender = senderPresence != nullptr ? senderPresence->GetHandle() : SPresenceHandle{};
    subject = subjectObject;
    data = eventData;
    value = eventValue;
    kind = subjectObject == nullptr ? 0 : (subjectMode == 1 ? 2 : 1);
}

CEvent::CEvent(const CPresenceInit& init) : CKeyT<CSymbol64>(init), m_subscribers(1) {}

CEvent::~CEvent()
{
    m_subscribers.Free();
}

bool CEvent::IsKindOf(CSymbol64 category, CSymbol64 cls) const
{
    return IsKindOfType(category, cls);
}

void CEvent::GetBaseType(CSymbol64* category, CSymbol64* cls, u64 depth) const
{
    GetBaseTypeOf(category, cls, depth);
}

const CPresenceInit& CEvent::GetInit()
{
    static const CPresenceInit init(kTypeSymbol, kTypeSymbol);
    return init;
}

bool CEvent::IsKindOfType(CSymbol64 category, CSymbol64 cls)
{
    return (category == kTypeSymbol && cls == kTypeSymbol) || CKeyT<CSymbol64>::IsKindOfType(category, cls);
}

void CEvent::GetBaseTypeOf(CSymbol64* category, CSymbol64* cls, u64 depth)
{
    if (depth == 0)
    {
        *category = CKeyT<CSymbol64>::kTypeSymbol;
        *cls = CKeyT<CSymbol64>::kTypeSymbol;
        return;
    }
    // This class uses up one level, so depth 1 here is depth 0 of the base.
    CKeyT<CSymbol64>::GetBaseTypeOf(category, cls, depth - 1);
}

void CEvent::Subscribe(const CPresenceTagged* subscriber, u64 key)
{
    // kNoTag also marks dropped records, so a record with that tag would never be delivered and
    // could be swept away by Compact.
    if (subscriber == nullptr || subscriber->GetTag() == kNoTag)
        return;
    const SEventSubscriber record = {subscriber->GetHandle(), key};
    m_subscribers.Add(record);
}

void CEvent::Unsubscribe(const CPresenceTagged* subscriber, u64 key)
{
    if (subscriber == nullptr || subscriber->GetTag() == kNoTag)
        return;
    const SPresenceHandle handle = subscriber->GetHandle();
    u64 i = 0;
    while (i < m_subscribers.Count())
    {
        SEventSubscriber& record = m_subscribers[i];
        // Tag and serial must both agree; a record with the same tag but another serial stays.
        const bool matches = record.handle.tag == handle.tag && record.handle.serial == handle.serial &&
                             (key == CSymbol64::kEmpty || record.key == key);
        if (!matches)
        {
            ++i;
            continue;
        }
        if (m_dispatchDepth != 0)
        {
            // A dispatch walks the records by index: drop the record in place and compact when it ends.
            record.handle = SPresenceHandle{};
            m_hasDroppedRecords = true;
            ++i;
        }
        else
        {
            // The index stays where it is, because the record that now fills this place has not
            // been tested yet.
            m_subscribers.RemoveSwap(i);
        }
    }
}

void CEvent::Dispatch(const SEventMessage* message)
{
    CPresenceReg* table = GetPresenceReg();
    // A handler that fires this event again enters here at depth 2 and leaves at depth 1, so only
    // the outer call compacts. Compacting in the inner one would move records under the outer
    // loop's index.
    ++m_dispatchDepth;
    // Records appended by the handlers lie past this count; dropped ones keep their place until the end.
    for (u64 i = m_subscribers.Count(); i-- > 0;)
    {
        // A copy: a handler's subscription may move the records.
        const SEventSubscriber record = m_subscribers[i];
        // Read from the array at each step, so a record dropped by an earlier handler of this same
        // dispatch is skipped.
        if (record.handle.tag == kNoTag || table == nullptr)
            continue;
        if (CPresenceTagged* presence = table->Resolve(record.handle); presence != nullptr)
            presence->HandleMessage(this, message, record.key);
    }
    if (--m_dispatchDepth == 0 && m_hasDroppedRecords)
        Compact();
}

void CEvent::Compact()
{
    m_hasDroppedRecords = false;
    u64 i = 0;
    while (i < m_subscribers.Count())
    {
        if (m_subscribers[i].handle.tag == kNoTag)
            m_subscribers.RemoveSwap(i);
        else
            ++i;
    }
}

CEvent* CEventTable::GetOrCreateEvent(CSymbol64 name)
{
    if (name.IsEmpty() || GetAllocatorSet() == nullptr)
        return nullptr;
    CAllocator* allocator = GetStandardAllocator(0);
    if (allocator == nullptr)
        return nullptr;
    // Makes this allocator current while the event is built, so its subscriber records do not
    // depend on whichever allocator the calling thread was using.
    CAllocatorScope scope(allocator);
    return m_events.GetOrCreate<CEvent>(name);
}

CEvent* CEventTable::FindEvent(CSymbol64 name)
{
    const i64 index = m_events.Find(name);
    // The cast holds because GetOrCreateEvent is the one place that fills m_events, and it creates
    // CEvent objects.
    return index >= 0 ? static_cast<CEvent*>(m_events[static_cast<u64>(index)]) : nullptr;
}

void CEventTable::Subscribe(CSymbol64 name, const CPresenceTagged* subscriber, u64 key)
{
    if (name.IsEmpty() || subscriber == nullptr)
        return;
    if (CEvent* event = GetOrCreateEvent(name); event != nullptr)
        event->Subscribe(subscriber, key);
}

void CEventTable::Unsubscribe(CSymbol64 name, const CPresenceTagged* subscriber, u64 key)
{
    if (name.IsEmpty() || subscriber == nullptr)
        return;
    // Looks up without creating, so unsubscribing from an unknown name leaves the table as it was;
    // Fire does the same.
    if (CEvent* event = FindEvent(name); event != nullptr)
        event->Unsubscribe(subscriber, key);
}

void CEventTable::Fire(CSymbol64 name, const SEventMessage* message)
{
    if (name.IsEmpty())
        return;
    if (name == kEnterExitEvent || name == kSourceEnterExitEvent)
    {
        // Redirected once only: a data record that names a redirected event again cannot loop.
        if (message == nullptr || message->data == nullptr || (message->kind != 1 && message->kind != 2))
            return;
        // The event name alone decides how data is read, so whoever fires one of these two names
        // must pass an SEnterExitEventNames record.
        const auto* names = static_cast<const SEnterExitEventNames*>(message->data);
        const CSymbol64* pair = name == kEnterExitEvent ? names->enterExit : names->sourceEnterExit;
        // Kind 1 takes entry 0 and kind 2 entry 1; the check above keeps other kinds, such as 0,
        // from indexing outside the pair.
        name = pair[message->kind - 1];
        if (name.IsEmpty())
            return;
    }
    if (CEvent* event = FindEvent(name); event != nullptr)
        event->Dispatch(message);
}

CEventTable* GetEventTable()
{
    // Pairs with the release store in SetEventTable: a thread that sees the pointer also sees the
    // table as it was built before being set.
    return g_eventTable.load(std::memory_order_acquire);
}

void SetEventTable(CEventTable* table)
{
    g_eventTable.store(table, std::memory_order_release);
}
} // namespace NZyrEngine
