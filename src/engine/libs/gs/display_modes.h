#pragma once

#include "gs/render_settings.h"

namespace NZyrEngine
{
// One output's part of the flat mode list: the position of its first mode and the number of its modes.
struct SGDisplayOutputModes
{
    u32 first;
    u32 count;
};

// The display mode table: one flat list of modes and per output the part of the list that is its own, each
// output's modes ascending by width, height and refresh rate, so its last mode is its largest. Both lists are
// blocks of the engine's default allocator in counted form (a prefix word 0xAAAA << 16 | count before the
// elements). Filled by graphics start-up, emptied at shutdown; main thread only.

// Replaces the table with copies of the lists.
void StoreDisplayModeList(const SGDisplayMode* modes, u32 modeCount, const SGDisplayOutputModes* outputs,
                          u32 outputCount);
// Empties the table.
void FreeDisplayModeList();
// Number of outputs in the table.
u64 GetDisplayOutputCount();
// The number of modes of an output and, into first, the address of its first mode; 0 and null past the last.
u32 GetDisplayOutputModes(u32 output, const SGDisplayMode** first);
// The output's last (largest) mode; zeros past the last output or for an output without modes.
SGDisplayMode GetLargestDisplayMode(u32 output);
// The mode to start with: the last 1920 × 1080 mode of the output (its position into position, when given),
// else the largest mode with the position untouched; zeros for an unknown output or one without modes.
SGDisplayMode GetDefaultDisplayMode(u32 output, i32* position = nullptr);
} // namespace NZyrEngine
