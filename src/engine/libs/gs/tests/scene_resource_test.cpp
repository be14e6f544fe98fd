/*
 * Writes scenes to byte images, attaches them through a memory stream and checks what the loaded
 * data then holds. The lists are read in place and point into the stream's bytes, so those bytes
 * must outlive the data; the fixture keeps them in its slots. Damaged images are made from a good
 * one by cutting a section or overwriting a count, and must fail with a given error. The remaining
 * tests look up surface attributes and shapes in attached data, including shape blocks that attach
 * well but hold nothing that can be found.
 */
#include "containers/testing/test_support.h"
#include "gs/scene_resource.h"
#include "gs/shape_list.h"
#include "io/mem_stream.h"
#include "io/tests/in_place_writers.h"
#include "tools/scene_writer/scene_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
constexpr f32 kCentre[3] = {1.0f, 2.0f, 3.0f};

// The writer's sample scene: something in every section (see SampleScene for the values checked here).
SGfxScene FullScene()
{
    return SampleScene();
}

// Owns the bytes behind each stream. There are two slots so that a second scene can be attached
// while the bytes of the first are still alive.
class SceneResourceTest : public CErrorDbTest
{
protected:
    // Binds a persistent stream to a copy of bytes (kept until the next Bind of the same slot).
    CMemStream& Bind(const CGfxBytes& bytes, int slot = 0)
    {
        // The bytes are copied before the stream is bound because callers often pass a temporary.
        // Binding a slot again replaces its bytes, so data attached from it earlier must not be
        // read any more.
        m_bytes[slot] = bytes;
        m_streams[slot].Bind(m_bytes[slot].data(), m_bytes[slot].size(), true);
        return m_streams[slot];
    }
    // Tells data read in place from data copied elsewhere. The range is half open: a pointer just
    // past the last byte counts as outside.
    bool Inside(const void* p, int slot = 0) const
    {
        const auto* b = static_cast<const u8*>(p);
        return b >= m_bytes[slot].data() && b < m_bytes[slot].data() + m_bytes[slot].size();
    }

    CGfxBytes m_bytes[2];
    CMemStream m_streams[2];
};

TEST_F(SceneResourceTest, VersionIsTheSceneFormats)
{
    // The same number as the hexadecimal one below, once through the static call and once through
    // an object. It needs more than 32 bits, so a truncated version would fail both checks.
    EXPECT_EQ(CGSceneResource::GetVersionOf(), 13054950459ull);
    CGSceneResource scene;
    EXPECT_EQ(scene.GetVersion(), 0x30A22BC3Bull);
}

TEST_F(SceneResourceTest, AllZeroCountsLoadWithTheStoredBoundsShape)
{
    // The stored index comes back unchanged, even 0 and 7, which name no shape in a scene without
    // shape data. Attach therefore does not check it against the shape list; a user of boundsshape
    // has to expect an index that finds nothing.
    for (u32 stored : {0xFFFFFFFFu, 0u, 7u})
    {
        SGfxScene empty;
        empty.boundsShape = stored;
        SGSceneData data;
        ASSERT_EQ(data.Attach(Bind(WriteScene(empty).bytes)), kOk);
        EXPECT_EQ(data.boundsshape, stored);
        EXPECT_EQ(m_streams[0].Tell(), m_bytes[0].size()) << "every section read";
        EXPECT_EQ(data.lights.Count() + data.groups.Count() + data.idlists.Count() + data.textures.Count(), 0u);
        EXPECT_EQ(data.shapedata.mem, nullptr);
        EXPECT_EQ(data.GetShapeList().data, nullptr);
        EXPECT_EQ(data.symbol, ~0ull);
    }
}

TEST_F(SceneResourceTest, EverySectionPointsIntoTheStream)
{
    const SGfxSceneImage image = WriteScene(FullScene());
    CGfxBytes longer = image.bytes;
    longer.insert(longer.end(), 100, 0xEE); // extra bytes are ignored
    CGSceneResource resource;
    CMemStream streams[kAssetVariantCount];
    m_bytes[0] = longer;
    // Load takes one stream per asset variant. Only the primary one is bound, so the scene has to
    // come from it alone.
    streams[kAssetVariantPrimary].Bind(m_bytes[0].data(), m_bytes[0].size(), true);
    ASSERT_EQ(resource.Load(streams), kOk);
    const SGSceneData& d = resource.GetData();

    ASSERT_EQ(d.lights.Count(), 2u);
    // The sections array counts from zero, so entry 3 is section 4, the lights. The elements start
    // 4 bytes in, after the count, and the equal address shows that they were not copied.
    EXPECT_EQ(reinterpret_cast<const u8*>(d.lights.Data()), m_bytes[0].data() + image.sections[3] + 4);
    // Reading a far byte of the second element also checks the element size: with a wrong stride
    // this would hit some other byte.
    EXPECT_EQ(d.lights[1].bytes[343], 11);
    EXPECT_EQ(d.volumetriclights[0].bytes[0], 20);
    EXPECT_EQ(d.records12.Count(), 3u);
    ASSERT_EQ(d.lightorder.Count(), 2u);
    EXPECT_EQ(d.lightorder[0].U32(0), 1u);
    EXPECT_EQ(d.volumeset.attached, 1u);
    EXPECT_EQ(d.gpuparticleeffects[1].bytes[159], 51);
    EXPECT_EQ(d.word0, 77u);
    EXPECT_EQ(d.boundsshape, 1u);
    EXPECT_EQ(d.materialfx[1].U64(0), 0x2222u);
    EXPECT_TRUE(Inside(d.shapedata.mem));
    ASSERT_EQ(d.locators.pointlist.list.Count(), 1u);
    EXPECT_EQ(d.locators.pointlist.list[0].y, 2.0f);
    EXPECT_EQ(d.locators.pointlist.namelookup.table[0].Identifier(), 0x51u);
    ASSERT_EQ(d.graph.roots.Count(), 1u);
    EXPECT_EQ(d.graph.roots[0].U32(0), 3u);
    ASSERT_EQ(d.groups.Count(), 2u);
    EXPECT_EQ(d.groups[0].key, 42u);
    ASSERT_EQ(d.groups[0].entries.Count(), 2u);
    ASSERT_EQ(d.groups[0].entries[0].indices.Count(), 3u);
    EXPECT_EQ(d.groups[0].entries[0].indices[2].U32(0), 5u);
    EXPECT_TRUE(Inside(d.groups[0].entries[0].indices.Data()));
    EXPECT_EQ(d.groups[0].entries[1].first, 6u);
    EXPECT_EQ(d.groups[0].items[0].bytes[47], 80);
    // The second group has no key of its own and reads as all ones, the same default that a group
    // without settings gives in the second-load test.
    EXPECT_EQ(d.groups[1].key, ~0ull);
    ASSERT_EQ(d.idlists.Count(), 3u);
    // An empty list sits between two others; the third still reads correctly, so a count of zero
    // takes no element bytes from the stream.
    EXPECT_EQ(d.idlists[1].Count(), 0u);
    EXPECT_EQ(d.idlists[2][0].U64(0), 4u);
    EXPECT_EQ(d.shadersets[1].U64(0), 0xB2u);
    EXPECT_EQ(d.symbol, 0xC0FFEEu);
    EXPECT_EQ(d.word1, 5u);
    EXPECT_EQ(d.word2, 6u);
    EXPECT_EQ(d.bounds[0], 8.0f);
    EXPECT_EQ(d.boundsword, 9u);
    EXPECT_EQ(d.cullcells.cells.Count(), 2u);
    EXPECT_EQ(d.cullcells.firstTableValue, 3u);
    EXPECT_EQ(d.cullcells.records[0].bytes[0], 120);
    EXPECT_EQ(d.linelights[0].bytes[103], 130);
    EXPECT_EQ(d.surfaceattribs8[1].Value(), 201u);
    EXPECT_EQ(d.texturedecals[1].bytes[0], 161);
    EXPECT_EQ(d.textures[2].U64(0), 0xD3u);
    EXPECT_EQ(d.cullboxes.GetNodeCount(), 5u) << "three leaves under two inner nodes";
    EXPECT_TRUE(d.cullboxes.IsBorrowed());
    EXPECT_TRUE(d.cullboxes.IsSound());
    EXPECT_EQ(d.cullboxes2.GetNodeCount(), 1u);
    EXPECT_EQ(d.lists.ids[3][1].U64(0), 13u);
    EXPECT_EQ(d.lists.records[1][0].bytes[23], 180);

    // d refers to the resource's own data, so the checks below see the effect of Unload directly.
    // The bounds shape returns to its "none" value rather than to 0, which would be a valid index.
    resource.Unload();
    EXPECT_EQ(d.lights.Count() + d.groups.Count() + d.cullboxes.GetNodeCount() + d.lists.ids[3].Count(), 0u);
    EXPECT_EQ(d.boundsshape, kSceneNoBoundsShape);
    EXPECT_EQ(d.locators.pointlist.list.Count(), 0u);
}

// A cut inside any section fails with the stream's error; what came before stays attached.
TEST_F(SceneResourceTest, ACutInsideASectionFailsAndKeepsTheEarlierSections)
{
    const SGfxSceneImage image = WriteScene(FullScene());
    // The cuts are spread over the format, and the checks below compare each cut with the place of
    // a few lists. The rays come before the first cut and so are complete in each case.
    for (u32 section : {4u, 8u, 15u, 16u, 17u, 19u, 21u, 27u, 28u, 34u, 38u, 40u})
    {
        SGSceneData data;
        const ErrCode code = data.Attach(Bind(CutInsideSection(image, section, 6)));
        // ReleaseError takes a pointer, so a copy is handed over and the constant stays as it was.
        // The message has to be checked before the release.
        ErrCode copy = code;
        EXPECT_TRUE(IsError(code, kCodeError, "Offset is past the end of the stream")) << "section " << section;
        ReleaseError(&copy);
        EXPECT_EQ(data.rays.triangles.size, FullScene().rays.triangles.size()) << section;
        // Lights are section 4: a cut there leaves none, a cut in section 8 or later leaves both.
        // In the same way a cut in 34 leaves the textures empty and a cut in 38 keeps all three.
        EXPECT_EQ(data.lights.Count(), section > 4 ? 2u : 0u) << section;
        EXPECT_EQ(data.materials.Count(), section > 22 ? 1u : 0u) << section;
        EXPECT_EQ(data.textures.Count(), section > 37 ? 3u : 0u) << "later sections stay empty, section " << section;
    }
}

// Nested lists and counted lists with counts far past the data fail before anything is allocated for them.
TEST_F(SceneResourceTest, HugeCountsFailWithoutAllocating)
{
    const SGfxSceneImage image = WriteScene(FullScene());
    // The nested lists, groups and id lists, fail with a message of their own, while the flat
    // lists fail with the stream's offset error.
    struct SCase
    {
        u32 section;
        const char* category;
        const char* message;
    } cases[] = {
        {19, kCodeError, "groups"},
        {21, kCodeError, "id lists"},
        {4, kCodeError, "Offset is past the end of the stream"},
        {34, kCodeError, "Offset is past the end of the stream"},
    };
    // The second count, 0x10000000, times an element size of 16 is 2^32, which is 0 in 32-bit
    // arithmetic. A size check done in 32 bits would let such a count through, whereas 0xFFFFFFFF
    // catches a missing check.
    for (const SCase& c : cases)
        for (u32 count : {0xFFFFFFFFu, 0x10000000u})
        {
            SGSceneData data;
            const ErrCode code = data.Attach(Bind(WithSectionCount(image, c.section, count)));
            ErrCode copy = code;
            EXPECT_TRUE(IsError(code, c.category, c.message)) << c.section << " " << count;
            ReleaseError(&copy);
        }
    // A group entry list: the first group's entry count sits after key, ids (4 + 16 bytes) and two words.
    CGfxBytes bytes = image.bytes;
    const u32 huge = 0xFFFFFFF0u;
    // Entry 18 is section 19 counted from zero. The way to the entry count is 4 for the group
    // count, 8 for the key, 4 for the id count, 16 for the ids and 8 for the two words, so 40
    // bytes in. The group count itself stays valid, so the error has to come from the inner list.
    std::memcpy(bytes.data() + image.sections[18] + 4 + 8 + 4 + 16 + 8, &huge, 4);
    SGSceneData data;
    ErrCode code = data.Attach(Bind(bytes));
    EXPECT_TRUE(IsError(code, kCodeError, "group entries"));
    ReleaseError(&code);
}

// A second Attach without Reset keeps nothing of the first stream, even where the second has empty sections.
TEST_F(SceneResourceTest, ASecondLoadKeepsNothingOfTheFirstStream)
{
    // One data object is attached twice, from different slots. The first bytes stay alive, so a
    // leftover list would still read as good data; only the counts and the null pointer below can
    // give it away.
    SGSceneData data;
    ASSERT_EQ(data.Attach(Bind(WriteScene(FullScene()).bytes, 0)), kOk);
    SGfxScene second;
    // Two groups without contents replace two filled ones. The group count is the same in both
    // scenes, so this also catches old entries kept inside reused group objects.
    second.groups.resize(2);
    second.textures = {0xE1};
    ASSERT_EQ(data.Attach(Bind(WriteScene(second).bytes, 1)), kOk);
    EXPECT_EQ(data.lights.Count(), 0u);
    EXPECT_EQ(data.shapedata.mem, nullptr);
    EXPECT_EQ(data.cullboxes.GetNodeCount(), 0u);
    EXPECT_EQ(data.locators.pointlist.namelookup.table.Count(), 0u);
    ASSERT_EQ(data.groups.Count(), 2u);
    EXPECT_EQ(data.groups[0].key, ~0ull);
    EXPECT_EQ(data.groups[0].entries.Count(), 0u);
    ASSERT_EQ(data.textures.Count(), 1u);
    // Slot 1 is the second stream: a count of 1 alone would not show which bytes the list points
    // into.
    EXPECT_TRUE(Inside(data.textures.Data(), 1));
}

// Packs a hit the way the lookup reads it: three 16-bit slots at bytes 0, 2 and 4, then two 8-bit
// slots at bytes 6 and 7. The wide slots index the wide table, the narrow ones the narrow table.
SSceneSurfaceKey Key(u16 w0, u16 w1, u16 w2, u8 n0, u8 n1)
{
    SSceneSurfaceKey key;
    std::memcpy(key.bytes, &w0, 2);
    std::memcpy(key.bytes + 2, &w1, 2);
    std::memcpy(key.bytes + 4, &w2, 2);
    key.bytes[6] = n0;
    key.bytes[7] = n1;
    return key;
}

// A lookup goes through the slots in order, wide before narrow, and returns the value of the first
// one whose table entry has the wanted key. In the third case slot 1 holds index 2, entry {0:102},
// and wins over index 0 with its 100 in the next slot. In the last case 3 and 0x7000 lie past the
// three wide entries and 9 past the two narrow ones, so the final slot gives 200.
TEST_F(SceneResourceTest, SurfaceAttributesByHitSlots)
{
    SGSceneData data;
    ASSERT_EQ(data.Attach(Bind(WriteScene(FullScene()).bytes)), kOk);
    // Tables: wide {0:100, 1:101, 0:102}, narrow {0:200, 2:201}.
    struct SCase
    {
        SSceneSurfaceKey hit;
        u32 key;
        // The expected result, with -1 for a hit in which no slot has an entry with the key.
        i64 value;
    } cases[] = {
        {Key(0xFFFF, 0xFFFF, 0xFFFF, 0xFF, 0xFF), 0, -1}, // a miss
        {Key(0, 0xFFFE, 0xFFFE, 0xFE, 0xFE), 0, 100},
        {Key(0xFFFE, 2, 0, 0xFE, 0xFE), 0, 102},     // first matching slot in order
        {Key(1, 0xFFFE, 0xFFFE, 0xFE, 0xFE), 0, -1}, // key 1 in that entry
        {Key(1, 0xFFFE, 0xFFFE, 0xFE, 0xFE), 1, 101},
        {Key(0xFFFE, 0xFFFE, 0xFFFE, 1, 0), 0, 200}, // narrow slots after wide ones
        {Key(0xFFFE, 0xFFFE, 0xFFFE, 1, 0xFE), 2, 201},
        {Key(3, 0x7000, 0xFFFE, 9, 0xFE), 0, -1}, // indices past the tables are skipped
        {Key(3, 0x7000, 0xFFFE, 9, 0), 0, 200},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(data.FindSurfaceAttribute(c.hit, c.key), c.value);
}

TEST_F(SceneResourceTest, ShapesOfTheSceneByIndexKindAndName)
{
    SGSceneData data;
    ASSERT_EQ(data.Attach(Bind(WriteScene(FullScene()).bytes)), kOk);
    const SShapeData list = data.GetShapeList();
    ASSERT_NE(list.data, nullptr);
    // The stored bounds index is 1 and names the box, so this is the way from a scene to its
    // bounds shape. The kind must match too: index 0 is a sphere and gives null when asked for as
    // a box.
    const u8* box = CShapeList::GetShape(list, data.boundsshape, kShapeKindBox);
    ASSERT_NE(box, nullptr);
    u64 joint = 0;
    f32 half[3];
    std::memcpy(&joint, box, 8);
    // Half extents start at byte 36 of the box record, so half[2] comes from byte 44. Copying the
    // bytes out avoids assumptions about how the record is aligned in the stream.
    std::memcpy(half, box + 36, 12);
    EXPECT_EQ(joint, 0x77u);
    EXPECT_EQ(half[2], 2.5f);
    EXPECT_EQ(CShapeList::GetShape(list, 2, kShapeKindBox), nullptr) << "index = count";
    EXPECT_EQ(CShapeList::GetShape(list, 0, kShapeKindBox), nullptr) << "a sphere asked as a box";
    EXPECT_NE(CShapeList::GetShape(list, 0, kShapeKindSphere), nullptr);
    // A name leads to an index, which GetShape then takes. Names are signed and unrelated to the
    // position: 9 is at index 1, -5 at index 0, and the unknown name 4 gives -1.
    EXPECT_EQ(CShapeList::FindShapeIndex(list, 9), 1);
    EXPECT_EQ(CShapeList::FindShapeIndex(list, -5), 0);
    EXPECT_EQ(CShapeList::FindShapeIndex(list, 4), -1);
}

TEST_F(SceneResourceTest, ShapeNamesWithTheTopBitSortFirst)
{
    // Read as signed, the three names order as top, -1, 5; read as unsigned, as 5, top, -1. If the
    // names are searched by order, search and writer must agree on the reading or some names are
    // missed. The expected results are positions in the list given to the writer: 5 at 0, top at
    // 1, -1 at 2.
    const i64 top = static_cast<i64>(0x8000000000000001ull);
    SGfxScene scene;
    scene.shapeData = WriteShapeData({{5, kShapeKindSphere, SphereShapeRecord(kCentre, 1)},
                                      {top, kShapeKindSphere, SphereShapeRecord(kCentre, 2)},
                                      {-1, kShapeKindSphere, SphereShapeRecord(kCentre, 3)}});
    SGSceneData data;
    ASSERT_EQ(data.Attach(Bind(WriteScene(scene).bytes)), kOk);
    const SShapeData list = data.GetShapeList();
    EXPECT_EQ(CShapeList::FindShapeIndex(list, top), 1);
    EXPECT_EQ(CShapeList::FindShapeIndex(list, -1), 2);
    EXPECT_EQ(CShapeList::FindShapeIndex(list, 5), 0);
}

TEST_F(SceneResourceTest, ShapeListsWithoutNamesOrWithOffsetsOutsideTheBlockFindNothing)
{
    using NInPlaceImages::DynArrayBlock;
    using NInPlaceImages::DynRootImage;
    // Three members: no name array.
    CGfxBytes refs(24, 0);
    // The shape references are the third member, and the names would be the fourth, which this
    // root lacks. A lookup by name must then give -1 rather than read past the members.
    const CGfxBytes threeMembers =
        DynRootImage({std::nullopt, DynRootImage({std::nullopt, std::nullopt, DynArrayBlock(24, 1, refs)})});
    // A reference whose body offset leads far past the block.
    CGfxBytes wild(24, 0);
    const i64 far = 1 << 20;
    std::memcpy(wild.data() + 8, &far, 8);
    // The kind is set to the one asked for below, so the kind check cannot be what rejects the
    // reference; only the offset of 1 << 20, far beyond this small block, is left to do so.
    wild[16] = kShapeKindBox;
    const CGfxBytes wildBody =
        DynRootImage({std::nullopt, DynRootImage({std::nullopt, std::nullopt, DynArrayBlock(24, 1, wild)})});
    for (const CGfxBytes* block : {&threeMembers, &wildBody})
    {
        SGfxScene scene;
        scene.shapeData = *block;
        SGSceneData data;
        ASSERT_EQ(data.Attach(Bind(WriteScene(scene).bytes)), kOk);
        EXPECT_EQ(CShapeList::FindShapeIndex(data.GetShapeList(), 0), -1);
        EXPECT_EQ(CShapeList::GetShape(data.GetShapeList(), 0, kShapeKindBox), nullptr);
    }
    // A root whose element table runs past the block gives no list at all.
    SGfxScene scene;
    scene.shapeData = {8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 16, 0};
    SGSceneData data;
    // Attach still succeeds, because a bad shape block is not an error of the scene. The damage
    // shows only in GetShapeList, whose null data a caller has to check before using the list.
    ASSERT_EQ(data.Attach(Bind(WriteScene(scene).bytes)), kOk);
    EXPECT_EQ(data.GetShapeList().data, nullptr);
}

TEST_F(SceneResourceTest, ShapeListDescriptors)
{
    const CShapeList::CDef* def = CShapeList::GetDef();
    // Two calls must give the same object, so a descriptor can be compared by its address.
    EXPECT_EQ(def, CShapeList::GetDef());
    EXPECT_EQ(def->kindSymbol, ZYR_SYM("DynamicStruct"));
    EXPECT_EQ(def->classSymbol, ZYR_SYM("CShapeList"));
    EXPECT_EQ(def->typeNameSymbol, ZYR_SYM("ShapeList"));
    EXPECT_EQ(def->GetParentDef()->classSymbol, ZYR_SYM("CDynStruct"));
    EXPECT_EQ(def->GetChildTypeCount(), 4u);
    // Child types are matched by position: the name array belongs at 3 and is refused at 2. Index
    // 4 is one past the four children and gives 0 instead of reading beyond them.
    EXPECT_EQ(def->MatchChildType(0, ZYR_SYM("SimpleShapeList")), 1);
    EXPECT_EQ(def->MatchChildType(3, ZYR_SYM("ShapeNameRefArray")), 1);
    EXPECT_EQ(def->MatchChildType(2, ZYR_SYM("ShapeNameRefArray")), 0);
    EXPECT_EQ(def->MatchChildType(4, ZYR_SYM("SimpleShapeList")), 0);
    // The same 24 bytes per reference that the hand-made blocks in the test above use.
    EXPECT_EQ(GetShapeRefArrayDef()->elementSize, 24u);
    EXPECT_EQ(GetShapeNameRefArrayDef()->elementTypeNameSymbol, ZYR_SYM("ShapeNameRef"));
    EXPECT_EQ(GetSplineRealArrayDef()->elementSize, 4u);
    EXPECT_EQ(GetSplineVectorArrayDef()->elementSize, 12u);
}
} // namespace
