// Binding devices from the controls configuration, and keeping a player's action map in step with the debug GUI's
// map of the same player: the GUI owns which devices a player uses, the configuration which controls do what.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CInputActionMap;
class CInputDevice;
class CInputSymbolTable;
class CJson;

// What the debug GUI lends to SyncDevices; without it SyncDevices does nothing.
struct SInputGuiHook
{
    // The GUI's map of number (0-7; any other number: the active one), null when there is none.
    CInputActionMap* (*getMap)(u64 number);
    // True while the GUI lets the mouse drive the players.
    bool (*isMouseEnabled)();
};
// Installs hook (null removes it); the hook must outlive its use.
void SetInputGuiHook(const SInputGuiHook* hook);
const SInputGuiHook* GetInputGuiHook();

// Removes device from map (compacting), adds it again (reusing a slot), then binds every entry i of the
// configuration array "<prefix>|<kind text>": the action named at "...[i][0]" (its position in actions is the
// action key) to the control named at "...[i][1]" (its position in the device kind's table). Entries naming an
// unknown action or control are skipped. Returns the number of bindings made.
u32 BindFromConfig(CInputActionMap& map, const CJson& config, const char* prefix, const CInputSymbolTable& actions,
                   CInputDevice* device);

// Makes map's devices those of the GUI's map guiMap: devices the GUI's map lacks (and the mouse while the GUI's
// mouse flag is clear) are removed with compaction; devices new to map are bound from the configuration with
// the action-name list (actionCount symbols).
void SyncDevices(CInputActionMap& map, u64 guiMap, const CJson& config, const char* prefix,
                 const CSymbol64* actionNames, u32 actionCount);
} // namespace NZyrEngine
