#pragma once

#include "tools/gfx_writer/gfx_writer.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
// One asset file pair for the archive tool: its class, its name, primary data and, for GPU classes, GPU data.
struct SGfxAssetFiles
{
    std::string className;
    std::string name;
    CGfxBytes primary;
    CGfxBytes gpu;
    bool hasGpu = false;
};

// A stage of our GLSL 4.50 that an engine asset carries, for checking.
struct SGfxGlslSource
{
    std::string name;
    EGfxStage stage;
    std::string glsl;
};

// Volume lights whose textures the lit particle programs read (two texture units each; a stage has 32), and the
// shader-resource slots of their textures A and B (light k at slot + k). The engine binds them there
// (gs/volume_light_slots.h, which this tool cannot include; the graphics tests hold the two equal).
constexpr u32 kGfxVolumeTexturedLights = 16;
constexpr u32 kGfxVolumeTextureSlotA = 10;
constexpr u32 kGfxVolumeTextureSlotB = 42;
// A shader input the render-target pool names (textures the draws override, such as decal textures, come this
// way too).
SGfxShaderInput PoolInput(u64 name, u16 slot);
// A standalone shader asset of our GLSL with its vertex inputs and bindings.
SGfxAssetFiles StandaloneAsset(const std::string& name, EGfxStage stage, const std::string& glsl,
                               const std::vector<SGfxBlobInput>& inputs, const std::vector<SGfxBlobBinding>& bindings);
// The lighting manager's standalone shaders (see lighting_pass_assets.cpp).
void AddLightingPassAssets(std::vector<SGfxAssetFiles>* assets);
// GLSL of the light particles take from the primary light and the volume lights: the lighting constants' block at
// uniform binding `constants`, the volume lights' records and the primary light's record at those storage bindings,
// the first 16 volume lights' textures A and B at texture units textureUnit on (A, then B), and SceneLightAt(p, n),
// the light reaching a particle at p facing n (see lighting_pass_assets.cpp).
std::string ParticleSceneLightGlsl(u32 constants, u32 volumes, u32 primary, u32 textureUnit);
// Appends the bindings of the volume lights' textures for ParticleSceneLightGlsl's textureUnit: shader-resource
// slots 10 + k (texture A of light k) and 42 + k (texture B) to units textureUnit + k and textureUnit + 16 + k.
void AddVolumeTextureBindings(u32 textureUnit, std::vector<SGfxBlobBinding>* bindings);
// The mesh deformation shaders: "blendshape" and "flattenmasks" (see deform_pass_assets.cpp).
void AddDeformPassAssets(std::vector<SGfxAssetFiles>* assets);
// The exposure measurement's "luminancereduction" shaders (see exposure_pass_assets.cpp).
void AddExposurePassAssets(std::vector<SGfxAssetFiles>* assets);
// The light-effect materials "lightshaft", "airlight" and "volumelight" with all their permutations and the
// procedural particles' "proceduralparticle" (see light_effect_pass_assets.cpp), and their GLSL stages.
void AddLightEffectPassAssets(std::vector<SGfxAssetFiles>* assets, u64 (*symbol)(const char* name));
std::vector<SGfxGlslSource> LightEffectPassGlsl();
// The GPU particle manager's compute, vertex and pixel programs under their table names, but for the two
// mesh-particle draw-argument programs the dynamic instances bring (see particle_pass_assets.cpp), and the
// distinct GLSL among them.
void AddParticlePassAssets(std::vector<SGfxAssetFiles>* assets);
std::vector<SGfxGlslSource> ParticlePassGlsl();
// The forward opaque "litsurface" material (permutation 8, shader set "litsurface_set8"): the material's colour lit
// by the ambient colour, the primary light with its cascaded shadows and the clustered lights with their shadow
// slots (see lit_surface_assets.cpp), and its GLSL stages.
void AddLitSurfaceAssets(std::vector<SGfxAssetFiles>* assets, u64 (*symbol)(const char* name));
std::vector<SGfxGlslSource> LitSurfaceGlsl();

// The assets the shared pass resources load by name from the engine's archive:
// - the materials "depthonly", "altfxdraw", "prepass" and "velocity" (permutation 8), each with its shader set
//   "<material>_set<key>" of our GLSL: positions through the pass constants' first view-projection matrix
//   (constant slot 2), a pixel stage per material (none for "depthonly");
// - the light-effect materials "lightshaft", "airlight" and "volumelight" (AddLightEffectPassAssets);
// - the lit surface material "litsurface" (AddLitSurfaceAssets);
// - the eight bokeh shapes "bokeh_circle", "bokeh_nonagon", "bokeh_octagon", "bokeh_heptagon", "bokeh_hex",
//   "bokeh_pentagon", "bokeh_cross", "bokeh_square" (64 × 64 RGBA8 masks, full mip chains);
// - "iris_irradiance" (32 × 32, a soft radial falloff) and "def_alpha_test_grad" (the 8 × 8 ordered-dither
//   threshold pattern);
// - the full-screen materials (type 5) "fs_velocitytiles", "fs_velocityneighbormax", "fs_motionblur",
//   "fs_downsample", "fs_bloom", "fs_flaredownscale", "fs_bloomblur", "fs_tonemapping" (the whole tone-mapping
//   family) and "fs_fxaa" with the keys their steps draw, one GLSL source whose step and key are defines; inputs
//   "k_fsfx_texture_0-3" at pixel slots 0-3 (motion blur: the pool's resolve, velocity and tile maps), frame
//   constants at slot 0, the step's pass constants at slot 2;
// - the "decal" material (keys 0x208, 0x408, 0x808, 0x1008, each also with 0x100000 for VR): one GLSL source
//   whose kind is a define; slots "decalbuffer" (vertex 0, pixel 2), "k_non_msaa_depth" (pixel 0), the kind's
//   texture "heightmap", "scorchmap" or "emissivemap" (pixel 1) and "blendmap" (pixel 3, blended kind);
// - the resolve's standalone shaders: "dof_vs" (the full-screen triangle), "multiresinnermask_vs",
//   "multiresmask_vs" and "customresolve_ps" with "", "_msaa2x" or "_msaa4x" and "", "_temporal" or
//   "_temporal_novelocity_multires" (one source; sample count and history as defines).
// symbol hashes names as the engine does.
std::vector<SGfxAssetFiles> WriteEnginePassAssets(u64 (*symbol)(const char* name));
// Every GLSL stage those assets carry.
std::vector<SGfxGlslSource> EnginePassGlsl();
} // namespace NZyrEngine
