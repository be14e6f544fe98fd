// One local player's form chooser: the forms of the user's loadouts on a ring of their own, the camera of the
// player's viewport, the selection input, the slots' motion, the preshow lineup and the chooser screen's values.
// The stage (entities, bodies, scripts, sounds) is reached through the host; everything here runs on the main
// thread except SolveSlots, which the stage's solver job runs for one chooser on one thread.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/frontend/chooser_form_loader.h"
#include "game/qorvale/frontend/chooser_lineup.h"
#include "game/qorvale/frontend/chooser_ring.h"
#include "game/qorvale/frontend/chooser_screen.h"
#include "game/qorvale/frontend/chooser_selection.h"
#include "game/qorvale/frontend/chooser_slot_motion.h"

#include <string>

namespace NZyrEngine
{
class CCameraNode;
class CJson;
struct SQorTagView;
class CQorScreenValues;
class CTransformRTS;

// The try-out actions a form plays.
enum class EQorTryOut : u8
{
    kGrab,   // squish animation "squish_animations|" + the form's "grab|ground_anim"
    kShield, // block animation "block_animations|" + "shield|anim" at pi/2, strength 1
    kShoot,  // ripple "ripple_animations|" + "fire|anim" along minus the ring's third axis
    kJump,   // ripple "ripple_animations|" + "jump|anim" downward, then the body's upward speed "jump_speed"
};

// What a chooser needs of its stage and its client. Events go to the selected form's entity.
class IQorChooserHost : public IQorChooserEvents, public IQorChooserSpawner
{
public:
    // The client's match phase (the overlay phase read as the one it covers).
    virtual i32 GetPhase() = 0;
    // True when the "chooser" screen's script exists; its "classcards" integer.
    virtual bool HasChooserScreen() = 0;
    virtual u64 GetClassCards() = 0;
    // True when the entity and its root body exist; *centre receives the body's centre, *inContact the entity's
    // contact flag.
    virtual bool FindForm(u64 entityId, CVector3* centre, bool* inContact) = 0;
    // Applies a slot's motion to its form's body (stiffness, contact coefficients, facing, angular velocity).
    virtual void ApplySlotMotion(u64 entityId, const SQorSlotMotion& motion) = 0;
    // Posts an event to any form's entity with the given configuration.
    virtual void PostFormEvent(u64 entityId, const char* event, const CJson* config) = 0;
    // Removes an entity and, depth first, its attachments.
    virtual void RemoveEntityTree(u64 entityId) = 0;
    // A fresh entity id of the stage; spawns a lineup entry's form (other players).
    virtual u64 NextEntityId() = 0;
    virtual void SpawnLineupForm(SQorChooserSlot* entry) = 0;
    // True while the form blocks or squishes; moves every body of the form by correction (ending those
    // animations first when asked).
    virtual bool IsFormAnimating(u64 entityId) = 0;
    virtual void TranslateForm(u64 entityId, const CVector3& correction, bool endAnimations) = 0;
    // Plays a try-out action on the form (direction: the ripple's, jumpSpeed: the jump's upward speed).
    virtual void TryOut(u64 entityId, EQorTryOut action, const CJson* config, const CVector3& direction,
                        f32 jumpSpeed) = 0;
    // True when the form may jump now (entity flag bit 10).
    virtual bool CanJump(u64 entityId) = 0;
    // Ends the form's block animation.
    virtual void EndBlock(u64 entityId) = 0;
    // Pre-multiplies rotation onto the form's root body's user rotation.
    virtual void RotateForm(u64 entityId, const CVector4& rotation) = 0;
    // Sends event to the scripts of the form's entity and of its attachments (a stage without scripts: nothing).
    virtual void SendFormScriptEvent(u64 entityId, CSymbol64 event)
    {
        (void)entityId;
        (void)event;
    }
};

// The tag view flag of a split screen (more than one local player).
inline constexpr u32 kQorTagViewSplitScreen = 1u << 3;

// What the lineup's name tags show of each match slot: the player's name (null: none), team (-1: none) and the
// slot's configuration when the client marks it valid (null otherwise).
struct SQorLineupTagPlayers
{
    const char* names[8] = {};
    i32 teams[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    const CJson* configs[8] = {};
};

// How a chooser starts.
struct SQorChooserSetup
{
    const CJson* config = nullptr; // the stage's client configuration (not owned)
    const char* stage = "default";
    u64 viewport = 0;
    u32 matchSlot = 0;
    u32 team = 0;
    u32 localPlayers = 1;
    u64 formIndex = 0;
    u64 classIndex = 0;
    u64 loadoutCount = 0;
    f32 sensitivity = 0.0f; // the user's mouse sensitivity in [0, 1]; 0 without a user
    bool fallNow = false;
};

class CQorChooser
{
public:
    CQorChooser(IQorChooserHost* host, const SQorChooserSetup& setup);

    // Starts loading the form slots (again).
    void BeginFall() { m_loader.BeginFall(); }
    // The frame: the slots' loading, then camera, ring, input and slot motion.
    void Update(const SQorChooserInput& input, f32 dt);
    // Holds the selected form rigid for "pollock" seconds, then lets it relax.
    void ArmPoseLock();
    // The transition: removes every form but the selected one.
    void LockForms();
    // A player created for the round (the chooser's own or another); the lineup once all are prepared.
    void AddLineupEntry(i32 matchSlot, i32 team, const CJson* config);
    void LayoutLineup();
    // Writes the chooser screen's values (chooser phase, slots loaded); true when written.
    bool UpdateUi(CQorScreenValues* screens, const SQorChooserCountdown& countdown, u32 teamColor);
    // Keeps the forms (the lineup in the preshow) within the constraint radius of their places.
    void SolveSlots();
    // With graphics, once constructed: the chooser's camera (position and orientation carried through zone, the
    // stage zone's transform; null: the identity) with its field of view and planes places camera and is applied
    // to the chooser's viewport. Nothing for a null camera.
    void ApplyViewportCamera(CCameraNode* camera, const CTransformRTS* zone) const;
    // The preshow's name tags: fills view (viewport, split-screen flag with more than one local player, frame time
    // dt in seconds, the camera's eye and axes) and, for each lineup entry whose turn delay has run out and whose
    // match slot is below 8, that slot's player (name, team, team colour, form icon) and targets[slot] := the
    // entry's entity; every other target is ~0.
    void PrepareLineupTags(const SQorLineupTagPlayers& players, f32 dt, SQorTagView* view, u64 (&targets)[8]) const;
    // The rotation of the ring's axes (x, y, z, w): the facing forms are spawned with.
    CVector4 GetRingRotation() const;

    const CQorChooserSelection& GetSelection() const { return m_selection; }
    const std::vector<SQorChooserSlot>& GetSlots() const { return m_loader.Slots(); }
    const CQorChooserLineup& GetLineup() const { return m_lineup; }
    const SQorChooserRing& GetRing() const { return m_ring; }
    const SQorChooserCamera& GetCamera() const { return m_camera; }
    const f32* GetMouseSensitivity() const { return m_sensitivity; }
    // The selected slot; null without slots.
    const SQorChooserSlot* GetSelectedSlot() const;
    // The event to the scripts of the selected slot's form and its attachments; nothing for the empty symbol or
    // without a selected slot.
    void SendFormEvent(CSymbol64 event);

private:
    // The loader's spawner: places each slot on the ring (its ring position plus "spawn_offset" along the ring's
    // axes, the chooser's match slot and team), then lets the host load it.
    class CSlotPlacer final : public IQorChooserSpawner
    {
    public:
        explicit CSlotPlacer(CQorChooser* owner) : m_owner(owner) {}
        void LoadSlot(SQorChooserSlot* slot, u64 loadoutIndex) override;
        void PostEnterFront(const SQorChooserSlot& slot) override { m_owner->m_host->PostEnterFront(slot); }
        void PlaySound(const char* event) override { m_owner->m_host->PlaySound(event); }

    private:
        CQorChooser* m_owner;
    };

    SQorChooserSlot* SelectedSlot();
    void HandleInput(const SQorChooserInput& input, f32 dt);
    // The held actions' rising edges and the rotation of the selected form.
    void TryOutForm(SQorChooserSlot* slot, const SQorChooserInput& input, u32 rising, f32 dt);
    void UpdateSlots(f32 dt);

    IQorChooserHost* m_host;
    std::string m_prefix;
    CQorChooserSettings m_settings;
    CQorChooserSelection m_selection;
    // Before the loader: a load it ends on destruction still places its slots on the ring.
    SQorChooserCamera m_camera;
    SQorChooserRing m_ring;
    CSlotPlacer m_placer{this};
    CQorChooserFormLoader m_loader;
    CQorChooserLineup m_lineup;
    u64 m_viewport;
    u32 m_localPlayers;
    f32 m_sensitivity[2] = {};
    bool m_awards = false;
};
} // namespace NZyrEngine
