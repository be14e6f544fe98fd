#pragma once

#include "gui/gui.h"

// Drawing of the GUI frame's output, after EndFrame.
namespace NZyrGui
{
class CGuiRenderTarget;

// Uploads the frame's vertices (20 bytes each: position, texture coordinates, colour) and 32-bit indices in one
// mapping of the target's buffers, applying render transforms to the commands drawn under them, then draws every
// command with its texture (the font texture when it has none) and the scissor of its viewport. A frame whose
// vertices or indices exceed the buffers' capacities is skipped whole. Returns the number of draws issued.
u64 Render(CGuiRenderTarget* target);

// The render-transform state that persists across frames: origin offset, rotation (radians) and scale.
SVec2 GetRenderOrigin();
f32 GetRenderRotation();
SVec2 GetRenderScale();
} // namespace NZyrGui
