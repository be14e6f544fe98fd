// Draw bindings prepared from shader sets and materials written by our tools, applied on the recording null device.
#include "gs_asset_test_support.h"

#include "gs/canvas.h"
#include "gs/draw_binding.h"
#include "gs/draw_list_loops.h"
#include "gs/renderer.h"
#include "gs/render_views.h"
#include "gs/draw_lists.h"
#include "gs/material.h"
#include "gs/predefined_states.h"
#include "gs/render_passes.h"
#include "gs/render_target_pool.h"
#include "gs/shader_set_instance.h"
#include "gs/vr_hooks.h"

#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// The asset classes under which the tests put their written data into the asset table. Loading
// looks an asset up by class and name, so these must match the types that load it.
const CSymbol64 kShaderSetClass = CGShaderSetResource::kTypeSymbol;
const CSymbol64 kMaterialClass = CGMaterialResource::kTypeSymbol;
const CSymbol64 kTextureClass = CGTextureResource::kTypeSymbol;

// A 32-byte sampler record: an inline linear-wrap description, or a named one; at a bind slot.
CGfxBytes SamplerRecord(u8 slot, const char* name = nullptr, u32 address = 0)
{
    CGfxByteWriter out;
    // The name hash takes 8 bytes and the three address modes 12; with the four single bytes, the
    // float and the last four bytes below, that makes 32. An inline record has 0 for its name.
    out.U64(name != nullptr ? CSymbol64::HashString(name) : 0).U32(address).U32(address).U32(address);
    // The fourth byte marks a named record, and the very last one is the bind slot.
    out.U8(0).U8(12).U8(1).U8(name != nullptr ? 1 : 0).F32(0.0f).U8(1).U8(1).U8(0).U8(slot);
    return out.bytes;
}

// A texture input record; named records name a render-target pool entry and load no texture.
SGfxShaderInput TextureInput(const char* name, u16 slot, bool named, const char* texture = nullptr)
{
    SGfxShaderInput input;
    input.inputName = CSymbol64::HashString(name);
    input.textureAsset = texture != nullptr ? CSymbol64::HashString(texture) : CSymbol64::kEmpty;
    // This flag sends the name to the render-target pool. A texture may still be given as well,
    // for names the pool does not know.
    input.engineResource = named ? 1 : 0;
    input.slot = slot;
    return input;
}

// Holds one pool, material, packet and binding for a test. The usual order is to start the pool,
// add a material, load it into the packet, prepare, apply and unload. The packet only points to
// the material and its shader set, so both must stay loaded while the binding is in use.
class DrawBindingTest : public CGraphicsAssetTest
{
protected:
    // The current pool is a global pointer, so it is cleared before the targets go. This also runs
    // for tests that never started the pool.
    void TearDown() override
    {
        SetCurrentRenderTargetPool(nullptr);
        m_pool.DestroyTargets();
        CGraphicsAssetTest::TearDown();
    }

    // Registers a shader set of our textured-mesh stages as "sets/<name>" and a material "materials/<name>" whose
    // permutation 0 is it, with one parameter (so it has material constants).
    void AddMaterial(const char* name, SGfxShaderSet set)
    {
        // Index 0 is the vertex stage and index 4 the pixel stage. Only empty stages are filled
        // in, so a test may pass an empty set or bring stages of its own.
        if (set.stages[0].empty())
            set.stages[0] = WriteTexturedMeshVertexBlob();
        if (set.stages[4].empty())
            set.stages[4] = WriteTexturedMeshPixelBlob();
        // Every material gets the same two hashes, since the stages filled in here are the same
        // for all. A test that adds other stages must give them hashes of its own.
        set.hashes[0] = 100;
        set.hashes[4] = 200;
        const std::string setName = std::string("sets/") + name;
        CGfxBytes primary, gpu;
        WriteShaderSet(set, &primary, &gpu);
        m_table.Add(kShaderSetClass, AssetSym(setName.c_str()), primary, gpu);
        SGfxMaterial material;
        material.blendMode = 7;
        material.parameters = {{CSymbol64::HashString("tint"), 0.5f}};
        // The material refers to its shader set by the hash of the same path under which the set
        // was added above.
        material.permutations = {{0, CSymbol64::HashString(setName.c_str())}};
        WriteMaterial(material, &primary);
        m_table.Add(kMaterialClass, AssetSym((std::string("materials/") + name).c_str()), primary);
    }
    void AddTexture(const char* name)
    {
        std::vector<u8> rgba(4 * 4 * 4, 90);
        CGfxBytes primary, gpu, packfile;
        WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 3, 3), &primary, &gpu, &packfile);
        m_table.Add(kTextureClass, AssetSym(name), primary, gpu);
    }
    // Loads "materials/<name>" into m_material and fills a packet of three vertices drawing it.
    void LoadPacket(const char* name)
    {
        ASSERT_EQ(m_material.LoadAndActivate(AssetSym((std::string("materials/") + name).c_str())), kOk);
        m_packet.material = &m_material;
        // Preparation works from the shader set, so a material without permutation 0 fails here
        // and not later.
        m_packet.shaderSet = m_material.FindPermutation(0);
        ASSERT_NE(m_packet.shaderSet, nullptr);
        // The vertex count, which comes out as the first argument of the recorded draw.
        m_packet.inputs[0].counts[0] = 3;
    }
    void StartPool()
    {
        // Making the pool current is what lets named inputs resolve. Without it the binding would
        // have no pool to ask.
        ASSERT_EQ(m_pool.CreateTargets(64, 64), kOk);
        SetCurrentRenderTargetPool(&m_pool);
    }
    // The message of a raised code.
    std::string Message(ErrCode code)
    {
        // Gives an empty string for kOk or a code without a record, so a comparison of messages
        // fails cleanly without a null read.
        return code > 0 && Record(code) != nullptr ? std::string(Record(code)->GetMessage()) : std::string();
    }
    u32 Count(const char* call) const { return m_null.CountCalls(call); }

    void Unload()
    {
        // The binding points into the material's views and shaders, so it is released first.
        EXPECT_EQ(m_binding.Release(), kOk);
        EXPECT_EQ(m_material.DeactivateAndUnload(), kOk);
    }

    CGRenderTargetPool m_pool;
    CGMaterial m_material;
    CGDrawPacket m_packet;
    CGDrawBinding m_binding;
};

TEST_F(DrawBindingTest, StageLimitsAndUnusableRecordsFailPreparationWithTheirMessages)
{
    StartPool();
    struct SCase
    {
        const char* name;
        u32 textures;     // dense texture records at slots 0 .. n − 1
        i32 loneSlot;     // or one record at this slot
        u32 samplers;     // dense inline samplers
        bool unknownNamedSampler;
        const char* message; // null: prepares
    };
    // The limits are tested from both sides: 57 textures and 16 samplers prepare, 58 and 17 do
    // not. The lone record at slot 57 fails for another reason: a stage with one record accepts
    // only slot 0, so the message names the slot and the record count.
    const SCase cases[] = {
        {"dense57", 57, -1, 16, false, nullptr},
        {"dense58", 58, -1, 0, false, "Too many textures in material "},
        {"dense17samplers", 0, -1, 17, false, "Too many samplers in material "},
        {"lone57", 0, 57, 0, false, "pixel stage binding slot 57 is outside its 1 records"},
        {"unknownsampler", 1, -1, 0, true, "Couldn't find sampler "},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SGfxShaderSet set;
        // Every record names the same pool entry, so any number of slots can be filled without
        // loading a texture.
        for (u32 i = 0; i < c.textures; ++i)
            set.inputs[4].push_back(TextureInput("k_resolve_map", static_cast<u16>(i), true));
        if (c.loneSlot >= 0)
            set.inputs[4].push_back(TextureInput("k_resolve_map", static_cast<u16>(c.loneSlot), true));
        for (u32 i = 0; i < c.samplers; ++i)
            set.samplers[4].push_back(SamplerRecord(static_cast<u8>(i)));
        if (c.unknownNamedSampler)
            set.samplers[4].push_back(SamplerRecord(0, "k_no_such_sampler"));
        AddMaterial(c.name, set);
        LoadPacket(c.name);
        ErrCode code = m_binding.Prepare(m_packet);
        if (c.message == nullptr)
        {
            EXPECT_EQ(code, kOk) << Message(code);
            EXPECT_EQ(m_binding.GetPixelDraw().textureCount, 57u);
            EXPECT_EQ(m_binding.GetPixelDraw().samplerCount, 16u);
        }
        else
        {
            ASSERT_NE(code, kOk);
            EXPECT_NE(Message(code).find(c.message), std::string::npos) << Message(code);
            ReleaseError(&code);
            // Half prepared: it draws nothing.
            m_null.ClearCalls();
            m_binding.Apply(GetDefaultRawInterface(), 0, 0);
            EXPECT_EQ(Count("DrawInstanced"), 0u);
            // Not even the shaders may be bound, since a later draw would inherit them.
            EXPECT_EQ(Count("SetShader"), 0u);
        }
        // The next round loads another material into the same member, so this one has to go first.
        Unload();
    }
}

TEST_F(DrawBindingTest, NamedBindingsFollowThePoolAndUnknownNamesFallBackToTheMaterialTexture)
{
    StartPool();
    AddTexture("textures/own");
    SGfxShaderSet set;
    // One input for each outcome: found in the pool, not in the pool but with a texture of its
    // own, and neither.
    set.inputs[4] = {TextureInput("k_resolve_map", 0, true), TextureInput("k_not_in_pool", 1, true, "textures/own"),
                     TextureInput("k_not_in_pool_either", 2, true)};
    set.samplers[4] = {SamplerRecord(0, "k_point_clamp_sampler"), SamplerRecord(1)};
    AddMaterial("named", set);
    LoadPacket("named");
    ASSERT_EQ(m_binding.Prepare(m_packet), kOk);

    const CGPrecomputedDraw& pixel = m_binding.GetPixelDraw();
    // The binding stores the address of the pool's view pointer and not the view itself. That is
    // why a resize needs no new preparation: the slot stays and only its content changes.
    EXPECT_EQ(pixel.live[0], m_pool.FindTextureSlot(ZYR_SYM("k_resolve_map")));
    ASSERT_NE(pixel.live[1], nullptr);
    EXPECT_EQ(*pixel.live[1], m_packet.shaderSet->GetBindings(4)[1]->texture.GetView()) << "the material's texture";
    EXPECT_EQ(pixel.live[2], nullptr) << "no pool entry and no material texture: bound to nothing";
    // A named sampler resolves to the predefined global state, while the inline record next to it
    // gets a state made from its description.
    EXPECT_EQ(pixel.samplers[0], gSamplerPointClamp);
    EXPECT_NE(pixel.samplers[1], nullptr);

    // A resize re-makes the target in its slot: the prepared binding binds the new view.
    // The old view is held so that the new one cannot take its address.
    IGsView* before = *m_pool.FindTextureSlot(ZYR_SYM("k_resolve_map"));
    before->AddRef();
    ASSERT_EQ(m_pool.Resize(128, 96), kOk);
    IGsView* const after = *m_pool.FindTextureSlot(ZYR_SYM("k_resolve_map"));
    EXPECT_NE(after, before);
    SafeRelease(&before);
    CGRawInterface* raw = GetDefaultRawInterface();
    // Forgets what is bound, so the apply below has to issue its calls again. The log is cleared
    // after that, to hold this apply alone.
    raw->InvalidateStateCache();
    m_null.ClearCalls();
    m_binding.Apply(raw, 0, 0);
    const SGsCall* views = m_null.LastCall("SetShaderResources");
    ASSERT_NE(views, nullptr);
    // The recorded arguments are the stage, the first slot, the number of views and then the first
    // view.
    EXPECT_EQ(views->args[0], static_cast<u64>(EGsStage::Pixel));
    EXPECT_EQ(views->args[1], 0u);
    EXPECT_EQ(views->args[2], 2u) << "slots 0 and 1 changed; slot 2 stays empty";
    EXPECT_EQ(views->args[3], reinterpret_cast<u64>(after));
    Unload();
}

TEST_F(DrawBindingTest, ASecondApplyInARowIssuesNoShaderViewOrSamplerCall)
{
    StartPool();
    AddTexture("textures/own");
    SGfxShaderSet set;
    // One texture for the vertex stage and one for the pixel stage, so the first apply needs
    // exactly one view call per stage.
    set.inputs[0] = {TextureInput("k_resolve_map", 0, true)};
    set.inputs[4] = {TextureInput("albedo", 0, false, "textures/own")};
    set.samplers[4] = {SamplerRecord(0)};
    AddMaterial("twice", set);
    LoadPacket("twice");
    ASSERT_EQ(m_binding.Prepare(m_packet), kOk);
    ASSERT_NE(m_binding.GetMaterialConstants().buffer, nullptr);
    CGRawInterface* raw = GetDefaultRawInterface();
    raw->InvalidateStateCache();

    // The first apply sets both shaders, the views of both stages and the pixel sampler; the second none.
    const struct
    {
        const char* name;
        u32 first;
    } kCalls[] = {{"SetShader", 2}, {"SetShaderResources", 2}, {"SetSamplers", 1}};
    for (u32 pass = 0; pass < 2; ++pass)
    {
        // Cleared in every pass, so the counts belong to one apply. The state cache is left alone
        // between the passes, because it is what the second apply depends on.
        m_null.ClearCalls();
        m_binding.Apply(raw, 0, 0);
        for (const auto& call : kCalls)
            EXPECT_EQ(Count(call.name), pass == 0 ? call.first : 0u) << call.name << " on apply " << pass + 1;
        EXPECT_EQ(Count("Map"), 1u) << "the material constants are written every time";
        EXPECT_EQ(Count("DrawInstanced"), 1u);
        EXPECT_EQ(m_null.LastCall("DrawInstanced")->args[0], 3u);
    }
    // Another binding's state in between makes the next apply bind again.
    raw->InvalidateStateCache();
    m_null.ClearCalls();
    m_binding.Apply(raw, 0, 0);
    EXPECT_EQ(Count("SetShader"), 2u);
    Unload();
}

TEST_F(DrawBindingTest, AnOverrideRestoredWithNullGivesBackTheResolvedEntry)
{
    StartPool();
    SGfxShaderSet set;
    // Slots 0 to 2 share one name and slot 3 has another. A search for the repeated name must
    // return the lowest slot, 0.
    for (u16 i = 0; i < 4; ++i)
        set.inputs[4].push_back(TextureInput(i == 3 ? "k_resolve_map" : "k_velocity_map", i, true));
    AddMaterial("override", set);
    LoadPacket("override");
    ASSERT_EQ(m_binding.Prepare(m_packet), kOk);
    // Kept so the test can show that the same address comes back, not merely an equal view.
    IGsView* const* resolved = m_binding.GetPixelDraw().live[3];
    // An override is the address of a view pointer, so a pointer that holds null still counts as
    // one. Only a null address removes it. The variable must outlive the override.
    IGsView* mine = nullptr;
    m_binding.SetTextureOverride(&mine, 3, kBindingStagePixel);
    EXPECT_EQ(m_binding.GetPixelDraw().live[3], &mine);
    // One bit per slot, so slot 3 sets the value 8.
    EXPECT_EQ(m_binding.GetPixelDraw().overrideMask, 1u << 3);
    m_binding.SetTextureOverride(nullptr, 3, kBindingStagePixel);
    EXPECT_EQ(m_binding.GetPixelDraw().live[3], resolved);
    EXPECT_EQ(m_binding.GetPixelDraw().overrideMask, 0u);
    // By name: the first name, then the second; absent stages and unknown names change nothing.
    EXPECT_TRUE(m_binding.OverrideTextureByName(&mine, ZYR_SYM("k_resolve_map"), kBindingStagePixel));
    EXPECT_EQ(m_binding.GetPixelDraw().live[3], &mine);
    EXPECT_EQ(m_binding.FindBindingSlot(ZYR_SYM("k_velocity_map"), kBindingStagePixel), 0);
    EXPECT_EQ(m_binding.FindBindingSlot(ZYR_SYM("k_missing"), kBindingStagePixel), -1);
    EXPECT_FALSE(m_binding.OverrideTextureByName(&mine, ZYR_SYM("k_missing"), kBindingStagePixel));
    m_binding.SetTextureOverride(&mine, 0, kBindingStageHull);
    EXPECT_EQ(m_binding.GetStageDraw(kBindingStageHull), nullptr);
    Unload();
}

TEST_F(DrawBindingTest, InstanceCountsFollowTheDrawModeAndPerIndexValues)
{
    StartPool();
    AddMaterial("counts", {});
    LoadPacket("counts");
    // The count index selects from these counts, and the view selects from the values below. The
    // two are independent: view 1 with count index 1 pairs 5 with 7.
    const u32 perView[3] = {0, 5, 9};
    const u32 values[2] = {2, 7};
    struct SCase
    {
        u8 doubled;
        bool withValues;
        u32 flags;
        u32 view;
        i32 countIndex;
        u32 expected;
    };
    // The rule behind the rows: take the count at the index, subtract the view's value but stop at
    // 0, then double if asked. With the replace flag the view's value is used instead of the
    // count.
    const SCase cases[] = {
        {1, false, 0, 0, 1, 10},                            // 5 doubled
        {1, true, 0, 0, 1, 6},                              // (5 − 2) × 2
        {0, true, 0, 1, 1, 0},                              // 5 − 7 stops at 0
        {0, true, kDrawPacketValuesReplaceCount, 1, 1, 7},  // the value replaces the count
        {0, false, 0, 0, -1, 0},                            // no count index: nothing
        {0, false, 0, 0, 3, 0},                             // past the counts: nothing
    };
    for (const SCase& c : cases)
    {
        m_packet.doubleInstances = c.doubled;
        m_packet.perIndexValues = c.withValues ? values : nullptr;
        m_packet.flags = c.flags;
        // Mode, values and flags belong to the packet, so every case prepares the binding anew and
        // releases it before the next.
        ASSERT_EQ(m_binding.Prepare(m_packet), kOk);
        // The length is passed along, which is how index 3 is recognised as past the end.
        m_binding.SetPerViewCounts(perView, 3);
        EXPECT_EQ(m_binding.GetInstanceCount(c.view, c.countIndex), c.expected)
            << "doubled " << int(c.doubled) << ", values " << c.withValues << ", view " << c.view;
        EXPECT_EQ(m_binding.Release(), kOk);
    }
    // Direct mode: the stored count; an apply with 0 instances draws nothing.
    m_packet.doubleInstances = 0;
    m_packet.perIndexValues = nullptr;
    ASSERT_EQ(m_binding.Prepare(m_packet), kOk);
    m_binding.SetInstanceCount(0);
    m_null.ClearCalls();
    m_binding.Apply(GetDefaultRawInterface(), 0, 0);
    EXPECT_EQ(Count("DrawInstanced"), 0u);
    Unload();
}

TEST_F(DrawBindingTest, SkinnedVertexShadersBindTheBoneCachesOnlyWithASkinningSource)
{
    StartPool();
    SGfxShaderSet set;
    // The three inputs are neither pool names nor given a texture, so nothing but the skinning
    // source can fill them.
    set.inputs[0] = {TextureInput("k_bone_cache_curr", 0, false), TextureInput("k_bone_cache_prev", 1, false),
                     TextureInput("k_bone_cache_vect", 2, false)};
    set.vertexTypeFlags = kShaderTypeSkinned;
    AddMaterial("skinned", set);
    LoadPacket("skinned");
    ASSERT_EQ(m_binding.Prepare(m_packet), kOk);
    // A missing source is no error: preparation succeeds and the slots stay empty.
    EXPECT_EQ(m_binding.GetVertexDraw().boneCache, 0u);
    EXPECT_EQ(m_binding.GetVertexDraw().live[0], nullptr);
    EXPECT_EQ(m_binding.Release(), kOk);

    CGSkinningSource skinning;
    // The packet keeps only the address, so the source has to live until the binding is released
    // at the end of the test.
    m_packet.skinning = &skinning;
    ASSERT_EQ(m_binding.Prepare(m_packet), kOk);
    EXPECT_EQ(m_binding.GetVertexDraw().boneCache, 1u);
    // The slots follow the input names: current, previous and vector view, in the order they were
    // listed above.
    EXPECT_EQ(m_binding.GetVertexDraw().live[0], skinning.GetCurrentView());
    EXPECT_EQ(m_binding.GetVertexDraw().live[1], skinning.GetPreviousView());
    EXPECT_EQ(m_binding.GetVertexDraw().live[2], skinning.GetVectorView());
    Unload();
}

TEST_F(DrawBindingTest, ATessellatedDrawLeavesNoStageBehindForThePlainDrawAfterIt)
{
    StartPool();
    SGfxShaderSet tessellated;
    // An empty shader is enough, because the null device only records what is bound.
    const char* const kStub = "#version 450\nvoid main() {}\n";
    tessellated.stages[1] = WriteShaderBlob(EGfxStage::Hull, "hull", kStub, {}, {});
    tessellated.stages[2] = WriteShaderBlob(EGfxStage::Domain, "domain", kStub, {}, {});
    tessellated.stages[3] = WriteShaderBlob(EGfxStage::Geometry, "geometry", kStub, {}, {});
    // Hashes different from the vertex and pixel ones, so that no stage is taken for another.
    tessellated.hashes[1] = 301;
    tessellated.hashes[2] = 302;
    tessellated.hashes[3] = 303;
    AddMaterial("tessellated", tessellated);
    AddMaterial("plain", {});
    LoadPacket("tessellated");
    ASSERT_EQ(m_binding.Prepare(m_packet), kOk);
    ASSERT_NE(m_binding.GetStageDraw(kBindingStageHull), nullptr);
    ASSERT_NE(m_binding.GetStageDraw(kBindingStageGeometry), nullptr);
    CGMaterial plainMaterial;
    ASSERT_EQ(plainMaterial.LoadAndActivate(AssetSym("materials/plain")), kOk);
    // The copy keeps the vertex counts. The material and the shader set are then replaced
    // together, since the set belongs to the material.
    CGDrawPacket plainPacket = m_packet;
    plainPacket.material = &plainMaterial;
    plainPacket.shaderSet = plainMaterial.FindPermutation(0);
    CGDrawBinding plain;
    ASSERT_EQ(plain.Prepare(plainPacket), kOk);

    CGRawInterface* raw = GetDefaultRawInterface();
    raw->InvalidateStateCache();
    m_null.ClearCalls();
    // The first plain draw gives the vertex shader to compare with, the tessellated one changes
    // the stages, and the second plain draw has to undo that.
    plain.Apply(raw, 0, 0);
    m_binding.Apply(raw, 0, 0);
    plain.Apply(raw, 0, 0);
    // The shaders bound at each draw: the plain draw after the tessellated one must find hull, domain and geometry
    // empty and its vertex shader bound again, although it was the last one it bound itself.
    std::vector<std::vector<u64>> atDraw;
    // Replays the log with one entry per stage, 0 for none. A copy is taken at each draw, so a
    // stage that nobody reset still shows its old shader.
    std::vector<u64> bound(kGsStageCount, 0);
    for (const SGsCall& call : m_null.Calls())
    {
        if (std::strcmp(call.name, "SetShader") == 0)
            bound[call.args[0]] = call.args[1];
        if (std::strcmp(call.name, "DrawInstanced") == 0)
            atDraw.push_back(bound);
    }
    ASSERT_EQ(atDraw.size(), 3u);
    // All five stages must be bound in the middle draw, or finding three of them empty afterwards
    // would prove nothing.
    for (u32 stage = 0; stage < 5; ++stage)
        EXPECT_NE(atDraw[1][stage], 0u) << "tessellated draw, stage " << stage;
    EXPECT_EQ(atDraw[2][0], atDraw[0][0]);
    EXPECT_NE(atDraw[2][0], 0u);
    EXPECT_EQ(atDraw[2][1], 0u);
    EXPECT_EQ(atDraw[2][2], 0u);
    EXPECT_EQ(atDraw[2][3], 0u);
    EXPECT_NE(atDraw[2][4], 0u);
    // The second binding goes before its material, the same order the fixture follows.
    EXPECT_EQ(plain.Release(), kOk);
    EXPECT_EQ(plainMaterial.DeactivateAndUnload(), kOk);
    Unload();
}

TEST_F(DrawBindingTest, AnSrtShaderSetRefusesMatrixDrawData)
{
    StartPool();
    SGfxShaderSet set;
    set.srt = 1;
    AddMaterial("srt", set);
    LoadPacket("srt");
    ErrCode code = m_binding.Prepare(m_packet);
    EXPECT_EQ(Message(code), "Trying to use non-SRT draw data with an SRT shader set");
    ReleaseError(&code);
    // Releasing after the refusal returns the binding to a state from which it can be prepared the
    // other way.
    EXPECT_EQ(m_binding.Release(), kOk);
    EXPECT_EQ(m_binding.PrepareSrt(m_packet), kOk) << "SRT draw data is what it draws";
    Unload();
}

TEST_F(DrawBindingTest, TheListLoopsApplyTheEntriesTheirCascadeBitsAndKeysSelect)
{
    StartPool();
    AddMaterial("loops", {});
    LoadPacket("loops");
    CGRenderer renderer;
    ASSERT_EQ(renderer.Create(false), kOk);
    // Three bindings told apart by their instance counts 1, 2, 3; cascade bits −1, 0 and 70; keys 5, 7, 5.
    CGDrawBinding bindings[3];
    const i32 cascadeBits[3] = {-1, 0, 70};
    const u32 keys[3] = {0x10005, 7, 5};
    CGDrawList* list = renderer.GetDrawList(30, 0);
    ASSERT_NE(list, nullptr);
    for (u32 i = 0; i < 3; ++i)
    {
        ASSERT_EQ(bindings[i].Prepare(m_packet), kOk);
        // The instance count serves as a name tag: the recorded draws show which bindings were
        // applied, and in which order.
        bindings[i].SetInstanceCount(i + 1);
        bindings[i].cascadeVisibility = cascadeBits[i];
        // The list is given the address of the binding, so the array has to outlive every loop
        // that walks the list.
        ASSERT_TRUE(AppendToDrawList(list, &bindings[i], &keys[i]));
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    // Collects the instance counts of the draws and then clears the log, so each check sees only
    // the loop run just before it.
    const auto drawn = [&] {
        std::vector<u64> instances;
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "DrawInstanced") == 0)
                instances.push_back(call.args[1]);
        m_null.ClearCalls();
        return instances;
    };
    m_null.ClearCalls();
    // Bit 70 is bit 6 of the second word, as 70 = 64 + 6. The number of words is passed as well,
    // so with a length of 1 the same mask no longer covers it.
    const u64 onlyBit70[2] = {0, 1ull << 6};
    RenderCascadeDrawData(&renderer, raw, 30, 0, onlyBit70, 2);
    EXPECT_EQ(drawn(), (std::vector<u64>{1, 3})) << "−1 always draws; bit 0 is clear";
    RenderCascadeDrawData(&renderer, raw, 30, 0, onlyBit70, 1);
    EXPECT_EQ(drawn(), (std::vector<u64>{1})) << "bit 70 lies past one word: not visible";
    // The first binding's key 0x10005 has 5 in its low half, so it is selected together with the
    // third.
    RenderShadowDrawData(&renderer, raw, 30, 5);
    EXPECT_EQ(drawn(), (std::vector<u64>{1, 3})) << "the low 16 bits of the key select";

    // Per-view counts are read at the viewport's camera view, or at a cascade's sub-view.
    std::vector<u32> counts(GetRenderViewCount(), 0);
    // Two different counts at two view indices tell which index each loop reads. Only the second
    // binding follows them; the others keep their direct counts of 1 and 3.
    counts[GetViewportMainViewIndex(0)] = 4;
    counts[GetCascadeViewIndex(0, 0, 2)] = 9;
    bindings[1].SetPerViewCounts(counts.data(), counts.size());
    RenderDrawData(&renderer, raw, 30, 0);
    EXPECT_EQ(drawn(), (std::vector<u64>{1, 4, 3}));
    // The final 2 is the cascade, matching the sub-view that was given the count 9.
    RenderCascadeInstances(&renderer, raw, 30, 0, 0, 2);
    EXPECT_EQ(drawn(), (std::vector<u64>{1, 9, 3}));
    for (CGDrawBinding& binding : bindings)
        EXPECT_EQ(binding.Release(), kOk);
    renderer.Release();
    Unload();
}

// The geometry passes of a canvas on the null device drawing prepared bindings from their lists.
class GeometryPassTraceTest : public DrawBindingTest
{
protected:
    void SetUp() override
    {
        DrawBindingTest::SetUp();
        // The rectangle in the settings repeats the window's size, 160 × 90, so the canvas and the
        // window agree.
        m_settings.window = m_null.AddWindow(0, 0, 160, 90);
        m_settings.windowRect[2] = 160;
        m_settings.windowRect[3] = 90;
    }
    void TearDown() override
    {
        // Must return kOk also when the test has already released the resources or never made
        // them.
        EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
        // The pipeline presets and the VR hooks are global, so both are reset before the next
        // test.
        ResetPipelineStatePresets();
        InstallVRHooks(nullptr);
        DrawBindingTest::TearDown();
    }
    // One frame with the binding in the given lists of viewport 0; the calls it made.
    std::vector<SGsCall> Frame(std::initializer_list<u32> lists)
    {
        // Items can be queued only after the frame has begun, and the passes draw them during
        // Present. The log is cleared in between, so the result holds the calls of Present alone.
        m_canvas.BeginFrame();
        CGDrawJob* job = m_canvas.GetRenderer().AcquireJobRecord();
        for (u32 list : lists)
            EXPECT_TRUE(AddDrawItem(job, {&m_binding, static_cast<u16>(list), 0x1, 0, 0}));
        m_null.ClearCalls();
        m_canvas.Present();
        return m_null.Calls();
    }
    // For each draw: the depth-stencil state and the viewport's packed depth bounds bound before it.
    struct SDrawState
    {
        u64 depthState;
        u64 depthBounds;
    };
    // Walks the calls in order, remembers the last state set and copies it at every draw. A value
    // that was not set before a draw stays 0.
    static std::vector<SDrawState> DrawStates(const std::vector<SGsCall>& calls)
    {
        std::vector<SDrawState> draws;
        SDrawState current{0, 0};
        for (const SGsCall& call : calls)
        {
            if (std::strcmp(call.name, "OMSetDepthStencilState") == 0)
                current.depthState = call.args[0];
            else if (std::strcmp(call.name, "RSSetViewports") == 0)
                current.depthBounds = call.args[5];
            else if (std::strcmp(call.name, "DrawInstanced") == 0)
                draws.push_back(current);
        }
        return draws;
    }
    // The recorded argument is the address of the state, so expected indices are turned into
    // addresses for the comparison.
    static u64 DepthState(u32 index) { return reinterpret_cast<u64>(gDepthStencilStates[index].state); }

    SCanvasSettings m_settings;
    CCanvasDisplay m_canvas;
};

TEST_F(GeometryPassTraceTest, MainOpaquesWriteDepthWithoutThePrepassAndTestEqualWithIt)
{
    for (const u8 prepass : {0, 1})
    {
        SCOPED_TRACE(prepass);
        // Set before the resources are made, because the presets are built from it.
        GetRenderSettings().preset.prepass = prepass;
        ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
        AddMaterial("opaque", {});
        LoadPacket("opaque");
        ASSERT_EQ(m_binding.Prepare(m_packet), kOk);
        const std::vector<SDrawState> draws = DrawStates(Frame({6}));
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].depthState, DepthState(prepass != 0 ? 5 : 2));
        // The preset holds an index while the recorded draw holds a state, and both have to name
        // the same entry.
        EXPECT_EQ(GetPipelineStatePreset(6)->depthStencilState, prepass != 0 ? 5u : 2u);
        Unload();
        // The next round needs resources built for the other prepass setting.
        ASSERT_EQ(m_canvas.ReleaseResources(), kOk);
    }
}

TEST_F(GeometryPassTraceTest, EachListGetsThePresetOfThePassThatDrawsIt)
{
    GetRenderSettings().preset.prepass = 1;
    GetRenderSettings().preset.ambientOcclusion = 1;
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    // The numbers after the list are indices into the predefined state tables. List 6 gives an
    // example: with the prepass on it expects depth state 5, as the test above does.
    const struct
    {
        u32 list, rasterizer, depth, blend;
    } presets[] = {{0, 0, 2, 0}, {1, 0, 2, 0},  {27, 2, 2, 0}, {2, 3, 2, 0},  {5, 0, 1, 0},  {6, 0, 5, 0},
                   {7, 0, 5, 0}, {4, 0, 1, 10}, {28, 2, 1, 0}, {15, 3, 1, 0}, {16, 0, 1, 0}};
    for (const auto& p : presets)
    {
        const SGPipelineState& state = *GetPipelineStatePreset(p.list);
        EXPECT_EQ(state.rasterizerState, p.rasterizer) << "list " << p.list;
        EXPECT_EQ(state.depthStencilState, p.depth) << "list " << p.list;
        EXPECT_EQ(state.blendState, p.blend) << "list " << p.list;
    }
    // Formats: the sky's from the colour-and-velocity set, the velocity list's from the velocity-only set.
    EXPECT_NE(GetPipelineStatePreset(15)->colourFormats[1], kEngineFormatNone);
    // The first slot that must be empty marks the end of a format set: slot 2 for the sky with two
    // targets, slot 1 for velocity alone. The main list still has a format in slot 2.
    EXPECT_EQ(GetPipelineStatePreset(15)->colourFormats[2], kEngineFormatNone);
    EXPECT_NE(GetPipelineStatePreset(16)->colourFormats[0], kEngineFormatNone);
    EXPECT_EQ(GetPipelineStatePreset(16)->colourFormats[1], kEngineFormatNone);
    EXPECT_NE(GetPipelineStatePreset(6)->colourFormats[2], kEngineFormatNone) << "main: colour, velocity, normals";
}

TEST_F(GeometryPassTraceTest, WithTheVrTemporalResolveTheMainPassTestsTheStencilMask)
{
    SRenderSettings& settings = GetRenderSettings();
    settings.preset.prepass = 1;
    settings.preset.vr = 1;
    settings.temporalAA = 1;
    settings.customResolve = 1;
    settings.vrTemporalResolve = 1;
    // The mode needs several settings together. This check stops the test if they do not turn it
    // on, as the states below would then belong to another mode.
    ASSERT_TRUE(IsVRTemporalResolve());
    CGRenderPassMain main;
    m_null.ClearCalls();
    // The pass runs alone, without a canvas frame around it, and the test looks only at the
    // depth-stencil states it sets.
    main.Render(nullptr, GetDefaultRawInterface(), nullptr, 0);
    std::vector<u64> states;
    for (const SGsCall& call : m_null.Calls())
        if (std::strcmp(call.name, "OMSetDepthStencilState") == 0)
            states.push_back(call.args[0]);
    // Opaques test equal where the mask left stencil 0; sky, skirts and velocity test less-or-equal there.
    ASSERT_FALSE(states.empty());
    // Only the first and the last state are compared, so the pass may set others in between.
    EXPECT_EQ(states.front(), DepthState(11));
    EXPECT_EQ(states.back(), DepthState(10));
    // The settings are global, so the defaults are put back for whatever runs next.
    settings = SRenderSettings{};
}

TEST_F(GeometryPassTraceTest, TheSkyDrawsAtTheFarPlaneInThePrepassAndTheMainPass)
{
    GetRenderSettings().preset.prepass = 1;
    GetRenderSettings().preset.ambientOcclusion = 1;
    ASSERT_EQ(m_canvas.CreateResources(m_settings), kOk);
    AddMaterial("sky", {});
    LoadPacket("sky");
    ASSERT_EQ(m_binding.Prepare(m_packet), kOk);
    // Prepass sky (2), main opaque (6), main sky (15), in pass order.
    const std::vector<SDrawState> draws = DrawStates(Frame({2, 6, 15}));
    ASSERT_EQ(draws.size(), 3u);
    // Depth bounds are packed in thousandths, the upper bound in the low half and the lower one in
    // the high half. Both are 1.0 here, while a plain 1000 means 0.0 to 1.0.
    const u64 farOnly = 1000u | (1000ull << 32);
    EXPECT_EQ(draws[0].depthBounds, farOnly);
    // The preset test above expects depth state 2 for list 2, but the sky is drawn with state 1.
    // The pass binds its own state for it, so the preset alone does not tell what a draw uses.
    EXPECT_EQ(draws[0].depthState, DepthState(1));
    // The prepass sky narrowed the bounds, so they must be widened again before the opaque draw.
    EXPECT_EQ(draws[1].depthBounds, 1000u) << "0.0 to 1.0 again";
    EXPECT_EQ(draws[1].depthState, DepthState(5));
    EXPECT_EQ(draws[2].depthBounds, farOnly);
    EXPECT_EQ(draws[2].depthState, DepthState(1));
    Unload();
}
} // namespace
} // namespace NZyrEngine
