#pragma once

#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
// Views of textures that already exist, reached through one of their views (the texture is fetched from it and its
// reference given back), and the CPU maps of textures and buffers. Views are made on gContext's device and answer
// through their out pointers, null where the device refuses; per-slice views are named "<name>_<slice>" when a
// name is given, the others get the name itself.

// One shader-resource view per array slice of the texture behind view (a 2-D array view of all mips of slice i), in
// view's format. out holds the texture's slice count of entries.
void CreateSliceShaderViews(IGsView* view, IGsView** out, const char* name);
// One render-target view per array slice (mip 0 of slice i) in the format of an engine code.
void CreateSliceTargetViews(IGsView* view, u32 formatCode, IGsView** out, const char* name);
// One depth-stencil view per array slice (mip 0 of slice i) in the format of the given depth-stencil view.
void CreateSliceDepthViews(IGsView* depthStencilView, IGsView** out, const char* name);
// A render-target view of mip 0 in the format of an engine code: multisampled for textures of 2 or more samples,
// 2-D for one slice, else an array of all slices.
void CreateTargetView(IGsView** out, IGsView* view, u32 formatCode, const char* name);
// An unordered-access view of mip 0 of the whole texture in the texture's own format.
void CreateViewUAV(IGsView** out, IGsView* view, const char* name);

// A resource held for the map helpers.
struct SGMappedResource
{
    IGsResource* resource = nullptr;
};

// Maps subresource 0 of the held resource to read on the default raw interface's context: its data (null when the
// map fails) and, when asked, the bytes between its rows.
void* MapForRead(SGMappedResource* holder, u32* rowPitch);
void* MapForRead(SGMappedResource* holder);
// Maps subresource 0 to write (staging resources).
void* MapForWrite(SGMappedResource* holder, u32* rowPitch);
// Ends the map of subresource 0.
void UnmapResource(SGMappedResource* holder);
void UnmapResource(IGsResource* resource);
} // namespace NZyrEngine
