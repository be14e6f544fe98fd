/*
 * Runs one player slot's record: it builds and tears down its devices and cameras, tracks the
 * followed entity, drives the chooser and turns sampled input into the message sent to the server.
 * A null host marks a server's bot record, so host is used only behind a client check.
 * SendInputUpdate is the per-frame path: it updates the action map, moves the current input to the
 * previous one, rebuilds movement, buttons and look, then sends them. The flag word is shared by
 * the panels, the alliance and the followed slot, so writers change only their own bits.
 */
#include "game/qorvale/client/local_player.h"

#include "broadcast/broadcaster.h"
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/client_hud.h"
#include "game/qorvale/config_values.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_entity.h"
#include "json/json.h"
#include "physics/ph_body_visit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kInputUpdate = ZYR_SYM("SQorPlayerInputUpdate");
constexpr CSymbol64 kInputStream = ZYR_SYM("input");
// Look axes smaller than this read as 0 (stick noise).
constexpr f32 kLookDeadZone = 1.9073486e-6f;
// Pi / 180; a configured field of view of 60 degrees becomes about 1.047 radians.
constexpr f32 kDegreesToRadians = 0.017453292f;
constexpr const char* kInvertCameraOption = "options|gamepad|invert_camera";
constexpr const char* kInvertMouseOption = "options|keyboard_mouse|inverted";
constexpr const char* kSensitivityOption = "options|keyboard_mouse|sensitivity";

struct SButtonBit
{
    EQorInputAction action;
    u32 bit;
};

// Maps each action to its bit position in the button word. Actions missing here, such as Pause,
// the movement axes and the toggles, set no button bit.
constexpr SButtonBit kButtonBits[] = {
    {EQorInputAction::Jump, 1},           {EQorInputAction::Grab, 2},
    {EQorInputAction::Shoot, 3},          {EQorInputAction::Charge, 4},
    {EQorInputAction::Shield, 5},         {EQorInputAction::Power, 6},
    {EQorInputAction::TauntU, 7},         {EQorInputAction::TauntD, 8},
    {EQorInputAction::TauntL, 9},         {EQorInputAction::TauntR, 10},
    {EQorInputAction::SoundTauntL, 11},   {EQorInputAction::SoundTauntR, 12},
    {EQorInputAction::LeftShoulder1, 33}, {EQorInputAction::RightShoulder1, 34},
    {EQorInputAction::LeftShoulder2, 35}, {EQorInputAction::RightShoulder2, 36},
    {EQorInputAction::FaceButton1, 37},   {EQorInputAction::FaceButton2, 38},
    {EQorInputAction::FaceButton3, 39},   {EQorInputAction::FaceButton4, 40},
};

// Scales (a, b) down to length 1 when it is longer.
void ClampToUnit(f32* a, f32* b)
{
    // The squared length avoids a square root for short vectors, and the test also keeps (0, 0)
    // away from the division. (1, 1) has squared length 2 and becomes about (0.707, 0.707).
    const f32 lengthSquared = *a * *a + *b * *b;
    if (lengthSquared > 1.0f)
    {
        const f32 scale = 1.0f / std::sqrt(lengthSquared);
        *a *= scale;
        *b *= scale;
    }
}
} // namespace

bool SQorUserEntry::ReadToggledBool(const char* path, bool def) const
{
    // The order is the reverse of ReadReal's: the read-write profile comes first because
    // ToggleProfileOption writes there. A profile without the path is passed over rather than read
    // as false.
    for (const CJson* db : {static_cast<const CJson*>(profile), readOnlyProfile})
        if (db != nullptr && db->HasPath(path) != 0)
            return db->GetBool(path, def ? 1 : 0) != 0;
    return def;
}

f32 SQorUserEntry::ReadReal(const char* path, f32 def) const
{
    for (const CJson* db : {readOnlyProfile, static_cast<const CJson*>(profile)})
        if (db != nullptr && db->HasPath(path) != 0)
            return ReadJsonNumber(db, path, def);
    return def;
}

SQorLocalPlayer::SQorLocalPlayer(CQorCommon* environmentIn, CQorPlayerHost* hostIn, SQorUserEntry* userEntryIn,
                                 u64 slotIn, const SQorPlayerLink& linkIn)
    : environment(environmentIn), host(hostIn), userEntry(userEntryIn), slot(slotIn), link(linkIn),
      m_visibility(SSymbolHashTableSettings{0, 256})
{
    // Both records start from defaults, because the first SendInputUpdate already copies from
    // them.
    previousInput.Reset();
    currentInput.Reset();
    // Without a user both invert options are off and the sensitivity stays 0.
    lookAtCamera = std::make_unique<SQorLookAtCamera>();
    lookAtCamera->flags |= SQorLookAtCamera::kActive;
    if (userEntry != nullptr)
        ApplyOptions(userEntry->ReadReal(kSensitivityOption, 0.0f));
    // Only a server's record gets a bot device. The map and the look-at camera both keep this raw
    // pointer, which decides the order of the destructor.
    if (!IsClient())
    {
        botDevice = new CQorBotInputDevice(static_cast<u32>(slot));
        lookAtCamera->AttachDevice(botDevice);
        for (u32 i = 0; i < kQorInputActionCount; ++i)
            inputMap.BindDevice(CSymbol64(i), botDevice, QorInputActionSymbol(i));
    }
    if (environment != nullptr)
        fovCurrent = ReadJsonNumber(&environment->clientConfig, "camera|fov_base", 0.0f) * kDegreesToRadians;
    // The game camera needs both a client and an environment, so bots have none; without a user it
    // takes viewport 0.
    if (environment != nullptr && IsClient())
        camera = std::make_unique<SQorCamera>(environment, userEntry != nullptr ? userEntry->viewport : 0,
                                              environment->clientConfig);
    // Target and current start equal, so the field of view has nothing to ease toward at first.
    fovTarget = fovCurrent;
    RegisterMessageHandlers();
}

SQorLocalPlayer::~SQorLocalPlayer()
{
    // The chooser was created with a pointer to this record, so it goes while the other members
    // still exist.
    chooser.reset();
    if (botDevice != nullptr)
    {
        // Both users of the bot device let go of it before the delete: first the action map, then
        // the look-at camera that had it attached. Deleting earlier would leave them with a
        // dangling pointer.
        inputMap.RemoveDevice(botDevice, true);
        lookAtCamera.reset();
        delete botDevice;
        botDevice = nullptr;
    }
    lookAtCamera.reset();
    // The broadcaster outlives this call, so listeners left registered would point at a destroyed
    // record.
    if (link.broadcaster != nullptr)
        link.broadcaster->RemoveListenersOf(this);
}

// Resolves the id to an entity and stores its player slot in the flag word, with 8 for an entity
// that is missing or belongs to no player. An entity without a player slot is still followed, but
// the camera profile then stays as it was.
void SQorLocalPlayer::SetFollowTarget(i64 id)
{
    if (id == followedEntity)
        return;
    SQorEntity* entity = environment != nullptr && id >= 0 ? environment->FindEntity(static_cast<u64>(id)) : nullptr;
    const u64 followed = entity != nullptr && entity->playerSlot < 8 ? entity->playerSlot : 8;
    flags = (flags & ~kFollowedMask) | (static_cast<u32>(followed) << kFollowedShift);
    // An unknown id is stored as -1, not as given, so a later call with the same id passes the
    // early return and looks it up again.
    followedEntity = entity != nullptr ? id : -1;
    if (followed >= 8 || lookAtCamera == nullptr)
        return;
    // A set slot implies an entity was found, hence environment is not null here. A player without
    // a configuration gets the empty profile name.
    const CJson* config = environment->playerConfigs[followed];
    const char* profile = config != nullptr ? config->GetString("camera", "") : "";
    lookAtCamera->SetProfileName(profile);
}

void SQorLocalPlayer::OnPlayerEntityCreated(const u8* record)
{
    // Only the low four bits of byte 64 hold the slot; the upper four are masked off before
    // comparing.
    if ((record[64] & 0xF) != GetSlot())
        return;
    u64 id;
    // Copied bytewise because the record is a plain byte buffer with no promised alignment for a
    // u64.
    std::memcpy(&id, record, sizeof(id));
    ownEntity = static_cast<i64>(id);
    SetFollowTarget(ownEntity);
}

bool SQorLocalPlayer::HasActiveEntity() const
{
    // The range test comes first because a slot of 8 stands for no player and must not reach the
    // lookup.
    return GetSlot() < 8 && environment != nullptr && environment->GetActivePlayerEntity(GetSlot()) != nullptr;
}

void SQorLocalPlayer::CreateChooser(const void* data, u64 value0, u64 value1)
{
    const QorChooserFactory factory = GetQorChooserFactory();
    if (!IsClient() || chooser != nullptr || factory == nullptr)
        return;
    SQorChooserArgs args;
    args.data = data;
    args.slot = GetSlot();
    args.inputIndex = userEntry != nullptr ? userEntry->inputIndex : -1;
    // Shifts the three alliance bits down to a plain number from 0 to 7.
    args.alliance = (flags & kAllianceMask) >> kAllianceShift;
    args.loadoutIndex = loadoutIndex;
    args.classIndex = classIndex;
    args.values[0] = value0;
    args.values[1] = value1;
    chooser.reset(factory(this, args));
}

void SQorLocalPlayer::UpdateChooser()
{
    if (chooser != nullptr)
        chooser->Update();
}

void SQorLocalPlayer::SendPreRoundChoice()
{
    if (chooser == nullptr || userEntry == nullptr || userEntry->profile == nullptr)
        return;
    bool ready = false;
    // The choice is written straight into the record, so a chooser created later starts from the
    // last loadout and class. The ready flag is sent along and does not hold back the message.
    chooser->GetChoice(&loadoutIndex, &classIndex, &ready);
    SendPreRoundClient(*userEntry->profile, ready);
}

void SQorLocalPlayer::DestroyChooser()
{
    chooser.reset();
}

void SQorLocalPlayer::Present(f32)
{
    // IsClient is tested first, which keeps a bot's null host from being dereferenced.
    if (!IsClient() || !host->ShowsGraphics() || chooser == nullptr)
        return;
    chooser->Draw(chooserView);
    chooser->EndFrame();
}

SQorVisibility* SQorLocalPlayer::FindOrAddVisibility(u64 id, bool* existed)
{
    int found = 0;
    SQorVisibility* record = m_visibility.FindOrAdd(id, &found);
    if (existed != nullptr)
        *existed = found != 0;
    if (record != nullptr && found == 0)
    {
        record->flags &= ~3u;
        // Infinity makes a fresh record farther than any measured distance.
        record->distance = std::numeric_limits<f32>::infinity();
    }
    return record;
}

// Clears the jump request only if the acknowledged number is that of the open request, so a late
// answer to an older jump cannot cancel a newer one. Numbers compare modulo 16: sequence 18
// matches a stored 2.
void SQorLocalPlayer::AcknowledgeJump(u32 sequence)
{
    const u64 buttons = currentInput.buttons;
    if ((buttons & SQorPlayerInput::kJumpRequest) != 0 &&
        ((buttons >> SQorPlayerInput::kJumpSequenceShift) & 0xF) == (sequence & 0xF))
        currentInput.buttons &= ~SQorPlayerInput::kJumpRequest;
}

void SQorLocalPlayer::AcknowledgePower(u32 sequence)
{
    // Needs no test for an open request, since clearing a bit that is already clear changes
    // nothing.
    if (((currentInput.buttons >> SQorPlayerInput::kPowerSequenceShift) & 0xF) == (sequence & 0xF))
        currentInput.buttons &= ~SQorPlayerInput::kPowerRequest;
}

void SQorLocalPlayer::AddDirectRumble(f32 heavy, f32 light)
{
    // Taking the maximum means several calls do not add up: 0.3, 0.7 and 0.5 leave 0.7.
    directRumble[0] = std::max(directRumble[0], heavy);
    directRumble[1] = std::max(directRumble[1], light);
}

bool SQorLocalPlayer::HasUnansweredRequests() const
{
    // The pending shots are a four-bit count inside the button word, so any nonzero value means a
    // shot is still open.
    return (currentInput.buttons & SQorPlayerInput::kJumpRequest) != 0 ||
           ((currentInput.buttons >> SQorPlayerInput::kPendingShotsShift) & 0xF) != 0;
}

// Interpolates each axis between its configured ends; with a minimum of 0.5 and a maximum of 2.5,
// s = 0.25 gives 1.0. s is not clamped here, so a value outside 0 to 1 extrapolates.
void SQorLocalPlayer::MouseScale(f32 s, f32* mx, f32* my) const
{
    const CJson* config = environment != nullptr ? &environment->clientConfig : nullptr;
    const f32 min0 = ReadJsonNumber(config, "input|client|mouse_sensitivity_min[0]", 0.0f);
    const f32 min1 = ReadJsonNumber(config, "input|client|mouse_sensitivity_min[1]", 0.0f);
    const f32 max0 = ReadJsonNumber(config, "input|client|mouse_sensitivity_max[0]", 0.0f);
    const f32 max1 = ReadJsonNumber(config, "input|client|mouse_sensitivity_max[1]", 0.0f);
    *mx = min0 + (max0 - min0) * s;
    *my = min1 + (max1 - min1) * s;
}

// Negates the value ReadToggledBool currently yields, so the first press also flips an option held
// only by the read-only profile. It dereferences userEntry and host unchecked; the caller must
// have tested both.
void SQorLocalPlayer::ToggleProfileOption(const char* path, const char* onText, const char* offText, const char* id,
                                          u32 colour)
{
    const bool on = !userEntry->ReadToggledBool(path, false);
    if (userEntry->profile != nullptr)
        (void)userEntry->profile->SetBool(path, on ? 1 : 0);
    host->QueueNotification(CSymbol64(CSymbol64::HashString(on ? onText : offText)),
                            CSymbol64(CSymbol64::HashString(id)), colour, userEntry->viewport);
}

void SQorLocalPlayer::ApplyOptions(f32 s)
{
    if (lookAtCamera == nullptr)
        return;
    const bool invertCamera = userEntry != nullptr && userEntry->ReadToggledBool(kInvertCameraOption, false);
    const bool invertMouse = userEntry != nullptr && userEntry->ReadToggledBool(kInvertMouseOption, false);
    // Clears just the two invert bits before setting them again, so kActive and the other camera
    // flags survive.
    u32 flagsOut = lookAtCamera->flags & ~(SQorLookAtCamera::kInvertStickPitch | SQorLookAtCamera::kInvertMousePitch);
    flagsOut |= (invertCamera ? SQorLookAtCamera::kInvertStickPitch : 0u) |
                (invertMouse ? SQorLookAtCamera::kInvertMousePitch : 0u);
    lookAtCamera->flags = flagsOut;
    lookAtCamera->sensitivity = s;
    // The camera's own mouse scales interpolate its sensitivity range.
    const CJson* config = environment != nullptr ? &environment->clientConfig : nullptr;
    for (u32 axis = 0; axis < 2; ++axis)
    {
        const char* const mins[2] = {"input|camera|mouse_sensitivity_min[0]", "input|camera|mouse_sensitivity_min[1]"};
        const char* const maxs[2] = {"input|camera|mouse_sensitivity_max[0]", "input|camera|mouse_sensitivity_max[1]"};
        // The same interpolation as MouseScale, but over the "input|camera" range rather than
        // "input|client", so the two can be tuned apart.
        lookAtCamera->mouseScale[axis] =
            (1.0f - s) * ReadJsonNumber(config, mins[axis], 0.0f) + s * ReadJsonNumber(config, maxs[axis], 0.0f);
    }
}

u64 SQorLocalPlayer::ButtonBits() const
{
    u64 bits = 0;
    // Any nonzero sign counts as held, whichever direction. The 64-bit one is needed because
    // positions reach 40, beyond a 32-bit shift.
    for (const SButtonBit& entry : kButtonBits)
        if (inputMap.GetAxisSign(QorInputActionKey(entry.action)) != 0)
            bits |= 1ull << entry.bit;
    // While quick chat is open the shoot button is withheld from the server.
    if ((flags & kQuickChatOpen) != 0)
        bits &= ~SQorPlayerInput::kShoot;
    return bits;
}

// The map must be updated first, because every value and press read below comes from it. Later
// steps also depend on order: the old record is saved before it is overwritten, and the toggles
// run before ApplyOptions.
void SQorLocalPlayer::SendInputUpdate(f32 seconds)
{
    // The map takes whole microseconds; a frame of 0.016 s becomes 16000.
    inputMap.Update(static_cast<u64>(static_cast<f64>(seconds) * 1000000.0));
    if (botDevice != nullptr)
        botDevice->Advance(seconds);

    const u32 phase = IsClient() ? host->GetClientPhase() : 0;
    // True only for a client, which is what allows the host calls below without a null check.
    const bool playing = IsClient() && phase == kPhasePlaying;
    // The leave panel toggles on its press in play; it closes outside play.
    if (!playing)
        flags &= ~kLeavePanel;
    else if (inputMap.WasPressed(QorInputActionKey(EQorInputAction::ToggleLeavePanel)) &&
             !host->IsMatchOptionSet("no_optionspanel"))
        flags ^= kLeavePanel;
    const bool blocked = playing && (host->IsInputOverridden() || host->IsOptionsPanelShown());

    // The aim frame is shifted by its own update.
    SQorPlayerInput shifted = currentInput;
    // Puts the previous record's own aim bytes into the copy, so the assignment below moves
    // everything else on by a frame and leaves the aim frame of previousInput unchanged.
    std::memcpy(reinterpret_cast<u8*>(&shifted) + SQorPlayerInput::kAimFrameBegin,
                reinterpret_cast<const u8*>(&previousInput) + SQorPlayerInput::kAimFrameBegin,
                SQorPlayerInput::kAimFrameEnd - SQorPlayerInput::kAimFrameBegin);
    previousInput = shifted;

    // The four single-direction actions are combined and clamped before the two-way axes are
    // added, and the sum is clamped again. Forward and right held give (0.707, 0.707); adding 0.5
    // on PlayerFB gives (1.207, 0.707), which is scaled to about (0.863, 0.505).
    f32 f = ActionValue(EQorInputAction::PlayerF) - ActionValue(EQorInputAction::PlayerB);
    f32 r = ActionValue(EQorInputAction::PlayerR) - ActionValue(EQorInputAction::PlayerL);
    ClampToUnit(&f, &r);
    f += ActionValue(EQorInputAction::PlayerFB);
    r += ActionValue(EQorInputAction::PlayerLR);
    ClampToUnit(&f, &r);
    if (blocked)
    {
        currentInput.moveForward = 0.0f;
        currentInput.moveRight = 0.0f;
        // Only the held-button bits are dropped; bits outside that mask keep their value, here and
        // in the unblocked branch.
        currentInput.buttons &= ~SQorPlayerInput::kHeldButtonBits;
    }
    else
    {
        currentInput.moveForward = f;
        currentInput.moveRight = r;
        currentInput.buttons = (currentInput.buttons & ~SQorPlayerInput::kHeldButtonBits) | ButtonBits();
    }

    // A player without a user takes the full scale, no inverted axes and no invert toggles.
    const f32 s = userEntry != nullptr ? userEntry->ReadReal(kSensitivityOption, 0.0f) : 1.0f;
    f32 mx = 0.0f;
    f32 my = 0.0f;
    MouseScale(s, &mx, &my);
    if (userEntry != nullptr && host != nullptr)
    {
        if (inputMap.WasPressed(QorInputActionKey(EQorInputAction::ToggleGPInverted)))
            ToggleProfileOption(kInvertCameraOption, "camera_inverted", "camera_default", "camera_control",
                                0xff666600u);
        if (inputMap.WasPressed(QorInputActionKey(EQorInputAction::ToggleKbMInverted)))
            ToggleProfileOption(kInvertMouseOption, "mouse_camera_inverted", "mouse_camera_default", "mouse_control",
                                0xff006600u);
    }
    // Runs after the toggles, so a freshly inverted axis reaches the camera in the same frame. It
    // also replaces a bot camera's initial sensitivity with 1.
    ApplyOptions(s);

    // The score information panel toggles in play and post-round; it closes elsewhere and while input is blocked.
    if (!blocked && IsClient() && (phase == kPhasePlaying || phase == kPhasePostRound))
    {
        if (inputMap.WasPressed(QorInputActionKey(EQorInputAction::ToggleInfoPanel)) &&
            !host->IsMatchOptionSet("no_scoreinfo"))
        {
            flags ^= kScoreInfoPanel;
            // The flag has already flipped, so it selects the sound for the new state.
            host->PlayEventSound((flags & kScoreInfoPanel) != 0 ? "events|client|score_info_open"
                                                                : "events|client|score_info_close");
        }
    }
    else
        flags &= ~kScoreInfoPanel;

    f32 a = ActionValue(EQorInputAction::AltFB);
    f32 b = ActionValue(EQorInputAction::AltLR);
    // The dead zone applies to the AltFB and AltLR axes alone; mouse values are added below
    // without it.
    if (std::fabs(a) < kLookDeadZone)
        a = 0.0f;
    if (std::fabs(b) < kLookDeadZone)
        b = 0.0f;
    if (blocked)
    {
        currentInput.lookVertical = 0.0f;
        currentInput.lookHorizontal = 0.0f;
    }
    else
    {
        // AltFB is negated while the mouse part keeps its sign, and unlike movement the sum is not
        // clamped. With a = 0.5, a mouse value of 3 and my = 0.2 the result is -0.5 + 0.6 = 0.1.
        currentInput.lookVertical = -a + ActionValue(EQorInputAction::MouseAltFB) * my;
        currentInput.lookHorizontal = b + ActionValue(EQorInputAction::MouseAltLR) * mx;
    }
    currentInput.inputTime = environment != nullptr ? environment->clockMicros : 0;

    // Without a broadcaster the records are still brought up to date; only the sending is skipped.
    if (link.broadcaster == nullptr)
        return;
    // One slot byte followed by the serialized record, so the receiver can tell whose input it is.
    u8 message[1 + SQorPlayerInput::kBytes];
    message[0] = static_cast<u8>(GetSlot());
    currentInput.WriteTo(message + 1);
    // Adding the slot to the stream symbol gives each slot its own stream value, so players
    // sharing one link do not share an input stream.
    link.broadcaster->Send(kInputUpdate.Value(), 0, message, sizeof(message), nullptr, 0, link.target,
                           kInputStream.Value() + GetSlot(), 1.0f, CSymbol64().Value());
}
} // namespace NZyrEngine
