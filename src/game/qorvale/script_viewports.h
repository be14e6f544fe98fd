#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The screen viewports' placement and size scale as the scripts set them: four records, indexed 0-3. An index
// outside 0-3 (negative ones included) is ignored by the setters and reads as zeros. The scale also goes to the
// game's graphics link, which sizes the viewports; fades are the render settings' own. Main thread only.

constexpr u32 kQorScreenViewports = 4;

// Stores the viewport's placement record (four reals).
void SetViewportPlacement(i64 viewport, const f32 (&placement)[4]);
// The stored placement; zeros outside 0-3.
void GetViewportPlacement(i64 viewport, f32 (&placement)[4]);
// Stores the viewport's size scale and hands it to the graphics link.
void SetViewportSizeScale(i64 viewport, f32 x, f32 y);
// The stored size scale; (1, 1) until set, zeros outside 0-3.
void GetViewportSizeScale(i64 viewport, f32 (&scale)[2]);
// Every record back to zero placement and scale (1, 1), and every render-settings fade to 0.
void ResetViewportRecords();
} // namespace NZyrEngine
