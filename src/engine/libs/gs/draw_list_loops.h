#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderer;

// The renderer's draw-list loops: each walks one draw list in its current (sorted) order and applies every entry
// as a CGDrawBinding. Lists 35 and above are shared by all viewports. Render thread only.

// List (id, viewport), waiting for its sort first; each entry applies with (viewport, the viewport's count index).
void RenderDrawData(CGRenderer* renderer, CGRawInterface* raw, u32 list, u32 viewport);
// A cascade's instanced list: entries apply with (viewport, the count index of the cascade's sub-view).
void RenderCascadeInstances(CGRenderer* renderer, CGRawInterface* raw, u32 list, u32 viewport, u32 cascade,
                            u32 subView);
// A cascade's list: the entries whose cascade-visibility index is −1 or has its bit set in visibility (words of
// 64 bits, wordCount of them; an index past them is not visible) apply with (0, −1).
void RenderCascadeDrawData(CGRenderer* renderer, CGRawInterface* raw, u32 list, u32 viewport, const u64* visibility,
                           u64 wordCount);
// A shadow map's list of viewport 0: the entries whose 16-bit key equals key apply with (0, key).
void RenderShadowDrawData(CGRenderer* renderer, CGRawInterface* raw, u32 list, u32 key);
} // namespace NZyrEngine
