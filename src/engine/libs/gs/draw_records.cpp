/*
 * Builds a draw record, capturing two allocators, the first null when no allocator set exists.
 */
#include "gs/draw_records.h"

#include "memory/allocator_set.h"

namespace NZyrEngine
{
CGDrawPacket::CGDrawPacket()
{
    allocators[0] = GetAllocatorSet() != nullptr ? GetStandardAllocator(1) : nullptr;
    allocators[1] = GetCurrentAllocator();
}
} // namespace NZyrEngine
