/*
 * Serialises an asset description into one byte string, section after section in a fixed order and
 * without alignment between them. Bodies and their blocks are kept as images addressed by offset:
 * the PutImage functions edit them, PatchedBlock fills in references and counts, and WriteBody
 * copies the body image out in pieces. The record functions give the bytes of single list entries,
 * which Counted joins into a list for WriteAsset. Counts are stored apart from contents, so a
 * caller can write one that disagrees with the data.
 */
#include "tools/physics_writer/physics_writer.h"

#include "tools/anim_writer/anim_writer.h"

#include <cstring>

namespace NZyrEngine::NPhysicsWriter
{
namespace
{
using NAnimWriter::CByteWriter;

// The value written into the pointer words of the blocks: the reader must replace it.
constexpr u64 kPlaceholderPointer = 0xCDCDCDCDCDCDCDCDull;

// The references of a particle-data block: {block offset of the pointer, element size}.
constexpr u32 kDataRefs[kBodyDataArrays][2] = {
    {0, 12},   {16, 52},  {32, 48},  {48, 40},  {168, 84},  {184, 12},  {200, 12}, {216, 4},
    {232, 4},  {248, 4},  {264, 16}, {280, 8},  {296, 8},   {312, 8},   {328, 4},  {344, 8},
    {376, 12}, {392, 48}, {408, 8},  {424, 64}, {440, 160}, {456, 2},   {472, 4},  {488, 12},
    {504, 40}, {520, 2},  {536, 4},  {552, 12}, {568, 48},  {584, 100}, {600, 4},  {616, 16}};

// The references of a shape block; the last is the embedded grid's bucket array.
constexpr u32 kShapeRefs[kBodyShapeArrays] = {0, 112, 128, 144, 160, 216};

// The descriptor's fixed part in file order: {image offset, bytes}.
constexpr u32 kFileOrder[][2] = {{24, 8},   {32, 8},    {132, 16}, {160, 36},  {40, 36},  {76, 36}, {196, 16},
                                 {112, 4},  {212, 56},  {148, 4},  {268, 268}, {536, 32}, {568, 4}, {152, 8},
                                 {116, 16}, {576, 256}, {832, 32}, {864, 12},  {876, 12}, {888, 4}};

// The image must already reach offset + bytes; it is overwritten in place and never grown.
void PutBytes(std::string* image, u32 offset, const void* value, u32 bytes)
{
    for (u32 i = 0; i < bytes; ++i)
        (*image)[offset + i] = static_cast<char>(static_cast<const u8*>(value)[i]);
}

// A block whose pointer words hold the placeholder and whose count words hold the arrays' counts.
std::string PatchedBlock(std::string image, const u32* refOffsets, const SCounted* arrays, u32 refCount, u32 countSkip)
{
    // The image is a copy, so the caller's asset stays unchanged. With a countSkip of 8, the
    // triangle reference at 16 has its count at 24. An empty array still gets the placeholder,
    // with a count of 0.
    for (u32 i = 0; i < refCount; ++i)
    {
        PutImageU64(&image, refOffsets[i], kPlaceholderPointer);
        PutImageU32(&image, refOffsets[i] + countSkip, arrays[i].count);
    }
    return image;
}

void WriteCounted(CByteWriter& w, const SCounted& counted)
{
    // The count is taken as given and not checked against the bytes.
    w.U32(counted.count).Raw(counted.bytes);
}

void WriteBody(CByteWriter& w, const SBody& body)
{
    w.U64(body.presence);
    // A block is written only if its bit is set and the block exists. The presence word goes out
    // unchanged either way, so setting a bit without filling the block announces bytes that do not
    // follow.
    if ((body.presence & 1) != 0 && body.data)
    {
        u32 offsets[kBodyDataArrays];
        // PatchedBlock wants a plain list of offsets, so the element sizes are dropped here.
        for (u32 i = 0; i < kBodyDataArrays; ++i)
            offsets[i] = kDataRefs[i][0];
        w.Raw(PatchedBlock(body.data->image, offsets, body.data->arrays.data(), kBodyDataArrays, 8));
        // The arrays follow in slot order with no counts of their own, as their counts are already
        // in the block.
        for (const SCounted& array : body.data->arrays)
            w.Raw(array.bytes);
    }
    if ((body.presence & 2) != 0 && body.shape)
    {
        w.Raw(PatchedBlock(body.shape->image, kShapeRefs, body.shape->arrays.data(), kBodyShapeArrays, 8));
        for (const SCounted& array : body.shape->arrays)
            w.Raw(array.bytes);
    }
    // The pieces add up to 864 bytes. Image bytes 0 to 23 and 572 to 575 belong to no piece, so
    // values put there never reach the file.
    for (const auto& [offset, bytes] : kFileOrder)
        w.Raw(body.image.substr(offset, bytes));
    w.U32(body.trailer);
}

void WriteAnchors(CByteWriter& w, const SPinAnchors& anchors)
{
    for (u32 word : anchors.words)
        w.U32(word);
    WriteCounted(w, anchors.listA);
    WriteCounted(w, anchors.listB);
}

void WritePin(CByteWriter& w, const SPin& pin)
{
    w.U32(pin.word).F32(pin.value).U64(pin.symbol);
    // Both anchor sets go out complete, with their counted lists, before the two vectors, so the
    // vectors have no fixed offset within the pin.
    WriteAnchors(w, pin.anchorsA);
    WriteAnchors(w, pin.anchorsB);
    for (f32 v : pin.vectorA)
        w.F32(v);
    for (f32 v : pin.vectorB)
        w.F32(v);
    w.U32(pin.wordA).U32(pin.wordB);
}

void WriteCompound(CByteWriter& w, const SCompound& c)
{
    w.U64(c.value).U64(c.material).U32(c.flags);
    w.F32(c.minLiveFraction).F32(c.connectDistance).F32(c.breakThreshold).F32(c.stiffness);
    w.F32(c.level).F32(c.strength).F32(c.damageThreshold).F32(c.damageLimit);
    w.U32(c.parentBody).U32(c.rootBody).U32(c.word);
    // Without an override the count is the list's length. An override changes the number alone;
    // the loop still writes every body.
    w.U32(c.bodyCount.value_or(static_cast<u32>(c.bodies.size())));
    for (u16 b : c.bodies)
        w.U16(b);
    w.U32(c.childCount.value_or(static_cast<u32>(c.children.size())));
    for (u16 k : c.children)
        w.U16(k);
    WriteCounted(w, c.weldMembers);
    // A compound's length varies with its four lists, so a reader has to walk through one to find
    // the next.
    WriteCounted(w, c.welds);
}

void WriteSkeleton(CByteWriter& w, const SSkeleton& k)
{
    WriteCounted(w, k.joints);
    WriteCounted(w, k.links);
    WriteCounted(w, k.order);
    w.U32(k.mode).U32(k.word);
}

// Lets a test state a false count for a list whose entries are still written in full.
template <class T> u32 CountOf(const std::vector<T>& list, const std::optional<u32>& override)
{
    return override.value_or(static_cast<u32>(list.size()));
}
} // namespace

void PutImageU32(std::string* image, u32 offset, u32 value)
{
    // Shifting fixes the order at low byte first, whatever the byte order of the machine.
    const u8 b[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                     static_cast<u8>(value >> 24)};
    PutBytes(image, offset, b, 4);
}

void PutImageU64(std::string* image, u32 offset, u64 value)
{
    // The low half goes first, which keeps all eight bytes in little-endian order.
    PutImageU32(image, offset, static_cast<u32>(value));
    PutImageU32(image, offset + 4, static_cast<u32>(value >> 32));
}

void PutImageF32(std::string* image, u32 offset, f32 value)
{
    u32 bits;
    // Copies the bit pattern, so the float is stored exactly and not converted to an integer.
    std::memcpy(&bits, &value, 4);
    PutImageU32(image, offset, bits);
}

std::string SBody::DefaultBodyImage()
{
    // The size must reach at least 892, where the last piece of the file order ends.
    std::string image(kBodyImageBytes, '\0');
    // The offset is a copy that moves on 4 bytes per value, so each call fills a run without gaps.
    auto floats = [&](u32 offset, std::initializer_list<f32> values)
    {
        for (f32 v : values)
        {
            PutImageF32(&image, offset, v);
            offset += 4;
        }
    };
    PutImageU64(&image, 24, ~0ull);
    PutImageU64(&image, 32, ~0ull);
    // Two identity 3 x 3 matrices of 36 bytes each; the first ends at 76, where the second begins.
    floats(40, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    floats(76, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    PutImageU32(&image, 116, 0xFFFFFFFFu);
    PutImageU32(&image, 120, 0xFFFFFFFFu);
    PutImageU32(&image, 124, 0xFFFFFFFFu);
    PutImageU32(&image, 136, 0x000FF830u);
    PutImageU32(&image, 140, 0x06000010u);
    floats(152, {1, 1});
    floats(160, {0, 0, 0, 0, 0, 0, 0, 1, 1});
    floats(196, {0, 0, 1, 1});
    floats(212, {0, 0, 0.6f, 1, 1, 0, 0, 0, 1, 0, 0, 0.9f, 1.1f, 0.4f});
    // Offset 232 lies inside the run just written (212 + 4 * 5), so the integer has to be stored
    // after the floats or it would be overwritten.
    PutImageU32(&image, 232, 6);
    // Sixty-seven parameters from 268; the integers are patched in below.
    floats(268, {0.16f, 0, 0.2f, 0,    0, 1,    0, 1, 0, 500, 20, 10, 0.1f, 0, 0, 0, 0, 2, 0, 0,    1,    0, 1,
                 0,     0, 0,    0.5f, 0, 0.1f, 0, 0, 0, 0,   0,  0,  0,    0, 0, 0, 0, 1, 1, 0,    0,    0, 0,
                 0,     1, 1,    1,    1, 1,    1, 1, 0, 0,   0,  1,  1,    0, 0, 0, 0, 0, 0, 0.1f, 0.04f});
    // The list above holds 0 in each slot patched here. The first index is 1, which gives offset
    // 272.
    PutImageU32(&image, 268 + 4 * 1, 600000);
    PutImageU32(&image, 268 + 4 * 3, 1000000);
    PutImageU32(&image, 268 + 4 * 4, 3);
    PutImageU32(&image, 268 + 4 * 13, 100000);
    // These bits are a float just below 1, about 0.999999, written as a word to keep the exact
    // value.
    PutImageU32(&image, 268 + 4 * 21, 0x3F7FFFEFu);
    PutImageU32(&image, 268 + 4 * 27, 1);
    PutImageU32(&image, 268 + 4 * 38, 1);
    PutImageU32(&image, 268 + 4 * 39, 2);
    for (u32 i = 0; i < 4; ++i)
        PutImageU64(&image, 536 + 8 * i, ~0ull);
    PutImageU32(&image, 568, 1);
    // Sixty-four floats, exactly the 256-byte piece that starts at 576.
    floats(576, {1,    0,    0,    0.3f,  0.2f, 0.4f, 0.7f, 0.3f,  1,    1,    0,    0.8f, 0,    0.7f, 0.5f, 0.9f,
                 0.7f, 0.5f, 0,    0.75f, 0.1f, 0.6f, 0.8f, 0.75f, 1,    0.8f, 0.4f, 1,    0.4f, 0.9f, 1,    1,
                 1,    1,    0,    0.8f,  0.4f, 0.4f, 0.5f, 0.8f,  0.5f, 0.5f, 0.5f, 1,    1,    1,    1,    1,
                 1,    0.8f, 0.8f, 0.2f,  1,    1,    0,    1,     1,    0,    0,    0.3f, 0.2f, 0.4f, 0.7f, 0.3f});
    floats(832, {0, 0, 0, 1, 0, 0, 0, 1});
    // Seven floats from 864 to 891, which the file order splits into pieces of 12, 12 and 4 bytes.
    floats(864, {0, 0, 0, 0, 1, 0, 0});
    return image;
}

// The order of the sections is the format, so a line moved here shifts all that follows. Volumes
// come after the regions and scripts that refer to them, so those indexes can only be checked once
// the volumes are read.
std::string WriteAsset(const SAsset& a)
{
    CByteWriter w;
    w.U32(a.word0).U32(a.word1).U64(a.symbol);
    for (f32 p : a.params)
        w.F32(p);
    w.U32(CountOf(a.bodies, a.bodyCount));
    for (const SBody& body : a.bodies)
        WriteBody(w, body);
    WriteCounted(w, a.regions);
    WriteCounted(w, a.scripts);
    WriteCounted(w, a.spawnTemplates);
    WriteCounted(w, a.volumes);
    w.U32(CountOf(a.skeletons, a.skeletonCount));
    for (const SSkeleton& k : a.skeletons)
        WriteSkeleton(w, k);
    w.U32(CountOf(a.pins, a.pinCount));
    for (const SPin& pin : a.pins)
        WritePin(w, pin);
    w.U32(CountOf(a.compounds, a.compoundCount));
    for (const SCompound& c : a.compounds)
        WriteCompound(w, c);
    WriteCounted(w, a.forceFields);
    return w.bytes;
}

std::string RegionRecord(const SRegion& r)
{
    CByteWriter w;
    // 40 bytes in all: two 8-byte words, four 4-byte words and 8 filler bytes of 0xCD, so a reader
    // that relies on them gets a conspicuous value.
    w.U64(r.name).U64(r.tag).U32(r.categoryBits).U32(r.volumeCount).U32(r.firstVolume).U32(r.word).Fill(8, 0xCD);
    return w.bytes;
}

std::string VolumeRecord(const SVolume& v)
{
    CByteWriter w;
    for (f32 f : v.rotation)
        w.F32(f);
    for (f32 f : v.centre)
        w.F32(f);
    for (f32 f : v.halfExtents)
        w.F32(f);
    w.U32(v.kind).Fill(4, 0xCD);
    return w.bytes;
}

std::string ScriptRecord(const SScript& s)
{
    CByteWriter w;
    w.U64(s.symbolA).U64(s.symbolB).U32(s.flags).U32(s.mediumRegion).U32(s.value24);
    w.U32(s.firstEffectVolume).U32(s.effectVolumeCount);
    for (f32 f : s.medium)
        w.F32(f);
    w.U32(s.turbulenceRegion);
    for (f32 f : s.turbulence)
        w.F32(f);
    // Templates and spawn volumes are given as a first index and a count into the asset's lists,
    // not stored inside the script.
    w.U32(s.spawnRegion).U32(s.firstTemplate).U32(s.templateCount).U32(s.firstSpawnVolume).U32(s.spawnVolumeCount);
    w.U32(s.maxLive).F32(s.rate).F32(s.lifetime[0]).F32(s.lifetime[1]);
    for (f32 f : s.velocities)
        w.F32(f);
    return w.bytes;
}

std::string SpawnTemplateRecord(u64 symbol, u32 wordA, u32 wordB)
{
    CByteWriter w;
    // 16 bytes with no filler.
    w.U64(symbol).U32(wordA).U32(wordB);
    return w.bytes;
}

std::string ForceFieldRecord(const SForceField& f)
{
    CByteWriter w;
    for (f32 v : f.sphereA)
        w.F32(v);
    for (f32 v : f.sphereB)
        w.F32(v);
    // These parameters are the same for every field: 60 bytes of constants and zeros before the
    // flag word. The caller's values are the two spheres, the flags, the symbol, the rows and the
    // attachments.
    w.F32(0).F32(2.0f).F32(0.034f).Fill(16, 0).F32(0.05f).F32(1.5f).F32(1.2f).Fill(20, 0);
    w.U32(f.paramFlags).Fill(16, 0);
    w.U64(f.symbol);
    for (f32 v : f.rows)
        w.F32(v);
    w.U32(f.attachA).U32(f.attachB);
    return w.bytes;
}

// Joins the records without padding, so each must have exactly the element size of its list. Two
// 184-byte joints give count 2 and 368 bytes; an empty list gives count 0 and no bytes.
SCounted Counted(const std::vector<std::string>& records)
{
    SCounted counted;
    counted.count = static_cast<u32>(records.size());
    for (const std::string& r : records)
        counted.bytes += r;
    return counted;
}
} // namespace NZyrEngine::NPhysicsWriter
