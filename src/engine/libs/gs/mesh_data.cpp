/*
 * Turns the stored geometry records of an asset into GPU buffers. Read attaches the record arrays
 * in stored order, Validate checks the indices and byte ranges they name, and Create builds a row
 * of buffers per stream kind at addresses inside the GPU block. Create takes the offsets and
 * GetMesh the stream indices as they are stored, so Validate must succeed first. GetMesh joins one
 * mesh's records and buffers in a view of borrowed pointers, which hold until the data is cleared
 * or the buffers are released.
 */
#include "gs/mesh_data.h"

#include "containers/error.h"
#include "gs/buffer_pool.h"
#include "io/stream.h"

#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr u64 kConstantBlockBytes = 16;
constexpr u8 kMeshConstantSlot = 6;

unsigned long long AssetHex(CSymbol64 asset)
{
    return asset.Value();
}

// True when [offset, offset + bytes) lies inside a block of size bytes (bytes computed without overflow).
bool RangeFits(u64 offset, u64 count, u64 elementBytes, u64 size)
{
    // Testing the offset first keeps size - offset from wrapping, and the division avoids a
    // product that could overflow. With size 100, offset 40 and 16-byte elements, 60 / 16 gives 3,
    // so three elements fit and a fourth would end at 104.
    if (offset > size)
        return false;
    if (elementBytes != 0 && count > (size - offset) / elementBytes)
        return false;
    return true;
}

// A stream's layout is usable when it lists at most 36 elements.
bool LayoutFits(const SGVertexStream& stream)
{
    return LoadStored<u64>(stream.bytes, offsetof(SGVertexLayout, count)) <= kVertexLayoutMaxElements;
}

u32 IndexBytes(u32 format)
{
    return format == 2 ? 2 : 4;
}

// Releases the buffers before the array holding them is destroyed. The zero count makes a second
// call on the same row do nothing.
void ReleaseRow(SGBufferRow& row, bool ifCreated)
{
    for (u64 i = 0; i < row.count; ++i)
    {
        if (ifCreated)
            ReleaseIfCreated(row.At(i));
        else
            row.At(i)->Release();
    }
    row.buffers.reset();
    row.count = 0;
}
} // namespace

SGVertexLayout SGVertexStream::GetLayout() const
{
    SGVertexLayout layout;
    // The record may lie at any byte position, so its layout is copied out rather than read in
    // place through a typed pointer.
    std::memcpy(static_cast<void*>(&layout), bytes, sizeof layout);
    return layout;
}

ErrCode SGMeshData::Read(CStream& stream)
{
    // Each step runs only while the code is still kOk, and the order is the stored order, since
    // each read starts where the last one ended. After a failure the arrays attached so far stay
    // filled, and it is for the caller to clear them.
    ErrCode code = AttachCountedArray(stream, meshes);
    if (code == kOk)
        code = AttachCountedArray(stream, subMeshes);
    if (code == kOk)
        code = AttachCountedArray(stream, vertexStreams);
    if (code == kOk)
        code = AttachCountedArray(stream, morphStreams);
    if (code == kOk)
        code = AttachCountedArray(stream, morphIndexStreams);
    if (code == kOk)
        code = AttachCountedArray(stream, indexStreams);
    if (code == kOk)
        code = AttachCountedArray(stream, carried);
    if (code == kOk)
        code = AttachCountedArray(stream, meshConstantIndices);
    if (code == kOk)
        code = stream.Read(sizeof constantCount, &constantCount);
    if (code == kOk)
        code = stream.Read(sizeof constantOffset, &constantOffset);
    if (code == kOk)
        code = stream.Read(sizeof gpuDataSize, &gpuDataSize);
    return code;
}

ErrCode SGMeshData::Validate(CSymbol64 asset, bool checkConstants) const
{
    const u64 subMeshCount = subMeshes.Count();
    for (u64 i = 0; i < meshes.Count(); ++i)
    {
        const SGMesh& mesh = meshes[i];
        // A morph reference may be kNoStream, which means none. The vertex and index references
        // are required, so the same value there fails as out of range.
        struct
        {
            const char* name;
            u32 index;
            u64 count;
            bool optional;
        } const refs[] = {
            {"vertex stream", mesh.U32(SGMesh::kVertexStream), vertexStreams.Count(), false},
            {"index stream", mesh.U32(SGMesh::kIndexStream), indexStreams.Count(), false},
            {"morph stream", mesh.U32(SGMesh::kMorphStream), morphStreams.Count(), true},
            {"morph index stream", mesh.U32(SGMesh::kMorphIndexStream), morphIndexStreams.Count(), true},
        };
        for (const auto& ref : refs)
            if (!(ref.optional && ref.index == kNoStream) && ref.index >= ref.count)
                return ZYR_RAISE(kDataError, "Mesh data %016llx: mesh %llu names %s %u of %llu", AssetHex(asset),
                                 static_cast<unsigned long long>(i), ref.name, ref.index,
                                 static_cast<unsigned long long>(ref.count));
        const u64 first = mesh.U32(SGMesh::kFirstSubMesh);
        const u64 count = mesh.U32(SGMesh::kSubMeshCount);
        // The count is compared with what remains after first, so no sum can wrap. With 10
        // sub-meshes, first 8 and count 2 pass while count 3 fails. An empty run at first 10
        // passes too, and GetMesh gives a null first sub-mesh for it.
        if (first > subMeshCount || count > subMeshCount - first || (count != 0 && first >= subMeshCount))
            return ZYR_RAISE(kDataError, "Mesh data %016llx: mesh %llu names sub-meshes %llu-%llu of %llu", AssetHex(asset),
                             static_cast<unsigned long long>(i), static_cast<unsigned long long>(first),
                             static_cast<unsigned long long>(first + count), static_cast<unsigned long long>(subMeshCount));
    }
    if (checkConstants && !meshConstantIndices.IsEmpty())
    {
        // The list is indexed by mesh number when a view is filled, so it needs an entry for each
        // mesh. Surplus entries are allowed, but the loop below checks their values as well.
        if (meshConstantIndices.Count() < meshes.Count())
            return ZYR_RAISE(kDataError, "Mesh data %016llx: %llu mesh constant indices for %llu meshes", AssetHex(asset),
                             static_cast<unsigned long long>(meshConstantIndices.Count()),
                             static_cast<unsigned long long>(meshes.Count()));
        for (u64 i = 0; i < meshConstantIndices.Count(); ++i)
            if (meshConstantIndices[i].U32(0) >= constantCount)
                return ZYR_RAISE(kDataError, "Mesh data %016llx: mesh constant index %llu is %u of %u constant blocks",
                                 AssetHex(asset), static_cast<unsigned long long>(i), meshConstantIndices[i].U32(0),
                                 constantCount);
    }
    // This comes before the range checks because they call GetStride on these layouts. It also
    // runs when there is no GPU block.
    for (const CArray<SGVertexStream>* streams : {&vertexStreams, &morphStreams})
        for (u64 i = 0; i < streams->Count(); ++i)
            if (!LayoutFits((*streams)[i]))
                return ZYR_RAISE(kDataError, "Mesh data %016llx: %s stream %llu has a layout of over %u elements",
                                 AssetHex(asset), streams == &vertexStreams ? "vertex" : "morph",
                                 static_cast<unsigned long long>(i), kVertexLayoutMaxElements);
    // Without a GPU block the offsets have nothing to point into, and the mesh list resource makes
    // no buffers from such data.
    if (gpuDataSize == 0)
        return kOk;
    auto rangeError = [&](const char* kind, u64 i) {
        return ZYR_RAISE(kDataError, "Mesh data %016llx: the data of %s %llu runs past the GPU block of %llu bytes",
                         AssetHex(asset), kind, static_cast<unsigned long long>(i),
                         static_cast<unsigned long long>(gpuDataSize));
    };
    for (u64 i = 0; i < vertexStreams.Count(); ++i)
    {
        const SGVertexStream& s = vertexStreams[i];
        const u64 stride = s.GetLayout().GetStride(0);
        // The total size must also fit in 32 bits. A stride of 32 with 134217728 vertices makes
        // 4294967296 bytes, one more than the limit, and is refused even when the block is large
        // enough.
        if (!RangeFits(s.U32(SGVertexStream::kDataOffset), s.U32(SGVertexStream::kVertexCount), stride, gpuDataSize) ||
            stride * s.U32(SGVertexStream::kVertexCount) > std::numeric_limits<u32>::max())
            return rangeError("vertex stream", i);
    }
    for (u64 i = 0; i < morphStreams.Count(); ++i)
    {
        const SGVertexStream& s = morphStreams[i];
        if (!RangeFits(s.U32(SGVertexStream::kDataOffset), s.U32(SGVertexStream::kVertexCount),
                       s.GetLayout().GetStride(0), gpuDataSize))
            return rangeError("morph stream", i);
    }
    for (u64 i = 0; i < indexStreams.Count(); ++i)
    {
        const SGIndexStream& s = indexStreams[i];
        if (!RangeFits(s.U32(0), s.U32(4), IndexBytes(s.U32(8)), gpuDataSize))
            return rangeError("index stream", i);
    }
    for (u64 i = 0; i < morphIndexStreams.Count(); ++i)
    {
        const SGMorphIndexStream& s = morphIndexStreams[i];
        // Create narrows the stride to 16 bits, so a larger one is refused here; 70000 would turn
        // into 4464.
        if (!RangeFits(s.U32(0), s.U32(4), s.U32(8), gpuDataSize) || s.U32(8) > std::numeric_limits<u16>::max())
            return rangeError("morph index stream", i);
    }
    if (checkConstants && !RangeFits(constantOffset, constantCount, kConstantBlockBytes, gpuDataSize))
        return rangeError("the constant blocks from", 0);
    return kOk;
}

void SGMeshData::Clear()
{
    meshes.Clear();
    subMeshes.Clear();
    vertexStreams.Clear();
    morphStreams.Clear();
    morphIndexStreams.Clear();
    indexStreams.Clear();
    carried.Clear();
    meshConstantIndices.Clear();
    constantCount = 0;
    constantOffset = 0;
    gpuDataSize = 0;
}

void SGBufferRow::Reset(u64 n)
{
    buffers.reset(n != 0 ? new CGBuffer[n] : nullptr);
    count = n;
}

void CGMeshBuffers::Create(const SGMeshData& data, const u8* base, u32 what, const char* morphIndexName)
{
    // Empties the rows and address lists first. Add would otherwise append the new addresses
    // behind the old ones, and the entries would no longer match the stream numbers.
    Release();
    vertexBuffers.Reset(data.vertexStreams.Count());
    for (u64 i = 0; i < vertexBuffers.count; ++i)
    {
        const SGVertexStream& s = data.vertexStreams[i];
        const u8* at = base + s.U32(SGVertexStream::kDataOffset);
        // The addresses point into the caller's block, so it must stay mapped for as long as they
        // are used.
        if ((what & kWithDataAddresses) != 0)
            vertexData.Add(at);
        InitVertexBuffer(vertexBuffers.At(i), s.GetLayout().GetStride(0) * s.U32(SGVertexStream::kVertexCount), 0,
                         nullptr, at, 0);
    }
    indexBuffers.Reset(data.indexStreams.Count());
    for (u64 i = 0; i < indexBuffers.count; ++i)
    {
        const SGIndexStream& s = data.indexStreams[i];
        const u8* at = base + s.U32(0);
        if ((what & kWithDataAddresses) != 0)
            indexData.Add(at);
        InitIndexBuffer(indexBuffers.At(i), s.U32(8), s.U32(4), 0, nullptr, at, 0);
    }
    morphBuffers.Reset(data.morphStreams.Count());
    for (u64 i = 0; i < morphBuffers.count; ++i)
    {
        const SGVertexStream& s = data.morphStreams[i];
        morphBuffers.At(i)->CreateStructuredBuffer(static_cast<u16>(s.GetLayout().GetStride(0)),
                                                   s.U32(SGVertexStream::kVertexCount), 0, 0, 0, 0, 0,
                                                   base + s.U32(SGVertexStream::kDataOffset), "Morph buffer");
    }
    morphIndexBuffers.Reset(data.morphIndexStreams.Count());
    for (u64 i = 0; i < morphIndexBuffers.count; ++i)
    {
        const SGMorphIndexStream& s = data.morphIndexStreams[i];
        morphIndexBuffers.At(i)->CreateStructuredBuffer(static_cast<u16>(s.U32(8)), s.U32(4), 0, 0, 0, 0, 0,
                                                        base + s.U32(0), morphIndexName);
    }
    if ((what & kWithConstants) != 0)
    {
        constantBuffers.Reset(data.constantCount);
        // Block i starts 16 * i bytes after the constant offset: with offset 256, block 3 lies at
        // 304. The blocks all take the same slot value.
        for (u64 i = 0; i < constantBuffers.count; ++i)
            constantBuffers.At(i)->CreateConstantBuffer(kConstantBlockBytes, 0, 0, kMeshConstantSlot,
                                                        base + data.constantOffset + kConstantBlockBytes * i, nullptr);
    }
}

void CGMeshBuffers::Release()
{
    ReleaseRow(vertexBuffers, true);
    ReleaseRow(indexBuffers, true);
    ReleaseRow(morphBuffers, false);
    ReleaseRow(morphIndexBuffers, false);
    ReleaseRow(constantBuffers, false);
    vertexData.Free();
    indexData.Free();
}

void CGMeshBuffers::GetMesh(const SGMeshData& data, u64 i, SGMeshView* view) const
{
    const SGMesh& mesh = data.meshes[i];
    const u32 vertexStream = mesh.U32(SGMesh::kVertexStream);
    const u32 indexStream = mesh.U32(SGMesh::kIndexStream);
    view->mesh = &mesh;
    view->vertexStream = &data.vertexStreams[vertexStream];
    view->indexStream = &data.indexStreams[indexStream];
    // A mesh without morph data leaves these two entries untouched, so a view reused from another
    // mesh would keep that mesh's pointers unless it is reset.
    if (const u32 morph = mesh.U32(SGMesh::kMorphStream); morph != kNoStream)
        view->morphStream = &data.morphStreams[morph];
    if (const u32 morphIndex = mesh.U32(SGMesh::kMorphIndexStream); morphIndex != kNoStream)
        view->morphIndexStream = &data.morphIndexStreams[morphIndex];
    const u32 first = mesh.U32(SGMesh::kFirstSubMesh);
    view->firstSubMesh = first < data.subMeshes.Count() ? &data.subMeshes[first] : nullptr;
    // The rows are empty when the data has no GPU block, and the view then gets null buffers
    // beside valid records.
    view->vertexBuffer = vertexStream < vertexBuffers.count ? vertexBuffers.At(vertexStream) : nullptr;
    view->indexBuffer = indexStream < indexBuffers.count ? indexBuffers.At(indexStream) : nullptr;
}
} // namespace NZyrEngine
