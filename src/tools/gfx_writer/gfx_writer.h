#pragma once

#include "base/types.h"

#include <array>
#include <string>
#include <vector>

// Writers of the stored forms of graphics assets, byte by byte and little-endian, from the formats alone (they
// share no code with the engine's readers): textures with their initial DDS image and raw packfile, shader sets
// and standalone shaders of our GLSL, materials, material effects, lens flares, mesh lists, static and dynamic
// instances, reflection probes and light maps. Tests, fuzz corpora, benchmarks and the archive tool build their
// graphics data with them.
namespace NZyrEngine
{
using CGfxBytes = std::vector<u8>;

// Appends little-endian values and the stored container headers.
class CGfxByteWriter
{
public:
    CGfxBytes bytes;

    CGfxByteWriter& U8(u8 value);
    CGfxByteWriter& U16(u16 value);
    CGfxByteWriter& U32(u32 value);
    CGfxByteWriter& U64(u64 value);
    CGfxByteWriter& F32(f32 value);
    CGfxByteWriter& Raw(const void* data, u64 size);
    CGfxByteWriter& Zeros(u64 count);
    // An array header (56 bytes) of count elements; the stored words that readers ignore are filled with junk so
    // that a reader relying on them is caught.
    CGfxByteWriter& ArrayHeader(u64 count, u64 elementBytes);
    // A sorted-table header (64 bytes): an array header, then status and padding.
    CGfxByteWriter& TableHeader(u64 count, u64 elementBytes);
    // A memory-block header (24 bytes) of size bytes.
    CGfxByteWriter& BlockHeader(u64 size);
    u64 Size() const { return bytes.size(); }
    // Overwrites a u32 at offset.
    void PatchU32(u64 offset, u32 value);
};

// Device format numbers the writers produce.
constexpr u32 kGfxFormatRgba8 = 28;
constexpr u32 kGfxFormatBc1 = 71;
constexpr u32 kGfxFormatBc7 = 98;

// Bytes of one mip of a format (RGBA8: 4 per texel; BC1: 8 per 4×4 block; BC7: 16 per block).
u64 GfxMipBytes(u32 format, u32 width, u32 height);
// The solid-block BC1 encoding of an RGBA8 image: every 4×4 block becomes the average colour of its texels (both
// end points that colour in 5:6:5, all indices 0).
CGfxBytes EncodeBc1Solid(const u8* rgba, u32 width, u32 height);
// The colour (r, g, b, 255) a solid BC1 block decodes to.
void DecodeBc1SolidColour(const u8* block, u8 out[4]);
// An RGBA8 image's box-filtered half (at least 1 × 1).
CGfxBytes HalveRgba8(const u8* rgba, u32 width, u32 height);

// A texture: full-size edges, format, its mips largest first (mips[0] the full-size one), how many of the smallest
// mips its initial image holds, array size and cube flag, and the array-view flag.
struct SGfxTexture
{
    u32 width = 1;
    u32 height = 1;
    u32 format = kGfxFormatRgba8;
    std::vector<CGfxBytes> mips;
    u32 initialMips = 1;
    u32 arraySize = 1;
    u32 cube = 0;
    u16 arrayView = 0;
};
// The DDS image (with its 148-byte header area) of the smallest count mips of a texture.
CGfxBytes WriteDdsImage(const SGfxTexture& texture, u32 count);
// A DDS image of any shape and format with the given pixel bytes after its 148-byte header area (the headers as
// the texture resources write them: DX10 form, 2-D, cube flag with array size 1 for a cube).
CGfxBytes WriteDdsImageBytes(u32 width, u32 height, u32 mips, u32 format, u32 arraySize, u32 cube,
                             const CGfxBytes& pixels);
// The texture's primary data (header record, initial image values, two 16-byte values), GPU data (the initial
// image) and raw packfile (4 bytes, then every mip, smallest first, at the offsets the header gives).
void WriteTexture(const SGfxTexture& texture, CGfxBytes* primary, CGfxBytes* gpu, CGfxBytes* packfile);
// An RGBA8 texture of a full-size image with a mip chain of count mips made by halving.
SGfxTexture MakeRgba8Texture(const u8* rgba, u32 width, u32 height, u32 count, u32 initialMips);

// Shader stages as the blobs number them.
enum class EGfxStage : u32
{
    Vertex = 0,
    Hull = 1,
    Domain = 2,
    Geometry = 3,
    Pixel = 4,
    Compute = 5,
};
// A vertex input of a blob: semantic, its index and the GLSL location.
struct SGfxBlobInput
{
    std::string semantic;
    u32 semanticIndex;
    u32 location;
};
// A binding of a blob: kind (0 constant buffer, 1 texture with its sampler, 2 unordered access), slot and GLSL
// binding.
struct SGfxBlobBinding
{
    u32 kind;
    u32 slot;
    u32 glBinding;
};
// A stage's code as the graphics devices take it: our GLSL 4.50 with its vertex inputs and bindings.
CGfxBytes WriteShaderBlob(EGfxStage stage, const std::string& name, const std::string& glsl,
                          const std::vector<SGfxBlobInput>& inputs, const std::vector<SGfxBlobBinding>& bindings);
// Checks GLSL 4.50 of a stage with glslangValidator; "" when it compiles, else its output (or why it could not
// run). Skipped (returns "") when the program is not installed and required is false.
std::string CheckGlsl(EGfxStage stage, const std::string& glsl, bool required);

// Our GLSL 4.50 of a textured mesh: the vertex stage reads POSITION (location 0, float3) and TEXCOORD (location 1,
// float2) and passes the coordinates on; the pixel stage samples the texture of slot 0 (GL binding 0).
const char* GfxTexturedMeshVertexGlsl();
const char* GfxTexturedMeshPixelGlsl();
// Their blobs, with the inputs and the binding named.
CGfxBytes WriteTexturedMeshVertexBlob();
CGfxBytes WriteTexturedMeshPixelBlob();

// Our GLSL 4.50 of sprites: the vertex stage reads POSITION (location 0, float3; z is the layer depth in [−1, 0],
// drawn at depth −z), TEXCOORD (location 1, float2) and COLOR (location 2, four unorm bytes of a 0xAARRGGBB word);
// the pixel stage multiplies the texture of slot 0 by the colour.
const char* GfxSpriteVertexGlsl();
const char* GfxSpritePixelGlsl();
CGfxBytes WriteSpriteVertexBlob();
CGfxBytes WriteSpritePixelBlob();

// An input entry of a shader stage or of a material (32 bytes).
struct SGfxShaderInput
{
    u64 inputName = 0;
    u64 textureAsset = 0;
    u16 type = 0;
    u16 layer = 0;
    u16 engineResource = 0;
    u16 slot = 0;
    f32 uScale = 1.0f;
    f32 vScale = 1.0f;
};
// A shader set: per stage its blob (empty: absent) and cache key, the textures and samplers it reads (samplers
// as 32-byte records), the permutation key and the assets; the stage code is also copied into the GPU block.
struct SGfxShaderSet
{
    CGfxBytes stages[5];
    u32 hashes[5] = {};
    std::vector<SGfxShaderInput> inputs[5];
    std::vector<CGfxBytes> samplers[5];
    u32 permutationKey = 0;
    u64 asset = 0;
    u64 material = 0;
    // The vertex layout record (296 bytes; zeros with count 0 when empty).
    CGfxBytes inputFormat;
    // Extra GPU bytes after the stages' (the GPU size grows by this much).
    u32 extraGpuBytes = 0;
    // Flags added to the vertex stage's shader-type word (0x100: it reads the bone caches) and the SRT word.
    u32 vertexTypeFlags = 0;
    u32 srt = 0;
};
void WriteShaderSet(const SGfxShaderSet& set, CGfxBytes* primary, CGfxBytes* gpu);
// A shader set of the textured mesh's vertex and pixel blobs, the vertex stage hashed 100 and the pixel stage
// pixelHash.
SGfxShaderSet TexturedMeshShaderSet(u32 pixelHash);
// A standalone shader of one blob (its code also as the GPU block unless gpuBytes is 0).
void WriteStandaloneShader(const CGfxBytes& blob, u8 shaderType, bool withGpuBlock, CGfxBytes* primary,
                           CGfxBytes* gpu);

// A vertex layout record (296 bytes) of elements {semantic, formatKind, components, semanticIndex} in stream 0,
// packed one after another.
struct SGfxVertexElement
{
    u8 semantic;
    u8 formatKind;
    u8 components;
    u8 semanticIndex;
};
CGfxBytes WriteVertexLayout(const std::vector<SGfxVertexElement>& elements);
// Bytes per vertex of such a layout.
u32 GfxVertexStride(const std::vector<SGfxVertexElement>& elements);

// A material: type, blend mode, flags, shadow fade distance, parameters by name (sorted signed by the writer),
// permutations (key → shader-set asset, sorted unsigned by the writer) and extra inputs.
struct SGfxMaterial
{
    u64 materialFx = ~0ull;
    u16 blendMode = 0;
    u16 type = 1;
    u32 flags = 0;
    f32 shadowFadeDistance = 0.0f;
    std::vector<std::pair<u64, f32>> parameters;
    std::vector<std::pair<u32, u64>> permutations;
    std::vector<SGfxShaderInput> auxInputs;
};
void WriteMaterial(const SGfxMaterial& material, CGfxBytes* primary);

// A material effect: entry counts of each array (entries filled with a counting pattern), the damage entries'
// two texture assets and the scorch entries' one, and the eight effdamage indices.
struct SGfxMaterialFx
{
    u32 inheritance = 0, soundAttrs = 0, sounds = 0, particles = 0, physics = 0, collisions = 0, assets = 0;
    std::vector<std::pair<u64, u64>> damage;
    std::vector<u64> scorch;
    u32 effDamage[8] = {};
};
void WriteMaterialFx(const SGfxMaterialFx& fx, CGfxBytes* primary);
// A lens flare asset of size bytes (its record is the first 2,776).
CGfxBytes WriteLensFlare(u64 size);

// Mesh data: vertex streams (layout, vertex bytes), index streams (format 2: 16-bit, 4: 32-bit, and the indices),
// meshes, per-mesh constant blocks, and optional morph streams; the writer lays the GPU block out.
struct SGfxVertexStream
{
    std::vector<SGfxVertexElement> layout;
    CGfxBytes vertices;
    // Overrides of the stored data offset and vertex count (for damaged data); ~0 keeps the written one.
    u32 offsetOverride = ~0u;
    u32 countOverride = ~0u;
};
struct SGfxIndexStream
{
    u32 format = 2;
    std::vector<u32> indices;
};
struct SGfxMorphIndexStream
{
    u32 stride = 4;
    CGfxBytes data;
};
struct SGfxMesh
{
    u32 vertexStream = 0;
    u32 indexStream = 0;
    u32 morphStream = ~0u;
    u32 morphIndexStream = ~0u;
    u32 firstSubMesh = 0;
    u32 subMeshCount = 1;
    u32 flags = 0;
    // Draw fields: blend shapes, the sort reference point, cascade mask, light map index, draw distance, queue
    // order.
    u32 blendShapeCount = 0;
    std::array<f32, 3> reference{};
    u32 cascadeMask = 0;
    u32 lightMapIndex = 0;
    f32 drawDistance = 0.0f;
    u32 queueOrder = 0;
    // Camera distance fades: near start, near end, far start, far end (far end 0: no far fade).
    std::array<f32, 4> fades{};
    // The bounding box in the mesh's space.
    std::array<f32, 3> boxMin{};
    std::array<f32, 3> boxMax{};
};
// A sub-mesh record's draw fields (a default record names material i and shader set 0, optional sets 0).
struct SGfxSubMesh
{
    std::array<u64, 4> layers{};
    u64 layerThreshold = 0;
    u32 material = 0;
    u32 mainShaderSet = 0;
    std::array<u32, 4> optionalShaderSets{~0u, ~0u, ~0u, ~0u};
    std::array<u32, 4> parameters{};
    u32 drawValue = 0;
    f32 sortValue = 0.0f;
};
struct SGfxMeshData
{
    std::vector<SGfxMesh> meshes;
    u32 subMeshes = 1;
    // When not empty, the sub-mesh records written (subMeshes is then their count).
    std::vector<SGfxSubMesh> subMeshRecords;
    std::vector<SGfxVertexStream> vertexStreams;
    std::vector<SGfxVertexStream> morphStreams;
    std::vector<SGfxMorphIndexStream> morphIndexStreams;
    std::vector<SGfxIndexStream> indexStreams;
    std::vector<u32> meshConstantIndices;
    // Constant blocks (16 bytes each) and where they start in the GPU block (0: after the streams).
    std::vector<CGfxBytes> constants;
    u32 constantOffset = 0;
    // A GPU data size to write in place of the laid-out one (~0: the real size).
    u64 gpuSizeOverride = ~0ull;
};
// Appends the stored mesh data to primary and lays its GPU block out in gpu.
void WriteMeshData(const SGfxMeshData& data, CGfxBytes* primary, CGfxBytes* gpu);
void WriteMeshList(const SGfxMeshData& data, CGfxBytes* primary, CGfxBytes* gpu);
void WriteDynamicInstance(const SGfxMeshData& data, const std::vector<u64>& materials,
                          const std::vector<u64>& shaderSets, CGfxBytes* primary, CGfxBytes* gpu);
// A static instance asset: the meshes (one per instance), instance values and flag words, the 32-byte offsets
// records (placed after the mesh data in the GPU block) and the data buffer bytes.
// The instance arrays of a static instance asset: per instance a position (x, y, z, w), cascade byte, visibility
// bit and fade index; per mesh (row) its first instance and reference position; fade groups (four instance indices
// each) with four ramp rows each, the fade entry count and the fade parents {parent, first, count}; the two counts of
// the closing values.
struct SGfxInstanceArrays
{
    std::vector<std::array<f32, 4>> positions;
    std::vector<std::array<f32, 4>> ramps;
    std::vector<std::array<u32, 3>> parents;
    std::vector<u16> groups;
    u64 fadeEntryCount = 0;
    std::vector<u32> rowFirst;
    std::vector<std::array<f32, 3>> referencePositions;
    std::vector<u8> cascadeBits;
    std::vector<u16> visBits;
    std::vector<u32> fadeIndices;
    u32 secondCount = 0;
    u32 storedCount = 0;
};
struct SGfxStaticInstances
{
    SGfxMeshData meshes;
    // When set, written in place of the fixed filler arrays.
    const SGfxInstanceArrays* arrays = nullptr;
    std::vector<u32> instanceValues;
    std::vector<u32> flagWords;
    u32 sharedValue = 0;
    u32 dataBufferSize = 0;
    // Overrides of the offsets and data buffer offsets (~0: laid out by the writer).
    u32 offsetsOffsetOverride = ~0u;
    u32 dataOffsetOverride = ~0u;
};
void WriteStaticInstances(const SGfxStaticInstances& instances, CGfxBytes* primary, CGfxBytes* gpu);

// Reflection probes: volumes, one bounds record per probe, mip counts and GPU offsets (empty: written from the
// cubes), a GPU size (0: from the cubes) and the texel bytes of each probe's 9-mip 256² cube.
struct SGfxProbeBox
{
    f32 invRot[4] = {0, 0, 0, 1};
    f32 pos[3] = {};
    f32 lower[3] = {};
    f32 upper[3] = {};
    u32 probe = 0;
};
struct SGfxProbeSphere
{
    f32 pos[3] = {};
    f32 radius = 0;
    u32 probe = 0;
};
struct SGfxProbePoint
{
    f32 pos[3] = {};
    u32 probe = 0;
};
struct SGfxProbes
{
    std::vector<SGfxProbeBox> boxes;
    std::vector<SGfxProbeSphere> spheres;
    std::vector<SGfxProbePoint> points;
    u32 probeCount = 0;
    std::vector<u32> mipCounts;
    std::vector<u32> gpuOffsets;
    u32 gpuSize = 0;
    // Engine format code of the cubes (9: RGBA8).
    u32 textureFormat = 9;
    bool writeCubes = true;
};
// Bytes of one probe's cube (six faces of 9 mips from 256², RGBA8).
u64 GfxProbeCubeBytes();
void WriteProbes(const SGfxProbes& probes, CGfxBytes* primary, CGfxBytes* gpu);
// A light map asset of count 40-byte records.
CGfxBytes WriteLightMaps(u32 count);
// A light map asset of the given entries, five u64 texture symbols each (~0: none).
CGfxBytes WriteLightMapEntries(const std::vector<std::array<u64, 5>>& entries);
} // namespace NZyrEngine
