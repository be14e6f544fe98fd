/*
 * Builds a list of named assets (shader sets, materials, standalone shaders and small textures)
 * from GLSL held as string constants and from texels computed on the spot. WriteEnginePassAssets
 * runs the sequence: the simple materials, the bokeh, iris and dither textures, then one Add
 * function per effect family, each appending to the same vector. Variants of a shader share one
 * source; a builder function puts the #version line and a block of defines in front, so those
 * constants are not complete programs by themselves. Sets and materials refer to each other by
 * hashed names, which must therefore be spelled alike on both sides. EnginePassGlsl uses the same
 * constants and builders but returns a selection of the sources instead of assets.
 */
#include "tools/gfx_writer/engine_pass_assets.h"
#include "tools/gfx_writer/dyn_instance_shaders.h"

#include "tools/gfx_writer/engine_gui_assets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace NZyrEngine
{
namespace
{
// Positions through the first view-projection matrix of the pass constants (the engine's rows are the columns
// GLSL reads, so the product is matrix × column vector here).
const char* const kPositionVertex = R"(#version 450
layout(std140, binding = 2) uniform PassConstants
{
    vec4 targetSize;
    vec4 viewInfo;
    vec4 clearColour;
    vec4 samplesAndViewport;
    mat4 viewProjection[2];
};
layout(location = 0) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = viewProjection[0] * vec4(position, 1.0); }
)";
// The same with the vertex normal passed on.
const char* const kNormalVertex = R"(#version 450
layout(std140, binding = 2) uniform PassConstants
{
    vec4 targetSize;
    vec4 viewInfo;
    vec4 clearColour;
    vec4 samplesAndViewport;
    mat4 viewProjection[2];
};
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 0) out vec3 worldNormal;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    worldNormal = normal;
    gl_Position = viewProjection[0] * vec4(position, 1.0);
}
)";
// Vertex normals packed into [0, 1] for the normals target.
const char* const kNormalPixel = R"(#version 450
layout(location = 0) in vec3 worldNormal;
layout(location = 0) out vec4 target;
void main() { target = vec4(normalize(worldNormal) * 0.5 + 0.5, 1.0); }
)";
// The alternate-effects mask.
const char* const kMaskPixel = R"(#version 450
layout(location = 0) out vec4 target;
void main() { target = vec4(1.0); }
)";
// No motion of its own: the velocity of still geometry.
const char* const kStillVelocityPixel = R"(#version 450
layout(location = 0) out vec4 target;
void main() { target = vec4(0.0); }
)";
// The material's colour (its first four parameters, constant slot 7).
const char* const kMaterialColourPixel = R"(#version 450
layout(std140, binding = 7) uniform MaterialConstants { vec4 colour; };
layout(location = 0) out vec4 target;
void main() { target = colour; }
)";

// One row of the simple geometry materials. Each key becomes a shader set of its own, and all sets
// of a row are listed as permutations of one material that carries the row's name, type and blend
// mode.
struct SMaterialRecipe
{
    const char* name;
    std::vector<u32> keys;
    // Picks kNormalVertex over kPositionVertex and adds the NORMAL input at location 1. It must be
    // true for a pixel shader that reads worldNormal, because only kNormalVertex writes that
    // output.
    bool normals;
    const char* pixel; // null: no pixel stage
    // Adds four parameters, colour_r to colour_a, each starting at 1.0, and binds constant slot 7
    // for the pixel stage. A row whose pixel shader reads MaterialConstants needs it, otherwise
    // the block has no binding.
    bool colourParameters;
    u16 type;
    u16 blendMode;
};

// Each row has the single key 8, so the sets are depthonly_set8, altfxdraw_set8, prepass_set8 and
// velocity_set8. Only depthonly goes without a pixel stage, and it alone has a blend mode other
// than 0. The rows are written out in this order.
const SMaterialRecipe kMaterials[] = {
    {"depthonly", {8}, false, nullptr, false, 1, 16},
    {"altfxdraw", {8}, false, kMaskPixel, false, 1, 0},
    {"prepass", {8}, true, kNormalPixel, false, 1, 0},
    {"velocity", {8}, false, kStillVelocityPixel, false, 1, 0},
};

// A 32-bit device-object-cache key of a stage's code.
u32 CodeKey(u64 (*symbol)(const char*), const char* glsl)
{
    // The hash covers the whole source text and keeps its low 32 bits. Sets built from the same
    // text therefore get the same key, as the vertex stages of the full-screen materials do,
    // whatever the sets are called.
    return static_cast<u32>(symbol(glsl));
}

// Names a shader set after its material and permutation, in lower-case hex without a prefix:
// "decal" with key 0x208 gives "decal_set208". The same string is filed as the asset name and
// hashed for set.asset and for the material's permutation list, so all of them should come from
// this function.
std::string KeyedName(const char* material, u32 key)
{
    // Four characters of "_set", at most eight hex digits and the terminator make 13, so no u32
    // key is cut short. A truncated suffix could give two permutations the same name.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_set%x", key);
    return std::string(material) + suffix;
}

// A mask of edge × edge texels: white where inside(x, y) holds for the texel centre in [−1, 1]², else black.
template <typename TInside> std::vector<u8> Mask(u32 edge, TInside inside)
{
    // Needs no fill value: the loops below write all four bytes of each texel.
    std::vector<u8> rgba(static_cast<u64>(edge) * edge * 4);
    for (u32 y = 0; y < edge; ++y)
        for (u32 x = 0; x < edge; ++x)
        {
            // Maps the texel's centre, not its corner, so the mask is symmetric about 0. With edge
            // 64, x = 0 gives 1/64 - 1 = -0.984 and x = 63 gives 127/64 - 1 = 0.984; no texel
            // falls exactly on the middle. v grows downward with the rows.
            const f64 u = (2.0 * x + 1.0) / edge - 1.0;
            const f64 v = (2.0 * y + 1.0) / edge - 1.0;
            const u8 value = inside(u, v) ? 255 : 0;
            u8* texel = &rgba[(static_cast<u64>(y) * edge + x) * 4];
            // Alpha takes the same value as the colour, so the shape can be read from any channel.
            texel[0] = texel[1] = texel[2] = texel[3] = value;
        }
    return rgba;
}

// Inside a regular polygon of n sides inscribed in the radius-0.95 circle, one vertex straight up.
bool InsidePolygon(f64 u, f64 v, u32 sides)
{
    const f64 pi = std::acos(-1.0);
    // Measures the angle from straight up, since v points down and is negated here, growing
    // towards +u. That puts angle 0 on the direction of the first vertex.
    const f64 angle = std::atan2(u, -v);
    const f64 sector = 2.0 * pi / sides;
    // Folds the angle into one sector and measures it from the sector's middle, where the side is
    // nearest to the centre. Adding a full turn first keeps fmod's operand non-negative, as atan2
    // goes down to minus pi. For a hexagon, straight up becomes -30 degrees (a corner) and 30
    // degrees becomes 0 (the middle of a side).
    const f64 local = std::fmod(angle + 2.0 * pi, sector) - sector / 2.0;
    const f64 apothem = 0.95 * std::cos(pi / sides);
    // The left side is the point's distance along the normal of its own edge, compared with the
    // edge's distance from the centre. For a hexagon the limit is 0.95 cos 30 = 0.823: in the
    // middle of a side the radius may reach 0.823, at a corner 0.823 / cos 30 = 0.95.
    return std::hypot(u, v) * std::cos(local) <= apothem;
}

// Makes a square texture asset. rgba holds just the top level, edge x edge texels of four bytes in
// rows without padding, and must be at least that long because only its pointer is handed on. mips
// is the number of levels asked for: 7 for an edge of 64 and 6 for an edge of 32 are the full
// chains down to 1 x 1.
SGfxAssetFiles TextureAsset(const char* name, const std::vector<u8>& rgba, u32 edge, u32 mips)
{
    SGfxAssetFiles files{"CGTextureResource", name, {}, {}, true};
    CGfxBytes packfile;
    WriteTexture(MakeRgba8Texture(rgba.data(), edge, edge, mips, mips), &files.primary, &files.gpu, &packfile);
    return files;
}
// The decals: instanced boxes whose records (decal matrix, its inverse and three words) sit in a shader-storage
// buffer. The vertex stage places the box in the world and hands on, per decal, the matrix from clip space into
// decal space; the pixel stage reads the scene depth under the pixel, finds the surface point in decal space,
// keeps it only inside the box (x, y in [−0.5, 0.5], z in [0, 1]) and writes the decal texture at (x, y) + 0.5,
// scaled by the kind's strength word. The kinds differ by defines: KIND 1 blended heightmap (heightmap times the
// blend map's red, word B), 2 heightmap and 3 scorch (word A), 4 emissive (word B).
const char* const kDecalCommon = R"(layout(std140, binding = 2) uniform PassConstants
{
    vec4 targetSize;
    vec4 viewInfo;
    vec4 clearColour;
    vec4 samplesAndViewport;
    mat4 viewProjection[2];
};
struct SDecal
{
    mat4 decalToWorld;
    mat4 worldToDecal;
    uvec4 words;
};
layout(std430, binding = 3) readonly buffer DecalBuffer { SDecal decals[]; };
)";
// Needs kDecalCommon in front of it for the constants and the decal buffer. The inverse of the
// view-projection is taken here, once per vertex, so that the pixel stage needs a single matrix
// product. Both outputs are flat, as they are the same for all vertices of one decal and must not
// be interpolated; the matrix takes locations 1 to 4. gl_InstanceID starts at 0 in each draw, so
// record 0 is the first decal drawn.
const char* const kDecalVertexMain = R"(layout(location = 0) in vec3 position;
layout(location = 0) flat out int decalIndex;
layout(location = 1) flat out mat4 clipToDecal;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    decalIndex = gl_InstanceID;
    gl_Position = viewProjection[0] * (decals[gl_InstanceID].decalToWorld * vec4(position, 1.0));
    clipToDecal = decals[gl_InstanceID].worldToDecal * inverse(viewProjection[0]);
}
)";
const char* const kDecalPixelMain = R"(layout(binding = 0) uniform sampler2D sceneDepth;
layout(binding = 1) uniform sampler2D decalTexture;
#if KIND == 1
layout(binding = 2) uniform sampler2D blendTexture;
#endif
layout(location = 0) flat in int decalIndex;
layout(location = 1) flat in mat4 clipToDecal;
layout(location = 0) out vec4 target;
void main()
{
    float depth = texelFetch(sceneDepth, ivec2(gl_FragCoord.xy), 0).r;
    vec2 ndc = vec2(gl_FragCoord.x * targetSize.z * 2.0 - 1.0, 1.0 - gl_FragCoord.y * targetSize.w * 2.0);
    vec4 local = clipToDecal * vec4(ndc, depth, 1.0);
    local.xyz /= local.w;
    if (any(greaterThan(abs(local.xy), vec2(0.5))) || local.z < 0.0 || local.z > 1.0)
        discard;
    vec2 uv = local.xy + 0.5;
    uvec4 words = decals[decalIndex].words;
    vec4 colour = texture(decalTexture, uv);
#if KIND == 1
    target = colour * texture(blendTexture, uv).r * uintBitsToFloat(words.y);
#elif KIND == 4
    target = colour * uintBitsToFloat(words.y);
#else
    target = colour * uintBitsToFloat(words.x);
#endif
}
)";

std::string DecalVertexGlsl()
{
    // GLSL wants #version before anything but comments and white space, so it leads the text and
    // the shared declarations follow. The first string is a std::string because two character
    // pointers cannot be added.
    return std::string("#version 450\n") + kDecalCommon + kDecalVertexMain;
}

// kind is 1 to 4 as the source's KIND branches expect. Only 1 declares the blend map; 1 and 4
// scale by words.y, and any other value falls into the last branch, which scales by words.x.
std::string DecalPixelGlsl(u32 kind)
{
    return "#version 450\n#define KIND " + std::to_string(kind) + "\n" + kDecalCommon + kDecalPixelMain;
}

// The 32-byte record of a sampler the render-target pool names, at a bind slot.
CGfxBytes NamedSamplerRecord(u64 name, u8 slot)
{
    CGfxByteWriter out;
    // The fields add up to the 32 bytes: 8 for the name, 12 for three words, 4 single bytes, a
    // 4-byte float and 4 more bytes, the slot being the last. Any change of width or order here
    // shifts the slot away from byte 31.
    out.U64(name).U32(0).U32(0).U32(0);
    out.U8(0).U8(12).U8(1).U8(1).F32(0.0f).U8(1).U8(1).U8(0).U8(slot);
    return out.bytes;
}
} // namespace

// Describes an input by its name alone: textureAsset is all ones where the cursor's set puts the
// symbol of a texture asset, and engineResource is set. The caller hashes the name and chooses the
// slot, which must agree with the slot in the stage's binding list. It stands outside the unnamed
// namespace, so other sources can use it too.
SGfxShaderInput PoolInput(u64 name, u16 slot)
{
    SGfxShaderInput input;
    input.inputName = name;
    input.textureAsset = ~0ull;
    input.engineResource = 1;
    input.slot = slot;
    return input;
}

namespace
{
// Appends eight shader sets, the four decal kinds each with and without the key bit 0x100000, and
// then the one "decal" material that lists them. A set's binding list, its inputs and its samplers
// all describe the same slots and have to be changed together.
void AddDecalAssets(std::vector<SGfxAssetFiles>* assets, u64 (*symbol)(const char*))
{
    struct SKind
    {
        u32 key;
        const char* texture;
        // True when the kind samples the blend map, which adds a binding, an input and two
        // samplers. It must agree with the KIND branch of the pixel source that declares
        // blendTexture.
        bool blend;
    };
    // The order matters: row k is compiled with KIND k + 1, so row 0 is the blended heightmap, row
    // 1 the plain one, row 2 the scorch and row 3 the emissive decal.
    const SKind kinds[] = {{0x208, "heightmap", true}, {0x408, "heightmap", false}, {0x808, "scorchmap", false},
                           {0x1008, "emissivemap", false}};
    SGfxMaterial material;
    material.type = 1;
    material.blendMode = 1;
    const std::string vertex = DecalVertexGlsl();
    // The second round repeats the four kinds with bit 0x100000 in the key: 0x208 becomes 0x100208
    // and its set "decal_set100208". The GLSL does not depend on this bit, so both rounds give the
    // same code keys while names and permutation keys differ.
    for (u32 vr = 0; vr < 2; ++vr)
        for (u32 k = 0; k < 4; ++k)
        {
            const u32 key = kinds[k].key | (vr != 0 ? 0x100000u : 0u);
            const std::string setName = KeyedName("decal", key);
            const std::string pixel = DecalPixelGlsl(k + 1);
            SGfxShaderSet set;
            // A binding is the kind (0 constants, 1 a texture or buffer that is read, 2 an image
            // that is written), the engine's slot and the GLSL binding number. So {1, 0, 3} places
            // the decal buffer, declared at binding 3 in the shared GLSL, at resource slot 0 of
            // the vertex stage.
            set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, setName + "_vs", vertex, {{"POSITION", 0, 0}},
                                            {{0, 2, 2}, {1, 0, 3}});
            set.hashes[0] = CodeKey(symbol, vertex.c_str());
            // Pixel slots, dense: 0 the scene depth, 1 the decal texture, 2 the decal buffer, 3 the blend map.
            std::vector<SGfxBlobBinding> bindings = {{0, 2, 2}, {1, 0, 0}, {1, 1, 1}, {1, 2, 3}};
            // The last two numbers differ on purpose: the blend map is declared at GLSL binding 2
            // but sits at engine slot 3, as slot 2 belongs to the decal buffer, which in turn is
            // GLSL binding 3. Swapping them would feed each declaration the other's resource.
            if (kinds[k].blend)
                bindings.push_back({1, 3, 2});
            set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, setName + "_ps", pixel, {}, bindings);
            set.hashes[4] = CodeKey(symbol, pixel.c_str());
            // The decal buffer appears for both stages, at slot 0 for the vertex stage and at slot
            // 2 for the pixel stage. These slots follow the middle numbers of the two binding
            // lists above.
            set.inputs[0] = {PoolInput(symbol("decalbuffer"), 0)};
            set.inputs[4] = {PoolInput(symbol("k_non_msaa_depth"), 0), PoolInput(symbol(kinds[k].texture), 1),
                             PoolInput(symbol("decalbuffer"), 2)};
            // Samplers are dense by slot too; the depth and the buffer are read without filtering.
            const u64 point = symbol("k_point_clamp_sampler");
            const u64 linear = symbol("k_linear_clamp_sampler");
            set.samplers[4] = {NamedSamplerRecord(point, 0), NamedSamplerRecord(linear, 1)};
            // Only the blended kind has a filtered texture beyond slot 1. Its linear sampler
            // belongs at slot 3, so slot 2, the buffer's place, gets a point sampler to keep the
            // list without a gap.
            if (kinds[k].blend)
            {
                set.inputs[4].push_back(PoolInput(symbol("blendmap"), 3));
                set.samplers[4].push_back(NamedSamplerRecord(point, 2));
                set.samplers[4].push_back(NamedSamplerRecord(linear, 3));
            }
            set.permutationKey = key;
            set.asset = symbol(setName.c_str());
            set.material = symbol("decal");
            SGfxAssetFiles files{"CGShaderSetResource", setName, {}, {}, true};
            WriteShaderSet(set, &files.primary, &files.gpu);
            assets->push_back(std::move(files));
            material.permutations.emplace_back(key, symbol(setName.c_str()));
        }
    // The material comes last because its permutation list is filled by the loops above. Writing
    // it earlier would leave out the sets not yet built.
    SGfxAssetFiles files{"CGMaterialResource", "decal", {}, {}, false};
    WriteMaterial(material, &files.primary);
    assets->push_back(std::move(files));
}
// The full-screen triangle of the resolve, the effects and the composite: three vertices from the vertex number,
// no inputs; the place in the viewport (0 to 1 across it) goes on to the pixel stage.
const char* const kFullScreenVertex = R"(#version 450
out gl_PerVertex { vec4 gl_Position; };
layout(location = 0) out vec2 viewportUv;
void main()
{
    vec2 corner = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    viewportUv = corner;
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";
// The multi-resolution mask meshes' vertices, already in clip space.
const char* const kMaskVertex = R"(#version 450
layout(location = 0) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position.xy, 0.0, 1.0); }
)";
// The resolve: the mean of the main target's samples under the pixel; the temporal forms blend in the view's
// history at the same place scaled by the last resolve's size over this one, by the history weight (at most its
// largest value). SAMPLES and TEMPORAL are defines.
const char* const kResolvePixel = R"(layout(std140, binding = 3) uniform ResolveConstants
{
    vec2 size;
    vec2 lastOverCurrent;
    float historyWeight;
    float blendMax;
    float historyWeightMax;
};
#if SAMPLES > 1
layout(binding = 0) uniform sampler2DMS mainTarget;
#else
layout(binding = 0) uniform sampler2D mainTarget;
#endif
#if TEMPORAL
layout(binding = 1) uniform sampler2D history;
#endif
layout(location = 0) out vec4 target;
void main()
{
    ivec2 texel = ivec2(gl_FragCoord.xy);
#if SAMPLES > 1
    vec4 colour = vec4(0.0);
    for (int s = 0; s < SAMPLES; ++s)
        colour += texelFetch(mainTarget, texel, s);
    colour /= float(SAMPLES);
#else
    vec4 colour = texelFetch(mainTarget, texel, 0);
#endif
#if TEMPORAL
    vec4 previous = texture(history, gl_FragCoord.xy / size * lastOverCurrent);
    colour = mix(colour, previous, min(historyWeight, historyWeightMax));
#endif
    target = colour;
}
)";

// msaaLevel is a power of two, so 0, 1 and 2 give SAMPLES 1, 2 and 4, and anything above 1
// switches the source to a multisampled sampler. Variants 1 and 2 both define TEMPORAL as 1: they
// share one source and differ in the asset's name only.
std::string ResolvePixelGlsl(u32 msaaLevel, u32 variant)
{
    return "#version 450\n#define SAMPLES " + std::to_string(1u << msaaLevel) + "\n#define TEMPORAL " +
           std::to_string(variant != 0 ? 1 : 0) + "\n" + kResolvePixel;
}

} // namespace

// Makes one standalone shader asset. The name is used twice, for the asset and for the blob inside
// it, and the stage likewise goes to the blob and, as a number, to the wrapper. glsl must be
// complete, with its #version line, and the bindings must cover what it declares. Standalone
// shaders take no symbol function, because they hold no hashed reference to another asset.
SGfxAssetFiles StandaloneAsset(const std::string& name, EGfxStage stage, const std::string& glsl,
                               const std::vector<SGfxBlobInput>& inputs, const std::vector<SGfxBlobBinding>& bindings)
{
    SGfxAssetFiles files{"CGStandaloneShaderResource", name, {}, {}, true};
    WriteStandaloneShader(WriteShaderBlob(stage, name, glsl, inputs, bindings), static_cast<u8>(stage), true,
                          &files.primary, &files.gpu);
    return files;
}

namespace
{

// Appends twelve shaders: the full-screen vertex stage under the name "dof_vs", the two mask
// vertex stages, and the resolve's pixel stage for three sample counts by three variants.
void AddResolveAssets(std::vector<SGfxAssetFiles>* assets)
{
    assets->push_back(StandaloneAsset("dof_vs", EGfxStage::Vertex, kFullScreenVertex, {}, {}));
    // Both names carry the same source; the meshes they draw already hold clip-space positions, so
    // no constants are bound.
    for (const char* name : {"multiresinnermask_vs", "multiresmask_vs"})
        assets->push_back(StandaloneAsset(name, EGfxStage::Vertex, kMaskVertex, {{"POSITION", 0, 0}}, {}));
    const char* const msaa[3] = {"", "_msaa2x", "_msaa4x"};
    const char* const variants[3] = {"", "_temporal", "_temporal_novelocity_multires"};
    for (u32 m = 0; m < 3; ++m)
        for (u32 v = 0; v < 3; ++v)
        {
            // Constants at slot 3 and the main target at texture slot 0 are common to all forms.
            // The history at slot 1 is bound for the temporal variants alone, matching the
            // TEMPORAL branch that declares it.
            std::vector<SGfxBlobBinding> bindings = {{0, 3, 3}, {1, 0, 0}};
            if (v != 0)
                bindings.push_back({1, 1, 1});
            assets->push_back(StandaloneAsset(std::string("customresolve_ps") + msaa[m] + variants[v],
                                              EGfxStage::Pixel, ResolvePixelGlsl(m, v), {}, bindings));
        }
}

// The full-screen effects' pixel stages, one source: EFFECT picks the step, KEY its permutation. Inputs sit at
// slots 0-3 (the effect's "k_fsfx_texture_<i>", or the pool's targets for motion blur); the frame constants are
// at slot 0, the effect's pass constants (its target's size and reciprocal first) at slot 2. Coordinates come
// from the pixel's place in its target, so every step samples its inputs at the same relative place.
const char* const kFullScreenPixel = R"(layout(std140, binding = 0) uniform FrameConstants { vec4 frame[65]; };
layout(std140, binding = 2) uniform PassConstants { vec4 targetSize; };
#if EFFECT == 12 && (KEY & 0x600000)
layout(binding = 0) uniform sampler2DMS input0;
#else
layout(binding = 0) uniform sampler2D input0;
#endif
layout(binding = 1) uniform sampler2D input1;
layout(binding = 2) uniform sampler2D input2;
layout(binding = 3) uniform sampler2D input3;
layout(location = 0) out vec4 target;
vec2 Uv() { return gl_FragCoord.xy * targetSize.zw; }
float Luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
// ((A x + C B) x + D / 100) / ((A x + B) x + 0.3 D) - 1 / 30 with A-D at bytes 112-124.
vec3 Curve(vec3 x)
{
    vec4 k = frame[7];
    return ((k.x * x + k.z * k.y) * x + k.w / 100.0) / ((k.x * x + k.y) * x + 0.3 * k.w) - 1.0 / 30.0;
}
void main()
{
    vec2 uv = Uv();
#if EFFECT == 1 // velocity tiles: the longest velocity of the 2 x 2 texels under the pixel
    ivec2 base = ivec2(gl_FragCoord.xy) * 2;
    ivec2 limit = textureSize(input0, 0) - 1;
    vec2 best = vec2(0.0);
    for (int i = 0; i < 4; ++i)
    {
        vec2 v = texelFetch(input0, min(base + ivec2(i & 1, i >> 1), limit), 0).xy;
        best = dot(v, v) > dot(best, best) ? v : best;
    }
    target = vec4(best, 0.0, 0.0);
#elif EFFECT == 2 // neighbour maximum: the longest tile velocity of the 3 x 3 tiles around
    ivec2 limit = textureSize(input0, 0) - 1;
    vec2 best = vec2(0.0);
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
        {
            vec2 v = texelFetch(input0, clamp(ivec2(gl_FragCoord.xy) + ivec2(x, y), ivec2(0), limit), 0).xy;
            best = dot(v, v) > dot(best, best) ? v : best;
        }
    target = vec4(best, 0.0, 0.0);
#elif EFFECT == 3 // motion blur of the resolved scene along the neighbourhood's velocity
#if KEY & 0x100000
    target = texture(input0, uv);
#else
    vec2 velocity = texture(input2, uv).xy * frame[22].y;
    vec4 sum = vec4(0.0);
    for (int i = 0; i < 8; ++i)
        sum += texture(input0, uv + velocity * (float(i) / 7.0 - 0.5));
    target = sum / 8.0;
#endif
#elif EFFECT == 4 // downsample, upscale or copy: the bilinear mean under the pixel
    target = texture(input0, uv);
#elif EFFECT == 5 // bloom and flare threshold: what lies above 1
    vec4 c = texture(input0, uv);
    target = vec4(max(c.rgb - vec3(1.0), vec3(0.0)), 1.0);
#elif EFFECT == 6 // separable Gaussian blur, 9 taps of sigma 2: horizontal, or vertical with 0x10
#if KEY & 0x10
    vec2 stepUv = vec2(0.0, targetSize.w);
#else
    vec2 stepUv = vec2(targetSize.z, 0.0);
#endif
    const float w[5] = float[5](0.2041637, 0.1801738, 0.1238315, 0.0662822, 0.0276306);
    vec4 sum = texture(input0, uv) * w[0];
    for (int i = 1; i < 5; ++i)
        sum += (texture(input0, uv + stepUv * float(i)) + texture(input0, uv - stepUv * float(i))) * w[i];
    target = sum;
#elif EFFECT == 7 // tone mapping of scene + bloom (+ flares and outlines off the plain path)
    vec3 c = texture(input2, uv).rgb + texture(input0, uv).rgb * frame[9].w;
#if !(KEY & 0x2000)
    c += texture(input1, uv).rgb;
    vec4 edge = texture(input3, uv);
    c = mix(c, edge.rgb, edge.a);
#endif
    c = max(c, vec3(0.0));
#if (KEY & 0x1FF8) == 0x18
    c = Curve(c) / frame[6].z;
#elif (KEY & 0x1FF8) == 0x28
    c = c / (1.0 + c);
#elif (KEY & 0x1FF8) == 0x408
    c = 1.0 - exp(-c);
#endif
    target = vec4(clamp(c, 0.0, 1.0), 1.0);
#elif EFFECT == 9 // outline edges: where the outline mask changes, its colour with the change as coverage
    vec2 texel = 1.0 / vec2(textureSize(input0, 0));
    vec4 centre = texture(input0, uv);
    vec4 best = centre;
    float change = 0.0;
    for (int i = 0; i < 4; ++i)
    {
        vec2 offset = vec2(i == 0 ? 1.0 : i == 1 ? -1.0 : 0.0, i == 2 ? 1.0 : i == 3 ? -1.0 : 0.0);
        vec4 v = texture(input0, uv + offset * texel);
        change = max(change, abs(v.a - centre.a));
        best = v.a > best.a ? v : best;
    }
    target = vec4(best.rgb, change);
#elif EFFECT == 10 // depth downscale: the farthest of the 2 x 2 depths under the pixel
    ivec2 base = ivec2(gl_FragCoord.xy) * 2;
    ivec2 limit = textureSize(input0, 0) - 1;
    float farthest = 0.0;
    for (int i = 0; i < 4; ++i)
        farthest = max(farthest, texelFetch(input0, min(base + ivec2(i & 1, i >> 1), limit), 0).r);
    gl_FragDepth = farthest;
    target = vec4(0.0);
#elif EFFECT == 12 // single-sample depth: the scene depth texel for texel (with MSAA the nearest of its samples)
#if KEY & 0x600000
    float nearest = 1.0;
    for (int i = 0; i < textureSamples(input0); ++i)
        nearest = min(nearest, texelFetch(input0, ivec2(gl_FragCoord.xy), i).r);
    gl_FragDepth = nearest;
#else
    gl_FragDepth = texelFetch(input0, ivec2(gl_FragCoord.xy), 0).r;
#endif
    target = vec4(0.0);
#elif EFFECT == 11 // low-resolution composite: the half-resolution transparents over the scene (premultiplied)
    target = texture(input0, uv);
#elif EFFECT == 8 // FXAA: blend towards the neighbours across a luma edge; a flat image stays as it is
#if KEY & 0x100000
    target = texture(input0, uv);
#else
    vec3 m = texture(input0, uv).rgb;
    vec3 n = texture(input0, uv + vec2(0.0, targetSize.w)).rgb;
    vec3 s = texture(input0, uv - vec2(0.0, targetSize.w)).rgb;
    vec3 e = texture(input0, uv + vec2(targetSize.z, 0.0)).rgb;
    vec3 wv = texture(input0, uv - vec2(targetSize.z, 0.0)).rgb;
    float lm = Luma(m);
    float range = max(max(max(Luma(n), Luma(s)), max(Luma(e), Luma(wv))), lm) -
                  min(min(min(Luma(n), Luma(s)), min(Luma(e), Luma(wv))), lm);
    float blend = range > 0.0625 ? 0.5 : 0.0;
    target = vec4(mix(m, (n + s + e + wv) * 0.25, blend), 1.0);
#endif
#endif
}
)";

// Writes the key in hex so that the source can test its bits in #if lines. With effect 6, key 0x8
// blurs along rows and 0x10 along columns; with effect 12, key 0x200008 has a bit of 0x600000 and
// makes input 0 multisampled. An effect number without a branch would compile to a main that never
// sets target, so new numbers need one.
std::string FullScreenPixelGlsl(u32 effect, u32 key)
{
    // Both lines take at most 49 characters, even with a ten-digit effect and an eight-digit key,
    // so the text is never cut. A cut define would change the permutation without any message.
    char defines[64];
    std::snprintf(defines, sizeof defines, "#define EFFECT %u\n#define KEY 0x%X\n", effect, key);
    return std::string("#version 450\n") + defines + kFullScreenPixel;
}

// The full-screen materials: name, step, keys, and the pool names of inputs 0-3 (null: the effect's own slot).
struct SFullScreenMaterial
{
    const char* name;
    // The EFFECT value compiled into the pixel source. Two rows may share one, as fs_bloom and
    // fs_flaredownscale share step 5.
    u32 effect;
    std::vector<u32> keys;
    const char* inputs[4];
};

// Gives 72 keys: 2 x 2 x 3 x 6, all distinct because the four fields use separate bits. The shader
// looks at two of them. Bit 0x2000 leaves out the flares and outlines, and the last field picks
// the operator: 0x18 the curve, 0x28 c / (1 + c), 0x408 1 - exp(-c), while 0x8, 0x808 and 0x1008
// only clamp. For example 0x2000, 0x200000, 0 and 0x28 join into 0x202028.
std::vector<u32> ToneMappingKeys()
{
    std::vector<u32> keys;
    for (u32 plain : {0u, 0x2000u})
        for (u32 msaa : {0u, 0x200000u})
            for (u32 family : {0u, 0x800000u, 0x2000000u})
                for (u32 op : {0x8u, 0x18u, 0x28u, 0x408u, 0x808u, 0x1008u})
                    keys.push_back(plain | msaa | family | op);
    return keys;
}

// Gives the 16 combinations of four choices: 0x408 or 0x8 as the base, with or without 0x800,
// 0x1000 and 0x2000. They run from 0x8 to 0x3C08. The edge step never tests KEY, so the sources
// differ in the define line alone, which still gives each its own code key.
std::vector<u32> EdgeDetectKeys()
{
    std::vector<u32> keys;
    for (u32 a = 0; a < 2; ++a)
        for (u32 i = 0; i < 2; ++i)
            for (u32 j = 0; j < 2; ++j)
                for (u32 k = 0; k < 2; ++k)
                    keys.push_back((k != 0 ? 0x2000u : 0u) | (a != 0 ? 0x408u : 0x8u) | (i != 0 ? 0x800u : 0u) |
                                   (j != 0 ? 0x1000u : 0u));
    return keys;
}

// For each row writes one shader set per key and then the material that lists them, 118 sets and
// 13 materials in all. The vertex stage, the binding list and the four input slots are the same
// throughout; a set is told apart by the EFFECT and KEY defines and by the pool names of its
// inputs.
void AddFullScreenAssets(std::vector<SGfxAssetFiles>* assets, u64 (*symbol)(const char*))
{
    // Empty braces leave the four input names null, which selects the numbered effect textures
    // further down. A key matters to the picture only where the step tests it: 0x100000 turns
    // motion blur and FXAA into plain copies, while the two keys of fs_velocitytiles give the same
    // result.
    const SFullScreenMaterial materials[] = {
        {"fs_velocitytiles", 1, {0x8, 0x10}, {}},
        {"fs_velocityneighbormax", 2, {0x8}, {}},
        {"fs_motionblur", 3, {0x8, 0x100000}, {"k_resolve_map", "k_velocity_map", "k_velocity_tiles", nullptr}},
        {"fs_downsample", 4, {0x8, 0x8008}, {}},
        {"fs_bloom", 5, {0x8, 0x800008}, {}},
        {"fs_flaredownscale", 5, {0x8, 0x200008, 0x800008, 0xA00008}, {}},
        {"fs_bloomblur", 6, {0x8, 0x10}, {}},
        {"fs_tonemapping", 7, ToneMappingKeys(), {}},
        {"fs_fxaa", 8, {0x100000, 0x8, 0x10, 0x20, 0x400, 0x800, 0x1000}, {}},
        {"fs_edgedetect", 9, EdgeDetectKeys(), {}},
        {"fs_depthdownscale", 10, {0x8, 0x200008, 0x400008}, {"k_non_msaa_depth", nullptr, nullptr, nullptr}},
        {"fs_lowrescomposite", 11, {0x8, 0x200008, 0x400008}, {"k_lowres_transparents", nullptr, nullptr, nullptr}},
        {"fs_filltransparentdepth", 12, {0x8, 0x200008}, {"k_default_depth", nullptr, nullptr, nullptr}},
    };
    const u64 linear = symbol("k_linear_clamp_sampler");
    for (const SFullScreenMaterial& recipe : materials)
    {
        SGfxMaterial material;
        material.type = 5;
        for (u32 key : recipe.keys)
        {
            const std::string setName = KeyedName(recipe.name, key);
            const std::string pixel = FullScreenPixelGlsl(recipe.effect, key);
            SGfxShaderSet set;
            // The vertex blob is built again for each set because it carries the set's own name;
            // its source, and so its code key, never changes.
            set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, setName + "_vs", kFullScreenVertex, {}, {});
            set.hashes[0] = CodeKey(symbol, kFullScreenVertex);
            // The frame constants at slot 0 and the effect's pass constants at slot 2 keep their
            // slot numbers as GLSL bindings, and so do the textures added in the loop.
            std::vector<SGfxBlobBinding> bindings = {{0, 0, 0}, {0, 2, 2}};
            // All four slots are filled for every step, even one that samples a single input,
            // because the source declares input0 to input3 regardless of EFFECT. Binding, input
            // and sampler for a slot are added together, which keeps the three lists in step.
            for (u8 slot = 0; slot < 4; ++slot)
            {
                bindings.push_back({1, slot, slot});
                const char* name = recipe.inputs[slot];
                char own[24];
                // The text is 15 characters, one digit and the terminator, well within the buffer.
                // It is hashed before the next round overwrites it, so nothing keeps a pointer to
                // it.
                std::snprintf(own, sizeof own, "k_fsfx_texture_%u", slot);
                // For motion blur, slot 2 asks for "k_velocity_tiles" while slot 3, whose name is
                // null, asks for "k_fsfx_texture_3".
                set.inputs[4].push_back(PoolInput(symbol(name != nullptr ? name : own), slot));
                set.samplers[4].push_back(NamedSamplerRecord(linear, slot));
            }
            set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, setName + "_ps", pixel, {}, bindings);
            set.hashes[4] = CodeKey(symbol, pixel.c_str());
            set.permutationKey = key;
            set.asset = symbol(setName.c_str());
            set.material = symbol(recipe.name);
            SGfxAssetFiles files{"CGShaderSetResource", setName, {}, {}, true};
            WriteShaderSet(set, &files.primary, &files.gpu);
            assets->push_back(std::move(files));
            material.permutations.emplace_back(key, symbol(setName.c_str()));
        }
        SGfxAssetFiles files{"CGMaterialResource", recipe.name, {}, {}, false};
        WriteMaterial(material, &files.primary);
        assets->push_back(std::move(files));
    }
}

// The lens flares' pixel stages, one source: KIND picks the shader. Gathers (KIND 1) sum TAPS weights (slot 3)
// along one axis (VERTICAL) of the source in steps of one source texel; the pentagon gather (2) averages the
// source over a small pentagon; the flood fill (3) keeps the brightest of the 3 x 3 texels around; a splat (4)
// adds up COUNT entries of the splat constants (slot 4): the source at the place mirrored through the centre and
// scaled by the entry's axis position, tinted by its colour. Target sizes at slot 5.
const char* const kFlarePixel = R"(layout(std140, binding = 3) uniform GatherWeights { vec4 weights[256]; };
layout(std140, binding = 4) uniform SplatConstants { vec4 splats[4]; };
layout(std140, binding = 5) uniform TargetSize { ivec2 size; vec2 inverseSize; vec4 one; };
layout(binding = 0) uniform sampler2D source;
layout(location = 0) out vec4 target;
void main()
{
    vec2 uv = gl_FragCoord.xy * inverseSize;
    vec2 texel = 1.0 / vec2(textureSize(source, 0));
#if KIND == 1
#if VERTICAL
    vec2 stepUv = vec2(0.0, texel.y);
#else
    vec2 stepUv = vec2(texel.x, 0.0);
#endif
    vec4 sum = vec4(0.0);
    for (int i = 0; i < TAPS; ++i)
        sum += texture(source, uv + stepUv * float(i - TAPS / 2)) * weights[i].x;
    target = sum;
#elif KIND == 2
    vec4 sum = texture(source, uv);
    for (int i = 0; i < 5; ++i)
    {
        float angle = 6.2831853 * float(i) / 5.0;
        for (int r = 1; r <= 3; ++r)
            sum += texture(source, uv + vec2(sin(angle), cos(angle)) * texel * float(r) * 2.0);
    }
    target = sum / 16.0;
#elif KIND == 3
    vec4 best = vec4(0.0);
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
            best = max(best, texture(source, uv + vec2(x, y) * texel));
    target = best;
#else
    vec3 sum = vec3(0.0);
    for (int i = 0; i < COUNT; ++i)
    {
#if COUNT == 1
        vec2 at = uv;
#else
        vec2 at = 0.5 + (uv - 0.5) * splats[i].w;
#endif
        sum += texture(source, at).rgb * splats[i].rgb;
    }
    target = vec4(sum, 1.0);
#endif
}
)";

// Writes all four defines whatever the kind, so each #if in the source finds a value. Kinds that
// ignore a parameter are given 1 or false. TAPS should be odd, because the loop runs from -TAPS /
// 2 in whole numbers: 23 taps reach from -11 to 11 and stay centred on the pixel.
std::string FlarePixelGlsl(u32 kind, u32 taps, bool vertical, u32 count)
{
    return "#version 450\n#define KIND " + std::to_string(kind) + "\n#define TAPS " + std::to_string(taps) +
           "\n#define VERTICAL " + std::to_string(vertical ? 1 : 0) + "\n#define COUNT " + std::to_string(count) +
           "\n" + kFlarePixel;
}

// Appends the vertex stage, six gathers, the pentagon gather, the flood fill and four splats. The
// pixel stages share one binding list that covers the weights, the splat constants, the target's
// size and the source, although a given kind reads only some of them.
void AddFlareAssets(std::vector<SGfxAssetFiles>* assets)
{
    assets->push_back(StandaloneAsset("fullscreentri", EGfxStage::Vertex, kFullScreenVertex, {}, {}));
    const std::vector<SGfxBlobBinding> bindings = {{0, 3, 3}, {0, 4, 4}, {0, 5, 5}, {1, 0, 0}};
    const struct
    {
        const char* name;
        // The number of weights the shader reads from slot 3, not the number in the name:
        // gatherh65 takes 23 taps and gatherv5 takes 3. The weight block has room for 256.
        u32 taps;
        bool vertical;
    } gathers[] = {{"gatherh65", 23, false}, {"gatherv65", 65, true}, {"gatherh129", 51, false},
                   {"gatherv5", 3, true},    {"gatherh33", 33, false}, {"gatherv17", 17, true}};
    for (const auto& gather : gathers)
        assets->push_back(StandaloneAsset(gather.name, EGfxStage::Pixel,
                                          FlarePixelGlsl(1, gather.taps, gather.vertical, 1), {}, bindings));
    // One tap at the centre and three along each of five directions make the 16 that the shader
    // divides by. The farthest taps lie 3 x 2 = 6 source texels away.
    assets->push_back(StandaloneAsset("pentagongather", EGfxStage::Pixel, FlarePixelGlsl(2, 1, false, 1), {}, bindings));
    assets->push_back(StandaloneAsset("floodfill", EGfxStage::Pixel, FlarePixelGlsl(3, 1, false, 1), {}, bindings));
    // The block of splat constants has four entries, so 4 is the highest COUNT. With COUNT 1 the
    // source is read at the pixel's own place and the entry's axis position is ignored; from 2
    // upwards it scales the place about the centre, a negative value mirroring it.
    for (u32 n = 1; n <= 4; ++n)
        assets->push_back(StandaloneAsset("flaresplat_" + std::to_string(n), EGfxStage::Pixel,
                                          FlarePixelGlsl(4, 1, false, n), {}, bindings));
}

// The compute bloom blur: 17 weights (slot 3, with the area's size after them) along rows (a group of 128
// texels of one row) or, with VERTICAL, columns; texels past the area's edge repeat the edge texel.
const char* const kBloomBlurCompute = R"(layout(local_size_x = 128) in;
layout(std140, binding = 3) uniform BlurConstants { vec4 weights[17]; uvec2 size; };
layout(binding = 0) uniform sampler2D source;
layout(binding = 0, r11f_g11f_b10f) writeonly uniform image2D destination;
void main()
{
#if VERTICAL
    ivec2 p = ivec2(gl_WorkGroupID.x, gl_WorkGroupID.y * 128u + gl_LocalInvocationID.x);
    ivec2 direction = ivec2(0, 1);
#else
    ivec2 p = ivec2(gl_GlobalInvocationID.x, gl_WorkGroupID.y);
    ivec2 direction = ivec2(1, 0);
#endif
    ivec2 limit = ivec2(size) - 1;
    if (p.x > limit.x || p.y > limit.y)
        return;
    vec3 sum = vec3(0.0);
    for (int i = -8; i <= 8; ++i)
        sum += texelFetch(source, clamp(p + direction * i, ivec2(0), limit), 0).rgb * weights[i + 8].x;
    imageStore(destination, p, vec4(sum, 1.0));
}
)";

// The direction also changes how groups map to texels. Along rows, a group covers 128 texels of
// row gl_WorkGroupID.y. With VERTICAL it covers 128 texels of column gl_WorkGroupID.x, so group
// (3, 1) with local index 5 writes texel (3, 133). An area w x h therefore needs w / 128 rounded
// up by h groups in one form, and w by h / 128 rounded up in the other.
std::string BloomBlurGlsl(bool vertical)
{
    return std::string("#version 450\n#define VERTICAL ") + (vertical ? "1" : "0") + "\n" + kBloomBlurCompute;
}

void AddBloomBlurAssets(std::vector<SGfxAssetFiles>* assets)
{
    // Source and destination both use GLSL binding 0, which is no clash since OpenGL counts
    // texture units and image units separately. In the constant block each weight fills a whole
    // vec4 under std140, so the size follows at byte 17 x 16 = 272.
    const std::vector<SGfxBlobBinding> bindings = {{0, 3, 3}, {1, 0, 0}, {2, 0, 0}};
    assets->push_back(StandaloneAsset("gaussianblur_h", EGfxStage::Compute, BloomBlurGlsl(false), {}, bindings));
    assets->push_back(StandaloneAsset("gaussianblur_v", EGfxStage::Compute, BloomBlurGlsl(true), {}, bindings));
}

// The composite of a view into its rectangle of the back buffer (constants at slot 3): the viewport target at the
// place in the viewport scaled by the view's share of the target and kept inside its rendered part, times the
// brightness factor and the view's fade. CUBIC reads it through a Catmull-Rom filter (the upscale of a view
// rendered smaller than its rectangle).
const char* const kFinalDisplayPixel = R"(layout(std140, binding = 3) uniform FinalDisplay
{
    float brightness;
    float vrOffset;
    vec2 mirrorScale;
    float aspect;
    float fade;
    vec2 uvScale;
    vec2 uvLimit;
};
layout(binding = 0) uniform sampler2D source;
layout(location = 0) in vec2 viewportUv;
layout(location = 0) out vec4 target;
#if CUBIC
vec4 Weights(float t)
{
    float t2 = t * t;
    float t3 = t2 * t;
    return vec4(-0.5 * t3 + t2 - 0.5 * t, 1.5 * t3 - 2.5 * t2 + 1.0, -1.5 * t3 + 2.0 * t2 + 0.5 * t, 0.5 * t3 - 0.5 * t2);
}
vec3 Sample(vec2 at)
{
    vec2 size = vec2(textureSize(source, 0));
    vec2 texel = at * size - 0.5;
    vec2 base = floor(texel);
    vec4 wx = Weights(texel.x - base.x);
    vec4 wy = Weights(texel.y - base.y);
    vec3 sum = vec3(0.0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            vec2 p = min((base + vec2(x - 1, y - 1) + 0.5) / size, uvLimit);
            sum += texture(source, p).rgb * wx[x] * wy[y];
        }
    return sum;
}
#else
vec3 Sample(vec2 at) { return texture(source, at).rgb; }
#endif
void main()
{
    vec2 at = min((viewportUv - 0.5) * mirrorScale + 0.5 + vec2(vrOffset, 0.0), vec2(1.0)) * uvScale;
    target = vec4(Sample(min(at, uvLimit)) * brightness * fade, 1.0);
}
)";

// The cubic form reads 4 x 4 texels and clamps each read to uvLimit, so the filter's border never
// picks up texels beyond the rendered part. Its weights sum to 1: halfway between two texels they
// are -0.0625, 0.5625, 0.5625 and -0.0625. The negative ones can push a result slightly past the
// range of its neighbours at sharp edges.
std::string FinalDisplayGlsl(bool cubic)
{
    return std::string("#version 450\n#define CUBIC ") + (cubic ? "1" : "0") + "\n" + kFinalDisplayPixel;
}

void AddCompositeAssets(std::vector<SGfxAssetFiles>* assets)
{
    const std::vector<SGfxBlobBinding> bindings = {{0, 3, 3}, {1, 0, 0}};
    assets->push_back(StandaloneAsset("finaldisplay_ps", EGfxStage::Pixel, FinalDisplayGlsl(false), {}, bindings));
    // Has the same source as finaldisplay_ps. The shift and the scale for this case arrive through
    // vrOffset and mirrorScale in the constants, which have no effect at 0 and 1.
    assets->push_back(StandaloneAsset("finaldisplay_vr_ps", EGfxStage::Pixel, FinalDisplayGlsl(false), {}, bindings));
    assets->push_back(StandaloneAsset("finaldisplay_cubic_ps", EGfxStage::Pixel, FinalDisplayGlsl(true), {}, bindings));
}

// The depth-of-field stages, one source: STAGE 1 downscale (far layer to target 0, near to 1, the blur amount in
// alpha from the depth and the strength at byte 60 of the frame constants; ALT keeps the alternate-effects mask
// sharp, FOGBLUR adds the fog blur at byte 320), 2 gather (SIDES taps per ring through the bokeh's outline, RINGS
// rings by tier, each layer spread by its own blur amount), 3 flood fill (the largest of the 3 x 3 texels), 4
// composite (the far layer, then the near layer through the near mask, over the source). FARONLY drops the
// near layer; SAMPLES > 1 reads a multisampled depth. Constants at slot 3: the area, its UV limit and the
// target's reciprocal size.
const char* const kDofPixel = R"(layout(std140, binding = 0) uniform FrameConstants { vec4 frame[65]; };
layout(std140, binding = 3) uniform DofConstants { uvec2 area; vec2 uvLimit; vec2 inverseSize; };
layout(location = 0) out vec4 target0;
layout(location = 1) out vec4 target1;
vec2 Uv() { return min(gl_FragCoord.xy * inverseSize, uvLimit); }
#if STAGE == 1
layout(binding = 0) uniform sampler2D source;
#if SAMPLES > 1
layout(binding = 1) uniform sampler2DMS depth;
float Depth(vec2 uv) { return texelFetch(depth, ivec2(uv * vec2(textureSize(depth))), 0).r; }
#else
layout(binding = 1) uniform sampler2D depth;
float Depth(vec2 uv) { return texture(depth, uv).r; }
#endif
layout(binding = 2) uniform sampler2D altFx;
void main()
{
    vec2 uv = Uv();
    vec4 c = texture(source, uv);
    float d = Depth(uv);
    float strength = frame[3].w;
    float far = clamp((d - 0.5) * 2.0, 0.0, 1.0) * strength;
#if FOGBLUR
    far = clamp(far + frame[20].x * d, 0.0, 1.0);
#endif
#if ALT
    far *= 1.0 - texture(altFx, uv).r;
#endif
    target0 = vec4(c.rgb, far);
#if FARONLY
    target1 = vec4(0.0);
#else
    target1 = vec4(c.rgb, clamp((0.2 - d) * 5.0, 0.0, 1.0) * strength);
#endif
}
#elif STAGE == 2
layout(binding = 0) uniform sampler2D nearLayer;
layout(binding = 1) uniform sampler2D farLayer;
vec4 Spread(sampler2D layer, vec2 uv)
{
    vec4 centre = texture(layer, uv);
    vec2 texel = 1.0 / vec2(textureSize(layer, 0));
    vec4 sum = vec4(centre.rgb, 1.0);
    for (int ring = 1; ring <= RINGS; ++ring)
        for (int i = 0; i < SIDES; ++i)
        {
            float angle = 6.2831853 * (float(i) + ANGLE) / float(SIDES);
            vec2 offset = vec2(cos(angle), sin(angle)) * float(ring) / float(RINGS) * centre.a * 4.0;
            sum += vec4(texture(layer, uv + offset * texel).rgb, 1.0);
        }
    return vec4(sum.rgb / sum.a, centre.a);
}
void main()
{
    vec2 uv = Uv();
    target0 = Spread(farLayer, uv);
#if FARONLY
    target1 = vec4(0.0);
#else
    target1 = Spread(nearLayer, uv);
#endif
}
#elif STAGE == 3
layout(binding = 0) uniform sampler2D nearLayer;
layout(binding = 1) uniform sampler2D farLayer;
vec4 Largest(sampler2D layer, vec2 uv)
{
    vec2 texel = 1.0 / vec2(textureSize(layer, 0));
    vec4 best = texture(layer, uv);
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
        {
            vec4 v = texture(layer, uv + vec2(x, y) * texel);
            best = v.a > best.a ? v : best;
        }
    return best;
}
void main()
{
    vec2 uv = Uv();
    target0 = Largest(farLayer, uv);
#if FARONLY
    target1 = vec4(0.0);
#else
    target1 = Largest(nearLayer, uv);
#endif
}
#else
layout(binding = 0) uniform sampler2D nearLayer;
layout(binding = 1) uniform sampler2D farLayer;
layout(binding = 2) uniform sampler2D source;
layout(binding = 5) uniform sampler2D nearMask;
void main()
{
    vec2 uv = Uv();
    vec4 c = texture(source, uv);
    vec4 f = texture(farLayer, uv);
    c.rgb = mix(c.rgb, f.rgb, clamp(f.a, 0.0, 1.0));
#if !FARONLY
    vec4 n = texture(nearLayer, uv);
    c.rgb = mix(c.rgb, n.rgb, clamp(n.a * texture(nearMask, uv).r, 0.0, 1.0));
#endif
    target0 = c;
    target1 = vec4(0.0);
}
#endif
)";

// Puts the defines of one depth-of-field permutation in front of the shared source. Sides, rings
// and angle matter to stage 2 alone, so the other stages get 1, 1 and 0. Stage 1 is the only one
// to test SAMPLES, ALT and FOGBLUR; FARONLY is tested by all four.
std::string DofPixelGlsl(u32 stage, u32 samples, bool alt, bool fogBlur, bool farOnly, u32 sides, u32 rings, f32 angle)
{
    char defines[256];
    // The fixed-point format makes the angle a valid GLSL float even when it is whole (0.00). It
    // keeps two decimals, so a finer turn would be rounded. The whole block is about 136
    // characters with the values used here, within the 256 of the buffer.
    std::snprintf(defines, sizeof defines,
                  "#define STAGE %u\n#define SAMPLES %u\n#define ALT %d\n#define FOGBLUR %d\n#define FARONLY %d\n"
                  "#define SIDES %u\n#define RINGS %u\n#define ANGLE %.2f\n",
                  stage, samples, alt ? 1 : 0, fogBlur ? 1 : 0, farOnly ? 1 : 0, sides, rings, angle);
    return std::string("#version 450\n") + defines + kDofPixel;
}

// The near mask: the near layer's coverage (16 x 16 groups), dilated to the largest of 3 x 3 (8 x 8 groups) into
// R8 images; the two blurs are pixel stages over 5 texels.
const char* const kNearMaskCompute = R"(layout(local_size_x = GROUP, local_size_y = GROUP) in;
layout(binding = 0) uniform sampler2D source;
layout(binding = 0, r8) writeonly uniform image2D destination;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = imageSize(destination);
    if (p.x >= size.x || p.y >= size.y)
        return;
#if DILATE
    ivec2 limit = textureSize(source, 0) - 1;
    float best = 0.0;
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x)
            best = max(best, texelFetch(source, clamp(p + ivec2(x, y), ivec2(0), limit), 0).r);
    imageStore(destination, p, vec4(best));
#else
    vec2 uv = (vec2(p) + 0.5) / vec2(size);
    imageStore(destination, p, vec4(texture(source, uv).a));
#endif
}
)";
// A box filter: five taps of equal weight along one axis, so a single bright texel of value 1
// spreads as 0.2 over five. The place comes from the target's reciprocal size but the step from
// the source's own size. The result goes to all four channels.
const char* const kNearMaskBlurPixel = R"(layout(binding = 0) uniform sampler2D source;
layout(std140, binding = 3) uniform DofConstants { uvec2 area; vec2 uvLimit; vec2 inverseSize; };
layout(location = 0) out vec4 target;
void main()
{
    vec2 uv = gl_FragCoord.xy * inverseSize;
    vec2 texel = 1.0 / vec2(textureSize(source, 0));
#if VERTICAL
    vec2 stepUv = vec2(0.0, texel.y);
#else
    vec2 stepUv = vec2(texel.x, 0.0);
#endif
    float sum = 0.0;
    for (int i = -2; i <= 2; ++i)
        sum += texture(source, uv + stepUv * float(i)).r;
    target = vec4(sum / 5.0);
}
)";

// Appends 84 shaders: for each of three sample counts eight downscale and composite forms plus two
// far-only ones, then 48 gathers, two flood fills, two mask blurs and two compute stages. Apart
// from the mask stages they use one binding list and one source.
void AddDepthOfFieldAssets(std::vector<SGfxAssetFiles>* assets)
{
    // Covers the slots of all stages together, so a single list serves each pixel permutation.
    // Slot 5 is the near mask of the composite, and the constants at slot 3 are declared by every
    // stage, since they locate the pixel in its layer.
    const std::vector<SGfxBlobBinding> bindings = {{0, 0, 0}, {0, 3, 3}, {1, 0, 0}, {1, 1, 1},
                                                   {1, 2, 2}, {1, 3, 3}, {1, 5, 5}};
    // Adds a pixel shader with the list above. It holds assets and bindings by reference, so it is
    // of use only while this function runs.
    const auto pixel = [&](const std::string& name, const std::string& glsl) {
        assets->push_back(StandaloneAsset(name, EGfxStage::Pixel, glsl, {}, bindings));
    };
    const char* const msaa[3] = {"", "_msaa2x", "_msaa4x"};
    for (u32 m = 0; m < 3; ++m)
    {
        for (u32 a = 0; a < 2; ++a)
            for (u32 f = 0; f < 2; ++f)
            {
                // The parts are joined in a fixed order, sample count, mask, fog, as in
                // "dofdownscale_ps_msaa4x_altfx_fogblur". The composite gets the same names
                // although its code tests none of these choices; only the define lines in its
                // source differ.
                const std::string suffix = std::string(msaa[m]) + (a != 0 ? "_altfx" : "") + (f != 0 ? "_fogblur" : "");
                pixel("dofdownscale_ps" + suffix, DofPixelGlsl(1, 1u << m, a != 0, f != 0, false, 1, 1, 0.0f));
                pixel("dofcomposite_ps" + suffix, DofPixelGlsl(4, 1u << m, a != 0, f != 0, false, 1, 1, 0.0f));
            }
        // The far-only forms exist without the mask and fog variants. They still write target 1,
        // as zero, so the two-target layout stays the same.
        pixel(std::string("dofdownscale_ps") + msaa[m] + "_faronly", DofPixelGlsl(1, 1u << m, false, false, true, 1, 1, 0.0f));
        pixel(std::string("dofcomposite_ps") + msaa[m] + "_faronly", DofPixelGlsl(4, 1u << m, false, false, true, 1, 1, 0.0f));
    }
    // Taps per ring of each shape (circle, nonagon, octagon, heptagon, hexagon, pentagon, cross, square) and the
    // turn of the first tap; rings per tier.
    const u32 sides[8] = {12, 9, 8, 7, 6, 5, 4, 4};
    // A fraction of the step between neighbouring taps, added to the tap's number before it is
    // turned into an angle. Cross and square both have four taps per ring: turn 0 puts them at 0,
    // 90, 180 and 270 degrees, turn 0.5 at 45, 135, 225 and 315.
    const f32 turns[8] = {0.0f, 0.25f, 0.5f, 0.25f, 0.0f, 0.25f, 0.0f, 0.5f};
    const char* const tiers[3] = {"hi", "med", "low"};
    // The tier sets the cost: each layer takes the centre tap plus sides times rings, so the
    // circle costs 1 + 12 x 3 = 37 taps at "hi" and 13 at "low". The outermost ring has the same
    // radius in every tier, as the ring number is divided by RINGS.
    const u32 rings[3] = {3, 2, 1};
    for (u32 shape = 0; shape < 8; ++shape)
        for (u32 tier = 0; tier < 3; ++tier)
            for (u32 far = 0; far < 2; ++far)
            {
                char name[48];
                // The shape is its index in two digits, so pentagon at the highest tier is
                // "dofgather_ps_05_hi". The order of the two shape tables is thus part of the
                // asset names and must not change by itself. The longest name has 27 characters.
                std::snprintf(name, sizeof name, "dofgather_ps_%02u_%s%s", shape, tiers[tier], far != 0 ? "_faronly" : "");
                pixel(name, DofPixelGlsl(2, 1, false, false, far != 0, sides[shape], rings[tier], turns[shape]));
            }
    pixel("floodfilldof_ps", DofPixelGlsl(3, 1, false, false, false, 1, 1, 0.0f));
    pixel("floodfilldof_ps_faronly", DofPixelGlsl(3, 1, false, false, true, 1, 1, 0.0f));
    const std::vector<SGfxBlobBinding> blurBindings = {{0, 3, 3}, {1, 0, 0}};
    for (u32 v = 0; v < 2; ++v)
        assets->push_back(StandaloneAsset(v != 0 ? "nearmaskblur_v_ps" : "nearmaskblur_h_ps", EGfxStage::Pixel,
                                          std::string("#version 450\n#define VERTICAL ") + (v != 0 ? "1" : "0") +
                                              "\n" + kNearMaskBlurPixel,
                                          {}, blurBindings));
    // No constants are bound: the shader takes its bounds from the destination image. It needs
    // that check because groups round the area up; a width of 100 takes seven groups of 16, which
    // cover 112 texels, and the last 12 columns must write nothing.
    const std::vector<SGfxBlobBinding> computeBindings = {{1, 0, 0}, {2, 0, 0}};
    assets->push_back(StandaloneAsset("computenearmask_cs", EGfxStage::Compute,
                                      std::string("#version 450\n#define GROUP 16\n#define DILATE 0\n") + kNearMaskCompute,
                                      {}, computeBindings));
    assets->push_back(StandaloneAsset("dilatenearmask_cs", EGfxStage::Compute,
                                      std::string("#version 450\n#define GROUP 8\n#define DILATE 1\n") + kNearMaskCompute,
                                      {}, computeBindings));
}
// The shadow filters. The conversion turns a depth map into exponential variance moments (EVSM constants at slot
// 2): the stored depth z becomes a linear distance d = z for orthographic maps (c4 = 0) or c1 / (z − c0) for
// perspective ones (c4 = 1), then t = (d − c2) / (c3 − c2) in [0, 1], and the moments are
// (exp(5 (t − 1)), exp(10 (t − 1)), exp(−5 t), exp(−10 t)): both warps kept inside [0, 1] so that the 16-bit
// unorm maps hold them. Multisampled maps average the moments of their samples. The blur is a separable Gaussian
// of 2 KERNEL + 1 taps (sigma KERNEL / 2 + 1 / 2): rows from the filtered array's slice into the scratch target,
// then columns back. The compute forms do the same into an image (groups of 8 × 8 texels).
const char* const kEvsmCommon = R"(layout(std140, binding = 2) uniform EvsmConstants
{
    vec3 filterScale;
    float blurX;
    float blurY;
    uint slice;
    float c0;
    float c1;
    float c2;
    float c3;
    float c4;
    float arrayWidth;
    float arrayHeight;
    uint groupsX;
    uint groupsY;
};
vec4 Moments(float z)
{
    // Chosen, not mixed: at the cleared depth 1 an orthographic map's c1 / (z - c0) is 1 / 0, and mixing its
    // infinity by 0 gives NaN (read as t = 0: an occluder at the light).
    float d = c4 != 0.0 ? c1 / (z - c0) : z;
    float t = clamp((d - c2) / (c3 - c2), 0.0, 1.0);
    float p = exp(5.0 * (t - 1.0));
    float n = exp(-5.0 * t);
    return vec4(p, p * p, n, n * n);
}
)";

// Follows kEvsmCommon, which supplies Moments and the constants. With several samples the moments
// are averaged rather than the depths, because the exponentials of a mean depth are not the mean
// of the exponentials. The compute form writes to the slice named in the constants and skips
// texels past the array's size; the pixel form writes to whatever target is bound. The image may
// go without a format because it is only written.
const char* const kEvsmConvert = R"(#if SAMPLES > 1
layout(binding = 0) uniform sampler2DMS depthMap;
#else
layout(binding = 0) uniform sampler2D depthMap;
#endif
vec4 Convert(ivec2 texel)
{
#if SAMPLES > 1
    vec4 sum = vec4(0.0);
    for (int s = 0; s < SAMPLES; ++s)
        sum += Moments(texelFetch(depthMap, texel, s).r);
    return sum / float(SAMPLES);
#else
    return Moments(texelFetch(depthMap, texel, 0).r);
#endif
}
#if COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) writeonly uniform image2DArray destination;
void main()
{
    ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
    if (texel.x < int(arrayWidth) && texel.y < int(arrayHeight))
        imageStore(destination, ivec3(texel, int(slice)), Convert(texel));
}
#else
layout(location = 0) out vec4 target;
void main() { target = Convert(ivec2(gl_FragCoord.xy)); }
#endif
)";

const char* const kEvsmBlur = R"(#if VERTICAL
layout(binding = 0) uniform sampler2D source;
vec4 Fetch(ivec2 p) { return texelFetch(source, clamp(p, ivec2(0), textureSize(source, 0).xy - 1), 0); }
const ivec2 kStep = ivec2(0, 1);
#else
layout(binding = 0) uniform sampler2DArray source;
vec4 Fetch(ivec2 p)
{
    return texelFetch(source, ivec3(clamp(p, ivec2(0), textureSize(source, 0).xy - 1), int(slice)), 0);
}
const ivec2 kStep = ivec2(1, 0);
#endif
vec4 Blur(ivec2 texel)
{
    float sigma = float(KERNEL) * 0.5 + 0.5;
    vec4 sum = vec4(0.0);
    float weights = 0.0;
    for (int i = -KERNEL; i <= KERNEL; ++i)
    {
        float w = exp(-float(i * i) / (2.0 * sigma * sigma));
        sum += Fetch(texel + kStep * i) * w;
        weights += w;
    }
    return sum / weights;
}
#if COMPUTE
layout(local_size_x = 8, local_size_y = 8) in;
#if VERTICAL
layout(binding = 0) writeonly uniform image2DArray destination;
void Store(ivec2 p, vec4 v) { imageStore(destination, ivec3(p, int(slice)), v); }
#else
layout(binding = 0) writeonly uniform image2D destination;
void Store(ivec2 p, vec4 v) { imageStore(destination, p, v); }
#endif
void main() { Store(ivec2(gl_GlobalInvocationID.xy), Blur(ivec2(gl_GlobalInvocationID.xy))); }
#else
layout(location = 0) out vec4 target;
void main() { target = Blur(ivec2(gl_FragCoord.xy)); }
#endif
)";

// samples is the count itself, 1, 2 or 4, not its power. As an example of the moments, take an
// orthographic map with c2 = 0 and c3 = 1: depth 1 gives t = 1 and (1, 1, 0.0067, 0.00005), depth
// 0 gives t = 0 and (0.0067, 0.00005, 1, 1).
std::string EvsmConvertGlsl(u32 samples, bool compute)
{
    return "#version 450\n#define SAMPLES " + std::to_string(samples) + "\n#define COMPUTE " +
           (compute ? "1" : "0") + "\n" + kEvsmCommon + kEvsmConvert;
}

// kernel is the number of taps on each side, so 4 means nine taps. The common part is needed here
// for slice alone, which the horizontal form reads from and the vertical compute form writes to.
std::string EvsmBlurGlsl(u32 kernel, bool vertical, bool compute)
{
    return "#version 450\n#define KERNEL " + std::to_string(kernel) + "\n#define VERTICAL " +
           (vertical ? "1" : "0") + "\n#define COMPUTE " + (compute ? "1" : "0") + "\n" + kEvsmCommon + kEvsmBlur;
}

// The depth reduction over the scene depth (constants at slot 2: the far plane's corner at clip (−1, −1), the near
// plane, the reciprocal ranges, the target's size). Each sample short of the far plane (1.0: sky) gives its view
// depth as a fraction t of [near, far] and, in XY mode, its place across the target. The 3,072 atomic words are 64
// copies of 48 (the z, x and y blocks of 8 minimum then 8 maximum candidates, as float bits: non-negative floats
// order as their bits); a group of 8 × 8 pixels reduces in shared memory, then writes its bounds into copy
// (group mod 64), candidate (group / 64 mod 8). The clear fills the words with the empty bounds (1 and 0); the
// final pass takes each of the 48 values' least or greatest over the 64 copies. Lagged forms are the same code:
// the lag is in when the CPU reads the result back.
const char* const kDepthReduction = R"(layout(std140, binding = 2) uniform ReductionConstants
{
    vec2 corner;
    float nearPlane;
    float one;
    vec3 inverseRange;
    float one2;
    uint width;
    uint height;
    uint groupsX;
};
#if XY
const uint kBlocks = 3u;
#else
const uint kBlocks = 1u;
#endif
#if STEP == 0
layout(local_size_x = LOCAL) in;
layout(binding = 0, r32ui) uniform writeonly uimageBuffer atoms;
void main()
{
    uint i = gl_GlobalInvocationID.x;
    imageStore(atoms, int(i), uvec4((i % 16u) < 8u ? floatBitsToUint(1.0) : 0u));
}
#elif STEP == 1
layout(local_size_x = 8, local_size_y = 8) in;
#if SAMPLES > 1
layout(binding = 0) uniform sampler2DMS depthMap;
#else
layout(binding = 0) uniform sampler2D depthMap;
#endif
layout(binding = 0, r32ui) uniform uimageBuffer atoms;
shared uint lowest[3];
shared uint highest[3];
void main()
{
    if (gl_LocalInvocationIndex < 3u)
    {
        lowest[gl_LocalInvocationIndex] = floatBitsToUint(1.0);
        highest[gl_LocalInvocationIndex] = 0u;
    }
    barrier();
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x < int(width) && p.y < int(height))
    {
        float farPlane = nearPlane + 1.0 / inverseRange.z;
        float place[3];
        place[1] = (float(p.x) + 0.5) / float(width);
        place[2] = (float(p.y) + 0.5) / float(height);
        for (int s = 0; s < SAMPLES; ++s)
        {
#if SAMPLES > 1
            float d = texelFetch(depthMap, p, s).r;
#else
            float d = texelFetch(depthMap, p, 0).r;
#endif
            if (d >= 1.0)
                continue;
            float v = nearPlane * farPlane / (farPlane - d * (farPlane - nearPlane));
            place[0] = clamp((v - nearPlane) * inverseRange.z, 0.0, 1.0);
            for (uint b = 0u; b < kBlocks; ++b)
            {
                atomicMin(lowest[b], floatBitsToUint(place[b]));
                atomicMax(highest[b], floatBitsToUint(place[b]));
            }
        }
    }
    barrier();
    if (gl_LocalInvocationIndex == 0u)
    {
        uint group = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
        uint base = (group % 64u) * 48u + (group / 64u) % 8u;
        for (uint b = 0u; b < kBlocks; ++b)
        {
            if (lowest[b] > highest[b])
                continue;
            imageAtomicMin(atoms, int(base + b * 16u), lowest[b]);
            imageAtomicMax(atoms, int(base + b * 16u + 8u), highest[b]);
        }
    }
}
#else
layout(local_size_x = 64) in;
layout(binding = 0) uniform usamplerBuffer atoms;
layout(binding = 0, r32ui) uniform writeonly uimageBuffer result;
shared uint values[64];
void main()
{
    uint element = gl_WorkGroupID.x;
    uint copy = gl_LocalInvocationID.x;
    bool minimum = (element % 16u) < 8u;
    values[copy] = texelFetch(atoms, int(copy * 48u + element)).r;
    barrier();
    for (uint stride = 32u; stride > 0u; stride >>= 1)
    {
        if (copy < stride)
            values[copy] = minimum ? min(values[copy], values[copy + stride]) : max(values[copy], values[copy + stride]);
        barrier();
    }
    if (copy == 0u)
        imageStore(result, int(element), uvec4(values[0]));
}
#endif
)";

// step 0 clears, step 1 reduces, and any other value gives the final pass. A group numbered 130
// writes to copy 130 mod 64 = 2 and candidate 130 / 64 mod 8 = 2, so its base is word 2 x 48 + 2 =
// 98; its least x goes to word 98 + 16 = 114 and its greatest to 122. A group that saw only sky
// still has 1 as its least and 0 as its greatest value and writes nothing.
std::string DepthReductionGlsl(u32 step, u32 samples, bool xy)
{
    // LOCAL is the group size of the clear. The 3,072 words take 48 groups of 64 or 16 groups of
    // 192, and 48 and 16 are also the numbers of values to collect with and without x and y, since
    // the final pass spends one group on each.
    return "#version 450\n#define STEP " + std::to_string(step) + "\n#define SAMPLES " + std::to_string(samples) +
           "\n#define XY " + (xy ? "1" : "0") + "\n#define LOCAL " + (xy ? "64" : "192") + "\n" + kDepthReduction;
}

// Appends 42 shaders: the converter's vertex stage, three sample counts of the conversion as pixel
// and as compute stage, twenty blurs, and the depth reduction's clears, reductions and final pass.
void AddShadowAssets(std::vector<SGfxAssetFiles>* assets)
{
    // One list for both families, as each keeps its constants at slot 2, its input at texture slot
    // 0 and its output image at slot 0. The pixel forms write to a render target and declare no
    // image.
    const std::vector<SGfxBlobBinding> bindings = {{0, 2, 2}, {1, 0, 0}, {2, 0, 0}};
    assets->push_back(StandaloneAsset("evsmconvert_vs", EGfxStage::Vertex, kFullScreenVertex, {}, {}));
    const char* const msaa[3] = {"", "_msaa2x", "_msaa4x"};
    for (u32 m = 0; m < 3; ++m)
    {
        assets->push_back(StandaloneAsset(std::string("evsmconvert") + msaa[m], EGfxStage::Pixel,
                                          EvsmConvertGlsl(1u << m, false), {}, bindings));
        assets->push_back(StandaloneAsset(std::string("evsmconvert_cs") + msaa[m], EGfxStage::Compute,
                                          EvsmConvertGlsl(1u << m, true), {}, bindings));
    }
    // k is both the suffix of the name and the KERNEL define, so evsmblur_horizontal_0 to
    // evsmblur_horizontal_4 take 1, 3, 5, 7 and 9 taps.
    for (u32 k = 0; k < 5; ++k)
        for (bool vertical : {false, true})
        {
            const std::string way = vertical ? "vertical_" : "horizontal_";
            assets->push_back(StandaloneAsset("evsmblur_" + way + std::to_string(k), EGfxStage::Pixel,
                                              EvsmBlurGlsl(k, vertical, false), {}, bindings));
            assets->push_back(StandaloneAsset("evsmblur_cs_" + way + std::to_string(k), EGfxStage::Compute,
                                              EvsmBlurGlsl(k, vertical, true), {}, bindings));
        }
    for (bool xy : {false, true})
    {
        const std::string suffix = xy ? "_xy" : "";
        assets->push_back(StandaloneAsset("depthreduction_clear" + suffix, EGfxStage::Compute,
                                          DepthReductionGlsl(0, 1, xy), {}, bindings));
        // The names run in the order sample count, lag, mode, for example
        // "depthreduction_msaa4x_lag_xy". The lagged form is given exactly the source of its
        // partner.
        for (u32 m = 0; m < 3; ++m)
            for (bool lag : {false, true})
                assets->push_back(StandaloneAsset(std::string("depthreduction") + msaa[m] + (lag ? "_lag" : "") + suffix,
                                                  EGfxStage::Compute, DepthReductionGlsl(1, 1u << m, xy), {},
                                                  bindings));
    }
    // One final pass serves both modes. Its code never looks at XY, and the number of groups
    // dispatched decides whether 16 or 48 values are collected.
    assets->push_back(StandaloneAsset("depthreduction_finalpass", EGfxStage::Compute, DepthReductionGlsl(2, 1, false),
                                      {}, bindings));
}

} // namespace

// Entry point: returns the whole list by value in a fixed order. symbol is called for names and
// also for complete GLSL sources, so it must take text of any length, and it must return the same
// hash for the same text each time, because sets and materials hash a name separately.
std::vector<SGfxAssetFiles> WriteEnginePassAssets(u64 (*symbol)(const char* name))
{
    std::vector<SGfxAssetFiles> assets;
    for (const SMaterialRecipe& recipe : kMaterials)
    {
        SGfxMaterial material;
        material.type = recipe.type;
        material.blendMode = recipe.blendMode;
        if (recipe.colourParameters)
            for (const char* channel : {"colour_r", "colour_g", "colour_b", "colour_a"})
                material.parameters.emplace_back(symbol(channel), 1.0f);
        for (u32 key : recipe.keys)
        {
            const std::string setName = KeyedName(recipe.name, key);
            SGfxShaderSet set;
            // Vertex source, input list and pixel source have to fit together: the normal variant
            // reads location 1, which the NORMAL entry below provides.
            const char* vertex = recipe.normals ? kNormalVertex : kPositionVertex;
            std::vector<SGfxBlobInput> inputs = {{"POSITION", 0, 0}};
            if (recipe.normals)
                inputs.push_back({"NORMAL", 0, 1});
            set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, setName + "_vs", vertex, inputs, {{0, 2, 2}});
            set.hashes[0] = CodeKey(symbol, vertex);
            // Without a pixel shader, stage 4 and its hash keep the values a new SGfxShaderSet
            // starts with, which leaves a depth-only set with a vertex stage alone.
            if (recipe.pixel != nullptr)
            {
                set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, setName + "_ps", recipe.pixel, {},
                                                recipe.colourParameters ? std::vector<SGfxBlobBinding>{{0, 7, 7}}
                                                                      : std::vector<SGfxBlobBinding>{});
                set.hashes[4] = CodeKey(symbol, recipe.pixel);
            }
            set.permutationKey = key;
            set.asset = symbol(setName.c_str());
            set.material = symbol(recipe.name);
            SGfxAssetFiles files{"CGShaderSetResource", setName, {}, {}, true};
            WriteShaderSet(set, &files.primary, &files.gpu);
            assets.push_back(std::move(files));
            // Hashes the same string as set.asset above; the pair of key and hash is how the
            // material finds this set.
            material.permutations.emplace_back(key, symbol(setName.c_str()));
        }
        SGfxAssetFiles files{"CGMaterialResource", recipe.name, {}, {}, false};
        WriteMaterial(material, &files.primary);
        assets.push_back(std::move(files));
    }

    constexpr u32 kBokehEdge = 64;
    // 64, 32, 16, 8, 4, 2 and 1 make seven levels, so this constant has to follow a change of
    // kBokehEdge.
    constexpr u32 kBokehMips = 7;
    const struct
    {
        const char* name;
        u32 sides; // 0: circle; 1: cross; 4: square (edge-on)
    } bokeh[] = {{"bokeh_circle", 0},   {"bokeh_nonagon", 9},  {"bokeh_octagon", 8}, {"bokeh_heptagon", 7},
                 {"bokeh_hex", 6},      {"bokeh_pentagon", 5}, {"bokeh_cross", 1},   {"bokeh_square", 4}};
    for (const auto& shape : bokeh)
    {
        const std::vector<u8> rgba = Mask(kBokehEdge, [&](f64 u, f64 v) {
            // The markers 0, 1 and 4 must be handled before InsidePolygon is reached: with 0 it
            // would divide by zero, and 1 describes no polygon.
            if (shape.sides == 0)
                return std::hypot(u, v) <= 0.95;
            // Two bars, each 0.5 wide and 1.9 long, crossing at the centre.
            if (shape.sides == 1)
                return (std::fabs(u) <= 0.25 && std::fabs(v) <= 0.95) || (std::fabs(v) <= 0.25 && std::fabs(u) <= 0.95);
            // Tested directly because InsidePolygon puts a vertex straight up, which for four
            // sides would be a diamond standing on its corner.
            if (shape.sides == 4)
                return std::fabs(u) <= 0.8 && std::fabs(v) <= 0.8;
            return InsidePolygon(u, v, shape.sides);
        });
        assets.push_back(TextureAsset(shape.name, rgba, kBokehEdge, kBokehMips));
    }

    // The iris: full light at the centre falling smoothly to a quarter at the rim.
    constexpr u32 kIrisEdge = 32;
    std::vector<u8> iris(static_cast<u64>(kIrisEdge) * kIrisEdge * 4);
    for (u32 y = 0; y < kIrisEdge; ++y)
        for (u32 x = 0; x < kIrisEdge; ++x)
        {
            // The limit matters in the corners, where the distance reaches 1.37. The polynomial
            // below falls to a quarter at 1 and climbs again beyond, so without it the corners
            // would come out brighter than the rim.
            const f64 r = std::min(1.0, std::hypot((2.0 * x + 1.0) / kIrisEdge - 1.0, (2.0 * y + 1.0) / kIrisEdge - 1.0));
            // The factor r * r * (3 - 2 r) is the usual smooth step, flat at both ends. r = 0.5
            // gives 1 - 0.75 x 0.5 = 0.625 and the byte 159; r = 1 gives 0.25 and 63, as the cast
            // drops the fraction. The four middle texels have r = 0.044 and get 253, not 255.
            const u8 value = static_cast<u8>(255.0 * (1.0 - 0.75 * r * r * (3.0 - 2.0 * r)));
            u8* texel = &iris[(static_cast<u64>(y) * kIrisEdge + x) * 4];
            texel[0] = texel[1] = texel[2] = value;
            texel[3] = 255;
        }
    assets.push_back(TextureAsset("iris_irradiance", iris, kIrisEdge, 6));

    // The 8 × 8 ordered-dither thresholds (i + 0.5) / 64, i the texel's place in the recursive Bayer order.
    std::vector<u8> dither(8 * 8 * 4);
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = 0; x < 8; ++x)
        {
            u32 order = 0;
            // The finest level's 2 × 2 place is the most significant digit: 0 2 / 3 1.
            for (u32 bit = 0; bit < 3; ++bit)
            {
                // Bit 0 of x and y is handled first and then multiplied by 4 twice more, which is
                // what makes the finest level the most significant digit. Neighbouring texels
                // therefore differ by large steps.
                const u32 xb = (x >> bit) & 1;
                const u32 yb = (y >> bit) & 1;
                order = order * 4 + (((xb ^ yb) << 1) | yb);
            }
            // Is (order + 0.5) / 64 x 255 in whole numbers. At (1, 0) the order is 2 x 16 = 32 and
            // the value 65 x 255 / 128 = 129; at (0, 0) it is 1 and the highest order, 63, gives
            // 253. So no threshold is ever 0 or 255.
            const u8 value = static_cast<u8>((order * 2 + 1) * 255 / 128);
            u8* texel = &dither[(y * 8 + x) * 4];
            texel[0] = texel[1] = texel[2] = texel[3] = value;
        }
    assets.push_back(TextureAsset("def_alpha_test_grad", dither, 8, 1));
    // From here on each call only appends to assets, so the calls do not depend on one another,
    // but their order is the order of the returned list. The functions defined above that take no
    // symbol make standalone shaders only, which refer to nothing by hash.
    AddGuiAssets(&assets, symbol);
    AddDecalAssets(&assets, symbol);
    AddResolveAssets(&assets);
    AddFullScreenAssets(&assets, symbol);
    AddFlareAssets(&assets);
    AddBloomBlurAssets(&assets);
    AddCompositeAssets(&assets);
    AddDepthOfFieldAssets(&assets);
    AddShadowAssets(&assets);
    AddLightingPassAssets(&assets);
    AddDeformPassAssets(&assets);
    AddExposurePassAssets(&assets);
    AddParticlePassAssets(&assets);
    AddDynInstanceAssets(&assets);
    AddLightEffectPassAssets(&assets, symbol);
    AddLitSurfaceAssets(&assets, symbol);
    return assets;
}

// Returns a labelled selection of the sources, built by the same functions as the assets, so a
// change to a shader shows up here as well. The labels are not always asset names: "position_vs",
// for instance, is the vertex stage of several sets. Each full-screen step from 1 to 12 appears at
// least once, but not each key; tone mapping has two of its 72. A new branch behind a define needs
// an entry of its own to be represented.
std::vector<SGfxGlslSource> EnginePassGlsl()
{
    std::vector<SGfxGlslSource> sources = {{"position_vs", EGfxStage::Vertex, kPositionVertex},
            {"imgui_vs", EGfxStage::Vertex, GuiVertexGlsl()},
            {"imgui_ps", EGfxStage::Pixel, GuiPixelGlsl()},
            {"cursor_arrow_vs", EGfxStage::Vertex, CursorVertexGlsl()},
            {"cursor_arrow_ps", EGfxStage::Pixel, CursorPixelGlsl()},
            {"normal_vs", EGfxStage::Vertex, kNormalVertex},
            {"normal_ps", EGfxStage::Pixel, kNormalPixel},
            {"mask_ps", EGfxStage::Pixel, kMaskPixel},
            {"still_velocity_ps", EGfxStage::Pixel, kStillVelocityPixel},
            {"material_colour_ps", EGfxStage::Pixel, kMaterialColourPixel},
            {"decal_vs", EGfxStage::Vertex, DecalVertexGlsl()},
            {"decal_blended_heightmap_ps", EGfxStage::Pixel, DecalPixelGlsl(1)},
            {"decal_heightmap_ps", EGfxStage::Pixel, DecalPixelGlsl(2)},
            {"decal_scorch_ps", EGfxStage::Pixel, DecalPixelGlsl(3)},
            {"decal_emissive_ps", EGfxStage::Pixel, DecalPixelGlsl(4)},
            {"fullscreen_vs", EGfxStage::Vertex, kFullScreenVertex},
            {"mask_vs", EGfxStage::Vertex, kMaskVertex},
            {"resolve_ps", EGfxStage::Pixel, ResolvePixelGlsl(0, 0)},
            {"resolve_temporal_msaa4x_ps", EGfxStage::Pixel, ResolvePixelGlsl(2, 1)},
            {"fs_velocitytiles_ps", EGfxStage::Pixel, FullScreenPixelGlsl(1, 0x10)},
            {"fs_velocityneighbormax_ps", EGfxStage::Pixel, FullScreenPixelGlsl(2, 0x8)},
            {"fs_motionblur_ps", EGfxStage::Pixel, FullScreenPixelGlsl(3, 0x8)},
            {"fs_motionblur_copy_ps", EGfxStage::Pixel, FullScreenPixelGlsl(3, 0x100000)},
            {"fs_downsample_ps", EGfxStage::Pixel, FullScreenPixelGlsl(4, 0x8)},
            {"fs_bloom_ps", EGfxStage::Pixel, FullScreenPixelGlsl(5, 0x8)},
            {"fs_bloomblur_v_ps", EGfxStage::Pixel, FullScreenPixelGlsl(6, 0x10)},
            {"fs_tonemapping_ps", EGfxStage::Pixel, FullScreenPixelGlsl(7, 0x18)},
            {"fs_tonemapping_plain_ps", EGfxStage::Pixel, FullScreenPixelGlsl(7, 0x202028)},
            {"fs_fxaa_ps", EGfxStage::Pixel, FullScreenPixelGlsl(8, 0x400)},
            {"fs_fxaa_copy_ps", EGfxStage::Pixel, FullScreenPixelGlsl(8, 0x100000)},
            {"fs_edgedetect_ps", EGfxStage::Pixel, FullScreenPixelGlsl(9, 0x3C08)},
            {"fs_depthdownscale_ps", EGfxStage::Pixel, FullScreenPixelGlsl(10, 0x8)},
            {"fs_lowrescomposite_ps", EGfxStage::Pixel, FullScreenPixelGlsl(11, 0x8)},
            {"fs_filltransparentdepth_ps", EGfxStage::Pixel, FullScreenPixelGlsl(12, 0x8)},
            {"fs_filltransparentdepth_msaa_ps", EGfxStage::Pixel, FullScreenPixelGlsl(12, 0x200008)},
            {"gatherv65_ps", EGfxStage::Pixel, FlarePixelGlsl(1, 65, true, 1)},
            {"pentagongather_ps", EGfxStage::Pixel, FlarePixelGlsl(2, 1, false, 1)},
            {"floodfill_ps", EGfxStage::Pixel, FlarePixelGlsl(3, 1, false, 1)},
            {"flaresplat_1_ps", EGfxStage::Pixel, FlarePixelGlsl(4, 1, false, 1)},
            {"flaresplat_4_ps", EGfxStage::Pixel, FlarePixelGlsl(4, 1, false, 4)},
            {"gaussianblur_h_cs", EGfxStage::Compute, BloomBlurGlsl(false)},
            {"gaussianblur_v_cs", EGfxStage::Compute, BloomBlurGlsl(true)},
            {"finaldisplay_ps", EGfxStage::Pixel, FinalDisplayGlsl(false)},
            {"finaldisplay_cubic_ps", EGfxStage::Pixel, FinalDisplayGlsl(true)},
            {"dofdownscale_ps_msaa4x_altfx_fogblur", EGfxStage::Pixel, DofPixelGlsl(1, 4, true, true, false, 1, 1, 0.0f)},
            {"dofgather_ps_05_hi", EGfxStage::Pixel, DofPixelGlsl(2, 1, false, false, false, 5, 3, 0.25f)},
            {"floodfilldof_ps_faronly", EGfxStage::Pixel, DofPixelGlsl(3, 1, false, false, true, 1, 1, 0.0f)},
            {"dofcomposite_ps", EGfxStage::Pixel, DofPixelGlsl(4, 1, false, false, false, 1, 1, 0.0f)},
            {"nearmaskblur_v_ps", EGfxStage::Pixel, std::string("#version 450\n#define VERTICAL 1\n") + kNearMaskBlurPixel},
            {"dilatenearmask_cs", EGfxStage::Compute, std::string("#version 450\n#define GROUP 8\n#define DILATE 1\n") + kNearMaskCompute},
            {"evsmconvert_msaa4x_ps", EGfxStage::Pixel, EvsmConvertGlsl(4, false)},
            {"evsmconvert_perspective_cs", EGfxStage::Compute, EvsmConvertGlsl(1, true)},
            {"evsmblur_horizontal_4_ps", EGfxStage::Pixel, EvsmBlurGlsl(4, false, false)},
            {"evsmblur_cs_vertical_2_cs", EGfxStage::Compute, EvsmBlurGlsl(2, true, true)},
            {"depthreduction_clear_xy_cs", EGfxStage::Compute, DepthReductionGlsl(0, 1, true)},
            {"depthreduction_msaa4x_xy_cs", EGfxStage::Compute, DepthReductionGlsl(1, 4, true)},
            {"depthreduction_finalpass_cs", EGfxStage::Compute, DepthReductionGlsl(2, 1, false)}};
    // This call appends to the list through the pointer, while the three below return lists whose
    // entries are added one by one.
    AddDynInstanceGlsl(&sources);
    // The loop variable is a non-const reference because each entry is moved, which spares a copy
    // of long source text. The same holds for the two loops that follow.
    for (SGfxGlslSource& source : LightEffectPassGlsl())
        sources.push_back(std::move(source));
    for (SGfxGlslSource& source : ParticlePassGlsl())
        sources.push_back(std::move(source));
    for (SGfxGlslSource& source : LitSurfaceGlsl())
        sources.push_back(std::move(source));
    return sources;
}
} // namespace NZyrEngine
