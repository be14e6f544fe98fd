// A player's 152-byte input record, the body of the input update message: stick axes, the aim frame, the button
// and request bits, tick stamps and the body origin and velocity of the last jump or shot. The record is sent
// verbatim in little-endian order, so its layout is fixed field by field below.
#pragma once

#include "base/types.h"

#include <cstddef>

namespace NZyrEngine
{
struct SQorPlayerInput
{
    static constexpr u64 kBytes = 152;
    // Offsets of the aim frame (eye to aimRotation), which the aim frame update shifts on its own.
    static constexpr u64 kAimFrameBegin = 16;
    static constexpr u64 kAimFrameEnd = 96;

    // Button bits of `buttons`.
    static constexpr u64 kJump = 1ull << 1;
    static constexpr u64 kGrab = 1ull << 2;
    static constexpr u64 kShoot = 1ull << 3;
    static constexpr u64 kCharge = 1ull << 4;
    static constexpr u64 kShield = 1ull << 5;
    static constexpr u64 kPower = 1ull << 6;
    static constexpr u64 kOnGroundAtThrow = 1ull << 13;
    static constexpr u64 kPowerRequest = 1ull << 18;
    static constexpr u64 kJumpRequest = 1ull << 19;
    // Predicted shots waiting for the server (bits 21-24), the jump request number (25-28) and the power
    // request number (29-32), each counting modulo 16.
    static constexpr u32 kPendingShotsShift = 21;
    static constexpr u32 kJumpSequenceShift = 25;
    static constexpr u32 kPowerSequenceShift = 29;
    static constexpr u64 kGlobalFlag = 1ull << 41;
    // The bits held buttons write (1-12 and 33-40); an input-blocked record clears them.
    static constexpr u64 kHeldButtonBits = 0x1FFEull | (0xFFull << 33);

    f32 moveForward;
    f32 moveRight;
    f32 lookVertical;
    f32 lookHorizontal;
    f32 eye[3];
    f32 forward[3];
    f32 side[3];
    f32 up[3];
    u64 frameTarget;
    f32 eyeRelative[3];
    f32 aimRotation[3];
    u64 buttons;
    u32 jumpTime;
    u32 reserved0;
    u32 throwTime;
    u32 inputTime;
    u64 reserved1;
    f32 bodyOrigin[3];
    f32 bodyVelocity[3];

    // The default record: all zero but forward (0, 0, 1), side (1, 0, 0) and up (0, 1, 0).
    void Reset();
    // Copies the record's 152 bytes to out.
    void WriteTo(u8* out) const;
};
static_assert(sizeof(SQorPlayerInput) == SQorPlayerInput::kBytes);
static_assert(offsetof(SQorPlayerInput, eye) == 16 && offsetof(SQorPlayerInput, frameTarget) == 64);
static_assert(offsetof(SQorPlayerInput, eyeRelative) == 72 && offsetof(SQorPlayerInput, buttons) == 96);
static_assert(offsetof(SQorPlayerInput, jumpTime) == 104 && offsetof(SQorPlayerInput, inputTime) == 116);
static_assert(offsetof(SQorPlayerInput, bodyOrigin) == 128 && offsetof(SQorPlayerInput, bodyVelocity) == 140);
} // namespace NZyrEngine
