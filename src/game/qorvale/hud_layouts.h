#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CJson;

// Number of HUD layout records the game fills, and the slot of the whole-screen layout.
constexpr u32 kHudLayoutCount = 15;
constexpr u32 kHudFullScreenSlot = 4;

// One HUD layout record of the debug GUI: seven reals in this order.
struct SQorHudLayout
{
    f32 scale = 1.0f;
    f32 uiScale = 1.0f;
    f32 marginScale = 1.0f;
    f32 left = 0.0f;
    f32 right = 0.0f;
    f32 top = 0.0f;
    f32 bottom = 0.0f;
};

// Where a named layout goes: a viewport count (1-4) and a slot (0-4).
struct SQorHudLayoutPlace
{
    u32 viewportCount;
    u32 slot;
    const char* name;
};

// The fifteen layouts in the order the game fills them.
extern const SQorHudLayoutPlace kHudLayoutPlaces[kHudLayoutCount];

// Reads layout name from a cached client configuration: each margin m ("bottom", "top", "right", "left") from
// "hud|<name>|margin|<m>[2]", falling back to "hud|<name>|margin|<m>" (default 0), the scale from
// "hud|<name>|scale[2]", falling back to "hud|<name>|scale" (default 1); the UI and margin scales as given.
SQorHudLayout ReadHudLayout(const CJson* clientConfig, const char* name, f32 uiScale, f32 marginScale);
} // namespace NZyrEngine
