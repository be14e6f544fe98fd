/*
 * Loads the geometry of movable and fixed objects from asset streams and turns the fixed kind into
 * draw records. Each Load reads the primary stream in stored order and validates it before it maps
 * the GPU stream and creates buffers. The static resource also keeps one view per mesh into its
 * offsets buffer. BuildInstanceDraws puts that view, the mesh's value and its flag into a request
 * and passes it to the process-wide builder, which has to be installed beforehand if the records
 * are to be filled.
 */
#include "gs/instance_resources.h"

#include "containers/error.h"
#include "io/mem_stream.h"

#include <atomic>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The release store in SetStaticInstanceDrawBuilder pairs with the acquire load in
// BuildInstanceDraws, so a thread that sees the pointer also sees what was written before it was
// installed.
std::atomic<StaticInstanceDrawBuilder> g_builder{nullptr};

// Indices into m_values, the six numbers that close the primary data. Entries 1 and 5 have no name
// here but can be read through GetClosingValue.
constexpr u32 kSharedValue = 0, kDataOffset = 2, kDataSize = 3, kOffsetsOffset = 4;

// A counted array stored with 12 bytes of padding after its count.
template <class T> ErrCode AttachPaddedArray(CStream& stream, CArray<T>& array)
{
    u32 count = 0;
    if (const ErrCode code = stream.Read(sizeof count, &count); code != kOk)
        return code;
    // The padding is stored even when the count is 0, so it is skipped before the empty test;
    // otherwise the next array would be read 12 bytes too early. Three 16-byte records take 4 + 12
    // + 48 = 64 bytes.
    if (const ErrCode code = stream.Seek(kStreamSeekCurrent, 12); code != kOk)
        return code;
    if (count == 0)
        return kOk;
    void* mem = nullptr;
    if (const ErrCode code = stream.Map(&mem, static_cast<u64>(count) * sizeof(T)); code != kOk)
        return code;
    array.AttachExternal(static_cast<T*>(mem), count);
    return kOk;
}
} // namespace

void SetStaticInstanceDrawBuilder(StaticInstanceDrawBuilder builder)
{
    g_builder.store(builder, std::memory_order_release);
}

ZYR_PRESENCE_TYPE_DEFINE(CGDynamicInstanceResource)

CGDynamicInstanceResource::~CGDynamicInstanceResource()
{
    Unload();
}

void CGDynamicInstanceResource::Unload()
{
    m_buffers.Release();
    m_data.Clear();
}

ErrCode CGDynamicInstanceResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    CMemStream& primary = streams[kAssetVariantPrimary];
    ErrCode code = m_data.Read(primary);
    if (code == kOk)
        code = AttachCountedArray(primary, m_materials);
    if (code == kOk)
        code = AttachCountedArray(primary, m_shaderSets);
    if (code == kOk)
        code = m_data.Validate(GetAssetSymbol(), false);
    void* base = nullptr;
    if (code == kOk && m_data.gpuDataSize != 0)
        code = streams[kAssetVariantGpu].Map(&base, m_data.gpuDataSize);
    if (code != kOk)
    {
        // This call has created no buffers yet, so there is only data to drop.
        m_data.Clear();
        m_materials.Free();
        m_shaderSets.Free();
        return code;
    }
    if (m_data.gpuDataSize != 0)
        m_buffers.Create(m_data, static_cast<const u8*>(base), 0, "Morph index buffer");
    return kOk;
}

ZYR_PRESENCE_TYPE_DEFINE(CGStaticInstanceResource)

CGStaticInstanceResource::~CGStaticInstanceResource()
{
    Unload();
}

void CGStaticInstanceResource::Unload()
{
    m_buffers.Release();
    // The views go before the offsets buffer they look into. Clearing the vector also invalidates
    // the slot addresses handed out by GetInstanceViewSlot, so draws holding one must not be used
    // afterwards.
    for (IGsView*& view : m_instanceViews)
        SafeRelease(&view);
    m_instanceViews.clear();
    m_meshes.Clear();
    // HasInstances turns false here, which makes BuildInstanceDraws return without touching the
    // draws.
    m_instanceValues.Clear();
    m_dataBuffer.Release();
    m_offsetsBuffer.Release();
}

ErrCode CGStaticInstanceResource::Read(CStream& stream)
{
    // The call order is the stored order, and just the first two arrays have padding after their
    // count. Once a step fails the later ones are skipped, so the first error is the one returned.
    ErrCode code = AttachPaddedArray(stream, m_headerA);
    if (code == kOk)
        code = AttachPaddedArray(stream, m_headerB);
    if (code == kOk)
        code = AttachCountedArray(stream, m_headerC);
    if (code == kOk)
        code = AttachCountedArray(stream, m_headerD);
    if (code == kOk)
        code = stream.Read(sizeof m_headerValue, &m_headerValue);
    if (code == kOk)
        code = m_meshes.Read(stream);
    if (code == kOk)
        code = AttachCountedArray(stream, m_instanceValues);
    if (code == kOk)
        code = AttachCountedArray(stream, m_array8);
    if (code == kOk)
        code = AttachCountedArray(stream, m_array9);
    if (code == kOk)
        code = AttachCountedArray(stream, m_array10);
    if (code == kOk)
        code = AttachCountedArray(stream, m_array11);
    if (code == kOk)
        code = AttachCountedArray(stream, m_array12);
    if (code == kOk)
        code = AttachCountedArray(stream, m_instanceFlags);
    for (u32& value : m_values)
        if (code == kOk)
            code = stream.Read(sizeof value, &value);
    return code;
}

ErrCode CGStaticInstanceResource::Validate() const
{
    if (const ErrCode code = m_meshes.Validate(GetAssetSymbol(), false); code != kOk)
        return code;
    const unsigned long long asset = GetAssetSymbol().Value();
    const u64 meshes = m_meshes.meshes.Count();
    // An asset without instance values passes, since no draws are built from it. Otherwise each
    // mesh needs one value and one flag bit, rounded up to whole 32-bit words: 33 meshes need (33
    // + 31) / 32 = 2 words.
    if (!m_instanceValues.IsEmpty() &&
        (m_instanceValues.Count() != meshes || m_instanceFlags.Count() < (meshes + 31) / 32))
        return ZYR_RAISE(kDataError,
                         "Static instances %016llx: %llu instance values and %llu flag words for %llu meshes", asset,
                         static_cast<unsigned long long>(m_instanceValues.Count()),
                         static_cast<unsigned long long>(m_instanceFlags.Count()), static_cast<unsigned long long>(meshes));
    const u64 gpuSize = m_meshes.gpuDataSize;
    if (gpuSize == 0)
        return kOk;
    const u64 offsets = m_values[kOffsetsOffset];
    // Testing the offset first keeps the subtraction from wrapping, and dividing the remainder
    // avoids a product that could overflow. With a 1,000-byte block and the offset at 900, 100 /
    // 32 leaves room for 3 records.
    if (offsets > gpuSize || meshes > (gpuSize - offsets) / kOffsetsRecordBytes)
        return ZYR_RAISE(kDataError,
                         "Static instances %016llx: the offsets buffer (%llu records at %llu) runs past the GPU block "
                         "of %llu bytes",
                         asset, static_cast<unsigned long long>(meshes), static_cast<unsigned long long>(offsets),
                         static_cast<unsigned long long>(gpuSize));
    const u64 dataOffset = m_values[kDataOffset];
    const u64 dataSize = m_values[kDataSize];
    if (dataOffset > gpuSize || dataSize > gpuSize - dataOffset)
        return ZYR_RAISE(kDataError,
                         "Static instances %016llx: the data buffer (%llu bytes at %llu) runs past the GPU block of "
                         "%llu bytes",
                         asset, static_cast<unsigned long long>(dataSize), static_cast<unsigned long long>(dataOffset),
                         static_cast<unsigned long long>(gpuSize));
    return kOk;
}

ErrCode CGStaticInstanceResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    ErrCode code = Read(streams[kAssetVariantPrimary]);
    if (code == kOk)
        code = Validate();
    void* mapped = nullptr;
    if (code == kOk && m_meshes.gpuDataSize != 0)
        code = streams[kAssetVariantGpu].Map(&mapped, m_meshes.gpuDataSize);
    if (code != kOk)
    {
        m_meshes.Clear();
        m_instanceValues.Clear();
        return code;
    }
    if (m_meshes.gpuDataSize == 0)
        return kOk;
    const u8* base = static_cast<const u8*>(mapped);
    m_buffers.Create(m_meshes, base, 0, "Morph buffer");
    const u64 meshes = m_meshes.meshes.Count();
    if (meshes != 0)
        m_offsetsBuffer.CreateStructuredBuffer(kOffsetsRecordBytes, static_cast<u32>(meshes), 0, 0, 0, 0, 0,
                                               base + m_values[kOffsetsOffset], "Static Instance Offsets Buffer");
    // The vector gets its full size before the loop because CreateRangeView is given the address
    // of an element, and growing the vector could move the elements.
    m_instanceViews.assign(meshes, nullptr);
    for (u64 i = 0; i < meshes; ++i)
        m_offsetsBuffer.CreateRangeView(&m_instanceViews[i], static_cast<u32>(i), 1);
    if (const u32 size = m_values[kDataSize]; size != 0)
        m_dataBuffer.CreateStructuredBuffer(4, size / 4, 0, 0, 0, 0, 0, base + m_values[kDataOffset],
                                            "Static Instance Data Buffer");
    return kOk;
}

u32 CGStaticInstanceResource::GetInstanceFlag(u64 i) const
{
    // Indices past the stored words read as 0. Instance 37 is in word 37 / 32 = 1 at bit 37 % 32 =
    // 5.
    if (i / 32 >= m_instanceFlags.Count())
        return 0;
    return (m_instanceFlags[i / 32].U32(0) >> (i % 32)) & 1u;
}

ErrCode CGStaticInstanceResource::BuildInstanceDraws(const SGStaticInstanceDrawContext& context, u64 first,
                                                     u64 budget, const SStoredRecord<12>* positions,
                                                     u64 positionCount) const
{
    if (!HasInstances() || context.draws == nullptr)
        return kOk;
    const u64 n = m_meshes.meshes.Count();
    // Record i belongs to mesh i, so the draw array has to be empty when the call with first 0
    // appends its n records. Calls with a later first rely on that call having been made.
    if (first == 0)
    {
        context.draws->expand = n;
        const SGDrawRecord empty{};
        if (!context.draws->AppendCopies(&empty, n))
            return ZYR_RAISE(kDataError, "Static instances %016llx: no memory for %llu draw records",
                             static_cast<unsigned long long>(GetAssetSymbol().Value()),
                             static_cast<unsigned long long>(n));
    }
    const StaticInstanceDrawBuilder builder = g_builder.load(std::memory_order_acquire);
    // The budget is compared with i - first because first + budget could wrap for a very large
    // budget. With 100 meshes, first 64 and budget 64, the loop covers 64 to 99.
    for (u64 i = first; i < n && i - first < budget; ++i)
    {
        SGMeshDrawRequest request;
        request.staticInstance = this;
        request.meshIndex = i;
        request.instanceValue = m_instanceValues[i].U32(0);
        request.instanceFlag = GetInstanceFlag(i);
        request.sharedValue = m_values[kSharedValue];
        if (positions != nullptr && i < positionCount)
            std::memcpy(request.position, positions[i].bytes, sizeof request.position);
        request.instanceView = i < m_instanceViews.size() ? m_instanceViews[i] : nullptr;
        request.probeBinding = context.probeBinding != nullptr ? context.probeBinding : context.defaultProbeBinding;
        request.scene = context.scene;
        // Without a builder the record stays as it was appended; the bounds test keeps a too short
        // array from being written past its end.
        if (builder == nullptr || i >= context.draws->Count())
            continue;
        if (const ErrCode code = builder(&(*context.draws)[i], request); code != kOk)
            return code;
    }
    return kOk;
}
} // namespace NZyrEngine
