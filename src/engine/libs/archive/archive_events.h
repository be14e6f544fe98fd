#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "io/dyn_def.h"

namespace NZyrEngine
{
// The base of the records that named events carry: two symbols that name the
// event's origin, both the empty symbol unless a raiser sets them.
class CEventData
{
public:
    // The Dyn descriptor of event records ("CEventData", "Event"); its parent is the structure descriptor.
    class CDef : public CDynStruct::CDef
    {
    public:
        CDef();
        // The structure descriptor ("CDynStruct", "DynStruct").
        const CDynBase::CDef* GetParentDef() const override;
        // Forwards the match to the structure descriptor.
        int MatchChildType(u64 index, CSymbol64 typeNameSym) const override;

    protected:
        CDef(CSymbol64 classSym, CSymbol64 typeNameSym) : CDynStruct::CDef(classSym, typeNameSym) {}
    };

    // The descriptor, made on first use.
    static const CDef* GetDef();

    CSymbol64 source;
    CSymbol64 target;
};

// The record of the event "ArchiveUnloading": the symbol of the archive that is about to unload.
class CArchiveUnloadingEventData : public CEventData
{
public:
    // The Dyn descriptor ("CArchiveUnloadingEventData", "ArchiveUnloading"); its parent is CEventData's.
    class CDef : public CEventData::CDef
    {
    public:
        CDef();
        // CEventData's descriptor.
        const CDynBase::CDef* GetParentDef() const override;
        // Forwards the match to CEventData's descriptor.
        int MatchChildType(u64 index, CSymbol64 typeNameSym) const override;
    };

    // The descriptor, made on first use.
    static const CDef* GetDef();

    // A record for archive, its two base symbols empty.
    explicit CArchiveUnloadingEventData(CSymbol64 unloading) : archive(unloading) {}

    CSymbol64 archive;
};

// The structure descriptor that event records refine ("CDynStruct", "DynStruct"), made on first use.
const CDynStruct::CDef* GetEventStructDef();

// Raises "ArchiveUnloading" for archive through the process's event table, without a sender; nothing without a
// table.
void RaiseArchiveUnloadingEvent(CSymbol64 archive);
} // namespace NZyrEngine
