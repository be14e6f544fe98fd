#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// The budget of FlushDeferredDeletes that sets no time limit.
constexpr u64 kDeferredDeleteNoLimit = ~0ull;

// Destroys the presences queued by DeferDelete, oldest first, each with its own captured allocator current, and
// frees their memory through that allocator. Presences that a destructor queues during the call are destroyed by
// the same call. After each deletion the time since the start, in whole microseconds, is compared with
// budgetMicroseconds and the call stops once it is larger; at least one queued presence is destroyed per call.
// Other threads may queue presences meanwhile.
void FlushDeferredDeletes(u64 budgetMicroseconds);
} // namespace NZyrEngine
