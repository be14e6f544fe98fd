// The player control frame: every local player of a client and every bot slot of a hosting server runs it. Button
// edges open short windows (initial shot, jump, power) that fire once the server's state allows the action; a
// fired action becomes a request bit in the input record that the server's state or messages answer. The client
// anticipates what it can show at once: the jump velocity of its own body with its ripple, the throw bend and the
// fire and throw events.
#include "game/qorvale/client/local_player.h"

#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "json/json.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
using B = SQorPlayerInput;
// These bits share the input's button word with the buttons themselves. An armed bit has to
// survive from the press until the frame of the release, so whatever refreshes the buttons must
// leave it in place.
constexpr u64 kLobArmed = 1ull << 14;
constexpr u64 kTossArmed = 1ull << 15;
constexpr u64 kLobReleased = 1ull << 16;
constexpr u64 kTossReleased = 1ull << 17;
constexpr u64 kShieldRequest = 1ull << 20;
// Phases of the abilities (client numbering).
constexpr u32 kPlaying = 5;
constexpr u32 kPostMatch = 7;
// The server's numbers for the same two states: playing is 5 on both sides, but post-match is 8
// here and 7 on the client, so GetAbilityPhase translates before UpdateAbilities compares.
constexpr u32 kServerPlaying = 5;
constexpr u32 kServerPostMatch = 8;

// Counts a timer down by dt, never below 0.
void CountDown(f32* timer, f32 dt)
{
    *timer = *timer - dt > 0.0f ? *timer - dt : 0.0f;
}

// True only on the frame in which the bit goes from clear to set; a held button gives false from
// the next frame on.
bool Pressed(u64 in, u64 prev, u64 bit)
{
    return (in & bit) != 0 && (prev & bit) == 0;
}

// The real at "<weapon>|<key>" of the weapons database (0 when none).
f32 WeaponReal(CQorCommon* environment, const char* weapon, const char* key)
{
    return environment->GetWeaponParam(weapon, key);
}

bool WeaponBool(CQorCommon* environment, const char* weapon, const char* key)
{
    char path[256];
    std::snprintf(path, sizeof(path), "%s|%s", weapon, key);
    return environment->weaponsConfig.GetBool(path, 0) != 0;
}

// True when a carry names id as carrier or carried; *other receives the other entity of that carry.
bool FindCarryOf(const CQorCommon* environment, u64 id, u64* other)
{
    // The first matching carry decides. Without one *other is left untouched, so callers preset
    // it.
    for (u64 i = 0; i < environment->carries.Count(); ++i)
    {
        const SQorCarry& carry = environment->carries[i];
        if (carry.carrierId == id || carry.carriedId == id)
        {
            if (other != nullptr)
                *other = carry.carrierId == id ? carry.carriedId : carry.carrierId;
            return true;
        }
    }
    return false;
}
} // namespace

void CQorPlayerHost::PlayEntityEvent(SQorEntity* entity, const char* event)
{
    if (entity != nullptr)
        (void)entity->PlayEventByName(event);
}

// Without a host the event goes straight to the entity; a null entity is ignored either way.
void SQorLocalPlayer::PlayEvent(SQorEntity* entity, const char* event)
{
    if (host != nullptr)
        host->PlayEntityEvent(entity, event);
    else if (entity != nullptr)
        (void)entity->PlayEventByName(event);
}

SQorEntity* SQorLocalPlayer::GetOwnEntity() const
{
    // Ids are unsigned but ownEntity is signed, with a negative value for no entity; the test must
    // come before the cast, which would turn −1 into the largest id.
    if (environment == nullptr || ownEntity < 0)
        return nullptr;
    return environment->FindEntity(static_cast<u64>(ownEntity));
}

bool SQorLocalPlayer::IsInPendingAttack(u64 id) const
{
    if (environment == nullptr)
        return false;
    for (u64 i = 0; i < environment->chargeCollisions.Count(); ++i)
        if (environment->chargeCollisions[i].idA == id || environment->chargeCollisions[i].idB == id)
            return true;
    return false;
}

// Gives both kinds of player one numbering. For a player that is not a client, server state 5
// becomes 5 and 8 becomes 7; any other state becomes 0, which matches neither phase tested in
// UpdateAbilities.
u32 SQorLocalPlayer::GetAbilityPhase() const
{
    if (IsClient())
        return host->GetClientPhase();
    if (serverState == static_cast<i32>(kServerPlaying))
        return kPlaying;
    return serverState == static_cast<i32>(kServerPostMatch) ? kPostMatch : 0;
}

void SQorLocalPlayer::FrameUpdate(f32 seconds)
{
    UpdateFieldOfView(seconds);
    UpdateGameCamera(seconds);
    SendInputUpdate(seconds);
    if (!IsClient())
        return;
    UpdateRumble(seconds, host->GetClientPhase());
    const SQorEntity* own = GetOwnEntity();
    // Worked out anew each frame, and cleared when there is no own entity. Players that are not
    // clients have returned by now, which is why UpdateAbilities also searches the pending
    // collisions itself.
    flags = own != nullptr && IsInPendingAttack(own->id) ? (flags | kInPendingAttack) : (flags & ~kInPendingAttack);
    if (host->GetClientPhase() == kPhaseChooser)
        SendPreRoundChoice();
}

void SQorLocalPlayer::RunPostJob(f32 seconds)
{
    UpdateCameraAndAim(seconds);
    UpdateAbilities(seconds);
    if (IsClient())
        UpdateVisibility();
}

// Picks one source for the view axes and the eye, normalises the axes and writes them to
// currentInput; for a client it then adds the eye relative to the followed body and the aim
// rotation. Jump takes its direction from the side and forward written here, so this has to run
// before UpdateAbilities for a jump to follow the current aim.
void SQorLocalPlayer::UpdateAimFrame()
{
    // Only the aim bytes are carried over to the previous record, and this must precede the writes
    // below or the last frame's aim would be lost.
    std::memcpy(reinterpret_cast<u8*>(&previousInput) + B::kAimFrameBegin,
                reinterpret_cast<const u8*>(&currentInput) + B::kAimFrameBegin, B::kAimFrameEnd - B::kAimFrameBegin);
    currentInput.frameTarget = ~0ull;
    // The source of the frame: a rotation whose rows are side, up and forward, and an eye.
    const bool client = environment != nullptr && IsClient();
    const SQorCamera* postMatch = client ? host->GetPostMatchCamera() : nullptr;
    CVector4 q = kQuatIdentity;
    CVector3 eye = {0.0f, 0.0f, 0.0f};
    CVector3 axes[3];
    i64 target = -1;
    // Splits a rotation into axes[0] side, axes[1] up and axes[2] forward, the order the rest of
    // the function relies on.
    auto rowsOf = [&axes](const CVector4& rotation) {
        f32 rows[9];
        QuatToRows(rotation, rows, rows + 3, rows + 6);
        for (u32 r = 0; r < 3; ++r)
            axes[r] = {rows[3 * r], rows[3 * r + 1], rows[3 * r + 2]};
    };
    if (client && GetAbilityPhase() == kPhasePostMatch && postMatch != nullptr)
    {
        // The post-match camera holds its pose; the aim looks from it at the player's body.
        postMatch->GetPose(&eye, &q);
        rowsOf(q);
        const SQorEntity* own = GetOwnEntity();
        const CPhBody* body = own != nullptr ? PhGetBody(own->GetRootBodyHandle()) : nullptr;
        // Without a body to look at, the camera's own forward axis is kept.
        const CVector3 toward = body != nullptr ? body->centre - eye : axes[2];
        const f32 length = Length(toward);
        axes[2] = length < kQorAimEpsilon ? CVector3{0.0f, 0.0f, 0.0f} : toward * (1.0f / length);
        // Rebuilds a right-angled frame round the new forward axis, with the camera's side axis as
        // the hint. With side (1,0,0) and forward (0,0,1), up becomes (0,1,0) and the second cross
        // product gives (1,0,0) back.
        const CVector3 upAxis = Cross(axes[2], axes[0]);
        const f32 upLength = Length(upAxis);
        axes[1] = upLength < kQorAimEpsilon ? CVector3{0.0f, 0.0f, 0.0f} : upAxis * (1.0f / upLength);
        axes[0] = Cross(axes[1], axes[2]);
    }
    else if (client && camera != nullptr && (camera->flags & SQorCamera::kFreeCamera) != 0)
    {
        const bool orbit = (camera->flags & SQorCamera::kOrbitAnimation) != 0;
        q = orbit ? camera->orbitRotation : camera->freeRotation;
        eye = orbit ? camera->orbitPosition : camera->freePosition;
        rowsOf(q);
    }
    else if (client && camera != nullptr && GetFollowedSlot() >= 8)
    {
        // Used while no player slot is followed. The eye is the pivot shifted along side and up by
        // the look-at offset, and q stays the identity, which matters only if an axis turns out to
        // be zero below.
        axes[0] = camera->side;
        axes[1] = camera->up;
        axes[2] = camera->forward;
        eye = camera->pivot + camera->side * camera->lookatOffset[0] + camera->up * camera->lookatOffset[1];
    }
    else
    {
        // Reached by bots and by clients that follow a player slot. Without a camera the axes and
        // the eye keep their last values, while the frame target already says none.
        if (lookAtCamera == nullptr)
            return;
        q = {lookAtCamera->orientation[0], lookAtCamera->orientation[1], lookAtCamera->orientation[2],
             lookAtCamera->orientation[3]};
        eye = {lookAtCamera->eye[0], lookAtCamera->eye[1], lookAtCamera->eye[2]};
        rowsOf(q);
        target = followedEntity;
    }
    for (CVector3& axis : axes)
    {
        // An axis too short to normalise becomes the zero vector instead of being divided by
        // almost nothing; the length test before QuatFromMatrix33 relies on this.
        const f32 length = Length(axis);
        axis = length < kQorAimEpsilon ? CVector3{0.0f, 0.0f, 0.0f} : axis * (1.0f / length);
    }
    std::memcpy(currentInput.side, &axes[0], sizeof(currentInput.side));
    std::memcpy(currentInput.up, &axes[1], sizeof(currentInput.up));
    std::memcpy(currentInput.forward, &axes[2], sizeof(currentInput.forward));
    std::memcpy(currentInput.eye, &eye, sizeof(currentInput.eye));
    // A target of −1 becomes ~0, the value for no target. Only the look-at camera branch sets
    // another one.
    currentInput.frameTarget = static_cast<u64>(target);
    // A bot's frame is its camera's alone.
    if (!client)
        return;

    // The eye relative to the followed body, and the aim rotation, both in the zone's world frame.
    CVector4 zoneRotation = kQuatIdentity;
    if (const CPhZone* zone = environment->GetZone(); zone != nullptr)
        zoneRotation = zone->transform.transform.rotation;
    CVector3 relative = eye;
    CVector3 viewPoint = eye;
    const SQorEntity* followed = target >= 0 ? environment->FindEntity(static_cast<u64>(target)) : nullptr;
    if (const CPhBody* body = followed != nullptr ? PhGetBody(followed->GetRootBodyHandle()) : nullptr; body != nullptr)
    {
        // An eye at (3,2,0) with the body's centre at (1,2,0) gives (2,0,0). Without a followed
        // body the eye itself stays in both variables.
        relative = eye - body->centre;
        viewPoint = body->centre;
    }
    // A player with a local user publishes where it looks for the environment's views.
    if (userEntry != nullptr && userEntry->inputIndex >= 0 && userEntry->inputIndex < 8)
    {
        environment->viewDirection[userEntry->inputIndex] = axes[2];
        environment->viewPosition[userEntry->inputIndex] = viewPoint;
    }
    CVector3 rotated;
    QuatRotateVector(&rotated, relative, zoneRotation);
    std::memcpy(currentInput.eyeRelative, &rotated, sizeof(currentInput.eyeRelative));
    // The rotation of the (normalised) rows.
    CMatrix33 rows;
    for (u32 r = 0; r < 3; ++r)
    {
        rows.m[3 * r] = axes[r].x;
        rows.m[3 * r + 1] = axes[r].y;
        rows.m[3 * r + 2] = axes[r].z;
    }
    // A matrix with a zero row is no rotation, so the source rotation stands in when an axis was
    // lost. Otherwise the rows decide, since the post-match branch has turned them away from q.
    CVector4 frame = q;
    if (Length(axes[0]) > 0.0f && Length(axes[1]) > 0.0f && Length(axes[2]) > 0.0f)
    {
        QuatFromMatrix33(&frame, rows);
        QuatNormalize(&frame);
    }
    CVector4 aim;
    QuatMultiply(&aim, zoneRotation, frame);
    // The record takes the rotation as a three-component vector instead of a quaternion.
    const CVector3 vector = QuatToRotationVector(aim);
    std::memcpy(currentInput.aimRotation, &vector, sizeof(currentInput.aimRotation));
}

// Runs one control frame: it compares the buttons with the previous record, opens and times the
// action windows, and sets request bits in currentInput where the player state allows them.
// Nothing happens without an own body, a slot below 8 and a player state. A pending attack skips
// the whole ability block, so its timers stand still too, but the follow target is still looked
// after.
void SQorLocalPlayer::UpdateAbilities(f32 dt)
{
    SQorEntity* entity = GetOwnEntity();
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    const u64 playerSlot = GetSlot();
    SQorPlayerState* state = body != nullptr && playerSlot < 8 ? environment->GetPlayerState(playerSlot) : nullptr;
    if (state == nullptr)
        return;
    const SQorPlayerState* previous = IsClient() ? host->GetPreviousPlayerState(playerSlot) : nullptr;
    const SQorPlayerStateView s(*state);
    // Without a previous state both views read the current one, so the carried comparison near the
    // end sees no change.
    const SQorPlayerStateView p(previous != nullptr ? *previous : *state);
    const u64 prev = previousInput.buttons;
    const u32 phase = GetAbilityPhase();
    const bool playing = phase == kPlaying;
    const bool postMatch = phase == kPostMatch;
    auto play = [this, entity](const char* event) { PlayEvent(entity, event); };

    if ((playing || postMatch) && (flags & kInPendingAttack) == 0 && !IsInPendingAttack(entity->id))
    {
        // A reference, so each step sees the bits changed by the steps before it: a shield request
        // made this frame already keeps the power window from opening.
        u64& in = currentInput.buttons;
        const bool active = HasActiveEntity();
        const bool hasCarry = FindCarryOf(environment, entity->id, nullptr);
        const bool carried = hasCarry && s.Has(kStateCarried);

        // Shield request: withdrawn by anything that forbids a shield; a shield the display already shows by
        // prediction (bit 52) keeps it.
        if (!active || hasCarry || s.Has(kStateGrabbing) || (in & (B::kPowerRequest | B::kJumpRequest)) != 0 ||
            (s.Has(kStateChargeHeld) && (in & B::kCharge) == 0) || s.GrowthLevel() != 0 ||
            s.Has(kStateActionCooldown) || !s.Has(kStateCanShield))
            in &= ~kShieldRequest;
        else if (Pressed(in, prev, B::kShield))
            in |= kShieldRequest;
        // A shield in the state that is not marked as predicted answers the request, which is then
        // dropped.
        if (s.Has(kStateShielding) && !s.Has(kStateShieldPredicted))
            in &= ~kShieldRequest;

        const char* weapon = QorClassString(environment, playerSlot, "fire|primary");
        char onholdPath[256];
        std::snprintf(onholdPath, sizeof(onholdPath), "%s|onhold", weapon);
        const char* onhold = environment->weaponsConfig.GetString(onholdPath, "");
        // Keeps the pointer valid for the strcmp calls below.
        onhold = onhold != nullptr ? onhold : "";

        // The initial shot: a Shoot press opens a window that fires once the rate timer allows.
        if (active && !carried && Pressed(in, prev, B::kShoot))
        {
            flags |= kShotWindow;
            // With a timeout of 0.25 and frames of 0.125 the window closes on the second frame
            // after the press. The press frame does not count down, so even a timeout of 0 gets
            // one try.
            shotWindow = WeaponReal(environment, weapon, "initial_timeout");
        }
        else
        {
            CountDown(&shotWindow, dt);
            if (shotWindow == 0.0f || !active)
                flags &= ~kShotWindow;
        }
        if (!s.Has(kStateCanFire))
        {
            // Tested before the window is closed, so a refused press plays its event once and a
            // held button does not repeat it.
            if ((flags & kShotWindow) != 0)
                play(s.Has(kStateCannotFire) ? "events|player|primaryfire|shootingblocked"
                                             : "events|player|primaryfire|outofammo");
            flags &= ~kShotWindow;
            shotWindow = 0.0f;
        }
        CountDown(&shotRateTimer, dt);
        // CountDown ends at exactly 0, so the equality test holds. A press made 0.1 before the
        // rate timer runs out still fires if its window lasts longer; the window then becomes a
        // pending shot and the timer starts again.
        if (shotRateTimer == 0.0f && (flags & kShotWindow) != 0 && WeaponBool(environment, weapon, "initial_shot"))
        {
            flags = (flags & ~kShotWindow) | kShotPending;
            shotRateTimer = WeaponReal(environment, weapon, "initial_rate");
        }

        // Held fire ends with the button, the ammunition or the permission.
        if ((in & B::kShoot) == 0 || s.TribCount() == 0 || !s.Has(kStateCanFire))
        {
            // The flag makes the end event play once, and only for a weapon whose hold mode
            // matches the kind of fire that was running.
            if ((flags & kRepeatFire) != 0 && std::strcmp(onhold, "repeat") == 0)
            {
                play("events|player|primaryfire|repeatend");
                flags &= ~kRepeatFire;
            }
            if ((flags & kBuildupFire) != 0 && std::strcmp(onhold, "buildup") == 0)
            {
                play("events|player|primaryfire|buildupend");
                flags &= ~kBuildupFire;
            }
        }

        AlignServerShots(body);

        // Throws: a lob (Shoot) or toss (Charge) is armed on the press and released with the button.
        if ((in & (kLobReleased | kTossReleased)) == 0)
        {
            // Read only at the moment of release: a blocked release drops the throw instead of
            // delaying it.
            const bool blocked = s.Has(kStateGrabbing) || s.Has(kStateGrabPending) ||
                                 s.Has(kStateActionCooldown) || entity->IsSquishActive();
            if ((in & kLobArmed) != 0)
            {
                // The lob ends when the button goes up or the state stops carrying. It counts as
                // released only if the player still carries and nothing blocks it; otherwise both
                // bits are simply cleared.
                if (!(s.Has(kStateCarrying) && (in & B::kShoot) != 0))
                {
                    in &= ~(kLobArmed | kLobReleased);
                    if (s.Has(kStateCarrying) && !blocked)
                        in |= kLobReleased;
                }
            }
            else if ((in & kTossArmed) != 0)
            {
                // The same rule for the toss, with the Charge button.
                if (!(s.Has(kStateCarrying) && (in & B::kCharge) != 0))
                {
                    in &= ~(kTossArmed | kTossReleased);
                    if (s.Has(kStateCarrying) && !blocked)
                        in |= kTossReleased;
                }
            }
            else if (s.Has(kStateCarrying))
            {
                // When both buttons go down in one frame, the lob wins.
                if (Pressed(in, prev, B::kShoot))
                    in |= kLobArmed;
                else if (Pressed(in, prev, B::kCharge))
                    in |= kTossArmed;
            }
            // The enclosing test admits only frames that began without a released bit, so this
            // runs once per throw; no other throw can be armed until that bit is cleared.
            if ((in & (kLobReleased | kTossReleased)) != 0)
            {
                const bool ground = (entity->flags & SQorEntity::kFlagStanding) != 0;
                in = ground ? (in | B::kOnGroundAtThrow) : (in & ~B::kOnGroundAtThrow);
                currentInput.throwTime = environment->clockMicros;
                char key[64];
                // A lob from the ground while carrying a player gives
                // "throw|short|anim|ground|player". The class string found there names the entry
                // below "bend_animations".
                std::snprintf(key, sizeof(key), "throw|%s|anim|%s|%s", (in & kLobReleased) != 0 ? "short" : "long",
                              ground ? "ground" : "air", s.Has(kStateCarriesPlayer) ? "player" : "object");
                if ((environment->flags & kQorEnvHosting) == 0)
                {
                    const std::string path = std::string("bend_animations|") + QorClassString(environment, playerSlot, key);
                    entity->PlayBend(environment->commonConfig, path.c_str(), static_cast<i32>(currentInput.throwTime));
                }
                play("events|player|throwbegin");
                // The 6-bit throw level becomes a value from 0 to 1: 63 gives 1.0 and 21 about
                // 0.33.
                entity->PlayEventValueByName("events|player|parms|releasestrength",
                                             static_cast<f32>(s.ThrowLevel()) / 63.0f);
            }
        }

        // The jump: a press opens the window; it fires once the state allows it and the player stands (or has
        // landed), and the client gives its own body the jump velocity at once.
        if (active && !carried && Pressed(in, prev, B::kJump))
        {
            flags |= kJumpWindow;
            jumpWindow = environment->GetPlayerParam(playerSlot, CJson::PathSymbol("jump|timeout"));
        }
        else
        {
            CountDown(&jumpWindow, dt);
            if (jumpWindow == 0.0f || !active)
                flags &= ~kJumpWindow;
        }
        // A state that is not ready for a jump discards the press at once instead of letting it
        // wait out its window.
        if (!s.Has(kStateJumpReady))
        {
            flags &= ~kJumpWindow;
            jumpWindow = 0.0f;
        }
        const bool onGround = (entity->flags & SQorEntity::kFlagStanding) != 0;
        // Jump clears the window flag, so one press gives at most one jump.
        if ((flags & kJumpWindow) != 0 && s.Has(kStateJumpReady) && (onGround || s.Has(kStateJumpLanded)))
            Jump(entity, body, s, onGround, postMatch);

        // The power request.
        constexpr u64 kPowerBlock = B::kPowerRequest | kShieldRequest;
        if (active && (in & kPowerBlock) == 0 && Pressed(in, prev, B::kPower))
        {
            flags |= kPowerWindow;
            powerWindow = environment->GetPlayerParam(playerSlot, CJson::PathSymbol("power|timeout"));
        }
        else
        {
            CountDown(&powerWindow, dt);
            if (powerWindow == 0.0f)
                flags &= ~kPowerWindow;
        }
        // Unlike the jump, a power needs the playing phase; the post-match phase does not allow
        // it. The request bits are tested again because the window may have been opened on an
        // earlier frame.
        if (playing && active && s.Has(kStatePowerReady) && !s.Power().IsEmpty() && (flags & kPowerWindow) != 0 &&
            (in & kPowerBlock) == 0)
        {
            powerWindow = 0.0f;
            flags &= ~kPowerWindow;
            // A 4-bit counter inside the button word, 15 being followed by 0, so successive
            // requests carry different numbers.
            const u64 sequence = ((in >> B::kPowerSequenceShift) + 1) & 0xF;
            in = (in & ~(0xFull << B::kPowerSequenceShift)) | (sequence << B::kPowerSequenceShift) | B::kPowerRequest;
            if (host != nullptr)
                host->PresentPowerActivation(playerSlot, s.Power());
        }
    }

    // The cameras follow the carrier while the player is carried, and the own entity otherwise.
    if (IsClient() && s.Has(kStateCarried) != p.Has(kStateCarried))
    {
        // Acts only when the carried bit changes, so a target chosen in between is not overwritten
        // on each frame. The own entity remains the target when no carry is found or the carrier
        // is not the current entity of a player slot.
        i64 target = ownEntity;
        u64 other = ~0ull;
        if (s.Has(kStateCarried) && FindCarryOf(environment, static_cast<u64>(ownEntity), &other))
        {
            const SQorEntity* carrier = environment->FindEntity(other);
            if (carrier != nullptr && carrier->playerSlot < 8 && environment->GetPlayerEntity(carrier->playerSlot) == carrier)
                target = static_cast<i64>(other);
        }
        SetFollowTarget(target);
    }
    // Returns to the own entity when the followed slot is out of range or has no active entity,
    // provided this player has an active one itself.
    const u32 followed = GetFollowedSlot();
    if ((followed >= 8 || environment->GetActivePlayerEntity(followed) == nullptr) && HasActiveEntity())
        SetFollowTarget(ownEntity);
}

// Slows the local body while it shields, as a critically damped spring pulling its speed to 0,
// with the rate of change kept from frame to frame in clientState. A hosting environment does not
// predict. Since the solution is exponential and not a plain step, a long frame cannot make the
// speed overshoot wildly.
void SQorLocalPlayer::PredictShieldDeceleration(f32 dt)
{
    const u64 playerSlot = GetSlot();
    const SQorPlayerState* state = environment != nullptr && playerSlot < 8 ? environment->GetPlayerState(playerSlot) : nullptr;
    if (state == nullptr || (environment->flags & kQorEnvHosting) != 0 || !SQorPlayerStateView(*state).Has(kStateShielding))
        return;
    CPhBody* body = environment->GetPlayerBody(playerSlot);
    const f32 v = body != nullptr ? Length(body->linearVelocity) : 0.0f;
    // Written as a negation so that a speed that is not a number returns too. It also guards the
    // division by v below.
    if (!(v > kQorAimEpsilon))
        return;
    // The spring's rate rides in the second word of the client state, in 63/10,000ths.
    i32 stored;
    // Copied as bytes because clientState is a byte buffer; the bytes after the offset must hold a
    // 32-bit integer.
    std::memcpy(&stored, clientState + 4, sizeof(stored));
    f32 w = static_cast<f32>(stored) * 63.0f / 10000.0f;
    const f32 t = environment->GetPlayerParam(playerSlot, CJson::PathSymbol("nav|deceleration_time"));
    constexpr f32 kTinyTime = 4.7683716e-7f;
    f32 speed = v;
    // A deceleration time of practically zero stops the body at once and avoids dividing by it. A
    // frame time of practically zero falls through both branches and leaves the speed as it is.
    if (std::fabs(t) <= kTinyTime)
    {
        w = 0.0f;
        speed = 0.0f;
    }
    else if (std::fabs(dt) > kTinyTime)
    {
        // With t 0.5, v 10, w 0 and dt 0.25, k is 4, step is 10 and e is about 2.72, so the speed
        // becomes about 7.36 and w about −14.7, which is stored as −2336.
        const f32 k = 2.0f / t;
        const f32 e = std::exp(k * dt);
        const f32 step = (v * k + w) * dt;
        w = (w - step * k) / e;
        speed = (step + v) / e;
    }
    stored = static_cast<i32>(std::lround(w * 10000.0f / 63.0f));
    std::memcpy(clientState + 4, &stored, sizeof(stored));
    const f32 scale = speed / v;
    // One factor for all velocities keeps their directions and proportions. UpdateLinearVelocity
    // has to follow, because the speed above is read from linearVelocity and not from this array.
    for (u64 i = 0; i < body->velocities.Count(); ++i)
        body->velocities[i] = body->velocities[i] * scale;
    body->UpdateLinearVelocity();
}

// Carries out a jump that UpdateAbilities has already allowed: it closes the window, writes the
// request with its number, time, origin and velocity into currentInput, and off the host gives the
// body that velocity at once.
void SQorLocalPlayer::Jump(SQorEntity* entity, CPhBody* body, const SQorPlayerStateView& s, bool onGround,
                           bool postMatch)
{
    const u64 playerSlot = GetSlot();
    const bool hosting = (environment->flags & kQorEnvHosting) != 0;
    PlayEvent(entity, "events|player|jump");
    flags &= ~kJumpWindow;
    u64& in = currentInput.buttons;
    // Counts like the power sequence, in 4 bits of its own: 15 + 1 wraps to 0.
    const u64 sequence = ((in >> B::kJumpSequenceShift) + 1) & 0xF;
    in = (in & ~(0xFull << B::kJumpSequenceShift)) | (sequence << B::kJumpSequenceShift) | B::kJumpRequest;
    currentInput.jumpTime = environment->clockMicros;
    if (!hosting)
        body->secondFlags &= ~kQorBodyLodEnabled;

    // Existing motion carries over only from the ground and without a hit cooldown; a jump in the
    // air or after a hit starts from rest.
    CVector3 base = onGround && s.HitCooldown() == 0 ? body->linearVelocity : CVector3{0.0f, 0.0f, 0.0f};
    CVector3 forward = {currentInput.forward[0], currentInput.forward[1], currentInput.forward[2]};
    CVector3 side = {currentInput.side[0], currentInput.side[1], currentInput.side[2]};
    const CVector3 move =
        environment->ComposeMoveDirection(entity, &forward, &side, -currentInput.moveRight, -currentInput.moveForward);
    const CVector3 n = environment->GetJumpNormal(playerSlot, move);
    // Removes motion against the jump direction: base (3,−4,0) with n (0,1,0) becomes (3,0,0), so
    // the sideways speed stays.
    if (const f32 along = Dot(base, n); along < 0.0f)
        base = base - n * along;

    const std::string ripple = std::string("ripple_animations|") + QorClassString(environment, playerSlot, "jump|anim");
    entity->PlayRipple(environment->commonConfig, ripple.c_str(), n * -1.0f);

    // The post-match speed takes precedence over the choice between ground and air.
    const char* key = postMatch ? "jump|postmatch_vel" : (onGround ? "jump|velocity" : "jump|airvel");
    f32 speed = environment->GetPlayerParam(playerSlot, CJson::PathSymbol(key));
    if (const f32 level = static_cast<f32>(s.SpeedBoostLevel()) / 63.0f; level > 0.0f)
    {
        const f32 j0 = ReadJsonNumber(&environment->powersConfig, "speed|jump[0]", 0.0f);
        const f32 j1 = ReadJsonNumber(&environment->powersConfig, "speed|jump[1]", 0.0f);
        // Blends from the plain speed at level 0 to j0 × speed + j1 at level 1. With speed 8, j0
        // 1.5 and j1 2, the full level gives 14 and a level of 0.5 gives 1 + 1.25 × 8 = 11.
        speed = j1 * level + (1.0f - level + level * j0) * speed;
    }
    // Sets the part along n to exactly speed instead of adding to it: base (3,2,0) with n (0,1,0)
    // and speed 11 gives (3,11,0), not (3,13,0).
    const CVector3 velocity = base + n * (speed - Dot(base, n));
    // Only the difference is added, so the body ends at the computed velocity whatever it had
    // before.
    if (!hosting)
        body->AddLinearVelocity(velocity - body->linearVelocity, false);

    const CVector3 origin = body->GetOrigin();
    std::memcpy(currentInput.bodyOrigin, &origin, sizeof(currentInput.bodyOrigin));
    CVector4 zoneRotation = kQuatIdentity;
    if (const CPhZone* zone = environment->GetZone(); zone != nullptr)
        zoneRotation = zone->transform.transform.rotation;
    CVector3 rotated;
    // Uses the computed velocity and not the body's, so the record is also filled on a host, where
    // the body has not been changed here.
    QuatRotateVector(&rotated, velocity, zoneRotation);
    std::memcpy(currentInput.bodyVelocity, &rotated, sizeof(currentInput.bodyVelocity));
}
} // namespace NZyrEngine
