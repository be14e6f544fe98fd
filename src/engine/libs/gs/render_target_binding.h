#pragma once

#include "containers/symbol64.h"
#include "gs/gpu_buffer.h"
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

// Bytes of a pass's constant block, its constant-buffer slot and the stages it is bound for (vertex, hull, domain,
// pixel).
constexpr u32 kPassConstantBytes = 192;
constexpr u8 kPassConstantSlot = 2;
constexpr u32 kPassConstantStages = 0x17;

// The targets of a pass, looked up once in the render-target pool and bound each time the pass runs: render
// targets and the depth view the description's bits 0-1 choose (both: read-only depth and stencil, bit 0:
// read-only depth, bit 1: read-only stencil, neither: writable), the GPU viewport (the view's render size or the
// whole target), clears by the mask, the pass's 192-byte constant block, and MSAA resolves when let go. A name the
// pool does not know leaves its entry empty, and the first empty colour entry ends the list. Targets re-created in
// place by a resize are read afresh at every bind.
class CGRenderTargetBinding
{
public:
    // Looks the description's names up in the pool and makes the constant buffer; an error code only when there
    // is no pool.
    ErrCode Create(const SGTargetDescription& description, CGRenderTargetPool* pool, const char* passName);
    void Release();
    // The pass's constant block: width, height (0), their reciprocals (8), the viewport index (16), the first
    // clear colour (32), the largest sample count of the bound targets (48, 52), the viewport size (56); the rest
    // is the pass's own.
    u8* GetPassConstants() { return m_constants; }
    // The GPU copy of the constant block.
    const CGBuffer& GetConstantBuffer() const { return m_constantBuffer; }
    // Binds for a viewport: targets, viewport, clears.
    void Bind(CGRawInterface* raw, u32 viewport, u64 outputWidth, u64 outputHeight) const;
    // After a Bind: resolves the multisampled colour targets of the resolve mask; nothing without a Bind.
    void Unbind(CGRawInterface* raw) const;
    bool IsCreated() const { return m_created; }
    // Replaces the clear colour (r, g, b, a) of colour target i for the following binds.
    void SetClearColour(u32 i, const f32 (&colour)[4])
    {
        if (i < SGTargetDescription::kMaxColourTargets)
            for (u32 c = 0; c < 4; ++c)
                m_description.clearColours[i][c] = colour[c];
    }
    // Replaces the clear mask (kClear… bits) for the following binds.
    void SetClearMask(u32 mask) { m_description.clearMask = mask; }
    u32 GetColourCount() const { return m_colourCount; }
    CGRenderTarget* GetColourTarget(u32 i) const { return i < m_colourCount ? m_colour[i] : nullptr; }
    CGRenderTarget* GetDepthTarget() const { return m_depth; }

private:
    SGTargetDescription m_description;
    CGRenderTarget* m_colour[SGTargetDescription::kMaxColourTargets] = {};
    CGRenderTarget* m_depth = nullptr;
    u32 m_colourCount = 0;
    bool m_created = false;
    mutable bool m_begun = false;
    alignas(16) mutable u8 m_constants[kPassConstantBytes] = {};
    CGBuffer m_constantBuffer;
};
} // namespace NZyrEngine
