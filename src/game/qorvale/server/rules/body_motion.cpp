// Setting a body's rigid motion.
#include "game/qorvale/server/rules/body_motion.h"

#include "physics/ph_body.h"

namespace NZyrEngine
{
// Splits each particle's velocity into the body's old rigid motion and a residual, then rebuilds
// it from the new motion; keep = 0 drops the residual, 1 retains it whole.
void QorSetRigidMotion(CPhBody* body, const CVector3& V, const CVector3& W, const CVector3& n, f32 keep)
{
    // Read before the loop, which overwrites the particle velocities.
    const CVector3 spin = body->GetAngularVelocity();
    const CVector3 linear = body->linearVelocity;
    // The shorter array sets the limit, so neither is indexed past its end.
    const u64 count = body->positions.Count() < body->velocities.Count() ? body->positions.Count()
                                                                          : body->velocities.Count();
    for (u64 i = 0; i < count; ++i)
    {
        const CVector3 r = body->positions[i] - body->centre;
        const CVector3 residual = body->velocities[i] - linear - Cross(spin, r);
        const CVector3 w = Cross(W, r);
        body->velocities[i] = residual * keep + (w - n * Dot(n, w)) + V;
    }
    body->StoreLinearVelocity(V);
}
} // namespace NZyrEngine
