// The decal renderer on the recording null device: batches, GPU records, lists emptied after the last viewport and
// the material's required permutations, over a "decal" material written by our tools.
#include "gs_asset_test_support.h"

#include "gs/decal_renderer.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/render_target_set.h"

#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Checks what the decal renderer hands to the device: how many instances each draw holds, what the
// GPU records contain and which textures the bindings point at. The fixture writes a "decal"
// material with one shader set per permutation key, and Create builds the renderer from it. After
// that a test queues decals, clears the recording, renders per viewport and reads the draws back
// through DrawnInstances or the records through BufferRecords.
SGfxShaderInput NamedInput(const char* name, u16 slot)
{
    SGfxShaderInput input;
    input.inputName = CSymbol64::HashString(name);
    input.textureAsset = CSymbol64::kEmpty;
    input.engineResource = 1;
    input.slot = slot;
    return input;
}

// The texture a kind overrides at pixel slot 0 (and "blendmap" at slot 1 for the blended kind); "decalbuffer" is
// slot 0 of the vertex stage and slot 2 of the pixel stage.
const char* const kKindTexture[kDecalKindCount] = {"heightmap", "heightmap", "scorchmap", "emissivemap"};

class DecalRendererTest : public CGraphicsAssetTest
{
protected:
    void TearDown() override
    {
        EXPECT_EQ(m_decals.Release(), kOk);
        CGraphicsAssetTest::TearDown();
    }

    // A "decal" material with a shader set for each key given.
    void AddDecalMaterial(const std::vector<u32>& keys)
    {
        SGfxMaterial material;
        for (u32 key : keys)
        {
            u32 kind = 0;
            // ORing the VR bit into both sides makes it drop out of the comparison, so 0x408 and
            // 0x100408 find the same kind. An unknown key ends at kDecalKindCount and gets
            // "heightmap" below.
            while (kind < kDecalKindCount && (kDecalPermutations[kind] | kDecalVrPermutation) != (key | kDecalVrPermutation))
                ++kind;
            SGfxShaderSet set;
            set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "decal_vs", "void main() {}", {{"POSITION", 0, 0}}, {});
            set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "decal_ps", "void main() {}", {}, {});
            set.hashes[0] = 300;
            set.hashes[4] = 400 + key;
            set.inputs[0] = {NamedInput("decalbuffer", 0)};
            // Each set names "blendmap" at slot 1, whichever kind it is for, so the decal buffer
            // stays at slot 2 throughout.
            set.inputs[4] = {NamedInput(kind < kDecalKindCount ? kKindTexture[kind] : "heightmap", 0),
                             NamedInput("blendmap", 1), NamedInput("decalbuffer", 2)};
            const std::string name = "decal_set" + std::to_string(key);
            CGfxBytes primary, gpu;
            WriteShaderSet(set, &primary, &gpu);
            m_table.Add(CGShaderSetResource::kTypeSymbol, AssetSym(name.c_str()), primary, gpu);
            // The material refers to the set by the hash of its name, so this must be the same
            // name the set was added under.
            material.permutations.emplace_back(key, CSymbol64::HashString(name.c_str()));
        }
        CGfxBytes primary;
        WriteMaterial(material, &primary);
        m_table.Add(CGMaterialResource::kTypeSymbol, AssetSym("decal"), primary);
    }
    void Create()
    {
        // The four keys the renderer needs with VR off; the creation test shows the failure
        // without 0x408.
        AddDecalMaterial({0x208, 0x408, 0x808, 0x1008});
        const ErrCode code = m_decals.Create(m_decalsPass, m_transparentsPass);
        ASSERT_EQ(code, kOk) << (Record(code) != nullptr ? Record(code)->GetMessage() : "");
    }
    static CMatrix44 Translation(f32 x)
    {
        CMatrix44 m{};
        m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
        m.m[12] = x;
        return m;
    }
    static SDecal Decal(IGsView* const* texture, u16 mask = 0xFFFF, f32 p1 = 1.0f, f32 p2 = 2.0f)
    {
        SDecal decal{};
        // parameter1 doubles as the x offset, so a decal can be recognised both in its record's
        // words and in its matrix.
        decal.matrix = Translation(p1);
        CMatrix44::Inverse(decal.matrix, &decal.inverse);
        // The struct holds the address of a view pointer, not the view itself, so that pointer
        // must still exist when the decal is rendered.
        decal.texture = texture;
        decal.parameter1 = p1;
        decal.parameter2 = p2;
        decal.viewportMask = mask;
        return decal;
    }
    // The instance counts of the indexed draws recorded since the last clear (each checked for 36 indices).
    std::vector<u32> DrawnInstances() const
    {
        std::vector<u32> counts;
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "DrawIndexedInstanced") == 0)
            {
                EXPECT_EQ(call.args[0], 36u);
                counts.push_back(static_cast<u32>(call.args[1]));
            }
        return counts;
    }
    // The records of the first decal buffer as the last batch left them.
    std::vector<SDecalGpuRecord> BufferRecords(u32 count)
    {
        const CGBuffer& buffer = FirstBuffer();
        // Relies on the null device handing back the old bytes on a discard map; a real device
        // leaves them undefined. A null result gives an empty vector, which is why callers check
        // the size first.
        auto* records = static_cast<const SDecalGpuRecord*>(buffer.MapDiscard());
        EXPECT_NE(records, nullptr);
        std::vector<SDecalGpuRecord> out(records, records + (records != nullptr ? count : 0));
        buffer.Unmap();
        return out;
    }
    // The buffer the bindings of kinds 1-3 read: the view their vertex decal-buffer slot was pointed at.
    const CGBuffer& FirstBuffer()
    {
        IGsView* const* slot = m_decals.GetBinding(kDecalHeightmap).GetVertexDraw().live[0];
        // live[0] holds the address of the srv member inside a CGBuffer, so stepping back by that
        // member's offset gives the buffer itself. This is valid only once the slot has been
        // pointed at a decal buffer.
        m_firstBuffer = reinterpret_cast<const CGBuffer*>(reinterpret_cast<const u8*>(slot) - offsetof(CGBuffer, srv));
        return *m_firstBuffer;
    }

    CGDecalRenderer m_decals;
    CGRenderTargetSet m_decalsPass;
    CGRenderTargetSet m_transparentsPass;
    const CGBuffer* m_firstBuffer = nullptr;
    // Stand-in views: the null device only records the addresses it is handed.
    IGsView* m_viewA = reinterpret_cast<IGsView*>(0x1000);
    IGsView* m_viewB = reinterpret_cast<IGsView*>(0x2000);
};

TEST_F(DecalRendererTest, BatchesBreakAtSixtyFourDecalsAndAtEveryTextureChange)
{
    Create();
    struct SCase
    {
        const char* name;
        std::vector<int> textures; // 0: A, 1: B per decal, in order
        std::vector<u32> draws;
    };
    // 130 is two full batches of 64 and a rest of 2.
    std::vector<int> many(130, 0);
    const SCase cases[] = {
        {"130 of one texture", many, {64, 64, 2}},
        {"A, B, A", {0, 1, 0}, {1, 1, 1}},
        {"A, A, B, B, B", {0, 0, 1, 1, 1}, {2, 3}},
        {"exactly 64", std::vector<int>(64, 1), {64}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A, B, A gives three draws, not two: decals keep the order they were added in and are not
        // sorted by texture.
        IGsView* const* slots[2] = {&m_viewA, &m_viewB};
        for (int t : c.textures)
            m_decals.AddScorchDecal(Decal(slots[t]));
        m_null.ClearCalls();
        m_decals.RenderDecals(GetDefaultRawInterface(), 0);
        EXPECT_EQ(DrawnInstances(), c.draws);
        EXPECT_EQ(m_decals.GetDecalCount(kDecalScorch), 0u) << "one viewport: emptied after it";
    }
}

TEST_F(DecalRendererTest, ADecalHiddenInTheViewportIsSkippedWithoutEndingItsBatch)
{
    Create();
    // Bit n of the mask shows the decal in viewport n, so the middle one is hidden in viewport 0.
    m_decals.AddHeightmapDecal(Decal(&m_viewA, 0x1, 10.0f));
    m_decals.AddHeightmapDecal(Decal(&m_viewB, 0x2, 20.0f)); // other texture, viewport 1 only
    m_decals.AddHeightmapDecal(Decal(&m_viewA, 0x1, 30.0f));
    m_null.ClearCalls();
    m_decals.RenderDecals(GetDefaultRawInterface(), 0);
    EXPECT_EQ(DrawnInstances(), std::vector<u32>{2});
    const std::vector<SDecalGpuRecord> records = BufferRecords(2);
    ASSERT_EQ(records.size(), 2u);
    f32 first = 0, second = 0;
    std::memcpy(&first, &records[0].words[0], 4);
    std::memcpy(&second, &records[1].words[0], 4);
    EXPECT_EQ(first, 10.0f);
    // The hidden decal leaves no gap: the second visible one is record 1.
    EXPECT_EQ(second, 30.0f);
    EXPECT_EQ(records[1].matrix.m[12], 30.0f);
}

TEST_F(DecalRendererTest, WithTwoViewportsTheListsEmptyOnlyAfterTheLastViewport)
{
    Create();
    SetViewportLayout(1);
    ASSERT_EQ(GetViewportCount(), 2u);
    m_decals.AddBlendedHeightmapDecal(Translation(1.0f), 1.0f, 2.0f, 3, &m_viewA, &m_viewB, 0xFFFF);
    m_decals.AddHeightmapDecal(Decal(&m_viewA));
    m_decals.AddScorchDecal(Decal(&m_viewA, 0x2));
    m_decals.AddEmissiveDecal(Decal(&m_viewA));

    m_null.ClearCalls();
    m_decals.RenderDecals(GetDefaultRawInterface(), 0);
    // The blended and the heightmap decal draw. The scorch decal has only bit 1 set, so its list
    // must stay filled for viewport 1.
    EXPECT_EQ(DrawnInstances(), (std::vector<u32>{1, 1}));
    EXPECT_EQ(m_decals.GetDecalCount(kDecalBlendedHeightmap), 1u);
    EXPECT_EQ(m_decals.GetDecalCount(kDecalScorch), 1u);
    m_null.ClearCalls();
    m_decals.RenderDecals(GetDefaultRawInterface(), 1);
    EXPECT_EQ(DrawnInstances(), (std::vector<u32>{1, 1, 1}));
    for (EGDecalKind kind : {kDecalBlendedHeightmap, kDecalHeightmap, kDecalScorch})
        EXPECT_EQ(m_decals.GetDecalCount(kind), 0u);
    EXPECT_EQ(m_decals.GetDecalCount(kDecalEmissive), 1u) << "drawn by the other pass";

    m_null.ClearCalls();
    m_decals.RenderEmissiveDecals(GetDefaultRawInterface(), 0);
    m_decals.RenderEmissiveDecals(GetDefaultRawInterface(), 1);
    EXPECT_EQ(DrawnInstances(), (std::vector<u32>{1, 1}));
    EXPECT_EQ(m_decals.GetDecalCount(kDecalEmissive), 0u);
}

// Calls MakeDecalGpuRecord directly, so no renderer or material is created.
TEST_F(DecalRendererTest, EachKindPlacesItsParametersInTheRecordWords)
{
    SDecalBlended blended{};
    blended.parameter = -7;
    blended.parameter1 = 0.25f;
    blended.parameter2 = 0.5f;
    SDecal decal{};
    decal.parameter1 = 0.25f;
    decal.parameter2 = 0.5f;
    // Gives a float's bit pattern, which is what the words hold; a plain cast would turn 0.25 into
    // 0.
    const auto bits = [](f32 v) {
        u32 b = 0;
        std::memcpy(&b, &v, 4);
        return b;
    };
    struct SCase
    {
        EGDecalKind kind;
        u32 words[4];
    };
    // The integer parameter is kept as its bits, so -7 is 0xFFFFFFF9. Heightmap and scorch records
    // carry a constant 1.0 between their parameters; the emissive record leaves word 0 at zero and
    // has the two the other way round, 0.5 before 0.25.
    const SCase cases[] = {
        {kDecalBlendedHeightmap, {static_cast<u32>(-7), bits(0.25f), bits(0.5f), 0}},
        {kDecalHeightmap, {bits(0.25f), bits(1.0f), bits(0.5f), 0}},
        {kDecalScorch, {bits(0.25f), bits(1.0f), bits(0.5f), 0}},
        {kDecalEmissive, {0, bits(0.5f), bits(0.25f), 0}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.kind);
        SDecalGpuRecord record;
        // Fills the record with junk, so a word that was not written cannot pass for the expected
        // 0.
        std::memset(&record, 0xAB, sizeof record);
        if (c.kind == kDecalBlendedHeightmap)
            MakeDecalGpuRecord(blended, &record);
        else
            MakeDecalGpuRecord(decal, c.kind, &record);
        for (u32 w = 0; w < 4; ++w)
            EXPECT_EQ(record.words[w], c.words[w]) << w;
    }
}

TEST_F(DecalRendererTest, TheBlendedDecalsInverseIsComputedOnAdd)
{
    Create();
    CMatrix44 m = Translation(3.0f);
    // The matrix scales x by 2 and then moves it by 3, so the inverse scales by 1/2 and moves by
    // -3/2: the 0.5 and -1.5 expected below.
    m.m[0] = 2.0f;
    m_decals.AddBlendedHeightmapDecal(m, 0.0f, 0.0f, 0, nullptr, nullptr, 0x1);
    m_null.ClearCalls();
    m_decals.RenderDecals(GetDefaultRawInterface(), 0);
    const std::vector<SDecalGpuRecord> records = BufferRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FLOAT_EQ(records[0].inverse.m[0], 0.5f);
    EXPECT_FLOAT_EQ(records[0].inverse.m[12], -1.5f);
}

TEST_F(DecalRendererTest, BatchesOverrideTheirTexturesAndANullTextureRestoresTheMaterials)
{
    Create();
    m_decals.AddBlendedHeightmapDecal(Translation(0.0f), 0, 0, 0, &m_viewA, &m_viewB, 1);
    m_decals.AddBlendedHeightmapDecal(Translation(0.0f), 0, 0, 0, nullptr, nullptr, 1);
    const CGPrecomputedDraw& pixel = m_decals.GetBinding(kDecalBlendedHeightmap).GetPixelDraw();
    m_null.ClearCalls();
    m_decals.RenderDecals(GetDefaultRawInterface(), 0);
    EXPECT_EQ(DrawnInstances(), (std::vector<u32>{1, 1}));
    // After the last batch (null textures) both slots are back to what preparation resolved.
    EXPECT_EQ(pixel.live[0], pixel.resolved[0]);
    EXPECT_EQ(pixel.live[1], pixel.resolved[1]);
    // Bits 0 and 1 stand for the heightmap and blendmap slots, bit 2 for the decal buffer at slot
    // 2.
    EXPECT_EQ(pixel.overrideMask & 0x3, 0u);
    EXPECT_NE(pixel.overrideMask & 0x4, 0u) << "the decal buffer stays overridden";
}

TEST_F(DecalRendererTest, EveryKindDrawnSetsItsBlendState)
{
    Create();
    m_decals.AddHeightmapDecal(Decal(&m_viewA));
    m_decals.AddEmissiveDecal(Decal(&m_viewA));
    m_null.ClearCalls();
    m_decals.RenderDecals(GetDefaultRawInterface(), 0);
    m_decals.RenderEmissiveDecals(GetDefaultRawInterface(), 0);
    std::vector<u64> blends;
    for (const SGsCall& call : m_null.Calls())
        if (std::strcmp(call.name, "OMSetBlendState") == 0)
            blends.push_back(call.args[0]);
    ASSERT_EQ(blends.size(), 4u) << "a blend state per kind drawn";
    for (u64 blend : blends)
        EXPECT_NE(blend, 0u) << "the kind's own state, not the device default";
}

TEST_F(DecalRendererTest, CreationFailsOnAMissingPermutationOrSlot)
{
    struct SCase
    {
        const char* name;
        std::vector<u32> keys;
        bool vr;
        const char* message;
    };
    const SCase cases[] = {
        {"no 0x408", {0x208, 0x808, 0x1008}, false, "Decal material doesn't have the required permutation"},
        {"VR wants the VR keys", {0x208, 0x408, 0x808, 0x1008}, true,
         "Decal material doesn't have the required permutation"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case writes its material under the same name, so the one from the case before must
        // go first.
        m_table.ReleaseAll();
        AddDecalMaterial(c.keys);
        // Set before Create, which picks the keys it demands by it: the second case has all four
        // plain keys and still fails.
        GetRenderSettings().preset.vr = c.vr ? 1 : 0;
        ErrCode code = m_decals.Create(m_decalsPass, m_transparentsPass);
        ASSERT_NE(code, kOk);
        ASSERT_NE(Record(code), nullptr);
        EXPECT_STREQ(Record(code)->GetMessage(), c.message);
        // Released only now, as the message is read from the error's record.
        ReleaseError(&code);
        GetRenderSettings().preset.vr = 0;
        // Nothing draws from a half-made renderer.
        m_decals.AddHeightmapDecal(Decal(&m_viewA));
        m_null.ClearCalls();
        m_decals.RenderDecals(GetDefaultRawInterface(), 0);
        EXPECT_TRUE(DrawnInstances().empty());
        EXPECT_EQ(m_decals.Release(), kOk);
    }
    // With the VR keys present creation succeeds in VR.
    m_table.ReleaseAll();
    AddDecalMaterial({0x100208, 0x100408, 0x100808, 0x101008});
    GetRenderSettings().preset.vr = 1;
    EXPECT_EQ(m_decals.Create(m_decalsPass, m_transparentsPass), kOk);
    // The setting is reached through a global accessor, so it is put back to off before the test
    // ends.
    GetRenderSettings().preset.vr = 0;
}
} // namespace
} // namespace NZyrEngine
