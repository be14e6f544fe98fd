// The cone blast of the shotgun power: every entity whose bounding sphere reaches into the truncated cone in front
// of the shooter takes the "shotgun" damage tables, stronger the nearer it is (the falloff blend), pushed up,
// along the horizontal aim and away from the cone's apex.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;
struct CPhBody;

struct SQorConeBlastVisitor
{
    CQorServer* server = nullptr;
    u64 shooterId = ~0ull;
    CVector3 origin = {0.0f, 0.0f, 0.0f};
    // Unit aim.
    CVector3 axis = {0.0f, 0.0f, 1.0f};
    f32 apexOffset = 0.0f;
    f32 nearDistance = 0.0f;
    f32 farDistance = 0.0f;
    // Full opening angle (radians) and the falloff blend's centre.
    f32 angle = 0.0f;
    f32 falloffCentre = 0.0f;
    u64 foes = 0;
};

// The visitor of the cone's box query.
void QorVisitConeBlast(void* visitor, CPhBody* body, u16 part);
} // namespace NZyrEngine
