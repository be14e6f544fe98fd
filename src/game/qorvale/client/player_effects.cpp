// The per-player effects of the presentation step: one job per slot turns the slot's current player state (S),
// compared with the previous one (P), into effect parameters, edge-triggered events and the deformation
// animations of a shield block, a grab squish, a throw bend and the magnet's ripples. The jobs run while the local
// players present; the join then fires the collision events of the pending attacks that began this frame.
//
// Each job touches only its own player entity (its parameters, events and animations) and reads shared data.
#include "game/qorvale/client/qor_client.h"

#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "os/task_kernel.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace NZyrEngine
{
namespace
{
constexpr f32 kDegreesToRadians = 0.017453292f;

struct SEdgeEvent
{
    // The bit index handed to Has, not a mask.
    u32 bit;
    const char* rise;
    // Null when the bit's fall has no event; the loop over kEdgeEvents checks for this before
    // playing.
    const char* fall;
};
// The edge events of the state bits, in their order.
constexpr SEdgeEvent kEdgeEvents[] = {
    {kStateChargeHeld, "events|player|chargebuildup", "events|player|chargebuildupend"},
    {kStateThrowBuildup, "events|player|throwbuildup", "events|player|throwbuildupend"},
    {kStateGrabPending, "events|player|slamspinbegin", nullptr},
    {kStateSlam, "events|player|slambegin", "events|player|slamend"},
    {kStateCharging, "events|player|charge", nullptr},
    {kStateDazed, "events|player|dazedbegin", "events|player|dazedend"},
};
// Played on the rise alone by the last loop of UpdatePlayerEffects, so fall stays null throughout.
constexpr SEdgeEvent kTauntEvents[] = {
    {46, "events|player|taunt_u", nullptr},       {47, "events|player|taunt_d", nullptr},
    {48, "events|player|taunt_l", nullptr},       {49, "events|player|taunt_r", nullptr},
    {50, "events|player|sound_taunt_l", nullptr}, {51, "events|player|sound_taunt_r", nullptr},
};

f32 Flag(const SQorPlayerStateView& s, u32 bit)
{
    return s.Has(bit) ? 1.0f : 0.0f;
}

// Clamps a level to 0..63 and scales it to 0..1: -3 gives 0, 21 gives a third, 70 gives 1.
f32 Level(i32 level)
{
    return static_cast<f32>(level < 0 ? 0 : (level > 63 ? 63 : level)) / 63.0f;
}

// One slot's effects job.
struct SEffectsJob
{
    CQorClient* client;
    void operator()(u32 slot) const
    {
        // A slot without an entity, or whose entity has no root body, is skipped here, so
        // UpdatePlayerEffects can use both without checking.
        SQorEntity* entity = client->GetPlayerEntity(slot);
        CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
        if (body != nullptr)
            client->UpdatePlayerEffects(entity, body, client->currentState.players[slot],
                                        client->previousState.players[slot]);
    }
};
} // namespace

// Pairs with FinishEffectsJobs. Until that returns, workers may be reading both player states, the
// attach pairs and the player configs, so none of these may change in between.
void CQorClient::StartEffectsJobs()
{
    if (!showsGraphics)
        return;
    // The counter hands out slots and ends past 7 after each run, so it has to return to 0 before
    // new workers start.
    effectsNext.store(0, std::memory_order_relaxed);
    effectsJobs = QorSpawnJobs(GetTaskScheduler(), SEffectsJob{this}, &effectsSync, &effectsNext, 8, 1,
                               "EffectsUpdatePlayer");
}

void CQorClient::FinishEffectsJobs()
{
    if (!showsGraphics)
        return;
    // The old mask is kept before it is rebuilt, since only the difference between the two tells
    // which contacts are new. Rebuilding more than once a frame would lose events.
    const u64 previous = contactMask;
    contactMask = BuildContactMask();
    // The slots no worker has taken yet run here, then the workers' are waited for.
    const SEffectsJob job{this};
    // fetch_add gives each slot number out once, so this thread and the workers never run the same
    // slot. If no worker got started, this loop runs all eight.
    for (i32 i = effectsNext.fetch_add(1); i < 8; i = effectsNext.fetch_add(1))
        job(static_cast<u32>(i));
    // The collision events below involve two entities at a time, so every job must be done with
    // its own entity first.
    if (effectsJobs != 0)
        NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::UsableScheduler(GetTaskScheduler()), &effectsSync, "<sync>");
    effectsJobs = 0;
    // Bits set now but not last time: a contact that lasts over several frames fires once.
    const u64 fresh = contactMask & ~previous;
    // Walks the pairs in the order BuildContactMask packed them, from bit 35 down to bit 0. The
    // loops of both functions must stay the same.
    u32 bit = 36;
    for (u64 i = 0; i < 8; ++i)
        for (u64 j = i + 1; j <= 8; ++j)
        {
            // Stepped before the test, so that skipped pairs also use up their bit.
            --bit;
            if ((fresh >> bit & 1) == 0)
                continue;
            // Index 8 stands for the ball, which may be missing.
            SQorEntity* other = j < 8 ? GetPlayerEntity(j) : (ballId != ~0ull ? FindEntity(ballId) : nullptr);
            PlayCollisionEvents(GetPlayerEntity(i), other);
        }
}

// Packs one bit for each pair of the eight players and the ball (index 8): 8 + 7 + ... + 1 = 36
// bits. The first pair ends up highest, so (0, 1) is bit 35, (0, 8) is bit 28, (1, 2) is bit 27
// and (7, 8) is bit 0.
u64 CQorClient::BuildContactMask()
{
    // True when a pending attack names the two entities, in either order; a missing entity is in
    // no contact.
    auto named = [this](const SQorEntity* a, const SQorEntity* b) {
        if (a == nullptr || b == nullptr)
            return false;
        for (u64 k = 0; k < chargeCollisions.Count(); ++k)
        {
            const SQorChargeCollision& attack = chargeCollisions[k];
            if ((attack.idA == a->id && attack.idB == b->id) || (attack.idA == b->id && attack.idB == a->id))
                return true;
        }
        return false;
    };
    const SQorEntity* ball = ballId != ~0ull ? FindEntity(ballId) : nullptr;
    u64 mask = 0;
    for (u64 i = 0; i < 8; ++i)
    {
        const SQorEntity* a = GetPlayerEntity(i);
        // A pair without contact still shifts in a 0, which keeps each pair at its fixed bit.
        for (u64 j = i + 1; j <= 8; ++j)
            mask = (mask << 1) | (named(a, j < 8 ? GetPlayerEntity(j) : ball) ? 1 : 0);
    }
    return mask;
}

void CQorClient::UpdatePlayerEffects(SQorEntity* e, CPhBody* b, const SQorPlayerState& current,
                                     const SQorPlayerState& before)
{
    const SQorPlayerStateView s(current);
    const SQorPlayerStateView p(before);
    // 8 means no player slot; it keeps playerConfigs from being indexed out of range and leaves
    // config null.
    const u64 slot = e->playerSlot < 8 ? e->playerSlot : 8;
    const bool hosted = (flags & kQorEnvHosting) != 0;
    const CJson* config = slot < 8 ? playerConfigs[slot] : nullptr;
    // Reads a config string as a copy; a missing config or a null value gives the empty string.
    auto text = [config](const char* path) {
        const char* value = config != nullptr ? config->GetString(path, "") : "";
        return std::string(value != nullptr ? value : "");
    };
    // Each parameter is kept in the entity's map (scripts and the next frame read it) and played as a value.
    auto set = [e](const char* name, f32 value) {
        e->SetParm(CSymbol64(CSymbol64::HashString(name)), value);
        e->PlayEventValueByName(name, value);
    };
    auto play = [this, e](const char* event) { PlayEntityEvent(e, event); };
    const CVector3 centre = b->centre;

    // The magnet's ripples, one after another.
    if (s.Has(kStatePowerActive) && s.Power() == CSymbol64(CSymbol64::HashString("magnet")) &&
        e->GetRippleTime() > ReadJsonNumber(config, "magnet|delay", 0.0f))
    {
        const CMatrix33 m = e->GetOrientationMatrix();
        e->PlayRipple(commonConfig, ("ripple_animations|" + text("magnet|anim")).c_str(), {m.m[3], m.m[4], m.m[5]});
    }

    set("events|player|parm|round_time", GetRoundTime());
    // Starts at infinity, which is also what gets published when no local player has a body. A
    // local player's own entity gets 0.
    f32 nearest = std::numeric_limits<f32>::infinity();
    for (const SQorLocalPlayer* player : localPlayers)
        if (const CPhBody* other = GetPlayerBody(player->GetSlot()); other != nullptr)
            nearest = std::fmin(nearest, Length(other->centre - centre));
    set("events|player|parms|dist_to_local", nearest);
    // Without a ball body the distance is not set at all, so the parameter keeps its last value.
    const SQorEntity* ball = ballId != ~0ull ? FindEntity(ballId) : nullptr;
    if (const CPhBody* ballBody = ball != nullptr ? PhGetBody(ball->GetRootBodyHandle()) : nullptr)
        set("events|player|parms|dist_to_ball", Length(ballBody->centre - centre));

    // Read before the block, squish and bend further down are started, so one that starts in this
    // update counts from the next at the earliest.
    const bool deforming = e->IsBlockActive() || e->IsSquishActive() || e->IsSecondSquishActive() ||
                           e->IsBendActive() || e->IsRandomShapeOn() || e->IsGrowthActive();
    set("events|player|parms|specialeyes", deforming ? 1.0f : 0.0f);
    set("events|player|parms|can_charge", Flag(s, kStateCanCharge));
    set("events|player|parms|can_shoot", Flag(s, kStateCanFire));
    set("events|player|parms|can_jump", Flag(s, kStateJumpReady));
    set("events|player|parms|can_grab", Flag(s, kStateCanGrab));
    set("events|player|parms|can_throw", Flag(s, kStateCarrying));
    set("events|player|parms|can_shield", Flag(s, kStateCanShield));
    set("events|player|parms|can_use_power", Flag(s, kStatePowerReady));

    // Healing: a rise of health from a positive value (a respawn from 0 is no healing).
    const f32 oldHealing = e->GetParm(CSymbol64(CSymbol64::HashString("events|player|parms|healing")), 0.0f);
    // Health going 20 to 25 gives 1, and staying at 25 in the next update gives 0 again.
    const f32 healing = s.Health() > p.Health() && p.Health() > 0 ? 1.0f : 0.0f;
    set("events|player|parms|healing", healing);
    // Compares with the value read before the set above, so a rise spread over several updates
    // plays healbegin once and healend when it stops.
    if (healing != oldHealing)
        play(healing > oldHealing ? "events|player|healbegin" : "events|player|healend");

    set("events|player|parms|velocity", Length(b->linearVelocity));
    // The heading in turns, wrapped to 0..1 below: facing +x gives 0, +z gives 0.25, and -z gives
    // -0.25, which becomes 0.75.
    f32 heading = std::atan2(e->forward.z, e->forward.x) / kTwoPi;
    set("events|player|parms|heading", heading < 0.0f ? heading + 1.0f : heading);
    // The cast is unchecked, so whatever GetPlayerController returns here has to be a local
    // player's record. Null turns off the camera angle and the charge prediction.
    const auto* controller = static_cast<const SQorLocalPlayer*>(GetPlayerController(slot));
    // The angle from the vertical mapped to -1..1 (the factor is 2 / pi): 1 (straight up) gives
    // -1, 0 gives 0 and -1 gives 1. The clamp keeps rounding from pushing acos out of its domain.
    const f32 aimY = controller != nullptr ? controller->currentInput.forward[1] : 0.0f;
    set("events|player|parms|camangle",
        controller != nullptr ? std::acos(std::fmax(-1.0f, std::fmin(1.0f, aimY))) * 0.63661975f - 1.0f : 0.0f);
    set("events|player|parms|campathloc", 0.0f);
    set("events|player|parms|scale", static_cast<f32>(s.TribCount()));
    set("events|player|parms|damage", 1.0f - Level(s.Health()));
    set("events|player|parms|chargestrength", Level(s.ChargeLevel()));
    set("events|player|parms|chargebuildup", Flag(s, kStateChargeHeld));
    // kStateInCarry is set on both sides of a carry and kStateCarried tells the carried one, so
    // carrying and beingcarried are never both 1.
    const bool carrying = s.Has(kStateInCarry) && !s.Has(kStateCarried);
    set("events|player|parms|carrying", carrying ? 1.0f : 0.0f);
    set("events|player|parms|carrying_player", carrying && s.Has(kStateCarriesPlayer) ? 1.0f : 0.0f);
    set("events|player|parms|beingcarried", s.Has(kStateInCarry) && s.Has(kStateCarried) ? 1.0f : 0.0f);
    set("events|player|parms|throwstrength", Level(s.ThrowLevel()));
    set("events|player|parms|throwbuildup", Flag(s, kStateThrowBuildup));
    // A height that is not finite is published as 0, so only aboveplatform tells it from standing
    // at height 0.
    const f32 height = e->DistanceToGroundPlane();
    set("events|player|parms|aboveplatform", std::isfinite(height) ? 1.0f : 0.0f);
    set("events|player|parms|height", std::isfinite(height) ? height : 0.0f);
    set("events|player|parms|stunned", Flag(s, kStateStunned));

    // Support extents: the particles' reach along the entity's own axes.
    CMatrix33 r;
    QuatToMatrix33(&r, e->rotation);
    // Starting from 0 keeps high at or above 0 and low at or below it, even when all particles lie
    // on one side of the centre; a body without particles gives zeros.
    f32 high[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f32 low[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (u32 i = 0; i < b->GetParticleCount(); ++i)
    {
        const CVector3 d = b->positions[i] - centre;
        // The rows of r are the entity's axes, so each dot product is the particle's offset along
        // right, up or forward.
        const f32 v[4] = {r.m[0] * d.x + r.m[1] * d.y + r.m[2] * d.z, r.m[3] * d.x + r.m[4] * d.y + r.m[5] * d.z,
                          r.m[6] * d.x + r.m[7] * d.y + r.m[8] * d.z, 1.0f};
        for (u32 k = 0; k < 4; ++k)
        {
            high[k] = std::fmax(high[k], v[k]);
            low[k] = std::fmin(low[k], v[k]);
        }
    }
    set("events|player|parms|support|right", high[0]);
    set("events|player|parms|support|left", low[0]);
    set("events|player|parms|support|up", high[1]);
    set("events|player|parms|support|down", low[1]);
    set("events|player|parms|support|fwd", high[2]);
    set("events|player|parms|support|back", low[2]);
    set("events|player|parms|support|grav", high[3]);
    set("events|player|parms|support|ngrav", low[3]);

    f32 bombs = 0.0f;
    f32 others = 0.0f;
    for (u64 i = 0; i < attachPairs.Count(); ++i)
    {
        if (attachPairs[i].idA != e->id)
            continue;
        const SQorEntity* attached = FindEntity(attachPairs[i].idB);
        // The eleventh character must end the name or start a sub-category: "actor|bomb" and
        // "actor|bomb|x" count, "actor|bomber" does not. An attached id that no longer resolves to
        // an entity counts among the others.
        if (attached != nullptr && std::strncmp(attached->category, "actor|bomb", 10) == 0 &&
            (attached->category[10] == '\0' || attached->category[10] == '|'))
            bombs += 1.0f;
        else
            others += 1.0f;
    }
    set("events|player|parms|stunned", Flag(s, kStateStunned));
    set("events|player|parms|attachedbombcount", bombs);
    set("events|player|parms|attachednpccount", others);

    set("events|player|parms|shield_active", Flag(s, kStateShielding));
    set("events|player|parms|shield_strength", static_cast<f32>(s.ShieldEnergy()) / 63.0f);
    set("events|player|parms|shield_block_scale", e->GetBlockVisualScale());
    set("events|player|parms|hastarget", Flag(s, kStateHasTarget));
    // The state still holds the charge while this player's own input has already let the button
    // go, so the release can show before the state confirms it.
    const bool chargePredicted = s.Has(kStateChargeHeld) && controller != nullptr &&
                                 (controller->currentInput.buttons & SQorPlayerInput::kCharge) == 0;
    set("events|player|parms|chargepredicted", chargePredicted ? 1.0f : 0.0f);
    set("events|player|parms|charging", Flag(s, kStateCharging));
    set("events|player|parms|jumping", Flag(s, kStateJumping));
    set("events|player|parms|vacuuming", Flag(s, kStateVacuuming));
    set("events|player|parms|vacuumcount", static_cast<f32>(s.Vacuumed()));

    const std::string weapon = text("fire|primaryfire");
    // Scales the hold count by 1/30: 15 gives 0.5.
    const f32 hold = static_cast<f32>(s.FireHold()) * 0.033333335f;
    // With no weapon configured the ramps are not evaluated and all the shot counts are 0.
    const f32 a = weapon.empty() ? 0.0f : EvalWeaponRamp(weapon.c_str(), hold, 1.0f, "clusters_per_shot");
    const f32 c = weapon.empty() ? 0.0f : EvalWeaponRamp(weapon.c_str(), hold, 1.0f, "tribs_per_cluster");
    set("events|player|parms|primaryfire|duration", hold);
    set("events|player|parms|primaryfire|tribspercluster", a);
    set("events|player|parms|primaryfire|clusterspershot", c);
    set("events|player|parms|primaryfire|tribspershot", a * c);

    // The power: equipped and active per power name, on changes.
    auto powerParm = [&](const char* prefix, CSymbol64 power, f32 value) {
        const std::string name = std::string(prefix) + GetSymbolName(power);
        set(name.c_str(), value);
    };
    // The old power is cleared before the new one is set. Going from magnet to none sets both
    // magnet parameters and isequipped to 0.
    if (s.Power() != p.Power())
    {
        if (!p.Power().IsEmpty())
        {
            powerParm("events|player|parms|powerup|equipped|", p.Power(), 0.0f);
            // The check after this block only handles the current power, so a power swapped out
            // while active would stay at 1 without this.
            powerParm("events|player|parms|powerup|active|", p.Power(), 0.0f);
        }
        if (!s.Power().IsEmpty())
            powerParm("events|player|parms|powerup|equipped|", s.Power(), 1.0f);
        if (config != nullptr)
            e->SetScriptSymbolParm(config->GetSymbol("events|player|parms|powerup|name|script", CSymbol64()), s.Power());
        set("events|player|parms|powerup|isequipped", s.Power().IsEmpty() ? 0.0f : 1.0f);
    }
    set("events|player|parms|powerup|isactive", Flag(s, kStatePowerActive));
    // A change of power counts as well as a change of the bit: if one active power replaces
    // another, the bit stays set and the new power would otherwise never be marked active.
    if (!s.Power().IsEmpty() && (s.Power() != p.Power() || s.Has(kStatePowerActive) != p.Has(kStatePowerActive)))
        powerParm("events|player|parms|powerup|active|", s.Power(), Flag(s, kStatePowerActive));
    f32 maxAngle;
    // The word holds the bits of a float, so they are copied as they are; a numeric conversion
    // would give another value.
    std::memcpy(&maxAngle, &disasterWords[1], sizeof(maxAngle));
    set("events|player|parms|platform_maxangle", maxAngle);

    for (const SEdgeEvent& edge : kEdgeEvents)
        if (s.Has(edge.bit) != p.Has(edge.bit))
        {
            const char* event = s.Has(edge.bit) ? edge.rise : edge.fall;
            if (event != nullptr)
                play(event);
        }

    // The shield's block, shown by this client unless the match is hosted here.
    if (!hosted)
    {
        if (s.Has(kStateShielding) != p.Has(kStateShielding))
            play(s.Has(kStateShielding) ? "events|player|shieldbegin" : "events|player|shieldend");
        // Tests the running block instead of the bit's edge, so the block also starts when
        // shielding was already on before, and starts again if it ended while the shield is still
        // up.
        if (s.Has(kStateShielding) && !e->IsBlockActive())
        {
            // The configured angle is in degrees, looked up with the player's fullness and health
            // as 0..1 levels.
            const f32 angle = GetPlayerParam(slot, CJson::PathSymbol("shield|ground_angle"), Level(s.Fullness()),
                                             Level(s.Health())) * kDegreesToRadians;
            e->PlayBlock(commonConfig, ("block_animations|" + text("shield|anim")).c_str(), angle);
            // Set only when the block starts; energy lost later does not change it here.
            e->SetBlockStrength(static_cast<f32>(s.ShieldEnergy()) / 63.0f);
        }
        else if (!s.Has(kStateShielding) && e->IsBlockActive())
            e->FinishBlock();
    }

    // The grab's squish, once per grab resolution.
    const f32 uprightLimit = std::cos(GetPlayerParam(slot, CJson::PathSymbol("grab|ground_angle"), Level(s.Fullness()),
                                                     Level(s.Health())) * kDegreesToRadians);
    // A resolve time that differs from the squish's serial marks a new grab. On the ground the
    // player must also stand upright enough: an angle of 60 degrees gives a limit of 0.5, so 0.6
    // passes and 0.4 does not. While the test fails nothing is played and the next update tries
    // again.
    if (!hosted && static_cast<i32>(s.GrabResolveTime()) != e->GetSquishSerial() &&
        (s.Has(kStateAirGrab) ||
         ((e->flags & SQorEntity::kFlagStanding) != 0 && e->GetUprightness() > uprightLimit)))
    {
        // The first match wins: a slam grab made in the air uses the slam animation, and a spawn
        // impact goes before all the others.
        const char* key = s.Has(kStateSpawnImpact) ? "spawn|impact_anim"
                          : s.Has(kStateSlamGrab)  ? "grab|slam_anim"
                          : s.Has(kStateAirGrab)   ? "grab|air_anim"
                                                   : "grab|ground_anim";
        e->PlaySquish(commonConfig, ("squish_animations|" + text(key)).c_str(), static_cast<i32>(s.GrabResolveTime()));
    }

    // The throw's bend, once per accepted throw.
    if (static_cast<i32>(s.ThrowId()) > e->GetBendSerial())
    {
        // A host skips only the bend; throwbegin below plays either way.
        if (!hosted)
        {
            // The state names the animation by its config entry, which is resolved through this
            // player's own config.
            const char* name = config != nullptr ? config->GetCachedString(s.ThrowAnimation(), "") : "";
            e->PlayBend(commonConfig, (std::string("bend_animations|") + (name != nullptr ? name : "")).c_str(),
                        static_cast<i32>(s.ThrowId()));
        }
        // Takes the place of throwend: if one throw ends in the same update as the next is
        // accepted, only the begin plays.
        play("events|player|throwbegin");
    }
    else if (!s.Has(kStateThrowing) && p.Has(kStateThrowing))
        play("events|player|throwend");

    if (s.Has(kStateDying) && !p.Has(kStateDying))
        play("events|player|dying");
    // Only the first one vacuumed plays the event; going from 2 to 3 is silent.
    if (p.Vacuumed() == 0 && s.Vacuumed() > 0)
        play("events|player|vacuum");
    // One event per update however many were gained, so 3 to 7 plays once; a drop plays nothing.
    // Fragments and debris follow the same rule.
    if (s.TribCount() > p.TribCount())
        play("events|player|collect|trib");
    if (s.Fragments() > p.Fragments())
        play("events|player|collect|player_fragment");
    if (s.Debris() > p.Debris())
        play("events|player|collect|debris");
    for (const SEdgeEvent& taunt : kTauntEvents)
        if (s.Has(taunt.bit) && !p.Has(taunt.bit))
            play(taunt.rise);
}
} // namespace NZyrEngine
