/*
 * Describes vertex layouts as packed eight-byte elements, hashes them into a key and turns them
 * into device input layouts. AddElement works out offset and size from the elements already there,
 * so the order of the calls decides the layout; the queries then walk the first count slots.
 * GetKey hashes the raw bytes of those slots, so the same elements added in another order are
 * different input to the hash. CreateInputLayout takes each element through GetVertexFormat to an
 * engine code and from there to the device's format.
 */
#include "gs/vertex_layout.h"

#include "gs/engine_formats.h"

#include <bit>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Indexed by semantic code, so the entries must keep the order of EGVertexSemantic.
constexpr const char* kSemanticNames[kVertexSemanticCount] = {
    "POSITION",     "COLOR",       "NORMAL",    "TANGENT",    "TEXCOORD",     "BLENDINDICES",
    "BLENDWEIGHT",  "SO_POSITION", "SO_NORMAL", "SO_TANGENT", "INSTANCEDATA", "NEVERUSAGE",
};

// Inlined even where the optimiser would not: it is the inner step of the hash.
[[gnu::always_inline]] inline u64 ReadLittle64(const u8* bytes)
{
    u64 value = 0;
    // memcpy allows bytes at any alignment. The other branch builds the same value on a big-endian
    // machine, so hashes agree between the two.
    if constexpr (std::endian::native == std::endian::little)
        std::memcpy(&value, bytes, sizeof(value));
    else
        for (u32 i = 0; i < 8; ++i)
            value |= static_cast<u64>(bytes[i]) << (8 * i);
    return value;
}
} // namespace

u64 SGVertexElement::Packed() const
{
    // The semantic is the first member, so the read covers the whole element. The empty slot packs
    // to 0xFFFFFFFFFFFFFF0B, the 0B being NeverUsage (11).
    return ReadLittle64(&semantic);
}

u64 HashMemory64(const void* data, u64 length, u64 seed)
{
    constexpr u64 kMultiplier = 0xc6a4a7935bd1e995ull;
    constexpr u32 kShift = 47;
    const u8* bytes = static_cast<const u8*>(data);
    // The length goes into the start value, so blocks that differ only in trailing zeros begin
    // apart. Length 0 with seed 0 starts at 0, and every later step keeps it 0.
    u64 hash = seed ^ (length * kMultiplier);
    const u64 blocks = length / 8;
    for (u64 i = 0; i < blocks; ++i)
    {
        u64 k = ReadLittle64(bytes + i * 8);
        k *= kMultiplier;
        k ^= k >> kShift;
        k *= kMultiplier;
        hash ^= k;
        hash *= kMultiplier;
    }
    const u8* tail = bytes + blocks * 8;
    // One to seven bytes can remain. Layout keys never get here, as their length is a multiple of
    // 8.
    const u32 left = static_cast<u32>(length & 7);
    if (left != 0)
    {
        // Runs from the last byte down to byte 0: with 3 left, the shifts are 16, 8 and 0.
        for (u32 j = left; j-- > 0;)
            hash ^= static_cast<u64>(tail[j]) << (8 * j);
        hash *= kMultiplier;
    }
    // The closing shifts and multiply spread the last block's bits over the whole word.
    hash ^= hash >> kShift;
    hash *= kMultiplier;
    hash ^= hash >> kShift;
    return hash;
}

void SGVertexLayout::Clear()
{
    for (SGVertexElement& element : elements)
        element = SGVertexElement::Empty();
    count = 0;
}

u32 SGVertexLayout::GetElementBytes(u32 formatKind, u32 components)
{
    switch (formatKind)
    {
    case kVertexFormatUint8:
    case kVertexFormatUnorm8:
        return components;
    case kVertexFormatUint16:
    case kVertexFormatUnorm16:
    case kVertexFormatSint16:
    case kVertexFormatSnorm16:
    case kVertexFormatHalf:
        return 2 * components;
    case kVertexFormatFloat:
        return 4 * components;
    // Packed kinds take four bytes whatever component count is given.
    case kVertexFormatUnorm1010102:
    case kVertexFormatPackedSnorm16x2:
    case kVertexFormatPackedSnorm16x2Alt:
        return 4;
    default:
        // An unknown kind has size 0, so it does not move the offset of the elements after it.
        return 0;
    }
}

u64 SGVertexLayout::AddElement(u32 semantic, u32 formatKind, u32 components, u32 semanticIndex, u32 stream,
                               u32 stepRate)
{
    if (count >= kVertexLayoutMaxElements || stream >= kVertexLayoutMaxStreams)
        return SGVertexElement::Empty().Packed();
    // Only elements of the same stream count. After three floats on stream 0 and two halves on
    // stream 1, the next element on stream 0 lands at offset 12.
    u32 offset = 0;
    for (u64 i = 0; i < count; ++i)
        if (elements[i].stream == stream)
            offset += elements[i].byteSize;
    // The offset is stored in one byte, so an element may start at 255 at the latest.
    if (offset > 0xFF)
        return SGVertexElement::Empty().Packed();
    // CreateInputLayout reads a step rate of 0 as per-vertex data, so instance data is raised to
    // at least 1; other semantics keep the rate given.
    if (semantic == kVertexInstanceData && stepRate < 2)
        stepRate = 1;
    SGVertexElement& element = elements[count];
    // Each value is narrowed to one byte, so arguments are expected to lie within 0 to 255.
    element.semantic = static_cast<u8>(semantic);
    element.offset = static_cast<u8>(offset);
    element.formatKind = static_cast<u8>(formatKind);
    element.components = static_cast<u8>(components);
    element.semanticIndex = static_cast<u8>(semanticIndex);
    element.byteSize = static_cast<u8>(GetElementBytes(formatKind, components));
    element.stream = static_cast<u8>(stream);
    element.stepRate = static_cast<u8>(stepRate);
    ++count;
    return element.Packed();
}

u32 SGVertexLayout::GetStride(u32 stream) const
{
    u32 stride = 0;
    // The stride is the plain sum of the sizes with no padding: three floats, two floats and four
    // unorm8 give 12 + 8 + 4 = 24.
    for (u64 i = 0; i < count; ++i)
        if (elements[i].stream == stream)
            stride += GetElementBytes(elements[i].formatKind, elements[i].components);
    return stride;
}

u64 SGVertexLayout::GetKey() const
{
    return HashMemory64(elements, count * sizeof(SGVertexElement), 0);
}

i32 SGVertexLayout::FindElement(i32 semantic, SGVertexElement* out) const
{
    for (u64 i = 0; i < count; ++i)
        if (static_cast<i32>(elements[i].semantic) == semantic)
        {
            *out = elements[i];
            return 1;
        }
    return 0;
}

u64 SGVertexLayout::CountStreams() const
{
    bool seen[kVertexLayoutMaxStreams] = {};
    u64 streams = 0;
    for (u64 i = 0; i < count; ++i)
    {
        const u8 stream = elements[i].stream;
        // The fields are public, so a stream number may not have passed AddElement's check; the
        // bound keeps the index inside seen.
        if (stream < kVertexLayoutMaxStreams && !seen[stream])
        {
            seen[stream] = true;
            ++streams;
        }
    }
    return streams;
}

i32 SGVertexLayout::GetVertexFormat(u32 formatKind, u64 components)
{
    // Per 16-bit kind: the engine codes of 1, 2 and 4 components (three components have no 16-bit format).
    static constexpr i32 kSixteenBit[5][3] = {{20, 25, 30}, {18, 23, 28}, {21, 26, 31}, {19, 24, 29}, {22, 27, 32}};
    static constexpr i32 kFloat[4] = {35, 38, 41, 44};
    switch (formatKind)
    {
    case kVertexFormatUint8:
        return kEngineFormatR8G8B8A8Uint;
    case kVertexFormatUint16:
    case kVertexFormatUnorm16:
    case kVertexFormatSint16:
    case kVertexFormatSnorm16:
    case kVertexFormatHalf:
        // Rows follow the enum from Uint16 to Half, so these five kinds must stay consecutive. Two
        // halves are row 6 - 2 = 4, column 1, code 27.
        if (components == 1 || components == 2)
            return kSixteenBit[formatKind - kVertexFormatUint16][components - 1];
        if (components == 4)
            return kSixteenBit[formatKind - kVertexFormatUint16][2];
        return kEngineFormatR8G8B8A8Unorm;
    case kVertexFormatUnorm1010102:
        return 45;
    case kVertexFormatFloat:
        // Three floats give kFloat[2], code 41; a count outside 1 to 4 falls back to the default
        // format.
        return components >= 1 && components <= 4 ? kFloat[components - 1] : kEngineFormatR8G8B8A8Unorm;
    case kVertexFormatPackedSnorm16x2:
    case kVertexFormatPackedSnorm16x2Alt:
        return kEngineFormatR16G16Snorm;
    // Unorm8 has no case of its own and gets its format here, together with unknown kinds.
    default:
        return kEngineFormatR8G8B8A8Unorm;
    }
}

const char* SGVertexLayout::GetSemanticName(u32 semantic)
{
    return semantic < kVertexSemanticCount ? kSemanticNames[semantic] : kSemanticNames[kVertexNeverUsage];
}

IGsState* SGVertexLayout::CreateInputLayout(IGsDevice* device, const void* bytecode, u64 size) const
{
    if (device == nullptr)
        return nullptr;
    SGsInputElementDesc descs[kVertexLayoutMaxElements];
    u32 used = 0;
    for (u64 i = 0; i < count; ++i)
    {
        const SGVertexElement& element = elements[i];
        // Skipped elements leave no hole, because used advances separately from i and is the count
        // passed to the device.
        if (element.semantic == kVertexNeverUsage)
            continue;
        SGsInputElementDesc& desc = descs[used++];
        desc.semanticName = GetSemanticName(element.semantic);
        desc.semanticIndex = element.semanticIndex;
        desc.format = GetEngineFormatDevice(static_cast<u32>(GetVertexFormat(element.formatKind, element.components)));
        desc.inputSlot = element.stream;
        desc.alignedByteOffset = element.offset;
        // The step rate alone decides this, so an element of another semantic with a non-zero rate
        // is per-instance too.
        desc.perInstance = element.stepRate != 0 ? 1u : 0u;
        desc.instanceStepRate = element.stepRate;
    }
    IGsState* layout = nullptr;
    if (GsFailed(device->CreateInputLayout(descs, used, bytecode, size, &layout)))
        return nullptr;
    // Nothing here keeps the new layout, so releasing it is up to the caller.
    return layout;
}
} // namespace NZyrEngine
