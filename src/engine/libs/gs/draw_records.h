#pragma once

#include "gs/engine_formats.h"
#include "gs/vertex_layout.h"

namespace NZyrEngine
{
class CAllocator;
class CGBuffer;
class CGMaterial;
class CGShaderSetInstance;
class CGSkinningSource;

// The draw-state preset a draw starts from: predefined rasterizer, depth-stencil and blend state numbers (the
// defaults 4, 13 and 18 are past the tables: unset), the formats of the eight colour targets and of the depth
// target, the targets' sample mode (0-2, 3 unset) and four flag bytes.
struct SGPipelineState
{
    u32 rasterizerState = 4;
    u32 depthStencilState = 13;
    u32 blendState = 18;
    u32 colourFormats[kGsMaxRenderTargets] = {kEngineFormatNone, kEngineFormatNone, kEngineFormatNone,
                                              kEngineFormatNone, kEngineFormatNone, kEngineFormatNone,
                                              kEngineFormatNone, kEngineFormatNone};
    u32 depthFormat = kEngineFormatNone;
    u32 mode = 3;
    u8 flags[4] = {0, 0, 0, 0};
};

// A draw's vertex input: its layout, the buffer and a per-stream value of each of the four streams, two counts
// and three counters.
struct CGVertexInput
{
    SGVertexLayout layout;
    IGsResource* streams[kVertexLayoutMaxStreams] = {};
    u32 streamValues[kVertexLayoutMaxStreams] = {};
    u32 counts[2] = {};
    u64 counterA = 0;
    u32 counterB = 0;
    u64 counterC = 0;

    // The three counters to 0.
    void ResetCounters()
    {
        counterA = 0;
        counterB = 0;
        counterC = 0;
    }
};

// The draw record of the sprite, decal, mesh, light and effect renderers: two vertex inputs, four draw
// parameters (0, 4, 0x10000, 1 at first), the allocators it was made under and its pipeline-state preset.
class CGDrawPacket
{
public:
    CGVertexInput inputs[2];
    u32 parameters[4] = {0, 4, 0x10000, 1};
    // The global memory context's second allocator and the allocator current at construction.
    CAllocator* allocators[2] = {};
    SGPipelineState pipeline;

    // What a draw binding is prepared from: the material and the shader set of its permutation, the skinning
    // source of skinned draws, the index input (null buffer: not indexed), the engine topology code, the packet
    // flags (0x40, 0x100, 0x4000 and 0x2000000 are read by the binding; the rest select the material's parameter
    // block) and the per-viewport values that adjust a per-view instance count.
    CGMaterial* material = nullptr;
    CGShaderSetInstance* shaderSet = nullptr;
    const CGSkinningSource* skinning = nullptr;
    const CGBuffer* indexBuffer = nullptr;
    u32 startIndex = 0;
    u32 indexCount = 0;
    u32 topology = 4;
    u32 flags = 0;
    const u32* perIndexValues = nullptr;
    // Bind the material's blend state when the binding applies; draw twice the instances (stereo).
    u8 materialBlend = 0;
    u8 doubleInstances = 0;
    // Draw data sets: instanced (second instancing form) and prepass draws, which choose permutations.
    u8 instanced = 0;
    u8 secondInstancing = 0;
    u8 prepass = 0;

    CGDrawPacket();
};

// The choice of a shader program: the program, its size, a word and the permutation (−1: none).
struct CGShaderHandle
{
    const void* program = nullptr;
    u64 size = 0;
    u32 word = 0;
    i32 permutation = -1;
};

// The binding table of a draw binding and the buffers of a draw's streams: every member 0 at first.
struct SGDrawBindingTable
{
    u64 header = 0;
    void* tables[4] = {};
    u64 size = 0;
    u32 firsts[4] = {};
    u32 counts[4] = {};
    u64 words[3] = {};
};

struct SGStreamBindings
{
    IGsResource* buffers[4] = {};
    u32 values[4] = {};
    u64 word = 0;
};
} // namespace NZyrEngine
