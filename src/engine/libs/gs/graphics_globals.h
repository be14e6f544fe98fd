#pragma once

#include "containers/error.h"
#include "gs/buffer_pool.h"
#include "gs/render_constants.h"
#include "gs/sprite_renderer.h"

namespace NZyrEngine
{
class CGRawInterface;

// Elements of each bone cache pool: a 4 MiB budget over one element of each pool (48 + 48 + 36 bytes) per bone.
constexpr u64 kBoneCachePoolCapacity = 4194304 / 132;

// The objects the whole graphics system shares, made once the device, the GPU memory pool and the object cache
// exist: the standard samplers and predefined states, the sprite renderer, the shared render constants with their
// 1,040-byte dynamic constant buffer, and the three bone cache pools; then the graphics-ready flag (gContext's, and
// the archive loader's, which then asks for GPU files). Everything comes from the graphics object allocator.
// 0, or the samplers' error, or an out-of-memory report when an object cannot be allocated (what was made is
// released again).
ErrCode InitGraphicsGlobals();
// Undoes InitGraphicsGlobals and empties the display mode table; the flag drops only when the raw interface's
// objects were released. 0, or that release's error.
ErrCode ReleaseGraphicsGlobals();
// For tests: the next release of the raw interface's objects answers code (0: none injected).
void InjectRawInterfaceReleaseFailure(ErrCode code);

// The three bone cache pools, null when not made.
CGBufferPool* GetBoneCachePool();
CGBufferPool* GetBoneCachePoolPrevious();
CGBufferPool* GetBoneCachePoolVector();
// Maps the existing bone cache pools for writing with discard, in pool order; UnmapBoneCachePools unmaps them.
void MapBoneCachePools();
void UnmapBoneCachePools();

// The sprite renderer and the shared render constants, null when not made.
CGSpriteRenderer* GetSpriteRenderer();
SGRenderConstants* GetRenderConstants();

// Points a compute context record at the parent's device context, or at the immediate context without a parent.
// The command size and the name have no use on this platform.
void InitComputeContext(CGRawInterface* record, u64 commandSize, const char* name, const CGRawInterface* parent);
} // namespace NZyrEngine
