#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// A size in pixels.
struct SGSize
{
    i32 width;
    i32 height;

    bool operator==(const SGSize&) const = default;
};

// A rectangle in pixels from the output's bottom-left corner, y growing upwards.
struct SGRect
{
    i32 x;
    i32 y;
    i32 width;
    i32 height;

    bool operator==(const SGRect&) const = default;
};

// Where the viewports of the split-screen layouts lie in the output and at which size each is rendered. Every
// sizing of a viewport target, GPU viewport or viewport texture coordinate goes through these, so they round
// alike: fit rectangles floor(x + 0.5); render sizes floor(x + 0.5) raised to even; everything scaled by a viewport
// scale, a sub-rectangle, the 5/8 width or ScaleToTarget truncates. Reals are 32-bit floats. All read the render
// settings and change nothing; viewport indices past 3 read the defaults of the per-viewport settings.

// The largest centred rectangle of an aspect ratio (width / height) inside the output.
SGRect FitAspectRect(f32 aspect, SGSize output);
// Offset of viewport i of a layout; (0, 0) in VR and for layouts past 9.
SGSize GetViewportOffset(u32 i, SGSize output, u32 layout);
// Size of viewport i of a layout; in VR the two eye textures side by side; 0 × 0 for layouts past 9.
SGSize GetViewportSize(u32 i, SGSize output, u32 layout);
// Viewport i of the current layout after its sub-rectangle, in output pixels.
SGRect GetViewportRect(u32 i, SGSize output);
SGSize GetViewportRectSize(u32 i, SGSize output);
// GetViewportRect divided by the output size: x, y, width, height.
void GetViewportRectNormalized(u32 i, SGSize output, f32 out[4]);
// Aspect of viewport i after its scale.
f32 GetViewportAspect(u32 i, SGSize output);
// The size viewport i is rendered at: its scaled size times the dynamic or the fixed resolution scale.
SGSize GetViewportRenderSize(u32 i, SGSize output);
// The per-component maximum of the scaled viewport sizes of the current layout (each at least 1): the size of
// the shared viewport targets.
SGSize GetMaxViewportRenderSize(SGSize output);
// Render size over maximum render size.
void GetViewportUVScale(u32 i, SGSize output, f32 out[2]);
// The same, storing the render size.
void GetViewportRenderSizeAndUVScale(u32 i, SGSize output, SGSize* size, f32 out[2]);
// True when viewport i renders smaller than the maximum render size in either direction.
bool IsViewportRenderSizeReduced(u32 i, SGSize output);
// A size measured against the maximum render size mapped onto a target of another size.
SGSize ScaleToTarget(SGSize target, SGSize size, SGSize output);
} // namespace NZyrEngine
