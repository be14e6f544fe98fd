/*
 * Fixes the byte layout of the render-parameter set, builds one descriptor for each block type,
 * and resets blocks to their defaults. Block constructors take their values from the member
 * initialisers and call GetDef, which creates the static descriptor on first use. The set's reset
 * first copies itself, then replaces the blocks with freshly constructed ones, and last puts back
 * or merges the words that have to survive. That order matters, since each assignment overwrites a
 * whole block together with its flags. ResetLensBlocks covers six of the main blocks and can also
 * be called alone.
 */
#include "io/render_params.h"

#include <cstddef>
#include <cstring>

namespace NZyrEngine
{
// The set is the byte image of a full-screen-effects asset: every block sits at a fixed offset.
static_assert(sizeof(SRenderParams) == 1152);
// The blocks follow one another without gaps: ambient has 25 floats, 4 flag bytes and an index,
// 108 bytes in all, so this one starts at 108. A word added to a block shifts those after it and
// fails the build here.
static_assert(offsetof(SRenderParams, dofQuality) == 108);
static_assert(offsetof(SRenderParams, bokeh) == 116);
static_assert(offsetof(SRenderParams, toneMapping) == 128);
static_assert(offsetof(SRenderParams, exposure) == 152);
static_assert(offsetof(SRenderParams, bloom) == 184);
// Fog holds 64-bit members and needs an offset that is a multiple of 8: 208 is 26 * 8. An odd
// number of extra words before it would bring in padding.
static_assert(offsetof(SRenderParams, fog) == 208);
static_assert(offsetof(SRenderParams, motionBlur) == 320);
static_assert(offsetof(SRenderParams, ssao) == 340);
static_assert(offsetof(SRenderParams, screenTint) == 372);
static_assert(offsetof(SRenderParams, shadow) == 452);
static_assert(offsetof(SRenderParams, fxaa) == 496);
static_assert(offsetof(SRenderParams, tesselation) == 500);
static_assert(offsetof(SRenderParams, lensFlare) == 520);
static_assert(offsetof(SRenderParams, lensDirt) == 528);
static_assert(offsetof(SRenderParams, filmGrain) == 536);
static_assert(offsetof(SRenderParams, outline) == 548);
static_assert(offsetof(SRenderParams, altDof) == 668);
static_assert(offsetof(SRenderParams, altFog) == 712);
static_assert(offsetof(SRenderParams, altExposure) == 832);
static_assert(offsetof(SRenderParams, altBloom) == 836);
static_assert(offsetof(SRenderParams, altScreenTint) == 848);
static_assert(offsetof(SRenderParams, altLensFlare) == 928);
static_assert(offsetof(SRenderParams, altLensDirt) == 940);
static_assert(offsetof(SRenderParams, altDistortion) == 952);
static_assert(offsetof(SRenderParams, altVignette) == 960);
static_assert(offsetof(SRenderParams, altFilmGrain) == 972);
static_assert(offsetof(SRenderParams, altChromAber) == 988);
static_assert(offsetof(SRenderParams, altFx) == 1028);
static_assert(offsetof(SRenderParams, dof) == 1032);
static_assert(offsetof(SRenderParams, chromAber) == 1068);
static_assert(offsetof(SRenderParams, lensBokeh) == 1104);
static_assert(offsetof(SRenderParams, distortion) == 1120);
static_assert(offsetof(SRenderParams, lensFlareAsset) == 1128);
static_assert(offsetof(SRenderParams, vignette) == 1144);

// Defines the descriptor of Block (class symbol of "CName", type-name symbol of "Name"), derived from BaseDef,
// whose parent is ParentGetter() (the plain base descriptor for blocks that refine no other), built once on
// first use.
#define ZYR_DEFINE_RENDER_PARAMS_DEF(Block, BaseDef, ParentGetter)                                                     \
    Block::CDef::CDef() : CDef(ZYR_SYM(#Block), ZYR_SYM(&#Block[1])) {}                                                \
    Block::CDef::CDef(CSymbol64 classSym, CSymbol64 typeNameSym) : BaseDef(classSym, typeNameSym) {}                   \
    const CDynBase::CDef* Block::CDef::GetParentDef() const                                                            \
    {                                                                                                                  \
        return ParentGetter();                                                                                         \
    }                                                                                                                  \
    const Block::CDef* Block::GetDef()                                                                                 \
    {                                                                                                                  \
        static const Block::CDef def;                                                                                  \
        return &def;                                                                                                   \
    }

// For a block that refines another, the second and third arguments have to name the same parent.
// CAltFogParams, for example, makes the symbols of "CAltFogParams" and "AltFogParams" and passes
// them up through the protected constructor of CFogParams::CDef, so they reach CDynFixed::CDef in
// place of the fog block's own names, while GetParentDef returns the fog descriptor.
ZYR_DEFINE_RENDER_PARAMS_DEF(CAmbientParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CDOFQualityParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CBokehParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CToneMappingParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CExposureParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CBloomParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CFogParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CMotionBlurParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CSSAOParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CScreenTintParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CShadowParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CFXAAParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CTesselationParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CLensFlareParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CLensDirtParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CFilmGrainParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(COutlineParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CDOFParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CChromAberParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CLensBokehParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CDistortionParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CLensFlareAssetParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CVignetteParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltDOFParams, CDOFParams::CDef, CDOFParams::GetDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltFogParams, CFogParams::CDef, CFogParams::GetDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltExposureParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltBloomParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltScreenTintParams, CScreenTintParams::CDef, CScreenTintParams::GetDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltLensFlareParams, CDynFixed::CDef, GetDynBaseDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltLensDirtParams, CLensDirtParams::CDef, CLensDirtParams::GetDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltDistortionParams, CDistortionParams::CDef, CDistortionParams::GetDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltVignetteParams, CVignetteParams::CDef, CVignetteParams::GetDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltFilmGrainParams, CFilmGrainParams::CDef, CFilmGrainParams::GetDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltChromAberParams, CChromAberParams::CDef, CChromAberParams::GetDef)
ZYR_DEFINE_RENDER_PARAMS_DEF(CAltFXParams, CDynFixed::CDef, GetDynBaseDef)

#undef ZYR_DEFINE_RENDER_PARAMS_DEF

CFogParams::CFogParams()
{
    // The member initialisers have already set the values; this call is made for its side effect,
    // building the descriptor on first use.
    GetDef();
}

CAltFogParams::CAltFogParams()
{
    // The fog member is constructed before this body runs, so the parent's descriptor exists
    // before this one.
    GetDef();
}

CChromAberParams::CChromAberParams()
{
    GetDef();
}

CAltChromAberParams::CAltChromAberParams()
{
    GetDef();
}

COutlineParams::COutlineParams()
{
    GetDef();
}

void CAmbientParams::SetDefaults()
{
    *this = CAmbientParams();
}

// Clears the flags word too, so the set's own reset has to put that word back afterwards.
void CScreenTintParams::SetDefaults()
{
    *this = CScreenTintParams();
}

// Called alone, this keeps the chromatic-aberration flag bytes, saved around the assignment that
// would zero them, but clears those of the distortion block. SetDefaults restores the latter from
// its own copy.
void SRenderParams::ResetLensBlocks()
{
    dof = CDOFParams();
    u8 flagBytes[4];
    std::memcpy(flagBytes, chromAber.flagBytes, sizeof(flagBytes));
    chromAber = CChromAberParams();
    std::memcpy(chromAber.flagBytes, flagBytes, sizeof(flagBytes));
    lensBokeh = CLensBokehParams();
    distortion = CDistortionParams();
    lensFlareAsset = CLensFlareAssetParams();
    vignette = CVignetteParams();
}

// When the constructor calls this, the copy already holds the initial values, so merging flags
// changes nothing. On a set in use, exposure flags of 0x2001 become 0x3FFD: bits 2 to 12 are
// turned on and the others stay.
void SRenderParams::SetDefaults()
{
    // Taken before anything is overwritten, by the implicit copy constructor. A
    // default-constructed set could not serve here as a source of defaults: its constructor calls
    // this method and would recurse without end.
    const SRenderParams kept = *this;

    ambient.SetDefaults();
    dofQuality = CDOFQualityParams();
    bokeh = CBokehParams();
    toneMapping = CToneMappingParams();
    exposure = CExposureParams();
    bloom = CBloomParams();
    fog = CFogParams();
    motionBlur = CMotionBlurParams();
    ssao = CSSAOParams();
    screenTint.SetDefaults();
    shadow = CShadowParams();
    fxaa = CFXAAParams();
    tesselation = CTesselationParams();
    lensFlare = CLensFlareParams();
    lensDirt = CLensDirtParams();
    filmGrain = CFilmGrainParams();
    outline = COutlineParams();
    altDof = CAltDOFParams();
    altFog = CAltFogParams();
    altExposure = CAltExposureParams();
    altBloom = CAltBloomParams();
    altScreenTint = CAltScreenTintParams();
    altLensFlare = CAltLensFlareParams();
    altLensDirt = CAltLensDirtParams();
    altDistortion = CAltDistortionParams();
    altVignette = CAltVignetteParams();
    altFilmGrain = CAltFilmGrainParams();
    altChromAber = CAltChromAberParams();
    altFx = CAltFXParams();
    // Has to run before the restores below, because it zeroes the distortion flag bytes that the
    // last of them puts back.
    ResetLensBlocks();

    // Flag words that gain their default bits.
    exposure.flags = kept.exposure.flags | 0x1FFC;
    exposure.exposure = 0.0f;
    // OR can only turn bits on: 6 becomes 7, and bokeh that had been switched off is on again
    // after a reset.
    bokeh.flags = kept.bokeh.flags | 1;
    motionBlur.flags = kept.motionBlur.flags | 1;
    shadow.flags = kept.shadow.flags | 1;
    altFx.flags = kept.altFx.flags | 3;

    // Words the reset leaves as they are.
    dofQuality.value0 = kept.dofQuality.value0;
    bloom.value0 = kept.bloom.value0;
    std::memcpy(bloom.flagBytes, kept.bloom.flagBytes, sizeof(bloom.flagBytes));
    ssao.value0 = kept.ssao.value0;
    // Whether the tint applies is kept, while its colour and intensity return to 1.0.
    screenTint.flags = kept.screenTint.flags;
    // Only the flag bytes come back; the flags word stays 0, so all four distance ranges are off
    // after a reset.
    std::memcpy(outline.flagBytes, kept.outline.flagBytes, sizeof(outline.flagBytes));
    // An enabled block stays enabled, but its strength goes back to 0.
    altDof.flags = kept.altDof.flags;
    std::memcpy(altDof.flagBytes, kept.altDof.flagBytes, sizeof(altDof.flagBytes));
    altBloom.flags = kept.altBloom.flags;
    // This block has no flags of its own; the word sits in the tint block it wraps.
    altScreenTint.tint.flags = kept.altScreenTint.tint.flags;
    altLensFlare.flags = kept.altLensFlare.flags;
    altLensDirt.flags = kept.altLensDirt.flags;
    std::memcpy(altDistortion.distortion.flagBytes, kept.altDistortion.distortion.flagBytes,
                sizeof(altDistortion.distortion.flagBytes));
    altVignette.flags = kept.altVignette.flags;
    altFilmGrain.flags = kept.altFilmGrain.flags;
    // Flags are kept from two places here: the bytes inside the nested block and, below, the
    // enable word that follows it.
    std::memcpy(altChromAber.aberration.flagBytes, kept.altChromAber.aberration.flagBytes,
                sizeof(altChromAber.aberration.flagBytes));
    altChromAber.flags = kept.altChromAber.flags;
    std::memcpy(chromAber.flagBytes, kept.chromAber.flagBytes, sizeof(chromAber.flagBytes));
    std::memcpy(distortion.flagBytes, kept.distortion.flagBytes, sizeof(distortion.flagBytes));
}
} // namespace NZyrEngine
