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
};

// A depth (and stencil) buffer.
class CGDepthBuffer : public CGRenderTexture
{
public:
    IGsView* depthStencilView = nullptr;
    IGsView* sliceDepthStencilViews[kRenderTargetMaxSlices] = {};
    u32 sharedReadOnlyViews = 0;
    u16 carried[2] = {};
    // Read-only depth and stencil, read-only depth, read-only stencil.
    IGsView* readOnlyViews[3] = {};
    IGsView* stencilView = nullptr;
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
