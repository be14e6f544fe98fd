// Small pieces of arithmetic that the player mechanics share: wrap-safe comparison of the server's microsecond
// clock, the critically damped spring, the charge's steering limit and slope factor, and the lag-compensated jump
// bounds.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Radians per degree.
inline constexpr f32 kMechanicsRadiansPerDegree = 3.14159265358979f / 180.0f;

// Counts a timer down by dt seconds, not below 0.
inline void CountDownTimer(f32* timer, f32 dt)
{
    *timer = *timer > dt ? *timer - dt : 0.0f;
}

// The u32 microsecond clock wraps every 71.6 minutes; two times are compared by their modular difference, so
// "a is before b" holds while they are less than 35.8 minutes apart, whatever the absolute values.
inline bool ClockBefore(u32 a, u32 b)
{
    return static_cast<i32>(a - b) < 0;
}
// Microseconds from a to b (negative when b is before a).
inline i64 ClockDelta(u32 a, u32 b)
{
    return static_cast<i32>(b - a);
}

// One step of the critically damped spring moving x toward target with stored velocity u, time constant T (s) and
// step dt (s): a time constant of |T| <= 2^-21 jumps to the target (u = 0), a step of |dt| <= 2^-21 changes nothing.
void StepSpring(f32* x, f32 target, f32* u, f32 T, f32 dt);

// Limits the steering stick (x forward, y right) to maxDegrees (at most 90) off straight ahead, keeping its length
// and the side of y (a y of exactly 0 steers straight).
void LimitSteering(f32* x, f32* y, f32 maxDegrees);

// The share (0-1) of the boost speed at a slope angle (radians from up) between angleHigh (none) and angleLow
// (full). Equal angles make a step: full speed at or past the angle, none before it.
f32 ChargeSlopeFactor(f32 angle, f32 angleLow, f32 angleHigh);

// Bounds of a peer's lag-compensated jump: how far its reported body origin may lie from the server's, how fast its
// reported body may move, and the longest lag the jump is advanced by.
struct SQorJumpBounds
{
    static constexpr f32 kMaxOriginOffset = 4.0f;
    static constexpr f32 kMaxSpeed = 60.0f;
    static constexpr f32 kMaxLagSeconds = 0.25f;
};
// Whether a peer's reported origin and velocity may replace the server's body state for its jump: all finite,
// the origin within kMaxOriginOffset of the server's and the speed within kMaxSpeed.
bool AcceptJumpReport(const f32 reported[3], const f32 velocity[3], const f32 server[3]);
// The flight time a jump is advanced by: half the ping (s), capped at kMaxLagSeconds; dt for a bot or a hosted
// player (no ping), and for a ping that is not a finite non-negative number.
f32 JumpLagSeconds(bool hasPing, f32 pingSeconds, f32 dt);

class CQorServer;
struct SQorInputRecord;
struct SQorPlayerState;

// A boolean of the slot's class configuration (false when missing).
bool PlayerBool(CQorServer& server, u32 slot, const char* key);

// The state record's 64-bit flag word, and one of its bits set or cleared.
u64 StateFlags(const SQorPlayerState& state);
void SetStateFlag(SQorPlayerState& state, u32 bit, bool on);

// Offsets of the input record's aim axes (forward, side, up) and of a jump's reported body origin and velocity.
inline constexpr u64 kInputForwardOffset = 28;
inline constexpr u64 kInputSideOffset = 40;
inline constexpr u64 kInputUpOffset = 52;
inline constexpr u64 kInputBodyOriginOffset = 128;
inline constexpr u64 kInputBodyVelocityOffset = 140;

// A vector of the input record at offset; zero when any component is not finite.
CVector3 InputVector(const SQorInputRecord& input, u64 offset);
// A stick axis as the mechanics read it: 0 when not finite, else clamped to [-1, 1].
f32 StickAxis(f32 x);
// The world direction of the stick (along forward, right) through the two axes.
CVector3 StickToWorld(f32 forward, f32 right, const CVector3& along, const CVector3& side);
} // namespace NZyrEngine
