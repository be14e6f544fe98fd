// The 35 input actions of a player. A player's action map keys each action by its index here; the names are the
// controls configuration's names of the actions and, for a bot, the control codes of its bot device.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
enum class EQorInputAction : u32
{
    PlayerFB,
    PlayerLR,
    PlayerF,
    PlayerB,
    PlayerL,
    PlayerR,
    AltFB,
    AltLR,
    MouseAltFB,
    MouseAltLR,
    Pause,
    Shield,
    Shoot,
    Charge,
    Jump,
    Grab,
    Power,
    TauntU,
    TauntD,
    TauntL,
    TauntR,
    SoundTauntL,
    SoundTauntR,
    LeftShoulder1,
    RightShoulder1,
    LeftShoulder2,
    RightShoulder2,
    FaceButton1,
    FaceButton2,
    FaceButton3,
    FaceButton4,
    ToggleGPInverted,
    ToggleKbMInverted,
    ToggleInfoPanel,
    ToggleLeavePanel,
    Count,
};
constexpr u32 kQorInputActionCount = static_cast<u32>(EQorInputAction::Count);

// The configuration name of an action ("PlayerFB", ...); null past the table.
const char* QorInputActionName(u32 index);
// The symbol of an action's name (the bot device's control code for it).
CSymbol64 QorInputActionSymbol(u32 index);
// The key of an action in a player's action map: its index.
inline CSymbol64 QorInputActionKey(EQorInputAction action)
{
    return CSymbol64(static_cast<u64>(action));
}
} // namespace NZyrEngine
