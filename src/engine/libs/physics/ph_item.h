#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "nodes/physics_node_link.h"

namespace NZyrEngine
{
class CPhZone;
struct CPhBody;
struct CPhCompound;
struct CPhContact;
struct CPhRegionEvent;
struct CPhConstraintEvent;
struct CPhForceField;
struct CPhScript;
struct CPhSkeleton;
struct CPhPinConstraint;
struct CPhInternalConstraints;

// Item-kind symbols: the run-time type of every item record and of the handles that name it.
inline constexpr CSymbol64 kPhKindItem = ZYR_SYM("physics|cphitem");
inline constexpr CSymbol64 kPhKindZone = ZYR_SYM("physics|cphzone");
inline constexpr CSymbol64 kPhKindBody = ZYR_SYM("physics|cphbody");
inline constexpr CSymbol64 kPhKindCompound = ZYR_SYM("physics|cphcompound");
inline constexpr CSymbol64 kPhKindContact = ZYR_SYM("physics|cphcontact");
inline constexpr CSymbol64 kPhKindRegionEvent = ZYR_SYM("physics|cphregionevent");
inline constexpr CSymbol64 kPhKindConstraintEvent = ZYR_SYM("physics|cphconstraintevent");
inline constexpr CSymbol64 kPhKindForceField = ZYR_SYM("physics|cphforcefield");
inline constexpr CSymbol64 kPhKindScript = ZYR_SYM("physics|cphscript");
inline constexpr CSymbol64 kPhKindSkeleton = ZYR_SYM("physics|cphskeleton");
inline constexpr CSymbol64 kPhKindPinConstraint = ZYR_SYM("physics|cphpinconstraint");
inline constexpr CSymbol64 kPhKindInternalConstraints = ZYR_SYM("physics|cphinternalconstraints");
inline constexpr CSymbol64 kPhKindDistanceConstraints = ZYR_SYM("physics|cphdistanceconstraints");
inline constexpr CSymbol64 kPhKindShapeConstraints = ZYR_SYM("physics|cphshapeconstraints");
inline constexpr CSymbol64 kPhKindPressureConstraints = ZYR_SYM("physics|cphpressureconstraints");

// The handle that names nothing: empty kind, no index, no zone, serial 0.
inline constexpr SPhItemHandle kPhNullHandle = {CSymbol64(), kPhNoIndex, kPhNoIndex, 0, kPhNoIndex};

// The header that opens every item record of the physics world, zones
// included. A slot is free while self.index is kPhNoIndex (nextFree then links
// the pool's free list), in use while self.index names the slot, and being
// destroyed while kFlagDestroying is set. Records are moved with byte copies
// when their pool grows, so no record points into itself.
struct CPhItem
{
    // Header flag bits; the other bits belong to the kind.
    static constexpr u32 kFlagEnabled = 1u << 0;
    static constexpr u32 kFlagDestroying = 1u << 1;

    SPhItemHandle self = kPhNullHandle;
    SPhItemHandle parent = kPhNullHandle;
    u32 nextFree = kPhNoIndex;
    u32 flags = kFlagEnabled;

    // Writes a fresh header for a record of kind: no slot yet, no parent, enabled.
    void InitHeader(CSymbol64 kind)
    {
        self = kPhNullHandle;
        self.kind = kind;
        parent = kPhNullHandle;
        nextFree = kPhNoIndex;
        flags = kFlagEnabled;
    }
    // True when the record is in use, enabled, and every item up its parent chain resolves and is active.
    bool IsActive() const;
    // Sets (true) or clears (false) the enabled bit.
    void SetEnabledFlag(bool enabled) { flags = enabled ? (flags | kFlagEnabled) : (flags & ~kFlagEnabled); }
    // True while the enabled bit is set.
    bool IsEnabled() const { return (flags & kFlagEnabled) != 0; }
    // The zone in slot self.zone of the current world, null when that slot holds no live zone.
    CPhZone* GetZone() const;
};
static_assert(sizeof(CPhItem) == 56);

// Handle resolution in the current world. Each answers null for the null
// handle, a handle whose zone or index is out of range, a free slot and a slot
// reused by a newer item (serial mismatch). Pointers stay valid only until the
// next creation in the same pool. The kind-specific lookups ignore h.kind.
CPhZone* PhGetZone(const SPhItemHandle& h);
CPhBody* PhGetBody(const SPhItemHandle& h);
CPhCompound* PhGetCompound(const SPhItemHandle& h);
CPhContact* PhGetContact(const SPhItemHandle& h);
CPhRegionEvent* PhGetRegionEvent(const SPhItemHandle& h);
CPhConstraintEvent* PhGetConstraintEvent(const SPhItemHandle& h);
CPhForceField* PhGetForceField(const SPhItemHandle& h);
CPhScript* PhGetScript(const SPhItemHandle& h);
CPhSkeleton* PhGetSkeleton(const SPhItemHandle& h);
CPhPinConstraint* PhGetPinConstraint(const SPhItemHandle& h);
// The distance, shape or pressure constraint set of h, tried in that order.
CPhInternalConstraints* PhGetConstraintSet(const SPhItemHandle& h);
// The header of any item, dispatched on h.kind (unknown kinds try the constraint sets).
CPhItem* PhGetItem(const SPhItemHandle& h);
} // namespace NZyrEngine
