#pragma once

#include "memory/stack_allocator.h"

namespace NZyrEngine
{
// Makes allocator the calling thread's stack allocator through the per-thread slot that the host and its
// plug-in modules share under the symbol CStackAllocator: adopts the slot another module published, or
// publishes this module's. False when no slot can be had.
bool PublishThreadStackAllocator(CStackAllocator* allocator);
} // namespace NZyrEngine
