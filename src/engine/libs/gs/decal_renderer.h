#pragma once

#include "containers/array.h"
#include "gs/draw_binding.h"
#include "gs/material.h"
#include "numerics/matrix.h"

namespace NZyrEngine
{
class CGRenderTargetSet;

// A blended heightmap decal (160 bytes): the box's decal-to-world matrix and its inverse, two texture view slots
// (null: the material's own texture), an integer and two float parameters the shader reads, and the viewports it
// shows in (bit v: viewport v).
struct SDecalBlended
{
    CMatrix44 matrix;
    CMatrix44 inverse;
    IGsView* const* textureA;
    IGsView* const* textureB;
    i32 parameter;
    f32 parameter1;
    f32 parameter2;
    u16 viewportMask;
};
static_assert(sizeof(SDecalBlended) == 160);

// A heightmap, scorch or emissive decal (152 bytes): as above with one texture; the trailing bytes travel with the
// entry and are not read.
struct SDecal
{
    CMatrix44 matrix;
    CMatrix44 inverse;
    IGsView* const* texture;
    f32 parameter1;
    f32 parameter2;
    u16 viewportMask;
    u8 unused[6];
};
static_assert(sizeof(SDecal) == 152);

// One element of a decal buffer (144 bytes): the matrices, then three words whose meaning depends on the kind, then
// a zero word.
struct SDecalGpuRecord
{
    CMatrix44 matrix;
    CMatrix44 inverse;
    u32 words[4];
};
static_assert(sizeof(SDecalGpuRecord) == 144);

// Decal kinds, in drawing order.
enum EGDecalKind : u32
{
    kDecalBlendedHeightmap = 0,
    kDecalHeightmap = 1,
    kDecalScorch = 2,
    kDecalEmissive = 3,
    kDecalKindCount = 4,
};

// Decals the shader draws in one instanced draw (the decal buffer's elements).
constexpr u32 kDecalsPerDraw = 64;
// The "decal" material's permutation of each kind; in VR each also carries kDecalVrPermutation.
constexpr u32 kDecalPermutations[kDecalKindCount] = {0x208, 0x408, 0x808, 0x1008};
constexpr u32 kDecalVrPermutation = 0x100000;

// The GPU record of a decal: the matrices and the kind's three words (blended: the integer, then parameters 1
// and 2; heightmap and scorch: parameter 1, 1.0, parameter 2; emissive: 0, parameter 2, parameter 1).
void MakeDecalGpuRecord(const SDecalBlended& decal, SDecalGpuRecord* out);
void MakeDecalGpuRecord(const SDecal& decal, EGDecalKind kind, SDecalGpuRecord* out);

// Projected decals drawn as instanced unit boxes (x, y in [−0.5, 0.5], z in [0, 1] of decal space): the "decal"
// material's pixel shader finds the surface inside the box and blends the decal's texture onto it. Each kind has
// a list filled during the frame, drawn per viewport in submission order in batches of up to 64 decals that share
// their textures (entries not shown in the viewport are skipped without ending a batch), one instanced draw of the
// box a batch, and emptied after the last viewport. Kinds 1-3 draw in the Decals pass into the first decal buffer,
// the emissive kind in the Transparents pass into the second. Lists are filled before the passes run and have no
// locks; drawing runs on the render thread.
class CGDecalRenderer
{
public:
    CGDecalRenderer() = default;
    ~CGDecalRenderer();
    CGDecalRenderer(const CGDecalRenderer&) = delete;
    CGDecalRenderer& operator=(const CGDecalRenderer&) = delete;

    // Loads the material, makes the box, the two decal buffers, the four bindings (formats of the Decals pass's
    // targets for kinds 1-3, of the Transparents pass's for the emissive kind) and the blend states. 0 or the
    // first error; the renderer is unusable after an error until Release.
    ErrCode Create(const CGRenderTargetSet& decalsPass, const CGRenderTargetSet& transparentsPass);
    // Releases everything Create made; the first error.
    ErrCode Release();

    // Appends a blended heightmap decal, its inverse computed here (by cofactors, no singularity test). Game code
    // passes the mask 0xFFFF.
    void AddBlendedHeightmapDecal(const CMatrix44& matrix, f32 parameter1, f32 parameter2, i32 parameter,
                                  IGsView* const* textureA, IGsView* const* textureB, u16 viewportMask);
    // Append prepared entries (the scene's decal lists, matrices transformed, masks its visibility).
    void AddBlendedHeightmapDecalEntry(const SDecalBlended& decal);
    void AddHeightmapDecal(const SDecal& decal);
    void AddScorchDecal(const SDecal& decal);
    void AddEmissiveDecal(const SDecal& decal);

    // Draws kinds 1-3 for a viewport (Decals pass); after the last viewport the three lists are emptied.
    void RenderDecals(CGRawInterface* raw, u32 viewport);
    // Draws the emissive kind (Transparents pass); after the last viewport its list is emptied.
    void RenderEmissiveDecals(CGRawInterface* raw, u32 viewport);

    u64 GetDecalCount(EGDecalKind kind) const;
    // The frame's blended heightmap decals as added; those of kind 1-3 (heightmap, scorch, emissive; any other
    // kind gives the heightmap list).
    const CArray<SDecalBlended>& GetBlendedDecals() const { return m_blended; }
    const CArray<SDecal>& GetDecals(EGDecalKind kind) const
    {
        return m_lists[kind >= kDecalHeightmap && kind < kDecalKindCount ? kind - 1 : 0];
    }
    const CGDrawBinding& GetBinding(EGDecalKind kind) const { return m_kinds[kind].binding; }
    bool IsCreated() const { return m_created; }

private:
    struct SKind
    {
        CGDrawBinding binding;
        i64 textureSlotA = -1;
        i64 textureSlotB = -1;
        i64 vertexBufferSlot = -1;
        i64 pixelBufferSlot = -1;
        IGsState* blend = nullptr;
    };

    ErrCode PrepareBinding(EGDecalKind kind, const CGDrawPacket& packet, const char* textureA, const char* textureB,
                           const CGBuffer& buffer);
    // One list's batches for a viewport.
    template <typename TEntry> void DrawList(CGRawInterface* raw, EGDecalKind kind, const CArray<TEntry>& list,
                                             const CGBuffer& buffer, u32 viewport);
    static void DrawBatch(CGRawInterface* raw, SKind& kind, u32 count, IGsView* const* textureA,
                          IGsView* const* textureB);

    CArray<SDecalBlended> m_blended{32};
    CArray<SDecal> m_lists[3] = {CArray<SDecal>{32}, CArray<SDecal>{32}, CArray<SDecal>{32}};
    SKind m_kinds[kDecalKindCount];
    CGMaterial m_material;
    bool m_created = false;
    bool m_materialLoaded = false;
    CGBuffer m_boxVertices;
    CGBuffer m_boxIndices;
    CGBuffer m_buffers[2];
};

// The canvas's decal renderer while its resources exist (null otherwise, and without the prepass).
CGDecalRenderer* GetCurrentDecalRenderer();
void SetCurrentDecalRenderer(CGDecalRenderer* renderer);
} // namespace NZyrEngine
