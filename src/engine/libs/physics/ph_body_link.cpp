/*
 * Carries the scene's calls over to a body record that is looked up afresh each time. Bind must
 * come first; until then, as with a handle that no longer resolves, getters return a neutral value
 * such as zero, identity, false or -1, and setters do nothing. Most calls read or write the record
 * directly or hand over to the body's own methods. Teleport also makes the bound world current
 * while it runs.
 */
#include "physics/ph_body_link.h"

#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_world_link.h"
#include "physics/ph_zone.h"
#include "physics/shape_constraints.h"

namespace NZyrEngine
{
namespace
{
// Makes world current for the body operations that reach their zone through the current world, unless it already
// is (the usual case: the scene's world is the current one, and nothing global is written from the scene's jobs).
class CCurrentWorld
{
public:
    // m_swap is worked out from m_previous, which is set first because it is declared first; keep
    // the two members in that order.
    explicit CCurrentWorld(CPhWorld* world) : m_previous(GetCurrentPhWorld()), m_swap(m_previous != world)
    {
        if (m_swap)
            SetCurrentPhWorld(world);
    }
    ~CCurrentWorld()
    {
        if (m_swap)
            SetCurrentPhWorld(m_previous);
    }
    // A copy would put the previous world back a second time, perhaps after another had been made
    // current.
    CCurrentWorld(const CCurrentWorld&) = delete;
    CCurrentWorld& operator=(const CCurrentWorld&) = delete;

private:
    CPhWorld* m_previous;
    bool m_swap;
};

const CVector3 kZero = {0.0f, 0.0f, 0.0f};
const CVector4 kIdentity = {0.0f, 0.0f, 0.0f, 1.0f};
} // namespace

void CPhBodyLink::Bind(CPhWorld* world, CPhWorldLink* link, const SPhItemHandle& handle)
{
    m_world = world;
    m_link = link;
    m_handle = handle;
}

// The pointer is good only for the call at hand, because a growing pool moves its records; callers
// must not store it.
CPhBody* CPhBodyLink::Body() const
{
    if (m_world == nullptr || m_handle.kind != kPhKindBody)
        return nullptr;
    CPhZone* zone = m_world->GetZoneAt(m_handle.zone);
    return zone != nullptr ? zone->bodies.Resolve(m_handle) : nullptr;
}

bool CPhBodyLink::IsEnabled() const
{
    const CPhBody* body = Body();
    return body != nullptr && body->IsEnabled();
}

bool CPhBodyLink::IsFixed() const
{
    const CPhBody* body = Body();
    return body != nullptr && body->IsFixed();
}

bool CPhBodyLink::IsAsleep() const
{
    const CPhBody* body = Body();
    return body != nullptr && body->IsAsleep();
}

bool CPhBodyLink::IsVelocityDriven() const
{
    const CPhBody* body = Body();
    return body != nullptr && (body->params.stateFlags & CPhBody::kStateFluidForces) != 0;
}

IScenePhysicsZone* CPhBodyLink::GetZone()
{
    if (Body() == nullptr || m_link == nullptr)
        return nullptr;
    // m_world needs no check of its own here, because Body() returns null without a world.
    const CPhZone* zone = m_world->GetZoneAt(m_handle.zone);
    return zone != nullptr ? m_link->GetZone(zone->self) : nullptr;
}

i32 CPhBodyLink::GetAnchorParticle() const
{
    const CPhBody* body = Body();
    // The record's index has a wider range than i32, so values that would not survive the cast are
    // reported as -1, as are negative ones.
    if (body == nullptr || body->anchorParticle < 0 || body->anchorParticle > 0x7FFFFFFF)
        return -1;
    return static_cast<i32>(body->anchorParticle);
}

CVector3 CPhBodyLink::GetAnchorOffset() const
{
    const CPhBody* body = Body();
    return body != nullptr ? body->driveOffset : kZero;
}

void CPhBodyLink::SetAnchorOffset(const CVector3& offset)
{
    if (CPhBody* body = Body())
        body->driveOffset = offset;
}

u32 CPhBodyLink::GetParticleCount() const
{
    const CPhBody* body = Body();
    return body != nullptr ? body->GetParticleCount() : 0;
}

CVector3 CPhBodyLink::GetParticlePosition(u32 i) const
{
    const CPhBody* body = Body();
    return body != nullptr && i < body->GetParticleCount() ? body->positions[i] : kZero;
}

CVector3 CPhBodyLink::GetOrigin() const
{
    const CPhBody* body = Body();
    return body != nullptr ? body->GetOrigin() : kZero;
}

void CPhBodyLink::Touch()
{
    if (CPhBody* body = Body())
        body->MarkTouched();
}

void CPhBodyLink::Teleport(const CVector3& offset, u32 wake, u32 collapseSweep, u32 flag)
{
    // Must be set up before the body is moved and last until the end of the function, when its
    // destructor puts the previous world back.
    CCurrentWorld current(m_world);
    if (CPhBody* body = Body())
        body->Teleport(offset, wake != 0, collapseSweep != 0, flag != 0);
}

CVector4 CPhBodyLink::GetOrientation() const
{
    const CPhBody* body = Body();
    return body != nullptr ? body->placementOrientation : kIdentity;
}

// The correction is measured from the fitted orientation, not from the last placement. If the fit
// stands at 30 degrees about an axis and q at 50 about the same axis, the correction is 20.
// GetOrientation returns q at once, while GetShapeFitRotation still gives the old fit.
void CPhBodyLink::SetOrientation(const CVector4& q)
{
    CPhBody* body = Body();
    if (body == nullptr)
        return;
    CVector4 correction;
    // The conjugate stands in for the inverse, which holds for unit quaternions only; normalizing
    // afterwards removes rounding drift from the product.
    QuatMultiply(&correction, q, QuatConjugate(body->orientation));
    QuatNormalize(&correction);
    body->driveRotation = correction;
    body->MarkTouched();
    body->placementOrientation = q;
}

CVector4 CPhBodyLink::GetShapeFitRotation() const
{
    const CPhBody* body = Body();
    return body != nullptr ? body->orientation : kIdentity;
}

f32 CPhBodyLink::GetShapeStiffness() const
{
    const CPhBody* body = Body();
    return body != nullptr ? body->GetShapeStiffness() : 0.0f;
}

f32 CPhBodyLink::GetSecondStiffness() const
{
    const CPhBody* body = Body();
    // Bodies without a second shape set report 0. The zone is used below without a null check
    // because Body() has just resolved the handle through it.
    if (body == nullptr || body->shapeSet1 == kPhNoIndex)
        return 0.0f;
    CPhZone* zone = m_world->GetZoneAt(m_handle.zone);
    return body->shapeSet1 < zone->shapeConstraints.GetUsedCount() ? zone->shapeConstraints.At(body->shapeSet1)->stiffness
                                                           : 0.0f;
}

CVector3 CPhBodyLink::GetLinearVelocity() const
{
    const CPhBody* body = Body();
    return body != nullptr ? body->linearVelocity : kZero;
}

CVector3 CPhBodyLink::GetAngularVelocity() const
{
    const CPhBody* body = Body();
    return body != nullptr ? body->GetAngularVelocity() : kZero;
}

void CPhBodyLink::SetLinearVelocity(const CVector3& velocity)
{
    // Passes on the difference: a body moving at (2, 0, 0) and asked for (5, 0, 0) is given (3, 0,
    // 0).
    if (CPhBody* body = Body())
        body->AddLinearVelocity(velocity - body->linearVelocity, false);
}

void CPhBodyLink::SetAngularVelocity(const CVector3& velocity)
{
    // Unlike the linear setter, this hands over the wanted velocity itself and leaves working out
    // the change to the body.
    if (CPhBody* body = Body())
        body->SetAngularVelocity(velocity);
}

void CPhBodyLink::AddLinearVelocity(const CVector3& delta)
{
    if (CPhBody* body = Body())
        body->AddLinearVelocity(delta, false);
}

void CPhBodyLink::AddAngularVelocity(const CVector3& delta)
{
    if (CPhBody* body = Body())
        body->AddAngularVelocity(delta);
}

void CPhBodyLink::SetTimeFactor(f32 factor)
{
    // Written straight to the parameters; unlike SetOrientation, it does not mark the body
    // touched.
    if (CPhBody* body = Body())
        body->params.timeScale = factor;
}
} // namespace NZyrEngine
