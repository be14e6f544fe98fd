// Fuzz target for the loaders of the engine's small resource assets: any byte
// string is handed, as the primary data of a persistent memory stream of
// exactly its size, to the quantizer, VO table and blob loaders. Every failure
// must be a clean error code, nothing may be read outside the input, an
// accepted quantizer must be well-formed and safe to evaluate anywhere, an
// accepted VO table must be walkable, and every record must be released.
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "io/mem_stream.h"
#include "resource/attributes_resource.h"
#include "resource/quantizer_resource.h"
#include "resource/vo_resource.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Keeps the walks' reads from being optimised away.
volatile f32 g_floatSink = 0.0f;
volatile u64 g_sink = 0;

// True when [p, p + n) lies inside the input.
bool InInput(const void* p, u64 n, const std::vector<u8>& input)
{
    const u8* bytes = static_cast<const u8*>(p);
    return !input.empty() && bytes >= input.data() && bytes + n <= input.data() + input.size();
}

// Loads resource from input as its primary data; the load's code. position receives where the stream stopped.
template <class T> ErrCode LoadFrom(T& resource, std::vector<u8>& input, u64* position = nullptr)
{
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(input.data(), input.size(), true);
    const ErrCode code = resource.Load(streams);
    if (position != nullptr)
        *position = streams[kAssetVariantPrimary].position;
    return code;
}

void LoadQuantizer(std::vector<u8>& input)
{
    CQuantizerResource resource;
    ErrCode code = LoadFrom(resource, input);
    const CQuantizer& curve = *resource.GetQuantizer();
    if (code == kOk)
    {
        const u64 count = curve.GetKeyCount();
        FuzzCheck(count >= 1);
        FuzzCheck(InInput(curve.GetKeys().Data(), count * sizeof(SQuantizerKey), input));
        // The stored ends lie inside the keys' range, in order.
        FuzzCheck(curve.GetKey(0).x <= curve.GetFirstX() && curve.GetFirstX() <= curve.GetLastX() &&
                  curve.GetLastX() <= curve.GetKey(count - 1).x);
        for (u64 i = 1; i < count; ++i)
            FuzzCheck(curve.GetKey(i - 1).x <= curve.GetKey(i).x);
    }
    else
    {
        ReleaseError(&code);
    }
    // Whatever the load left behind, evaluation stays inside the keys.
    const f32 probes[] = {0.0f,
                          -1.0f,
                          1.0f,
                          0.5f,
                          std::numeric_limits<f32>::infinity(),
                          -std::numeric_limits<f32>::infinity(),
                          std::numeric_limits<f32>::quiet_NaN()};
    f32 sum = 0.0f;
    for (const f32 x : probes)
        sum += curve.Evaluate(x);
    for (u64 i = 0; i < curve.GetKeyCount() && i < 64; ++i)
    {
        const SQuantizerKey key = curve.GetKey(i);
        sum += curve.Evaluate(key.x) + curve.Evaluate(key.x + 0.5f);
    }
    g_floatSink = sum;
    resource.Unload();
}

void LoadVO(std::vector<u8>& input)
{
    CVOResource resource;
    u64 position = 0;
    ErrCode code = LoadFrom(resource, input, &position);
    FuzzCheck(position <= input.size());
    u64 sum = 0;
    u64 records = 0;
    for (const SVOEntry& entry : resource.entries)
    {
        sum += entry.word0 + entry.key0.Value() + entry.keys[3].Value();
        for (const SVOGroup& group : entry.groups)
            for (const SVOSet& set : group.sets)
                for (const SVOItem& item : set.items)
                {
                    sum += item.word1 + item.keys[3].Value();
                    ++records;
                }
        if (code == kOk)
            FuzzCheck(entry.groups.Capacity() == entry.groups.Count());
    }
    // Every item took 56 bytes of the input.
    FuzzCheck(records * kVOItemStreamBytes <= input.size());
    g_sink = sum;
    if (code != kOk)
        ReleaseError(&code);
    resource.Unload();
}

void LoadBlob(std::vector<u8>& input)
{
    CLensResource resource;
    ErrCode code = LoadFrom(resource, input);
    if (code == kOk)
        FuzzCheck(resource.blob.size == 0 || InInput(resource.blob.data, resource.blob.size, input));
    else
        ReleaseError(&code);
    FuzzCheck(code == kOk || resource.blob.size == 0);
    FuzzCheck(!resource.blob.IsOwned());
    resource.Unload();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);

    // Loaders map their data in place: an owned copy of exactly the input's size, writable as asset memory is.
    std::vector<u8> input(data, data + size);
    LoadQuantizer(input);
    LoadVO(input);
    LoadBlob(input);
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
