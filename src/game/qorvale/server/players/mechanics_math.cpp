// The shared arithmetic of the player mechanics.
#include "game/qorvale/server/players/mechanics_math.h"

#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/qor_server.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTinyTime = 1.0f / 2097152.0f; // 2^-21
} // namespace

// Evaluates the closed solution of the critically damped spring, so a long step started from rest
// does not overshoot. With x = 1, target = 0, u = 0, T = 2 and dt = 1, omega is 1 and f is 1,
// which gives x = 2/e = 0.74 and u = -1/e = -0.37.
void StepSpring(f32* x, f32 target, f32* u, f32 T, f32 dt)
{
    // Must come before the division by T below.
    if (std::fabs(T) <= kTinyTime)
    {
        *x = target;
        *u = 0.0f;
        return;
    }
    if (std::fabs(dt) <= kTinyTime)
        return;
    const f32 omega = 2.0f / T;
    const f32 e = std::exp(omega * dt);
    const f32 f = ((*x - target) * omega + *u) * dt;
    *u = (*u - f * omega) / e;
    *x = (*x - target + f) / e + target;
}

void LimitSteering(f32* x, f32* y, f32 maxDegrees)
{
    const f32 limit = (maxDegrees < 90.0f ? maxDegrees : 90.0f) * kMechanicsRadiansPerDegree;
    const f32 angle = std::atan2(*y, *x);
    // Written as a negated comparison so that a NaN angle also returns with the stick unchanged.
    if (!(std::fabs(angle) > limit))
        return;
    const f32 length = std::sqrt(*x * *x + *y * *y);
    // Takes the side from the sign of y, because cos and sin of the limit only give the right-hand
    // case. At a limit of 30 degrees (0, -1) becomes (0.87, -0.5), and straight back (-1, 0)
    // becomes (0.87, 0).
    const f32 side = *y > 0.0f ? 1.0f : (*y < 0.0f ? -1.0f : 0.0f);
    *x = length * std::cos(limit);
    *y = length * side * std::sin(limit);
}

f32 ChargeSlopeFactor(f32 angle, f32 angleLow, f32 angleHigh)
{
    const f32 span = angleLow - angleHigh;
    if (std::fabs(span) <= FLT_MIN)
        return angle >= angleLow ? 1.0f : 0.0f;
    // Works for either order of the two angles. With angleHigh 0.8 and angleLow 1.2 an angle of
    // 1.0 gives 0.5.
    const f32 t = (angle - angleHigh) / span;
    return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

bool AcceptJumpReport(const f32 reported[3], const f32 velocity[3], const f32 server[3])
{
    f32 offset = 0.0f;
    f32 speed = 0.0f;
    for (u32 i = 0; i < 3; ++i)
    {
        if (!std::isfinite(reported[i]) || !std::isfinite(velocity[i]))
            return false;
        const f32 d = reported[i] - server[i];
        offset += d * d;
        speed += velocity[i] * velocity[i];
    }
    // Finite components can still overflow when squared, and a server origin that is not finite
    // spoils the offset; both are refused. The limits are squared to spare the roots: an offset of
    // (2, 2, 2) sums to 12 and passes 16, (3, 3, 0) sums to 18 and fails.
    return std::isfinite(offset) && std::isfinite(speed) &&
           offset <= SQorJumpBounds::kMaxOriginOffset * SQorJumpBounds::kMaxOriginOffset &&
           speed <= SQorJumpBounds::kMaxSpeed * SQorJumpBounds::kMaxSpeed;
}

f32 JumpLagSeconds(bool hasPing, f32 pingSeconds, f32 dt)
{
    if (!hasPing || !std::isfinite(pingSeconds) || pingSeconds < 0.0f)
        return dt;
    // A ping of 0.1 s gives 0.05 s, one of 0.8 s is capped at 0.25 s.
    const f32 lag = pingSeconds * 0.5f;
    return lag < SQorJumpBounds::kMaxLagSeconds ? lag : SQorJumpBounds::kMaxLagSeconds;
}

CVector3 InputVector(const SQorInputRecord& input, u64 offset)
{
    const CVector3 v = {input.Read<f32>(offset), input.Read<f32>(offset + 4), input.Read<f32>(offset + 8)};
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) ? v : CVector3{0.0f, 0.0f, 0.0f};
}

f32 StickAxis(f32 x)
{
    return !std::isfinite(x) ? 0.0f : (x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x));
}

CVector3 StickToWorld(f32 forward, f32 right, const CVector3& along, const CVector3& side)
{
    return {along.x * forward + side.x * right, along.y * forward + side.y * right, along.z * forward + side.z * right};
}

u64 StateFlags(const SQorPlayerState& state)
{
    u64 bits;
    std::memcpy(&bits, state.words, 8);
    return bits;
}

void SetStateFlag(SQorPlayerState& state, u32 bit, bool on)
{
    // bit must be below 64, and the 64-bit one is needed for bits from 32 up.
    u64 bits = StateFlags(state);
    bits = on ? (bits | (1ull << bit)) : (bits & ~(1ull << bit));
    std::memcpy(state.words, &bits, 8);
}

bool PlayerBool(CQorServer& server, u32 slot, const char* key)
{
    const CJson* config = server.PlayerConfigOf(slot);
    return config != nullptr && config->GetBool(key, 0) != 0;
}
} // namespace NZyrEngine
