// The abilities a scripted player uses in the last round of a test match, shared by match_guest and the tests that
// host it, and what its local player saw of the server's answers to its predictions.
//
// Frames count from the first frame of the round's play in which the player has an active entity that has landed.
// The player charges (held, then released), raises and drops its shield (pressed three times, as a client that
// still sees the charge's recovery, which a lossy link shows late, refuses the early presses), jumps (pressed twice:
// a client that still sees its shield refuses the first press, and the second is refused in the air), presses grab
// again and again (the presses while it is in the air slam), fires, and tosses what it carries (the charge pressed
// and released while carrying). The test's level holds nothing to grab: its host hands each scripted player a crate
// once it has fired and before its toss.
#pragma once

#include "base/types.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/player_input.h"

#include <cstring>

namespace NZyrEngine
{
// A control of the player's device held at 1 over frames [from, to).
struct SQorAbilityPress
{
    u32 from;
    u32 to;
    const char* control;
};

inline constexpr SQorAbilityPress kQorAbilityScript[] = {
    {30, 60, "Charge"}, {100, 110, "Shield"}, {124, 134, "Shield"}, {148, 156, "Shield"}, {176, 180, "Jump"},
    {186, 189, "Grab"}, {198, 201, "Grab"},   {202, 206, "Jump"},   {210, 213, "Grab"},   {222, 225, "Grab"},
    {234, 237, "Grab"}, {246, 249, "Grab"},   {258, 261, "Grab"},   {280, 284, "Shoot"},  {340, 360, "Charge"},
};
// The controls the script presses.
inline constexpr const char* kQorAbilityControls[] = {"Charge", "Shield", "Jump", "Grab", "Shoot"};
// The frames the script needs (the round must last longer).
inline constexpr u32 kQorAbilityScriptFrames = 390;

// The frame the script holds at, every control released, until the player's state from the server shows that it may
// shield: the charge before it lasts until its release reaches the server, which a stalled or lossy link makes late,
// and a client refuses every shield press while the state it has shows no shield allowed.
inline constexpr u32 kQorAbilityShieldWaitFrame = 99;
static_assert(kQorAbilityShieldWaitFrame >= 60 && kQorAbilityShieldWaitFrame < 100);

// The script frame after frame: frame again while the script waits at kQorAbilityShieldWaitFrame and the state
// the player has from the server does not allow a shield (canShield).
inline u32 QorAbilityNextFrame(u32 frame, bool canShield)
{
    return frame == kQorAbilityShieldWaitFrame && !canShield ? frame : frame + 1;
}

// The value of the named control on frame of the script.
inline f32 QorAbilityControl(const char* control, u32 frame)
{
    for (const SQorAbilityPress& press : kQorAbilityScript)
        if (frame >= press.from && frame < press.to && std::strcmp(press.control, control) == 0)
            return 1.0f;
    return 0.0f;
}

// What a local player's predictions came to, noted once per frame after the frame's messages.
struct SQorAbilityWatch
{
    // Jump requests the player made and the ones the server's state answered (a replaced request counts as answered
    // with the one that replaced it).
    u64 jumpsRequested = 0;
    u64 jumpsAnswered = 0;
    // A jump request still waits for the server.
    bool jumpOpen = false;

    void Note(const SQorLocalPlayer& player)
    {
        const u64 buttons = player.currentInput.buttons;
        const bool open = (buttons & SQorPlayerInput::kJumpRequest) != 0;
        const u32 sequence = static_cast<u32>(buttons >> SQorPlayerInput::kJumpSequenceShift) & 0xF;
        if (open && (!jumpOpen || sequence != m_sequence))
        {
            // A request made while an earlier one still waits replaces it: the server takes the newest sequence
            // number only, and its answer answers both.
            jumpsAnswered += jumpOpen ? 1 : 0;
            ++jumpsRequested;
        }
        if (!open && jumpOpen)
            ++jumpsAnswered;
        jumpOpen = open;
        m_sequence = sequence;
    }
    // Shots the server has not answered yet.
    static u32 PendingShots(const SQorLocalPlayer& player)
    {
        return static_cast<u32>(player.currentInput.buttons >> SQorPlayerInput::kPendingShotsShift) & 0xF;
    }

private:
    u32 m_sequence = 0;
};
} // namespace NZyrEngine
