/*
 * Registers permutation keys and input names on a full-screen effect, creates it from a material,
 * and checks what can be looked up afterwards. Keys come first: Create matches each registered key
 * against the material's permutations and prepares a draw for it, and FindPermutation then answers
 * for registered keys alone. The creation tests make a local render target pool current before
 * Create and set it back to null at the end, because the pool dies with the test. The key and slot
 * tests need no asset and no pool.
 */
#include "gs_asset_test_support.h"

#include "gs/fullscreen_effect.h"
#include "gs/material.h"
#include "gs/render_target_pool.h"
#include "gs/shader_set.h"

#include <algorithm>
#include <string>

namespace NZyrEngine
{
namespace
{
// Keeps the process-wide render settings for the next test.
class FullScreenKeys : public ::testing::Test
{
protected:
    void SetUp() override { m_saved = GetRenderSettings(); }
    // GetRenderSettings returns a reference, so this writes the process-wide object itself.
    void TearDown() override { GetRenderSettings() = m_saved; }
    SRenderSettings m_saved;
};

// Either switch doubles the 24 keys to 48. With both on, the count stays 48 and only the VR bit
// appears, so VR wins over the alternate effects.
TEST_F(FullScreenKeys, StandardPermutationsFollowAltFxAndVr)
{
    struct SCase
    {
        u32 ao;
        u32 vr;
        u64 count;
        bool altBit;
        bool vrBit;
    };
    const SCase cases[] = {
        {0, 0, 24, false, false}, // neither: the third switch adds nothing
        {1, 0, 48, true, false},  // alternate effects (prepass and AO on, no VR)
        {1, 1, 48, false, true},  // VR: the VR family, never the alternate one
    };
    for (const SCase& c : cases)
    {
        // Defaults are restored for each row, so nothing set by the row before leaks into this
        // one.
        GetRenderSettings() = SRenderSettings{};
        GetRenderSettings().preset.ambientOcclusion = c.ao;
        GetRenderSettings().preset.vr = c.vr;
        CGFullScreenEffect effect;
        effect.AddStandardPermutations();
        const CArray<u32>& keys = effect.GetKeys();
        // The two switches are printed without a gap: "10" in a failure means AO on and VR off.
        EXPECT_EQ(keys.Count(), c.count) << c.ao << c.vr;
        // One key with the bit is enough for true, so an expected false proves that no key carries
        // it.
        const bool alt = std::any_of(keys.begin(), keys.end(), [](u32 k) { return (k & kFsKeyAltFx) != 0; });
        const bool vr = std::any_of(keys.begin(), keys.end(), [](u32 k) { return (k & kFsKeyVr) != 0; });
        EXPECT_EQ(alt, c.altBit);
        EXPECT_EQ(vr, c.vrBit);
        // Order matters too: these two positions hold the same keys in all three rows, so an added
        // family must not displace them.
        EXPECT_EQ(keys[0], 0x8u);
        EXPECT_EQ(keys[5], 0x1008u);
    }
}

TEST(FullScreenInputs, SetInputReplacesASlotsTarget)
{
    CGFullScreenEffect effect;
    effect.SetInput(2, ZYR_SYM("k_a"));
    effect.SetInput(0, ZYR_SYM("k_b"));
    // Slot 2 is written a second time after slot 0, so the newer name must win without disturbing
    // the other slot.
    effect.SetInput(2, ZYR_SYM("k_c"));
    EXPECT_EQ(effect.GetInput(CGFullScreenEffect::GetInputSlotName(2)), ZYR_SYM("k_c"));
    EXPECT_EQ(effect.GetInput(CGFullScreenEffect::GetInputSlotName(0)), ZYR_SYM("k_b"));
    // Slot 1 was skipped and reads back as an empty symbol.
    EXPECT_TRUE(effect.GetInput(CGFullScreenEffect::GetInputSlotName(1)).IsEmpty());
    effect.AddPermutation(7);
    // A key registered twice is kept once.
    effect.AddPermutation(7);
    EXPECT_EQ(effect.GetKeys().Count(), 1u);
}

class FullScreenEffectTest : public CGraphicsAssetTest
{
protected:
    // A full-screen material (type 5 unless given) with one shader set per key.
    CSymbol64 AddEffectMaterial(const char* name, std::vector<u32> keys, u16 type = kMaterialTypeFullScreenEffect)
    {
        SGfxMaterial material;
        material.type = type;
        for (u32 key : keys)
        {
            SGfxShaderSet set = TexturedMeshShaderSet(200 + key);
            set.permutationKey = key;
            // The type goes into the upper 32 bits, so the same key under two material types gives
            // two names: key 0x8 gives 0xF5008 in the lower half for both.
            const CSymbol64 setName(0xF5000 + key + (static_cast<u64>(type) << 32));
            CGfxBytes primary, gpu;
            WriteShaderSet(set, &primary, &gpu);
            m_table.Add(CGShaderSetResource::kTypeSymbol, setName, primary, gpu);
            // The material refers to its set by symbol value, so this must be the name the set was
            // added under.
            material.permutations.emplace_back(key, setName.Value());
        }
        CGfxBytes bytes;
        WriteMaterial(material, &bytes);
        const CSymbol64 asset = AssetSym(name);
        m_table.Add(CGMaterialResource::kTypeSymbol, asset, bytes);
        return asset;
    }
};

TEST_F(FullScreenEffectTest, CreatePreparesEveryKeyAndResolvesInputs)
{
    CGRenderTargetPool pool;
    SetCurrentRenderTargetPool(&pool);
    IGsView* view = nullptr;
    // The name must match the one given to SetInput below. The view is still null here, and Create
    // is expected to succeed all the same.
    pool.RegisterTexture(ZYR_SYM("k_scene_colour"), &view);

    CGFullScreenEffect effect;
    effect.AddPermutation(0x8);
    effect.AddPermutation(0x18);
    effect.SetInput(0, ZYR_SYM("k_scene_colour"));
    SFullScreenEffectDesc desc;
    desc.name = "Bloom Threshold";
    // The material also holds 0x28, which the effect never registers; the failed lookup below
    // shows that the material having a key is not enough.
    desc.shader = AddEffectMaterial("fs_bloom", {0x8, 0x18, 0x28});
    ASSERT_EQ(effect.Create(desc), kOk);
    EXPECT_TRUE(effect.IsCreated());
    const CGFullScreenEffect::SPermutation* draw = effect.FindPermutation(0x18);
    ASSERT_NE(draw, nullptr);
    ASSERT_NE(draw->shaders, nullptr);
    ASSERT_NE(draw->draw, nullptr);
    EXPECT_NE(draw->draw->GetFlags() & kDrawBindingPrepared, 0u);

    // Creating again releases the first set first.
    ASSERT_EQ(effect.Create(desc), kOk);
    EXPECT_NE(effect.FindPermutation(0x8), nullptr);
    // A key never registered: nothing, and a report naming the effect.
    CapturedLog().clear();
    EXPECT_EQ(effect.FindPermutation(0x28), nullptr);
    // The log was emptied before the lookup, so the name cannot come from the two creations.
    bool reported = false;
    for (const auto& [level, text] : CapturedLog())
        reported |= text.find("Bloom Threshold") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_EQ(effect.Release(), kOk);
    EXPECT_FALSE(effect.IsCreated());
    // Release drops the prepared draws but keeps the registered keys.
    EXPECT_EQ(effect.GetKeys().Count(), 2u);
    SetCurrentRenderTargetPool(nullptr);
}

TEST_F(FullScreenEffectTest, AMissingPermutationOrAWrongTypeFailsCreation)
{
    CGRenderTargetPool pool;
    SetCurrentRenderTargetPool(&pool);
    CGFullScreenEffect effect;
    effect.AddPermutation(0x8);
    // This key is registered but absent from the first material, so one missing permutation fails
    // the whole creation.
    effect.AddPermutation(0x2008);
    SFullScreenEffectDesc desc;
    desc.name = "Tone Map";
    desc.shader = AddEffectMaterial("fs_tonemap", {0x8});
    ErrCode code = effect.Create(desc);
    EXPECT_TRUE(IsError(code, kCodeError, "for full screen effect Tone Map does not have permutation 00002008"));
    // The error is released before the variable takes the next result.
    ReleaseError(&code);
    EXPECT_FALSE(effect.IsCreated());

    // Both keys exist this time, which leaves the material type as the only reason to fail.
    desc.shader = AddEffectMaterial("mesh_material", {0x8, 0x2008}, 1);
    code = effect.Create(desc);
    EXPECT_TRUE(IsError(code, kCodeError));
    ReleaseError(&code);
    EXPECT_FALSE(effect.IsCreated());
    SetCurrentRenderTargetPool(nullptr);
}

TEST_F(FullScreenEffectTest, ALongNameIsCutTo63Characters)
{
    const std::string name(80, 'n');
    CGRenderTargetPool pool;
    SetCurrentRenderTargetPool(&pool);
    CGFullScreenEffect effect;
    SFullScreenEffectDesc desc;
    desc.name = name.c_str();
    // With no keys on either side there is nothing to prepare, and Create still succeeds.
    desc.shader = AddEffectMaterial("fs_empty", {});
    ASSERT_EQ(effect.Create(desc), kOk);
    EXPECT_EQ(std::string(effect.GetName()), name.substr(0, 63));
    EXPECT_EQ(effect.Release(), kOk);
    SetCurrentRenderTargetPool(nullptr);
}
} // namespace
} // namespace NZyrEngine
