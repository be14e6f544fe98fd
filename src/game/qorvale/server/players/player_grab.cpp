// The grab press.
#include "game/qorvale/server/players/player_grab.h"

#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/grab_visitor.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kGrabPress = 1ull << 2;
constexpr u64 kGrabShieldRequest = 1ull << 20;
// Dying, dead, spawning, rampage, charging and shielding.
constexpr u64 kGrabBlockingFlags =
    (1ull << 9) | (1ull << 10) | (1ull << 11) | (1ull << 13) | (1ull << 16) | (1ull << 18);
// The grab in progress (the record's grab bit) and the pending grab.
constexpr u64 kGrabInProgress = 1ull << 20;
constexpr u64 kGrabPending = 1ull << 24;

void SendRefusal(CQorServer& server, u32 slot)
{
    u8 message[22] = {};
    const u16 word = static_cast<u16>(0x0800 | slot << 4);
    const u64 none = ~0ull;
    std::memcpy(message, &word, 2);
    std::memcpy(message + 14, &none, 8);
    server.SendEvent(ZYR_SYM("SQorPlayerCarryEvent"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
}
} // namespace

void MarkGrabEnded(SQorPlayerRecord& record, u32 now)
{
    record.grabLockout.regrabTime = now;
    record.grabLockout.armed = true;
}

void StepGrabPress(CQorServer& server, SQorPlayerRecord& record)
{
    const u32 slot = record.Slot();
    SQorEntity* entity = server.FindEntity(record.entityId);
    if (entity == nullptr)
        return;
    const bool pressed =
        (record.latestInput.Flags() & kGrabPress) != 0 && (record.previousInput.Flags() & kGrabPress) == 0;
    if (!pressed || (record.flags & (kGrabInProgress | kGrabPending)) != 0 || record.carriedId != ~0ull)
        return;
    bool blocked = (record.flags & kGrabBlockingFlags) != 0 || (record.latestInput.Flags() & kGrabShieldRequest) != 0 ||
                   record.carrierId != ~0ull || record.damageCooldown > 0.0f || record.stunTime > 0.0f;
    const f32 groundAngle = std::cos(server.PlayerParam(slot, "grab|ground_angle") * kMechanicsRadiansPerDegree);
    const bool onGround = (entity->flags & SQorEntity::kFlagInContact) != 0 && entity->GetUprightness() > groundAngle;
    // Air grabs and slams are not started from here.
    if (!onGround)
        blocked = true;
    const u32 now = static_cast<u32>(server.clockMicros);
    if (record.grabLockout.armed)
    {
        const f32 delay = server.PlayerParam(slot, "grab|regrab_delay");
        const i64 waited = ClockDelta(record.grabLockout.regrabTime, now);
        blocked = blocked || static_cast<f64>(waited) < static_cast<f64>(delay) * 1.0e6;
    }
    if (blocked)
    {
        SendRefusal(server, slot);
        return;
    }
    SQorGrabVisitor query;
    SQorEntity* target = server.FindGrabTarget(&query, slot, false);
    server.BeginGrab(slot, target, false);
    MarkGrabEnded(record, now);
}
} // namespace NZyrEngine
