/*
 * Gives the event records their Dyn descriptors and raises the event for an archive that is about
 * to unload. The descriptors form a chain from ArchiveUnloading through Event to DynStruct, each a
 * function-local static, and MatchChildType hands its question up that chain to the structure
 * descriptor. RaiseArchiveUnloadingEvent wraps the symbol in a record and fires it through the
 * event table.
 */
#include "archive/archive_events.h"

#include "archive/archive_loader.h"
#include "containers/named_event.h"

namespace NZyrEngine
{
const CDynStruct::CDef* GetEventStructDef()
{
    static const CDynStruct::CDef def(ZYR_SYM("CDynStruct"), ZYR_SYM("DynStruct"));
    return &def;
}

CEventData::CDef::CDef() : CDynStruct::CDef(ZYR_SYM("CEventData"), ZYR_SYM("Event")) {}

const CDynBase::CDef* CEventData::CDef::GetParentDef() const
{
    return GetEventStructDef();
}

int CEventData::CDef::MatchChildType(u64 index, CSymbol64 typeNameSym) const
{
    return GetEventStructDef()->MatchChildType(index, typeNameSym);
}

const CEventData::CDef* CEventData::GetDef()
{
    static const CDef def;
    return &def;
}

CArchiveUnloadingEventData::CDef::CDef()
    : CEventData::CDef(ZYR_SYM("CArchiveUnloadingEventData"), ZYR_SYM("ArchiveUnloading"))
{
}

const CDynBase::CDef* CArchiveUnloadingEventData::CDef::GetParentDef() const
{
    return CEventData::GetDef();
}

int CArchiveUnloadingEventData::CDef::MatchChildType(u64 index, CSymbol64 typeNameSym) const
{
    return CEventData::GetDef()->MatchChildType(index, typeNameSym);
}

const CArchiveUnloadingEventData::CDef* CArchiveUnloadingEventData::GetDef()
{
    static const CDef def;
    return &def;
}

void RaiseArchiveUnloadingEvent(CSymbol64 archive)
{
    CEventTable* table = GetEventTable();
    if (table == nullptr)
        return;
    // The record and the message live in this stack frame, so the pointers handed to Fire are good
    // only until this function returns.
    CArchiveUnloadingEventData data(archive);
    SEventMessage message;
    message.Init(nullptr, &data, nullptr, 0);
    table->Fire(kArchiveUnloadingEvent, &message);
}
} // namespace NZyrEngine
