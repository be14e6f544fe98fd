// The configured bounce of an entity off a surface. Settings are read under "<prefix>|bounce|": the approach speed
// h along the normal must reach "threshold[0]"; the bounce aims at a target velocity made of "cur_pct" of the
// current velocity, a slide speed from the tangential speed times "fwd_pct" held within "fwd[0]" and "fwd[1]", a
// normal speed from h times "nrm_pct" held within "nrm[0]" and "nrm[1]", and "up" against gravity; the weight of
// the normal speed between "threshold[0]" and "threshold[1]" blends the current velocity into that target (equal
// thresholds: all or nothing). The change is applied to the root body and told with SQorEntityBounce.
#pragma once

#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CJson;
class CQorServer;
struct SQorEntity;

// Bounces entity at point off a surface whose normal points toward it; the velocity change (zero: no bounce).
CVector3 BounceEntity(CQorServer* server, SQorEntity* entity, const CJson& config, CSymbol64 prefix,
                      const CVector3& point, const CVector3& normal);
} // namespace NZyrEngine
