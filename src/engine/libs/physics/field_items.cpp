#include "physics/field_items.h"

#include "physics/ph_body.h"

namespace NZyrEngine
{
void CPhConstraintEvent::Release()
{
    self.index = kPhNoIndex;
    userValue = 0;
    callback = nullptr;
}

void CPhConstraintEvent::Dispatch(const SPhCustomConstraintRecord& record) const
{
    if (callback == nullptr || (!key.IsEmpty() && key != record.key))
        return;
    if (bodyFilter != kAnyBody)
    {
        const CPhBody* body = PhGetBody(record.body);
        if (body == nullptr || body->constraintFilter != bodyFilter)
            return;
    }
    callback(record, userValue);
}

void CPhForceField::CommitState()
{
    previousCentreA = {params.sphereA.x, params.sphereA.y, params.sphereA.z};
    previousCentreB = {params.sphereB.x, params.sphereB.y, params.sphereB.z};
    previousTransform = transform;
    stateFlags = (stateFlags & ~kStateReset) | kStatePreviousValid;
}

SPhItemHandle CPhForceField::GetAttachedBody() const
{
    if ((attachFlags & kAttachJointA) == 0 && PhGetBody(attachA) != nullptr)
        return attachA;
    if ((attachFlags & kAttachJointB) == 0 && PhGetBody(attachB) != nullptr)
        return attachB;
    return kPhNullHandle;
}
} // namespace NZyrEngine
