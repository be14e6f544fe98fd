/*
 * Decodes the stored records of a physics asset from a stream into descriptor objects. Each
 * descriptor's Read takes its fields in stored order through one mapper, so the stream position is
 * the state they share and a reordered call would shift all fields after it. Scalars are copied
 * out, while arrays end up pointing at the stream's memory or at an aligned copy, so that memory
 * must outlive the descriptors. The first error ends a Read and leaves the fields before it
 * filled.
 */
#include "physics/item_descriptors.h"

#include "containers/error.h"
#include "io/stream.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"

#include <cstdint>
#include <cstring>

namespace NZyrEngine
{
// Builds the value from single bytes, so the result does not depend on the host's byte order: 10
// 02 00 00 (hex) gives 0x210 = 528. On an error *count keeps its old value.
ErrCode CPhAssetMapper::ReadCount(u32* count)
{
    u8 b[4];
    if (const ErrCode code = m_stream->Read(4, b); code != kOk)
        return code;
    *count = static_cast<u32>(b[0]) | (static_cast<u32>(b[1]) << 8) | (static_cast<u32>(b[2]) << 16) |
             (static_cast<u32>(b[3]) << 24);
    return kOk;
}

// Copies the stored bytes without any byte-order conversion, unlike ReadCount.
ErrCode CPhAssetMapper::Read(u64 bytes, void* destination)
{
    return m_stream->Read(bytes, destination);
}

ErrCode CPhAssetMapper::Skip(u64 bytes)
{
    return m_stream->Seek(2, bytes);
}

// Compares only sizes and leaves the stream position alone. 10 records of at least 20 bytes with
// 150 left are refused (200 > 150); an exact fit passes, and so does a count of 0.
ErrCode CPhAssetMapper::CheckCountFits(u32 count, u64 minBytes, const char* what)
{
    const u64 size = m_stream->GetSize();
    const u64 position = m_stream->Tell();
    // A position at or past the end counts as 0 bytes left; the plain subtraction would wrap to a
    // huge value.
    const u64 left = position < size ? size - position : 0;
    // count < 2^32 and minBytes is a record size, so the product fits 64 bits.
    if (static_cast<u64>(count) * minBytes > left)
        return ZYR_RAISE(kDataError, "Physics asset: %u %s need at least %llu bytes, %llu are left", count, what,
                         static_cast<unsigned long long>(static_cast<u64>(count) * minBytes),
                         static_cast<unsigned long long>(left));
    return kOk;
}

ErrCode CPhAssetMapper::Map(u64 count, u64 elementBytes, u64 alignment, void** out)
{
    const u64 size = m_stream->GetSize();
    const u64 position = m_stream->Tell();
    const u64 left = position < size ? size - position : 0;
    u64 bytes = 0;
    // The overflow test comes first because a wrapped product could look small: 2^61 records of 8
    // bytes would wrap to 0 and pass the size test.
    if (__builtin_mul_overflow(count, elementBytes, &bytes) || bytes > left)
        return ZYR_RAISE(kDataError,
                         "Physics asset: %llu records of %llu bytes at offset %llu run past the %llu bytes left",
                         static_cast<unsigned long long>(count), static_cast<unsigned long long>(elementBytes),
                         static_cast<unsigned long long>(position), static_cast<unsigned long long>(left));
    void* mapped = nullptr;
    if (const ErrCode code = m_stream->Map(&mapped, bytes); code != kOk)
        return code;
    // A null pointer is accepted for an empty range, and *out is then null too.
    if (mapped == nullptr && bytes != 0)
        return ZYR_RAISE(kDataError, "Physics asset: the stream cannot lend its memory (map mode is needed)");
    // The test is on the address in memory, not the stream offset: an address ending in 0x14 fails
    // for an alignment of 8 and passes for 4.
    if (reinterpret_cast<uintptr_t>(mapped) % alignment != 0)
    {
        CAllocator* allocator = GetCurrentAllocator();
        void* copy = allocator != nullptr ? allocator->AllocateAligned(alignment, bytes) : nullptr;
        // The block is listed together with its allocator before it is used, so its owner can free
        // it later. If the listing fails, nobody else knows the block and it is freed here.
        if (copy == nullptr || m_copies->Add(SPhAlignedCopy{copy, allocator}) == nullptr)
        {
            if (copy != nullptr)
                allocator->Free(copy);
            return ZYR_RAISE(kCodeError, "Physics asset: no memory to align %llu bytes",
                             static_cast<unsigned long long>(bytes));
        }
        std::memcpy(copy, mapped, bytes);
        mapped = copy;
    }
    *out = mapped;
    return kOk;
}

// An empty list takes only its 4-byte count, so the smallest record is 3 counts and 2 words, 20
// bytes. A stored count of 0 leaves the array as it was, so a reused descriptor needs Clear first.
ErrCode SPhSkeletonDesc::Read(CPhAssetMapper& in)
{
    if (const ErrCode code = in.ReadArray(&joints); code != kOk)
        return code;
    if (const ErrCode code = in.ReadArray(&attachments); code != kOk)
        return code;
    if (const ErrCode code = in.ReadArray(&order); code != kOk)
        return code;
    if (const ErrCode code = in.ReadCount(&kind); code != kOk)
        return code;
    return in.ReadCount(&word);
}

// Leaves kind and word as they are, and does not touch the aligned copies, which the mapper's list
// holds.
void SPhSkeletonDesc::Clear()
{
    joints.Free();
    attachments.Free();
    order.Free();
}

// Takes at least 24 bytes: four words and two counts. The anchor records are plain byte arrays of
// alignment 1, so they are used in place at any address.
ErrCode SPhPinAnchorSet::Read(CPhAssetMapper& in)
{
    for (u32& w : words)
        if (const ErrCode code = in.ReadCount(&w); code != kOk)
            return code;
    if (const ErrCode code = in.ReadArray(&listA); code != kOk)
        return code;
    return in.ReadArray(&listB);
}

// With both anchor sets empty the record is 4 + 4 + 8 + 24 + 24 + 12 + 12 + 4 + 4 = 96 bytes,
// which is kStoredBytesMin.
ErrCode SPhPinDesc::Read(CPhAssetMapper& in)
{
    if (const ErrCode code = in.Read(4, &word); code != kOk)
        return code;
    if (const ErrCode code = in.Read(4, &value); code != kOk)
        return code;
    if (const ErrCode code = in.Read(8, &symbol); code != kOk)
        return code;
    if (const ErrCode code = anchorsA.Read(in); code != kOk)
        return code;
    if (const ErrCode code = anchorsB.Read(in); code != kOk)
        return code;
    if (const ErrCode code = in.Read(12, &vectorA); code != kOk)
        return code;
    if (const ErrCode code = in.Read(12, &vectorB); code != kOk)
        return code;
    if (const ErrCode code = in.Read(4, &wordA); code != kOk)
        return code;
    return in.Read(4, &wordB);
}

void SPhPinDesc::Clear()
{
    anchorsA.listA.Free();
    anchorsA.listB.Free();
    anchorsB.listA.Free();
    anchorsB.listB.Free();
}

ErrCode SPhCompoundDesc::Read(CPhAssetMapper& in)
{
    if (const ErrCode code = in.Read(8, &value); code != kOk)
        return code;
    if (const ErrCode code = in.Read(8, &material); code != kOk)
        return code;
    // The twelve 4-byte fields from flags to word, in declaration order.
    u8 fields[48];
    if (const ErrCode code = in.Read(sizeof(fields), fields); code != kOk)
        return code;
    // The order here is the stored layout: entry 4, stiffness, comes from bytes 16 to 19. Copying
    // with memcpy serves the u32 and f32 targets alike.
    void* const targets[12] = {&flags,    &minLiveFraction, &connectDistance, &breakThreshold, &stiffness, &level,
                               &strength, &damageThreshold, &damageLimit,     &parentBody,     &rootBody,  &word};
    for (u32 i = 0; i < 12; ++i)
        std::memcpy(targets[i], fields + 4 * i, 4);
    // These elements are 2 bytes each, so an odd count leaves what follows off a 4-byte boundary;
    // ReadCount works at any offset.
    if (const ErrCode code = in.ReadArray(&bodies); code != kOk)
        return code;
    if (const ErrCode code = in.ReadArray(&children); code != kOk)
        return code;
    if (const ErrCode code = in.ReadArray(&weldMembers); code != kOk)
        return code;
    return in.ReadArray(&welds);
}

// Repeats the member initialisers of the declaration, so a default changed in one place must be
// changed in both.
void SPhCompoundDesc::SetDefaults()
{
    value = CSymbol64();
    material = CSymbol64();
    flags = kDefaultFlags;
    minLiveFraction = 0.0f;
    connectDistance = 0.01f;
    breakThreshold = 1.0f;
    stiffness = 1.0f;
    level = 0.0f;
    strength = 1.0f;
    damageThreshold = 0.999999f;
    damageLimit = 1.0f;
    parentBody = kPhDescNone;
    rootBody = kPhDescNone;
    word = kPhDescNone;
    bodies.Free();
    children.Free();
    weldMembers.Free();
    welds.Free();
}

void SPhForceFieldParams::SetDefaults()
{
    // Has to come first, as it would wipe the values set below; whatever is not set there stays 0.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    values32[1] = 2.0f;
    values32[2] = 0.034f;
    values60[0] = 0.05f;
    values60[1] = 1.5f;
    values60[2] = 1.2f;
    // 14 is 8 + 4 + 2, so neither kFlagJointA nor kFlagJointB is set.
    flags = 14;
}
} // namespace NZyrEngine
