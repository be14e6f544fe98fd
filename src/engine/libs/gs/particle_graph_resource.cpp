/*
 * Attaches a particle graph in place from a primary and a GPU stream, and lets go of it again. The
 * order of the reads must match the stored layout, since each field is taken where the one before
 * it ended, and the first error skips the steps that are left. Load and Unload share the attached
 * flag, which decides whether block memory is handed back to an allocator.
 */
#include "gs/particle_graph_resource.h"

#include "gs/stored_fields.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"

namespace NZyrEngine
{
namespace
{
ErrCode MapBlock(CMemStream& stream, u64 size, SGDataBlock& block)
{
    void* mem = nullptr;
    if (const ErrCode code = stream.Map(&mem, size); code != kOk)
        return code;
    block.mem = mem;
    block.size = size;
    block.allocator = nullptr;
    return kOk;
}

void FreeBlock(SGDataBlock& block, bool owned)
{
    if (owned && block.mem != nullptr && block.allocator != nullptr)
        block.allocator->Free(block.mem);
    block = SGDataBlock{};
}

} // namespace

ZYR_PRESENCE_TYPE_DEFINE(CGParticleGraphResource)

CGParticleGraphResource::~CGParticleGraphResource()
{
    Unload();
}

void CGParticleGraphResource::Unload()
{
    const bool owned = attached == 0;
    nodes.Free();
    links.Free();
    bytes.Free();
    FreeBlock(raw, owned);
    FreeBlock(gpu, owned);
    attached = 0;
}

ErrCode CGParticleGraphResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    CMemStream& primary = streams[kAssetVariantPrimary];
    Unload();
    // Set before the first read, so that the Unload after a failed load drops the block pointers
    // without freeing memory that belongs to the streams.
    attached = 1;
    ErrCode code = AttachCountedArray(primary, nodes);
    if (code == kOk)
        code = AttachCountedArray(primary, links);
    if (code == kOk)
        code = AttachCountedArray(primary, bytes);
    u32 rawCount = 0;
    if (code == kOk)
        code = primary.Read(sizeof rawCount, &rawCount);
    if (code == kOk && rawCount != 0)
        code = MapBlock(primary, rawCount, raw);
    u64 gpuSize = 0;
    if (code == kOk)
        code = primary.Read(sizeof gpuSize, &gpuSize);
    if (code == kOk)
        code = MapBlock(streams[kAssetVariantGpu], gpuSize, gpu);
    // A failed load keeps nothing that points into the streams.
    if (code != kOk)
        Unload();
    return code;
}
} // namespace NZyrEngine
