// Sprites and the sprite renderer on the null device with 2-D materials from an in-memory asset table: shared
// material slots, prepared draws, vertices written into the frame's ring, buckets, layers, alpha and long groups.
#include "gs_asset_test_support.h"

#include "gs/canvas.h"
#include "gs/display.h"
#include "gs/graphics_globals.h"
#include "gs/render_passes.h"
#include "gs/ui_renderer.h"
#include "gs/vr_hooks.h"
#include "gs/material.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_work_records.h"
#include "gs/shader_set.h"
#include "gs/sprite.h"
#include "gs/tests/draw_list_fill.h"
#include "numerics/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>
#include <limits>

namespace NZyrEngine
{
namespace
{
const CSymbol64 kOpaque = AssetSym("ui/opaque");
const CSymbol64 kBlended = AssetSym("ui/blended");
const CSymbol64 kNoMain = AssetSym("ui/no_main");
const CSymbol64 kMeshType = AssetSym("ui/mesh_type");

CMatrix44 Identity()
{
    CMatrix44 m{};
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// The sprite renderer is a shared object that the fixture borrows, while the ring and the
// collector are the fixture's own. A test submits sprites into the collector and then inspects the
// entries, or the vertices in the ring, without presenting a frame.
class CSpriteTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        SGfxShaderSet set;
        set.stages[0] = WriteTexturedMeshVertexBlob();
        set.stages[4] = WriteTexturedMeshPixelBlob();
        set.hashes[0] = 300;
        set.hashes[4] = 301;
        // A sprite material has to offer a permutation with this key. The materials below name the
        // shader set under the same key, except the one that is meant to fail.
        set.permutationKey = kSpritePermutation;
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym("sets/sprite"), primary, gpu);
        // Type 7 with blend mode 0 ends in the opaque 2-D list and blend mode 1 in the transparent
        // one. The last two materials are wrong in one respect each: kNoMain lists its shaders
        // under permutation 0, and kMeshType has type 1.
        AddMaterial(kOpaque, 7, 0, kSpritePermutation);
        AddMaterial(kBlended, 7, 1, kSpritePermutation);
        AddMaterial(kNoMain, 7, 0, 0);
        AddMaterial(kMeshType, 1, 0, kSpritePermutation);
        m_renderer = GetSpriteRenderer();
        ASSERT_NE(m_renderer, nullptr);
        // The 4 MiB are split over four buffers of 1 MiB. The largest submission here, 24,056
        // vertices of 24 bytes or 577,344 bytes, fits into one of them.
        ASSERT_NE(m_ring.Create(4u << 20), nullptr);
        m_renderer->ring = &m_ring;
        // The ring opens its frame before the renderer does, and both must be open before a sprite
        // is submitted.
        m_ring.BeginFrame();
        m_renderer->BeginFrame();
    }
    void TearDown() override
    {
        // The renderer outlives this fixture, so it has to drop its pointer before the ring is
        // released.
        m_renderer->ring = nullptr;
        m_ring.Release();
        CGraphicsAssetTest::TearDown();
    }
    void AddMaterial(CSymbol64 asset, u16 type, u16 blend, u32 permutation)
    {
        SGfxMaterial material;
        material.type = type;
        material.blendMode = blend;
        material.permutations = {{permutation, AssetSym("sets/sprite").Value()}};
        CGfxBytes primary;
        WriteMaterial(material, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, asset, primary);
    }
    // The vertices an entry's draw reads in the ring's staging block.
    const SGSpriteVertex* VerticesOf(const SGDrawEntry& entry) const
    {
        // The entry names a GPU buffer and a byte offset in it, while the vertices are wanted from
        // CPU memory. The four buffers lie end to end in the staging block, so buffer 2 of a 4 MiB
        // ring starts 2 MiB in. No upload is needed first, but the entry must come from the
        // fixture's ring.
        const auto* draw = static_cast<const SGSpriteDraw*>(entry.item);
        u64 buffer = 0;
        while (buffer < 4 && m_ring.buffers[buffer].buffer != draw->vertices.streams[0])
            ++buffer;
        return reinterpret_cast<const SGSpriteVertex*>(m_ring.Block() + buffer * (m_ring.totalSize / 4) +
                                                       draw->vertices.streamValues[0]);
    }

    CGSpriteRenderer* m_renderer = nullptr;
    CGProceduralVertexRing m_ring;
    CGDrawCollector m_queue;
};

TEST_F(CSpriteTest, SpritesOfOneMaterialShareASlotUntilBothLetGo)
{
    // Held by pointer so that each sprite can be destroyed at a chosen moment; the destructor is
    // what gives the slot's reference back.
    auto first = std::make_unique<CGSprite>();
    auto second = std::make_unique<CGSprite>();
    first->AddQuads(kOpaque, 1, false);
    second->AddQuads(kOpaque, 2, false);
    ASSERT_EQ(first->GetGroups()[0].materialSlot, second->GetGroups()[0].materialSlot);
    const u64 slot = first->GetGroups()[0].materialSlot;
    EXPECT_EQ(m_renderer->slots[slot].references, 2u);
    // A slot gets its draws in advance when the material is first used, before anything has been
    // submitted.
    EXPECT_EQ(m_renderer->slots[slot].draws.Count(), kSpriteDrawsPerSlot);
    EXPECT_EQ(m_renderer->slots[slot].drawList, kDrawListOpaques2D);
    EXPECT_EQ(m_table.requests, 2u) << "the material and its shader set, once";

    first.reset();
    EXPECT_EQ(m_renderer->slots[slot].references, 1u);
    // One user remains, so the slot must keep its material and its name. Lookups by name would
    // otherwise load the material a second time.
    EXPECT_TRUE(m_renderer->slots[slot].name == kOpaque);
    second.reset();
    EXPECT_EQ(m_renderer->slots[slot].references, 0u);
    EXPECT_TRUE(m_renderer->slots[slot].name == CSymbol64()) << "the freed slot's name is empty";
    EXPECT_EQ(m_renderer->slots[slot].material, nullptr);

    CGSprite third;
    third.AddQuads(kBlended, 1, false);
    EXPECT_EQ(third.GetGroups()[0].materialSlot, slot) << "the free slot is taken again";
    // A reused slot must take its draw list from the new material; the old value would send
    // blended quads into the opaque list.
    EXPECT_EQ(m_renderer->slots[slot].drawList, kDrawListTransparents2D);
}

TEST_F(CSpriteTest, QuadsAreTwoTrianglesWithTheirTextureCornersAndWidenTheBounds)
{
    CGSprite sprite;
    sprite.AddQuads(kOpaque, 2, false);
    sprite.SetQuad(0, 1, {10, 20, 30, 40}, {0, 1, 1, 0}, 0x80FF0000u);
    sprite.SetQuad(0, 5, {-99, -99, 99, 99}, {0, 0, 1, 1}, 0) /* outside the group: ignored */;
    // A quad has six vertices, so quad 1 of the group starts at index 6.
    const SGSpriteVertex* v = &sprite.GetVertices()[6];
    // Rectangle and texture corners pair up in order: (10, 20) gets (0, 1) and (30, 40) gets (1,
    // 0). The second triangle starts at the corner where the first ended and closes at the first
    // corner, so vertices 3 and 5 repeat 2 and 0.
    const f32 expected[6][4] = {{10, 20, 0, 1}, {30, 20, 1, 1}, {30, 40, 1, 0},
                                {30, 40, 1, 0}, {10, 40, 0, 0}, {10, 20, 0, 1}};
    for (u32 i = 0; i < 6; ++i)
    {
        EXPECT_EQ(v[i].x, expected[i][0]) << i;
        EXPECT_EQ(v[i].y, expected[i][1]) << i;
        EXPECT_EQ(v[i].z, 0.0f);
        EXPECT_EQ(v[i].u, expected[i][2]) << i;
        EXPECT_EQ(v[i].v, expected[i][3]) << i;
        EXPECT_EQ(v[i].colour, 0x80FF0000u);
    }
    // The bounds take in quads that were set. The ignored quad with its -99 corner leaves no mark,
    // and neither does quad 0, whose zeros would have pulled the minimum down to 0.
    EXPECT_EQ(sprite.bounds[0], 10.0f);
    EXPECT_EQ(sprite.bounds[3], 40.0f);
    EXPECT_EQ(sprite.GetVertices()[0].colour, 0u) << "quad 0 untouched";
}

TEST_F(CSpriteTest, AGroupAddedLaterKeepsTheVerticesWrittenBeforeIt)
{
    // Records and vertices share one block: each new record moves the vertices along.
    CGSprite sprite;
    sprite.AddQuads(kOpaque, 1, false);
    sprite.SetQuad(0, 0, {1, 2, 3, 4}, {0, 0, 1, 1}, 0x11111111u);
    sprite.AddQuads(kBlended, 2, false);
    sprite.SetQuad(1, 1, {5, 6, 7, 8}, {0, 0, 1, 1}, 0x22222222u);
    sprite.AddGroup(kOpaque, 4, 3, true);
    ASSERT_EQ(sprite.GetGroupCount(), 3u);
    // One quad, two quads and a group of three vertices: 6 + 12 + 3 = 21.
    EXPECT_EQ(sprite.GetVertexCount(), 21u);
    const SGSpriteGroup* groups = sprite.GetGroups();
    // A group covers its vertices from first up to but not including end, counted over the whole
    // sprite. Group 1 is 6 to 18, so its second quad begins at 6 + 6 = 12.
    EXPECT_EQ(groups[1].first, 6u);
    EXPECT_EQ(groups[1].end, 18u);
    EXPECT_EQ(groups[2].primitiveCode, 4u);
    EXPECT_EQ(groups[0].materialSlot, groups[2].materialSlot);
    EXPECT_NE(groups[0].materialSlot, groups[1].materialSlot);
    EXPECT_EQ(sprite.GetVertices()[0].x, 1.0f);
    EXPECT_EQ(sprite.GetVertices()[5].colour, 0x11111111u);
    EXPECT_EQ(sprite.GetVertices()[12].x, 5.0f);
    EXPECT_EQ(sprite.GetVertices()[11].colour, 0u) << "quad 0 of group 1 untouched";
    EXPECT_EQ(sprite.GetVertices()[20].colour, 0u) << "the new group's vertices are zero";

    m_renderer->SubmitSprite(&m_queue, sprite, 0, Identity(), 1.0f, false);
    ASSERT_EQ(m_queue.entries.Count(), 3u);
    EXPECT_EQ(VerticesOf(m_queue.entries[0])[0].colour, 0x11111111u);
    // VerticesOf starts at the group's own first vertex, so index 6 is the second quad of group 1,
    // the same vertex as index 12 of the sprite.
    EXPECT_EQ(VerticesOf(m_queue.entries[1])[6].colour, 0x22222222u);
    EXPECT_EQ(static_cast<const SGSpriteDraw*>(m_queue.entries[2].item)->vertices.counts[0], 3u);

    // The slot number is read out before Deactivate, which leaves the sprite without groups.
    // Groups 0 and 2 each hold a reference to this slot, and both must come back.
    const u64 opaqueSlot = groups[0].materialSlot;
    ASSERT_EQ(sprite.Deactivate(), kOk);
    EXPECT_EQ(sprite.GetGroupCount(), 0u);
    EXPECT_EQ(m_renderer->slots[opaqueSlot].references, 0u) << "both references given back";
}

TEST_F(CSpriteTest, SubmittedGroupsGoThroughTheTransformIntoTheirBuckets)
{
    CGSprite opaque, blended, text;
    opaque.AddQuads(kOpaque, 1, false);
    // A group without vertices would otherwise use up a draw and an entry for nothing.
    opaque.AddGroup(kOpaque, 4, 0, false);
    opaque.SetQuad(0, 0, {0, 0, 2, 4}, {0, 0, 1, 1}, 0xFF00FF00u);
    blended.AddQuads(kBlended, 1, false);
    text.AddQuads(kOpaque, 1, true);
    CMatrix44 transform = Identity();
    transform.m[0] = 2.0f;  // x scaled by 2
    transform.m[12] = 5.0f; // moved 5 right
    transform.m[14] = 7.0f; // replaced by the layer's depth
    m_renderer->SubmitSprite(&m_queue, opaque, 0, transform, 1.0f, false);
    m_renderer->SubmitSprite(&m_queue, blended, 0, transform, 1.0f, false);
    m_renderer->SubmitSprite(&m_queue, text, 0, transform, 1.0f, true);
    ASSERT_EQ(m_queue.entries.Count(), 3u) << "the empty group is skipped";
    EXPECT_EQ(m_queue.entries[0].bucket, kDrawListOpaques2D);
    EXPECT_EQ(m_queue.entries[1].bucket, kDrawListTransparents2D);
    EXPECT_EQ(m_queue.entries[2].bucket, kDrawListText);
    // All sixteen view bits are set, so a sprite is not tied to one view.
    EXPECT_EQ(m_queue.entries[0].viewMask, 0xFFFF);
    EXPECT_EQ(m_queue.entries[0].sortValue, 0xFFFFFFFFu);
    const auto* draw = static_cast<const SGSpriteDraw*>(m_queue.entries[0].item);
    EXPECT_EQ(draw->vertices.counts[0], 6u);
    EXPECT_EQ(draw->indices.count, 6u);
    EXPECT_EQ(draw->primitiveCode, 4u);
    EXPECT_NE(draw->program, nullptr);
    const SGSpriteVertex* v = VerticesOf(m_queue.entries[0]);
    // Vertex 1 is the right upper corner at x = 2. Scale comes before translation; the other order
    // would give 14.
    EXPECT_EQ(v[1].x, 9.0f) << "(2 × 2 + 5)";
    EXPECT_EQ(v[2].y, 4.0f);
    EXPECT_EQ(v[0].z, 0.0f) << "layer 0 lies at depth 0";
    EXPECT_EQ(v[0].colour, 0xFF00FF00u);
}

TEST_F(CSpriteTest, EveryMatrixEntryReachesItsComponentAndTheRestOfTheVertexIsKept)
{
    CGSprite sprite;
    sprite.AddQuads(kOpaque, 2, false);
    SGSpriteVertex* in = sprite.GetVertices();
    // Each component of each vertex gets its own pattern, with nonzero z as well, which ordinary
    // quads lack. A component read from the wrong place then changes the result.
    for (u32 i = 0; i < 12; ++i)
        in[i] = {1.5f + i, -2.0f * i, 0.25f * i - 1.0f, 0.1f * i, 1.0f - 0.05f * i, 0x80000000u | (i * 0x010203u)};
    CMatrix44 transform;
    // Sixteen different values with alternating signs, so two swapped matrix entries cannot cancel
    // out.
    for (u32 k = 0; k < 16; ++k)
        transform.m[k] = 0.5f + 0.375f * static_cast<f32>(k) * (k % 2 == 0 ? 1.0f : -1.0f);
    m_renderer->SubmitSprite(&m_queue, sprite, 100, transform, 0.5f, false);
    ASSERT_EQ(m_queue.entries.Count(), 1u);
    const SGSpriteVertex* out = VerticesOf(m_queue.entries[0]);
    const f32* m = transform.m;
    // The layer's depth takes the place of m[14], which is why that entry is missing from the z
    // sum below. Entries 3, 7, 11 and 15 have no effect, since a sprite vertex has no w.
    const f32 depth = -(100.0f * 0.0002f);
    for (u32 i = 0; i < 12; ++i)
    {
        const SGSpriteVertex& v = in[i];
        // The comparison is exact, so the terms are added in this order on purpose. Regrouping the
        // sum here or in the renderer can change the last bit and fail the check.
        EXPECT_EQ(out[i].x, v.x * m[0] + v.y * m[4] + v.z * m[8] + m[12]) << i;
        EXPECT_EQ(out[i].y, v.x * m[1] + v.y * m[5] + v.z * m[9] + m[13]) << i;
        EXPECT_EQ(out[i].z, v.x * m[2] + v.y * m[6] + v.z * m[10] + depth) << i;
        EXPECT_EQ(out[i].u, v.u) << i;
        EXPECT_EQ(out[i].v, v.v) << i;
        EXPECT_EQ(out[i].colour, ScaleSpriteAlpha(v.colour, 0.5f)) << i;
    }
}

TEST_F(CSpriteTest, LayersSetTheDepthAndTheScaleSetsTheAlphaAlone)
{
    CGSprite sprite;
    sprite.AddQuads(kOpaque, 1, false);
    sprite.SetQuad(0, 0, {0, 0, 1, 1}, {0, 0, 1, 1}, 0xC8123456u); // alpha 200
    // Depth is -(|layer| * 0.0002), so layers 5000 and -5000 both lie at -1. The alpha of 200
    // times 0.5 gives 100, or 0x64; 1.5 gives 300, held at 255; a negative or NaN scale gives 0.
    // The colour bits 123456 stay as they are throughout.
    struct SCase
    {
        i32 layer;
        f32 scale;
        f32 z;
        u32 colour;
    } const cases[] = {
        {0, 0.5f, 0.0f, 0x64123456u},     {5000, 1.0f, -1.0f, 0xC8123456u}, {-5000, 1.0f, -1.0f, 0xC8123456u},
        {100, 1.5f, -0.02f, 0xFF123456u}, {-100, -1.0f, -0.02f, 0x00123456u},
        {1, std::numeric_limits<f32>::quiet_NaN(), -0.0002f, 0x00123456u},
    };
    for (const SCase& c : cases)
    {
        // Entry 0 has to be the draw of the current case.
        m_queue.Clear();
        m_renderer->SubmitSprite(&m_queue, sprite, c.layer, Identity(), c.scale, false);
        ASSERT_EQ(m_queue.entries.Count(), 1u);
        const SGSpriteVertex* v = VerticesOf(m_queue.entries[0]);
        // Depth is compared with a tolerance because 0.0002 has no exact float value.
        EXPECT_FLOAT_EQ(v[0].z, c.z) << c.layer;
        EXPECT_EQ(v[3].colour, c.colour) << c.layer << " × " << c.scale;
    }
    EXPECT_EQ(ScaleSpriteAlpha(0xC8000000u, 1.5f), 0xFF000000u) << "200 × 1.5 clamps, not 44";
}

TEST_F(CSpriteTest, TheThirtyThirdDrawOfAFrameAddsOneAndTheNextFrameReusesThem)
{
    CGSprite sprite;
    // Separate groups of one material, so one submission needs 33 draws from the same slot.
    for (u32 i = 0; i < 33; ++i)
        sprite.AddQuads(kOpaque, 1, false);
    const u64 slot = sprite.GetGroups()[0].materialSlot;
    m_renderer->SubmitSprite(&m_queue, sprite, 0, Identity(), 1.0f, false);
    EXPECT_EQ(m_renderer->slots[slot].draws.Count(), 33u);
    EXPECT_EQ(m_renderer->slots[slot].usedThisFrame, 33u);
    // Starting a frame returns the use count to zero but keeps the draws. Without that the second
    // submission would need 33 more, and the slot would grow to 66.
    m_renderer->BeginFrame();
    m_ring.BeginFrame();
    m_renderer->SubmitSprite(&m_queue, sprite, 0, Identity(), 1.0f, false);
    EXPECT_EQ(m_renderer->slots[slot].draws.Count(), 33u);
}

TEST_F(CSpriteTest, DrawsOfOneMaterialShareOneBindingPerPrimitiveCodeEachWithItsOwnVertices)
{
    CGSprite sprite;
    sprite.AddQuads(kOpaque, 1, false);
    sprite.AddQuads(kOpaque, 2, false);
    sprite.AddGroup(kOpaque, 5, 4, false);
    sprite.AddQuads(kBlended, 1, false);
    m_renderer->SubmitSprite(&m_queue, sprite, 0, Identity(), 1.0f, false);
    // The vertices have to reach the GPU buffers before a draw reads them.
    m_ring.Upload();
    ASSERT_EQ(m_queue.entries.Count(), 4u);
    CGRawInterface* raw = GetDefaultRawInterface();
    m_renderer->BeginDraws(raw);
    SGSpriteDraw* draws[4];
    for (u32 i = 0; i < 4; ++i)
    {
        draws[i] = static_cast<SGSpriteDraw*>(m_queue.entries[i].item);
        // The checks on the binding follow directly after the draw. Draws 0 and 1 share a binding,
        // so draw 1 moves the start vertex away from where draw 0 had it.
        m_renderer->Draw(raw, *draws[i]);
        ASSERT_NE(draws[i]->binding, nullptr) << i;
        EXPECT_NE(draws[i]->binding->GetFlags() & kDrawBindingPrepared, 0) << i;
        // The shared binding draws this draw's vertices, whatever the draw before it moved it to.
        const SGInputAssembly& assembly = draws[i]->binding->GetInputAssembly();
        EXPECT_EQ(assembly.offsets[0], 0u) << "the ring buffer is read from its start";
        // The position is given as a start vertex and not as a byte offset, which lets one binding
        // serve every draw of its kind. A vertex takes 24 bytes: five floats and a colour.
        EXPECT_EQ(assembly.startVertex * 24, draws[i]->vertices.streamValues[0]) << i;
        EXPECT_EQ(draws[i]->binding->GetInputAssembly().vertexCount, draws[i]->vertices.counts[0]) << i;
    }
    EXPECT_EQ(draws[0]->binding, draws[1]->binding) << "one material, one primitive code";
    EXPECT_NE(draws[2]->binding, draws[0]->binding) << "a strip has a binding of its own";
    EXPECT_NE(draws[3]->binding, draws[0]->binding) << "another material";
    // Bindings are kept per material slot and, within it, per primitive code: the quads use code 4
    // and the strip code 5.
    EXPECT_EQ(m_renderer->slots[sprite.GetGroups()[0].materialSlot].bindings->byCode.size(), 2u);
    // No later draw used the strip's binding, so it still has the count of four.
    EXPECT_EQ(draws[2]->binding->GetInputAssembly().vertexCount, 4u);
}

TEST_F(CSpriteTest, AGroupLongerThanTheIndexBufferIsDrawnInPiecesOfWholeQuads)
{
    CGSprite sprite;
    sprite.AddQuads(kOpaque, 4000, false);
    // The left edge of quad q lies at x = q, so a vertex tells which quad it belongs to.
    for (u32 q = 0; q < 4000; ++q)
        sprite.SetQuad(0, q, {static_cast<f32>(q), 0, static_cast<f32>(q + 1), 1}, {0, 0, 1, 1}, 0xFFFFFFFFu);
    m_renderer->SubmitSprite(&m_queue, sprite, 0, Identity(), 1.0f, false);
    ASSERT_EQ(m_queue.entries.Count(), 2u);
    const auto* first = static_cast<const SGSpriteDraw*>(m_queue.entries[0].item);
    const auto* second = static_cast<const SGSpriteDraw*>(m_queue.entries[1].item);
    // 3,413 quads of six vertices give 20,478, and the 587 quads left give 3,522. The cut falls
    // between two quads, because a piece that ended inside one would break its triangles.
    EXPECT_EQ(first->vertices.counts[0], 20478u);
    EXPECT_EQ(second->vertices.counts[0], 3522u);
    EXPECT_EQ(second->indices.count, 3522u);
    // The pieces lie next to each other in the ring, 20,478 * 24 bytes apart. The group is written
    // in one stretch and just drawn in two.
    EXPECT_EQ(second->vertices.streamValues[0] - first->vertices.streamValues[0], 20478u * 24);
    EXPECT_EQ(VerticesOf(m_queue.entries[1])[0].x, 3413.0f) << "the second piece starts at quad 3,413";
}

TEST_F(CSpriteTest, AListDrawsTriangleRunsThatFollowInTheRingAsOneDraw)
{
    // Vertices in ring order: a 0-5, b 6-17, strip 18-21, d 22-27, blended 28-33, f 34-39, a 4-vertex triangle
    // list 40-43, h 44-49, long 50-24049 (pieces of 20,478 and 3,522), m 24050-24055.
    CGSprite a, b, strip, d, blended, f, odd, h, longGroup, m;
    a.AddQuads(kOpaque, 1, false);
    b.AddQuads(kOpaque, 2, false);
    strip.AddGroup(kOpaque, 5, 4, false);
    d.AddQuads(kOpaque, 1, false);
    blended.AddQuads(kBlended, 1, false);
    f.AddQuads(kOpaque, 1, false);
    odd.AddGroup(kOpaque, 4, 4, false);
    h.AddQuads(kOpaque, 1, false);
    longGroup.AddQuads(kOpaque, 4000, false);
    m.AddQuads(kOpaque, 1, false);
    for (const CGSprite* sprite : {&a, &b, &strip, &d, &blended, &f, &odd, &h, &longGroup, &m})
        m_renderer->SubmitSprite(&m_queue, *sprite, 0, Identity(), 1.0f, false);
    m_ring.Upload();
    // Ten sprites with one group each, and one entry more because the long group is split.
    ASSERT_EQ(m_queue.entries.Count(), 11u);
    CGDrawList list;
    FillDrawListInQueueOrder(m_queue, &list);
    // Draws the list afresh on each call, so the same entries can be compared in two orders. From
    // each recorded call it takes the index count and the base vertex, which together tell what
    // part of the ring was drawn.
    const auto drawn = [&] {
        m_null.ClearCalls();
        m_renderer->DrawList(GetDefaultRawInterface(), list);
        std::vector<std::pair<u64, u64>> calls;
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "DrawIndexedInstanced") == 0)
                calls.emplace_back(call.args[0], call.args[3]);
        return calls;
    };
    // (index count, base vertex): a and b join; the strip, the other material, f (not after d), the 4-vertex list
    // and h (its run would pass 20,478) stand alone; m joins the long group's second piece.
    const std::vector<std::pair<u64, u64>> expected = {{18, 0},  {4, 18},  {6, 22},        {6, 28},
                                                       {6, 34},  {4, 40},  {6, 44},        {20478, 50},
                                                       {3528, 20528}};
    // The first draw joins a and b, 6 + 12 = 18 indices from vertex 0. The last starts at 50 +
    // 20,478 = 20,528 and joins 3,522 + 6 = 3,528. Nine calls remain of the eleven entries.
    EXPECT_EQ(drawn(), expected);
    const auto drawOf = [&](u64 entry) { return static_cast<const SGSpriteDraw*>(m_queue.entries[entry].item); };
    ASSERT_NE(drawOf(0)->binding, nullptr);
    EXPECT_EQ(drawOf(1)->binding, drawOf(0)->binding) << "every draw of a run has the binding it drew with";
    // Entries 9 and 10 are the long group's second piece and m, the other pair that was joined.
    EXPECT_EQ(drawOf(10)->binding, drawOf(9)->binding);
    // Joining must not write the sum of 18 back into a draw. The list can be drawn again in
    // another order, as happens next, and each entry then needs its own count.
    EXPECT_EQ(drawOf(1)->vertices.counts[0], 12u) << "the draws themselves are left as submitted";

    // In another order nothing follows: every draw is its own.
    std::reverse(list.orderA.begin(), list.orderA.end());
    EXPECT_EQ(drawn().size(), 11u);
}

TEST_F(CSpriteTest, AGroupTheRingCannotHoldIsSkipped)
{
    CGSprite sprite;
    sprite.AddQuads(kOpaque, 1, false);
    CGProceduralVertexRing tiny;
    // The size is for all four buffers, so 128 bytes leave 32 for each, while one quad takes 6 *
    // 24 = 144.
    ASSERT_NE(tiny.Create(128), nullptr);
    tiny.BeginFrame();
    m_renderer->ring = &tiny;
    m_renderer->SubmitSprite(&m_queue, sprite, 0, Identity(), 1.0f, false);
    EXPECT_EQ(m_queue.entries.Count(), 0u) << "144 bytes exceed a 32-byte buffer";
    // The small ring is destroyed at the end of this scope, before the sprite, so the shared
    // renderer must not be left pointing at it.
    m_renderer->ring = &m_ring;
}

TEST_F(CSpriteTest, MaterialsWithoutAMainProgramOrOfAnotherTypeAreReported)
{
    CGSprite sprite;
    sprite.AddQuads(kNoMain, 1, false);
    EXPECT_TRUE(Logged(kLogError, "Sprite material"));
    EXPECT_TRUE(Logged(kLogError, "doesn't have main permutation"));
    const SGSpriteMaterialSlot& slot = m_renderer->slots[sprite.GetGroups()[0].materialSlot];
    // The missing program marks the draws of this slot, which are still created so that the slot
    // has the same shape as a working one.
    EXPECT_EQ(slot.draws[0].program, nullptr);
    EXPECT_EQ(slot.draws.Count(), kSpriteDrawsPerSlot) << "its draws are made all the same";

    // The log is emptied between the cases, so a message from an earlier material cannot satisfy a
    // later check.
    CapturedLog().clear();
    CGSprite mesh;
    mesh.AddQuads(kMeshType, 1, false);
    EXPECT_TRUE(Logged(kLogError, "Material type \"")) << "only 2-D materials";
    EXPECT_TRUE(Logged(kLogError, "is invalid"));

    CapturedLog().clear();
    CGSprite missing;
    missing.AddQuads(AssetSym("ui/none"), 1, false);
    EXPECT_TRUE(Logged(kLogError, "no test asset"));
    // A failed load still counts as a use. The sprite gives one reference back when it is
    // destroyed, and the count has to match that.
    EXPECT_EQ(m_renderer->slots[missing.GetGroups()[0].materialSlot].references, 1u) << "the slot is kept for its release";
}

TEST_F(CSpriteTest, TheCanvasRingCarriesSubmittedSpritesIntoTheTwoDimensionalPass)
{
    CCanvasDisplay canvas;
    SCanvasSettings settings{};
    settings.window = m_null.AddWindow(0, 0, 160, 90);
    settings.windowRect[2] = 160;
    settings.windowRect[3] = 90;
    // Cleared first, so that the check after CreateResources proves the canvas attached its own
    // ring.
    m_renderer->ring = nullptr;
    ASSERT_EQ(canvas.CreateResources(settings), kOk);
    EXPECT_EQ(m_renderer->ring, &canvas.GetVertexRing());
    EXPECT_EQ(canvas.GetVertexRing().totalSize, 0x800000u);
    EXPECT_EQ(GetCurrentUIRenderer(), &canvas.GetUIRenderer());

    CGSprite sprite;
    sprite.AddQuads(kOpaque, 2, false);
    canvas.BeginFrame();
    CGDrawJob* job = canvas.GetRenderer().AcquireJobRecord();
    ASSERT_NE(job, nullptr);
    // Here the sprite goes into a draw job of the canvas's renderer instead of the fixture's
    // collector, so it travels through the passes of a real frame.
    m_renderer->SubmitSprite(job, sprite, 0, Identity(), 1.0f, false);
    m_null.ClearCalls();
    // Present renders the frame and uploads the ring, so the sprite has to be submitted before
    // this call.
    canvas.Present();
    u32 spriteDraws = 0;
    for (const SGsCall& call : m_null.Calls())
        if (std::strcmp(call.name, "DrawIndexedInstanced") == 0 && call.args[0] == 12)
            ++spriteDraws;
    EXPECT_EQ(spriteDraws, 1u) << "one draw of the two quads' twelve vertices";
    EXPECT_GE(m_null.CountCalls("Map"), 1u) << "the ring's buffer 0 uploaded";

    // Released by hand and not left to the destructor, because the next checks look at the globals
    // that the canvas must let go of.
    EXPECT_EQ(canvas.ReleaseResources(), kOk);
    EXPECT_EQ(m_renderer->ring, nullptr);
    EXPECT_EQ(GetCurrentUIRenderer(), nullptr);
    // The fixture's ring goes back into the shared renderer, which returns to the state that SetUp
    // left.
    m_renderer->ring = &m_ring;
    // The pipeline presets and the VR hooks belong to neither the canvas nor the fixture, so they
    // are reset here to keep this frame from affecting later tests.
    ResetPipelineStatePresets();
    InstallVRHooks(nullptr);
}
} // namespace
} // namespace NZyrEngine
