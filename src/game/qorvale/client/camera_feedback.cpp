// What a player feeds its cameras and its pads: the field of view widens while shielding or charge boosting and
// eases back, the look-at camera follows the followed body (its collision category, the speed power's scaling),
// shakes and rumbles are queued by name from the client configuration and played over their duration.
#include "game/qorvale/client/local_player.h"

#include "engine/input_controls.h"
#include "engine/input_devices.h"
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_spring.h"
#include "game/qorvale/script_ui_display.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "script/squirrel_script.h"
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// Radians per degree (pi / 180). The configuration gives angles in degrees; multiplying converts
// them to radians and dividing converts back.
constexpr f32 kFeedbackDegrees = 0.017453292f;

f32 Config(const CQorCommon* environment, const std::string& path)
{
    return ReadJsonNumber(&environment->clientConfig, path.c_str(), 0.0f);
}

// The value of the environment's named curve at w (0 for a curve it does not have).
f32 EvaluateCurve(CQorCommon* environment, CSymbol64 name, f32 w)
{
    const i64 index = environment->curves.Find(name);
    if (index < 0)
        return 0.0f;
    // Evaluate fills three components, of which only the first is used as the curve's value.
    f32 out[3];
    environment->curves.At(static_cast<u64>(index)).spline.Evaluate(w, out);
    // An infinite or NaN result becomes 0, so it can't spread into the summed motor strengths.
    return std::isfinite(out[0]) ? out[0] : 0.0f;
}

} // namespace

// Two springs run in series. While shielding or charging, the target jumps to its configured angle
// and only fovCurrent eases toward it; afterwards the target itself eases back to the base angle
// with fovCurrent trailing it, so the return is smoothed twice. Shielding wins when both flags are
// set.
void SQorLocalPlayer::UpdateFieldOfView(f32 dt)
{
    if (environment == nullptr)
        return;
    const u64 own = GetSlot();
    const SQorPlayerState* state = own < 8 ? environment->GetPlayerState(own) : nullptr;
    // The flags count only while the player follows its own entity; when it watches another one,
    // the target returns to the base angle.
    const bool followsSelf = followedEntity == ownEntity && state != nullptr;
    const u64 stateFlags = followsSelf ? SQorPlayerStateView(*state).Flags() : 0;
    if (((stateFlags >> kStateShielding) & 1) != 0)
    {
        fovTarget = Config(environment, "camera|fov_shield") * kFeedbackDegrees;
        // Clearing the velocity makes the later return to the base angle start from rest instead
        // of with speed left from an earlier return.
        fovTargetVelocity = 0.0f;
    }
    else if (((stateFlags >> kStateCharging) & 1) != 0)
    {
        fovTarget = Config(environment, "camera|fov_accel") * kFeedbackDegrees;
        fovTargetVelocity = 0.0f;
    }
    else
        SpringStep(&fovTarget, Config(environment, "camera|fov_base") * kFeedbackDegrees, &fovTargetVelocity,
                   Config(environment, "camera|fov_cooldown_smooth"), dt);
    SpringStep(&fovCurrent, fovTarget, &fovVelocity, Config(environment, "camera|fov_smooth"), dt);
}

void SQorLocalPlayer::UpdateRumble(f32 dt, u32 phase)
{
    f32 heavy = directRumble[0];
    f32 light = directRumble[1];
    // Direct rumble lasts for one update: it is taken and cleared here, so a lasting effect has to
    // be written again before each call.
    directRumble[0] = directRumble[1] = 0.0f;
    // After the round the queue is dropped, but the zeros still go through the code below, which
    // is what stops motors that were running.
    if (phase == kPhasePostRound)
    {
        rumbles.clear();
        heavy = light = 0.0f;
    }
    else
        for (SQorRumble& rumble : rumbles)
        {
            // Finished entries stay in the list as free places for AddRumble. The negated test
            // also skips an entry whose times are NaN.
            if (!(rumble.elapsed <= rumble.duration))
                continue;
            // A rumble of duration 0 plays once at its start.
            const f32 w = rumble.duration > 0.0f ? std::clamp(rumble.elapsed / rumble.duration, 0.0f, 1.0f) : 0.0f;
            heavy += EvaluateCurve(environment, rumble.heavyCurve, w) * rumble.heavy;
            light += EvaluateCurve(environment, rumble.lightCurve, w) * rumble.light;
            // Time is added after the curves are read, so the first update plays the curve's
            // start. With a duration of 0.5 and steps of 0.25 the curve is read at 0, 0.5 and 1,
            // and the entry is finished at 0.75.
            rumble.elapsed += dt;
        }
    vibration[0] = heavy;
    vibration[1] = light;
    for (const CInputActionMap::SDeviceSlot& slotEntry : inputMap.GetDevices())
        if (slotEntry.device != nullptr && slotEntry.device->GetDeviceName() == kGamepadDeviceName)
            SetGamepadVibration(slotEntry.device, heavy, light);
}

// The family of the first gamepad found decides. The 3 returned without a gamepad is neither 0 nor
// 1, so AddRumble goes directly to the common definitions.
u32 SQorLocalPlayer::PadKind() const
{
    for (const CInputActionMap::SDeviceSlot& slotEntry : inputMap.GetDevices())
        if (slotEntry.device != nullptr && slotEntry.device->GetDeviceName() == kGamepadDeviceName)
            return GetGamepadFamily(slotEntry.device);
    return 3;
}

bool SQorLocalPlayer::AddRumble(const char* name, f32 strength, f32 durationScale)
{
    if (environment == nullptr || userEntry == nullptr || name == nullptr ||
        !userEntry->ReadToggledBool("options|gamepad|vibration", true))
        return false;
    const CJson& config = environment->clientConfig;
    const u32 kind = PadKind();
    std::string definition;
    if (kind == 0 || kind == 1)
    {
        // A definition for the pad's own family comes first; when it isn't a JSON object, the
        // cleared path sends the search on to the common one.
        definition = std::string(kind == 0 ? "rumbles|xinput|" : "rumbles|pfw|") + name;
        if (config.GetType(definition.c_str()) != kJsonObject)
            definition.clear();
    }
    if (definition.empty())
    {
        definition = std::string("rumbles|common|") + name;
        if (config.GetType(definition.c_str()) != kJsonObject)
            return false;
    }
    // This test is the exact opposite of the playing condition in UpdateRumble, so an entry at
    // elapsed == duration, which still has one update to play, is not taken over. Reuse keeps the
    // list no longer than the largest number of rumbles that overlapped.
    auto free =
        std::find_if(rumbles.begin(), rumbles.end(), [](const SQorRumble& r) { return r.elapsed > r.duration; });
    SQorRumble& rumble = free != rumbles.end() ? *free : rumbles.emplace_back();
    rumble.elapsed = 0.0f;
    // Each quantity is a base plus a multiplier times the caller's scale: base 0.2, multiplier 0.5
    // and a scale of 2 give 1.2 seconds. The two motor strengths below follow the same form with
    // strength as the scale.
    rumble.duration = Config(environment, definition + "|duration|base") +
                      Config(environment, definition + "|duration|mul") * durationScale;
    rumble.heavy =
        Config(environment, definition + "|heavy|base") + Config(environment, definition + "|heavy|mul") * strength;
    rumble.light =
        Config(environment, definition + "|light|base") + Config(environment, definition + "|light|mul") * strength;
    rumble.heavyCurve = config.GetSymbol((definition + "|heavy|curve").c_str(), CSymbol64());
    rumble.lightCurve = config.GetSymbol((definition + "|light|curve").c_str(), CSymbol64());
    return true;
}

bool SQorLocalPlayer::AddCameraShake(const char* name, f32 durationScale, f32 amplitudeScale, f32 frequencyScale)
{
    // The shake is stored in the look-at camera, so without that camera there is nowhere to queue
    // it. The player's own option can also turn shakes off.
    if (environment == nullptr || userEntry == nullptr || name == nullptr || lookAtCamera == nullptr ||
        !userEntry->ReadToggledBool("options|camera|shake", true))
        return false;
    const std::string base = std::string("camera|shake|") + name;
    SQorCameraShake shake;
    shake.duration = Config(environment, base + "|duration") * durationScale;
    static const char* const kAxes[3] = {"|amplitude|x", "|amplitude|y", "|amplitude|z"};
    for (u32 axis = 0; axis < 3; ++axis)
        shake.amplitude[axis] = Config(environment, base + kAxes[axis]) * amplitudeScale;
    // The caller's scales apply to duration, amplitude and frequency; the curve parameters are
    // taken from the configuration unchanged.
    shake.amplitudeCurve[0] = Config(environment, base + "|amplitude|curve|p");
    shake.amplitudeCurve[1] = Config(environment, base + "|amplitude|curve|s");
    shake.frequencyBegin = Config(environment, base + "|frequency|begin") * frequencyScale;
    shake.frequencyEnd = Config(environment, base + "|frequency|end") * frequencyScale;
    shake.frequencyCurve[0] = Config(environment, base + "|frequency|curve|p");
    shake.frequencyCurve[1] = Config(environment, base + "|frequency|curve|s");
    lookAtCamera->shakes.push_back(shake);
    return true;
}

// Returns false, leaving the view as it was, when there is no followed entity with a physics body.
// Otherwise it fills in the camera's inputs first and then calls Update, which has to come last
// because it works from them.
bool SQorLocalPlayer::UpdateLookAtCamera(f32 dt)
{
    const u32 followed = GetFollowedSlot();
    if (environment == nullptr || lookAtCamera == nullptr || followed >= 8 || followedEntity < 0)
        return false;
    SQorEntity* entity = environment->FindEntity(static_cast<u64>(followedEntity));
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return false;
    const SQorPlayerState* followedState = environment->GetPlayerState(followed);
    bool spawning = followedState != nullptr && SQorPlayerStateView(*followedState).Has(kStateSpawning);
    // The host's previous state counts too, so the camera still treats the body as spawning in the
    // step where the flag has just gone.
    if (!spawning && host != nullptr)
        if (const SQorPlayerState* previous = host->GetPreviousPlayerState(followed); previous != nullptr)
            spawning = SQorPlayerStateView(*previous).Has(kStateSpawning);
    // This reference hides the member named camera for the rest of the method, which is why the
    // game camera is written this->camera below.
    SQorLookAtCamera& camera = *lookAtCamera;
    // Masking with 31 keeps the shift within the 32 bits of the mask; a configured value of 5
    // gives the mask 32.
    const u32 cameraBit = static_cast<u32>(environment->commonConfig.GetInt("collisiontypes|Camera", 0)) & 31u;
    camera.collisionMask = 1u << cameraBit;
    camera.targetPosition = body->centre;
    camera.targetVelocity = body->linearVelocity;
    const u64 own = GetSlot();
    const SQorPlayerState* ownState = own < 8 ? environment->GetPlayerState(own) : nullptr;
    // The level comes from the own player's state, even while another player is followed. A stored
    // 63 maps to 1.
    const f32 level =
        ownState != nullptr ? static_cast<f32>(SQorPlayerStateView(*ownState).SpeedBoostLevel()) / 63.0f : 0.0f;
    if (level != 0.0f)
    {
        const CJson& powers = environment->powersConfig;
        const f32 distance0 = ReadJsonNumber(&powers, "speed|cam_distance[0]", 0.0f);
        const f32 distance1 = ReadJsonNumber(&powers, "speed|cam_distance[1]", 0.0f);
        const f32 fov0 = ReadJsonNumber(&powers, "speed|cam_fov[0]", 0.0f);
        const f32 fov1 = ReadJsonNumber(&powers, "speed|cam_fov[1]", 0.0f);
        // The scales blend from 1 toward the configured value and the offsets from 0: at level 0.5
        // a configured 1.4 gives 1 - 0.5 + 0.7 = 1.2.
        camera.radiusScale = 1.0f - level + level * distance0;
        camera.radiusOffset = distance1 * level;
        camera.fovScale = 1.0f - level + level * fov0;
        camera.fovOffset = fov1 * level;
    }
    else
    {
        // The camera persists between updates, so the neutral values must be written back or the
        // last boost's scaling would remain.
        camera.radiusScale = 1.0f;
        camera.radiusOffset = 0.0f;
        camera.fovScale = 1.0f;
        camera.fovOffset = 0.0f;
    }
    const f32 blend =
        followedState != nullptr
            ? std::clamp(static_cast<f32>(SQorPlayerStateView(*followedState).Fullness()) / 63.0f, 0.0f, 1.0f)
            : 0.0f;
    // The zone's gravity acts while the environment's simulation runs.
    const bool gravity = (environment->flags & kQorEnvSimulationActive) != 0;
    const bool onGround = (entity->flags & SQorEntity::kFlagInContact) != 0;
    camera.Update(dt, body->Zone(), environment->clientConfig, blend, spawning, gravity, onGround);
    // The look-at camera is updated even when it may not write the view, so its state is current
    // when the free camera is switched off.
    if (IsClient() && (this->camera == nullptr || (this->camera->flags & SQorCamera::kFreeCamera) == 0))
    {
        // The eased angle from UpdateFieldOfView must be in place before ApplyView builds the
        // view.
        camera.fovBase = fovCurrent;
        camera.ApplyView(&cameraView);
    }
    return true;
}

void SQorLocalPlayer::UpdateGameCamera(f32 seconds)
{
    if (camera == nullptr || environment == nullptr)
        return;
    // The level's tilt lowers the elevation limits by as much.
    CVector3 up = {0.0f, 1.0f, 0.0f};
    if (const CPhZone* zone = environment->GetZone(); zone != nullptr)
        QuatRotateVector(&up, CVector3{0.0f, 1.0f, 0.0f}, zone->transform.transform.rotation);
    // The tilt is the angle between the zone's rotated up axis and the vertical, in degrees. The
    // clamp matters because rounding can push up.y slightly past 1, where acos returns NaN. A zone
    // tilted by 10 degrees gives an offset of -10.
    const f32 tilt = std::acos(std::clamp(up.y, -1.0f, 1.0f)) / kFeedbackDegrees;
    camera->elevationOffset[0] = -tilt;
    camera->elevationOffset[1] = 0.0f;
    // The camera follows its input, except while the own player is out of play and followed.
    const u64 own = GetSlot();
    // All conditions must hold: the own entity exists, the environment has no active player entity
    // for the slot, and the player is following itself.
    const bool waiting = GetOwnEntity() != nullptr && own < 8 && environment->GetActivePlayerEntity(own) == nullptr &&
                         GetFollowedSlot() == own;
    camera->flags = waiting ? (camera->flags & ~SQorCamera::kInputDriven) : (camera->flags | SQorCamera::kInputDriven);
    // The input takes whole microseconds, so 0.5 s becomes 500000. A negative time is raised to 0
    // first, since converting it to an unsigned integer would be undefined.
    camera->input.Update(static_cast<u64>(std::max(0.0, static_cast<f64>(seconds) * 1.0e6)));
}

// The view has one writer per step: the game camera during an orbit animation or in free mode,
// otherwise the look-at camera. In the post-match phase neither runs and the view stays as it was.
void SQorLocalPlayer::UpdateCameraAndAim(f32 seconds)
{
    if (GetAbilityPhase() != kPhasePostMatch)
    {
        if (camera != nullptr && (camera->flags & (SQorCamera::kOrbitAnimation | SQorCamera::kFreeCamera)) != 0)
            camera->ApplyView(seconds, fovCurrent,
                              environment != nullptr ? Config(environment, "camera|lookat_lag") : 0.0f, &cameraView);
        else
            (void)UpdateLookAtCamera(seconds);
    }
    // The request is cleared after the view step, and in every phase, so it can't carry over into
    // the next frame.
    if (camera != nullptr)
        camera->flags &= ~SQorCamera::kOneFrameRequest;
    UpdateAimFrame();
}

void SQorLocalPlayer::OnSetPlatformData(const u8* fixed, u64 length)
{
    // The last read below takes 4 bytes at offset 96, so at least 100 bytes are required.
    if (environment == nullptr || fixed == nullptr || length < 100)
        return;
    CSquirrelScript* data = FindSquirrelScript("game_data");
    if (data == nullptr)
        return;
    CVector3 point;
    f32 extra[2];
    // memcpy reads the floats out of the byte block without requiring them to be aligned.
    std::memcpy(&point, fixed + 4, sizeof(point));
    std::memcpy(&extra[0], fixed + 92, 4);
    std::memcpy(&extra[1], fixed + 96, 4);
    // The level's camera heights: the near-plane blend's start and end heights and its near value.
    CSymbol64 level;
    // The first level id whose entity exists supplies the asset symbol; later ones are ignored.
    for (u64 i = 0; i < environment->levelIds.Count(); ++i)
        if (const SQorEntity* entity = environment->FindEntity(environment->levelIds[i]); entity != nullptr)
        {
            level = entity->assetSymbol;
            break;
        }
    f32 cameraz[3];
    for (u32 i = 0; i < 3; ++i)
    {
        char path[96];
        // The platform is looked up by its symbol's numeric value, written in decimal after the #.
        std::snprintf(path, sizeof(path), "platforms|#%llu|cameraz[%u]", static_cast<unsigned long long>(level.Value()),
                      i);
        cameraz[i] = data->GetFloat(path, 0.0f, false);
    }
    if (camera != nullptr)
    {
        // The same three heights go to both cameras, so the near-plane blend agrees whichever one
        // writes the view.
        std::memcpy(camera->nearBlend, cameraz, sizeof(cameraz));
        camera->LoadOrbitAnimation(environment->clientConfig);
    }
    if (lookAtCamera != nullptr)
        lookAtCamera->SetNearBlend(point, extra[0], extra[1], cameraz[0], cameraz[1], cameraz[2]);
}

void SQorLocalPlayer::TurnLookAtCamera(const CVector3& position)
{
    CPhZone* zone = environment != nullptr ? environment->GetZone() : nullptr;
    if (lookAtCamera == nullptr || zone == nullptr)
        return;
    const CTransformRTS& placement = zone->transform.transform;
    CVector3 d;
    // The negated position is scaled, rotated and then translated by the zone's placement. With
    // unit scale, no rotation and no translation, (3, 0, 4) becomes (-3, 0, -4), the direction
    // from that position to the origin.
    QuatRotateVector(&d, MulComponents(-position, placement.scale), placement.rotation);
    lookAtCamera->LookAlong(d + placement.translation);
}
} // namespace NZyrEngine
