/*
 * Makes, hands out and destroys the objects the graphics code shares, some held in file-local
 * pointers and the bone cache pools in gContext. InitGraphicsGlobals goes from the samplers
 * through the sprite renderer and the render constants to the pools, and raises the ready flags
 * last. ReleaseGraphicsGlobals takes the same objects back and lowers the flags only on success.
 * Between the two, callers reach the objects through the getters and bracket pool writes with
 * MapBoneCachePools and UnmapBoneCachePools. This code takes no lock itself, so start-up and
 * release must not overlap with readers.
 */
#include "gs/graphics_globals.h"

#include "archive/archive_loader.h"
#include "gs/display_modes.h"
#include "gs/dx_result.h"
#include "gs/graphics_system.h"
#include "gs/raw_interface.h"
#include "memory/object_new.h"

namespace NZyrEngine
{
namespace
{
CGSpriteRenderer* g_spriteRenderer = nullptr;
SGRenderConstants* g_renderConstants = nullptr;
ErrCode g_injectedReleaseFailure = kOk;

struct SBoneCachePoolLayout
{
    CGBufferPool* SGGraphicsContext::* pool;
    u64 stride;
    const char* name;
};
// InitGraphicsGlobals, MapBoneCachePools and UnmapBoneCachePools walk this table, while
// ReleaseSharedObjects keeps a list of its own, so a new pool must be added to both. The strides
// add up to the 132 bytes that kBoneCachePoolCapacity divides by: 4194304 / 132 gives 31775
// elements per pool, 4194300 bytes for the three together.
constexpr SBoneCachePoolLayout kBoneCachePools[] = {
    {&SGGraphicsContext::bonecachepool, 48, "Bone Cache Pool"},
    {&SGGraphicsContext::bonecachepoolprevious, 48, "Bone Cache Pool Previous"},
    {&SGGraphicsContext::bonecachepoolvector, 36, "Bone Cache Pool Vector"},
};

// Takes back whatever exists and nulls each pointer, so it also serves a start-up that stopped
// half way and may run twice. The allocator must be the one the objects were made with.
void ReleaseSharedObjects(CAllocator* allocator)
{
    if (g_spriteRenderer != nullptr)
    {
        g_spriteRenderer->Release();
        DeleteWith(allocator, g_spriteRenderer);
        g_spriteRenderer = nullptr;
    }
    if (g_renderConstants != nullptr)
    {
        g_renderConstants->buffer.Release();
        DeleteWith(allocator, g_renderConstants);
        g_renderConstants = nullptr;
    }
    // Released, then destroyed, in the order this frame's, vectors, previous.
    CGBufferPool** pools[] = {&gContext.bonecachepool, &gContext.bonecachepoolvector, &gContext.bonecachepoolprevious};
    for (CGBufferPool** pool : pools)
        if (*pool != nullptr)
            (*pool)->Release();
    for (CGBufferPool** pool : pools)
    {
        DeleteWith(allocator, *pool);
        *pool = nullptr;
    }
}
} // namespace

ErrCode InitGraphicsGlobals()
{
    CAllocator* allocator = GetGraphicsObjectAllocator();
    CAllocatorScope scope(allocator);
    if (const ErrCode code = CGRawInterface::CreateStandardSamplers(); code != kOk)
        return code;

    // An object replaces an older one only once it exists, so a failed allocation never leaves a pointer to
    // nothing; start-up then fails as out of memory and takes back what it made.
    const auto fail = [allocator](const char* what) {
        ReleaseSharedObjects(allocator);
        (void)CGRawInterface::ReleaseStandardSamplers();
        return ZYR_GS_REPORT(what, kGsErrOutOfMemory);
    };
    CGSpriteRenderer* sprites = NewWith<CGSpriteRenderer>(allocator);
    if (sprites == nullptr)
        return fail("new CGSpriteRenderer");
    if (g_spriteRenderer != nullptr)
    {
        g_spriteRenderer->Release();
        DeleteWith(allocator, g_spriteRenderer);
    }
    g_spriteRenderer = sprites;
    g_spriteRenderer->Init();

    SGRenderConstants* constants = NewWith<SGRenderConstants>(allocator);
    if (constants == nullptr)
        return fail("new SGRenderConstants");
    if (g_renderConstants != nullptr)
        DeleteWith(allocator, g_renderConstants);
    g_renderConstants = constants;
    g_renderConstants->buffer.CreateConstantBuffer(kRenderConstantBytes, 1, 0, 0, g_renderConstants->values,
                                                   nullptr);

    for (const SBoneCachePoolLayout& layout : kBoneCachePools)
    {
        CGBufferPool*& slot = gContext.*layout.pool;
        // The old pool goes before the new one is made; if the allocation then fails, the slot
        // holds null and the clean-up in fail finds nothing stale.
        DeleteWith(allocator, slot);
        slot = NewWith<CGBufferPool>(allocator, allocator);
        if (slot == nullptr)
            return fail("new CGBufferPool");
        slot->Init(layout.stride, kBoneCachePoolCapacity, layout.name);
    }

    // Set last, so a first start-up that fails leaves both flags down.
    gContext.graphicsready = 1;
    SetGraphicsInitialised(true);
    return kOk;
}

ErrCode ReleaseGraphicsGlobals()
{
    CAllocator* allocator = GetGraphicsObjectAllocator();
    CAllocatorScope scope(allocator);
    FreeDisplayModeList();
    ReleaseSharedObjects(allocator);
    ErrCode code = CGRawInterface::ReleaseStandardSamplers();
    // An injected code replaces the real result after the release has run, and is cleared so that
    // it counts once.
    if (g_injectedReleaseFailure != kOk)
    {
        code = g_injectedReleaseFailure;
        g_injectedReleaseFailure = kOk;
    }
    // On an error the flags stay up although the shared objects are already gone and their getters
    // answer null; a further call skips those and tries the samplers again.
    if (code == kOk)
    {
        gContext.graphicsready = 0;
        SetGraphicsInitialised(false);
    }
    return code;
}

void InjectRawInterfaceReleaseFailure(ErrCode code)
{
    g_injectedReleaseFailure = code;
}

CGBufferPool* GetBoneCachePool()
{
    return gContext.bonecachepool;
}

CGBufferPool* GetBoneCachePoolPrevious()
{
    return gContext.bonecachepoolprevious;
}

CGBufferPool* GetBoneCachePoolVector()
{
    return gContext.bonecachepoolvector;
}

void MapBoneCachePools()
{
    for (const SBoneCachePoolLayout& layout : kBoneCachePools)
        if (CGBufferPool* pool = gContext.*layout.pool; pool != nullptr)
            pool->Map();
}

void UnmapBoneCachePools()
{
    for (const SBoneCachePoolLayout& layout : kBoneCachePools)
        if (CGBufferPool* pool = gContext.*layout.pool; pool != nullptr)
            pool->Unmap();
}

CGSpriteRenderer* GetSpriteRenderer()
{
    return g_spriteRenderer;
}

SGRenderConstants* GetRenderConstants()
{
    return g_renderConstants;
}

void InitComputeContext(CGRawInterface* record, u64 /*commandSize*/, const char* /*name*/, const CGRawInterface* parent)
{
    // Without a parent, gContext.context is read at the time of the call, so the device must have
    // been made first.
    record->Attach(parent != nullptr ? parent->context : gContext.context);
}
} // namespace NZyrEngine
