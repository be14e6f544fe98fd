/*
 * Runs one player's form selection from the first load to the preshow lineup, holding the state
 * here while the host acts on the forms themselves. Update lets the loader finish first, then
 * refreshes camera, ring, input and slots in that order, because each step reads what the earlier
 * ones have just written. LockForms, AddLineupEntry and LayoutLineup lead from the ring's slots to
 * the lineup's records. UpdateSlots and SolveSlots pick between those two lists by the phase
 * stored in the settings, so that phase has to be refreshed before they run.
 */
#include "game/qorvale/frontend/chooser.h"

#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/client/smart_tags.h"
#include "game/qorvale/frontend/chooser_solver.h"
#include "game/qorvale/geometry_helpers.h"
#include "game/qorvale/qorvale.h"
#include "json/json.h"
#include "numerics/matrix.h"
#include "numerics/transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
// The settings are built from a pointer into m_prefix, so m_prefix must stay declared before
// m_settings. The masks keep the lineup's own match slot and team within 0 to 7.
CQorChooser::CQorChooser(IQorChooserHost* host, const SQorChooserSetup& setup)
    : m_host(host), m_prefix(std::string("chooser|") + setup.stage + "|"), m_settings(setup.config, m_prefix.c_str()),
      m_loader(&m_placer), m_lineup(static_cast<i32>(setup.matchSlot & 7u), static_cast<i32>(setup.team & 7u)),
      m_viewport(setup.viewport), m_localPlayers(setup.localPlayers)
{
    // The phase goes into the settings before the camera and ring below are computed from them.
    const i32 phase = host->GetPhase();
    m_settings.SetPhase(phase);
    m_awards = phase == kChooserPhaseAwards;
    ComputeChooserMouseSensitivity(setup.config, setup.sensitivity, m_sensitivity);
    m_loader.ResetSlots(setup.loadoutCount, m_awards, setup.formIndex);
    const u64 count = m_loader.Slots().size();
    m_selection.Init(setup.matchSlot, setup.team, setup.localPlayers, setup.formIndex, setup.classIndex, count);
    // The awards stage's one slot shows the selected loadout; the index goes to 0 once it is loaded.
    if (m_awards)
        m_selection.SetFormIndex(setup.formIndex);
    // The ring starts already turned to the selected form: index 2 of 8 gives 2 * 2pi / 8 = pi/2
    // before wrapping. The modulo brings an index beyond the slots back into range, and without
    // slots the angle is 0 instead of a division by zero.
    m_ring.angle =
        count > 0
            ? WrapChooserAngle(static_cast<f32>(m_selection.GetFormIndex() % count) * kTwoPi / static_cast<f32>(count))
            : 0.0f;
    // The ring's frame is built from the camera's direction, so the camera comes first. Both must
    // stand before BeginFall, since the load places its slots by the ring's axes.
    UpdateChooserCamera(&m_camera, m_settings, false, 0.0f);
    UpdateChooserRingFrame(&m_ring, m_camera.direction, m_settings, count);
    if (setup.fallNow)
        m_loader.BeginFall();
    if (m_awards)
        host->PlaySound("events|platform|awards|begin");
    // Set last, as ApplyViewportCamera does nothing until this flag is present.
    m_selection.SetFlags(kChooserConstructed);
}

// Called by the loader for each slot in turn. The slot arrives reset with only its index set, so
// the match slot, team and place are filled in before the host gets it.
void CQorChooser::CSlotPlacer::LoadSlot(SQorChooserSlot* slot, u64 loadoutIndex)
{
    const CQorChooser& chooser = *m_owner;
    slot->matchSlot = static_cast<i32>(chooser.m_selection.GetMatchSlot());
    slot->team = static_cast<i32>(chooser.m_selection.GetTeam());
    const CQorChooserSettings& settings = chooser.m_settings;
    const SQorChooserRing& ring = chooser.m_ring;
    // The offset is measured in the ring's own frame: each of its three elements scales one ring
    // axis, so it turns with the ring's axes rather than staying fixed in the world.
    CVector3 position = GetChooserRingPosition(ring, settings, slot->index, chooser.m_loader.Slots().size(), 0.0f);
    for (u64 axis = 0; axis < 3; ++axis)
        position = position + ring.axes[axis] * settings.ReadPlainElement("spawn_offset", axis);
    // Target and position start equal, so a new slot has no distance to cover.
    slot->position = position;
    slot->target = position;
    chooser.m_host->LoadSlot(slot, loadoutIndex);
}

// The chooser's camera pose is kept relative to the zone. It is copied into a local transform and
// the zone is multiplied in there, so repeated calls never accumulate the zone in m_camera.
void CQorChooser::ApplyViewportCamera(CCameraNode* camera, const CTransformRTS* zone) const
{
    if (camera == nullptr || !CQorvale::IsGraphicsEnabled() || (m_selection.GetFlags() & kChooserConstructed) == 0)
        return;
    CTransformRTS pose;
    pose.translation = m_camera.position;
    pose.rotation = {m_camera.orientation[0], m_camera.orientation[1], m_camera.orientation[2],
                     m_camera.orientation[3]};
    if (zone != nullptr)
        pose.PreMultiplyRTS(*zone);
    SetCameraNode(camera, pose.translation, pose.rotation, m_camera.fieldOfView, m_camera.nearPlane,
                  m_camera.farPlane, static_cast<u32>(m_viewport), nullptr);
}

// Fills the view in two passes: every player and target is reset first, then the tagged lineup
// entries overwrite their own match slot. Nothing from an earlier frame can therefore survive in a
// slot without an entry.
void CQorChooser::PrepareLineupTags(const SQorLineupTagPlayers& players, f32 dt, SQorTagView* view,
                                    u64 (&targets)[8]) const
{
    view->viewport = m_viewport;
    view->frameTime = dt;
    view->flags = m_localPlayers > 1 ? view->flags | kQorTagViewSplitScreen : view->flags & ~kQorTagViewSplitScreen;
    // The camera's eye and the columns of its orientation's rotation: side, up and forward.
    const f32 x = m_camera.orientation[0], y = m_camera.orientation[1], z = m_camera.orientation[2],
              w = m_camera.orientation[3];
    // These are the columns of a unit quaternion's matrix, so the orientation must be normalised.
    // The identity (0, 0, 0, 1) gives side (1, 0, 0), up (0, 1, 0) and forward (0, 0, 1).
    const f32 side[3] = {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + w * z), 2.0f * (x * z - w * y)};
    const f32 up[3] = {2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x)};
    const f32 forward[3] = {2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)};
    const f32 eye[3] = {m_camera.position.x, m_camera.position.y, m_camera.position.z};
    std::memcpy(view->eyePosition, eye, sizeof(eye));
    std::memcpy(view->sideAxis, side, sizeof(side));
    std::memcpy(view->upAxis, up, sizeof(up));
    std::memcpy(view->forwardAxis, forward, sizeof(forward));
    for (u64 slot = 0; slot < 8; ++slot)
    {
        targets[slot] = ~0ull;
        view->players[slot] = SQorTagViewPlayer{};
    }
    for (const SQorChooserSlot& entry : m_lineup.Records())
    {
        if (!IsLineupEntryTagged(entry))
            continue;
        // The match slot indexes arrays of eight from here on, which relies on the tag check above
        // having rejected entries outside that range.
        const u64 slot = static_cast<u64>(entry.matchSlot);
        SQorTagViewPlayer& player = view->players[slot];
        const char* name = players.names[slot] != nullptr ? players.names[slot] : "";
        // The copy stops one byte short of the array, so the last byte keeps the value the reset
        // gave it even for a name that fills the rest.
        std::strncpy(player.name, name, sizeof(player.name) - 1);
        const i32 team = players.teams[slot];
        player.team = team;
        const u32 colour =
            team >= 0 && team < 8 ? static_cast<u32>(GetAllianceColour(static_cast<u64>(team))) : 0xFFFFFFFFu;
        // The team colour with its alpha byte stretched to the full range.
        const f32 alpha = static_cast<f32>(colour >> 24) * 1.0019609f + 0.5f;
        // An alpha of 255 comes to about 256 after the scaling; without the clamp, shifting that
        // by 24 would push the bit out and leave alpha 0.
        player.colour = (colour & 0x00FFFFFFu) | static_cast<u32>(std::min(255.0f, alpha)) << 24;
        const CJson* config = players.configs[slot];
        // The icon's column and row are packed into one number with 16 cells to a row: column 3,
        // row 2 gives 3 + 16 * 2 = 35. A player without a configuration gets 255.
        player.iconCell =
            config != nullptr ? config->GetInt("form_icon_lg[0]", 0) + 16 * config->GetInt("form_icon_lg[1]", 0) : 255;
        targets[slot] = entry.entityId;
    }
}

CVector4 CQorChooser::GetRingRotation() const
{
    // The rotation takes the x, y and z axes onto the ring's: its matrix's columns are the ring's axes.
    const CVector3* a = m_ring.axes;
    // The matrix is written row by row, so each row takes one component from all three axes.
    const f32 m[9] = {a[0].x, a[1].x, a[2].x, a[0].y, a[1].y, a[2].y, a[0].z, a[1].z, a[2].z};
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    QuatFromRotationMatrix(&rotation, m);
    const f32 length = std::sqrt(rotation.x * rotation.x + rotation.y * rotation.y + rotation.z * rotation.z +
                                 rotation.w * rotation.w);
    // A zero length skips the division, which would otherwise fill the rotation with invalid
    // numbers.
    if (length > 0.0f)
        rotation = {rotation.x / length, rotation.y / length, rotation.z / length, rotation.w / length};
    return rotation;
}

// The result is null when the index lies past the slots. That happens without slots, and can
// happen in the awards phase, where the index names a loadout until the single slot is loaded.
// Callers have to check it.
SQorChooserSlot* CQorChooser::SelectedSlot()
{
    std::vector<SQorChooserSlot>& slots = m_loader.Slots();
    const u64 index = m_selection.GetFormIndex();
    return index < slots.size() ? &slots[index] : nullptr;
}

void CQorChooser::SendFormEvent(CSymbol64 event)
{
    const SQorChooserSlot* slot = GetSelectedSlot();
    if (slot == nullptr || event.IsEmpty())
        return;
    m_host->SendFormScriptEvent(slot->entityId, event);
}

const SQorChooserSlot* CQorChooser::GetSelectedSlot() const
{
    // The cast only shares the lookup between both versions; SelectedSlot changes nothing itself,
    // and the result is const again.
    return const_cast<CQorChooser*>(this)->SelectedSlot();
}

// While the loader is busy the whole frame is skipped, so camera, ring and slots stand still. The
// frame in which the load completes still counts as loading; the work below starts on the next
// one.
void CQorChooser::Update(const SQorChooserInput& input, f32 dt)
{
    if (m_loader.Update())
        return;
    // The first frame after a load passes here, and the flag set at the end keeps later frames
    // out. Clearing the impact flag lets UpdateSlots play the landing sound.
    if (m_loader.IsLoaded() && (m_selection.GetFlags() & kChooserSlotsLoaded) == 0)
    {
        if (m_awards)
            m_selection.SetFormIndex(m_loader.GetSelected());
        // In the awards phase the index has just become the loader's 0, so it now points at the
        // one existing slot.
        m_selection.ClearFlags(kChooserFormsLocked | kChooserFallImpactPlayed);
        m_selection.SetFlags(kChooserSlotsLoaded);
    }
    m_settings.SetPhase(m_host->GetPhase());
    const u64 count = m_loader.Slots().size();
    UpdateChooserCamera(&m_camera, m_settings, m_selection.IsChosen(), dt);
    UpdateChooserRingFrame(&m_ring, m_camera.direction, m_settings, count);
    // The ring moves before the input is handled, so a selection changed in this frame starts
    // turning the ring in the next one, while UpdateSlots already sees the new index.
    UpdateChooserRing(&m_ring, m_settings, m_selection.GetFormIndex(), count, m_selection.IsChosen(),
                      m_selection.GetMinMoveTime(), dt);
    HandleInput(input, dt);
    UpdateSlots(dt);
}

void CQorChooser::HandleInput(const SQorChooserInput& input, f32 dt)
{
    const i32 phase = m_settings.GetPhase();
    if (phase == kChooserPhaseNone)
        return;
    // From the transition on, the awards phase excepted, the selection still receives input, but
    // with zero slots, class cards and move delay, and no form can be tried out.
    if (phase >= kChooserPhaseTransition && phase != kChooserPhaseAwards)
    {
        m_selection.Handle(input, phase, dt, 0, 0, 0.0f, m_host);
        return;
    }
    const SQorChooserSlot* selected = SelectedSlot();
    CVector3 centre;
    bool contact = false;
    // FindForm serves only as an existence test here; the centre and contact it returns are not
    // used.
    if (!m_host->HasChooserScreen() || selected == nullptr || !m_host->FindForm(selected->entityId, &centre, &contact))
        return;
    // Compares the held actions with the previous frame's, so holding a button triggers its action
    // once. It is not reached when the checks above return early.
    const u32 rising = m_selection.UpdateHeld(input.grab, input.shield, input.shoot, input.charge, input.jump);
    const bool wasChosen = m_selection.IsChosen();
    const bool moved = m_selection.Handle(input, phase, dt, m_loader.Slots().size(), m_host->GetClassCards(),
                                          m_settings.Read("move_delay"), m_host);
    // Comparing the state before and after Handle arms the lock only on the frame in which the
    // choice is made.
    if (!wasChosen && m_selection.IsChosen())
        ArmPoseLock();
    // Handle may have moved the selection, so the slot is looked up again and any action goes to
    // the newly selected form.
    SQorChooserSlot* slot = SelectedSlot();
    if (slot == nullptr || !m_host->FindForm(slot->entityId, &centre, &contact))
        return;
    if (moved && !m_selection.IsChosen())
        m_host->PostFormEvent(slot->entityId, "events|player|chooser|enter_front", slot->config);
    TryOutForm(slot, input, rising, dt);
}

// Actions pressed in the same frame run in the order below, each stopping the one before. Rotation
// comes last and is applied whether or not an action started.
void CQorChooser::TryOutForm(SQorChooserSlot* slot, const SQorChooserInput& input, u32 rising, f32 dt)
{
    const u64 id = slot->entityId;
    // Blocking lasts as long as the button is held: each frame without it ends the block.
    if (!input.shield)
        m_host->EndBlock(id);
    const CVector3 none = {0.0f, 0.0f, 0.0f};
    const auto start = [&](const char* event)
    {
        // Every action first stops what the form was doing.
        m_host->StopFormMotion();
        slot->spin = none;
        slot->spinVelocity = none;
        m_host->Post(event, EQorChooserEventSource::kClient);
    };
    if ((rising & kChooserGrabHeld) != 0)
    {
        start("events|chooser|grab");
        m_host->TryOut(id, EQorTryOut::kGrab, slot->config, none, 0.0f);
    }
    if ((rising & kChooserShieldHeld) != 0)
    {
        start("events|chooser|shield");
        m_host->TryOut(id, EQorTryOut::kShield, slot->config, none, 0.0f);
    }
    if ((rising & kChooserShootHeld) != 0)
    {
        start("events|chooser|shoot");
        m_host->TryOut(id, EQorTryOut::kShoot, slot->config, -m_ring.axes[2], 0.0f);
    }
    if ((rising & kChooserChargeHeld) != 0)
    {
        start("events|chooser|charge");
        // The setting is in degrees per second, so 180 becomes pi radians. It must follow start,
        // which zeroes the spin.
        slot->spin = -m_ring.axes[0] * (m_settings.Read("spin_speed") * (kPi / 180.0f));
    }
    // CanJump is tested before start, so a refused jump neither stops the current motion nor posts
    // an event.
    if ((rising & kChooserJumpHeld) != 0 && m_host->CanJump(id))
    {
        start("events|chooser|jump");
        m_host->TryOut(id, EQorTryOut::kJump, slot->config, -kUnitY, m_settings.Read("jump_speed"));
    }
    // Only the mouse is scaled by sensitivity, element 1 for horizontal and element 0 for
    // vertical, and its vertical movement is subtracted where the gamepad's is added.
    const f32 h = input.rotateGamepadH + input.rotateMouseH * m_sensitivity[1];
    const f32 v = input.rotateGamepadV - input.rotateMouseV * m_sensitivity[0];
    const CVector4 view = {m_camera.orientation[0], m_camera.orientation[1], m_camera.orientation[2],
                           m_camera.orientation[3]};
    CVector4 rotation;
    if (ComputeFormRotation(h, v, m_settings.Read("rotate_mag_threshold"), m_settings.Read("rotate_speed"), dt, view,
                            &rotation))
        m_host->RotateForm(id, rotation);
}

// Steps each record against one shared snapshot of the selection and camera, then passes the
// motion to the host. Records whose form cannot be found are skipped and keep their state.
void CQorChooser::UpdateSlots(f32 dt)
{
    const bool preshow = m_settings.GetPhase() == kChooserPhasePreshow;
    std::vector<SQorChooserSlot>& records = preshow ? m_lineup.Records() : m_loader.Slots();
    SQorSlotContext context;
    context.settings = &m_settings;
    context.ring = &m_ring;
    // The count and selected index describe the ring's slots even when the records stepped are the
    // lineup's.
    context.slotCount = m_loader.Slots().size();
    context.selected = m_selection.GetFormIndex();
    context.chosen = m_selection.IsChosen();
    context.cameraPosition = m_camera.position;
    for (SQorChooserSlot& slot : records)
    {
        CVector3 centre;
        bool contact = false;
        if (!m_host->FindForm(slot.entityId, &centre, &contact))
            continue;
        // One flag serves all slots, so the first form to touch something plays the sound and the
        // others landing after it stay silent.
        if ((m_selection.GetFlags() & kChooserFallImpactPlayed) == 0 && contact)
        {
            m_selection.SetFlags(kChooserFallImpactPlayed);
            m_host->PlaySound("events|chooser|fall_impact");
        }
        const SQorSlotMotion motion = StepChooserSlot(&slot, context, centre, dt);
        if (motion.waiting)
            continue;
        if (motion.turnedToCamera)
            m_host->PostFormEvent(slot.entityId, "events|player|chooser|lineup_face_camera", slot.config);
        m_host->ApplySlotMotion(slot.entityId, motion);
    }
}

// The pose strength starts at its full setting with a target of 0, and the turn delay holds the
// time before it may relax. The velocity is zeroed so nothing carries over from an earlier lock.
void CQorChooser::ArmPoseLock()
{
    SQorChooserSlot* slot = SelectedSlot();
    if (slot == nullptr)
        return;
    slot->poseStrength = m_settings.Read("polstrength");
    slot->poseTarget = 0.0f;
    slot->poseVelocity = 0.0f;
    slot->turnDelay = m_settings.Read("pollock");
    slot->poseSmoothing = m_settings.Read("polsmooth");
}

void CQorChooser::LockForms()
{
    m_selection.SetFlags(kChooserFormsLocked);
    const u64 selected = m_selection.GetFormIndex();
    std::vector<SQorChooserSlot>& slots = m_loader.Slots();
    // The slots themselves stay in the list, so the selected index and the ring's count remain
    // valid. Setting the id to ~0 marks the form as gone and makes a second call skip it.
    for (u64 i = 0; i < slots.size(); ++i)
        if (i != selected && slots[i].entityId != ~0ull)
        {
            m_host->RemoveEntityTree(slots[i].entityId);
            slots[i].entityId = ~0ull;
        }
    if (const SQorChooserSlot* slot = SelectedSlot())
        m_host->PostFormEvent(slot->entityId, "events|player|chooser|forms_locked", slot->config);
}

// The chooser's own entry takes over the selected slot's form, so it only has its motion stopped.
// Another player's entry needs a fresh id before its form is spawned.
void CQorChooser::AddLineupEntry(i32 matchSlot, i32 team, const CJson* config)
{
    m_settings.SetPhase(m_host->GetPhase());
    // The reference points into the lineup's list and holds only until the next entry is added or
    // the lineup is sorted.
    SQorChooserSlot& entry = m_lineup.Add(matchSlot, team, config, SelectedSlot(), m_settings, m_ring);
    if (matchSlot == static_cast<i32>(m_selection.GetMatchSlot()))
    {
        m_host->StopFormMotion();
        return;
    }
    entry.entityId = m_host->NextEntityId();
    m_host->SpawnLineupForm(&entry);
}

void CQorChooser::LayoutLineup()
{
    m_settings.SetPhase(m_host->GetPhase());
    m_lineup.Layout(m_settings, m_ring);
}

bool CQorChooser::UpdateUi(CQorScreenValues* screens, const SQorChooserCountdown& countdown, u32 teamColor)
{
    if ((m_selection.GetFlags() & kChooserSlotsLoaded) == 0)
        return false;
    SQorChooserScreenState state;
    state.viewport = m_viewport;
    state.selectedForm = m_selection.GetFormIndex();
    state.selectedClass = m_selection.GetClassIndex();
    state.chosen = m_selection.IsChosen();
    state.ready = m_selection.IsReady();
    state.teamColor = teamColor;
    // The slot may be null, in which case the screen is written with a null configuration.
    const SQorChooserSlot* slot = GetSelectedSlot();
    state.formConfig = slot != nullptr ? slot->config : nullptr;
    return WriteChooserScreen(screens, m_host->GetPhase(), state, countdown);
}

void CQorChooser::SolveSlots()
{
    // Reads the phase last stored in the settings instead of asking the host, and so works on the
    // same list as UpdateSlots.
    const bool preshow = m_settings.GetPhase() == kChooserPhasePreshow;
    const std::vector<SQorChooserSlot>& records = preshow ? m_lineup.Records() : m_loader.Slots();
    for (const SQorChooserSlot& slot : records)
    {
        CVector3 centre;
        bool contact = false;
        if (!m_host->FindForm(slot.entityId, &centre, &contact))
            continue;
        // The pull is measured from the form's current centre to the slot's position, not to its
        // target.
        const SQorChooserPull pull =
            ComputeChooserPull(centre, slot.position, m_ring.constraintRadius, m_host->IsFormAnimating(slot.entityId));
        if (pull.apply)
            m_host->TranslateForm(slot.entityId, pull.correction, pull.endAnimations);
    }
}
} // namespace NZyrEngine
