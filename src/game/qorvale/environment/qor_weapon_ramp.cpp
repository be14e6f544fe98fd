// Weapon ramps and the projectile launch built from them.
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_match_physics.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kDegreesToRadians = 0.017453292f;

// The normally distributed angle of a spread with half-angle h, clamped to [-h, h].
f32 SpreadAngle(f32 h)
{
    // The standard deviation is half of h, so the clamp cuts at two deviations: h = 0.1 draws with
    // 0.05. Without a thread generator the angle is 0 and the shot goes straight.
    CRandom* random = GetThreadRandom();
    const f32 g = random != nullptr ? random->GaussianMeanSd(0.0f, h * 0.5f) : 0.0f;
    return ClampOrLow(g, -h, h);
}

// The direction of rotation is the axis and its length the angle in radians, so callers pass a
// unit axis times the angle.
CVector3 RotateByVector(const CVector3& v, const CVector3& rotation)
{
    CVector4 q;
    QuatFromRotationVector(&q, rotation);
    CVector3 out;
    QuatRotateVector(&out, v, q);
    return out;
}
} // namespace

f32 CQorCommon::EvalWeaponRamp(const char* weapon, f32 charge, f32 scale, const char* ramp)
{
    const auto read = [&](const char* suffix)
    {
        char key[512];
        FormatString512(key, "%s%s", ramp, suffix);
        return GetWeaponParam(weapon, key);
    };
    const f32 r0 = read("|ramp[0]");
    const f32 t = ClampOrLow((charge - r0) / (read("|ramp[1]") - r0), 0.0f, 1.0f);
    const f32 low = read("|low");
    const f32 high = read("|high");
    // The bracketed values are offsets from low and high. With ramp 0 to 2, charge 0.5 gives t =
    // 0.25; corners 10 and 14 at the low end and 20 and 30 at the high end then give a = 12.5 and
    // b = 18. A draw of 17 at scale 2 makes 34, which the clamp cuts to 30.
    const f32 l0 = low + read("|low[0]");
    const f32 l1 = low + read("|low[1]");
    const f32 h0 = high + read("|high[0]");
    const f32 h1 = high + read("|high[1]");
    const f32 a = (1.0f - t) * l0 + t * h0;
    const f32 b = (1.0f - t) * l1 + t * h1;
    // Sorted because the offsets may come in either order.
    const f32 r = RandomInRange({std::min(a, b), std::max(a, b)}) * scale;
    // The clamp takes the unscaled corners, so no scale leaves their range.
    return ClampOrLow(r, std::min({l0, l1, h0, h1}), std::max({l0, l1, h0, h1}));
}

CVector3 CQorCommon::GetLaunchAcceleration(const char* weapon, f32 charge, f32 scale, const CVector3& direction)
{
    CVector3 g = {0.0f, 0.0f, 0.0f};
    if (const CPhZone* zone = GetZone())
    {
        const CPhWorld* world = GetCurrentPhWorld();
        // World gravity counts only when there is a zone; without one the gravity term is zero.
        g = (world != nullptr ? world->GetGravity() : CVector3{0.0f, 0.0f, 0.0f}) + zone->gravity;
    }
    return direction * EvalWeaponRamp(weapon, charge, scale, "acceleration") +
           g * EvalWeaponRamp(weapon, charge, scale, "gravity");
}

void CQorCommon::ComputeLaunch(u64 slot, const char* weapon, CVector3* direction, f32 charge, f32 scale,
                               const CVector3& muzzle, CVector3* start, CVector3* velocity, CVector3* acceleration)
{
    SQorEntity* entity = GetPlayerEntity(slot);
    const CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    // Returns with all outputs untouched, so the caller must have set them beforehand.
    if (root == nullptr)
        return;
    const CVector3 up = kUnitY;
    const CVector3 g = gravityDir;
    CVector3 d = *direction;
    // The parameter is a full cone angle in degrees; half of it in radians is the spread's limit,
    // so 10 becomes about 0.087.
    const f32 hy = EvalWeaponRamp(weapon, charge, scale, "barrely") * kDegreesToRadians * 0.5f;
    const f32 hx = EvalWeaponRamp(weapon, charge, scale, "barrelx") * kDegreesToRadians * 0.5f;
    // A nearly vertical direction is skipped, since its cross product with up vanishes and leaves
    // no axis to turn about.
    if (hy > 0.0f && std::fabs(d.y) + kEps23 < 1.0f)
    {
        CVector3 axis = Cross(d, up);
        const f32 length = Length(axis);
        if (length > 0.0f)
            d = RotateByVector(d, axis * (SpreadAngle(hy) / length));
    }
    if (hx > 0.0f)
        d = RotateByVector(d, up * SpreadAngle(hx));
    CVector3 w = root->centre - muzzle;
    // Dropping the part along gravity, which relies on gravityDir having unit length, keeps a
    // height difference between muzzle and body from shifting the start. The start then slides
    // along the shot line: with d = (0, 0, 1) and the muzzle 1 ahead of the centre, s = -1 moves
    // it back level with the body.
    w = w - g * Dot(w, g);
    const f32 dd = Dot(d, d);
    const f32 s = dd < kEps23 ? 0.0f : Dot(d, w) / dd;
    *start = muzzle + d * s;
    *velocity = d * EvalWeaponRamp(weapon, charge, scale, "velocity") -
                g * EvalWeaponRamp(weapon, charge, scale, "velocity_up");
    *acceleration = GetLaunchAcceleration(weapon, charge, scale, d);
    *direction = d;
}
} // namespace NZyrEngine
