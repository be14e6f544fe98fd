// Draw data sets and meshes over materials and shader sets written by our tools; bindings are recorded by a fake
// builder (or prepared for real where a binding's inputs are the behaviour).
#include "gs_asset_test_support.h"

#include "gs/draw_data_set.h"
#include "gs/draw_lists.h"
#include "gs/dynamic_instance_offsets.h"
#include "gs/material.h"
#include "gs/mesh.h"
#include "gs/mesh_list_resource.h"
#include "gs/render_settings.h"
#include "gs/render_work_records.h"
#include "gs/instance_resources.h"
#include "gs/shader_set_instance.h"
#include "gs/static_mesh_entry.h"
#include "gs/symbol_text.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Assets are registered under a class symbol together with a name symbol, so the two writers in
// the fixture must use the class that matches the file they produce.
const CSymbol64 kSetClass = CGShaderSetResource::kTypeSymbol;
const CSymbol64 kMatClass = CGMaterialResource::kTypeSymbol;

// What the fake builder saw of each binding it built.
struct SBuilt
{
    // The address tells which binding of a set was built; tests compare it with the main binding's
    // address.
    CGDrawBinding* binding;
    CGMaterial* material;
    // Copied from the packet's flags, which at this point hold the permutation key the binding was
    // built for, such as 0x80000 for an opaque prepass.
    u32 key;
    u8 blend;
    u8 prepass;
    u8 vr;
    u32 blendState;
};
// Holds the bindings in build order. It is global because the builder hook is a plain function
// pointer with no context argument, so SetUp and the looping tests have to clear it themselves.
std::vector<SBuilt> g_built;
ErrCode RecordBinding(CGDrawBinding* binding, const CGDrawPacket& packet)
{
    // Nothing is written to the binding itself, so tests that read live resource pointers must
    // first put the real builder back with SetDrawBindingBuilder(nullptr).
    g_built.push_back({binding, packet.material, packet.flags, packet.materialBlend, packet.prepass,
                       packet.doubleInstances, packet.pipeline.blendState});
    return kOk;
}

SGfxShaderInput Input(const char* name, u16 slot)
{
    // The name is stored as a hash, and the slot is the index at which tests later look in the
    // live table of a precomputed draw.
    SGfxShaderInput input;
    input.inputName = CSymbol64::HashString(name);
    input.textureAsset = CSymbol64::kEmpty;
    input.slot = slot;
    return input;
}

// Installs the fake builder, fixed render settings and five default materials around each test.
// The hook, the settings and the defaults are global state, so TearDown has to undo all three or
// the next test would inherit them.
class DrawDataSetTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        g_built.clear();
        SetDrawBindingBuilder(&RecordBinding);
        // The prepass is on, with vr and ambient occlusion off, as the baseline. Tests that change
        // these values rely on TearDown to reset the whole settings object.
        GetRenderSettings().preset.prepass = 1;
        GetRenderSettings().preset.vr = 0;
        GetRenderSettings().preset.ambientOcclusion = 0;
        AddShaderSet("sets/any", {}, {});
        // The key lists decide which lookups succeed. The depth material has 0x8, 0x108, 0x2000008
        // and 0x4008 but not 0x100008, which the skydome test uses to provoke a
        // missing-permutation error.
        AddMaterial("depth", 1, 0, {0x8, 0x108, 0x2000008, 0x8 | 0x4000});
        AddMaterial("opaque-prepass", 1, 0, {0x8, 0x80000, 0x2080000});
        AddMaterial("transparent-prepass", 1, 0, {0x8});
        AddMaterial("altfx", 1, 0, {0x8});
        AddMaterial("velocity", 1, 0, {0x8});
        for (const char* name : {"depth", "opaque-prepass", "transparent-prepass", "altfx", "velocity"})
            ASSERT_EQ(m_defaults[name].LoadAndActivate(Sym("materials/", name)), kOk);
        // The initializer goes by position: depth, opaque prepass, transparent prepass, alternate
        // effects, velocity. The pointers stay valid because a std::map does not move its elements
        // when others are inserted.
        SetDrawDefaultMaterials({&m_defaults["depth"], &m_defaults["opaque-prepass"],
                                 &m_defaults["transparent-prepass"], &m_defaults["altfx"], &m_defaults["velocity"]});
    }
    // The hook and the default pointers are cleared before the materials they refer to are
    // unloaded. The raw pointers in m_loaded point into m_owned, so the owners are destroyed after
    // the unload loop has run.
    void TearDown() override
    {
        SetDrawBindingBuilder(nullptr);
        SetDrawDefaultMaterials({});
        for (CGMaterial* m : m_loaded)
            EXPECT_EQ(m->DeactivateAndUnload(), kOk);
        for (auto& entry : m_defaults)
            EXPECT_EQ(entry.second.DeactivateAndUnload(), kOk);
        m_owned.clear();
        GetRenderSettings() = SRenderSettings{};
        CGraphicsAssetTest::TearDown();
    }
    static CSymbol64 Sym(const char* prefix, const char* name)
    {
        return AssetSym((std::string(prefix) + name).c_str());
    }

    // A shader set of our textured-mesh stages with inputs on the vertex and pixel stages.
    void AddShaderSet(const char* name, std::vector<SGfxShaderInput> vertexInputs,
                      std::vector<SGfxShaderInput> pixelInputs, u32 key = 0)
    {
        SGfxShaderSet set = TexturedMeshShaderSet(200);
        // Index 0 is the vertex stage and index 4 the pixel stage; the other stages keep what
        // TexturedMeshShaderSet gave them.
        set.inputs[0] = std::move(vertexInputs);
        set.inputs[4] = std::move(pixelInputs);
        set.permutationKey = key;
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        m_table.Add(kSetClass, AssetSym(name), primary, gpu);
    }
    // Writes a material whose permutation keys all lead to the same shader set, so a test chooses
    // which lookups succeed purely through the key list. The material is only registered here; the
    // caller loads it.
    void AddMaterial(const char* name, u16 type, u32 flags, std::vector<u32> keys, const char* set = "sets/any",
                     f32 drawDistance = 0.0f)
    {
        SGfxMaterial material;
        material.type = type;
        material.flags = flags;
        // A fixed non-zero value, so that a blending draw can be seen to take its blend state from
        // the material.
        material.blendMode = 7;
        // The distance goes into the shadow fade field, and it is this value that a data set
        // compares with when it drops far draws.
        material.shadowFadeDistance = drawDistance;
        for (u32 key : keys)
            material.permutations.push_back({key, CSymbol64::HashString(set)});
        CGfxBytes primary;
        WriteMaterial(material, &primary);
        m_table.Add(kMatClass, Sym("materials/", name), primary);
    }
    // Loads a material of the type and flags (permutation 0 its main one) into a packet.
    CGDrawPacket Packet(u16 type, u32 flags = 0, f32 drawDistance = 0.0f, const char* set = "sets/any")
    {
        // The number of materials already owned makes the name unique, so the first packet of a
        // test uses "m0". The error text in the deferred test depends on that.
        const std::string name = "m" + std::to_string(m_owned.size());
        AddMaterial(name.c_str(), type, flags, {0}, set, drawDistance);
        // Each material is allocated separately because packets and m_loaded keep its address
        // while this vector grows.
        m_owned.push_back(std::make_unique<CGMaterial>());
        CGMaterial* material = m_owned.back().get();
        EXPECT_EQ(material->LoadAndActivate(Sym("materials/", name.c_str())), kOk);
        m_loaded.push_back(material);
        CGDrawPacket packet;
        packet.material = material;
        packet.shaderSet = material->FindPermutation(0);
        packet.inputs[0].counts[0] = 3;
        return packet;
    }
    // Gives the text of an error for failure output, and an empty string when the code is not
    // positive or has no record.
    std::string Message(ErrCode code)
    {
        return code > 0 && Record(code) != nullptr ? std::string(Record(code)->GetMessage()) : std::string();
    }

    std::map<std::string, CGMaterial> m_defaults;
    std::vector<std::unique_ptr<CGMaterial>> m_owned;
    std::vector<CGMaterial*> m_loaded;
};

TEST_F(DrawDataSetTest, DeferredOpaqueMaySetUpOnlyWithoutMainDrawsAndThenGetsOnlyTheDepthBinding)
{
    CGDrawDataSet set;
    SGDrawDataSetDesc desc;
    // Type 0 is refused while main draws are still wanted. The same type is accepted further down
    // once noMainDraws is set.
    ErrCode code = set.Setup(Packet(0, kMaterialFlagCastsShadows | 0x200), desc);
    char name[24];
    const std::string expected = std::string("Only main pass material types are supported for meshes, cannot use "
                                             "material ") +
                                 SymbolText(Sym("materials/", "m0"), name) + " on a mesh";
    EXPECT_TRUE(IsError(code, kCodeError, expected.c_str())) << Message(code);
    ReleaseError(&code);

    CGDrawDataSet depthOnly;
    desc.noMainDraws = 1;
    desc.castsShadows = 1;
    // Alternate effects are asked for here and flag 0x200 is on the material, yet one binding is
    // expected: without main draws, only the depth binding remains.
    desc.alternateEffects = 1;
    ASSERT_EQ(depthOnly.Setup(Packet(0, kMaterialFlagCastsShadows | 0x200), desc), kOk);
    EXPECT_EQ(depthOnly.GetFlags(), kDrawSetDepthOnly | kDrawSetNoMainDraws);
    EXPECT_EQ(depthOnly.GetExtraCount(), 1u);
    EXPECT_FALSE(depthOnly.IsMainInUse());
    EXPECT_EQ(depthOnly.GetDepthOnlyList(), 37u);
    EXPECT_EQ(depthOnly.GetCascadeList(), 30u);
    ASSERT_EQ(g_built.size(), 1u);
    EXPECT_EQ(g_built[0].material, &m_defaults["depth"]);
}

TEST_F(DrawDataSetTest, MainListsAndBlendingFollowTheMaterialType)
{
    // Each row pairs a material type with its main list and whether it blends. Type 4, for
    // example, goes to list 8 with blending on and also gets a prepass, while type 2 shares that
    // list and gets none.
    const struct
    {
        u16 type;
        u16 list;
        u8 blend;
    } cases[] = {{1, 6, 0}, {2, 8, 1}, {3, 12, 1}, {4, 8, 1}, {9, 7, 0}, {10, 4, 0},
                 {11, 14, 0}, {12, 7, 0}, {13, 15, 0}, {16, 17, 1}};
    for (const auto& c : cases)
    {
        g_built.clear();
        CGDrawDataSet set;
        ASSERT_EQ(set.Setup(Packet(c.type), SGDrawDataSetDesc{}), kOk) << c.type;
        EXPECT_EQ(set.GetMainList(), c.list) << c.type;
        ASSERT_FALSE(g_built.empty());
        // The main binding has to be the first one built, which is why index 0 can be read for the
        // blend checks that follow.
        EXPECT_EQ(g_built[0].binding, &set.GetMainBinding());
        EXPECT_EQ(g_built[0].blend, c.blend) << c.type;
        if (c.blend != 0)
        {
            EXPECT_EQ(g_built[0].blendState, 7u) << "the material's state value";
        }
        // Prepass-capable types get a prepass binding with the renderer's prepass on.
        const bool prepass = c.type == 1 || c.type == 4 || c.type == 9 || c.type == 12;
        EXPECT_EQ((set.GetFlags() & kDrawSetPrepass) != 0, prepass) << c.type;
    }
}

TEST_F(DrawDataSetTest, SkydomePrepassBuiltDirectlyLooksUpItsOwnKeys)
{
    // With the prepass on from SetUp, enabling ambient occlusion is enough to switch on the
    // alternate-effects mode.
    GetRenderSettings().preset.ambientOcclusion = 1;
    ASSERT_TRUE(IsAltFXEnabled());
    CGDrawDataSet set;
    const CGDrawPacket packet = Packet(13);
    CGDrawBinding first, second;
    // The last argument picks the second prepass variant, which adds 0x2000000 to the key: 0x80000
    // becomes 0x2080000. Both keys exist on the opaque prepass material.
    ASSERT_EQ(set.BuildPrepassBinding(&first, packet, SGDrawDataSetDesc{}, false), kOk);
    ASSERT_EQ(set.BuildPrepassBinding(&second, packet, SGDrawDataSetDesc{}, true), kOk);
    ASSERT_EQ(g_built.size(), 2u);
    EXPECT_EQ(g_built[0].material, &m_defaults["opaque-prepass"]);
    EXPECT_EQ(g_built[0].key, 0x80000u);
    EXPECT_EQ(g_built[0].prepass, 1);
    EXPECT_EQ(g_built[1].key, 0x2080000u);

    // Without the alternate-effects mode the prepass is a depth draw; a missing key names the material kind.
    GetRenderSettings().preset.ambientOcclusion = 0;
    // With vr on, the key asked for is 0x100008, which the depth material was not given in SetUp,
    // so the lookup must fail with that number in the message.
    GetRenderSettings().preset.vr = 1;
    CGDrawBinding third;
    ErrCode code = set.BuildPrepassBinding(&third, Packet(1), SGDrawDataSetDesc{}, false);
    EXPECT_TRUE(IsError(code, kCodeError, "Depth-only material doesn't have permutation 00100008")) << Message(code);
    ReleaseError(&code);
}

TEST_F(DrawDataSetTest, MissingPermutationsAreCodeErrorsNamingTheKey)
{
    const struct
    {
        u32 flags;
        u8 alternateEffects;
        u8 aoMode;
        const char* defaults; // the default material made to lack its key
        const char* message;
    } cases[] = {
        {0, 0, 1, "opaque-prepass", "Prepass material doesn't have permutation 00000008"},
        {0x200, 0, 0, "velocity", "Alt FX material doesn't have permutation 00000008"},
        {0, 1, 0, "altfx", "Alt FX material doesn't have permutation 00000008"},
        {kMaterialFlagCastsShadows, 0, 0, "depth", "Depth-only material doesn't have permutation 00000008"},
    };
    for (const auto& c : cases)
    {
        GetRenderSettings().preset.ambientOcclusion = c.aoMode;
        // The single key 0x1234 matches none of the lookups in the table, so whichever default
        // this material replaces is bound to lack its permutation.
        AddMaterial("bare", 1, 0, {0x1234});
        CGMaterial bare;
        ASSERT_EQ(bare.LoadAndActivate(Sym("materials/", "bare")), kOk);
        SGDrawDefaultMaterials defaults = GetDrawDefaultMaterials();
        // A copy with one slot exchanged is installed, and the untouched copy is kept so that the
        // good defaults can be put back at the end of the pass.
        SGDrawDefaultMaterials lacking = defaults;
        CGMaterial** slot = std::string(c.defaults) == "opaque-prepass" ? &lacking.opaquePrepass
                            : std::string(c.defaults) == "velocity"    ? &lacking.velocity
                            : std::string(c.defaults) == "altfx"       ? &lacking.alternateEffects
                                                                       : &lacking.depth;
        *slot = &bare;
        SetDrawDefaultMaterials(lacking);
        CGDrawDataSet set;
        SGDrawDataSetDesc desc;
        desc.alternateEffects = c.alternateEffects;
        desc.castsShadows = 1;
        // The prepass is on for the first row alone. In the other rows it stays off, so that the
        // error comes from the velocity, alternate-effects or caster binding and not from a
        // prepass lookup. The caster row needs this most, since it shares the depth material with
        // the plain prepass.
        GetRenderSettings().preset.prepass = c.aoMode;
        ErrCode code = set.Setup(Packet(1, c.flags), desc);
        EXPECT_TRUE(IsError(code, kCodeError, c.message)) << c.defaults << ": " << Message(code);
        ReleaseError(&code);
        // A set whose Setup failed must still release without error, whatever it had built before
        // the failure.
        EXPECT_EQ(set.Release(), kOk);
        // The defaults are restored before the replacement is unloaded, because the installed
        // struct still holds its address.
        SetDrawDefaultMaterials(defaults);
        EXPECT_EQ(bare.DeactivateAndUnload(), kOk);
        GetRenderSettings().preset.prepass = 1;
    }
}

TEST_F(DrawDataSetTest, ShadowCastersGetTheCascadeMaskOfTheirType)
{
    // Both the material flag and the set-up option ask for shadows in every row. Type 16 takes the
    // same mask as type 4 but gets no depth-only binding.
    const struct
    {
        u16 type;
        u8 mask;
        bool depthOnly;
    } cases[] = {{1, 1, true}, {9, 2, true}, {4, 4, true}, {16, 4, false}};
    for (const auto& c : cases)
    {
        CGDrawDataSet set;
        SGDrawDataSetDesc desc;
        desc.castsShadows = 1;
        ASSERT_EQ(set.Setup(Packet(c.type, kMaterialFlagCastsShadows), desc), kOk) << c.type;
        EXPECT_EQ(set.GetCascadeMask(), c.mask) << c.type;
        EXPECT_EQ((set.GetFlags() & kDrawSetDepthOnly) != 0, c.depthOnly) << c.type;
    }
}

TEST_F(DrawDataSetTest, TwoPrepassBindingsSplitTheInstanceCount)
{
    CGDrawDataSet set;
    SGDrawDataSetDesc desc;
    desc.secondPrepass = 1;
    ASSERT_EQ(set.Setup(Packet(1), desc), kOk);
    ASSERT_NE(set.GetSecondPrepassIndex(), kDrawSetNoBinding);
    // The second argument is the part for the second prepass binding. Of 10 instances it takes 3,
    // the first prepass binding draws the remaining 7, and the main binding keeps all 10.
    set.SetInstanceCount(10, 3);
    EXPECT_EQ(set.GetMainBinding().GetInstanceCount(0, -1), 10u);
    EXPECT_EQ(set.GetExtra(set.GetPrepassIndex())->GetInstanceCount(0, -1), 7u);
    EXPECT_EQ(set.GetExtra(set.GetSecondPrepassIndex())->GetInstanceCount(0, -1), 3u);
}

TEST_F(DrawDataSetTest, PassesAndShadowsHonourTheDrawDistanceAndTheCascadeMask)
{
    // A limit of 50 drops the calls made at distance 60, while 0 means no limit and lets them
    // through.
    for (const f32 distance : {50.0f, 0.0f})
    {
        CGDrawDataSet set;
        SGDrawDataSetDesc desc;
        desc.castsShadows = 1;
        // Type 9 has cascade mask 2, so view mask 0x2 meets it in the first call and 0x3 meets it
        // in the second.
        ASSERT_EQ(set.Setup(Packet(9, kMaterialFlagCastsShadows, distance), desc), kOk);
        CGDrawCollector queue;
        set.QueuePass(&queue, 5, 0x2, 60.0f);
        set.QueueShadowCaster(&queue, 0x3, 9, 60.0f, 1);
        set.QueuePass(&queue, 5, 0x1, 10.0f); // cascade mask 2 does not meet view bit 1
        if (distance == 50.0f)
            EXPECT_EQ(queue.entries.Count(), 0u);
        else
        {
            ASSERT_EQ(queue.entries.Count(), 2u);
            EXPECT_EQ(queue.entries[0].bucket, 37u);
            EXPECT_EQ(queue.entries[0].viewMask, 0xFFFFu);
            EXPECT_EQ(queue.entries[1].bucket, 33u) << "the second set turns list 30 into 33";
        }
        // A set-up value other than -1 replaces the material's distance.
        CGDrawDataSet overridden;
        // The set-up value wins whether the material's own distance is 50 or 0, so both passes of
        // the loop must report 100.
        desc.drawDistance = 100.0f;
        ASSERT_EQ(overridden.Setup(Packet(9, kMaterialFlagCastsShadows, distance), desc), kOk);
        EXPECT_EQ(overridden.GetDrawDistance(), 100.0f);
    }
}

TEST_F(DrawDataSetTest, MainQueueingPutsEachBindingInItsList)
{
    CGDrawDataSet set;
    SGDrawDataSetDesc desc;
    // This option and material flag 0x200 each add a binding of their own, which with the main and
    // prepass bindings makes the four entries expected below.
    desc.alternateEffects = 1;
    desc.queueOrder = 3;
    desc.sortValue = 2.5f;
    ASSERT_EQ(set.Setup(Packet(1, 0x200), desc), kOk);
    CGDrawCollector queue;
    set.QueueMain(&queue, 0x5, CVector3{1, 2, 3});
    ASSERT_EQ(queue.entries.Count(), 4u);
    const u16 lists[] = {6, 0, 5, 16};
    for (u32 i = 0; i < 4; ++i)
    {
        EXPECT_EQ(queue.entries[i].bucket, lists[i]);
        EXPECT_EQ(queue.entries[i].viewMask, 0x5u);
    }
    EXPECT_EQ(queue.entries[0].priority, 3);
    // The four entries produce a single sphere, with the desc's sort value 2.5 as its radius. The
    // queue order becomes the entry's priority.
    ASSERT_EQ(queue.spheres.Count(), 1u);
    EXPECT_EQ(queue.spheres[0].radius, 2.5f);

    CGDrawDataSet none;
    desc.noMainDraws = 1;
    ASSERT_EQ(none.Setup(Packet(1), desc), kOk);
    none.QueueMainUnsorted(&queue, 0x1);
    // Still the four entries from the first set: one set up without main draws adds nothing.
    EXPECT_EQ(queue.entries.Count(), 4u);
}

// Real bindings: the same irradiance twice binds once unless forced.
TEST_F(DrawDataSetTest, SameResourceBlockBindsOnceUnlessForced)
{
    SetDrawBindingBuilder(nullptr);
    std::vector<SGfxShaderInput> pixel;
    const char* names[] = {"k_irradiance_0", "k_irradiance_1", "k_irradiance_2", "k_irradiance_3",
                           "k_irradiance_4", "k_irradiance_5", "k_irradiance_6", "k_irradiance_7",
                           "k_irradiance_8", "k_shadow_irradiance"};
    // The slot follows the position in the name list, which puts the shadow irradiance at slot 9.
    for (u16 i = 0; i < 10; ++i)
        pixel.push_back(Input(names[i], i));
    AddShaderSet("sets/lit", {}, pixel);
    CGDrawDataSet set;
    GetRenderSettings().preset.prepass = 0;
    ASSERT_EQ(set.Setup(Packet(1, 0, 0.0f, "sets/lit"), SGDrawDataSetDesc{}), kOk);
    ASSERT_TRUE(set.IsMainInUse());
    // The views can all be null because the live table stores the address of an array element, and
    // the checks compare that address, not the view behind it.
    IGsView* views[10] = {};
    const CGPrecomputedDraw& draw = set.GetMainBinding().GetPixelDraw();
    set.SetIrradiance(views, false);
    EXPECT_EQ(draw.live[9], &views[9]);
    // Overwrites slot 9 behind the set's back. If the next call really bound again, the slot would
    // point at views[9] once more; because the data pointer is unchanged the call is skipped, and
    // only the forced call restores it.
    set.GetMainBinding().SetTextureOverride(nullptr, 9, kBindingStagePixel);
    set.SetIrradiance(views, false);
    EXPECT_NE(draw.live[9], &views[9]) << "the same data is not bound again";
    set.SetIrradiance(views, true);
    EXPECT_EQ(draw.live[9], &views[9]);
    EXPECT_EQ(set.Release(), kOk);
}

// A blend-shape set that records the weights it is sent.
struct SFakeBlendShapes : IGBlendShapeSet
{
    // Left null on purpose: the mesh binds the address of this member, which the morph test
    // compares with the live vertex slot.
    IGsView* output = nullptr;
    std::vector<std::pair<f32, u32>> uploaded;
    IGsView* const* GetOutputView() const override { return &output; }
    void UploadWeights(const f32* weights, const u32* indices, u32 count) override
    {
        // Cleared first so that the list shows the latest upload and not a running total.
        uploaded.clear();
        for (u32 i = 0; i < count; ++i)
            uploaded.emplace_back(weights[i], indices[i]);
    }
};
u32 g_blendShapeSetsMade = 0;
// Ignores the sizes and buffers it is given. The counter lets a test tell that a mesh without
// morphs never asked for a set.
IGBlendShapeSet* MakeFakeBlendShapes(u32, u32, const CGBuffer&, const CGBuffer&)
{
    ++g_blendShapeSetsMade;
    return new SFakeBlendShapes;
}

// Adds a written mesh list, its materials and one shader set to the data set fixture. Build fills
// m_desc, which holds pointers into this fixture, and the test then calls Setup on m_mesh itself.
class MeshTest : public DrawDataSetTest
{
protected:
    void SetUp() override
    {
        DrawDataSetTest::SetUp();
        g_blendShapeSetsMade = 0;
        SetBlendShapeSetFactory(&MakeFakeBlendShapes);
    }
    // The mesh goes first because its bindings refer to the materials, the shader set and the mesh
    // list, which are let go after it. The base class comes last, since it takes down what the
    // assets were loaded from.
    void TearDown() override
    {
        SetBlendShapeSetFactory(nullptr);
        EXPECT_EQ(m_mesh.Release(), kOk);
        // Null when a derived fixture never calls Build, as with the static entry tests.
        if (m_materials != nullptr)
        {
            for (u32 i = 0; i < m_materialCount; ++i)
                EXPECT_EQ(m_materials[i].DeactivateAndUnload(), kOk);
        }
        EXPECT_EQ(m_set.DeactivateAndUnload(), kOk);
        m_list.reset();
        DrawDataSetTest::TearDown();
    }
    // A mesh list of one mesh over the sub-meshes, its morph streams when morphs is set, the materials (type,
    // flags) indexed by the sub-meshes, and the shader set "set" (with or without the blend-shape input).
    void Build(const SGfxMesh& mesh, const std::vector<SGfxSubMesh>& subs, std::vector<std::pair<u16, u32>> materials,
               const char* set = "sets/any")
    {
        SGfxMeshData data;
        SGfxVertexStream stream;
        stream.layout = {{0, 8, 3, 0}, {4, 8, 2, 0}}; // what the textured-mesh vertex stage reads
        // Four zeroed vertices of 20 bytes each, enough for the indices 0 to 3 used below.
        stream.vertices.assign(4 * 20, 0);
        data.vertexStreams.push_back(stream);
        data.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
        // A stream index of ~0u marks a mesh without morphs; in that case no morph streams are
        // written.
        if (mesh.morphStream != ~0u)
        {
            data.morphStreams.push_back(stream);
            data.morphIndexStreams.push_back({4, CGfxBytes(16, 0)});
        }
        data.meshes = {mesh};
        // The count is taken from the list passed in, so callers can leave it unset in their mesh.
        data.meshes[0].subMeshCount = static_cast<u32>(subs.size());
        data.subMeshRecords = subs;
        m_list = std::make_unique<SLoadedAsset<CGMeshListResource>>();
        WriteMeshList(data, &m_list->primary, &m_list->gpu);
        ASSERT_EQ(m_list->Load(), kOk);
        m_materialCount = static_cast<u32>(materials.size());
        // One contiguous array, because the desc takes a base pointer and a count and sub-meshes
        // pick their material by index.
        m_materials = std::make_unique<CGMaterial[]>(materials.size());
        for (u32 i = 0; i < materials.size(); ++i)
        {
            const std::string name = "mesh" + std::to_string(i);
            AddMaterial(name.c_str(), materials[i].first, materials[i].second, {0});
            ASSERT_EQ(m_materials[i].LoadAndActivate(Sym("materials/", name.c_str())), kOk);
        }
        ASSERT_EQ(m_set.LoadAndActivate(AssetSym(set)), kOk);
        m_desc.meshList = &m_list->resource;
        m_desc.materials = m_materials.get();
        m_desc.materialCount = m_materialCount;
        m_desc.shaderSets = &m_set;
        m_desc.shaderSetCount = 1;
    }

    std::unique_ptr<SLoadedAsset<CGMeshListResource>> m_list;
    std::unique_ptr<CGMaterial[]> m_materials;
    u32 m_materialCount = 0;
    CGShaderSetInstance m_set;
    SGMeshSetupDesc m_desc;
    CGMesh m_mesh;
};

TEST_F(MeshTest, AMeshWithoutMorphsMakesNoBlendShapesAndSkipsTheMorphCheck)
{
    Build(SGfxMesh{}, {SGfxSubMesh{}, SGfxSubMesh{}}, {{1, 0}});
    ASSERT_EQ(m_mesh.Setup(m_desc), kOk);
    // There is one data set per sub-mesh, even though both use the same material.
    EXPECT_EQ(m_mesh.GetSetCount(), 2u);
    EXPECT_EQ(m_mesh.GetBlendShapes(), nullptr);
    EXPECT_EQ(g_blendShapeSetsMade, 0u);
    m_mesh.UploadBlendWeights(); // nothing to send
}

TEST_F(MeshTest, AMorphMeshWhoseMaterialLacksTheBlendShapeOutputFailsNamingMeshAndSymbol)
{
    SetDrawBindingBuilder(nullptr);
    GetRenderSettings().preset.prepass = 0;
    SGfxMesh mesh;
    mesh.morphStream = 0;
    mesh.morphIndexStream = 0;
    mesh.blendShapeCount = 3;
    // The default shader set declares no inputs, so there is nowhere to bind the blend-shape
    // output and Setup has to fail.
    Build(mesh, {SGfxSubMesh{}}, {{1, 0}});
    ErrCode code = m_mesh.Setup(m_desc);
    EXPECT_TRUE(IsError(code, kCodeError,
                        "Morphing isn't enabled on the material, but there are blend shapes on the mesh 0: cannot "
                        "setbuffer "))
        << Message(code);
    ReleaseError(&code);
    // The blend-shape set and the three weights already exist when the error appears, so TearDown
    // also checks that a half set-up mesh releases cleanly.
    EXPECT_EQ(g_blendShapeSetsMade, 1u);
    EXPECT_EQ(m_mesh.GetBlendWeights().size(), 3u);
}

TEST_F(MeshTest, MorphWeightsAboveTwoToTheMinus22AreSentAsPairs)
{
    SetDrawBindingBuilder(nullptr);
    GetRenderSettings().preset.prepass = 0;
    AddShaderSet("sets/morph", {Input("k_blend_shape_output_buffer", 0)}, {});
    SGfxMesh mesh;
    mesh.morphStream = 0;
    mesh.morphIndexStream = 0;
    mesh.blendShapeCount = 4;
    Build(mesh, {SGfxSubMesh{}}, {{1, 0}}, "sets/morph");
    ASSERT_EQ(m_mesh.Setup(m_desc), kOk);
    // The cast holds because the installed factory makes no other type.
    auto* shapes = static_cast<SFakeBlendShapes*>(m_mesh.GetBlendShapes());
    ASSERT_NE(shapes, nullptr);
    EXPECT_EQ(m_mesh.GetSet(0).GetMainBinding().GetVertexDraw().live[0], &shapes->output);
    // The limit 2^-22 is about 2.38e-7. The first weight equals it and is left out, -3e-7 passes
    // because its magnitude counts, zero is dropped and 0.5 passes. Each value sent keeps its
    // original index, hence 1 and 3.
    m_mesh.GetBlendWeights() = {0x1p-22f, -3e-7f, 0.0f, 0.5f};
    m_mesh.UploadBlendWeights();
    EXPECT_EQ(shapes->uploaded, (std::vector<std::pair<f32, u32>>{{-3e-7f, 1}, {0.5f, 3}}));
}

TEST_F(MeshTest, LayerFilteringAndShadowCascadeMasks)
{
    SGfxSubMesh open;  // threshold 0: never filtered
    SGfxSubMesh layered;
    // Mask 0x6 has two bits set and the threshold is 2, so a viewport must share both of them to
    // draw this sub-mesh.
    layered.layers = {0x6, 0, 0, 0};
    layered.layerThreshold = 2;
    SGfxMesh mesh;
    mesh.flags = kMeshFlagCastsShadows;
    // Bits 0 and 1 admit cascades 0 and 1; cascade 2 would need bit 0x4, which the last check
    // relies on.
    mesh.cascadeMask = 0x3;
    Build(mesh, {open, layered}, {{1, kMaterialFlagCastsShadows}});
    ASSERT_EQ(m_mesh.Setup(m_desc), kOk);
    // A threshold of zero leaves the mask pointer null, so the set needs no comparison per
    // viewport.
    EXPECT_EQ(m_mesh.GetSet(0).GetLayerMask(), nullptr);
    ASSERT_NE(m_mesh.GetSet(1).GetLayerMask(), nullptr);

    // Viewport 0 shares one bit (too few), viewport 1 shares two.
    const u64 masks[2][4] = {{0x2, 0, 0, 0}, {0x6, 0, 0, 0}};
    const SGLayerMaskTable table{masks, 2};
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    context.layers = &table;
    m_mesh.QueueMain(context, 0x3);
    // Each set queues its main and prepass bindings; the open set in both viewports, the layered one in 1 only.
    ASSERT_EQ(queue.entries.Count(), 4u);
    // Entries 0 and 1 belong to the open set and entries 2 and 3 to the layered one, whose mask
    // loses viewport 0 and goes from 0x3 to 0x2.
    EXPECT_EQ(queue.entries[0].viewMask, 0x3u);
    EXPECT_EQ(queue.entries[2].viewMask, 0x2u);

    // Caster draws carry the cull record of the caster's box: the cascades whose frustum holds it draw them.
    queue.Clear();
    context.cascade = 1;
    context.cullRecord = 4;
    m_mesh.QueueShadowCasters(context, 0x3);
    ASSERT_EQ(queue.entries.Count(), 2u);
    for (u64 e = 0; e < 2; ++e)
        EXPECT_EQ(static_cast<CGDrawBinding*>(queue.entries[e].item)->cascadeVisibility, 4) << e;
    queue.Clear();
    // The record is stored on the binding and outlives the queue, so queueing with -1 has to
    // overwrite the 4 left by the previous round.
    context.cullRecord = -1;
    m_mesh.QueueShadowCasters(context, 0x3);
    ASSERT_EQ(queue.entries.Count(), 2u);
    EXPECT_EQ(static_cast<CGDrawBinding*>(queue.entries[0].item)->cascadeVisibility, -1) << "every cascade again";
    context.cascade = 2;
    queue.Clear();
    m_mesh.QueueShadowCasters(context, 0x3);
    EXPECT_EQ(queue.entries.Count(), 0u) << "cascade 2 is not in the mesh's mask";
}

TEST_F(MeshTest, ACascadeMaskWith0x80QueuesNoShadowCasters)
{
    SGfxMesh mesh;
    mesh.flags = kMeshFlagCastsShadows;
    // Bit 0 alone would admit cascade 0, so the empty queue comes from 0x80 overruling the rest of
    // the mask.
    mesh.cascadeMask = 0x81;
    Build(mesh, {SGfxSubMesh{}}, {{1, kMaterialFlagCastsShadows}});
    ASSERT_EQ(m_mesh.Setup(m_desc), kOk);
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    m_mesh.QueueShadowCasters(context, 0x1);
    EXPECT_EQ(queue.entries.Count(), 0u);
}

TEST_F(MeshTest, OffsetTableRecordsBatchesRefusesPastItsSlotsAndDropsAMeshsDraws)
{
    Build(SGfxMesh{}, {SGfxSubMesh{}}, {{1, 0}});
    ASSERT_EQ(m_mesh.Setup(m_desc), kOk);
    CGMesh other;
    ASSERT_EQ(other.Setup(m_desc), kOk);
    CGBuffer data, visible;
    // Elements of 44 bytes are 11 words, which is the wordsPerInstance value read back later; data
    // word 55 is therefore the start of record 5.
    data.CreateStructuredBuffer(44, 16, 1, 0, 0, 0, 0, nullptr, "Data");
    visible.CreateTypedBuffer(64, 20, 1, 0, 0, nullptr, "Visible");
    CGDynInstanceOffsetTable table;
    // Room for two offset records and eight draws, so the third push has to be refused.
    ASSERT_TRUE(table.Init(&data, nullptr, &visible, 2, 8));
    EXPECT_EQ(table.PushOffsets(0, 0, 0, 5), 0u);
    EXPECT_EQ(table.PushOffsets(55, 5, 260, 3), 1u);
    const u32 full = table.PushOffsets(88, 8, 416, 1);
    EXPECT_EQ(full, CGDynInstanceOffsetTable::kFull);
    EXPECT_EQ(table.GetOffsetsCount(), 2u);
    const SGDynInstanceOffsets& second = table.GetOffsets(1);
    EXPECT_EQ(second.dataWord, 55u);
    EXPECT_EQ(second.viewBase, 260u);
    EXPECT_EQ(second.wordsPerInstance, 11u);
    EXPECT_EQ(second.prevRecord, 5u);
    EXPECT_EQ(second.count, 3u);

    // The full table's answer is no slot: nothing is added or bound.
    EXPECT_FALSE(table.AddMeshDraw(&m_mesh, full, 1, {0, 0, 0}, nullptr, 0, 0, 0));
    EXPECT_EQ(table.GetDrawCount(), 0u);

    // Bit 16 is set besides viewport bit 0, and queueing later masks it off. The draw takes its
    // instance count, 3, from offset record 1.
    ASSERT_TRUE(table.AddMeshDraw(&m_mesh, 1, 0x10001, {1, 2, 3}, nullptr, 0, 0, 0));
    EXPECT_EQ(m_mesh.GetSet(0).GetMainBinding().GetInstanceCount(0, -1), 3u);
    ASSERT_TRUE(table.AddMeshDraw(&other, 0, 1, {0, 0, 0}, nullptr, 0, 0, 0));
    // Two draws of the same mesh stand next to each other here, so removal must not skip the
    // second after taking out the first. The draws of the other mesh survive in their original
    // order, with view bits 1 and then 2.
    ASSERT_TRUE(table.AddMeshDraw(&m_mesh, 0, 1, {0, 0, 0}, nullptr, 0, 0, 0));
    ASSERT_TRUE(table.AddMeshDraw(&m_mesh, 0, 2, {0, 0, 0}, nullptr, 0, 0, 0));
    ASSERT_TRUE(table.AddMeshDraw(&other, 1, 2, {0, 0, 0}, nullptr, 0, 0, 0));
    table.RemoveMeshDraws(&m_mesh);
    ASSERT_EQ(table.GetDrawCount(), 2u);
    EXPECT_EQ(table.GetDraw(0).viewBits, 1u);
    EXPECT_EQ(table.GetDraw(1).viewBits, 2u);
    EXPECT_EQ(table.GetDraw(1).mesh, &other);

    // Main queueing uses the low 16 view bits as the viewport mask, at the batch centre.
    CGDrawCollector queue;
    SGMeshQueueContext context;
    context.queue = &queue;
    table.QueueMainDraws(context);
    EXPECT_EQ(queue.entries.Count(), 4u) << "main and prepass of each draw";
    // One sphere per remaining draw, shared by its main and prepass entries.
    EXPECT_EQ(queue.spheres.Count(), 2u);

    table.Upload();
    const std::vector<u8>* bytes = CGsNullPlatform::ResourceBytes(table.GetOffsetsBuffer().buffer);
    ASSERT_NE(bytes, nullptr);
    u32 word = 0;
    // Offset records are 32 bytes apart, so byte 32 starts record 1, and its second word is the
    // view base of 260 pushed above.
    std::memcpy(&word, bytes->data() + 32 + 4, 4);
    EXPECT_EQ(word, 260u);
    table.Clear();
    EXPECT_EQ(table.GetOffsetsCount() + table.GetDrawCount(), 0u);
    // The table is released before the other mesh because its draws held pointers to that mesh.
    table.Release();
    EXPECT_EQ(other.Release(), kOk);
}

u32 g_irradianceCalls = 0;
void FakeIrradiance(void*, const CVector3& position, u8 (&out)[kIrradianceRecordBytes])
{
    ++g_irradianceCalls;
    // Copies just the x coordinate into the first four bytes of the record, which is enough for a
    // test to recognise the position used.
    std::memcpy(out, &position.x, 4);
}

// Static mesh entries over a written static instance asset of two meshes: mesh 0 lit per instance, mesh 1 not.
class StaticMeshEntryTest : public MeshTest
{
protected:
    // Writes the two-mesh asset, loads it, and loads a material and a shader set instance over the
    // same named set, so the inputs a test declares are present on both.
    void BuildInstances(const char* set)
    {
        SGfxStaticInstances instances;
        SGfxVertexStream stream;
        stream.layout = {{0, 8, 3, 0}, {4, 8, 2, 0}};
        stream.vertices.assign(4 * 20, 0);
        instances.meshes.vertexStreams.push_back(stream);
        instances.meshes.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
        instances.meshes.meshes.resize(2);
        // Points the second mesh at sub-mesh record 1, so the two meshes can differ in their
        // lighting flag.
        instances.meshes.meshes[1].firstSubMesh = 1;
        // With a single light map in the table, index 1 is the first one past its end and has to
        // fall back to the defaults.
        instances.meshes.meshes[1].lightMapIndex = 1;
        instances.meshes.subMeshRecords.resize(2);
        // The flag sits in a parameter word of the sub-mesh record and is set on record 0 alone,
        // which makes mesh 0 the lit one.
        instances.meshes.subMeshRecords[0].parameters[3] = SGStaticMeshEntry::kLitPerInstance;
        instances.instanceValues = {1, 2};
        instances.flagWords = {0};
        m_instances = std::make_unique<SLoadedAsset<CGStaticInstanceResource>>();
        WriteStaticInstances(instances, &m_instances->primary, &m_instances->gpu);
        ASSERT_EQ(m_instances->Load(), kOk);
        AddMaterial("entry", 1, 0, {0}, set);
        ASSERT_EQ(m_entryMaterial.LoadAndActivate(Sym("materials/", "entry")), kOk);
        ASSERT_EQ(m_entrySet.LoadAndActivate(AssetSym(set)), kOk);
    }
    // Both entries are released even when a test set up one or none, so Release must also succeed
    // on an entry that was not set up. They go before the material, shader set and instance asset
    // they refer to.
    void TearDown() override
    {
        EXPECT_EQ(m_entries[0].Release(), kOk);
        EXPECT_EQ(m_entries[1].Release(), kOk);
        EXPECT_EQ(m_entryMaterial.DeactivateAndUnload(), kOk);
        EXPECT_EQ(m_entrySet.DeactivateAndUnload(), kOk);
        m_instances.reset();
        MeshTest::TearDown();
    }
    // Builds a desc of pointers into this fixture, so it must not outlive the test. Buffers such
    // as the visible indices are left for the test to fill in.
    SGStaticMeshEntryDesc Desc(u64 mesh)
    {
        SGStaticMeshEntryDesc desc;
        desc.mesh.staticInstances = &m_instances->resource;
        desc.mesh.meshIndex = mesh;
        desc.mesh.materials = &m_entryMaterial;
        desc.mesh.materialCount = 1;
        desc.mesh.shaderSets = &m_entrySet;
        desc.mesh.shaderSetCount = 1;
        desc.lightMaps = m_lightMaps;
        desc.lightMapCount = 1;
        desc.defaultLightMaps = m_defaultLightMaps;
        desc.irradiance.evaluate = &FakeIrradiance;
        // The x value 7 is what the fake evaluator copies, so the test can trace it into the
        // entry's stored irradiance.
        desc.referencePosition = {7.0f, 0.0f, 0.0f};
        return desc;
    }

    std::unique_ptr<SLoadedAsset<CGStaticInstanceResource>> m_instances;
    CGMaterial m_entryMaterial;
    CGShaderSetInstance m_entrySet;
    SGStaticMeshEntry m_entries[2];
    IGsView* m_lightMaps[5] = {};
    IGsView* m_defaultLightMaps[5] = {};
};

TEST_F(StaticMeshEntryTest, OnlyMeshesLitPerInstanceGetLightingAndLightMapsPastTheTableUseTheDefaults)
{
    SetDrawBindingBuilder(nullptr);
    GetRenderSettings().preset.prepass = 0;
    // Each input sits at slot 0 of its own stage, so live[0] is the visible index buffer on the
    // vertex draw and the light map on the pixel draw.
    AddShaderSet("sets/entry", {Input("k_visibleindices", 0)}, {Input("k_ambient_lightmaps", 0)});
    BuildInstances("sets/entry");
    g_irradianceCalls = 0;
    CGBuffer visible;
    visible.CreateTypedBuffer(16, 20, 1, 0, 0, nullptr, "Visible");
    SGStaticMeshEntryDesc lit = Desc(0);
    lit.visibleIndices = &visible;
    ASSERT_EQ(m_entries[0].Setup(lit), kOk);
    EXPECT_TRUE(m_entries[0].IsLit());
    EXPECT_EQ(g_irradianceCalls, 1u);
    f32 stored = 0.0f;
    std::memcpy(&stored, m_entries[0].irradiance, 4);
    EXPECT_EQ(stored, 7.0f) << "the entry keeps the values evaluated at its reference position";
    CGDrawBinding& main = m_entries[0].mesh.GetSet(0).GetMainBinding();
    EXPECT_EQ(main.GetVertexDraw().live[0], &visible.srv);
    EXPECT_EQ(main.GetPixelDraw().live[0], &m_lightMaps[0]) << "light map entry 0 is in the table";

    SGStaticMeshEntryDesc plain = Desc(1);
    ASSERT_EQ(m_entries[1].Setup(plain), kOk);
    EXPECT_FALSE(m_entries[1].IsLit());
    // The count is still 1 from the first entry, so setting up the unlit mesh made no further
    // call.
    EXPECT_EQ(g_irradianceCalls, 1u) << "a mesh without flag 0x2000 evaluates nothing";
    EXPECT_EQ(m_entries[1].mesh.GetSet(0).GetMainBinding().GetPixelDraw().live[0], &m_defaultLightMaps[0])
        << "light map index 1 equals the table's count";
}

TEST_F(StaticMeshEntryTest, AFailingMeshSetUpBindsNothingAndReturnsItsError)
{
    BuildInstances("sets/any");
    SGStaticMeshEntryDesc desc = Desc(0);
    // The asset holds meshes 0 and 1, so index 5 makes the inner mesh set-up fail before the
    // entry's own buffers are attached.
    desc.mesh.meshIndex = 5;
    ErrCode code = m_entries[0].Setup(desc);
    EXPECT_TRUE(IsError(code, kCodeError, "Mesh 5 is not in its source")) << Message(code);
    ReleaseError(&code);
    // These members stay null after the failure, and TearDown then releases the same entry and
    // expects success.
    EXPECT_EQ(m_entries[0].visibleIndices, nullptr);
    EXPECT_EQ(m_entries[0].instanceTypeData, nullptr);
}
} // namespace
} // namespace NZyrEngine
