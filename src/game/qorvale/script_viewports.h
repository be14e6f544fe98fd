#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The screen viewports' fade, placement and size scale as the scripts set them: four records, indexed 0-3. An
// index outside 0-3 (negative ones included) is ignored by the setters and reads as zeros. The scale also goes to
// the game's graphics link, which sizes the viewports. Main thread only.

constexpr u32 kQorScreenViewports = 4;

// Stores the viewport's fade clamped to [0, 1].
void SetViewportFade(i64 viewport, f32 value);
// The stored fade; 0 outside 0-3.
f32 GetViewportFade(i64 viewport);
// Stores the viewport's placement record (four reals).
void SetViewportPlacement(i64 viewport, const f32 (&placement)[4]);
// The stored placement; zeros outside 0-3.
void GetViewportPlacement(i64 viewport, f32 (&placement)[4]);
// Stores the viewport's size scale and hands it to the graphics link.
void SetViewportSizeScale(i64 viewport, f32 x, f32 y);
// The stored size scale; (1, 1) until set, zeros outside 0-3.
void GetViewportSizeScale(i64 viewport, f32 (&scale)[2]);
// Every record back to fade 0, zero placement and scale (1, 1).
void ResetViewportRecords();
} // namespace NZyrEngine
