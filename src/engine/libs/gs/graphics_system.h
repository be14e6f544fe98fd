#pragma once

#include "gs/graphics_context.h"

namespace NZyrEngine
{
// Chooses what graphics start-up runs on (null: the default, OpenGL over EGL). The platform outlives the device.
void SetGraphicsPlatform(IGsPlatform* platform);
// The platform in use: the one set, else the default one (null when none can be had).
IGsPlatform* GetGraphicsPlatform();

class CAllocator;

// The GPU memory pool's size in this program: 2 GiB.
constexpr u64 kDefaultGpuMemoryPoolSize = 1ull << 31;
// Sets what the next start-up makes its GPU memory pool and object cache with: the pool's size in bytes, the
// allocator its block is reserved from (null: the engine's HeapMgr allocator) and the allocator of the pool, the
// cache and their tables (null: the engine's default allocator). Tests give a small pool.
void SetGraphicsMemory(u64 poolSize, CAllocator* poolSource, CAllocator* objects);
// The allocator graphics start-up makes its shared objects with (null before the engine's memory exists).
CAllocator* GetGraphicsObjectAllocator();

// Brings the device up once on the main thread after the render settings are filled: the factory, the first
// usable adapter at the settings' index (an adapter without output, or the system's basic render driver, is not
// usable), the device at feature level 11_0 or better on it (or on the software rasterizer), the adapter's
// outputs with their modes into the display mode table, the default display mode when none is requested, then the
// GPU memory pool and the device object cache with its shadow sampler (either failing fails start-up with an
// out-of-memory report), then the shared objects and the graphics-ready flag (InitGraphicsGlobals).
// 0, or the code of the error record: "No valid DXGI adapters found!" and "Failed to create a D3D11 device!"
// of category "NoD3D11Device", "GPU does not support FEATURE_LEVEL_11_0!" of "ZYR:CODE ERROR", or a failed call.
// What a failed start-up made stays in gContext for ShutdownGraphicsSystem.
ErrCode InitGraphicsSystem();
// Probes the vendor extension for programmable sample positions; on this platform there is none.
void InitNvApi();
// Releases what start-up made, in reverse: the shared objects and the mode table (ReleaseGraphicsGlobals; its
// error is returned before anything else is released), the pool, the object cache's objects and the cache, the
// context (its state cleared), the factory, the adapter, the outputs and the device. 0 otherwise.
ErrCode ShutdownGraphicsSystem();

// Once per frame: the frame time becomes the microseconds since the last mark, and the frame count grows.
void MarkGraphicsFrame();
// Microseconds between the last two frame marks.
u64 GetGraphicsFrameTime();
// The output whose monitor is nearest to a rectangle (left, top, right, bottom in desktop pixels); −1 when none
// of the listed outputs is that monitor.
i32 FindDisplayOfRect(const i32 rect[4]);
} // namespace NZyrEngine
