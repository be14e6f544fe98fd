/*
 * Builds binary images of textures, shaders, materials, meshes, probes and light maps in memory.
 * The resource writers fill a primary buffer with headers and records, and many also fill a GPU
 * buffer with bulk data; a texture gets a third buffer for its streamed mips. CGfxByteWriter
 * appends fields through chained calls, so the order of the calls is the byte layout. GPU data is
 * laid out before the primary records that quote its offsets and sizes. Arrays are split: the
 * headers come first as a block, and the elements follow later in the same order as their headers.
 */
#include "tools/gfx_writer/gfx_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
constexpr u64 kArrayHeaderBytes = 56;
constexpr u64 kDdsHeaderAreaBytes = 148;
// 36 slots of 8 bytes plus an 8-byte element count: 36 * 8 + 8 = 296. WriteVertexLayout must
// produce exactly this size, since WriteShaderSet compares against it.
constexpr u64 kLayoutBytes = 296;
constexpr u32 kLayoutSlots = 36;

// Gives the size of one vertex element. Kinds 7, 9 and 10 take 4 bytes whatever the component
// count; the others scale with it, so kind 8 with 3 components is 12 bytes and a default kind with
// 3 is 6. Both the layout offsets and the stride come from here, which keeps them in agreement.
u32 ElementBytes(u8 formatKind, u8 components)
{
    switch (formatKind)
    {
    case 0:
    case 1:
        return components;
    case 7:
    case 9:
    case 10:
        return 4;
    case 8:
        return 4u * components;
    default:
        return 2u * components;
    }
}

// The DDS header area of a 2-D image.
void WriteDdsHeaderArea(CGfxByteWriter& out, u32 width, u32 height, u32 mips, u32 linearSize, u32 format,
                        u32 arraySize, u32 cube)
{
    // The pieces add up to 148 bytes: 4 of magic, 124 of header and 20 of extension. Pixel data is
    // appended straight after, so a changed Zeros count would shift the whole image.
    out.Raw("DDS ", 4);
    out.U32(124).U32(0xA1007).U32(height).U32(width).U32(linearSize).U32(1).U32(mips).Zeros(44);
    out.U32(32).U32(4).U32(0x30315844u).Zeros(20);
    out.U32(0x401008).Zeros(16);
    // A cube is marked by the flag value 4 and writes an array size of 1; a plain texture writes
    // its own array size.
    out.U32(format).U32(3).U32(cube != 0 ? 4u : 0u).U32(cube != 0 ? 1u : arraySize).U32(0);
}

// Where a mesh data's GPU size went in its primary bytes.
u64 WriteMeshDataAt(const SGfxMeshData& data, CGfxBytes* primary, CGfxBytes* gpu, u64* gpuSizeField)
{
    // Starts from the bytes already in the GPU buffer, so the offsets recorded below count from
    // the start of that buffer and not from this mesh's first byte.
    CGfxByteWriter gpuOut;
    gpuOut.bytes = *gpu;
    auto align = [&gpuOut](u64 to) {
        while (gpuOut.Size() % to != 0)
            gpuOut.U8(0);
    };
    // One offset is kept per stream, in stream order, because the primary records written further
    // down look them up by index.
    std::vector<u32> vertexOffsets;
    for (const SGfxVertexStream& s : data.vertexStreams)
    {
        align(16);
        vertexOffsets.push_back(static_cast<u32>(gpuOut.Size()));
        gpuOut.Raw(s.vertices.data(), s.vertices.size());
    }
    std::vector<u32> morphOffsets;
    for (const SGfxVertexStream& s : data.morphStreams)
    {
        align(16);
        morphOffsets.push_back(static_cast<u32>(gpuOut.Size()));
        gpuOut.Raw(s.vertices.data(), s.vertices.size());
    }
    std::vector<u32> indexOffsets;
    for (const SGfxIndexStream& s : data.indexStreams)
    {
        align(16);
        indexOffsets.push_back(static_cast<u32>(gpuOut.Size()));
        for (const u32 index : s.indices)
        {
            // Format 2 stores 16-bit indices and cuts off the upper half of larger values; other
            // formats store 32 bits.
            if (s.format == 2)
                gpuOut.U16(static_cast<u16>(index));
            else
                gpuOut.U32(index);
        }
    }
    std::vector<u32> morphIndexOffsets;
    for (const SGfxMorphIndexStream& s : data.morphIndexStreams)
    {
        align(16);
        morphIndexOffsets.push_back(static_cast<u32>(gpuOut.Size()));
        gpuOut.Raw(s.data.data(), s.data.size());
    }
    // With no constants this value goes into the primary bytes unchanged. With constants, 0 means
    // append at the next 16-byte boundary, and another value fixes the place.
    u32 constantOffset = data.constantOffset;
    if (!data.constants.empty())
    {
        align(16);
        if (constantOffset == 0)
            constantOffset = static_cast<u32>(gpuOut.Size());
        // Grows the buffer just far enough for 16 bytes per constant. With 100 bytes present,
        // alignment gives 112, two constants end at 144, and 32 zeros are added. The copy then
        // overwrites whatever is at that range, so a fixed offset must not fall on stream data
        // that has to survive.
        const u64 end = static_cast<u64>(constantOffset) + 16 * data.constants.size();
        if (gpuOut.Size() < end)
            gpuOut.Zeros(end - gpuOut.Size());
        for (u64 i = 0; i < data.constants.size(); ++i)
            std::memcpy(gpuOut.bytes.data() + constantOffset + 16 * i, data.constants[i].data(), 16);
    }
    *gpu = gpuOut.bytes;

    // Continues after the existing primary bytes, which is how the instance writers place mesh
    // data behind their own arrays.
    CGfxByteWriter out;
    out.bytes = *primary;
    out.U32(static_cast<u32>(data.meshes.size()));
    for (const SGfxMesh& mesh : data.meshes)
    {
        const u64 start = out.Size();
        // Reserves the 128-byte record zeroed and then patches fields by offset, so the order of
        // the put calls does not matter. Offsets without a put, such as 4, 68 and 80, stay zero.
        out.Zeros(128);
        auto put = [&out, start](u64 offset, u32 value) { out.PatchU32(start + offset, value); };
        put(0, 0x4D455348u);
        put(8, mesh.vertexStream);
        put(12, mesh.indexStream);
        put(16, mesh.morphStream);
        put(20, mesh.morphIndexStream);
        put(28, mesh.firstSubMesh);
        put(32, mesh.subMeshCount);
        put(76, mesh.flags);
        put(24, mesh.blendShapeCount);
        // Floats are stored by bit pattern, since put takes a u32; a plain conversion would round
        // 1.5 to 1.
        for (u32 k = 0; k < 3; ++k)
            put(36 + 4 * k, std::bit_cast<u32>(mesh.reference[k]));
        put(48, mesh.cascadeMask);
        put(52, mesh.lightMapIndex);
        put(84, std::bit_cast<u32>(mesh.drawDistance));
        put(104, mesh.queueOrder);
        for (u32 k = 0; k < 4; ++k)
            put(88 + 4 * k, std::bit_cast<u32>(mesh.fades[k]));
        for (u32 k = 0; k < 3; ++k)
        {
            put(56 + 4 * k, std::bit_cast<u32>(mesh.boxMin[k]));
            put(108 + 4 * k, std::bit_cast<u32>(mesh.boxMax[k]));
        }
    }
    if (!data.subMeshRecords.empty())
    {
        out.U32(static_cast<u32>(data.subMeshRecords.size()));
        for (const SGfxSubMesh& sub : data.subMeshRecords)
        {
            const u64 start = out.Size();
            for (const u64 word : sub.layers)
                out.U64(word);
            out.U64(sub.layerThreshold).U32(sub.material).U32(sub.mainShaderSet);
            for (const u32 set : sub.optionalShaderSets)
                out.U32(set);
            for (const u32 parameter : sub.parameters)
                out.U32(parameter);
            out.U32(sub.drawValue).F32(sub.sortValue);
            // Pads the record to 104 bytes. The subtraction is unsigned, so the fields before it
            // must not total more than 104 or the count would wrap to a huge value.
            out.Zeros(104 - (out.Size() - start));
        }
    }
    else
    {
        // Without explicit records, writes the requested number of zeroed 104-byte records, with
        // the record's own index at offset 40 to tell them apart.
        out.U32(data.subMeshes);
        for (u32 i = 0; i < data.subMeshes; ++i)
        {
            const u64 start = out.Size();
            out.Zeros(104);
            out.PatchU32(start + 40, i);
        }
    }
    // Writes a count and then 304 bytes per stream: the 296-byte layout, the GPU offset and the
    // vertex count. Vertex and morph streams share this form, but each needs its own offset list.
    auto writeStreams = [&out](const std::vector<SGfxVertexStream>& streams, const std::vector<u32>& offsets) {
        out.U32(static_cast<u32>(streams.size()));
        for (u64 i = 0; i < streams.size(); ++i)
        {
            const SGfxVertexStream& s = streams[i];
            const CGfxBytes layout = WriteVertexLayout(s.layout);
            out.Raw(layout.data(), layout.size());
            const u32 stride = GfxVertexStride(s.layout);
            // An override of ~0u means use the real value. The vertex count is the byte size over
            // the stride, so 96 bytes at stride 24 give 4; an empty layout has stride 0 and gives
            // 0 instead of dividing by it.
            out.U32(s.offsetOverride != ~0u ? s.offsetOverride : offsets[i]);
            out.U32(s.countOverride != ~0u ? s.countOverride
                                           : (stride != 0 ? static_cast<u32>(s.vertices.size() / stride) : 0));
        }
    };
    writeStreams(data.vertexStreams, vertexOffsets);
    writeStreams(data.morphStreams, morphOffsets);
    out.U32(static_cast<u32>(data.morphIndexStreams.size()));
    for (u64 i = 0; i < data.morphIndexStreams.size(); ++i)
    {
        const SGfxMorphIndexStream& s = data.morphIndexStreams[i];
        // The entry count is derived by division, so the stride must not be zero.
        out.U32(morphIndexOffsets[i]).U32(static_cast<u32>(s.data.size() / s.stride)).U32(s.stride).U32(0);
    }
    out.U32(static_cast<u32>(data.indexStreams.size()));
    for (u64 i = 0; i < data.indexStreams.size(); ++i)
    {
        const SGfxIndexStream& s = data.indexStreams[i];
        out.U32(indexOffsets[i]).U32(static_cast<u32>(s.indices.size())).U32(s.format).U32(0);
    }
    out.U32(0);
    out.U32(static_cast<u32>(data.meshConstantIndices.size()));
    for (const u32 index : data.meshConstantIndices)
        out.U32(index);
    out.U32(static_cast<u32>(data.constants.size())).U32(constantOffset);
    *gpuSizeField = out.Size();
    // Records the size of the whole GPU buffer, including bytes that were there before this call.
    // The position of this field goes back to the caller, which may append more GPU data and then
    // has to patch the size.
    out.U64(data.gpuSizeOverride != ~0ull ? data.gpuSizeOverride : gpu->size());
    *primary = out.bytes;
    return gpu->size();
}

// Overwrites 8 bytes in place without growing the buffer, so offset + 8 must lie within it.
void PatchU64(CGfxBytes* bytes, u64 offset, u64 value)
{
    std::memcpy(bytes->data() + offset, &value, sizeof value);
}

// The stage value indexes the table directly, so it must be 0 to 5 and the table must keep the
// order of the enum.
const char* StageExtension(EGfxStage stage)
{
    static const char* const kExtensions[] = {"vert", "tesc", "tese", "geom", "frag", "comp"};
    return kExtensions[static_cast<u32>(stage)];
}
} // namespace

// Copies the value's bytes as they lie in memory, so the output has the host's byte order. Like
// the other appending methods it returns the writer, which lets calls be chained.
CGfxByteWriter& CGfxByteWriter::U8(u8 value)
{
    return Raw(&value, 1);
}
CGfxByteWriter& CGfxByteWriter::U16(u16 value)
{
    return Raw(&value, 2);
}
CGfxByteWriter& CGfxByteWriter::U32(u32 value)
{
    return Raw(&value, 4);
}
CGfxByteWriter& CGfxByteWriter::U64(u64 value)
{
    return Raw(&value, 8);
}
CGfxByteWriter& CGfxByteWriter::F32(f32 value)
{
    return Raw(&value, 4);
}
// Appends at the end, without alignment or a length prefix. The source must not point into this
// writer's own bytes, since the insertion may move them.
CGfxByteWriter& CGfxByteWriter::Raw(const void* data, u64 size)
{
    const u8* at = static_cast<const u8*>(data);
    bytes.insert(bytes.end(), at, at + size);
    return *this;
}
CGfxByteWriter& CGfxByteWriter::Zeros(u64 count)
{
    bytes.insert(bytes.end(), count, 0);
    return *this;
}
// Writes 56 bytes of header and no elements; the caller appends those later, count * elementBytes
// in total. For 3 elements of 4 bytes the size field reads 89 and the allocated field 8, while the
// used count is 3.
CGfxByteWriter& CGfxByteWriter::ArrayHeader(u64 count, u64 elementBytes)
{
    // mem, size, allocator, expand, iallocated, iused, flags, padding: only iused counts.
    return U64(0xDEADBEEF00000000ull).U64(count * elementBytes + 77).U64(0x1234).U64(32).U64(count + 5).U64(count)
        .U32(0x55).U32(0);
}
// An array header plus two zero words, 64 bytes in total.
CGfxByteWriter& CGfxByteWriter::TableHeader(u64 count, u64 elementBytes)
{
    return ArrayHeader(count, elementBytes).U32(0).U32(0);
}
// A 24-byte header with the size in the middle. As with ArrayHeader, the described bytes have to
// be appended separately.
CGfxByteWriter& CGfxByteWriter::BlockHeader(u64 size)
{
    return U64(0xBADC0DE0ull).U64(size).U64(0x4321);
}
// Overwrites bytes that are already written and does not extend the buffer, so the field must have
// been reserved first.
void CGfxByteWriter::PatchU32(u64 offset, u32 value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Block formats round up to whole 4x4 blocks: a 5x5 BC1 mip has 2 * 2 blocks and takes 32 bytes.
// Formats other than BC1 and BC7 are counted as 4 bytes per pixel.
u64 GfxMipBytes(u32 format, u32 width, u32 height)
{
    const u64 blocks = static_cast<u64>((width + 3) / 4) * ((height + 3) / 4);
    if (format == kGfxFormatBc1)
        return blocks * 8;
    if (format == kGfxFormatBc7)
        return blocks * 16;
    return static_cast<u64>(width) * height * 4;
}

// Reduces each 4x4 block to its average colour. Alpha is ignored.
CGfxBytes EncodeBc1Solid(const u8* rgba, u32 width, u32 height)
{
    CGfxByteWriter out;
    for (u32 by = 0; by < (height + 3) / 4; ++by)
        for (u32 bx = 0; bx < (width + 3) / 4; ++bx)
        {
            u32 sum[3] = {};
            u32 count = 0;
            // The bounds are clipped to the image, so edge blocks average just their real pixels.
            // A block begins inside the image, so count is at least 1 and the division holds.
            for (u32 y = by * 4; y < std::min(height, by * 4 + 4); ++y)
                for (u32 x = bx * 4; x < std::min(width, bx * 4 + 4); ++x, ++count)
                    for (u32 c = 0; c < 3; ++c)
                        sum[c] += rgba[(static_cast<u64>(y) * width + x) * 4 + c];
            // Cuts the averages to 5, 6 and 5 bits. An average of 255, 128, 0 becomes 31, 32, 0
            // and packs to 0xFC00.
            const u32 r = (sum[0] / count) >> 3, g = (sum[1] / count) >> 2, b = (sum[2] / count) >> 3;
            const u16 colour = static_cast<u16>((r << 11) | (g << 5) | b);
            // Both endpoints are the same colour and the index bits are zero, so the 16 texels
            // decode to the first endpoint.
            out.U16(colour).U16(colour).U32(0);
        }
    return out.bytes;
}

// Reads just the first endpoint, so the result stands for the whole block only when the block is
// solid, as EncodeBc1Solid writes it.
void DecodeBc1SolidColour(const u8* block, u8 out[4])
{
    u16 colour = 0;
    std::memcpy(&colour, block, 2);
    const u32 r = (colour >> 11) & 31, g = (colour >> 5) & 63, b = colour & 31;
    // Repeats the top bits in the low bits so that full intensity comes back as 255: red 31 gives
    // 248 | 7. The encoder's loss remains, so a green of 128 stored as 32 returns as 130.
    out[0] = static_cast<u8>((r << 3) | (r >> 2));
    out[1] = static_cast<u8>((g << 2) | (g >> 4));
    out[2] = static_cast<u8>((b << 3) | (b >> 2));
    out[3] = 255;
}

// Averages 2x2 source pixels per channel and rounds down. Sizes halve downwards but stop at 1, so
// a 3x1 image becomes 1x1 and its third column is not sampled.
CGfxBytes HalveRgba8(const u8* rgba, u32 width, u32 height)
{
    const u32 w = std::max(1u, width / 2), h = std::max(1u, height / 2);
    CGfxBytes out(static_cast<u64>(w) * h * 4);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x)
            for (u32 c = 0; c < 4; ++c)
            {
                u32 sum = 0, n = 0;
                for (u32 dy = 0; dy < 2; ++dy)
                    for (u32 dx = 0; dx < 2; ++dx)
                    {
                        // Clamping repeats the last row or column when a side is 1 pixel long;
                        // without it the read would run past the image. The divisor n therefore
                        // stays 4.
                        const u32 sx = std::min(width - 1, 2 * x + dx), sy = std::min(height - 1, 2 * y + dy);
                        sum += rgba[(static_cast<u64>(sy) * width + sx) * 4 + c];
                        ++n;
                    }
                out[(static_cast<u64>(y) * w + x) * 4 + c] = static_cast<u8>(sum / n);
            }
    return out;
}

// Writes the smallest count mips, largest of them first. The mips are stored largest first, so
// count must be from 1 to their number; with 4 mips of a 64-pixel texture and count 2, first is 2
// and the header says 16 pixels.
CGfxBytes WriteDdsImage(const SGfxTexture& texture, u32 count)
{
    const u32 total = static_cast<u32>(texture.mips.size());
    const u32 first = total - count; // index in mips of the largest mip written
    const u32 width = std::max(1u, texture.width >> first), height = std::max(1u, texture.height >> first);
    const u32 slices = texture.arraySize * (texture.cube != 0 ? 6 : 1);
    CGfxByteWriter out;
    WriteDdsHeaderArea(out, width, height, count, static_cast<u32>(texture.mips[first].size() / slices),
                       texture.format, texture.arraySize, texture.cube);
    // A mip buffer holds its slices back to back, while the image needs the whole mip chain of one
    // slice before the next, so the data is regrouped here. Mip sizes must divide evenly by the
    // slice count.
    for (u32 s = 0; s < slices; ++s)
        for (u32 m = first; m < total; ++m)
        {
            const u64 sliceBytes = texture.mips[m].size() / slices;
            out.Raw(texture.mips[m].data() + s * sliceBytes, sliceBytes);
        }
    return out.bytes;
}

// Copies the pixels as given and writes a linear size of 0, so the caller must already have them
// in slice-by-slice order with mips largest first within a slice.
CGfxBytes WriteDdsImageBytes(u32 width, u32 height, u32 mips, u32 format, u32 arraySize, u32 cube,
                             const CGfxBytes& pixels)
{
    CGfxByteWriter out;
    WriteDdsHeaderArea(out, width, height, mips, 0, format, arraySize, cube);
    out.Raw(pixels.data(), pixels.size());
    return out.bytes;
}

// Splits a texture three ways: the packfile gets the mips, the GPU buffer gets a DDS image of the
// smallest initialMips, and the primary bytes get the 288-byte description. initialMips must be
// from 1 to the mip count, as it selects an index into mips.
void WriteTexture(const SGfxTexture& texture, CGfxBytes* primary, CGfxBytes* gpu, CGfxBytes* packfile)
{
    const u32 count = static_cast<u32>(texture.mips.size());
    CGfxByteWriter pack;
    pack.U32(0x4B415052u);
    u32 offsets[16] = {}, sizes[16] = {};
    for (u32 i = 0; i < count && i < 16; ++i)
    {
        // Goes from the smallest mip to the largest, and the tables follow that order. Offsets
        // leave out the leading 4-byte word: mips of 64, 16 and 4 bytes are listed with sizes 4,
        // 16, 64 at offsets 0, 4, 20. The tables have room for 16 entries.
        const CGfxBytes& mip = texture.mips[count - 1 - i];
        offsets[i] = static_cast<u32>(pack.Size() - 4);
        sizes[i] = static_cast<u32>(mip.size());
        pack.Raw(mip.data(), mip.size());
    }
    const CGfxBytes image = WriteDdsImage(texture, texture.initialMips);
    const u32 first = count - texture.initialMips;
    CGfxByteWriter out;
    // Three tables of 16 words, 192 bytes; the size table is written twice. Entries past the mip
    // count are zero.
    for (const u32* table : {offsets, sizes, sizes})
        for (u32 i = 0; i < 16; ++i)
            out.U32(table[i]);
    out.U32(0).U32(texture.width).U32(texture.height).U32(count).U32(texture.arraySize).U32(texture.cube);
    out.U32(texture.format).U32(0).U16(texture.arrayView).U16(0).U16(0).U16(0);
    out.U32(std::max(1u, texture.width >> first)).U32(std::max(1u, texture.height >> first));
    // The image size includes the 148-byte DDS header, whereas the following value is the bare
    // size of the largest initial mip across its slices.
    out.U32(texture.initialMips).U32(static_cast<u32>(image.size()))
        .U32(static_cast<u32>(texture.mips[first].size())).U32(0);
    for (u32 i = 0; i < 32; ++i)
        out.U8(static_cast<u8>(0xA0 + i));
    *primary = out.bytes;
    *gpu = image;
    *packfile = pack.bytes;
}

// Builds the chain by halving the level before, not the base image, so rounding adds up from level
// to level. A count of 0 or 1 gives the base alone, and levels past 1x1 are further 1x1 mips.
SGfxTexture MakeRgba8Texture(const u8* rgba, u32 width, u32 height, u32 count, u32 initialMips)
{
    SGfxTexture texture;
    texture.width = width;
    texture.height = height;
    texture.format = kGfxFormatRgba8;
    texture.initialMips = initialMips;
    texture.mips.emplace_back(rgba, rgba + static_cast<u64>(width) * height * 4);
    u32 w = width, h = height;
    for (u32 i = 1; i < count; ++i)
    {
        // w and h must still describe the last stored mip at this call; they are halved afterwards
        // for the next round.
        texture.mips.push_back(HalveRgba8(texture.mips.back().data(), w, h));
        w = std::max(1u, w / 2);
        h = std::max(1u, h / 2);
    }
    return texture;
}

// Strings are stored as a 32-bit length and then the characters, with no terminator or padding, so
// the fields behind a name may be unaligned. "sprite_vs" takes 4 + 9 bytes.
CGfxBytes WriteShaderBlob(EGfxStage stage, const std::string& name, const std::string& glsl,
                          const std::vector<SGfxBlobInput>& inputs, const std::vector<SGfxBlobBinding>& bindings)
{
    CGfxByteWriter out;
    out.Raw("ZGSB", 4).U32(static_cast<u32>(stage));
    out.U32(static_cast<u32>(name.size())).Raw(name.data(), name.size());
    out.U32(static_cast<u32>(glsl.size())).Raw(glsl.data(), glsl.size());
    out.U32(static_cast<u32>(inputs.size()));
    for (const SGfxBlobInput& input : inputs)
        out.U32(static_cast<u32>(input.semantic.size())).Raw(input.semantic.data(), input.semantic.size())
            .U32(input.semanticIndex).U32(input.location);
    out.U32(static_cast<u32>(bindings.size()));
    for (const SGfxBlobBinding& binding : bindings)
        out.U32(binding.kind).U32(binding.slot).U32(binding.glBinding);
    return out.bytes;
}

// The input locations 0 and 1 must match the ones WriteTexturedMeshVertexBlob declares, and uv
// must keep the location the pixel shader reads.
const char* GfxTexturedMeshVertexGlsl()
{
    return R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord;
layout(location = 0) out vec2 uv;
void main()
{
    uv = texcoord;
    gl_Position = vec4(position, 1.0);
}
)";
}

// The sampler's binding 0 is the last number of the binding entry in WriteTexturedMeshPixelBlob;
// change both together.
const char* GfxTexturedMeshPixelGlsl()
{
    return R"(#version 450
layout(binding = 0) uniform sampler2D image;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main()
{
    colour = texture(image, uv);
}
)";
}

CGfxBytes WriteTexturedMeshVertexBlob()
{
    return WriteShaderBlob(EGfxStage::Vertex, "textured_mesh_vs", GfxTexturedMeshVertexGlsl(),
                           {{"POSITION", 0, 0}, {"TEXCOORD", 0, 1}}, {});
}

CGfxBytes WriteTexturedMeshPixelBlob()
{
    return WriteShaderBlob(EGfxStage::Pixel, "textured_mesh_ps", GfxTexturedMeshPixelGlsl(), {}, {{1, 0, 0}});
}

// Fills stages 0 and 4 and leaves the other three empty, which WriteShaderSet records as
// zero-sized. The vertex hash is fixed at 100, so sets differ by the pixel hash.
SGfxShaderSet TexturedMeshShaderSet(u32 pixelHash)
{
    SGfxShaderSet set;
    set.stages[0] = WriteTexturedMeshVertexBlob();
    set.stages[4] = WriteTexturedMeshPixelBlob();
    set.hashes[0] = 100;
    set.hashes[4] = pixelHash;
    return set;
}

// The swizzle zyxw turns x = B, y = G, z = R, w = A into R, G, B, A. Depth is negated on the way
// to clip space, with w fixed at 1.
const char* GfxSpriteVertexGlsl()
{
    return R"(#version 450
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 texcoord;
layout(location = 2) in vec4 colour;
layout(location = 0) out vec2 uv;
layout(location = 1) out vec4 tint;
void main()
{
    uv = texcoord;
    // The word 0xAARRGGBB arrives as the bytes B, G, R, A.
    tint = colour.zyxw;
    gl_Position = vec4(position.xy, -position.z, 1.0);
}
)";
}

// Multiplies the texel by the vertex tint, alpha included. uv and tint must keep the locations 0
// and 1 of the sprite vertex shader's outputs.
const char* GfxSpritePixelGlsl()
{
    return R"(#version 450
layout(binding = 0) uniform sampler2D image;
layout(location = 0) in vec2 uv;
layout(location = 1) in vec4 tint;
layout(location = 0) out vec4 colour;
void main()
{
    colour = texture(image, uv) * tint;
}
)";
}

CGfxBytes WriteSpriteVertexBlob()
{
    return WriteShaderBlob(EGfxStage::Vertex, "sprite_vs", GfxSpriteVertexGlsl(),
                           {{"POSITION", 0, 0}, {"TEXCOORD", 0, 1}, {"COLOR", 0, 2}}, {});
}

CGfxBytes WriteSpritePixelBlob()
{
    return WriteShaderBlob(EGfxStage::Pixel, "sprite_ps", GfxSpritePixelGlsl(), {}, {{1, 0, 0}});
}

// Runs the external validator on the source and returns an empty string for success or the text of
// the problem. If the tool is absent and not required, the result is also empty, so an empty
// string does not prove that a check took place.
std::string CheckGlsl(EGfxStage stage, const std::string& glsl, bool required)
{
    if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0)
        return required ? "glslangValidator is not installed (Debian package glslang-tools)" : "";
    // mkdtemp writes the folder's final name over the X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char folder[] = "/tmp/zyr_glsl_XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return "no temporary folder for the shader";
    // The validator picks the shader stage from the file extension, so the extension has to fit
    // the stage.
    const std::string path = std::string(folder) + "/shader." + StageExtension(stage);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return "cannot write " + path;
    std::fwrite(glsl.data(), 1, glsl.size(), file);
    std::fclose(file);
    std::string output;
    const std::string command = "glslangValidator '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    // Stays -1 if the pipe cannot be opened, so that case reports a failure and not a pass.
    int status = -1;
    if (pipe != nullptr)
    {
        // Reads to the end of the output before pclose, which waits for the process and gives its
        // exit status. Error text is included because the command joins both streams.
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
            output += buffer.data();
        status = pclose(pipe);
    }
    std::remove(path.c_str());
    rmdir(folder);
    if (status == 0)
        return "";
    return output.empty() ? "glslangValidator failed" : output;
}

// Writes the five stages one after another to the GPU buffer and a description to the primary
// bytes. The fixed part of the description is 1184 bytes, after which come the stage blobs, the
// shader inputs and the samplers.
void WriteShaderSet(const SGfxShaderSet& set, CGfxBytes* primary, CGfxBytes* gpu)
{
    CGfxByteWriter gpuOut;
    u32 offsets[5] = {}, sizes[5] = {};
    for (u32 k = 0; k < 5; ++k)
    {
        offsets[k] = static_cast<u32>(gpuOut.Size());
        sizes[k] = static_cast<u32>(set.stages[k].size());
        gpuOut.Raw(set.stages[k].data(), set.stages[k].size());
    }
    // The extra zeros follow the last stage, so they leave the stage offsets alone but do count in
    // the total size written below.
    gpuOut.Zeros(set.extraGpuBytes);
    CGfxByteWriter out;
    for (u32 k = 0; k < 5; ++k)
        out.BlockHeader(set.stages[k].size());
    for (u32 k = 0; k < 5; ++k)
        out.U32(set.hashes[k]);
    // Each stage stores its own number; stage 0 also carries the vertex type flags in the same
    // word.
    for (u32 k = 0; k < 5; ++k)
        out.U32(k == 0 ? k | set.vertexTypeFlags : k);
    for (u32 k = 0; k < 5; ++k)
        out.U32(offsets[k]);
    for (u32 k = 0; k < 5; ++k)
        out.U32(sizes[k]);
    out.U32(set.permutationKey).U32(static_cast<u32>(gpuOut.Size()));
    for (u32 k = 0; k < 5; ++k)
        out.ArrayHeader(set.inputs[k].size(), 32);
    for (u32 k = 0; k < 5; ++k)
        out.ArrayHeader(set.samplers[k].size(), 32);
    out.U64(set.asset).U64(set.material);
    // A given input format is used just when it is exactly 296 bytes; otherwise an empty layout of
    // the same size takes its place, so the fields behind it keep their offsets.
    if (set.inputFormat.size() == kLayoutBytes)
        out.Raw(set.inputFormat.data(), kLayoutBytes);
    else
    {
        const CGfxBytes empty = WriteVertexLayout({});
        out.Raw(empty.data(), empty.size());
    }
    out.U64(0x1111).U64(0x2222).U32(set.srt).U32(0);
    out.ArrayHeader(0, 4).BlockHeader(0);
    // The stage blobs are stored in the primary bytes too, in the order of the five block headers
    // at the start.
    for (u32 k = 0; k < 5; ++k)
        out.Raw(set.stages[k].data(), set.stages[k].size());
    // An input record takes 32 bytes (8 + 8 + 4 * 2 + 2 * 4), the element size given in its array
    // header. Inputs of all stages come before any sampler, as the headers do.
    for (u32 k = 0; k < 5; ++k)
        for (const SGfxShaderInput& input : set.inputs[k])
            out.U64(input.inputName).U64(input.textureAsset).U16(input.type).U16(input.layer)
                .U16(input.engineResource).U16(input.slot).F32(input.uScale).F32(input.vScale);
    for (u32 k = 0; k < 5; ++k)
        for (const CGfxBytes& sampler : set.samplers[k])
            out.Raw(sampler.data(), 32);
    *primary = out.bytes;
    *gpu = gpuOut.bytes;
}

// The blob starts at byte 56 of the primary data, after two 24-byte headers and 8 bytes of fields.
// It is there with or without a GPU block; the flag decides whether the GPU size is non-zero and
// the GPU buffer gets a copy.
void WriteStandaloneShader(const CGfxBytes& blob, u8 shaderType, bool withGpuBlock, CGfxBytes* primary,
                           CGfxBytes* gpu)
{
    CGfxByteWriter out;
    out.BlockHeader(blob.size()).U8(shaderType).U8(0).U16(0).U32(withGpuBlock ? static_cast<u32>(blob.size()) : 0);
    out.BlockHeader(0);
    out.Raw(blob.data(), blob.size());
    *primary = out.bytes;
    *gpu = withGpuBlock ? blob : CGfxBytes{};
}

// Packs the elements tightly in the given order. A kind 8 element with 3 components followed by
// one with 2 gets offsets 0 and 12. Offsets and sizes are stored in one byte, so offsets must stay
// below 256, and there are slots for 36 elements.
CGfxBytes WriteVertexLayout(const std::vector<SGfxVertexElement>& elements)
{
    CGfxByteWriter out;
    u32 offset = 0;
    for (u32 i = 0; i < kLayoutSlots; ++i)
    {
        if (i < elements.size())
        {
            const SGfxVertexElement& e = elements[i];
            const u32 bytes = ElementBytes(e.formatKind, e.components);
            out.U8(e.semantic).U8(static_cast<u8>(offset)).U8(e.formatKind).U8(e.components).U8(e.semanticIndex);
            out.U8(static_cast<u8>(bytes)).U8(0).U8(0);
            offset += bytes;
        }
        else
            out.U8(11).U8(0xFF).U8(0xFF).U8(0xFF).U8(0xFF).U8(0xFF).U8(0xFF).U8(0xFF);
    }
    out.U64(elements.size());
    return out.bytes;
}

// Sums the same sizes WriteVertexLayout uses for its offsets, so the stride ends where the last
// element ends. No elements give 0.
u32 GfxVertexStride(const std::vector<SGfxVertexElement>& elements)
{
    u32 stride = 0;
    for (const SGfxVertexElement& e : elements)
        stride += ElementBytes(e.formatKind, e.components);
    return stride;
}

// Keeps parameter values in the caller's order and adds a sorted table from key to byte offset.
// Parameters 9 = 1.0 and 3 = 2.0 are stored as 1.0, 2.0 with the table (3, 4), (9, 0).
void WriteMaterial(const SGfxMaterial& material, CGfxBytes* primary)
{
    auto parameters = material.parameters;
    std::vector<std::pair<i64, u32>> offsets;
    for (u64 i = 0; i < parameters.size(); ++i)
        offsets.emplace_back(static_cast<i64>(parameters[i].first), static_cast<u32>(4 * i));
    // Keys are compared as signed numbers, so a key with its top bit set sorts before the others.
    // The offset travels with its key and still points at the unsorted value.
    std::sort(offsets.begin(), offsets.end());
    auto permutations = material.permutations;
    std::sort(permutations.begin(), permutations.end());
    CGfxByteWriter out;
    out.U64(material.materialFx).U64(~0ull).Zeros(32);
    out.U16(material.blendMode).U16(material.type).U32(material.flags).F32(material.shadowFadeDistance).U32(0);
    // The five headers fix the order of the data behind them: values, offset table, an empty
    // array, permutations, auxiliary inputs. The data loops must keep that order.
    out.ArrayHeader(parameters.size(), 4);
    out.TableHeader(offsets.size(), 16);
    out.ArrayHeader(0, 8);
    out.TableHeader(permutations.size(), 16);
    out.ArrayHeader(material.auxInputs.size(), 32);
    for (const auto& parameter : parameters)
        out.F32(parameter.second);
    for (const auto& entry : offsets)
        out.U64(static_cast<u64>(entry.first)).U32(entry.second).U32(0);
    for (const auto& entry : permutations)
        out.U32(entry.first).U32(0).U64(entry.second);
    for (const SGfxShaderInput& input : material.auxInputs)
        out.U64(input.inputName).U64(input.textureAsset).U16(input.type).U16(input.layer).U16(input.engineResource)
            .U16(input.slot).F32(input.uScale).F32(input.vScale);
    *primary = out.bytes;
}

// Headers come first and records after, in matching order. Damage and scorch records carry real
// values; the other arrays have just a count, and their records are filled with patterns.
void WriteMaterialFx(const SGfxMaterialFx& fx, CGfxBytes* primary)
{
    CGfxByteWriter out;
    out.ArrayHeader(fx.inheritance, 8).ArrayHeader(fx.soundAttrs, 8).ArrayHeader(fx.sounds, 24);
    out.ArrayHeader(fx.particles, 16).ArrayHeader(fx.damage.size(), 32).ArrayHeader(fx.scorch.size(), 24);
    out.ArrayHeader(fx.physics, 24).U64(0x42);
    out.ArrayHeader(fx.collisions, 40);
    out.U32(0).U32(0);
    for (const u32 index : fx.effDamage)
        out.U32(index);
    out.Zeros(24 + 8);
    out.ArrayHeader(fx.assets, 24);
    // Fills count records with rising bytes that wrap after 255. The start value differs per
    // array, so three 24-byte sounds run from 0x30 to 0x77.
    auto pattern = [&out](u32 count, u32 bytes, u8 first) {
        for (u32 i = 0; i < count * bytes; ++i)
            out.U8(static_cast<u8>(first + i));
    };
    pattern(fx.inheritance, 8, 0x10);
    pattern(fx.soundAttrs, 8, 0x20);
    pattern(fx.sounds, 24, 0x30);
    pattern(fx.particles, 16, 0x40);
    for (const auto& entry : fx.damage)
        out.U64(entry.first).U64(entry.second).U32(0).U32(1).U32(0).U32(0);
    for (const u64 scorch : fx.scorch)
        out.U64(scorch).U32(0).U32(1).U32(0).U32(0);
    pattern(fx.physics, 24, 0x60);
    pattern(fx.collisions, 40, 0x70);
    pattern(fx.assets, 24, 0x80);
    *primary = out.bytes;
}

// Byte i is i * 7 modulo 256, so byte 37 is 3 (259 - 256). The sequence repeats after 256 bytes.
CGfxBytes WriteLensFlare(u64 size)
{
    CGfxBytes out(size);
    for (u64 i = 0; i < size; ++i)
        out[i] = static_cast<u8>(i * 7);
    return out;
}

// Appends to both buffers and drops the position of the GPU size field, so callers that add GPU
// data afterwards must use WriteMeshDataAt.
void WriteMeshData(const SGfxMeshData& data, CGfxBytes* primary, CGfxBytes* gpu)
{
    u64 field = 0;
    WriteMeshDataAt(data, primary, gpu, &field);
}

// Differs from WriteMeshData in clearing both buffers first, so offsets begin at 0.
void WriteMeshList(const SGfxMeshData& data, CGfxBytes* primary, CGfxBytes* gpu)
{
    primary->clear();
    gpu->clear();
    WriteMeshData(data, primary, gpu);
}

void WriteDynamicInstance(const SGfxMeshData& data, const std::vector<u64>& materials,
                          const std::vector<u64>& shaderSets, CGfxBytes* primary, CGfxBytes* gpu)
{
    primary->clear();
    gpu->clear();
    WriteMeshData(data, primary, gpu);
    CGfxByteWriter out;
    out.bytes = *primary;
    // Two lists follow the mesh data, materials and then shader sets, each with its own count; an
    // empty list is a single zero word.
    for (const std::vector<u64>* symbols : {&materials, &shaderSets})
    {
        out.U32(static_cast<u32>(symbols->size()));
        for (const u64 symbol : *symbols)
            out.U64(symbol);
    }
    *primary = out.bytes;
}

// Writes instance arrays, mesh data and instance tables to the primary bytes in that order. The
// GPU buffer gets the mesh data, 32 bytes per mesh and a data block; their offsets go at the end
// of the primary bytes, once they are known.
void WriteStaticInstances(const SGfxStaticInstances& instances, CGfxBytes* primary, CGfxBytes* gpu)
{
    CGfxByteWriter out;
    const SGfxInstanceArrays* arrays = instances.arrays;
    if (arrays != nullptr)
    {
        // The count is padded to 16 bytes, so the 16-byte positions, and the ramps after them,
        // start on 16-byte boundaries.
        out.U32(static_cast<u32>(arrays->positions.size())).Zeros(12);
        for (const auto& p : arrays->positions)
            out.F32(p[0]).F32(p[1]).F32(p[2]).F32(p[3]);
        out.U32(static_cast<u32>(arrays->ramps.size())).Zeros(12);
        for (const auto& r : arrays->ramps)
            out.F32(r[0]).F32(r[1]).F32(r[2]).F32(r[3]);
        out.U32(static_cast<u32>(arrays->parents.size()));
        for (const auto& p : arrays->parents)
            out.U32(p[0]).U32(p[1]).U32(p[2]);
        out.U32(static_cast<u32>(arrays->groups.size()));
        for (const u16 g : arrays->groups)
            out.U16(g);
        out.U64(arrays->fadeEntryCount);
    }
    else
    {
        // Stands in for absent arrays with the same field order: one zero position, no ramps, two
        // zero parents of 12 bytes, one group and the fade entry count.
        out.U32(1).Zeros(12).Zeros(16);
        out.U32(0).Zeros(12);
        out.U32(2).Zeros(24);
        out.U32(1).U16(7);
        out.U64(0x5151);
    }
    primary->clear();
    gpu->clear();
    *primary = out.bytes;
    u64 gpuSizeField = 0;
    WriteMeshDataAt(instances.meshes, primary, gpu, &gpuSizeField);
    // Suppose the mesh data ends at 100: padding moves the 32-byte blocks to 112, two meshes put
    // the data block at 176, and 32 bytes of data end the buffer at 208.
    while (gpu->size() % 16 != 0)
        gpu->push_back(0);
    const u32 offsetsOffset = static_cast<u32>(gpu->size());
    for (u64 i = 0; i < instances.meshes.meshes.size(); ++i)
        for (u32 b = 0; b < 32; ++b)
            gpu->push_back(static_cast<u8>(i * 32 + b));
    const u32 dataOffset = static_cast<u32>(gpu->size());
    for (u32 b = 0; b < instances.dataBufferSize; ++b)
        gpu->push_back(static_cast<u8>(0xC0 + b));
    // The size field was written before the blocks above were appended, so it is brought up to
    // date here, unless an override was asked for. This must come before the primary bytes are
    // copied into out.
    if (instances.meshes.gpuSizeOverride == ~0ull)
        PatchU64(primary, gpuSizeField, gpu->size());
    out.bytes = *primary;
    out.U32(static_cast<u32>(instances.instanceValues.size()));
    for (const u32 value : instances.instanceValues)
        out.U32(value);
    if (arrays != nullptr)
    {
        out.U32(static_cast<u32>(arrays->rowFirst.size()));
        for (const u32 first : arrays->rowFirst)
            out.U32(first);
        out.U32(static_cast<u32>(arrays->referencePositions.size()));
        for (const auto& p : arrays->referencePositions)
            out.F32(p[0]).F32(p[1]).F32(p[2]);
        out.U32(static_cast<u32>(arrays->cascadeBits.size()));
        for (const u8 bits : arrays->cascadeBits)
            out.U8(bits);
        out.U32(static_cast<u32>(arrays->visBits.size()));
        for (const u16 bit : arrays->visBits)
            out.U16(bit);
        out.U32(static_cast<u32>(arrays->fadeIndices.size()));
        for (const u32 index : arrays->fadeIndices)
            out.U32(index);
    }
    else
        out.U32(0).U32(0).U32(0).U32(0).U32(0);
    out.U32(static_cast<u32>(instances.flagWords.size()));
    for (const u32 word : instances.flagWords)
        out.U32(word);
    out.U32(instances.sharedValue).U32(arrays != nullptr ? arrays->secondCount : 0);
    // An override changes just the number written; the bytes stay where they were placed in the
    // GPU buffer.
    out.U32(instances.dataOffsetOverride != ~0u ? instances.dataOffsetOverride : dataOffset);
    out.U32(instances.dataBufferSize);
    out.U32(instances.offsetsOffsetOverride != ~0u ? instances.offsetsOffsetOverride : offsetsOffset);
    out.U32(arrays != nullptr ? arrays->storedCount : 0);
    *primary = out.bytes;
}

// Nine mips from 256 down to 1 hold 87381 pixels per face; at 4 bytes each and six faces that is
// 2097144 bytes.
u64 GfxProbeCubeBytes()
{
    u64 bytes = 0;
    for (u32 mip = 0; mip < 9; ++mip)
        bytes += static_cast<u64>(256 >> mip) * (256 >> mip) * 4;
    return bytes * 6;
}

void WriteProbes(const SGfxProbes& probes, CGfxBytes* primary, CGfxBytes* gpu)
{
    std::vector<u32> mipCounts = probes.mipCounts;
    std::vector<u32> offsets = probes.gpuOffsets;
    gpu->clear();
    if (probes.writeCubes)
        for (u32 p = 0; p < probes.probeCount; ++p)
        {
            // Offsets are generated just when the caller gave none, and they are taken before the
            // resize so that they point at the cube's first byte. Without cubes and without given
            // offsets the list stays empty.
            if (probes.gpuOffsets.empty())
                offsets.push_back(static_cast<u32>(gpu->size()));
            gpu->resize(gpu->size() + GfxProbeCubeBytes(), static_cast<u8>(0x30 + p));
        }
    if (probes.mipCounts.empty())
        mipCounts.assign(probes.probeCount, 9);
    // A size of 0 means the actual one. A larger size pads the buffer with zeros; a smaller one is
    // recorded but does not shorten the buffer.
    const u32 gpuSize = probes.gpuSize != 0 ? probes.gpuSize : static_cast<u32>(gpu->size());
    if (gpu->size() < gpuSize)
        gpu->resize(gpuSize, 0);
    CGfxByteWriter out;
    // The element sizes here must match the loops below: 20 bytes for a sphere, 16 for a point and
    // 38 floats, or 152 bytes, for a probe. The order of the loops follows the headers.
    out.ArrayHeader(probes.boxes.size(), 56).ArrayHeader(probes.spheres.size(), 20);
    out.ArrayHeader(probes.points.size(), 16).ArrayHeader(mipCounts.size(), 4);
    out.ArrayHeader(probes.probeCount, 152).ArrayHeader(offsets.size(), 4);
    out.U32(gpuSize).U32(probes.textureFormat);
    for (const SGfxProbeBox& box : probes.boxes)
    {
        for (const f32 v : box.invRot)
            out.F32(v);
        for (const f32* v : {box.pos, box.lower, box.upper})
            out.F32(v[0]).F32(v[1]).F32(v[2]);
        out.U32(box.probe);
    }
    for (const SGfxProbeSphere& sphere : probes.spheres)
        out.F32(sphere.pos[0]).F32(sphere.pos[1]).F32(sphere.pos[2]).F32(sphere.radius).U32(sphere.probe);
    for (const SGfxProbePoint& point : probes.points)
        out.F32(point.pos[0]).F32(point.pos[1]).F32(point.pos[2]).U32(point.probe);
    for (const u32 count : mipCounts)
        out.U32(count);
    for (u32 p = 0; p < probes.probeCount; ++p)
        for (u32 f = 0; f < 38; ++f)
            out.F32(static_cast<f32>(p * 100 + f));
    for (const u32 offset : offsets)
        out.U32(offset);
    *primary = out.bytes;
}

// Writes a count and 40 patterned bytes per entry, the same record size as the five 8-byte symbols
// in WriteLightMapEntries. The pattern runs on across entries and wraps after 255.
CGfxBytes WriteLightMaps(u32 count)
{
    CGfxByteWriter out;
    out.U32(count);
    for (u32 i = 0; i < count * 40; ++i)
        out.U8(static_cast<u8>(i));
    return out.bytes;
}

// Keeps the order of the entries and of the five symbols within each; an empty list gives just the
// zero count.
CGfxBytes WriteLightMapEntries(const std::vector<std::array<u64, 5>>& entries)
{
    CGfxByteWriter out;
    out.U32(static_cast<u32>(entries.size()));
    for (const std::array<u64, 5>& entry : entries)
        for (const u64 symbol : entry)
            out.U64(symbol);
    return out.bytes;
}
} // namespace NZyrEngine
