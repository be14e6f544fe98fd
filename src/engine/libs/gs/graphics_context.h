#pragma once

#include "gs/display_modes.h"
#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
class CGBufferPool;
class CGDeviceObjectCache;
class CGGpuMemoryPool;

constexpr u32 kMaxGraphicsOutputs = 16;
constexpr u32 kMaxGraphicsAdapters = 10;
constexpr u32 kGraphicsNameBytes = 128;

// The process-wide graphics state that all graphics code reads: the device, its immediate context, the chosen
// adapter with its outputs, the display mode table and the frame timing. Written by graphics start-up and
// shutdown on the main thread; afterwards only the frame members change, on the main thread.
struct SGGraphicsContext
{
    IGsDevice* device;
    IGsContext* context;
    IGsFactory* dxgifactory;
    IGsAdapter* adapter;
    IGsOutput* outputs[kMaxGraphicsOutputs];
    // Dedicated video memory of the chosen adapter, in bytes.
    u64 videomemory;
    // Microseconds between the last two frame marks.
    u64 frametime;
    u32 nvapi;
    u64 framecount;
    u32 graphicsready;
    SGDisplayMode* displaymodes;
    SGDisplayOutputModes* displayoutputs;
    u64 displayoutputcount;
    // Usable adapters found (at most 10).
    u64 adaptercount;
    // The heap texture images are loaded into, and the cache that shares shaders, layouts and states.
    CGGpuMemoryPool* memorypool;
    CGDeviceObjectCache* objectcache;
    // Bone matrices of skinned models on the GPU: this frame's, the previous frame's, and their vector parts.
    CGBufferPool* bonecachepool;
    CGBufferPool* bonecachepoolprevious;
    CGBufferPool* bonecachepoolvector;
};

extern SGGraphicsContext gContext;
// Description of usable adapter i.
extern char gAdapterNames[kMaxGraphicsAdapters][kGraphicsNameBytes];
// Monitor name of output i.
extern char gDisplayNames[kMaxGraphicsOutputs][kGraphicsNameBytes];
} // namespace NZyrEngine
