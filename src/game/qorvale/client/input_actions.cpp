/*
 * Keeps the text names of the input actions in one table and serves them by index, either as the
 * text itself or as the symbol hashed from it. Both lookups check the index first, so an index
 * past the table gives null or a default symbol.
 */
#include "game/qorvale/client/input_actions.h"

namespace NZyrEngine
{
namespace
{
// The order must match EQorInputAction, since the enum value is the index: Jump is 14 and reads
// "Jump".
constexpr const char* kActionNames[kQorInputActionCount] = {
    "PlayerFB",      "PlayerLR",       "PlayerF",          "PlayerB",           "PlayerL",         "PlayerR",
    "AltFB",         "AltLR",          "MouseAltFB",       "MouseAltLR",        "Pause",           "Shield",
    "Shoot",         "Charge",         "Jump",             "Grab",              "Power",           "TauntU",
    "TauntD",        "TauntL",         "TauntR",           "SoundTauntL",       "SoundTauntR",     "LeftShoulder1",
    "RightShoulder1", "LeftShoulder2", "RightShoulder2",   "FaceButton1",       "FaceButton2",     "FaceButton3",
    "FaceButton4",   "ToggleGPInverted", "ToggleKbMInverted", "ToggleInfoPanel", "ToggleLeavePanel",
};
} // namespace

const char* QorInputActionName(u32 index)
{
    return index < kQorInputActionCount ? kActionNames[index] : nullptr;
}

CSymbol64 QorInputActionSymbol(u32 index)
{
    return index < kQorInputActionCount ? CSymbol64(CSymbol64::HashString(kActionNames[index])) : CSymbol64();
}
} // namespace NZyrEngine
