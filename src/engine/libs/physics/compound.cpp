#include "physics/compound.h"

#include "physics/ph_body.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
void CPhCompound::Release()
{
    Reset();
    children.Free();
    weldMembers.Free();
    welds.Free();
}

void CPhCompound::Reset()
{
    for (SPhCompoundChild& child : children)
    {
        if (CPhBody* body = PhGetBody(child.item))
        {
            if (body->compound.IsSameItem(self))
            {
                body->compound = kPhNullHandle;
                body->compoundSlot = 0xFFFF;
            }
        }
        else if (CPhCompound* sub = PhGetCompound(child.item))
        {
            if (sub->parentCompound.IsSameItem(self))
            {
                sub->parentCompound = kPhNullHandle;
                sub->parentSlot = 0xFFFF;
            }
        }
    }
    children.Clear();
    weldMembers.Clear();
    welds.Clear();
    minLiveFraction = 0.0f;
    stiffness = 1.0f;
    parentCompound.index = kPhNoIndex;
    parentSlot = 0xFFFF;
    rootBody = kPhNullHandle;
    rootSlot = -1;
    compoundFlags = (compoundFlags & ~kResetMask) | kFlagRemoveIfEmpty;
}

void CPhCompound::ResetChildren(u64 n)
{
    Reset();
    const SPhCompoundChild fresh;
    if (n != 0)
        (void)children.AppendCopies(&fresh, n);
    compoundFlags |= kFlagSettingUp;
}

void CPhCompound::SetRootBody(const SPhItemHandle& body)
{
    rootBody = body;
}

void CPhCompound::SetChild(u64 childSlot, const SPhCompoundChild& entry)
{
    if (childSlot >= children.Count())
        return;
    const bool isRoot = rootBody.index != kPhNoIndex && entry.item.IsSameItem(rootBody);
    if (CPhBody* body = PhGetBody(entry.item))
    {
        body->compound = self;
        body->compoundSlot = static_cast<u16>(childSlot);
        if (isRoot)
            rootSlot = static_cast<i64>(childSlot);
        else if (rootBody.index != kPhNoIndex)
            body->SetEnabledFlag(false);
    }
    else if (CPhCompound* sub = PhGetCompound(entry.item))
    {
        sub->parentCompound = self;
        sub->parentSlot = static_cast<u16>(childSlot);
        if (rootBody.index != kPhNoIndex)
            sub->SetEnabledFlag(false);
    }
    else
        return;
    children[childSlot] = entry;
}

void CPhCompound::SetWelds(const CArray<SPhCompoundWeldMember>& members, const CArray<SPhCompoundWeld>& weldList)
{
    weldMembers.Clear();
    welds.Clear();
    for (const SPhCompoundWeldMember& m : members)
        weldMembers.Add(m);
    for (const SPhCompoundWeld& w : weldList)
        welds.Add(w);
    compoundFlags |= kFlagWelded;
}

void CPhCompound::FinishSetup()
{
    compoundFlags &= ~(kFlagSettingUp | kFlagAsleep);
}

CPhCompound* CPhCompound::GetRoot()
{
    CPhCompound* at = this;
    const CPhZone* zone = GetZone();
    const u32 limit = zone != nullptr ? zone->compounds.GetUsedCount() : 0;
    for (u32 steps = 0; steps <= limit; ++steps)
    {
        CPhCompound* up = PhGetCompound(at->parentCompound);
        if (up == nullptr || up == this)
            return at;
        at = up;
    }
    return at;
}

bool CPhCompound::HasKinematicBody(u64 childSlot) const
{
    if (childSlot >= children.Count() || !children[childSlot].IsLive())
        return false;
    if (const CPhBody* body = PhGetBody(children[childSlot].item))
        return body->IsKinematic();
    if (const CPhCompound* sub = PhGetCompound(children[childSlot].item))
        for (u64 i = 0; i < sub->children.Count(); ++i)
            if (sub->HasKinematicBody(i))
                return true;
    return false;
}
} // namespace NZyrEngine
