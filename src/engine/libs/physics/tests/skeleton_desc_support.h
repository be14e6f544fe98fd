#pragma once

// Skeleton descriptor records built in code, for tests and benchmarks.
#include "physics/item_descriptors.h"
#include "physics/ph_records.h"

namespace NZyrEngine
{
// A joint descriptor at origin (skeleton rest space) with a parent, a body slot and an attachment range; no
// limits below pi, no drive, no blends.
inline SPhJointDesc MakeJointDesc(u32 parent, u32 firstAttachment, u32 attachmentCount, const CVector3& origin)
{
    SPhJointDesc d{};
    d.parentIndex = parent;
    d.blendJoint = kPhDescNone;
    d.bodySlot = kPhDescNone;
    d.firstAttachment = firstAttachment;
    d.attachmentCount = attachmentCount;
    d.bindTransform = CTransform();
    d.bindTransform.translation = origin;
    d.bodyTransform = CTransform();
    d.parentLimitFrame = kQuatIdentity;
    d.childLimitFrame = kQuatIdentity;
    d.limitX = d.limitY = d.limitZ = 4.0f;
    return d;
}

inline SPhJointAttachment MakeAttachment(u32 slot, const CVector3& point, u32 first = 0, u32 count = 0)
{
    SPhJointAttachment a{};
    a.bodySlot = slot;
    a.point = point;
    a.first = first;
    a.count = count;
    return a;
}
} // namespace NZyrEngine
