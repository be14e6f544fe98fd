// Fuzz target for attaching graphics resources: the first byte of the input says how many of the following bytes
// form the GPU stream (taken from the end), the rest is the primary stream; both are bound persistent and handed to
// the particle graph and to every graphics asset class of the loaders (on the null device). Every outcome is a load whose blocks lie inside the streams or an error that keeps nothing,
// and the graph unloads cleanly either way. The primary bytes are also attached as a nested test record (a block
// and an array of records that each hold an array), whose blocks must lie inside the stream when it attaches.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "gs/fuzz/asset_loads.h"
#include "gs/particle_graph_resource.h"
#include "io/binary_stream_attach.h"
#include "io/mem_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr SAttachField kInnerFields[] = {{4, 3, nullptr}};
constexpr SAttachLayout kInner = {60, kInnerFields, 1};
constexpr SAttachField kOuterFields[] = {{2, 0, nullptr}, {26, 60, &kInner}};
constexpr SAttachLayout kOuter = {82, kOuterFields, 2};

u64 Word(const u8* at)
{
    u64 value = 0;
    std::memcpy(&value, at, 8);
    return value;
}
const u8* Pointer(const u8* at)
{
    return reinterpret_cast<const u8*>(static_cast<uintptr_t>(Word(at)));
}

bool Inside(const void* block, u64 size, const std::vector<u8>& stream)
{
    const u8* begin = stream.data();
    const u8* at = static_cast<const u8*>(block);
    return size == 0 || (at >= begin && at + size <= begin + stream.size());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const u64 rest = size - 1;
    const u64 gpuBytes = data[0] < rest ? data[0] : rest;
    std::vector<u8> primary(data + 1, data + 1 + (rest - gpuBytes));
    std::vector<u8> gpu(data + 1 + (rest - gpuBytes), data + size);

    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(primary.data(), primary.size(), true);
    streams[kAssetVariantGpu].Bind(gpu.data(), gpu.size(), true);
    CGParticleGraphResource graph;
    ErrCode code = graph.Load(streams);
    if (code == kOk)
    {
        FuzzCheck(graph.attached == 1);
        FuzzCheck(Inside(graph.nodes.Data(), graph.nodes.Count() * sizeof(SGParticleGraphNode), primary));
        FuzzCheck(Inside(graph.links.Data(), graph.links.Count() * sizeof(SGParticleGraphLink), primary));
        FuzzCheck(Inside(graph.bytes.Data(), graph.bytes.Count(), primary));
        FuzzCheck(Inside(graph.raw.mem, graph.raw.size, primary));
        FuzzCheck(Inside(graph.gpu.mem, graph.gpu.size, gpu));
    }
    else
    {
        FuzzCheck(graph.attached == 0 && graph.nodes.Count() == 0 && graph.gpu.mem == nullptr);
        ReleaseError(&code);
    }
    graph.Unload();
    FuzzCheck(graph.nodes.Count() == 0 && graph.raw.mem == nullptr && graph.gpu.mem == nullptr);

    CMemStream record;
    record.Bind(primary.data(), primary.size(), true);
    u8* root = nullptr;
    code = AttachRecordBytes(&record, kOuter, &root);
    if (code == kOk)
    {
        FuzzCheck(record.Tell() == primary.size());
        FuzzCheck(Inside(Pointer(root + 2 + kAttachBlockMem), Word(root + 2 + kAttachBlockSize), primary));
        const u8* outer = Pointer(root + 26 + kAttachArrayMem);
        const u64 count = Word(root + 26 + kAttachArrayUsed);
        FuzzCheck(Inside(outer, count * 60, primary));
        for (u64 i = 0; i < count; ++i)
        {
            const u8* inner = outer + i * 60 + 4;
            FuzzCheck(Inside(Pointer(inner + kAttachArrayMem), Word(inner + kAttachArrayUsed) * 3, primary));
        }
    }
    else
        ReleaseError(&code);

    FuzzGraphicsAssetLoads(primary, gpu);
    return 0;
}
