#pragma once

#include "containers/array.h"
#include "gs/gpu_buffer.h"
#include "gs/vertex_layout.h"

namespace NZyrEngine
{
// Sprites' vertex: position, texture coordinates, colour (alpha in the top byte).
struct SGSpriteVertex
{
    f32 x, y, z;
    f32 u, v;
    u32 colour;
};
static_assert(sizeof(SGSpriteVertex) == 24);

// Indices of the shared sprite index buffer: enough for 20,480 vertices drawn as a list.
constexpr u32 kSpriteIndexCount = 20480;

// Which part of an index buffer sprite draws read.
struct SGIndexBinding
{
    CGBuffer* buffer = nullptr;
    u32 first = 0;
    u32 count = 0;
};

// The process's sprite renderer: the sprite vertex layout and one index buffer of 16-bit indices 0 … 20,479 that
// every sprite draw reads. Batches of sprites come with the sprite draws.
class CGSpriteRenderer
{
public:
    CArray<void*> batches;
    u64 frameMark = 0;
    SGIndexBinding indices;
    CGBuffer indexBuffer;
    SGVertexLayout layout;

    // Builds the vertex layout and the index buffer and binds the latter; a refused buffer leaves the binding clear.
    void Init();
    // Releases the batches and the GPU buffers; the binding becomes clear.
    void Release();
};
} // namespace NZyrEngine
