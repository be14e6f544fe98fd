#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "gs/scene_bvh.h"
#include "gs/scene_graph_section.h"
#include "gs/scene_locators.h"
#include "gs/scene_record_block.h"
#include "gs/stored_fields.h"
#include "io/frustum_cull_box_tree.h"
#include "io/scene_cull_cells.h"
#include "io/stream.h"
#include "nodes/shape_data.h"

namespace NZyrEngine
{
// Stored record sizes of the scene's lists.
constexpr u64 kSceneLightBytes = 344;
constexpr u64 kSceneVolumetricLightBytes = 272;
constexpr u64 kScenePlacementBytes = 160;
constexpr u64 kSceneDecalBytes = 160;
constexpr u64 kSceneTextureDecalBytes = 152;
constexpr u64 kSceneCapsuleBytes = 104;
constexpr u64 kScenePlacedModelBytes = 40;
// The empty value of boundsshape.
constexpr u32 kSceneNoBoundsShape = 0xFFFFFFFFu;

using SGSceneSymbolEntry = SStoredRecord<8>;
// A surface attribute: u32 key at 0, u32 value at 4.
struct SGSurfaceAttribute : SStoredRecord<8>
{
    u32 Key() const { return U32(0); }
    u32 Value() const { return U32(4); }
};

// One entry of a group: two words and a borrowed list of u32.
struct SGSceneGroupEntry
{
    u32 first = 0;
    u32 second = 0;
    CArray<SStoredRecord<4>> indices{32};
};

// A group of the scene: a key, borrowed lists and its owned entries. Carried as loaded.
struct SGSceneGroup
{
    u64 key = ~0ull;
    CArray<SGSceneSymbolEntry> ids{32};
    u32 first = 0;
    u32 second = 0;
    CArray<SGSceneGroupEntry> entries{32};
    CArray<SGSceneSymbolEntry> refs{32};
    CArray<SStoredRecord<48>> items{32};
    CArray<SStoredRecord<16>> pairs{32};
};

// Four borrowed lists of u64 and two of 24-byte records, carried as loaded.
struct SGSceneLists
{
    CArray<SGSceneSymbolEntry> ids[4];
    CArray<SStoredRecord<24>> records[2];
};

// A model the scene places, as records40 stores it: the model asset's symbol (u64 at 0), its rotation quaternion
// (x, y, z, w at 8) and its position in scene space (at 24); bytes 36-39 are unused.
struct SGScenePlacedModel
{
    u64 asset = ~0ull;
    f32 rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 position[3] = {0.0f, 0.0f, 0.0f};
};
SGScenePlacedModel ReadScenePlacedModel(const SStoredRecord<kScenePlacedModelBytes>& record);

// The scene asset's data, read in place from a persistent memory stream: every list and block points into the
// stream's buffer (which must outlive the attached state); only the nested lists (groups, id lists, group
// entries), the locator elements and the graph's vertices and edges own storage. Stored form, packed
// little-endian, in member order: the ray hierarchy (blocks with 12-byte gaps), counted lists (u32 n, then n
// records), the volume set, raw blocks (u32 n, then n bytes), the locator and graph sections, the nested lists,
// the fixed words, the culling cells, the box trees and the six trailing lists.
//
// Attach empties everything first, so a second Attach without Reset never keeps pointers into an earlier
// stream. The first error ends it: the sections read before stay attached and the later ones stay empty. A
// nested list's count is checked against the bytes left before anything is allocated for it.
struct SGSceneData
{
    SSceneBVHData rays;
    CArray<SStoredRecord<kSceneLightBytes>> lights{32};
    CArray<SStoredRecord<kSceneVolumetricLightBytes>> volumetriclights{32};
    CArray<SStoredRecord<12>> records12{32};
    CArray<SStoredRecord<4>> lightorder{32};
    SGSceneRecordBlock volumeset;
    CArray<SStoredRecord<kScenePlacementBytes>> particlesystems{32};
    CArray<SStoredRecord<kScenePlacementBytes>> gpuparticleeffects{32};
    u32 word0 = 0;
    u32 boundsshape = kSceneNoBoundsShape;
    CArray<SStoredRecord<72>> records72{32};
    CArray<SGSceneSymbolEntry> materialfx{32};
    SStoredBlock shapedata;
    SGSceneLocators locators;
    SSceneGraphSection graph;
    // The models the scene places (SGScenePlacedModel records).
    CArray<SStoredRecord<kScenePlacedModelBytes>> records40{32};
    CArray<SGSceneGroup> groups{32};
    CArray<SStoredRecord<128>> records128{32};
    CArray<CArray<SGSceneSymbolEntry>> idlists{32};
    CArray<SGSceneSymbolEntry> materials{32};
    CArray<SGSceneSymbolEntry> shadersets{32};
    u64 symbol = ~0ull;
    u32 word1 = 0;
    u32 word2 = 0;
    // Local bounds centre (x, y, z) and a fourth word.
    f32 bounds[3] = {0.0f, 0.0f, 0.0f};
    u32 boundsword = 0;
    SGSceneCullCells cullcells;
    CArray<SStoredRecord<kSceneCapsuleBytes>> linelights{32};
    CArray<SGSceneSymbolEntry> ids8{32};
    CArray<SStoredRecord<32>> records32{32};
    CArray<SGSurfaceAttribute> surfaceattribs16{32};
    CArray<SGSurfaceAttribute> surfaceattribs8{32};
    CArray<SStoredRecord<kSceneDecalBytes>> decals{32};
    CArray<SStoredRecord<kSceneTextureDecalBytes>> texturedecals{32};
    CArray<SStoredRecord<kSceneTextureDecalBytes>> effectdecals{32};
    CArray<SGSceneSymbolEntry> textures{32};
    CFrustumCullBoxTree cullboxes;
    CFrustumCullBoxTree cullboxes2;
    SGSceneLists lists;

    SGSceneData() = default;
    SGSceneData(const SGSceneData&) = delete;
    SGSceneData& operator=(const SGSceneData&) = delete;
    // Resets (nothing borrowed is freed).
    ~SGSceneData();

    // Reads the scene data at the stream's position (the stream must lend memory that outlives the state). 0 or
    // the first error (the stream's own; a nested list whose count cannot fit in the bytes left fails as a read past
    // the end).
    ErrCode Attach(CStream& stream);
    // Empties every member: borrowed storage is forgotten, owned storage freed, the words return to their
    // defaults (boundsshape none, symbol empty).
    void Reset();

    // The shape list held in shapedata (its data root's element 1), bounded by the block's end; an empty view
    // when the block is empty or malformed.
    SShapeData GetShapeList() const;
    // The value of surface attribute key for a ray hit's surface key; -1 for a miss (both words all ones) or when
    // no slot names an entry with that key. Empty slots (0xFFFE, 0xFE) and indices past a table are skipped.
    i64 FindSurfaceAttribute(const SSceneSurfaceKey& hit, u32 key) const;
};
} // namespace NZyrEngine
