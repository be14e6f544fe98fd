// The chooser's selection state: which form is in front, whether it is chosen and a class marked ready, the
// held try-out actions, and the timers that space out moves around the ring. Input arrives once per frame as
// pressed edges and axis values; the events it causes go to a sink (the form entity's scripts and sounds).
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CJson;

// The chooser's flag bits.
enum EQorChooserFlags : u32
{
    kChooserSlotMask = 0x7u, // the local player's match slot
    kChooserTeamShift = 3,   // bits 3-5: the local player's team
    kChooserFoeShift = 6,    // bits 6-8: foes added to the lineup
    kChooserChosen = 1u << 9,
    kChooserReady = 1u << 10,
    kChooserGrabHeld = 1u << 11,
    kChooserShieldHeld = 1u << 12,
    kChooserShootHeld = 1u << 13,
    kChooserChargeHeld = 1u << 14,
    kChooserJumpHeld = 1u << 15,
    kChooserLocalPlayersShift = 16, // bits 16-17: local players minus 1
    kChooserConstructed = 1u << 18,
    kChooserFormsLocked = 1u << 19,
    kChooserSlotsLoaded = 1u << 20,
    kChooserFallImpactPlayed = 1u << 21,
};

// One frame of the chooser's input.
struct SQorChooserInput
{
    bool nextPressed = false;     // NextForm
    bool previousPressed = false; // PreviousForm
    f32 formAxis = 0.0f;          // FormLR: above 0.2 right, below -0.2 left
    bool chosenPressed = false;   // Chosen
    bool goBackPressed = false;   // GoBack
    // Rotation axes: FormRotHGP, FormRotVGP, FormRotHM, FormRotVM.
    f32 rotateGamepadH = 0.0f;
    f32 rotateGamepadV = 0.0f;
    f32 rotateMouseH = 0.0f;
    f32 rotateMouseV = 0.0f;
    // Try-out actions held this frame.
    bool grab = false;
    bool shield = false;
    bool shoot = false;
    bool charge = false;
    bool jump = false;
};

// Which configuration an event's sound and script come from.
enum class EQorChooserEventSource : u8
{
    kClient, // the environment's client configuration
    kSlot,   // the selected slot's form configuration
};

// Where the selection's events go.
class IQorChooserEvents
{
public:
    virtual ~IQorChooserEvents() = default;
    // Posts an event ("events|chooser|chosen", ...) to the selected form's entity.
    virtual void Post(const char* event, EQorChooserEventSource source) = 0;
    // Stops the selected form's animations and spin before it leaves the front.
    virtual void StopFormMotion() = 0;
};

class CQorChooserSelection
{
public:
    // matchSlot and team keep their low three bits; localPlayers is 1..4. A form index outside the slots uses 0.
    void Init(u32 matchSlot, u32 team, u32 localPlayers, u64 formIndex, u64 classIndex, u64 slotCount);

    // The selection step of a frame in a phase: in a phase of 3 or more other than awards the form is forced
    // chosen and ready; in the awards phase nothing is selected. classCards is the "chooser" screen's
    // "classcards" (the ring width once chosen), moveDelay the setting "move_delay". True when the selection
    // moved this frame.
    bool Handle(const SQorChooserInput& input, i32 phase, f32 dt, u64 slotCount, u64 classCards, f32 moveDelay,
                IQorChooserEvents* events);
    // Records the held try-out actions; returns the bits (kChooserGrabHeld ... kChooserJumpHeld) that rose.
    u32 UpdateHeld(bool grab, bool shield, bool shoot, bool charge, bool jump);

    u32 GetFlags() const { return m_flags; }
    void SetFlags(u32 set) { m_flags |= set; }
    void ClearFlags(u32 clear) { m_flags &= ~clear; }
    bool IsChosen() const { return (m_flags & kChooserChosen) != 0; }
    bool IsReady() const { return (m_flags & kChooserReady) != 0; }
    u32 GetMatchSlot() const { return m_flags & kChooserSlotMask; }
    u32 GetTeam() const { return (m_flags >> kChooserTeamShift) & 0x7u; }
    // True with more than one local player (the split-screen view).
    bool IsSplitScreen() const { return ((m_flags >> kChooserLocalPlayersShift) & 0x3u) != 0; }
    u64 GetFormIndex() const { return m_form; }
    u64 GetClassIndex() const { return m_class; }
    // Sets the form index (the awards stage shows its one slot at 0).
    void SetFormIndex(u64 index) { m_form = index; }
    // The smaller of the times since the last right and left move, in seconds.
    f32 GetMinMoveTime() const { return m_sinceRight < m_sinceLeft ? m_sinceRight : m_sinceLeft; }

private:
    u32 m_flags = 0;
    u64 m_form = 0;
    u64 m_class = 0;
    f32 m_sinceRight = 0.0f;
    f32 m_sinceLeft = 0.0f;
};

// The turn of a tried-out form for this frame: when |(h, v)| is above threshold, the rotation vector
// (v, h, 0) x (speed degrees per second x dt, as radians) turned into the view by the view's rotation, as a
// quaternion in *rotation; false (no turn) otherwise.
bool ComputeFormRotation(f32 h, f32 v, f32 threshold, f32 speedDegrees, f32 dt, const CVector4& view,
                         CVector4* rotation);

// The chooser's mouse sensitivity (x, y) for the user's "options|keyboard_mouse|sensitivity" s in [0, 1]: each
// axis from its "input|chooser|mouse_sensitivity_min[i]" to "..._max[i]" in the client configuration. A player
// without a user passes s = 0.
void ComputeChooserMouseSensitivity(const CJson* config, f32 s, f32 out[2]);
} // namespace NZyrEngine
