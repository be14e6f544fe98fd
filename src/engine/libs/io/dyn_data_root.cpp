/*
 * Builds and reads in place a block whose parts are found by byte distances: header and table are
 * measured from the root, each record from its own table slot. HasElement makes the tests for
 * GetElement, which then repeats the address steps without them. Neither knows where the data
 * ends; CheckBounds walks the same path with that limit in hand.
 */
#include "io/dyn_data_root.h"

#include "containers/error.h"
#include "io/dyn_registry.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr i64 kSlotBytes = 8;
constexpr i64 kHeaderBytes = 4;
constexpr i64 kRecordHeadBytes = 8;

// Reads a value that the data may hold at any alignment.
template <class T> T ReadAt(const u8* address)
{
    // Copying the bytes avoids a load through a misaligned pointer, which the language leaves
    // undefined.
    T value;
    std::memcpy(&value, address, sizeof(T));
    return value;
}

template <class T> void WriteAt(u8* address, T value)
{
    std::memcpy(address, &value, sizeof(T));
}
} // namespace

void CDynDataRoot::Init(void* unused, i64 distance)
{
    (void)unused;
    u8* root = reinterpret_cast<u8*>(this);
    WriteAt<i64>(root, distance);
    // An empty root has no header, so nothing more is written and no position is recorded.
    if (distance == 0)
        return;
    u8* header = root + distance;
    WriteAt<u16>(header, 0);
    // The table distance equals the header distance, so the table would begin on the header
    // itself; count 0 keeps its slots from being read.
    WriteAt<u16>(header + 2, static_cast<u16>(distance));
    SSelectorEnvData* env = GetSelectorEnv();
    if (env != nullptr && env->target != nullptr)
    {
        // Only the low 32 bits of the address count and the subtraction wraps, so a root below the
        // base gives a negative offset: 0x1000 with base 0x1010 records -16.
        const u32 address = static_cast<u32>(reinterpret_cast<uintptr_t>(root));
        env->target->offsets.Add(static_cast<i32>(address - env->target->base));
    }
}

void* CDynDataRoot::GetElement(u64 index, CSymbol64 elementType)
{
    (void)elementType;
    if (HasElement(index) == 0)
        return nullptr;
    u8* root = reinterpret_cast<u8*>(this);
    const u8* header = root + ReadAt<i64>(root);
    // With table distance 12, index 2 has its slot at root + 28; a slot value of 40 then puts the
    // record at root + 68 and the payload at root + 76.
    u8* slot = root + ReadAt<u16>(header + 2) + index * kSlotBytes;
    return slot + ReadAt<i64>(slot) + kRecordHeadBytes;
}

int CDynDataRoot::HasElement(u64 index) const
{
    const u8* root = reinterpret_cast<const u8*>(this);
    const i64 distance = ReadAt<i64>(root);
    // Distance 0 would make the root its own header and its distance bytes a count, so it is ruled
    // out first.
    if (distance == 0)
        return 0;
    const u8* header = root + distance;
    if (index >= ReadAt<u16>(header))
        return 0;
    const u8* slot = root + ReadAt<u16>(header + 2) + index * kSlotBytes;
    return ReadAt<i64>(slot) != 0 ? 1 : 0;
}

ErrCode CDynDataRoot::CheckBounds(const void* data, u64 size) const
{
    const auto base = reinterpret_cast<uintptr_t>(data);
    const auto address = reinterpret_cast<uintptr_t>(this);
    // Positions are taken relative to the data in 128 bits, so that no distance can wrap around.
    using Position = __int128;
    const Position end = size;
    const Position root = static_cast<Position>(address) - static_cast<Position>(base);
    // Each test comes before the read it covers: the root before its distance, the header before
    // its count, the table before its slots.
    if (root < 0 || root + kSlotBytes > end)
        return ZYR_RAISE(kDataError, "Dyn data root: the root lies outside its %llu bytes of data",
                         static_cast<unsigned long long>(size));
    const u8* rootBytes = reinterpret_cast<const u8*>(this);
    const i64 distance = ReadAt<i64>(rootBytes);
    if (distance == 0)
        return kOk;
    const Position header = root + distance;
    if (header < 0 || header + kHeaderBytes > end)
        return ZYR_RAISE(kDataError, "Dyn data root: the header at distance %lld lies outside the data",
                         static_cast<long long>(distance));
    const u16 count = ReadAt<u16>(rootBytes + distance);
    const u16 tableDistance = ReadAt<u16>(rootBytes + distance + 2);
    const Position table = root + tableDistance;
    // Root is not negative and the table distance is unsigned, so only the far end can fail. For a
    // root at 0, 3 elements at distance 12 need 36 bytes.
    if (table + static_cast<Position>(count) * kSlotBytes > end)
        return ZYR_RAISE(kDataError, "Dyn data root: the table of %u elements at distance %u runs past the data",
                         static_cast<unsigned>(count), static_cast<unsigned>(tableDistance));
    for (u32 i = 0; i < count; ++i)
    {
        const Position slot = table + static_cast<Position>(i) * kSlotBytes;
        const i64 value = ReadAt<i64>(rootBytes + tableDistance + static_cast<u64>(i) * kSlotBytes);
        if (value == 0)
            continue;
        // The slot value is signed, so a record may lie before its slot; both ends need the test.
        const Position record = slot + value;
        if (record < 0 || record + kRecordHeadBytes > end)
            return ZYR_RAISE(kDataError, "Dyn data root: element %u at distance %lld lies outside the data", i,
                             static_cast<long long>(value));
    }
    return kOk;
}
} // namespace NZyrEngine
