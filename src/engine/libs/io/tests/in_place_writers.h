#pragma once

// Writers of the in-place images that box trees and Dyn data roots are read
// from, built byte by byte from the layouts and independent of the readers.
// The unit tests and the fuzz corpus both use them.

#include "base/types.h"

#include <cstring>
#include <optional>
#include <vector>

namespace NZyrEngine::NInPlaceImages
{
// Appends a value's little-endian bytes.
template <class T> void Put(std::vector<u8>* image, T value)
{
    const u64 at = image->size();
    image->resize(at + sizeof(T));
    std::memcpy(image->data() + at, &value, sizeof(T));
}

// Overwrites a value's bytes at offset.
template <class T> void PutAt(std::vector<u8>* image, u64 offset, T value)
{
    std::memcpy(image->data() + offset, &value, sizeof(T));
}

// A box tree image: a u32 node count followed by the nodes, 32 bytes each, node i filled with the byte i + 1.
// The count written may differ from the nodes present.
inline std::vector<u8> BoxTreeImage(u32 nodeCount, u32 writtenCount)
{
    std::vector<u8> image;
    Put<u32>(&image, writtenCount);
    for (u32 i = 0; i < nodeCount; ++i)
        image.insert(image.end(), 32, static_cast<u8>(i + 1));
    return image;
}

// Offsets of a written data root image.
struct SDynRootLayout
{
    u64 header = 0;
    u64 table = 0;
    // Offset of each present element's payload (0 for absent ones).
    std::vector<u64> payloads;
};

// A data root at offset 0: the root's i64 header distance, the header (u16 count, u16 table distance, 4 bytes of
// padding) at headerAt, the table of i64 slot distances at tableAt (both at least 8 and leaving room for what
// lies between; the bytes in between are zero), then one record per present element (8 bytes of record head,
// then its payload). Absent elements have slot 0.
inline std::vector<u8> DynRootImageAt(const std::vector<std::optional<std::vector<u8>>>& elements, u64 headerAt,
                                      u64 tableAt, SDynRootLayout* layout = nullptr)
{
    std::vector<u8> image;
    SDynRootLayout offsets;
    offsets.header = headerAt;
    offsets.table = tableAt;
    Put<i64>(&image, static_cast<i64>(offsets.header));
    image.resize(headerAt, 0);
    Put<u16>(&image, static_cast<u16>(elements.size()));
    Put<u16>(&image, static_cast<u16>(offsets.table));
    Put<u32>(&image, 0);
    image.resize(offsets.table + 8 * elements.size(), 0);
    for (u64 i = 0; i < elements.size(); ++i)
    {
        if (!elements[i].has_value())
        {
            offsets.payloads.push_back(0);
            continue;
        }
        const u64 slot = offsets.table + 8 * i;
        const u64 record = image.size();
        PutAt<i64>(&image, slot, static_cast<i64>(record) - static_cast<i64>(slot));
        Put<u64>(&image, 0xDD00 + i);
        offsets.payloads.push_back(image.size());
        image.insert(image.end(), elements[i]->begin(), elements[i]->end());
    }
    if (layout != nullptr)
        *layout = offsets;
    return image;
}

// A data root with its header at 8 and its table at 16.
inline std::vector<u8> DynRootImage(const std::vector<std::optional<std::vector<u8>>>& elements,
                                    SDynRootLayout* layout = nullptr)
{
    return DynRootImageAt(elements, 8, 16, layout);
}

// A Dyn array block: 8 zero bytes, then u16 distance to the first element (16), u16 stride, u16 count, 2 bytes of
// padding, then the elements' bytes as given.
inline std::vector<u8> DynArrayBlock(u16 stride, u16 count, const std::vector<u8>& elements)
{
    std::vector<u8> block(8, 0);
    Put<u16>(&block, 16);
    Put<u16>(&block, stride);
    Put<u16>(&block, count);
    Put<u16>(&block, 0);
    block.insert(block.end(), elements.begin(), elements.end());
    return block;
}
} // namespace NZyrEngine::NInPlaceImages
