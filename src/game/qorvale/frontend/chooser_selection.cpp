/*
 * Tracks one player's way from picking a form to picking a class to being ready, and turns stick
 * and mouse input into turning values. Init must run first, since it sets the identity bits and
 * the move clocks. Handle then takes a frame's input, posts events, and moves either the form or
 * the class index, depending on whether a form is chosen. Chosen, ready and the held buttons share
 * one flag word with the player's slot and team, so updates touch only their own bits.
 */
#include "game/qorvale/frontend/chooser_selection.h"

#include "game/qorvale/frontend/chooser_ring.h"
#include "json/json.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();
constexpr f32 kAxisThreshold = 0.2f;
} // namespace

void CQorChooserSelection::Init(u32 matchSlot, u32 team, u32 localPlayers, u64 formIndex, u64 classIndex, u64 slotCount)
{
    const u32 extra = localPlayers > 0 ? (localPlayers - 1) & 0x3u : 0u;
    m_flags = (matchSlot & kChooserSlotMask) | (team & 0x7u) << kChooserTeamShift | extra << kChooserLocalPlayersShift;
    // A form outside the slots falls back to 0, while the class is stored unchecked and brought
    // into range at its next move. The infinite times let the first move pass any finite delay.
    m_form = formIndex < slotCount ? formIndex : 0;
    m_class = classIndex;
    m_sinceRight = kInfinity;
    m_sinceLeft = kInfinity;
}

bool CQorChooserSelection::Handle(const SQorChooserInput& input, i32 phase, f32 dt, u64 slotCount, u64 classCards,
                                  f32 moveDelay, IQorChooserEvents* events)
{
    if (phase == kChooserPhaseNone)
        return false;
    // The later phases force both flags without posting events, so a player who never confirmed
    // still counts as chosen and ready.
    if (phase >= kChooserPhaseTransition && phase != kChooserPhaseAwards)
    {
        m_flags |= kChooserChosen | kChooserReady;
        return false;
    }
    m_sinceRight += dt;
    m_sinceLeft += dt;
    if (phase == kChooserPhaseAwards)
        return false;
    // One press advances one step, so going from nothing to ready takes two. Confirm wins when
    // both buttons are pressed in a frame.
    if (input.chosenPressed)
    {
        if (!IsChosen())
        {
            m_flags |= kChooserChosen;
            events->Post("events|chooser|chosen", EQorChooserEventSource::kClient);
            events->Post("events|player|chooser|select_form", EQorChooserEventSource::kSlot);
        }
        else if (!IsReady())
        {
            m_flags |= kChooserReady;
            events->Post("events|chooser|ready", EQorChooserEventSource::kClient);
            events->Post("events|player|chooser|select_class", EQorChooserEventSource::kSlot);
        }
    }
    else if (input.goBackPressed)
    {
        // Steps are undone in reverse order, so ready is never left set without chosen.
        if (IsReady())
        {
            m_flags &= ~kChooserReady;
            events->Post("events|chooser|unready", EQorChooserEventSource::kClient);
            events->Post("events|player|chooser|deselect_class", EQorChooserEventSource::kSlot);
        }
        else if (IsChosen())
        {
            m_flags &= ~kChooserChosen;
            events->Post("events|chooser|unchosen", EQorChooserEventSource::kClient);
            events->Post("events|player|chooser|deselect_form", EQorChooserEventSource::kSlot);
        }
    }
    // Read after the buttons, so a press that makes the player ready also blocks a move in the
    // same frame.
    const bool ready = IsReady();
    const bool right = (input.nextPressed || input.formAxis > kAxisThreshold) && moveDelay < m_sinceRight && !ready;
    const bool left = (input.previousPressed || input.formAxis < -kAxisThreshold) && moveDelay < m_sinceLeft && !ready;
    if (!right && !left)
        return false;
    const bool chosen = IsChosen();
    const u64 width = chosen ? classCards : slotCount;
    if (width == 0)
        return false;
    if (chosen)
    {
        events->Post(right ? "events|chooser|rightclass" : "events|chooser|leftclass", EQorChooserEventSource::kClient);
    }
    else
    {
        events->StopFormMotion();
        events->Post(right ? "events|chooser|right" : "events|chooser|left", EQorChooserEventSource::kClient);
        events->Post("events|player|chooser|leave_front", EQorChooserEventSource::kSlot);
    }
    // Only the direction just moved has to wait out the delay; the infinite time of the other lets
    // the player reverse at once. A held stick therefore repeats once the delay has passed.
    m_sinceRight = right ? 0.0f : kInfinity;
    m_sinceLeft = right ? kInfinity : 0.0f;
    u64* index = chosen ? &m_class : &m_form;
    // Adding width - 1 steps left without going below zero in unsigned arithmetic: with 5 slots, 0
    // becomes 4.
    const u64 current = *index % width;
    *index = right ? (current + 1) % width : (current + width - 1) % width;
    return true;
}

u32 CQorChooserSelection::UpdateHeld(bool grab, bool shield, bool shoot, bool charge, bool jump)
{
    constexpr u32 kHeldMask =
        kChooserGrabHeld | kChooserShieldHeld | kChooserShootHeld | kChooserChargeHeld | kChooserJumpHeld;
    const u32 old = m_flags & kHeldMask;
    u32 held = 0;
    held |= grab ? kChooserGrabHeld : 0u;
    held |= shield ? kChooserShieldHeld : 0u;
    held |= shoot ? kChooserShootHeld : 0u;
    held |= charge ? kChooserChargeHeld : 0u;
    held |= jump ? kChooserJumpHeld : 0u;
    m_flags = (m_flags & ~kHeldMask) | held;
    // Only newly pressed buttons are returned: grab held before, grab and jump now, gives jump
    // alone.
    return held & ~old;
}

bool ComputeFormRotation(f32 h, f32 v, f32 threshold, f32 speedDegrees, f32 dt, const CVector4& view,
                         CVector4* rotation)
{
    // The dead zone is round, and rotation is left unwritten inside it. Beyond it the deflection
    // scales the speed: h = 1 at 180 degrees per second turns 3 degrees in 1/60 second.
    if (std::sqrt(h * h + v * v) <= threshold)
        return false;
    const f32 step = speedDegrees * dt * (kPi / 180.0f);
    CVector3 turn = {v * step, h * step, 0.0f};
    QuatRotateVector(&turn, turn, view);
    QuatFromRotationVector(rotation, turn);
    return true;
}

void ComputeChooserMouseSensitivity(const CJson* config, f32 s, f32 out[2])
{
    static const char* const kKeys[2][2] = {
        {"input|chooser|mouse_sensitivity_min[0]", "input|chooser|mouse_sensitivity_max[0]"},
        {"input|chooser|mouse_sensitivity_min[1]", "input|chooser|mouse_sensitivity_max[1]"}};
    for (u64 axis = 0; axis < 2; ++axis)
    {
        const f32 low = ReadJsonNumber(config, kKeys[axis][0]);
        const f32 high = ReadJsonNumber(config, kKeys[axis][1]);
        // s is not clamped, so a value outside 0 to 1 goes past the configured ends; 2 and 6 with
        // s = 0.25 give 3.
        out[axis] = low + (high - low) * s;
    }
}
} // namespace NZyrEngine
