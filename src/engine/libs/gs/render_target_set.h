#pragma once

#include "containers/symbol64.h"
#include "gs/draw_records.h"
#include "gs/gpu_buffer.h"
#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderTarget;
class CGRenderTargetPool;

// Description flags: bits 0-1 pick the depth view (both: the first read-only view, read-only depth and stencil;
// bit 0: the second, read-only depth; bit 1: the third, read-only stencil; neither: the writable view); 0x4 leaves
// the colour targets' sample modes out of the pipeline description; 0x40 makes the constant buffer static; 0x80
// uploads the pass constants at Begin; 0x100 sizes the viewport by the view's render size; 0x200 set by default.
constexpr u32 kTargetDepthViewBits = 0x3;
constexpr u32 kTargetDepthReadOnly = 0x3;
constexpr u32 kTargetColourSamplesIgnored = 0x4;
constexpr u32 kTargetStaticConstants = 0x40;
constexpr u32 kTargetUploadConstants = 0x80;
constexpr u32 kTargetViewRect = 0x100;
// Clear-mode bits.
constexpr u32 kClearColour = 0x1;
constexpr u32 kClearDepth = 0x2;
constexpr u32 kClearStencil = 0x4;

// What a pass draws into: up to eight colour targets and a depth target by pool name, how they are cleared and
// which colour targets are resolved at End.
struct SGRenderTargetDesc
{
    static constexpr u32 kMaxColourTargets = 8;

    u32 flags = 0x283;
    u32 clearMode = 0;
    // The empty symbol: none.
    CSymbol64 colour[kMaxColourTargets];
    CSymbol64 depth;
    f32 clearColour[kMaxColourTargets][4] = {};
    f32 clearDepth = 1.0f;
    // The low byte is used.
    u32 clearStencil = 0;
    // The slice to bind, -1 the whole target.
    i32 slice = -1;
    i32 reserved = -1;
    // Bit i (i below 8): clear colour target i when clearMode has kClearColour.
    u32 clearBits = 0xFFFF;
    // Bit i: resolve colour target i at End when it is multisampled and has a resolve copy.
    u32 resolveMask = 0;
};

// Bytes of a pass's constant block, its constant-buffer slot and the stages it is bound for (vertex, hull, domain,
// pixel).
constexpr u32 kPassConstantBytes = 192;
constexpr u8 kPassConstantSlot = 2;
constexpr u32 kPassConstantStages = 0x17;

// The targets of one render pass, resolved once by name from the render-target pool, and its constant block.
// Begin binds the colour views in slot order up to the first empty entry or the first target without the view
// asked for (the whole target for slice -1, else that slice: a slice outside the target's slices is a missing
// view), and the depth view the flags choose; it fills the constants, clears as the clear mode says, uploads the
// constants with kTargetUploadConstants and sets the viewport. End resolves the multisampled colour targets of the
// resolve mask that have a resolve copy. Targets re-created in place by a resize are read afresh at every Begin.
class CGRenderTargetSet
{
public:
    CGRenderTargetSet() = default;
    CGRenderTargetSet(const CGRenderTargetSet&) = delete;
    CGRenderTargetSet& operator=(const CGRenderTargetSet&) = delete;

    // Copies the description, resolves its names in the pool (an unknown name leaves its entry empty) and makes
    // the constant buffer (dynamic unless kTargetStaticConstants). An error only when there is no pool.
    ErrCode Create(const SGRenderTargetDesc& description, CGRenderTargetPool* pool, const char* passName);
    // Lets the constant buffer and the targets go.
    ErrCode Release();
    // The pass name, cut to 63 characters.
    void SetName(const char* passName);
    const char* GetName() const { return m_name; }

    // Binds for a viewport (the output size is what kTargetViewRect scales from) and records the set as the
    // context's current pass.
    void Begin(CGRawInterface* raw, u32 viewport, u64 outputWidth, u64 outputHeight);
    // After a Begin: resolves, then clears the context's current pass; nothing without a Begin.
    void End(CGRawInterface* raw);
    // The formats of the colour targets Begin would bind (the rest none), the depth target's format and the
    // largest sample mode (0-2) among the depth target and, without kTargetColourSamplesIgnored, those colour
    // targets; a set with neither keeps the unset mode.
    void DescribePipeline(SGPipelineState& state) const;

    // The constant block: width, height (0), their reciprocals (8), the main render view of the viewport (16), the
    // first clear colour (32), the largest sample count of the bound targets twice (48, 52), the viewport size
    // (56); the rest is the pass's own.
    u8* GetPassConstants() { return m_constants; }
    const CGBuffer& GetConstantBuffer() const { return m_constantBuffer; }
    // Colour target 0's size, 1 × 1 without one.
    u64 GetWidth() const;
    u64 GetHeight() const;
    // The resolved colour target i (null: none) and the depth target.
    CGRenderTarget* GetColourTarget(u32 i) const
    {
        return i < SGRenderTargetDesc::kMaxColourTargets ? m_colour[i] : nullptr;
    }
    CGRenderTarget* GetDepthTarget() const { return m_depth; }
    void SetDepthTarget(CGRenderTarget* depth) { m_depth = depth; }
    // The number of colour entries before the first empty one.
    u32 GetColourCount() const;
    void SetClearMode(u32 mode) { m_description.clearMode = mode; }
    // Sets clear colour i (below 8) of a description.
    static void SetClearColour(SGRenderTargetDesc* description, u32 i, const f32 colour[4]);
    // Sets this set's clear colour i (below 8) for the following begins.
    void SetClearColour(u32 i, const f32 colour[4]) { SetClearColour(&m_description, i, colour); }
    const SGRenderTargetDesc& GetDescription() const { return m_description; }
    bool IsCreated() const { return m_created != 0; }
    bool IsBegun() const { return m_begun != 0; }

private:
    // The colour views Begin binds and the largest sample mode among their targets; the count.
    u32 GatherColourViews(IGsView** views, u32* sampleMode) const;
    IGsView* GetDepthView() const;

    SGRenderTargetDesc m_description;
    CGRenderTarget* m_colour[SGRenderTargetDesc::kMaxColourTargets] = {};
    CGRenderTarget* m_depth = nullptr;
    alignas(16) u8 m_constants[kPassConstantBytes] = {};
    CGBuffer m_constantBuffer;
    char m_name[64] = {};
    u32 m_begun = 0;
    u32 m_created = 0;
};
} // namespace NZyrEngine
