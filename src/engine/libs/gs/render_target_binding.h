#pragma once

#include "containers/symbol64.h"
#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderTarget;
class CGRenderTargetPool;

// Flags of a pass's target description.
constexpr u32 kTargetDepthReadOnly = 0x3;
constexpr u32 kTargetUploadConstants = 0x80;
constexpr u32 kTargetViewRect = 0x100;
// Clear-mask bits.
constexpr u32 kClearColour = 0x1;
constexpr u32 kClearDepth = 0x2;
constexpr u32 kClearStencil = 0x4;

// What a pass binds: up to eight colour targets and a depth target by name, how it clears and resolves them.
struct SGTargetDescription
{
    static constexpr u32 kMaxColourTargets = 8;

    u32 flags = 0x283;
    u32 clearMask = 0;
    // The first empty symbol ends the list.
    CSymbol64 colourTargets[kMaxColourTargets];
    CSymbol64 depthTarget;
    f32 clearColours[kMaxColourTargets][4] = {};
    f32 clearDepth = 1.0f;
    u32 clearStencil = 0;
    i32 arraySlice = -1;
    u32 colourClearMask = 0xFFFFFFFFu;
    u32 targetOptions = 0xFFFF;
    // Bit i: colour target i is resolved when the binding is let go and the target is multisampled.
    u32 resolveMask = 0;
};

// The targets of a pass, looked up once in the render-target pool and bound each time the pass runs: render
// targets and depth view, the GPU viewport (the view's render rectangle or the whole target), clears by the mask,
// and MSAA resolves when let go. Targets re-created in place by a resize are read afresh at every bind; the
// binding's constant block is not kept here.
class CGRenderTargetBinding
{
public:
    // Looks the description's names up in the pool; an error code for a name the pool does not know.
    ErrCode Create(const SGTargetDescription& description, CGRenderTargetPool* pool, const char* passName);
    void Release();
    // Binds for a viewport: targets, viewport, clears.
    void Bind(CGRawInterface* raw, u32 viewport, u64 outputWidth, u64 outputHeight) const;
    // Resolves the multisampled colour targets of the resolve mask and unbinds.
    void Unbind(CGRawInterface* raw) const;
    bool IsCreated() const { return m_created; }
    u32 GetColourCount() const { return m_colourCount; }
    CGRenderTarget* GetColourTarget(u32 i) const { return i < m_colourCount ? m_colour[i] : nullptr; }
    CGRenderTarget* GetDepthTarget() const { return m_depth; }

private:
    SGTargetDescription m_description;
    CGRenderTarget* m_colour[SGTargetDescription::kMaxColourTargets] = {};
    CGRenderTarget* m_depth = nullptr;
    u32 m_colourCount = 0;
    bool m_created = false;
};
} // namespace NZyrEngine
