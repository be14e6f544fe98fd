/*
 * Turns an SGfxScene into the packed bytes of a scene asset and builds sample data to fill one.
 * WriteScene appends the sections to one byte writer in stored order and notes where each starts.
 * The tree, shape and record builders produce byte blobs that a caller places in scene fields
 * beforehand, as SampleScene does. CutInsideSection and WithSectionCount come afterwards and use
 * the noted offsets to damage a copy.
 */
#include "tools/scene_writer/scene_writer.h"

#include "io/tests/in_place_writers.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace NZyrEngine
{
namespace
{
// A counted list of records of elementBytes each, given as their concatenated bytes.
void Counted(CGfxByteWriter& out, const CGfxBytes& records, u64 elementBytes)
{
    // The count comes from the byte length: 688 bytes of 344-byte records write 2. Pass whole
    // records, since the division rounds down while every byte is still written.
    out.U32(static_cast<u32>(records.size() / elementBytes));
    out.Raw(records.data(), records.size());
}

void CountedU64(CGfxByteWriter& out, const std::vector<u64>& values)
{
    out.U32(static_cast<u32>(values.size()));
    for (u64 v : values)
        out.U64(v);
}

void CountedU32(CGfxByteWriter& out, const std::vector<u32>& values)
{
    out.U32(static_cast<u32>(values.size()));
    for (u32 v : values)
        out.U32(v);
}

void CountedPairs(CGfxByteWriter& out, const std::vector<std::array<u32, 2>>& pairs)
{
    out.U32(static_cast<u32>(pairs.size()));
    for (const std::array<u32, 2>& p : pairs)
        out.U32(p[0]).U32(p[1]);
}

// A group's stored form does not give its size, so the next group is found only by walking this
// one field by field. The order of the writes is part of the format.
void Group(CGfxByteWriter& out, const SGfxSceneGroup& group)
{
    out.U64(group.key);
    CountedU64(out, group.ids);
    out.U32(group.first).U32(group.second);
    out.U32(static_cast<u32>(group.entries.size()));
    for (const SGfxSceneGroupEntry& entry : group.entries)
    {
        out.U32(entry.first).U32(entry.second);
        CountedU32(out, entry.indices);
    }
    CountedU64(out, group.refs);
    Counted(out, group.items, 48);
    Counted(out, group.pairs, 16);
}

void Append(CGfxByteWriter& out, const CGfxBytes& bytes)
{
    out.Raw(bytes.data(), bytes.size());
}

// Median split of items [first, last) of order, appending nodes; returns the index of the subtree's root.
u32 BuildNode(const std::vector<SGfxCullBox>& boxes, std::vector<u32>& order, u64 first, u64 last,
              std::vector<std::array<u8, 32>>& nodes)
{
    // The range must hold at least one item, because the bounds start from its first box.
    SGfxCullBox bounds = boxes[order[first]];
    for (u64 i = first + 1; i < last; ++i)
        for (int a = 0; a < 3; ++a)
        {
            bounds.min[a] = std::min(bounds.min[a], boxes[order[i]].min[a]);
            bounds.max[a] = std::max(bounds.max[a], boxes[order[i]].max[a]);
        }
    // The slot is taken before the children are built, so the root is node 0. No child can then
    // have index 0, which lets a first link of 0 mark a leaf.
    const u32 index = static_cast<u32>(nodes.size());
    nodes.emplace_back();
    u32 links[2] = {0, order[first]};
    if (last - first > 1)
    {
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (bounds.max[a] - bounds.min[a] > bounds.max[axis] - bounds.min[axis])
                axis = a;
        // With two or more items both halves are non-empty, so the recursion ends: [0, 3) splits
        // into [0, 1) and [1, 3). Comparing min + max compares twice the centre, and nth_element
        // only partitions about the middle, which is all the split needs.
        const u64 middle = first + (last - first) / 2;
        std::nth_element(order.begin() + static_cast<i64>(first), order.begin() + static_cast<i64>(middle),
                         order.begin() + static_cast<i64>(last),
                         [&](u32 l, u32 r)
                         { return boxes[l].min[axis] + boxes[l].max[axis] < boxes[r].min[axis] + boxes[r].max[axis]; });
        links[0] = BuildNode(boxes, order, first, middle, nodes);
        links[1] = BuildNode(boxes, order, middle, last, nodes);
    }
    // Looked up only now, because the recursive calls grow nodes and could leave an earlier
    // reference dangling.
    std::array<u8, 32>& node = nodes[index];
    std::memcpy(node.data(), bounds.min, 12);
    std::memcpy(node.data() + 12, bounds.max, 12);
    std::memcpy(node.data() + 24, links, 8);
    return index;
}
} // namespace

// The bytes hold no section directory, so each mark call must sit right before its section's
// writes. The marks and the two computed offsets fill the forty entries exactly; one more section
// without a larger kGfxSceneSections would index past the array.
SGfxSceneImage WriteScene(const SGfxScene& scene)
{
    SGfxSceneImage image;
    CGfxByteWriter out;
    u32 section = 0;
    auto mark = [&] { image.sections[section++] = out.Size(); };
    // 1-3: the ray hierarchy is one stored run of three sections.
    mark();
    const CGfxBytes rays = WriteRayHierarchySection(scene.rays);
    // The run is appended whole, so the starts of sections 2 and 3 are computed: each of the first
    // two sections is 16 bytes followed by its data. With 48 bytes of triangles, section 2 starts
    // at 64.
    const u64 triangleBytes = scene.rays.triangles.size();
    Append(out, rays);
    image.sections[section++] = image.sections[0] + 16 + triangleBytes;
    image.sections[section++] = image.sections[1] + 16 + scene.rays.nodes.size();
    mark();
    Counted(out, scene.lights, 344);
    mark();
    Counted(out, scene.volumetricLights, 272);
    mark();
    Counted(out, scene.records12, 12);
    mark();
    CountedU32(out, scene.lightOrder);
    mark();
    Append(out, WriteRecordBlock(scene.volumeSet));
    mark();
    Counted(out, scene.particleSystems, 160);
    mark();
    Counted(out, scene.gpuParticleEffects, 160);
    mark();
    out.U32(scene.word0);
    mark();
    out.U32(scene.boundsShape);
    mark();
    Counted(out, scene.records72, 72);
    mark();
    CountedU64(out, scene.materialFx);
    mark();
    out.U32(static_cast<u32>(scene.shapeData.size()));
    Append(out, scene.shapeData);
    mark();
    Append(out, WriteLocatorSection(scene.locators));
    mark();
    Append(out, WriteGraphSection(scene.graph));
    mark();
    Counted(out, scene.records40, 40);
    mark();
    out.U32(static_cast<u32>(scene.groups.size()));
    for (const SGfxSceneGroup& group : scene.groups)
        Group(out, group);
    mark();
    Counted(out, scene.records128, 128);
    mark();
    // The outer count is of lists, and each list adds its own: {{1, 2, 3}, {}, {4}} writes 3, then
    // 3 and its ids, then 0, then 1 and its id.
    out.U32(static_cast<u32>(scene.idLists.size()));
    for (const std::vector<u64>& ids : scene.idLists)
        CountedU64(out, ids);
    mark();
    CountedU64(out, scene.materials);
    mark();
    CountedU64(out, scene.shaderSets);
    mark();
    out.U64(scene.symbol);
    mark();
    out.U32(scene.word1);
    mark();
    out.U32(scene.word2);
    mark();
    out.F32(scene.bounds[0]).F32(scene.bounds[1]).F32(scene.bounds[2]).U32(scene.boundsWord);
    mark();
    // All the culling tables share one section, so only the start of cullCells is noted; the later
    // lists are reached by walking past the earlier ones.
    Counted(out, scene.cullCells, 16);
    Counted(out, scene.cullTable1, 16);
    out.U32(scene.cullTable1Word);
    Counted(out, scene.cullRecords, 48);
    Counted(out, scene.cullTable2, 16);
    out.U32(scene.cullTable2Word);
    mark();
    Counted(out, scene.lineLights, 104);
    mark();
    CountedU64(out, scene.ids8);
    mark();
    Counted(out, scene.records32, 32);
    mark();
    CountedPairs(out, scene.surfaceAttribs16);
    mark();
    CountedPairs(out, scene.surfaceAttribs8);
    mark();
    Counted(out, scene.decals, 160);
    mark();
    Counted(out, scene.textureDecals, 152);
    mark();
    Counted(out, scene.effectDecals, 152);
    mark();
    CountedU64(out, scene.textures);
    mark();
    Counted(out, scene.cullBoxes, 32);
    mark();
    Counted(out, scene.cullBoxes2, 32);
    mark();
    // The number of lists is fixed, so no outer count is written, and an empty list still takes
    // its zero count.
    for (const std::vector<u64>& list : scene.lists)
        CountedU64(out, list);
    for (const CGfxBytes& list : scene.lists24)
        Counted(out, list, 24);
    image.bytes = std::move(out.bytes);
    return image;
}

CGfxBytes BuildMedianBoxTree(const std::vector<SGfxCullBox>& boxes)
{
    // BuildNode needs an item, so no boxes give no nodes. Otherwise n boxes give 2n - 1 nodes: the
    // three in SampleScene give root 0 with children 1 and 2, where 1 is the leaf of box 0 and 2
    // has leaves 3 and 4.
    if (boxes.empty())
        return {};
    std::vector<u32> order(boxes.size());
    std::iota(order.begin(), order.end(), 0u);
    std::vector<std::array<u8, 32>> nodes;
    BuildNode(boxes, order, 0, boxes.size(), nodes);
    CGfxBytes bytes;
    for (const std::array<u8, 32>& node : nodes)
        bytes.insert(bytes.end(), node.begin(), node.end());
    return bytes;
}

// Both arrays are laid out zeroed and filled in once the positions of the bodies are known.
// Positions are kept as offsets, since growing the list may move its storage. The array counts are
// u16, so at most 65535 shapes fit.
CGfxBytes WriteShapeData(const std::vector<SGfxShape>& shapes)
{
    using NInPlaceImages::DynArrayBlock;
    using NInPlaceImages::DynRootImage;
    using NInPlaceImages::PutAt;
    // The list: members 0 and 1 absent, the reference array (24-byte ShapeRefs in index order) and the name array
    // (16-byte ShapeNameRefs sorted by signed name); the bodies follow, each at an 8-byte boundary of the list.
    const u16 count = static_cast<u16>(shapes.size());
    NInPlaceImages::SDynRootLayout layout;
    CGfxBytes list = DynRootImage({std::nullopt, std::nullopt, DynArrayBlock(24, count, CGfxBytes(24u * count, 0)),
                                   DynArrayBlock(16, count, CGfxBytes(16u * count, 0))},
                                  &layout);
    const u64 refs = layout.payloads[2] + 16;
    const u64 names = layout.payloads[3] + 16;
    for (u64 i = 0; i < shapes.size(); ++i)
    {
        // Rounds up to a multiple of 8: 108 becomes 112, and 112 stays.
        list.resize((list.size() + 7) & ~7ull, 0);
        const u64 body = list.size();
        list.insert(list.end(), shapes[i].record.begin(), shapes[i].record.end());
        const u64 ref = refs + 24 * i;
        // Each offset is relative to the field that holds it: a reference at 64 to a body at 112
        // stores 112 - 72 = 40 at 72.
        PutAt<i64>(&list, ref + 8, static_cast<i64>(body) - static_cast<i64>(ref + 8));
        PutAt<u32>(&list, ref + 16, shapes[i].kind);
    }
    // Sorting a list of indices leaves the references in the order given, so a shape keeps its
    // index. The comparison is signed: -5 comes before 9, where an unsigned one would put it last.
    std::vector<u64> order(shapes.size());
    std::iota(order.begin(), order.end(), 0ull);
    std::sort(order.begin(), order.end(), [&](u64 a, u64 b) { return shapes[a].name < shapes[b].name; });
    for (u64 j = 0; j < order.size(); ++j)
    {
        const u64 entry = names + 16 * j;
        const u64 ref = refs + 24 * order[j];
        PutAt<i64>(&list, entry, shapes[order[j]].name);
        PutAt<i64>(&list, entry + 8, static_cast<i64>(ref) - static_cast<i64>(entry + 8));
    }
    // Wrapping moves the list to a new position, which its self-relative offsets survive.
    return DynRootImage({std::nullopt, list});
}

// Packs 48 bytes: joint at 0, centre at 8, rotation at 20, half extents at 36.
CGfxBytes BoxShapeRecord(u64 parentJoint, const f32 centre[3], const f32 rotation[4], const f32 half[3])
{
    CGfxByteWriter out;
    out.U64(parentJoint);
    out.Raw(centre, 12).Raw(rotation, 16).Raw(half, 12);
    return out.bytes;
}

CGfxBytes SphereShapeRecord(const f32 centre[3], f32 radius)
{
    CGfxByteWriter out;
    out.U64(0).Raw(centre, 12).F32(radius);
    return out.bytes;
}

// The fill byte wraps past 255. Seed 10 with two records gives one record of 10s and one of 11s.
CGfxBytes FilledRecords(u64 size, u32 count, u8 seed)
{
    CGfxBytes bytes;
    for (u32 i = 0; i < count; ++i)
        bytes.insert(bytes.end(), size, static_cast<u8>(seed + i));
    return bytes;
}

CGfxBytes SceneLightRecord(u32 flags, u32 type, const std::array<f32, 3>& position, f32 range)
{
    CGfxBytes r(344, 0);
    // Copies as many bytes as the argument's type has, so a literal's type matters: 1.0f fills
    // four bytes, where 1.0 would fill eight and spill into the next field.
    const auto put = [&r](u64 at, auto value) { std::memcpy(r.data() + at, &value, sizeof value); };
    put(0, flags);
    put(4, type);
    for (u32 k = 0; k < 3; ++k)
    {
        put(8 + 4 * k, position[k]);
        put(20 + 4 * k, 1.0f); // colour
    }
    put(52, range);
    put(72, 1.0f);   // rotation w
    put(100, 1.0f);  // direction z
    put(76, 1.0f);   // shadow field of view
    put(80, 0.5f);   // shadow near
    put(84, 60.0f);  // shadow far
    put(168, 1.0f);  // shadow size
    put(232, ~0ull); // no quantizer curve
    const f32 fade[6] = {0.0f, 0.0f, 1.0f, 3.4028235e38f, 3.4028235e38f, 1.0f};
    std::memcpy(r.data() + 136, fade, sizeof fade);
    return r;
}

// Negating the translation gives the inverse only because the rest of the matrix is the identity;
// a rotation or scale would need a real inversion. The size must be at least 144 for the
// parameters at 136 to fit.
CGfxBytes SceneDecalRecord(u64 size, const std::array<f32, 3>& translation, u64 binding,
                           const std::array<f32, 2>& parameters)
{
    CGfxBytes r(size, 0);
    f32 placement[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    f32 inverse[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (u32 k = 0; k < 3; ++k)
    {
        placement[12 + k] = translation[k];
        inverse[12 + k] = -translation[k];
    }
    std::memcpy(r.data(), placement, 64);
    std::memcpy(r.data() + 64, inverse, 64);
    std::memcpy(r.data() + 128, &binding, 8);
    std::memcpy(r.data() + (size == 160 ? 148 : 136), parameters.data(), 8);
    return r;
}

constexpr f32 kCentre[3] = {1.0f, 2.0f, 3.0f};
constexpr f32 kIdentity[4] = {0.0f, 0.0f, 0.0f, 1.0f};
constexpr f32 kHalf[3] = {0.5f, 1.5f, 2.5f};

// The seeds step by ten and no filled list has more than three records, so no two lists share a
// byte value and a misplaced record can be traced to its list.
SGfxScene SampleScene()
{
    SGfxScene s;
    s.rays = BuildRayHierarchy({SGfxRayTriangle{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 1, 2}});
    s.lights = FilledRecords(344, 2, 10);
    s.volumetricLights = FilledRecords(272, 1, 20);
    s.records12 = FilledRecords(12, 3, 30);
    s.lightOrder = {1, 0};
    // A sound volume section without volumes (one unused texture symbol): levels activate without textures.
    s.volumeSet.lists[0] = {5};
    s.particleSystems = FilledRecords(160, 1, 40);
    s.gpuParticleEffects = FilledRecords(160, 2, 50);
    s.word0 = 77;
    s.boundsShape = 1;
    s.records72 = FilledRecords(72, 1, 60);
    s.materialFx = {0x1111, 0x2222};
    s.shapeData = WriteShapeData(
        {{-5, 3u, SphereShapeRecord(kCentre, 4.0f)}, {9, 4u, BoxShapeRecord(0x77, kCentre, kIdentity, kHalf)}});
    s.locators[0].elements = {{1.0f, 2.0f, 3.0f}};
    s.locators[0].names.entries = {{{0x51, 0}}};
    s.graph.roots = {3};
    s.records40 = FilledRecords(40, 1, 70);
    SGfxSceneGroup group;
    group.key = 42;
    group.ids = {7, 8};
    group.entries = {{1, 2, {3, 4, 5}}, {6, 7, {}}};
    group.items = FilledRecords(48, 1, 80);
    s.groups = {group, SGfxSceneGroup{}};
    s.records128 = FilledRecords(128, 1, 90);
    s.idLists = {{1, 2, 3}, {}, {4}};
    s.materials = {0xA1};
    s.shaderSets = {0xB1, 0xB2};
    s.symbol = 0xC0FFEE;
    s.word1 = 5;
    s.word2 = 6;
    s.bounds[0] = 8.0f;
    s.boundsWord = 9;
    s.cullCells = FilledRecords(16, 2, 100);
    s.cullTable1 = FilledRecords(16, 1, 110);
    s.cullTable1Word = 3;
    s.cullRecords = FilledRecords(48, 1, 120);
    s.lineLights = FilledRecords(104, 1, 130);
    s.ids8 = {99};
    s.records32 = FilledRecords(32, 1, 140);
    s.surfaceAttribs16 = {{0, 100}, {1, 101}, {0, 102}};
    s.surfaceAttribs8 = {{0, 200}, {2, 201}};
    s.decals = FilledRecords(160, 1, 150);
    s.textureDecals = FilledRecords(152, 2, 160);
    s.effectDecals = FilledRecords(152, 1, 170);
    s.textures = {0xD1, 0xD2, 0xD3};
    s.cullBoxes = BuildMedianBoxTree({{{0, 0, 0}, {1, 1, 1}}, {{2, 0, 0}, {3, 1, 1}}, {{4, 0, 0}, {5, 1, 1}}});
    s.cullBoxes2 = BuildMedianBoxTree({{{0, 0, 0}, {1, 1, 1}}});
    s.lists[3] = {12, 13};
    s.lists24[1] = FilledRecords(24, 1, 180);
    return s;
}

// An extra of 0 ends the copy just before the section and 4 keeps its first four bytes. A value
// past the section's end keeps part of what follows, up to the whole image.
CGfxBytes CutInsideSection(const SGfxSceneImage& image, u32 section, u64 extra)
{
    const u64 at = std::min<u64>(image.sections[section - 1] + extra, image.bytes.size());
    return CGfxBytes(image.bytes.begin(), image.bytes.begin() + static_cast<i64>(at));
}

// The length stays the same, so a changed count disagrees with the records behind it. In section
// 28 this reaches only the count of cullCells, and in a single-word section such as 11 it replaces
// the word itself.
CGfxBytes WithSectionCount(const SGfxSceneImage& image, u32 section, u32 count)
{
    CGfxBytes bytes = image.bytes;
    std::memcpy(bytes.data() + image.sections[section - 1], &count, sizeof count);
    return bytes;
}
} // namespace NZyrEngine
