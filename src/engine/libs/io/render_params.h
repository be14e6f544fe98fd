#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "io/dyn_def.h"

// The renderer's tunable settings: 35 fixed-layout parameter blocks, each a
// plain structure with a static descriptor of the fixed kind, gathered in one
// render-parameter set (SRenderParams, 1,152 bytes, also the byte image of a
// full-screen-effects asset). Members hold the values the block constructors
// write; words whose meaning belongs to the renderer alone are named by their
// word index in the block (value2 is the block's third 32-bit word).
//
// The alternative variants (CAlt...) either refine a main block, which they
// then start with and whose descriptor class their own derives from, or are
// blocks of their own.

// Declares a block's descriptor class CDef, derived from ParentDef, and its getter. The protected constructor
// lets the descriptor of an alternative variant that refines the block derive from it.
#define ZYR_RENDER_PARAMS_DEF(ParentDef)                                                                               \
    class CDef : public ParentDef                                                                                      \
    {                                                                                                                  \
    public:                                                                                                            \
        CDef();                                                                                                        \
        const CDynBase::CDef* GetParentDef() const override;                                                           \
                                                                                                                       \
    protected:                                                                                                         \
        CDef(CSymbol64 classSym, CSymbol64 typeNameSym);                                                               \
    };                                                                                                                 \
    static const CDef* GetDef()

namespace NZyrEngine
{
// Ambient light: three colours with intensities and further ambient values.
struct CAmbientParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Three colours (r, g, b), each followed by its intensity.
    f32 colours[12] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    f32 values[13] = {1.0f, 0.0f, 0.33f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    u8 flagBytes[4] = {};
    i32 index = -1;

    CAmbientParams() { GetDef(); }
    // Writes the constructor values (the four flag bytes become 0 as one word).
    void SetDefaults();
};

// Depth-of-field quality.
struct CDOFQualityParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    u32 value0 = 0;
    // A count, at least 1 in use.
    i32 count = 2;

    CDOFQualityParams() { GetDef(); }
};

// Bokeh.
struct CBokehParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Bit 0: enabled.
    u32 flags = 1;
    f32 value1 = 1.0f;
    f32 value2 = 0.05f;

    CBokehParams() { GetDef(); }
};

// Tone mapping.
struct CToneMappingParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // The tone-mapping operator, 0 to 7.
    i32 op = 2;
    // Curve values A, B, C and D.
    f32 curve[4] = {12.0f, 10.0f, 0.148f, 6.35f};
    f32 whitePoint = 3.0f;

    CToneMappingParams() { GetDef(); }
};

// Exposure.
struct CExposureParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    u32 flags = 0x1FFC;
    // Exposure in stops.
    f32 exposure = 0.0f;
    f32 value2 = 0.5f;
    // Exposure range in stops.
    f32 minimum = -10.0f;
    f32 maximum = 10.0f;
    f32 value5 = 1.0f;
    u32 value6 = 0;
    f32 value7 = 0.0f;

    CExposureParams() { GetDef(); }
};

// Bloom.
struct CBloomParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    u32 value0 = 0;
    f32 intensity = 1.0f;
    f32 value2 = 3.0f;
    i32 value3 = 2;
    f32 value4 = 5.0f;
    u8 flagBytes[4] = {};

    CBloomParams() { GetDef(); }
};

// Fog.
struct CFogParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Colour (r, g, b, a) and its intensity.
    f32 colour[4] = {1.0f, 1.0f, 1.0f, 0.0f};
    f32 intensity = 1.0f;
    // Two (near, far) distance pairs.
    f32 distances[4] = {50.0f, 100.0f, 0.0f, 50.0f};
    // Two more colours (r, g, b, a), each followed by its intensity.
    f32 colourB[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    f32 intensityB = 1.0f;
    f32 colourC[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    f32 intensityC = 1.0f;
    f32 blur = 0.0f;
    f32 value20 = 0.0f;
    i32 index = -1;
    // The two fog-ramp curves; the empty symbol for none.
    CSymbol64 curveA;
    CSymbol64 curveB;
    u64 value26 = 0;

    CFogParams();
};

// Motion blur.
struct CMotionBlurParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Bit 0: enabled.
    u32 flags = 1;
    f32 strength = 0.0f;
    f32 value2 = 32.0f;
    f32 value3 = 1.0f;
    i32 value4 = 2;

    CMotionBlurParams() { GetDef(); }
};

// Screen-space ambient occlusion.
struct CSSAOParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    u32 value0 = 0;
    f32 values[6] = {0.003f, 0.5f, 0.0f, 0.0f, 100.0f, 10.0f};
    i32 value7 = 4;

    CSSAOParams() { GetDef(); }
};

// Screen tint.
struct CScreenTintParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Colour (r, g, b) and its intensity.
    f32 colour[3] = {1.0f, 1.0f, 1.0f};
    f32 intensity = 1.0f;
    f32 values[5] = {1.0f, 1.0f, 1.0f, 1.0f, 0.0f};
    // Three (x, y, z) triples.
    f32 shifts[9] = {};
    // Bit 0: the tint is applied.
    u32 flags = 0;
    f32 value19 = 0.5f;

    CScreenTintParams() { GetDef(); }
    // Writes the constructor values.
    void SetDefaults();
};

// Shadows.
struct CShadowParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    f32 distance = 150.0f;
    f32 value1 = 20.0f;
    // The four cascade splits as fractions of the distance.
    f32 cascadeSplits[4] = {0.07f, 0.17f, 0.5f, 1.0f};
    f32 value6 = 10.0f;
    i32 cascadeCount = 4;
    i32 value8 = 128;
    // Bit 0: depth reduction for the cascades; bit 1: also in x and y.
    u32 flags = 1;
    i32 index = -1;

    CShadowParams() { GetDef(); }
};

// Fast approximate anti-aliasing.
struct CFXAAParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Quality 0 to 6.
    i32 quality = 4;

    CFXAAParams() { GetDef(); }
};

// Tessellation.
struct CTesselationParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    f32 values[5] = {0.3333f, 0.1f, 12.0f, 20.0f, 35.0f};

    CTesselationParams() { GetDef(); }
};

// Lens flares.
struct CLensFlareParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    f32 value0 = 7.5f;
    f32 value1 = 0.0f;

    CLensFlareParams() { GetDef(); }
};

// Lens dirt.
struct CLensDirtParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    f32 value0 = 0.0f;
    f32 value1 = 7.0f;

    CLensDirtParams() { GetDef(); }
};

// Film grain.
struct CFilmGrainParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    f32 values[3] = {0.0f, 0.0f, 1.0f};

    CFilmGrainParams() { GetDef(); }
};

// Outlines.
struct COutlineParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Bits 0-3: which of the four distance ranges apply.
    u32 flags = 0;
    f32 intensity = 0.0f;
    // Four colours (r, g, b, a): red, green, blue and white.
    f32 colours[4][4] = {
        {1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
    // Four (near, far) distance ranges.
    f32 ranges[4][2] = {{50.0f, 100.0f}, {50.0f, 100.0f}, {50.0f, 100.0f}, {50.0f, 100.0f}};
    f32 value26 = 0.5f;
    // The direction (degrees) and length of the outline offset.
    f32 offsetAngle = 45.0f;
    f32 offsetLength = 2.5f;
    u8 flagBytes[4] = {};

    COutlineParams();
};

// Depth of field.
struct CDOFParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    f32 strength = 0.0f;
    // Added to the strength.
    f32 strengthOffset = 0.0f;
    f32 distances[4] = {0.25f, 0.5f, 2.0f, 4.0f};
    f32 distance = 20.0f;
    // Added to the distance.
    f32 distanceOffset = 0.0f;
    i32 index = -1;

    CDOFParams() { GetDef(); }
};

// Chromatic aberration.
struct CChromAberParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    f32 values[7] = {6.0f, -0.3f, 0.9f, 0.0f, 1.0f, 0.0f, 0.0f};
    i32 index = -1;
    u8 flagBytes[4] = {};

    CChromAberParams();
};

// Bokeh of the lens.
struct CLensBokehParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Bokeh shape 0 to 7.
    u32 shape = 0;
    f32 values[3] = {25.0f, 0.88f, 1.0f};

    CLensBokehParams() { GetDef(); }
};

// Lens distortion.
struct CDistortionParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    f32 amount = 0.0f;
    u8 flagBytes[4] = {};

    CDistortionParams() { GetDef(); }
};

// The lens-flare asset.
struct CLensFlareAssetParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // The asset's symbol; the empty symbol for none.
    CSymbol64 asset;
    u64 value2 = 0;

    CLensFlareAssetParams() { GetDef(); }
};

// Vignette.
struct CVignetteParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    f32 value0 = 1.0f;
    f32 value1 = 0.0f;

    CVignetteParams() { GetDef(); }
};

// Alternative depth of field.
struct CAltDOFParams
{
    ZYR_RENDER_PARAMS_DEF(CDOFParams::CDef);

    CDOFParams dof;
    // Bit 0: enabled.
    u32 flags = 0;
    u8 flagBytes[4] = {};

    CAltDOFParams() { GetDef(); }
};

// Alternative fog.
struct CAltFogParams
{
    ZYR_RENDER_PARAMS_DEF(CFogParams::CDef);

    CFogParams fog;
    // Bit 0: enabled.
    u32 flags = 0;
    u32 value1 = 0;

    CAltFogParams();
};

// Alternative exposure.
struct CAltExposureParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Non-zero marks the alternative effects.
    f32 exposure = 0.0f;

    CAltExposureParams() { GetDef(); }
};

// Alternative bloom.
struct CAltBloomParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Bit 0: enabled.
    u32 flags = 0;
    f32 intensity = 1.0f;
    f32 value2 = 3.0f;

    CAltBloomParams() { GetDef(); }
};

// Alternative screen tint.
struct CAltScreenTintParams
{
    ZYR_RENDER_PARAMS_DEF(CScreenTintParams::CDef);

    CScreenTintParams tint;

    CAltScreenTintParams() { GetDef(); }
};

// Alternative lens flares.
struct CAltLensFlareParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    // Bit 0: enabled.
    u32 flags = 0;
    f32 value1 = 7.5f;
    f32 value2 = 1.0f;

    CAltLensFlareParams() { GetDef(); }
};

// Alternative lens dirt.
struct CAltLensDirtParams
{
    ZYR_RENDER_PARAMS_DEF(CLensDirtParams::CDef);

    CLensDirtParams dirt;
    // Bit 0: enabled.
    u32 flags = 0;

    CAltLensDirtParams() { GetDef(); }
};

// Alternative lens distortion.
struct CAltDistortionParams
{
    ZYR_RENDER_PARAMS_DEF(CDistortionParams::CDef);

    CDistortionParams distortion;

    CAltDistortionParams() { GetDef(); }
};

// Alternative vignette.
struct CAltVignetteParams
{
    ZYR_RENDER_PARAMS_DEF(CVignetteParams::CDef);

    CVignetteParams vignette;
    // Bit 0: enabled.
    u32 flags = 0;

    CAltVignetteParams() { GetDef(); }
};

// Alternative film grain.
struct CAltFilmGrainParams
{
    ZYR_RENDER_PARAMS_DEF(CFilmGrainParams::CDef);

    CFilmGrainParams grain;
    // Bit 0: enabled.
    u32 flags = 0;

    CAltFilmGrainParams() { GetDef(); }
};

// Alternative chromatic aberration.
struct CAltChromAberParams
{
    ZYR_RENDER_PARAMS_DEF(CChromAberParams::CDef);

    CChromAberParams aberration;
    // Bit 0: enabled.
    u32 flags = 0;

    CAltChromAberParams();
};

// The alternative full-screen effects.
struct CAltFXParams
{
    ZYR_RENDER_PARAMS_DEF(CDynFixed::CDef);

    u32 flags = 3;

    CAltFXParams() { GetDef(); }
};

// One render-parameter set: every block once, in this order.
struct SRenderParams
{
    CAmbientParams ambient;
    CDOFQualityParams dofQuality;
    CBokehParams bokeh;
    CToneMappingParams toneMapping;
    CExposureParams exposure;
    CBloomParams bloom;
    CFogParams fog;
    CMotionBlurParams motionBlur;
    CSSAOParams ssao;
    CScreenTintParams screenTint;
    CShadowParams shadow;
    CFXAAParams fxaa;
    CTesselationParams tesselation;
    CLensFlareParams lensFlare;
    CLensDirtParams lensDirt;
    CFilmGrainParams filmGrain;
    COutlineParams outline;
    CAltDOFParams altDof;
    CAltFogParams altFog;
    CAltExposureParams altExposure;
    CAltBloomParams altBloom;
    CAltScreenTintParams altScreenTint;
    CAltLensFlareParams altLensFlare;
    CAltLensDirtParams altLensDirt;
    CAltDistortionParams altDistortion;
    CAltVignetteParams altVignette;
    CAltFilmGrainParams altFilmGrain;
    CAltChromAberParams altChromAber;
    CAltFXParams altFx;
    CDOFParams dof;
    CChromAberParams chromAber;
    CLensBokehParams lensBokeh;
    CDistortionParams distortion;
    CLensFlareAssetParams lensFlareAsset;
    CVignetteParams vignette;

    // Constructs every block, then resets the set to the engine defaults.
    SRenderParams() { SetDefaults(); }

    // Resets the set to the engine defaults: every block's constructor values, except that the default bits of
    // the exposure, bokeh, motion-blur, shadow and alternative-effects flag words are added to the words as
    // they are, and the alternative blocks' enable flags, the flag bytes and a few flag words keep their values.
    void SetDefaults();
    // Writes the constructor values into the main depth-of-field, chromatic-aberration (except its four flag
    // bytes), lens-bokeh, distortion, lens-flare-asset and vignette blocks.
    void ResetLensBlocks();
};
} // namespace NZyrEngine

#undef ZYR_RENDER_PARAMS_DEF
