/*
 * Builds in memory the assets of a small level and a small actor, and the text that tells the
 * archive tool how to pack them. WriteSceneFixtureAssets collects the list: each asset's bytes
 * come from a format writer and go through Asset, which looks up in kClasses whether the class has
 * GPU data. Scenes refer to other assets by hashed name, while their companions share the scene's
 * own name. SceneFixtureDescription then turns the finished list into text, naming files through
 * FixtureFileName, so whoever writes the files must use that function too.
 */
#include "tools/scene_writer/scene_fixture.h"

#include "tools/gfx_writer/scene_data_writer.h"
#include "tools/scene_writer/scene_writer.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{
// Light flags: the light is on; it may be the main light.
constexpr u32 kLightOn = 0x100;
constexpr u32 kLightMayBeMain = 1u << 20;
// Decal binding words: material effect 0 (the level has none), texture 0, effect 0 of kind 2 (none).
constexpr u64 kDecalMaterialEffect0 = 0;
constexpr u64 kDecalTexture0 = 0;
// The kind sits in the high 32 bits and the effect index in the low 32, so kind 2 with index 0
// gives 0x200000000.
constexpr u64 kDecalEffect0 = 2ull << 32;

// The resource classes of the description, their asset versions and whether they have GPU data.
struct SFixtureClass
{
    const char* name;
    u64 version;
    bool gpu;
};
// Asset and SceneFixtureDescription both read this table, so a class used by a new asset needs a
// row here: without one, Asset leaves hasGpu at its default and the description has no class line
// for it.
constexpr SFixtureClass kClasses[] = {
    {"CGSceneResource", 13054950459ull, false},           {"CGMeshListResource", 1475884277ull, true},
    {"CGVisibilityResource", 2949617421ull, false},       {"CGLightMapResource", 1455149371ull, false},
    {"CGTextureStreamingResource", 1386209474ull, false}, {"CGStaticInstanceResource", 1475884277ull, true},
    {"CGReflectionProbeResource", 5912319788ull, true},   {"CGMaterialResource", 4421411735ull, false},
    {"CGTextureResource", 4440421228ull, true},
};

// An asset of a class of the table (a GPU class always has a GPU file, even an empty one).
SGfxAssetFiles Asset(const char* className, const char* name, CGfxBytes primary, CGfxBytes gpu = {})
{
    SGfxAssetFiles asset;
    asset.className = className;
    asset.name = name;
    asset.primary = std::move(primary);
    for (const SFixtureClass& c : kClasses)
        if (asset.className == c.name)
            asset.hasGpu = c.gpu;
    asset.gpu = std::move(gpu);
    return asset;
}

// A quad of one sub-mesh in vertex stream `stream`, its box round the origin shifted along x.
SGfxMesh Quad(u32 stream, f32 x)
{
    // The stream number also serves as the first sub-mesh, which works because each quad has one
    // stream and one sub-mesh of its own. With x = -3 the box runs from -4 to -2 along x, the same
    // box LevelScene puts in its cull tree.
    SGfxMesh mesh;
    mesh.vertexStream = stream;
    mesh.firstSubMesh = stream;
    mesh.cascadeMask = 0xF;
    mesh.reference = {x, 0, 0};
    mesh.boxMin = {x - 1, -1, -1};
    mesh.boxMax = {x + 1, 1, 1};
    return mesh;
}

// The level's meshes: a plain quad (positions) and a skinned one (positions, four u8 bone indices, four unorm8
// weights, every vertex on bone 0).
SGfxMeshData LevelMeshes()
{
    SGfxMeshData list;
    SGfxVertexStream plain;
    plain.layout = {{0, 8, 3, 0}};
    plain.vertices.assign(4 * 12, 0);
    SGfxVertexStream skinned;
    skinned.layout = {{0, 8, 3, 0}, {5, 0, 4, 0}, {6, 1, 4, 0}};
    // Bit 0 of v gives x and bit 1 gives y, so vertices 0 to 3 are (0,0), (1,0), (0,1) and (1,1).
    // The bytes are appended in the order of the layout above, position, bones, weights: 12 + 4 +
    // 4 = 20 bytes a vertex.
    for (u32 v = 0; v < 4; ++v)
    {
        const f32 position[3] = {static_cast<f32>(v & 1), static_cast<f32>(v >> 1), 0.0f};
        const u8 bones[4] = {0, 0, 0, 0};
        const u8 weights[4] = {255, 0, 0, 0};
        const auto* p = reinterpret_cast<const u8*>(position);
        skinned.vertices.insert(skinned.vertices.end(), p, p + sizeof position);
        skinned.vertices.insert(skinned.vertices.end(), bones, bones + 4);
        skinned.vertices.insert(skinned.vertices.end(), weights, weights + 4);
    }
    list.vertexStreams = {plain, skinned};
    list.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    list.meshes = {Quad(0, -3.0f), Quad(1, 3.0f)};
    // One default record for each quad, matching their firstSubMesh values 0 and 1.
    list.subMeshRecords.resize(2);
    return list;
}

SGfxScene LevelScene(u64 (*symbol)(const char*))
{
    SGfxScene s;
    const std::array<f32, 3> positions[3] = {{0, 2, 0}, {0, 4, -4}, {0, 50, 0}};
    for (const CGfxBytes& light :
         {SceneLightRecord(kLightOn, 0, positions[0], 5.0f), SceneLightRecord(kLightOn, 1, positions[1], 10.0f),
          SceneLightRecord(kLightOn | kLightMayBeMain, 2, positions[2], 1.0f)})
        s.lights.insert(s.lights.end(), light.begin(), light.end());
    // The light order and each entry's position (where the main light is looked for).
    s.lightOrder = {0, 1, 2};
    // Follows the order of lightOrder, 12 bytes an entry: light 2's position starts at byte 24. A
    // light added above needs an entry in both lists.
    for (const std::array<f32, 3>& at : positions)
    {
        const auto* p = reinterpret_cast<const u8*>(at.data());
        s.records12.insert(s.records12.end(), p, p + 12);
    }
    s.materials = {symbol(kFixtureMaterial)};
    // The texture decal refers to this list by index (kDecalTexture0), so the fixture texture has
    // to stay first.
    s.textures = {symbol(kFixtureTexture)};
    // Two cull cells; bit 0 of the second's byte 12 turns its scene set (1) on.
    s.cullCells.assign(32, 0);
    // Cells are 16 bytes each, so this is byte 28 of the 32.
    s.cullCells[16 + 12] = 1;
    s.decals = SceneDecalRecord(160, {0, 0, 2}, kDecalMaterialEffect0, {0.5f, 0.5f});
    s.textureDecals = SceneDecalRecord(152, {1, 0, 2}, kDecalTexture0, {0.5f, 0.5f});
    s.effectDecals = SceneDecalRecord(152, {-1, 0, 2}, kDecalEffect0, {0.5f, 0.5f});
    // The two boxes are those of the quads at x = -3 and x = 3 in LevelMeshes; moving a quad means
    // changing its box here as well.
    s.cullBoxes = BuildMedianBoxTree({{{-4, -1, -1}, {-2, 1, 1}}, {{2, -1, -1}, {4, 1, 1}}});
    return s;
}

SGfxScene ActorScene()
{
    SGfxScene s;
    const f32 centre[3] = {1.0f, 2.0f, 3.0f};
    const f32 rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    const f32 half[3] = {0.5f, 1.5f, 2.5f};
    // The box spans 0.5 to 1.5 in x, 0.5 to 3.5 in y and 0.5 to 5.5 in z. Unequal half extents let
    // a test notice swapped axes.
    s.shapeData = WriteShapeData({{9, 4u, BoxShapeRecord(~0ull, centre, rotation, half)}});
    s.boundsShape = 0;
    return s;
}

} // namespace

// Appends four assets after whatever the list already holds. Only the mesh list passes GPU bytes;
// the other three classes have none in kClasses.
void AddSceneCompanions(std::vector<SGfxAssetFiles>* out, const char* name, const SGfxMeshData& meshes,
                        const CGfxBytes& lightMaps)
{
    CGfxBytes primary, gpu;
    WriteMeshList(meshes, &primary, &gpu);
    out->push_back(Asset("CGMeshListResource", name, primary, gpu));
    out->push_back(Asset("CGVisibilityResource", name, WriteVisibility({})));
    out->push_back(Asset("CGTextureStreamingResource", name, WriteStreamingData({})));
    out->push_back(Asset("CGLightMapResource", name, lightMaps));
}

// The scene stores symbol(name) while the asset itself carries the plain name, so symbol must hash
// exactly as the reader of the archive does, or the level's material and texture references match
// no asset.
std::vector<SGfxAssetFiles> WriteSceneFixtureAssets(u64 (*symbol)(const char* name))
{
    std::vector<SGfxAssetFiles> out;
    CGfxBytes primary, gpu, packfile;
    const std::vector<u8> texels(4 * 4 * 4, 200);
    WriteTexture(MakeRgba8Texture(texels.data(), 4, 4, 1, 1), &primary, &gpu, &packfile);
    // Asset takes its bytes by value, so the buffers are copied here and can serve the next
    // writer.
    out.push_back(Asset("CGTextureResource", kFixtureTexture, primary, gpu));
    SGfxMaterial material;
    material.type = 1;
    WriteMaterial(material, &primary);
    out.push_back(Asset("CGMaterialResource", kFixtureMaterial, primary));

    out.push_back(Asset("CGSceneResource", kFixtureLevel, WriteScene(LevelScene(symbol)).bytes));
    const u64 none = ~0ull;
    AddSceneCompanions(&out, kFixtureLevel, LevelMeshes(),
                  WriteLightMapEntries({{symbol(kFixtureTexture), none, none, none, none}}));
    SGfxProbes probes;
    probes.probeCount = 2;
    // Each box has its own probe, placed at the x of one of the level's quads. The probe indexes 0
    // and 1 must stay below probeCount.
    for (u32 p = 0; p < 2; ++p)
    {
        SGfxProbeBox box;
        box.pos[0] = p == 0 ? -3.0f : 3.0f;
        box.lower[0] = box.lower[1] = box.lower[2] = -2.0f;
        box.upper[0] = box.upper[1] = box.upper[2] = 2.0f;
        box.probe = p;
        probes.boxes.push_back(box);
    }
    WriteProbes(probes, &primary, &gpu);
    out.push_back(Asset("CGReflectionProbeResource", kFixtureLevel, primary, gpu));
    SGfxStaticInstances instances;
    instances.meshes.subMeshes = 0;
    WriteStaticInstances(instances, &primary, &gpu);
    out.push_back(Asset("CGStaticInstanceResource", kFixtureLevel, primary, gpu));

    out.push_back(Asset("CGSceneResource", kFixtureActor, WriteScene(ActorScene()).bytes));
    SGfxMeshData noMeshes;
    noMeshes.subMeshes = 0;
    AddSceneCompanions(&out, kFixtureActor, noMeshes, WriteLightMapEntries({}));
    return out;
}

// The class prefix keeps apart assets that share a name: the level's scene becomes
// CGSceneResource_fixture_level and its mesh list CGMeshListResource_fixture_level. Names
// differing only in '/' against '_' would get the same file name.
std::string FixtureFileName(const SGfxAssetFiles& asset)
{
    std::string file = asset.className + "_" + asset.name;
    for (char& c : file)
        if (c == '/')
            c = '_';
    return file;
}

std::string SceneFixtureDescription(const std::vector<SGfxAssetFiles>& assets)
{
    std::string text =
        "# A level and an actor for scene tests, written by `zyr_scene_tool fixture-assets`.\nroot data\n";
    // Every class of the table gets its line, whether or not the given assets use it.
    for (const SFixtureClass& c : kClasses)
        text += std::string("class ") + c.name + " " + std::to_string(c.version) + (c.gpu ? " gpu\n" : "\n");
    text += std::string("archive ") + kFixtureArchive + "\n";
    for (const SGfxAssetFiles& asset : assets)
    {
        const std::string file = FixtureFileName(asset);
        text += "asset " + asset.className + " " + asset.name + " " + file + ".primary";
        // Decided by the class flag, not by the size of the GPU bytes, so an empty GPU part still
        // has its .gpu file named and that file has to be written too.
        text += asset.hasGpu ? " " + file + ".gpu\n" : "\n";
    }
    return text;
}
} // namespace NZyrEngine
