#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct CPhBody;
struct SQorEnvironment;

// Moves every particle p of body with n . p - d < 0 onto the plane (n, d); the others stay.
void ProjectBodyAbovePlane(CPhBody* body, const CVector3& n, f32 d);
// Switches body's platform-follow mode (bit 21 of its behaviour flags), keeping in bit 22 whether its zone
// constraint was on before, which switching off gives back.
void SetBodyPlatformFollow(CPhBody* body, bool on);
// Adds to out (3x3, row-major) the inertia about point of every rider of the platform: player forms in contact
// whose root body is simulated, by their mass (capped at 100,000).
void AddRiderInertia(SQorEnvironment* environment, const CVector3& point, f64* out);
// The configuration path of a throw's animation.
CSymbol64 GetThrowAnimSymbol(bool onGround, bool targetIsPlayer, bool isShort);
// The text of GetThrowAnimSymbol's path.
const char* GetThrowAnimPath(bool onGround, bool targetIsPlayer, bool isShort);
// x clamped to [lo, hi]; a NaN gives lo.
inline f32 ClampOrLow(f32 x, f32 lo, f32 hi)
{
    return x >= lo ? (x <= hi ? x : hi) : lo;
}
} // namespace NZyrEngine
