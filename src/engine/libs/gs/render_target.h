#pragma once

#include "containers/symbol64.h"
#include "gs/engine_formats.h"
#include "gs/platform/gs_api.h"
#include "memory/linear_allocator.h"

namespace NZyrEngine
{
constexpr u32 kRenderTargetMaxSlices = 16;

// Base of everything the renderer draws into: a window's back buffer, a render texture, a depth buffer.
// Views are made and released by the target's owner; the destructor releases nothing.
class CGRenderTarget
{
public:
    CGRenderTarget() = default;
    virtual ~CGRenderTarget() = default;
    CGRenderTarget(const CGRenderTarget&) = delete;
    CGRenderTarget& operator=(const CGRenderTarget&) = delete;

    // Render-target view of the whole target (the current colour target); null for a depth buffer.
    IGsView* mainView = nullptr;
    IGsView* sliceViews[kRenderTargetMaxSlices] = {};
    IGsView* resolveView = nullptr;
    CSymbol64 name = CSymbol64();
    // Size in texels; a depth above 1 makes a 3-D texture.
    u64 width = 1;
    u64 height = 1;
    u64 depth = 0;
    u64 arraySize = 0;
    // GPU bytes of the target as creation reported them; 0 after release.
    u64 byteSize = 0;
    u32 format = kEngineFormatNone;
    // 0 → 1 sample, 1 → 2, 2 → 4.
    u32 sampleCountIndex = 0;
    // Non-zero: array views even for one slice; creation overwrites the initial value.
    u32 forceArrayView = 5;
    u32 resolve = 0;
};

// A colour texture the renderer draws into and samples.
class CGRenderTexture : public CGRenderTarget
{
public:
    IGsView* shaderResourceView = nullptr;
    IGsView* sliceShaderResourceViews[kRenderTargetMaxSlices] = {};
    IGsView* unorderedAccessView = nullptr;
    u32 unorderedAccess = 0;
    u32 fullMipChain = 0;
    IGsView* resolveShaderResourceView = nullptr;
    CAllocator* memorySourceA = nullptr;
    CAllocator* memorySourceB = nullptr;

    CGRenderTexture() = default;
    ~CGRenderTexture() override { Release(); }

    // Makes the texture and its views on gContext's device: a volume texture (shader-readable, UAV when asked, no
    // render-target view) for a depth above 1, else a 2-D texture of arraySize slices at sample level 0-2 with a
    // render-target view, per-slice views (at most 16), a single-sample "_resolve" companion for a multisampled
    // texture with the resolve flag, and a UAV (on the companion, or on a single-sample texture). A zero size
    // reads as 1. What it had before is released first; on failure nothing stays and the error code is returned.
    ErrCode Create(u32 engineFormat, u64 newWidth, u64 newHeight, u64 newDepth, u64 newArraySize, CSymbol64 newName,
                   u32 uav, u32 fullMips, u32 sampleLevel, u32 resolveFlag);
    // Makes the texture again at a new size and sample level with its format, slices, name and flags.
    ErrCode Resize(u64 newWidth, u64 newHeight, u64 newDepth, u32 sampleLevel);
    // Releases every view (and with them the textures); the record keeps its description.
    void Release();
    // The view shaders read: the resolve companion's when there is one.
    IGsView* GetShaderReadableView() const
    {
        return resolveShaderResourceView != nullptr ? resolveShaderResourceView : shaderResourceView;
    }
    // Mip levels of the texture.
    u32 GetMipCount() const { return m_mipCount; }

private:
    u32 m_mipCount = 1;
};

// A depth (and stencil) buffer, always shader-readable: a typeless texture with a depth-stencil view (also the
// target's main view), three read-only views (or, with shared views, the main view thrice), a depth read view, a
// stencil read view for the codes with stencil, and for an array of 2-16 slices one depth-stencil and one read view
// per slice, named "<name>_<slice>" (the target's slice views are the slice depth-stencil views).
class CGDepthBuffer : public CGRenderTexture
{
public:
    static constexpr u32 kMaxSlices = kRenderTargetMaxSlices;

    IGsView* depthStencilView = nullptr;
    IGsView* sliceDepthStencilViews[kRenderTargetMaxSlices] = {};
    u32 sharedReadOnlyViews = 0;
    // Two values the pool keeps with the buffer, passed through on resize.
    u16 carried[2] = {};
    // Read-only depth and stencil (depth alone without stencil), read-only depth, read-only stencil (a plain view
    // without stencil).
    IGsView* readOnlyViews[3] = {};
    IGsView* stencilView = nullptr;

    CGDepthBuffer() = default;
    ~CGDepthBuffer() override { ReleaseDepth(); }

    // Makes the buffer of a depth code (63-66) on gContext's device after releasing what it had: a zero size reads
    // as 1, an array size of 0 as 1. An array size above 16 (more slices than the slice tables hold) or a device
    // failure leaves it without views and returns the raised error; the settings are kept for a later resize.
    ErrCode CreateDepth(u32 depthFormat, u64 newWidth, u64 newHeight, u64 newArraySize, u32 sharedViews, u16 carriedA,
                        u16 carriedB, u32 sampleLevel, CSymbol64 newName);
    // The same with the buffer's shared-views flag and carried values.
    ErrCode CreateDepth(u32 depthFormat, u64 newWidth, u64 newHeight, u64 newArraySize, CSymbol64 newName,
                        u32 sampleLevel)
    {
        return CreateDepth(depthFormat, newWidth, newHeight, newArraySize, sharedReadOnlyViews, carried[0], carried[1],
                           sampleLevel, newName);
    }
    // Makes the buffer again at a new size and sample level with every other setting (the format never changes).
    ErrCode ResizeDepth(u64 newWidth, u64 newHeight, u32 sampleLevel);
    // Releases every view (each object once) and zeroes the size and byte count; format, slices and name stay.
    void ReleaseDepth();
    // The depth view to bind: read-only depth and stencil, or writable.
    IGsView* GetDepthView(bool readOnly) const { return readOnly ? readOnlyViews[0] : depthStencilView; }
    // True when the code has a stencil part (64 and 66).
    bool HasStencil() const { return stencilView != nullptr; }
};

// The seventeen linear arenas from which the render-target pool gives texture creation its memory, over two
// blocks that the pool owns.
class RenderTargetArenas
{
public:
    static constexpr u32 kArenaCount = 17;

    RenderTargetArenas() = default;
    ~RenderTargetArenas() { Release(); }
    RenderTargetArenas(const RenderTargetArenas&) = delete;
    RenderTargetArenas& operator=(const RenderTargetArenas&) = delete;

    // Arena i, 0 to 16.
    CLinearAllocator* GetArena(u32 i) { return &m_arenas[i]; }
    // Every arena hands its memory out from the start again.
    void ResetAll();
    // With block A set: releases the arenas and frees both blocks through their allocators; otherwise nothing.
    void Release();
    // Hands the set its two blocks and the allocators that free them.
    void SetBlocks(void* blockA, CAllocator* allocatorA, void* blockB, CAllocator* allocatorB);
    void* GetBlockA() const { return m_blockA; }

private:
    CLinearAllocator m_arenas[kArenaCount];
    void* m_blockA = nullptr;
    void* m_blockB = nullptr;
    CAllocator* m_allocatorA = nullptr;
    CAllocator* m_allocatorB = nullptr;
};
} // namespace NZyrEngine
