#pragma once

#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
// Vertex semantics: what an element of a vertex holds; NeverUsage marks an empty slot.
enum EGVertexSemantic : u8
{
    kVertexPosition = 0,
    kVertexColor = 1,
    kVertexNormal = 2,
    kVertexTangent = 3,
    kVertexTexCoord = 4,
    kVertexSkinIndices = 5,
    kVertexSkinWeights = 6,
    kVertexStreamOutPosition = 7,
    kVertexStreamOutNormal = 8,
    kVertexStreamOutTangent = 9,
    kVertexInstanceData = 10,
    kVertexNeverUsage = 11,
};
constexpr u32 kVertexSemanticCount = 12;

// Vertex format kinds: the data type of an element's components.
enum EGVertexFormatKind : u8
{
    kVertexFormatUint8 = 0,
    kVertexFormatUnorm8 = 1,
    kVertexFormatUint16 = 2,
    kVertexFormatUnorm16 = 3,
    kVertexFormatSint16 = 4,
    kVertexFormatSnorm16 = 5,
    kVertexFormatHalf = 6,
    kVertexFormatUnorm1010102 = 7,
    kVertexFormatFloat = 8,
    kVertexFormatPackedSnorm16x2 = 9,
    kVertexFormatPackedSnorm16x2Alt = 10,
};

constexpr u32 kVertexLayoutMaxElements = 36;
constexpr u32 kVertexLayoutMaxStreams = 4;

// One element of a layout, eight bytes hashed in this order.
struct SGVertexElement
{
    u8 semantic;
    // Byte offset within one vertex of its stream.
    u8 offset;
    u8 formatKind;
    u8 components;
    u8 semanticIndex;
    // Bytes of the element, from its kind and component count.
    u8 byteSize;
    u8 stream;
    // 0 for per-vertex data; otherwise per-instance data advancing every stepRate instances.
    u8 stepRate;

    // The empty slot: semantic NeverUsage, every other byte 0xFF.
    static constexpr SGVertexElement Empty() { return {kVertexNeverUsage, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; }
    // The element as one little-endian word (semantic in the lowest byte).
    u64 Packed() const;
};
static_assert(sizeof(SGVertexElement) == 8);

// The 64-bit MurmurHash64A of a byte block (multiplier 0xc6a4a7935bd1e995, shift 47), little-endian.
u64 HashMemory64(const void* data, u64 length, u64 seed);

// How the vertices of up to four streams are laid out: up to 36 elements in the order they were added, each at
// an offset of its stream worked out from the elements before it. A plain record, copied by value and hashed as
// raw bytes; the slots past the count hold the empty pattern after Clear and take no part in the key.
struct SGVertexLayout
{
    SGVertexElement elements[kVertexLayoutMaxElements];
    u64 count;

    // An empty layout.
    SGVertexLayout() { Clear(); }

    // Every slot empty, count 0.
    void Clear();
    // Appends an element of a semantic, format kind, component count, semantic index, stream (0-3) and step rate
    // (instance data steps at least every instance) at the end of its stream; the packed element. A full layout,
    // a stream past 3 or an offset past 255 refuses the element: the layout is unchanged and the answer is the
    // empty pattern's packed word.
    u64 AddElement(u32 semantic, u32 formatKind, u32 components, u32 semanticIndex, u32 stream, u32 stepRate);
    // Bytes per vertex of a stream.
    u32 GetStride(u32 stream) const;
    // The key of the elements in use: HashMemory64 of count × 8 bytes, seed 0 (0 for an empty layout).
    u64 GetKey() const;
    u64 GetElementCount() const { return count; }
    // Copies slot index (below 36) to out.
    void GetElement(u64 index, SGVertexElement* out) const { *out = elements[index]; }
    // 1 and a copy of the first element in use of a semantic; 0, out untouched, when there is none (arguments
    // outside 0-255 never match).
    i32 FindElement(i32 semantic, SGVertexElement* out) const;
    // Number of distinct streams among the elements in use.
    u64 CountStreams() const;
    // The engine format code of an element of a kind and component count (9, R8G8B8A8_UNORM, where none fits).
    static i32 GetVertexFormat(u32 formatKind, u64 components);
    // Bytes of an element of a kind and component count.
    static u32 GetElementBytes(u32 formatKind, u32 components);
    // The semantic name the device takes for a semantic code ("NEVERUSAGE" past the table).
    static const char* GetSemanticName(u32 semantic);
    // The device's input layout of the elements for a vertex shader's code; null when the device refuses it.
    IGsState* CreateInputLayout(IGsDevice* device, const void* bytecode, u64 size) const;
};
} // namespace NZyrEngine
