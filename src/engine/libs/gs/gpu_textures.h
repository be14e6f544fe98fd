#pragma once

#include "gs/platform/gs_api.h"

#include <vector>

namespace NZyrEngine
{
// Device-level creation of the engine's textures on gContext's device. Every creator answers through its out
// pointers and leaves them null when the device refuses; the texture itself lives as long as its views.

// The sample count of a sample-count index: 0 → 1, 1 → 2, 2 → 4.
u32 GetSampleCount(u32 sampleIndex);
// The format a texture of an engine code is created in: the typeless one for codes 13 and 15, else the code's.
u32 GetTextureCreationFormat(u32 formatCode);

// One initial-data entry per mip of each slice, slice by slice, through a block of mips: plain codes have rows of
// bytes × width and mips of bytes × width × height; block-compressed ones rows of block bytes × ⌈width ÷ 4⌉ and
// mips of that × ⌈height ÷ 4⌉; width and height halve per mip (at least 1).
std::vector<SGsSubresourceData> FillSubresourceData(const void* data, u32 width, u32 height, u32 mipCount,
                                                    u32 sliceCount, u32 formatCode);

// A 2-D texture (a cube of arraySize cubes when cube is set) with its shader-resource view: multisampled above
// one sample, a cube or cube-array view for cubes (cube array above one cube or when forced), else a 2-D or 2-D
// array view (array above one slice or when forced). *size gets the bytes of all mips, slices and samples.
void CreateTexture2D(IGsView** view, u32 width, u32 height, u64* size, u32 formatCode, u32 mipCount, u8 dynamic,
                     u8 renderTarget, u8 cube, u32 arraySize, u8 unorderedAccess, u8 generateMips, u32 sampleIndex,
                     u8 forceArrayView, const void* initial);
// A 3-D texture with a default shader-resource view: default usage with render target or unordered access, else
// dynamic when asked, else immutable (data required). Initial data per mip, one after another, with rows of
// bytes × width and slices of bytes × width × height. *size gets the bytes of all mips.
void CreateTexture3D(IGsView** view, u32 width, u32 height, u32 depth, u64* size, u32 mipCount, u32 formatCode,
                     u8 dynamic, u8 renderTarget, u8 unorderedAccess, u8 generateMips, const void* initial);
// A square cube texture of cubeCount cubes, read-only.
void CreateCubeTexture(IGsView** view, u32 edge, u32 formatCode, u32 mipCount, const void* initial, u64* size,
                       u32 cubeCount, u8 forceArrayView);

// A depth buffer of a depth code (63-66) with its depth-stencil view (the result). A shader-readable buffer (or
// one with shared read-only views) is made typeless with a depth read view and, for the codes with stencil, a
// stencil read view. readOnlyViews, when given, receives three views: with shared views the main view thrice
// (one object, referenced once); otherwise views with the flags read-only depth and stencil (depth alone without
// stencil), read-only depth, and read-only stencil (none without stencil). *size gets bytes × width × height ×
// array size; the debug name goes on every object.
void CreateDepthBuffer(IGsView** depthStencilView, u32 width, u32 height, u32 arraySize, IGsView** depthView,
                       IGsView** stencilView, void** unused, IGsView** readOnlyViews, u64* size, u32 depthCode,
                       u8 shaderReadable, u8 sharedReadOnlyViews, u32 sampleIndex, const char* debugName);
// Releases a depth buffer's view and, when they are other objects, its three read-only views; size 0.
void ReleaseDepthBuffer(IGsView** depthStencilView, IGsView** readOnlyViews, u64* size);

// A one-mip staging texture the CPU writes, named "Staging Texture".
void CreateStagingTexture(IGsResource** out, u32 width, u32 height, u32 formatCode);
// A one-mip staging texture the CPU reads; *rowPitch := width × bytes of the code.
void CreateReadbackTexture(IGsResource** out, u32 width, u32 height, u32* rowPitch, u32 formatCode);
} // namespace NZyrEngine
