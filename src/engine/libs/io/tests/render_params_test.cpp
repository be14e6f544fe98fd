/*
 * Pins down the default values, byte layout and type descriptors of SRenderParams. Some checks
 * read fields by name and others read raw words at fixed byte offsets, so a block that moves or
 * changes size is noticed even when its fields still compile. The reset tests first spoil fields,
 * then call SetDefaults or ResetLensBlocks and look at what came back and what survived. The
 * descriptor tests share the list from AllDescriptors, which ties each class name to its
 * descriptor and expected parent.
 */
#include "io/render_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Reads the 32-bit word at a byte offset of the set's image.
template <class T> T At(const SRenderParams& params, u64 offset)
{
    T value;
    // Copying the bytes avoids reading the object through a pointer of an unrelated type, and puts
    // no alignment demand on the offset.
    std::memcpy(&value, reinterpret_cast<const u8*>(&params) + offset, sizeof(T));
    return value;
}

TEST(RenderParams, AFreshSetHoldsTheConstructorValues)
{
    const auto params = std::make_unique<SRenderParams>();
    // The mask covers bits 2 to 12. The next check compares the whole word at byte 152, so a stray
    // bit outside the mask fails there.
    EXPECT_EQ(params->exposure.flags & 0x1FFCu, 0x1FFCu);
    EXPECT_EQ(At<u32>(*params, 152), 0x1FFCu);
    const f32 splits[4] = {0.07f, 0.17f, 0.5f, 1.0f};
    // Exact comparison works because both sides are the same decimal constants rounded to f32,
    // with no arithmetic in between.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(params->shadow.cascadeSplits[i], splits[i]) << i;
    EXPECT_EQ(params->shadow.distance, 150.0f);
    EXPECT_EQ(params->shadow.cascadeCount, 4);
    // Four colours of four components: red, green, blue and white, each with the last component at
    // 1.
    const f32 colours[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(params->outline.colours[c][k], colours[c][k]) << c << " " << k;
    EXPECT_EQ(params->outline.intensity, 0.0f);
    EXPECT_TRUE(params->fog.curveA.IsEmpty());
    EXPECT_TRUE(params->fog.curveB.IsEmpty());
    EXPECT_TRUE(params->lensFlareAsset.asset.IsEmpty());
}

// Words of the set's image at their byte offsets, as the blocks' constructors write them.
struct SWord
{
    u64 offset;
    // The expected value, compared exactly as an f32.
    f32 real;
};

TEST(RenderParams, ConstructorValuesSitAtTheirOffsets)
{
    const auto params = std::make_unique<SRenderParams>();
    // A field inserted or resized ahead of an entry shifts that entry and those after it. As an
    // example, bytes 460 and 472 hold 0.07 and 1.0, twelve bytes apart, just as the first and
    // fourth of four consecutive f32 cascade splits are.
    const SWord reals[] = {
        {0, 1.0f},     {48, 1.0f},    {52, 0.0f},    {56, 0.33f},   {80, 0.0f},     {96, 1.0f},    {120, 1.0f},
        {124, 0.05f},  {132, 12.0f},  {140, 0.148f}, {148, 3.0f},   {160, 0.5f},    {164, -10.0f}, {168, 10.0f},
        {188, 1.0f},   {200, 5.0f},   {220, 0.0f},   {228, 50.0f},  {232, 100.0f},  {240, 50.0f},  {256, 1.0f},
        {328, 32.0f},  {344, 0.003f}, {360, 100.0f}, {364, 10.0f},  {388, 1.0f},    {404, 0.0f},   {448, 0.5f},
        {452, 150.0f}, {460, 0.07f},  {472, 1.0f},   {476, 10.0f},  {500, 0.3333f}, {516, 35.0f},  {520, 7.5f},
        {532, 7.0f},   {544, 1.0f},   {556, 1.0f},   {620, 50.0f},  {652, 0.5f},    {656, 45.0f},  {660, 2.5f},
        {676, 0.25f},  {692, 20.0f},  {712, 1.0f},   {736, 100.0f}, {840, 1.0f},    {844, 3.0f},   {848, 1.0f},
        {924, 0.5f},   {932, 7.5f},   {944, 7.0f},   {960, 1.0f},   {980, 1.0f},    {988, 6.0f},   {992, -0.3f},
        {1004, 1.0f},  {1040, 0.25f}, {1056, 20.0f}, {1068, 6.0f},  {1076, 0.9f},   {1108, 25.0f}, {1112, 0.88f},
        {1144, 1.0f},
    };
    for (const SWord& word : reals)
        EXPECT_EQ(At<f32>(*params, word.offset), word.real) << word.offset;
    const struct
    {
        // These words are read as signed integers, so an expected -1 stands for a word with all 32
        // bits set.
        u64 offset;
        i32 value;
    } integers[] = {{104, -1}, {112, 2},  {116, 1},   {128, 2},   {196, 2},   {292, -1}, {320, 1},
                    {336, 2},  {368, 4},  {480, 4},   {484, 128}, {488, 1},   {492, -1}, {496, 4},
                    {700, -1}, {796, -1}, {1016, -1}, {1028, 3},  {1064, -1}, {1096, -1}};
    for (const auto& word : integers)
        EXPECT_EQ(At<i32>(*params, word.offset), word.value) << word.offset;
}

TEST(RenderParams, SetDefaultsAddsDefaultBitsAndKeepsTheSwitches)
{
    const auto params = std::make_unique<SRenderParams>();
    // Values that differ from the defaults are written first; otherwise a SetDefaults that did
    // nothing would pass. The flag words get bits outside the default ones to show whether they
    // are merged or overwritten.
    params->motionBlur.flags = 0x6;
    params->exposure.flags = 0x10000;
    params->exposure.exposure = 3.0f;
    params->bloom.value0 = 5;
    params->altBloom.flags = 1;
    params->chromAber.flagBytes[0] = 7;
    params->distortion.flagBytes[3] = 9;
    params->shadow.distance = 10.0f;
    params->shadow.cascadeSplits[0] = 0.5f;
    params->ambient.flagBytes[0] = 1;
    params->dof.strength = 0.75f;
    params->lensFlareAsset.asset = ZYR_SYM("flare");

    params->SetDefaults();
    // Default bits are added by OR: 0x6 gains bit 0 and becomes 0x7, and 0x10000 with 0x1FFC
    // becomes 0x11FFC. The plain exposure value beside those flags goes back to 0.
    EXPECT_EQ(params->motionBlur.flags, 0x7u);
    EXPECT_EQ(params->exposure.flags, 0x11FFCu);
    EXPECT_EQ(params->exposure.exposure, 0.0f);
    // The next four values survive the call, so a caller who wants them cleared has to do it
    // separately.
    EXPECT_EQ(params->bloom.value0, 5u);
    EXPECT_EQ(params->altBloom.flags, 1u);
    EXPECT_EQ(params->chromAber.flagBytes[0], 7);
    EXPECT_EQ(params->distortion.flagBytes[3], 9);
    EXPECT_EQ(params->shadow.distance, 150.0f);
    EXPECT_EQ(params->shadow.cascadeSplits[0], 0.07f);
    // Flag bytes are not treated alike: this one is cleared, while those checked above in the
    // aberration and distortion blocks stay.
    EXPECT_EQ(params->ambient.flagBytes[0], 0);
    EXPECT_EQ(params->dof.strength, 0.0f);
    EXPECT_TRUE(params->lensFlareAsset.asset.IsEmpty());
}

TEST(RenderParams, ResetLensBlocksKeepsOnlyTheAberrationFlagBytes)
{
    const auto params = std::make_unique<SRenderParams>();
    params->dof.distance = 1.0f;
    params->chromAber.values[0] = 2.0f;
    params->chromAber.flagBytes[1] = 4;
    params->lensBokeh.shape = 5;
    params->distortion.amount = 0.5f;
    params->distortion.flagBytes[0] = 1;
    params->lensFlareAsset.value2 = 8;
    params->vignette.value0 = 3.0f;
    // The fog value is the control: it must still be 2.0 after the lens blocks are reset.
    params->fog.blur = 2.0f;

    params->ResetLensBlocks();
    // A reset gives back the constructor value, which need not be zero: 20.0 here and 6.0 for the
    // first aberration value.
    EXPECT_EQ(params->dof.distance, 20.0f);
    EXPECT_EQ(params->chromAber.values[0], 6.0f);
    EXPECT_EQ(params->chromAber.flagBytes[1], 4);
    EXPECT_EQ(params->lensBokeh.shape, 0u);
    EXPECT_EQ(params->distortion.amount, 0.0f);
    // SetDefaults left a distortion flag byte alone in the test above, whereas this call clears
    // one. The two calls are not interchangeable for this block.
    EXPECT_EQ(params->distortion.flagBytes[0], 0);
    EXPECT_EQ(params->lensFlareAsset.value2, 0u);
    EXPECT_EQ(params->vignette.value0, 1.0f);
    // Other blocks are not lens blocks.
    EXPECT_EQ(params->fog.blur, 2.0f);
}

// One row of the descriptor list: the class name as text, the descriptor found for it and the
// descriptor it should have as parent.
struct SDescriptor
{
    // Spelled with the leading C, because the type name is derived by skipping that first
    // character.
    std::string className;
    const CDynBase::CDef* def;
    const CDynBase::CDef* parent;
};

// Asks every listed class for its descriptor at the time of the call, so two calls can be
// compared. Eight of the CAlt classes name their plain counterpart as parent; CAltExposureParams,
// CAltBloomParams, CAltLensFlareParams and CAltFXParams hang directly off the base.
std::vector<SDescriptor> AllDescriptors()
{
    const CDynBase::CDef* base = GetDynBaseDef();
    return {
        {"CAmbientParams", CAmbientParams::GetDef(), base},
        {"CDOFQualityParams", CDOFQualityParams::GetDef(), base},
        {"CBokehParams", CBokehParams::GetDef(), base},
        {"CToneMappingParams", CToneMappingParams::GetDef(), base},
        {"CExposureParams", CExposureParams::GetDef(), base},
        {"CBloomParams", CBloomParams::GetDef(), base},
        {"CFogParams", CFogParams::GetDef(), base},
        {"CMotionBlurParams", CMotionBlurParams::GetDef(), base},
        {"CSSAOParams", CSSAOParams::GetDef(), base},
        {"CScreenTintParams", CScreenTintParams::GetDef(), base},
        {"CShadowParams", CShadowParams::GetDef(), base},
        {"CFXAAParams", CFXAAParams::GetDef(), base},
        {"CTesselationParams", CTesselationParams::GetDef(), base},
        {"CLensFlareParams", CLensFlareParams::GetDef(), base},
        {"CLensDirtParams", CLensDirtParams::GetDef(), base},
        {"CFilmGrainParams", CFilmGrainParams::GetDef(), base},
        {"COutlineParams", COutlineParams::GetDef(), base},
        {"CAltDOFParams", CAltDOFParams::GetDef(), CDOFParams::GetDef()},
        {"CAltFogParams", CAltFogParams::GetDef(), CFogParams::GetDef()},
        {"CAltExposureParams", CAltExposureParams::GetDef(), base},
        {"CAltBloomParams", CAltBloomParams::GetDef(), base},
        {"CAltScreenTintParams", CAltScreenTintParams::GetDef(), CScreenTintParams::GetDef()},
        {"CAltLensFlareParams", CAltLensFlareParams::GetDef(), base},
        {"CAltLensDirtParams", CAltLensDirtParams::GetDef(), CLensDirtParams::GetDef()},
        {"CAltDistortionParams", CAltDistortionParams::GetDef(), CDistortionParams::GetDef()},
        {"CAltVignetteParams", CAltVignetteParams::GetDef(), CVignetteParams::GetDef()},
        {"CAltFilmGrainParams", CAltFilmGrainParams::GetDef(), CFilmGrainParams::GetDef()},
        {"CAltChromAberParams", CAltChromAberParams::GetDef(), CChromAberParams::GetDef()},
        {"CAltFXParams", CAltFXParams::GetDef(), base},
        {"CDOFParams", CDOFParams::GetDef(), base},
        {"CChromAberParams", CChromAberParams::GetDef(), base},
        {"CLensBokehParams", CLensBokehParams::GetDef(), base},
        {"CDistortionParams", CDistortionParams::GetDef(), base},
        {"CLensFlareAssetParams", CLensFlareAssetParams::GetDef(), base},
        {"CVignetteParams", CVignetteParams::GetDef(), base},
    };
}

TEST(RenderParams, EveryBlockHasAFixedDescriptorNamedAfterIt)
{
    const std::vector<SDescriptor> descriptors = AllDescriptors();
    // A new block needs a row in the list and a higher count here.
    ASSERT_EQ(descriptors.size(), 35u);
    for (const SDescriptor& d : descriptors)
    {
        EXPECT_EQ(d.def->kindSymbol, ZYR_SYM("fixed")) << d.className;
        // The names are hashed at run time and compared with the stored symbols. For CFogParams
        // the class symbol is the hash of the full text, and the type name symbol that of
        // FogParams.
        EXPECT_EQ(d.def->classSymbol.Value(), CSymbol64::HashString(d.className.c_str())) << d.className;
        EXPECT_EQ(d.def->typeNameSymbol.Value(), CSymbol64::HashString(d.className.c_str() + 1)) << d.className;
        EXPECT_EQ(d.def->GetParentDef(), d.parent) << d.className;
        // The symbol above only says fixed; this checks that the descriptor object really is of
        // the matching C++ class.
        EXPECT_NE(dynamic_cast<const CDynFixed::CDef*>(d.def), nullptr) << d.className;
    }
    // A variant that refines a block has a descriptor of that block's descriptor class.
    EXPECT_NE(dynamic_cast<const CFogParams::CDef*>(static_cast<const CDynBase::CDef*>(CAltFogParams::GetDef())),
              nullptr);
    // CAltBloomParams has the base as parent, so the cast must fail. Going through the base
    // pointer first leaves the answer to the object's run-time type.
    EXPECT_EQ(dynamic_cast<const CFogParams::CDef*>(static_cast<const CDynBase::CDef*>(CAltBloomParams::GetDef())),
              nullptr);
}

TEST(RenderParams, DescriptorsAreBuiltOnceForAllSets)
{
    // Descriptors are fetched before and after two sets are constructed; equal addresses show that
    // construction did not replace them.
    const std::vector<SDescriptor> before = AllDescriptors();
    const auto first = std::make_unique<SRenderParams>();
    const auto second = std::make_unique<SRenderParams>();
    const std::vector<SDescriptor> after = AllDescriptors();
    for (u64 i = 0; i < before.size(); ++i)
        EXPECT_EQ(before[i].def, after[i].def) << before[i].className;
    // This compares every byte, padding included, so a constructor that leaves any byte unset can
    // make two fresh sets differ.
    EXPECT_EQ(std::memcmp(first.get(), second.get(), sizeof(SRenderParams)), 0);
}
} // namespace
} // namespace NZyrEngine
