/*
 * Fills an SGSceneData from one forward walk over a stored scene and answers two lookups on the
 * result. Attach empties the state, reads the ray hierarchy and then runs three section readers,
 * each picking up at the stream position where the one before stopped. No section is found by an
 * offset, so the order of the calls is itself the format, and moving one shifts every later read.
 * An ErrCode is threaded through the steps, and after the first failure the rest are skipped.
 */
#include "gs/scene_data.h"

#include "containers/error.h"
#include "io/binary_serializer.h"

namespace NZyrEngine
{
SGScenePlacedModel ReadScenePlacedModel(const SStoredRecord<kScenePlacedModelBytes>& record)
{
    SGScenePlacedModel model;
    model.asset = record.U64(0);
    // The rotation floats lie at 8, 12, 16 and 20, so the position starts at 24 and ends before
    // 36.
    for (u64 i = 0; i < 4; ++i)
        model.rotation[i] = record.F32(8 + 4 * i);
    for (u64 i = 0; i < 3; ++i)
        model.position[i] = record.F32(24 + 4 * i);
    return model;
}

namespace
{
// The fewest stored bytes of one element of each nested list: a group (key, two counts, two words, four more
// counts), a group entry (two words, a count) and an id list (a count).
constexpr u64 kMinGroupBytes = 8 + 4 + 4 + 4 + 4 + 4 + 4 + 4;
constexpr u64 kMinGroupEntryBytes = 4 + 4 + 4;
constexpr u64 kMinIdListBytes = 4;
// Counted from zero, so GetShapeList needs a stored count of at least 2 before this element
// exists.
constexpr u32 kShapeListElement = 1;

template <class T> ErrCode ReadWord(CStream& stream, T* value)
{
    // The width comes from the type of the destination: a u32 member takes 4 stored bytes, a u64
    // key or symbol takes 8. Changing a member's type therefore moves everything read after it.
    return stream.Read(sizeof(T), value);
}

// Reads a nested list's count and checks that count elements of at least minBytes each fit in what is left of
// the stream (in 64 bits), before anything is allocated for them.
ErrCode ReadNestedCount(CStream& stream, u64 minBytes, const char* what, u32* count)
{
    if (const ErrCode code = ReadWord(stream, count); code != kOk)
        return code;
    const u64 size = stream.GetSize();
    const u64 position = stream.Tell();
    // A position at or past the end gives 0 here, where the unsigned subtraction would wrap to a
    // huge remainder.
    const u64 left = position < size ? size - position : 0;
    // Dividing avoids the overflow a product could have. With 100 bytes left and 36 per group at
    // least, 100 / 36 allows 2 groups and a count of 3 is refused. This is only a lower bound, so
    // an accepted list can still run out of bytes while its elements are read. minBytes must not
    // be 0.
    if (static_cast<u64>(*count) > left / minBytes)
        return ZYR_RAISE(kCodeError, "Offset is past the end of the stream: %u scene %s cannot fit in %llu bytes",
                         *count, what, static_cast<unsigned long long>(left));
    return kOk;
}

// Sizes an owned nested list to count default elements; a data error when memory runs out.
template <class T> ErrCode ResizeNested(CArray<T>& list, u32 count, const char* what)
{
    // On success the callers index every element below count at once, so a failed Reset has to
    // become an error here.
    if (!list.Reset(count))
        return ZYR_RAISE(kDataError, "No memory for %u scene %s", count, what);
    return kOk;
}

// With an empty index list an entry takes 12 bytes, the figure kMinGroupEntryBytes holds. A field
// added here must be added there too.
ErrCode ReadGroupEntry(CStream& stream, SGSceneGroupEntry& entry)
{
    ErrCode code = ReadWord(stream, &entry.first);
    if (code == kOk)
        code = ReadWord(stream, &entry.second);
    if (code == kOk)
        code = AttachCountedArray(stream, entry.indices);
    return code;
}

// The reads follow the stored order, with ids between the key and the two words. With all five
// lists empty this consumes 8 + 4 + 4 + 4 + 4 + 4 + 4 + 4 = 36 bytes, which must stay equal to
// kMinGroupBytes, or the count check would refuse valid groups or let too many through.
ErrCode ReadGroup(CStream& stream, SGSceneGroup& group)
{
    ErrCode code = ReadWord(stream, &group.key);
    if (code == kOk)
        code = AttachCountedArray(stream, group.ids);
    if (code == kOk)
        code = ReadWord(stream, &group.first);
    if (code == kOk)
        code = ReadWord(stream, &group.second);
    u32 count = 0;
    if (code == kOk)
        code = ReadNestedCount(stream, kMinGroupEntryBytes, "group entries", &count);
    if (code == kOk)
        code = ResizeNested(group.entries, count, "group entries");
    // The test of code belongs in the condition: a refused count still holds the stored number,
    // while entries was never sized to it.
    for (u32 i = 0; code == kOk && i < count; ++i)
        code = ReadGroupEntry(stream, group.entries[i]);
    if (code == kOk)
        code = AttachCountedArray(stream, group.refs);
    if (code == kOk)
        code = AttachCountedArray(stream, group.items);
    if (code == kOk)
        code = AttachCountedArray(stream, group.pairs);
    return code;
}

ErrCode ReadGroups(CStream& stream, CArray<SGSceneGroup>& groups)
{
    u32 count = 0;
    ErrCode code = ReadNestedCount(stream, kMinGroupBytes, "groups", &count);
    if (code == kOk)
        code = ResizeNested(groups, count, "groups");
    // Groups vary in length, so after one fails the start of the next is unknown and the loop has
    // to end.
    for (u32 i = 0; code == kOk && i < count; ++i)
        code = ReadGroup(stream, groups[i]);
    return code;
}

ErrCode ReadIdLists(CStream& stream, CArray<CArray<SGSceneSymbolEntry>>& lists)
{
    u32 count = 0;
    ErrCode code = ReadNestedCount(stream, kMinIdListBytes, "id lists", &count);
    if (code == kOk)
        code = ResizeNested(lists, count, "id lists");
    // Each inner list carries its own count, so an empty one still takes the 4 bytes that
    // kMinIdListBytes stands for.
    for (u32 i = 0; code == kOk && i < count; ++i)
        code = AttachCountedArray(stream, lists[i]);
    return code;
}

// A raw block: u32 size, then that many bytes mapped in place.
ErrCode ReadRawBlock(CStream& stream, SStoredBlock& block)
{
    u32 size = 0;
    if (const ErrCode code = ReadWord(stream, &size); code != kOk)
        return code;
    // An empty block returns without touching the output, so it stays empty only because Attach
    // has reset it before.
    if (size == 0)
        return kOk;
    void* mem = nullptr;
    if (const ErrCode code = stream.Map(&mem, size); code != kOk)
        return code;
    // Both fields are set only after Map has succeeded, so a failure never leaves a size without
    // its memory.
    block.mem = static_cast<const u8*>(mem);
    block.size = size;
    return kOk;
}

// The sections from the light list to the shape data (4-15 of the stored order).
ErrCode ReadLightsToShapes(SGSceneData& data, CStream& stream)
{
    ErrCode code = AttachCountedArray(stream, data.lights);
    if (code == kOk)
        code = AttachCountedArray(stream, data.volumetriclights);
    if (code == kOk)
        code = AttachCountedArray(stream, data.records12);
    if (code == kOk)
        code = AttachCountedArray(stream, data.lightorder);
    if (code == kOk)
        code = SGSceneRecordBlock::Read(data.volumeset, stream);
    if (code == kOk)
        code = AttachCountedArray(stream, data.particlesystems);
    if (code == kOk)
        code = AttachCountedArray(stream, data.gpuparticleeffects);
    if (code == kOk)
        code = ReadWord(stream, &data.word0);
    if (code == kOk)
        code = ReadWord(stream, &data.boundsshape);
    if (code == kOk)
        code = AttachCountedArray(stream, data.records72);
    if (code == kOk)
        code = AttachCountedArray(stream, data.materialfx);
    // The block is only mapped here. Its inner offsets are not looked at until GetShapeList
    // follows them.
    if (code == kOk)
        code = ReadRawBlock(stream, data.shapedata);
    return code;
}

// The sections from the locators to the bounds (16-27).
ErrCode ReadLocatorsToBounds(SGSceneData& data, CStream& stream)
{
    ErrCode code = SGSceneLocators::Read(data.locators, stream);
    if (code == kOk)
        code = SSceneGraphSection::Read(data.graph, stream);
    if (code == kOk)
        code = AttachCountedArray(stream, data.records40);
    if (code == kOk)
        code = ReadGroups(stream, data.groups);
    if (code == kOk)
        code = AttachCountedArray(stream, data.records128);
    if (code == kOk)
        code = ReadIdLists(stream, data.idlists);
    if (code == kOk)
        code = AttachCountedArray(stream, data.materials);
    if (code == kOk)
        code = AttachCountedArray(stream, data.shadersets);
    if (code == kOk)
        code = ReadWord(stream, &data.symbol);
    if (code == kOk)
        code = ReadWord(stream, &data.word1);
    if (code == kOk)
        code = ReadWord(stream, &data.word2);
    // bounds is an array member, so sizeof gives all 12 bytes and one read fills the three floats.
    if (code == kOk)
        code = stream.Read(sizeof data.bounds, data.bounds);
    if (code == kOk)
        code = ReadWord(stream, &data.boundsword);
    return code;
}

// The sections from the culling cells to the end (28-40).
ErrCode ReadCellsToEnd(SGSceneData& data, CStream& stream)
{
    // The culling cells and box trees load through this serializer, while the counted lists read
    // the stream directly. The two are interleaved below, which relies on both moving the same
    // stream position.
    CBinaryStreamSerializerAttach<1> walk(&stream);
    ErrCode code = data.cullcells.AttachLoad(&walk);
    if (code == kOk)
        code = AttachCountedArray(stream, data.linelights);
    if (code == kOk)
        code = AttachCountedArray(stream, data.ids8);
    if (code == kOk)
        code = AttachCountedArray(stream, data.records32);
    if (code == kOk)
        code = AttachCountedArray(stream, data.surfaceattribs16);
    if (code == kOk)
        code = AttachCountedArray(stream, data.surfaceattribs8);
    if (code == kOk)
        code = AttachCountedArray(stream, data.decals);
    if (code == kOk)
        code = AttachCountedArray(stream, data.texturedecals);
    if (code == kOk)
        code = AttachCountedArray(stream, data.effectdecals);
    if (code == kOk)
        code = AttachCountedArray(stream, data.textures);
    if (code == kOk)
        code = data.cullboxes.Load(&walk);
    if (code == kOk)
        code = data.cullboxes2.Load(&walk);
    // All four id lists are stored ahead of the two record lists. After an error the remaining
    // turns of both loops do nothing.
    for (CArray<SGSceneSymbolEntry>& ids : data.lists.ids)
        if (code == kOk)
            code = AttachCountedArray(stream, ids);
    for (CArray<SStoredRecord<24>>& records : data.lists.records)
        if (code == kOk)
            code = AttachCountedArray(stream, records);
    return code;
}

// Destroys the section and builds a new one at the same address, so references to the member stay
// usable and its fields regain their initial values, such as 0xFFFFFFFF for the graph's
// unusedsedgeidx. T needs a default constructor.
template <class T> void EmptySection(T& section)
{
    section.~T();
    new (&section) T();
}
} // namespace

SGSceneData::~SGSceneData()
{
    Reset();
}

ErrCode SGSceneData::Attach(CStream& stream)
{
    // The readers leave members alone after an error or for an empty raw block, so without this
    // step values of an earlier scene would show through.
    Reset();
    ErrCode code = SSceneBVHData::Read(rays, stream);
    if (code == kOk)
        code = ReadLightsToShapes(*this, stream);
    if (code == kOk)
        code = ReadLocatorsToBounds(*this, stream);
    if (code == kOk)
        code = ReadCellsToEnd(*this, stream);
    // Nothing is rolled back on failure; a caller that wants an empty scene after an error has to
    // call Reset.
    return code;
}

// Has to cover each member of SGSceneData and give the plain words the same values as their
// initialisers. A new member left out here would survive into the next Attach.
void SGSceneData::Reset()
{
    SSceneBVHData::Clear(rays);
    // Set after Clear, so the empty root is what remains whatever Clear stores there.
    rays.root = raykernel::kEmptyRoot;
    lights.Free();
    volumetriclights.Free();
    records12.Free();
    lightorder.Free();
    SGSceneRecordBlock::Forget(volumeset);
    particlesystems.Free();
    gpuparticleeffects.Free();
    word0 = 0;
    boundsshape = kSceneNoBoundsShape;
    records72.Free();
    materialfx.Free();
    // The block is just a borrowed pointer and a size, so overwriting both is enough to forget it.
    shapedata = {};
    // The locator and graph sections own copies and borrowed tables alike: a fresh section forgets both rightly.
    EmptySection(locators);
    EmptySection(graph);
    records40.Free();
    groups.Free();
    records128.Free();
    idlists.Free();
    materials.Free();
    shadersets.Free();
    symbol = ~0ull;
    word1 = 0;
    word2 = 0;
    bounds[0] = bounds[1] = bounds[2] = 0.0f;
    boundsword = 0;
    cullcells.Reset();
    linelights.Free();
    ids8.Free();
    records32.Free();
    surfaceattribs16.Free();
    surfaceattribs8.Free();
    decals.Free();
    texturedecals.Free();
    effectdecals.Free();
    textures.Free();
    (void)cullboxes.Clear();
    (void)cullboxes2.Clear();
    for (CArray<SGSceneSymbolEntry>& ids : lists.ids)
        ids.Free();
    for (CArray<SStoredRecord<24>>& records : lists.records)
        records.Free();
}

SShapeData SGSceneData::GetShapeList() const
{
    // The data root, read by byte copies (the block lies at any alignment): i64 distance to the header; the header's
    // u16 count and u16 distance to the slot table; slot i an i64 distance from itself to element i's record, whose
    // payload starts 8 bytes in. Every position is checked against the block in 64-bit signed arithmetic.
    const i64 size = static_cast<i64>(shapedata.size);
    if (shapedata.mem == nullptr || size < 8)
        return {};
    const i64 header = LoadStored<i64>(shapedata.mem, 0);
    // The header must start after the block's first byte and leave 4 bytes for its two u16 fields.
    if (header <= 0 || header > size - 4)
        return {};
    const u16 count = LoadStored<u16>(shapedata.mem, static_cast<u64>(header));
    const i64 slot = LoadStored<u16>(shapedata.mem, static_cast<u64>(header) + 2) + 8 * kShapeListElement;
    if (count <= kShapeListElement || slot > size - 8)
        return {};
    const i64 distance = LoadStored<i64>(shapedata.mem, static_cast<u64>(slot));
    // The distance counts from the slot and may point backwards. With a size of 200 and a slot at
    // 40, values from -40 to 152 except 0 pass, which keeps the record's first 8 bytes inside the
    // block.
    if (distance == 0 || distance < -slot || distance > size - slot - 8)
        return {};
    const i64 list = slot + distance + 8;
    // A record that ends exactly at the block's end passes the check above but has no payload: 40
    // + 152 + 8 = 200.
    if (list >= size)
        return {};
    // The view runs to the end of the block, not to the end of the list: a list at 60 in a block
    // of 200 gets 140 bytes.
    return {shapedata.mem + list, static_cast<u64>(size - list)};
}

i64 SGSceneData::FindSurfaceAttribute(const SSceneSurfaceKey& hit, u32 key) const
{
    if (!SSceneSurfaceKey::IsSet(hit))
        return -1;
    // The three wide slots are searched before the two narrow ones, so a key present in both
    // tables yields the value from surfaceattribs16.
    for (u32 i = 0; i < 3; ++i)
    {
        const u32 slot = SSceneSurfaceKey::GetWideSlot(hit, i);
        // The range test must come before the indexing. The u32 value widens to i64, so a stored
        // 0xFFFFFFFF returns as 4294967295 and stays distinct from the -1 of a miss.
        if (slot != 0xFFFEu && slot < surfaceattribs16.Count() && surfaceattribs16[slot].Key() == key)
            return surfaceattribs16[slot].Value();
    }
    for (u32 j = 0; j < 2; ++j)
    {
        const u32 slot = SSceneSurfaceKey::GetNarrowSlot(hit, j);
        // Since 0xFE marks an empty slot, entry 254 of this table cannot be reached through a key.
        if (slot != 0xFEu && slot < surfaceattribs8.Count() && surfaceattribs8[slot].Key() == key)
            return surfaceattribs8[slot].Value();
    }
    return -1;
}
} // namespace NZyrEngine
