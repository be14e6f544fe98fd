#pragma once

#include "containers/array.h"
#include "containers/symbol64.h"
#include "gs/draw_binding.h"
#include "gs/draw_records.h"
#include "gs/gpu_buffer.h"
#include "gs/vertex_layout.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGDrawCollector;
class CGDrawList;
class CGRawInterface;
class CGMaterial;
class CGProceduralVertexRing;
class CGShaderSetInstance;
class CGSprite;
class CMatrix44;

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
// The vertices one sprite draw takes at most: 3,413 whole quads.
constexpr u32 kSpriteDrawMaxVertices = 20478;
// Prepared draws a material slot starts with.
constexpr u32 kSpriteDrawsPerSlot = 32;
// The 2-D draw buckets sprites are queued in.
constexpr u32 kDrawListOpaques2D = 41;
constexpr u32 kDrawListTransparents2D = 42;
constexpr u32 kDrawListText = 43;
// The primitive code of triangle lists (sprite quads draw as two triangles of a list).
constexpr u32 kPrimitiveTriangleList = 4;
// The permutation key of a sprite material's main program.
constexpr u32 kSpritePermutation = 8;

// Which part of an index buffer sprite draws read.
struct SGIndexBinding
{
    CGBuffer* buffer = nullptr;
    u32 first = 0;
    u32 count = 0;
};

// The draw bindings of one sprite material, one per primitive code, shared by every draw of the material: each is
// prepared from the first draw that needs it (the material's main program, its bindings and blend mode over the
// sprite layout and the shared indices) and later only has its vertex range moved, so a frame of many draws keeps
// one binding hot instead of reading one per draw. A failed preparation is not retried for the same code (its
// draws then draw nothing).
struct SGSpriteBinding
{
    u32 primitiveCode = 0;
    bool prepared = false;
    CGDrawPacket packet;
    CGDrawBinding binding;
};
struct SGSpriteBindings
{
    std::vector<std::unique_ptr<SGSpriteBinding>> byCode;
    // The binding the last draw used (most frames use one code).
    SGSpriteBinding* last = nullptr;
};

// Where a sprite draw's vertices are this frame: the ring buffer, the byte offset there and the vertex count (the
// second count is 0).
struct SGSpriteVertexRange
{
    IGsResource* streams[1] = {};
    u32 streamValues[1] = {};
    u32 counts[2] = {};
};

// A sprite draw, reused frame after frame: what the frame's submission gave it (the vertices in the frame's vertex
// ring, the index range and the primitive code), its material and main program (null when the material has none),
// the pipeline preset (its draw list) and the material's shared bindings; binding is the one it last drew with
// (null before its first draw).
struct SGSpriteDraw
{
    SGSpriteVertexRange vertices;
    u32 primitiveCode = 0;
    SGIndexBinding indices;
    SGSpriteBindings* shared = nullptr;
    CGShaderSetInstance* program = nullptr;
    CGMaterial* material = nullptr;
    CGDrawBinding* binding = nullptr;
    u32 pipelinePreset = 0;
};

// The prepared draws of a material slot, in blocks of 32, 64, 128 … draws: a frame uses the draws in order, so they
// lie one after the other in memory, and a draw keeps its address while later ones are added (the frame's queue
// points at them). A copy holds copies of the draws; the pool holds no pointer into itself, so the slot array may
// move it bytewise.
class CGSpriteDrawPool
{
public:
    CGSpriteDrawPool() = default;
    CGSpriteDrawPool(const CGSpriteDrawPool& other) { *this = other; }
    CGSpriteDrawPool& operator=(const CGSpriteDrawPool& other);
    ~CGSpriteDrawPool() { Free(); }

    u64 Count() const { return m_count; }
    SGSpriteDraw& operator[](u64 i) { return m_blocks[BlockOf(i)][i - BlockStart(BlockOf(i))]; }
    const SGSpriteDraw& operator[](u64 i) const { return m_blocks[BlockOf(i)][i - BlockStart(BlockOf(i))]; }
    // Appends a copy of draw; the new draw, or null when no block could be had.
    SGSpriteDraw* Add(const SGSpriteDraw& draw);
    // Frees every block.
    void Free();

private:
    static constexpr u64 kFirstBlock = kSpriteDrawsPerSlot;
    static constexpr u32 kMaxBlocks = 40;
    // Block b holds draws [32 (2^b − 1), 32 (2^(b+1) − 1)).
    static u32 BlockOf(u64 i) { return static_cast<u32>(63 - __builtin_clzll(i / kFirstBlock + 1)); }
    static u64 BlockStart(u32 b) { return kFirstBlock * ((1ull << b) - 1); }

    SGSpriteDraw* m_blocks[kMaxBlocks] = {};
    u64 m_count = 0;
};

// A material shared by the sprites that name it: reference count 0 marks a free slot (its name empty).
struct SGSpriteMaterialSlot
{
    CSymbol64 name;
    CGMaterial* material = nullptr;
    CGSpriteDrawPool draws;
    // The material's bindings, shared by its draws (made with the slot, freed with it).
    SGSpriteBindings* bindings = nullptr;
    u64 usedThisFrame = 0;
    u64 references = 0;
    u8 drawList = kDrawListOpaques2D;
};

// The process's sprite renderer: one loaded 2-D material per material name shared by all sprites, a pool of
// prepared draws per material, the sprite vertex layout and one index buffer of 16-bit indices 0 … 20,479 that
// every sprite draw reads. Sprites are submitted each frame: their vertices go into the frame's vertex ring and
// their draws into a draw collector's 2-D buckets. Main thread only.
class CGSpriteRenderer
{
public:
    CArray<SGSpriteMaterialSlot> slots{32};
    SGIndexBinding indices;
    CGBuffer indexBuffer;
    SGVertexLayout layout;
    // The frame's vertex ring sprites are written into (the renderer's), null when none.
    CGProceduralVertexRing* ring = nullptr;
    // Bytes per sprite vertex of the layout (set by Init).
    u32 vertexStride = 0;

    CGSpriteRenderer() = default;
    ~CGSpriteRenderer();
    CGSpriteRenderer(const CGSpriteRenderer&) = delete;
    CGSpriteRenderer& operator=(const CGSpriteRenderer&) = delete;

    // Builds the vertex layout and the index buffer and binds the latter; a refused buffer leaves the binding clear.
    void Init();
    // Frees every slot whatever its references, then the index buffer; the binding becomes clear.
    void Release();
    // Every slot's draws used this frame back to 0.
    void BeginFrame();

    // A slot for a material: the named slot gains a reference, else the first free slot (or a new one) loads and
    // activates the material, checks that it is a 2-D material (type 7), picks its list (43 for text, 42 when the
    // material blends, else 41) and prepares 32 draws. Load errors are reported, not returned. The slot's index.
    u64 AcquireMaterial(CSymbol64 name, bool text);
    // One reference less; the last one frees the slot: its draws, its material, its name.
    void ReleaseMaterial(u64 slot);
    // A draw of a material for a list over the material's shared bindings; a material without the main permutation
    // is reported ("Sprite material %s doesn't have main permutation") and drawn without a program.
    SGSpriteDraw CreateSpriteDraw(CGMaterial* material, u32 drawList, SGSpriteBindings* shared);

    // Queues a sprite's groups for this frame: each group with vertices is written into the vertex ring through
    // the transform (row vectors; its z translation replaced by −|clamp(layer × 0.0002, −1, 1)|), alpha scaled by
    // colourScale (clamped to 0-255, NaN 0), and drawn with the next prepared draw of its slot in pieces of at
    // most 20,478 vertices; a group the ring cannot hold is skipped. Bucket 43 for text, 42 for blending materials,
    // else 41; all views, priority 0, no bounds.
    void SubmitSprite(CGDrawCollector* queue, const CGSprite& sprite, i32 layer, const CMatrix44& transform,
                      f32 colourScale, bool text);
    // Sets what every sprite draw shares (no culling, no depth test, linear clamped sampling at pixel slot 0) and
    // forgets the raw interface's bound-state cache, since views and shaders may have been bound past it. Called
    // once before a run of Draw calls.
    void BeginDraws(CGRawInterface* raw) const;
    // Draws a submitted sprite draw after the frame's vertex ring was uploaded and BeginDraws: its material's
    // binding for its primitive code (prepared at its first use) over the ring's vertices and the shared indices.
    // A draw without a program or shared bindings draws nothing.
    void Draw(CGRawInterface* raw, SGSpriteDraw& draw) const;
    // BeginDraws, then the sprite draws of a 2-D draw list in its current order; a run of draws over one binding
    // binds its states once. Draws of triangle lists (whole triangles reading all their indices) whose vertices
    // follow each other in one ring buffer, with one material and program, are drawn as one draw of at most 20,478
    // vertices: the same triangles in the same order, so the same pixels. Each draw's binding is set either way.
    void DrawList(CGRawInterface* raw, const CGDrawList& list) const;

private:
    // Draw, where applied is the binding the previous draw applied with nothing bound since (null: none); the
    // binding this draw applied, or null when it drew nothing.
    const CGDrawBinding* DrawAfter(CGRawInterface* raw, SGSpriteDraw& draw, const CGDrawBinding* applied) const;
    // Whether next continues a run of runCount vertices that starts with run's draw (DrawList).
    bool Follows(const SGSpriteDraw& run, u32 runCount, const SGSpriteDraw& next) const;
    void FreeSlot(SGSpriteMaterialSlot& slot);
};

// The alpha byte of a vertex colour scaled: trunc(alpha × scale) clamped to 0-255 (NaN gives 0).
u32 ScaleSpriteAlpha(u32 colour, f32 scale);
} // namespace NZyrEngine
