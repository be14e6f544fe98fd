// Pending-attack windows and collision exceptions.
#include "game/qorvale/server/players/interaction_windows.h"

#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/players/player_carry.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/rules/collision_rules.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Keeps two lists up to date: pending attacks between two entities, and pairs with a timed
// collision exception. An attack enters as fresh, gets the clock as its start on its first step,
// gathers both players' shield, flags and charge level while its window runs, and then leaves the
// list and goes to the collision rules as one result. One marked over is dropped without a result.
// Exceptions end when their time runs out, a body is gone or the pair has parted.
constexpr i64 kFresh = -1;
// What a window gathers, kept in the record's reserved bytes: the side flags, the two shield energies and the two
// charge levels (0-1).
struct SWindowState
{
    u32 sideFlags;
    f32 shield[2];
    f32 level[2];
};
// The state is copied over the reserved bytes, so a field added to it must still fit there.
static_assert(sizeof(SWindowState) <= sizeof(SQorChargeCollision::reserved));

SWindowState ReadWindow(const SQorChargeCollision& record)
{
    SWindowState state;
    std::memcpy(&state, record.reserved, sizeof(state));
    return state;
}
void WriteWindow(SQorChargeCollision& record, const SWindowState& state)
{
    std::memcpy(record.reserved, &state, sizeof(state));
}

// Gives null for an entity that no player owns, such as the ball, so callers test the result.
SQorPlayerRecord* PlayerOf(CQorServer& server, u64 id)
{
    const i64 slot = server.FindPlayerSlotOfEntity(id);
    return slot >= 0 ? server.GetPlayer(static_cast<u64>(slot)) : nullptr;
}

// The participant's side flags (shield, charging, spawning, rampage at bits 0, 2, 4, 6 for side 0, one up for side
// 1), shield energy and charge level now.
void Gather(CQorServer& server, const SQorPlayerRecord& record, u32 side, SWindowState* state, bool takeMaxima)
{
    const u64 f = record.flags;
    const u32 bits = ((f & SQorPlayerRecord::kShieldRaised) != 0 ? 1u : 0u) |
                     ((f & (1ull << 16)) != 0 ? 4u : 0u) | ((f & SQorPlayerRecord::kSpawning) != 0 ? 16u : 0u) |
                     ((f & SQorPlayerRecord::kRampaging) != 0 ? 64u : 0u);
    // Flags are only ever added, so a shield raised in one step stays noted after it drops. A
    // shielded and charging player on side 1 adds (1 + 4) << 1 = 10.
    state->sideFlags |= bits << side;
    const f32 shield = record.shieldStrength;
    const f32 level = static_cast<f32>(record.charge.level) / 63.0f;
    (void)server;
    // The first gathering takes the values as they are; later ones keep the highest seen, so
    // energy spent during the window does not lower the result.
    state->shield[side] = takeMaxima ? std::fmax(state->shield[side], shield) : shield;
    state->level[side] = takeMaxima ? std::fmax(state->level[side], level) : level;
}

void Resolve(CQorServer& server, const SQorChargeCollision& record, const SWindowState& state)
{
    SQorPendingAttack attack;
    attack.start = static_cast<u32>(record.startTime);
    attack.sideFlags = state.sideFlags;
    attack.idA = record.idA;
    attack.idB = record.idB;
    attack.pointA = record.centreA;
    attack.pointB = record.centreB;
    for (u32 side = 0; side < 2; ++side)
    {
        const SQorEntity* entity = server.FindEntity(side == 0 ? record.idA : record.idB);
        CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
        if (body != nullptr)
        {
            // The velocities are those at the moment of resolving, while the points and the normal
            // come from the record. A side without a body keeps the attack's initial velocity.
            body->UpdateLinearVelocity();
            (side == 0 ? attack.velocityA : attack.velocityB) = body->linearVelocity;
        }
    }
    attack.contactPoint = record.midpoint;
    attack.normal = record.direction;
    attack.shieldA = state.shield[0];
    attack.shieldB = state.shield[1];
    attack.levelA = state.level[0];
    attack.levelB = state.level[1];
    // The rules act once the match has bound them to the server.
    if (server.collisionRules.server == &server)
        server.collisionRules.OnPlayerHitPlayer(attack);
}
} // namespace

f32 PendingAttackWindow(CQorServer& server, u64 idA, u64 idB, f32 levelA, f32 levelB)
{
    const SQorPlayerRecord* a = PlayerOf(server, idA);
    const SQorPlayerRecord* b = PlayerOf(server, idB);
    if (a != nullptr && b != nullptr)
    {
        const auto side = [&](const SQorPlayerRecord& record, f32 level)
        {
            // Blends the weak and strong durations by charge level: 0.1 s and 0.3 s at level 0.5
            // give 0.2 s. The longer of the two sides then decides for both.
            return server.PlayerParam(record.Slot(), "charge|weak|collision|duration") * (1.0f - level) +
                   server.PlayerParam(record.Slot(), "charge|strong|collision|duration") * level;
        };
        return std::fmax(side(*a, levelA), side(*b, levelB));
    }
    bool ball = false;
    for (u64 id : {idA, idB})
        if (const SQorEntity* entity = server.FindEntity(id))
            ball = ball || PathStartsWithComponent(entity->category, "actor|npc|ball");
    // When either side is not a player the charge levels play no part and a common setting
    // applies; a missing one gives a window of 0.
    return server.commonConfig.GetFloat(ball ? "collision|ball|duration" : "collision|default|duration", 0.0f);
}

void StepPendingAttacks(CQorServer& server)
{
    const u32 now = server.clockMicros;
    CArray<SQorChargeCollision>& list = server.chargeCollisions;
    // The index advances only when an entry stays, because a removal moves the next entry into its
    // place.
    for (u64 i = 0; i < list.Count();)
    {
        SQorChargeCollision& record = list[i];
        SQorPlayerRecord* players[2] = {PlayerOf(server, record.idA), PlayerOf(server, record.idB)};
        // Grabs end on each step the attack is listed, whatever its state, so neither player can
        // hold on to one while it is pending.
        for (SQorPlayerRecord* player : players)
            if (player != nullptr)
                EndGrab(server, *player);
        if (record.startTime == kFresh)
        {
            // The clock's value as a non-negative start, apart from the two markers whatever the clock reads.
            record.startTime = static_cast<i64>(now);
            SWindowState state = {};
            // The first step only records both sides; the window is not tested until the next one.
            for (u32 side = 0; side < 2; ++side)
                if (players[side] != nullptr)
                    Gather(server, *players[side], side, &state, false);
            WriteWindow(record, state);
            ++i;
            continue;
        }
        if (record.startTime == SQorChargeCollision::kOver)
        {
            list.RemoveAt(i);
            continue;
        }
        SWindowState state = ReadWindow(record);
        const u32 start = static_cast<u32>(record.startTime);
        // The window is measured with the levels gathered up to the previous step, so a higher
        // level found below can still lengthen it for the next.
        const f32 window = PendingAttackWindow(server, record.idA, record.idB, state.level[0], state.level[1]);
        // Compared in f64 because f32 no longer holds every whole microsecond above about 16.8 s.
        // A window of 0.2 s resolves once more than 200000 microseconds have passed.
        if (static_cast<f64>(ClockDelta(start, now)) > static_cast<f64>(window) * 1.0e6)
        {
            // The record is a reference into the list, so it is copied before the removal.
            // Removing first also means the rules never find this attack still listed while they
            // act on it.
            const SQorChargeCollision resolved = record;
            list.RemoveAt(i);
            Resolve(server, resolved, state);
            continue;
        }
        // A player adds to the window only while its input stamp lies before the start. What it
        // does with inputs from the start onwards no longer changes the outcome.
        for (u32 side = 0; side < 2; ++side)
            if (players[side] != nullptr && ClockBefore(players[side]->inputStamp, start))
                Gather(server, *players[side], side, &state, true);
        WriteWindow(record, state);
        ++i;
    }
    // This runs after the loop because it removes attacks from the same list. A player out of play
    // thus loses its attacks, carries and exceptions without any result.
    for (u32 slot = 0; slot < 8; ++slot)
        if (const SQorPlayerRecord* record = server.GetPlayer(slot);
            record != nullptr && (record->flags & SQorPlayerRecord::kOutOfPlay) != 0 && record->entityId != ~0ull)
        {
            server.RemovePendingAttacksOf(record->entityId);
            server.RemoveCarriesOf(record->entityId);
            server.RemoveExceptionsOf(record->entityId);
        }
}

void StepCollisionExceptions(CQorServer& server, f32 dt)
{
    CArray<SQorCollisionException>& list = server.collisionExceptions;
    for (u64 i = 0; i < list.Count();)
    {
        SQorCollisionException& e = list[i];
        const SQorEntity* a = server.FindEntity(e.firstId);
        const SQorEntity* b = server.FindEntity(e.secondId);
        CPhBody* bodyA = a != nullptr ? PhGetBody(a->GetRootBodyHandle()) : nullptr;
        CPhBody* bodyB = b != nullptr ? PhGetBody(b->GetRootBodyHandle()) : nullptr;
        bool over = bodyA == nullptr || bodyB == nullptr;
        // An infinite time is never counted down; such an exception ends only through a missing
        // body or by parting.
        if (!over && std::isfinite(e.time))
        {
            CountDownTimer(&e.time, dt);
            // The exact comparison relies on the countdown stopping at zero rather than passing
            // below it.
            over = e.time == 0.0f;
        }
        // A pair that has parted goes whatever time it has left.
        if (!over)
        {
            CVector3 ca;
            CVector3 cb;
            f32 ra = 0.0f;
            f32 rb = 0.0f;
            bodyA->GetBoundingSphere(&ca, &ra);
            bodyB->GetBoundingSphere(&cb, &rb);
            // The margin of 0.5 lies on top of the touching distance: two bounding spheres of
            // radius 1 count as parted once their centres are more than 2.5 apart.
            over = Length(bodyA->centre - bodyB->centre) > ra + rb + 0.5f;
        }
        // The index stays after a removal so that the entry now in this place is checked too.
        if (over)
            list.RemoveSwap(i);
        else
            ++i;
    }
}
} // namespace NZyrEngine
