// Writes the fuzz corpora of the graphics asset loaders into a folder. With a kind ("attach" or "dds") only that
// corpus is written, its files named by their asset; without one both are written, named "<kind>_<asset>".
// An attach input is one byte holding the GPU data's length, the primary data, then the GPU data (at most 255
// bytes); a dds input is a DDS image.
#include "tools/gfx_writer/gfx_writer.h"
#include "tools/gfx_writer/particle_effect_writer.h"
#include "tools/gfx_writer/ray_hierarchy_writer.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace NZyrEngine;

namespace
{
// Put succeeds only if opening, writing and closing all did, since a failure in any of them leaves
// the stream in a failed state that the one test sees. On failure it removes what was written, so
// no damaged input stays in the corpus.
bool Put(const std::string& path, const CGfxBytes& bytes)
{
    // Binary mode keeps bytes equal to a newline from being translated on Windows.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Only a closed stream tells whether the bytes reached the file; a cut-short file would pass for a whole one.
    out.close();
    if (out)
        return true;
    std::remove(path.c_str());
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    return false;
}

// A scene data input: the byte that picks the reader, then the stored data.
CGfxBytes SceneInput(u8 reader, const CGfxBytes& stored)
{
    // The braces make a buffer of one byte with the value reader; parentheses would take reader as
    // a length.
    CGfxBytes input{reader};
    input.insert(input.end(), stored.begin(), stored.end());
    return input;
}

// The primary data has no length of its own: it ends where the last gpu.size() bytes of the input
// begin. With empty GPU data the first byte is 0 and the whole rest is primary data. The size goes
// into one byte, so callers must pass at most 255 bytes of GPU data.
CGfxBytes AttachInput(const CGfxBytes& primary, const CGfxBytes& gpu)
{
    CGfxBytes input;
    input.push_back(static_cast<u8>(gpu.size()));
    input.insert(input.end(), primary.begin(), primary.end());
    input.insert(input.end(), gpu.begin(), gpu.end());
    return input;
}

// A one-mesh quad whose GPU data stays small.
SGfxMeshData SmallQuad()
{
    SGfxMeshData data;
    SGfxVertexStream stream;
    stream.layout = {{0, 8, 3, 0}};
    // Four vertices of 12 bytes, 48 bytes in all, each set to 1.
    stream.vertices.resize(4 * 12, 1);
    data.vertexStreams.push_back(stream);
    // Triangles 0 1 2 and 2 1 3 share the edge between vertices 1 and 2.
    data.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    data.meshes.push_back(SGfxMesh{});
    data.constants.push_back(CGfxBytes(16, 2));
    // Index 0 gives the single mesh the single 16-byte constant block. The two lists belong
    // together, so the static instance inputs below clear both.
    data.meshConstantIndices = {0};
    return data;
}
} // namespace

// Builds small assets with the tool's own writers and hands each to put. Exit status is 2 for
// wrong usage, 1 when a file could not be written and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
    {
        std::fputs("usage: zyr_gfx_corpus <folder> [attach|dds|scene_data|static_instance]\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string only = argc == 3 ? argv[2] : "";
    bool ok = true;
    // The filter sits here, so every asset is built even when its kind is not wanted. With no kind
    // the texture goes to "attach_texture", with "attach" to "texture".
    auto put = [&](const std::string& kind, const std::string& name, const CGfxBytes& bytes) {
        if (!only.empty() && only != kind)
            return;
        // Once a write has failed, ok stays false and the short circuit skips the remaining
        // writes.
        ok = ok && Put(folder + "/" + (only.empty() ? kind + "_" : std::string()) + name, bytes);
    };
    // The writers below share these buffers, so each put must follow its own writer before the
    // next one runs.
    CGfxBytes primary, gpu, packfile;

    std::vector<u8> rgba(4 * 4 * 4, 90);
    // Three mips are the full chain of a 4 x 4 texture (4, 2, 1), and all three are initial here.
    // The GPU data then also serves as a DDS input.
    WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 3, 3), &primary, &gpu, &packfile);
    put("attach", "texture", AttachInput(primary, gpu));
    put("dds", "rgba8_4x4", gpu);
    // The same chain with only one of its three mips initial.
    WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 3, 1), &primary, &gpu, &packfile);
    put("attach", "texture_partial", AttachInput(primary, gpu));
    SGfxTexture bc1;
    bc1.width = bc1.height = 8;
    bc1.format = kGfxFormatBc1;
    // BC1 stores each 4 x 4 block in 8 bytes: the 8 x 8 level takes four blocks, and the 4 x 4, 2
    // x 2 and 1 x 1 levels take one each. The temporary texel vector lives until the end of the
    // statement, so its pointer holds during the call.
    bc1.mips = {EncodeBc1Solid(std::vector<u8>(256, 40).data(), 8, 8), CGfxBytes(8, 1), CGfxBytes(8, 2),
                CGfxBytes(8, 3)};
    put("dds", "bc1_8x8", WriteDdsImage(bc1, 4));
    SGfxTexture cube;
    cube.cube = 1;
    // 24 bytes are six faces of one four-byte texel.
    cube.mips = {CGfxBytes(24, 7)};
    put("dds", "cube_1x1", WriteDdsImage(cube, 1));

    SGfxShaderSet set;
    // Index 4 is the pixel stage in each of the set's per-stage arrays; the other stages keep
    // their defaults.
    set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "p", "#version 450\nvoid main(){}\n", {}, {});
    set.hashes[4] = 5;
    set.inputs[4].push_back(SGfxShaderInput{});
    set.samplers[4].push_back(CGfxBytes(32, 1));
    WriteShaderSet(set, &primary, &gpu);
    put("attach", "shader_set", AttachInput(primary, gpu));
    WriteStandaloneShader(set.stages[4], 4, true, &primary, &gpu);
    put("attach", "standalone_shader", AttachInput(primary, gpu));

    SGfxMaterial material;
    // The second parameter's first field is the largest 64-bit value, and the permutations' first
    // fields descend from 3 to 1.
    material.parameters = {{1, 1.0f}, {~0ull, 2.0f}};
    material.permutations = {{3, 7}, {1, 8}};
    material.auxInputs.push_back(SGfxShaderInput{});
    WriteMaterial(material, &primary);
    put("attach", "material", AttachInput(primary, {}));

    SGfxMaterialFx fx;
    fx.sounds = 2;
    fx.damage = {{1, 2}};
    fx.scorch = {3};
    fx.assets = 1;
    WriteMaterialFx(fx, &primary);
    put("attach", "material_fx", AttachInput(primary, {}));
    put("attach", "lens_flare", AttachInput(WriteLensFlare(2776), {}));

    WriteMeshList(SmallQuad(), &primary, &gpu);
    put("attach", "mesh_list", AttachInput(primary, gpu));
    WriteDynamicInstance(SmallQuad(), {1}, {2}, &primary, &gpu);
    put("attach", "dynamic_instance", AttachInput(primary, gpu));
    SGfxStaticInstances instances;
    instances.meshes = SmallQuad();
    instances.meshes.constants.clear();
    instances.meshes.meshConstantIndices.clear();
    instances.instanceValues = {4};
    instances.flagWords = {1};
    instances.dataBufferSize = 8;
    WriteStaticInstances(instances, &primary, &gpu);
    put("attach", "static_instances", AttachInput(primary, gpu));

    // Instance arrays: two rows of three and two instances with two fade groups and a parent, and a damaged copy
    // whose fade index lies past the fade values.
    SGfxInstanceArrays arrays;
    // Fade indices run from 0 to 4, all below the entry count of 5 set further down. Instance 2
    // alone gets different cascade bits, and the visibility bits count down from 4 to 0.
    for (u32 i = 0; i < 5; ++i)
    {
        arrays.positions.push_back({static_cast<f32>(i), 1.0f, 2.0f, 0.5f});
        arrays.cascadeBits.push_back(static_cast<u8>(i == 2 ? 0x81 : 0x3));
        arrays.visBits.push_back(static_cast<u16>(4 - i));
        arrays.fadeIndices.push_back(i);
    }
    arrays.groups = {0, 1, 2, 3, 4, 0, 1, 2};
    // Each fade group takes four consecutive ramp entries, eight in all.
    for (u32 g = 0; g < 2; ++g)
    {
        arrays.ramps.push_back({-0.1f, -0.2f, 0.0f, 0.3f});
        arrays.ramps.push_back({1.5f, 2.0f, 0.25f, 1.0f});
        arrays.ramps.push_back({0.1f, 0.0f, 0.0f, -1.0f});
        arrays.ramps.push_back({0.0f, 1.0f, 1.0f, 4.0f});
    }
    arrays.fadeEntryCount = 5;
    arrays.parents = {{1, 2, 3}};
    // Each entry is a row's first instance: row 0 holds instances 0 to 2, and row 1 holds 3 and 4.
    arrays.rowFirst = {0, 3};
    SGfxStaticInstances rows;
    rows.meshes = SmallQuad();
    rows.meshes.constants.clear();
    rows.meshes.meshConstantIndices.clear();
    rows.meshes.meshes.resize(2);
    rows.instanceValues = {1, 2};
    rows.flagWords = {0};
    // Only a pointer is kept, so arrays must outlive both writes, and the change made to it below
    // reaches the second write without rebuilding rows.
    rows.arrays = &arrays;
    WriteStaticInstances(rows, &primary, &gpu);
    put("static_instance", "two_rows", AttachInput(primary, gpu));
    // Instance 3, the first of the second row, now points at entry 9, while only 0 to 4 exist.
    arrays.fadeIndices[3] = 9;
    WriteStaticInstances(rows, &primary, &gpu);
    put("static_instance", "fade_index_past", AttachInput(primary, gpu));

    SGfxProbes probes;
    probes.probeCount = 1;
    probes.boxes.push_back(SGfxProbeBox{});
    probes.spheres.push_back(SGfxProbeSphere{});
    probes.points.push_back(SGfxProbePoint{});
    probes.writeCubes = false;
    probes.gpuOffsets = {0};
    probes.gpuSize = 64;
    WriteProbes(probes, &primary, &gpu);
    put("attach", "probes", AttachInput(primary, gpu));
    put("attach", "light_maps", AttachInput(WriteLightMaps(2), {}));

    SGfxParticleEffect effect;
    effect.emitters = {MakeEmitterRecord(1)};
    SetParticleScalar(effect.emitters[0], 0, 1.0f, 2.0f, 1.0f, 0.5f, 1, 0);
    effect.curves = {5};
    // The reader byte must fit the data behind it: 0 particle effect, 1 visibility, 2 record
    // block, 3 locators, 4 graph, 5 ray hierarchy, 6 streaming data.
    put("scene_data", "particle_effect", SceneInput(0, WriteParticleEffect(effect)));
    SGfxVisibility visibility;
    visibility.volumes = {{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}, {2, 1, 1}}};
    visibility.wordsPerCell = 1;
    visibility.rowsA = {1, 2};
    visibility.items = 1;
    put("scene_data", "visibility", SceneInput(1, WriteVisibility(visibility)));
    SGfxRecordBlock records;
    records.records = 1;
    records.lists[0] = {3};
    records.blocks[1] = {1, 2};
    put("scene_data", "record_block", SceneInput(2, WriteRecordBlock(records)));
    // Only lists 2 and 4 get content, so the section also carries empty lists.
    SGfxLocatorList lists[5];
    lists[2].elements = {{0, 0, 0, 1}};
    lists[2].names.entries = {{1, 2}};
    lists[4].splines = {{3, 1}};
    put("scene_data", "locators", SceneInput(3, WriteLocatorSection(lists)));
    SGfxGraphSection graph;
    graph.verts = {{0, 1, 2, 3}};
    graph.tedges = {{0, 0xFFFFFFFFu}};
    graph.roots = {0};
    put("scene_data", "graph", SceneInput(4, WriteGraphSection(graph)));
    std::vector<SGfxRayTriangle> triangles;
    for (int i = 0; i < 12; ++i)
    {
        // Integer division lays the 12 triangles out as three rows of four in the plane z = 0. For
        // i = 7, x is 1 and y is -1, giving corners (1, -1), (1.5, 0) and (2, -1).
        const f32 x = static_cast<f32>(i % 4) - 2.0f, y = static_cast<f32>(i / 4) - 2.0f;
        triangles.push_back({{{x, y, 0}, {x + 0.5f, y + 1, 0}, {x + 1, y, 0}}, i, 0});
    }
    SGfxStreamingData streaming;
    streaming.packfile = 9;
    streaming.textures = {1, 2};
    // One table for each of the two textures.
    streaming.mipTables.resize(2);
    streaming.densities = {{0, 1.0f}, {5, 2.0f}};
    streaming.regions.push_back({0, 0, 0, 0, 0, 0, 1, 1, 1, 1});
    streaming.regionLists = {{{1, -1}}};
    put("scene_data", "streaming_data", SceneInput(6, WriteStreamingData(streaming)));
    put("scene_data", "ray_hierarchy", SceneInput(5, WriteRayHierarchySection(BuildRayHierarchy(triangles))));

    if (!ok)
    {
        std::fputs("zyr_gfx_corpus: could not write the corpus\n", stderr);
        return 1;
    }
    return 0;
}
