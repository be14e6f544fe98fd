#pragma once

#include "tools/gfx_writer/gfx_writer.h"
#include "tools/gfx_writer/ray_hierarchy_writer.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <array>
#include <vector>

// A writer of scene assets from the stored layout alone (independent of the readers): the forty sections in
// stored order, every counted list as u32 count then the records, packed without padding. Sections are given as
// records already laid out (concatenated bytes of the list's record size) or as values; the writer records where
// each section starts so that tests and fuzz seeds can cut or damage one section.
namespace NZyrEngine
{
// Number of sections of a scene asset.
constexpr u32 kGfxSceneSections = 40;

// A group entry: two words and a u32 list.
struct SGfxSceneGroupEntry
{
    u32 first = 0;
    u32 second = 0;
    std::vector<u32> indices;
};
// A group: key, u64 ids, two words, entries, u64 refs, 48-byte items, 16-byte pairs (bytes, concatenated).
struct SGfxSceneGroup
{
    u64 key = ~0ull;
    std::vector<u64> ids;
    u32 first = 0;
    u32 second = 0;
    std::vector<SGfxSceneGroupEntry> entries;
    std::vector<u64> refs;
    CGfxBytes items;
    CGfxBytes pairs;
};

// The scene's contents. Byte lists hold whole records of their section's size.
struct SGfxScene
{
    SGfxRayHierarchy rays;
    CGfxBytes lights;           // 344 each
    CGfxBytes volumetricLights; // 272 each
    CGfxBytes records12;
    std::vector<u32> lightOrder;
    SGfxRecordBlock volumeSet;
    CGfxBytes particleSystems;    // 160 each
    CGfxBytes gpuParticleEffects; // 160 each
    u32 word0 = 0;
    u32 boundsShape = 0xFFFFFFFFu;
    CGfxBytes records72;
    std::vector<u64> materialFx;
    CGfxBytes shapeData;
    SGfxLocatorList locators[5];
    SGfxGraphSection graph;
    CGfxBytes records40; // 40 each: placed models (asset symbol, rotation x y z w, position, 4 unused bytes)
    std::vector<SGfxSceneGroup> groups;
    CGfxBytes records128;
    // A model's material sets (the skinning feature binds animated properties through them): each entry of a
    // list is an index into materials.
    std::vector<std::vector<u64>> idLists;
    std::vector<u64> materials;
    std::vector<u64> shaderSets;
    // A model's scene reads symbol as its bounding box's parent joint and word1 as its asset flags (bit 0
    // animation, bit 1 physics); levels leave them to their own use.
    u64 symbol = ~0ull;
    u32 word1 = 0;
    u32 word2 = 0;
    f32 bounds[3] = {0.0f, 0.0f, 0.0f};
    u32 boundsWord = 0;
    // Culling cells: 16-byte cells, a lookup table of 16-byte entries and its word, 48-byte records, a second table.
    CGfxBytes cullCells;
    CGfxBytes cullTable1;
    u32 cullTable1Word = 0;
    CGfxBytes cullRecords;
    CGfxBytes cullTable2;
    u32 cullTable2Word = 0;
    CGfxBytes lineLights; // 104 each
    // A model's skeleton binding: the name symbols of its attach joints.
    std::vector<u64> ids8;
    CGfxBytes records32;
    std::vector<std::array<u32, 2>> surfaceAttribs16; // key, value
    std::vector<std::array<u32, 2>> surfaceAttribs8;
    CGfxBytes decals;        // 160 each
    CGfxBytes textureDecals; // 152 each
    CGfxBytes effectDecals;  // 152 each
    std::vector<u64> textures;
    CGfxBytes cullBoxes;  // 32-byte nodes
    CGfxBytes cullBoxes2; // 32-byte nodes
    std::vector<u64> lists[4];
    CGfxBytes lists24[2];
};

// A written scene asset and the byte offset where each of its sections starts (section i of the stored order at
// sections[i - 1]).
struct SGfxSceneImage
{
    CGfxBytes bytes;
    u64 sections[kGfxSceneSections] = {};
};
SGfxSceneImage WriteScene(const SGfxScene& scene);

// An axis-aligned box of the culling trees.
struct SGfxCullBox
{
    f32 min[3];
    f32 max[3];
};
// A box tree over the boxes by median splits along the longest axis: 32-byte nodes (min, max, u32 first, u32
// second), the root node 0; a leaf has first 0 and its box's index in second, an inner node its two children.
CGfxBytes BuildMedianBoxTree(const std::vector<SGfxCullBox>& boxes);

// A scene's shape data block: a data root whose element 1 is a shape list of the given boxes, spheres and splines
// (the name-sorted table included).
struct SGfxShape
{
    i64 name = 0;
    u32 kind = 0; // 2 spline, 3 sphere, 4 box
    CGfxBytes record;
};
CGfxBytes WriteShapeData(const std::vector<SGfxShape>& shapes);
// A box shape record: parent joint symbol, centre, rotation (x, y, z, w), half extents.
CGfxBytes BoxShapeRecord(u64 parentJoint, const f32 centre[3], const f32 rotation[4], const f32 half[3]);
// A sphere shape record: 8 zero bytes, centre, radius.
CGfxBytes SphereShapeRecord(const f32 centre[3], f32 radius);

// count records of size bytes, record i filled with the byte seed + i.
CGfxBytes FilledRecords(u64 size, u32 count, u8 seed);
// A scene with something in every section: two lights, a sphere (named -5) and the bounds box (named 9, index 1),
// three groups' worth of nested lists, surface attributes wide {0:100, 1:101, 0:102} and narrow {0:200, 2:201},
// median box trees of three and one boxes, a volume section without volumes (one unused texture symbol); records
// are filled with distinct bytes.
SGfxScene SampleScene();

// A light record (344 bytes): flags, type (0 point, 1 spot, 2 directional), position, white colour, range, the
// identity rotation, direction +z, shadow field of view 1, near 0.5, far 60 and size 1, and a distance fade that
// never fades (in from 0 at full strength, out at the largest f32); no quantizer curve.
CGfxBytes SceneLightRecord(u32 flags, u32 type, const std::array<f32, 3>& position, f32 range);
// A decal record of size bytes (160 for the first list, 152 for the texture and effect lists): its placement (a
// translation), the placement's inverse, the binding word at 128 (an index the scene binds: a material effect, a
// texture, or an effect with the kind in the high word) and two parameters (at 148 or 136).
CGfxBytes SceneDecalRecord(u64 size, const std::array<f32, 3>& translation, u64 binding,
                           const std::array<f32, 2>& parameters);

// Damage for tests and fuzz seeds: the image cut extra bytes into section (1-based); the u32 count at the start of
// a section replaced by count.
CGfxBytes CutInsideSection(const SGfxSceneImage& image, u32 section, u64 extra);
CGfxBytes WithSectionCount(const SGfxSceneImage& image, u32 section, u32 count);
} // namespace NZyrEngine
