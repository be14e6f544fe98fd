#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CJson;
class CSquirrelScript;

// The keyboard and mouse bindings of the user controls as the controls screen edits them. Under "input|<map>|
// <device>" a device holds an array of [action, binding text] pairs; an action may be bound more than once and
// lookups take the first binding. Action names compare exactly. The script side is a table with "map" (entries
// [action, -, device, binding] of the map "client") and "alias" (entries [client action, other action, other
// map]) at tablePath.

// Fills device and binding of every "map" entry from the controls, the keyboard binding before the mouse one,
// empty texts when the action has neither.
void ReadBindingsToScript(const CJson* controls, CSquirrelScript* script, const char* tablePath);
// Replaces the stored keyboard and mouse bindings of every action of "map" and "alias" with the table's, with
// the controls' arrays compacted, and freezes the controls for lookups again. An entry without a device unbinds
// its action; an alias takes the binding of its client action's "map" entry, none when that is missing.
void WriteBindingsFromScript(CJson* controls, CSquirrelScript* script, const char* tablePath);

// The single steps, on the controls in their editable (uncached) mode.
// Writes the first binding of action under map and device to "<entry>[2]" and "<entry>[3]"; false when none.
bool CopyBindingToScript(const CJson* controls, const char* map, const char* entry, const char* action,
                         const char* device, CSquirrelScript* script);
// Sets every binding of action under map and device to null (compaction removes them).
void RemoveActionBindings(CJson* controls, const char* map, const char* action, const char* device);
// Appends [action, binding] under map and device; nothing for an empty map, device or action.
void AppendBinding(CJson* controls, const char* map, const char* action, const char* device, const char* binding);
} // namespace NZyrEngine
