#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CRandom;
class CRingBuffer;
class CStackAllocator;

// Per-thread objects published in thread-local slots that the host and its
// plug-in modules share by class symbol ("CRandom", "CRingBuffer",
// "CStackAllocator"). Every publication counts the calling thread as one more
// user of the slot; every release drops one use, and the last one frees the
// slot and unregisters it, so that a later publication allocates a new one.

// The calling thread's ring buffer, null when it has none.
CRingBuffer* GetThreadRingBuffer();

// Makes random (may be null) the calling thread's generator; false when no slot can be had.
bool PublishThreadRandom(CRandom* random);
// Makes ring (may be null) the calling thread's ring buffer; false when no slot can be had.
bool PublishThreadRingBuffer(CRingBuffer* ring);
// Makes stack (may be null) the calling thread's stack allocator through PublishThreadStackAllocator and counts
// the thread as a user of the slot; false when no slot can be had.
bool PublishThreadStackAllocatorCounted(CStackAllocator* stack);

// Destroys the calling thread's generator and frees it with the default allocator, empties the thread's slot and
// drops one use of the slot; nothing when the slot does not exist.
void ReleaseThreadRandom();
// As ReleaseThreadRandom, for the ring buffer (whose memory the destructor returns).
void ReleaseThreadRingBuffer();
// As ReleaseThreadRandom, for the stack allocator (its owner frees the managed block first).
void ReleaseThreadStackAllocator();
} // namespace NZyrEngine
