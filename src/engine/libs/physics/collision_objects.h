#pragma once

#include "base/types.h"
#include "containers/array.h"

namespace NZyrEngine
{
// The collision objects a zone owns: its pair sets, the two pipelines of
// broad, mid and narrow phase, and the contact cache. They hold what the zone
// makes and clears of them; the collision code fills them in.

// A set of item pairs with 65,536 hash buckets.
struct CPhPairSet
{
    static constexpr u32 kBuckets = 65536;
    static constexpr u16 kNone = 0xFFFF;

    CArray<u16> buckets{32};
    u16 freeHead = kNone;
    i16 freeCount = 0;

    // No pairs; 65,536 empty buckets. False when the buckets cannot be had.
    bool Clear()
    {
        freeHead = kNone;
        freeCount = 0;
        buckets.Clear();
        return buckets.AppendCopies(&kNone, kBuckets);
    }
    // Gives the buckets back.
    void Release() { buckets.Free(); }
};

// The broad phase of a collision pipeline.
struct CPhBroadPhase
{
};

// The mid phase of a collision pipeline, over its broad phase.
struct CPhMidPhase
{
    explicit CPhMidPhase(CPhBroadPhase* broad) : broadPhase(broad) {}
    CPhBroadPhase* broadPhase;
};

// The narrow phase of a collision pipeline, over its broad and mid phase.
struct CPhNarrowPhase
{
    CPhNarrowPhase(CPhBroadPhase* broad, CPhMidPhase* mid) : broadPhase(broad), midPhase(mid) {}
    CPhBroadPhase* broadPhase;
    CPhMidPhase* midPhase;
};

// One collision pipeline: broad, mid and narrow phase, made in that order.
struct SPhPipeline
{
    CPhBroadPhase* broad = nullptr;
    CPhMidPhase* mid = nullptr;
    CPhNarrowPhase* narrow = nullptr;
};

// The contacts kept from one frame to the next.
struct CPhContactCache
{
    u64 entries = 0;
    // Forgets every kept contact.
    void Reset() { entries = 0; }
};
} // namespace NZyrEngine
