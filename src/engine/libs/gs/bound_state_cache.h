#pragma once

#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
struct SGVertexShaderObject;

// What draw bindings last bound on one device context: the vertex shader, the pixel shader, and per graphics
// stage the 57 shader-resource views and 16 samplers. A binding's Apply compares against it and sends only what
// changed, each stage's changed slots as one ranged call from the lowest to the highest changed slot. Anything
// that binds shaders, views or samplers without going through it must Reset it afterwards (the raw interface's
// InvalidateStateCache does). Render thread only.
struct SGBoundStateCache
{
    static constexpr u32 kStages = 5;
    static constexpr u32 kViewSlots = 57;
    static constexpr u32 kSamplerSlots = 16;

    // The shader object of the bound vertex shader; null when none is known.
    IGsShader* vertexShader = nullptr;
    IGsShader* pixelShader = nullptr;
    IGsView* views[kStages][kViewSlots] = {};
    IGsState* samplers[kStages][kSamplerSlots] = {};

    // Forgets everything: the next Apply binds all it needs.
    void Reset();
    // Reads the view behind each of slots[0..count) (a null slot reads as no view) and binds the changed range
    // of the stage. count is at most kViewSlots.
    void ApplyShaderResources(IGsContext* context, EGsStage stage, IGsView* const* const* slots, u64 count);
    // The same for samplers[0..count), count at most kSamplerSlots.
    void ApplySamplers(IGsContext* context, EGsStage stage, IGsState* const* states, u64 count);
};
} // namespace NZyrEngine
