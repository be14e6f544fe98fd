// Setting a body's rigid motion particle by particle.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct CPhBody;

// Every particle's velocity becomes V + (W x r without its part along the unit axis n) + keep x its residual (its
// velocity less the body's current rigid motion), r being the particle's offset from the centre; the body's linear
// velocity becomes V.
void QorSetRigidMotion(CPhBody* body, const CVector3& V, const CVector3& W, const CVector3& n, f32 keep);
} // namespace NZyrEngine
