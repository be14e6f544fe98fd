// The refresh pass of the eight player state records that the game state stream carries.
#include "game/qorvale/server/player_state.h"

#include "broadcast/broadcaster.h"
#include "containers/symbol64.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/qor_server.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Rounds to the nearest integer with halves going up: 0.5 at 63 gives 31.5 and is stored as 32,
// while -0.5 at 255 gives -127.5 and is stored as -127.
i32 Scaled(f32 x, f32 k)
{
    const f64 r = std::floor(static_cast<f64>(x) * k + 0.5);
    // The test is negated so that NaN, which fails both comparisons, also lands here; converting
    // such a value to i32 would be undefined.
    if (!(r >= -2147483648.0 && r <= 2147483647.0))
        return std::numeric_limits<i32>::min();
    return static_cast<i32>(r);
}

// The offset counts bytes, and the type of the value decides how many are written, so a caller
// must pass exactly the field's type. The copy also serves fields off their natural alignment,
// such as the u64 at 140.
template <class T> void Put(SQorPlayerState* state, u64 offset, const T& value)
{
    std::memcpy(reinterpret_cast<u8*>(state->words) + offset, &value, sizeof(T));
}

void PutDirection(SQorPlayerState* state, u64 offset, f32 x, f32 y, f32 z)
{
    Put(state, offset, EncodeDirection255(x));
    Put(state, offset + 4, EncodeDirection255(y));
    Put(state, offset + 8, EncodeDirection255(z));
}

f32 Clamp01(f32 x)
{
    return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}

// One step of the critically damped spring (a time constant of about 0 snaps to the target); values that are not
// finite are left as they were.
void StepShapeSpring(f32* x, f32 target, f32* velocity, f32 time, f32 dt)
{
    // Works on copies so that value and velocity are taken over together or not at all.
    f32 nx = *x;
    f32 nv = *velocity;
    StepSpring(&nx, target, &nv, time, dt);
    if (std::isfinite(nx) && std::isfinite(nv))
    {
        *x = nx;
        *velocity = nv;
    }
}

// Rotation vector (axis x angle) of a unit quaternion.
void RotationVector(const CVector4& q, f32 out[3])
{
    const f32 w = q.w < -1.0f ? -1.0f : (q.w > 1.0f ? 1.0f : q.w);
    const f32 s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    if (s < 1e-20f)
    {
        out[0] = out[1] = out[2] = 0.0f;
        return;
    }
    // atan2 yields half the angle, in 0 to pi, so the result runs from 0 to 2 pi and is not folded
    // to the shorter way round. For s = w = 0.7071 the half angle is pi/4 and the angle pi/2.
    const f32 angle = 2.0f * std::atan2(s, w);
    out[0] = q.x / s * angle;
    out[1] = q.y / s * angle;
    out[2] = q.z / s * angle;
}

// The state flag bits copied from player record flag bits.
struct SCopiedBit
{
    u32 state;
    u32 record;
};
// Each pair is {state bit, record bit}; the numbers differ, so record bit 18 arrives as state bit
// 17. A clear record bit clears the state bit too.
constexpr SCopiedBit kCopiedBits[] = {{3, 16},  {4, 19},  {5, 20},  {10, 21}, {12, 22}, {13, 23}, {14, 24},
                                      {17, 18}, {19, 25}, {20, 35}, {24, 11}, {25, 9},  {28, 17}};
} // namespace

i32 EncodeLevel63(f32 x)
{
    return Scaled(x, 63.0f);
}

i32 EncodeTime30(f32 x)
{
    return Scaled(x, 30.0f);
}

i32 EncodeTenths(f32 x)
{
    return Scaled(x, 10.0f);
}

i32 EncodeDirection255(f32 c)
{
    return Scaled(c, 255.0f);
}

i32 EncodeAxis127(f32 x)
{
    // NaN would pass through the clamp below, since both comparisons are false, and reach the
    // integer conversion.
    if (std::isnan(x))
        return 0;
    const f32 c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    // The factor lets inputs from about 0.993 upward reach 127 despite the truncation; 0.5 gives
    // 63.95 and is stored as 63.
    return static_cast<i32>(c * 127.9f);
}

// Runs in two passes, because each player's score share needs the best score of all eight slots
// first. A slot without a record is skipped and its state keeps what it held. Besides filling the
// states, the pass changes the records: it cuts tribs, steps the shape springs and may clear the
// shoot release.
void CQorServer::PackPlayerStates()
{
    // Starts at 1 so that the share's division is defined when no one has scored.
    u32 best = 1;
    u32 scores[8];
    for (u32 slot = 0; slot < 8; ++slot)
    {
        scores[slot] = static_cast<u32>(GetStatInt(slot, ZYR_SYM("PlayScore"))) & 0xFFFF;
        best = scores[slot] > best ? scores[slot] : best;
    }
    for (u32 slot = 0; slot < 8; ++slot)
    {
        SQorPlayerRecord* record = players[slot];
        if (record == nullptr)
            continue;
        SQorPlayerState* state = &match.playerStates[slot];
        SQorEntity* entity = GetPlayerEntity(slot);
        // Both levels are taken before LevelA and LevelB are rewritten below, so every param
        // lookup in this pass, the late daze meter included, works with the values left by the
        // previous pass.
        const f32 levelA = DequantizeLevel63(&state->LevelA());
        const f32 levelB = DequantizeLevel63(&state->LevelB());
        auto param = [&](const char* path)
        { return GetPlayerParam(slot, CSymbol64(CSymbol64::HashString(path)), levelA, levelB); };

        // Tribs above the form's maximum are cut, and the match's total loses them too.
        const i64 maxTribs =
            playerConfigs[slot] != nullptr ? playerConfigs[slot]->GetInt("collectables|max_tribs", 0) : 0;
        // Without a config the maximum is 0 and all tribs go. With 120 tribs and a maximum of 100,
        // 20 are cut here and 20 leave the match's total, which stops at 0.
        if (record->tribs > maxTribs)
        {
            // The maximum is below the u16 trib count here, so the cast cannot lose bits once
            // negatives are turned into 0.
            const u16 kept = static_cast<u16>(maxTribs < 0 ? 0 : maxTribs);
            const u64 excess = static_cast<u64>(record->tribs - kept);
            tribsTotal = tribsTotal > excess ? tribsTotal - excess : 0;
            record->tribs = kept;
        }

        auto setting = [&](const char* path)
        { return playerConfigs[slot] != nullptr ? playerConfigs[slot]->GetFloat(path, 0.0f) : 0.0f; };
        // Each amount is weighted by its common size and the form's own value. Fragments and
        // debris are first rounded to tenths, as they are in the state's fields, so 2.34 counts as
        // 2.3. Missing settings count as 0.
        const f32 mass = static_cast<f32>(record->tribs) * commonConfig.GetFloat("collectable|trib|size", 0.0f) *
                             setting("collectables|value|trib") +
                         static_cast<f32>(EncodeTenths(record->fragments)) / 10.0f *
                             commonConfig.GetFloat("collectable|player_frag|size", 0.0f) *
                             setting("collectables|value|player_frag") +
                         static_cast<f32>(EncodeTenths(record->debris)) / 10.0f *
                             commonConfig.GetFloat("collectable|debris|size", 0.0f) * setting("collectables|value|debris");
        i32 fullness = EncodeLevel63(Clamp01(mass));

        // The shape follows its targets (read with the levels before this pass); a running growth sets the scale
        // and shows the player full.
        const f32 spring = param("shape|spring");
        record->shapeScaleTarget = param("shape|scale");
        if (entity != nullptr && entity->IsGrowthActive())
        {
            entity->SetGrowthRestScale(record->shapeScaleTarget);
            record->shapeScale = entity->GetGrowthScale();
            // Clearing the velocity lets the spring start from rest at the grown scale once the
            // growth ends.
            record->shapeScaleVelocity = 0.0f;
            fullness = 63;
        }
        else
            StepShapeSpring(&record->shapeScale, record->shapeScaleTarget, &record->shapeScaleVelocity, spring,
                            scaledFrameTime);
        record->shapePressureTarget = param("shape|pressure");
        StepShapeSpring(&record->shapePressure, record->shapePressureTarget, &record->shapePressureVelocity, spring,
                        scaledFrameTime);
        state->LevelA() = fullness;

        // Without an entity the direction and rotation fields keep their last values.
        if (entity != nullptr)
        {
            PutDirection(state, 44, entity->forward.x, entity->forward.y, entity->forward.z);
            f32 v[3];
            RotationVector(entity->rotation, v);
            PutDirection(state, 56, v[0], v[1], v[2]);
        }
        Put(state, 68, static_cast<u32>(record->tribs));
        Put(state, 24, EncodeTenths(record->fragments));
        Put(state, 28, EncodeTenths(record->debris));
        // The player's score as a fraction of the best in 16 bits: 50 against a best of 200 gives
        // 16383.75, cut to 16383.
        const u32 share =
            static_cast<u32>(static_cast<i64>(static_cast<f32>(scores[slot]) / static_cast<f32>(best) * 65535.0f)) &
            0xFFFF;
        Put(state, 72, share);
        Put(state, 36, EncodeLevel63(record->shapeScaleTarget));
        Put(state, 40, EncodeLevel63(record->shapePressureTarget));
        Put(state, 8, record->powerSlot.power.Value());
        Put(state, 32, EncodeTime30(record->sinceHit));
        Put(state, 84, EncodeTime30(record->damageCooldown));
        const f32 meter = param("daze|meter");
        // Without a meter any daze fills it (the ratio's limit), no daze leaves it empty.
        const f32 dazeShare =
            meter > 0.0f ? Clamp01(record->dazeTotal / meter) : (record->dazeTotal > 0.0f ? 1.0f : 0.0f);
        Put(state, 88, EncodeLevel63(dazeShare));
        Put(state, 92, EncodeLevel63(record->shieldStrength));
        Put(state, 96, EncodeLevel63(record->speedFactor));
        // A form without a damage limit shows full health (the limit's ratio would divide by zero).
        const f32 maxDamage = setting("damage|max_damage");
        // With a limit of 100 and 25 damage taken, 0.75 is left and the level is 47.
        state->LevelB() = maxDamage > 0.0f ? EncodeLevel63((maxDamage - record->damageTotal) / maxDamage) : 63;
        Put(state, 112, EncodeTime30(record->fireBuildup));
        Put(state, 120, record->grabStart);
        Put(state, 124, record->carry.grabResolveTime);
        Put(state, 128, record->assignedCollectables);
        Put(state, 132, EncodeAxis127(record->latestInput.Axis(0)));
        Put(state, 136, EncodeAxis127(record->latestInput.Axis(1)));
        Put(state, 140, record->latestInput.Word());
        PutDirection(state, 148, record->latestInput.VectorA(0), record->latestInput.VectorA(1),
                     record->latestInput.VectorA(2));
        PutDirection(state, 160, record->latestInput.VectorB(0), record->latestInput.VectorB(1),
                     record->latestInput.VectorB(2));

        u64 bits;
        // The flag word is read back first, because bits that this pass does not set, such as 1
        // and 27, must survive it.
        std::memcpy(&bits, state->words, 8);
        auto setBit = [&](u32 bit, bool on) { bits = on ? (bits | (1ull << bit)) : (bits & ~(1ull << bit)); };
        setBit(0, record->jumpTime != 0.0f);
        setBit(2, record->chargeRecovery != 0.0f);
        for (const SCopiedBit& copy : kCopiedBits)
            setBit(copy.state, (record->flags & (1ull << copy.record)) != 0);
        // The jump has landed: with the jump ready, the client may jump though its own body has not touched down.
        setBit(29, record->jumpLanded);
        setBit(15, record->stunSpinTime > 0.0f);
        setBit(16, record->stunSpinTime > 0.0f && record->stunTime > 0.0f);
        setBit(18, record->shieldBlend > 0.5f);
        setBit(21, record->carriedId != ~0ull);
        // The check for ~0 matters: a record without an entity also holds ~0 as its entityId and
        // would otherwise match a player who carries nothing.
        bool carriesPlayer = false;
        for (const SQorPlayerRecord* other : players)
            carriesPlayer = carriesPlayer ||
                            (other != nullptr && record->carriedId != ~0ull && other->entityId == record->carriedId);
        setBit(22, carriesPlayer);
        const u64 peer = record->connection.peerId;
        // A bot has no peer to ask about, so only the dropped mark makes it absent. For others the
        // null test must stay ahead of the broadcaster calls.
        const bool absent = record->connection.dropped ||
                            (!IsBotSlot(slot) && (broadcaster == nullptr || !broadcaster->IsPeerConnected(peer) ||
                                                  (broadcaster->GetPeerGroups(peer) & kQorPeerGroupMatch) == 0));
        setBit(23, absent);
        setBit(26, record->actionCooldown > 0.0f);
        const u64 f = record->flags;
        // Takes record bit numbers, not state bit numbers, and tests the copy of the flags made
        // just above.
        auto anyOf = [f](std::initializer_list<u32> flagBits)
        {
            for (u32 bit : flagBits)
                if ((f & (1ull << bit)) != 0)
                    return true;
            return false;
        };
        const bool inAttack = entity != nullptr && IsInChargeCollision(entity->id) != 0;
        // Ready to charge: not condemned, out of play, spawning, rampaging or shielded, with the
        // charge both ready (36) and released (40). The timers are compared with exactly 0, so any
        // remainder keeps the bit clear.
        setBit(31, !anyOf({9, 10, 11, 13, 18}) && record->actionCooldown == 0.0f && record->damageCooldown == 0.0f &&
                       record->stunSpinTime == 0.0f && record->chargeLock == 0.0f && anyOf({36}) && !inAttack &&
                       entity != nullptr && record->carriedId == ~0ull && anyOf({40}));
        // A shield already raised (18) keeps this bit regardless of the shield cooldown; the other
        // conditions still apply.
        setBit(34, !anyOf({9, 10, 11, 13, 16, 20}) && record->damageCooldown == 0.0f && record->stunSpinTime == 0.0f &&
                       record->actionCooldown == 0.0f && (anyOf({18}) || record->shieldCooldown == 0.0f));
        // Record bit 26 overrides the vacuum delay, but not being out of play or spawning.
        setBit(35, !anyOf({10, 11}) && (record->vacuumDelay == 0.0f || anyOf({26})));
        // Mask 0x6 covers state bits 1 and 2. Bit 2 was set above from chargeRecovery, so this
        // test has to follow it; bit 1 is used as read from the state.
        if ((bits & 0x6) != 0 && playerConfigs[slot] != nullptr &&
            playerConfigs[slot]->GetBool("charge|blocks_fire", 0) != 0)
            record->flags &= ~SQorPlayerRecord::kShootReleased;
        // State bit 24 was copied from the spawning flag above, so a spawning player probes with
        // its own query length.
        if (entity != nullptr)
            entity->groundProbeLength = setting((bits & (1ull << 24)) != 0 ? "spawn|query" : "nav|query");
        if (entity == nullptr)
        {
            setBit(7, false);
            setBit(31, false);
        }
        const bool playable = (record->flags & (SQorPlayerRecord::kCondemned | SQorPlayerRecord::kOutOfPlay |
                                                SQorPlayerRecord::kSpawning)) == 0;
        // State bits 36-39 take the jump sequence at record bits 27-30, and 40-43 take record bits
        // 31-34. Sequence 5 sets state bits 36 and 38.
        for (u32 k = 0; k < 4; ++k)
        {
            setBit(36 + k, (record->flags & (1ull << (27 + k))) != 0);
            setBit(40 + k, (record->flags & (1ull << (31 + k))) != 0);
        }
        setBit(45, GetStatInt(slot, ZYR_SYM("IndividualRank")) == 1);
        const u64 latest = record->latestInput.Flags();
        const u64 current = record->currentInput.Flags();
        for (u32 k = 0; k < 6; ++k)
        {
            // The six latest bits are withheld from a player who is condemned, out of play or
            // spawning; the six from currentInput below are copied regardless. State bit 52
            // between the two groups is left alone.
            setBit(46 + k, playable && (latest & (1ull << (7 + k))) != 0);
            setBit(53 + k, (current & (1ull << (1 + k))) != 0);
        }
        // All flag changes gather in the local word, so a bit set after this copy would be lost.
        std::memcpy(state->words, &bits, 8);
    }
}
} // namespace NZyrEngine
