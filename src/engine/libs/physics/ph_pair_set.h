#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "nodes/physics_node_link.h"

#include <atomic>

namespace NZyrEngine
{
// One pair of a pair set: two item handles (the lower pool index first), a kind (a cluster of a fixed clustered
// body, or -1 for the whole item), a reference count and a margin (units).
struct SPhPairEntry
{
    SPhItemHandle a;
    SPhItemHandle b;
    i32 kind = -1;
    u32 refCount = 0;
    f32 margin = 0.0f;
    // Next entry of the bucket chain or of the free list (kNone ends both).
    u16 next = 0xFFFF;
    u16 live = 0;
};

// A set of item pairs hashed into 65,536 buckets of chained u16 entries. An
// entry is found by both handles (index and serial) and its kind; the pair is
// always kept with the lower pool index first. Freed entries are kept on a
// free list and reused. The set holds at most 65,535 entries; AddPair refuses
// more. Every change and lookup runs under the set's spin lock (compare-
// exchange 0 -> 1, released by storing 0): the *Locked operations take it
// themselves, the rest expect the caller to hold it (Lock/Unlock).
class CPhPairSet
{
public:
    static constexpr u32 kBuckets = 65536;
    static constexpr u16 kNone = 0xFFFF;

    CPhPairSet() = default;
    CPhPairSet(const CPhPairSet&) = delete;
    CPhPairSet& operator=(const CPhPairSet&) = delete;

    // No pairs; 65,536 empty buckets. False when the buckets cannot be had.
    bool Clear();
    // Gives the buckets and entries back.
    void Release();

    void Lock();
    void Unlock() { spin.store(0, std::memory_order_release); }

    // The entry of the pair (either order) with kind (-1 matches the whole-item entry only); kNone when absent.
    // The caller holds the lock.
    u16 FindPair(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind) const;
    // Adds the pair or, when present, counts one more reference; false when the set is full or has no buckets.
    // The caller holds the lock.
    bool AddPair(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind, f32 margin);
    // Drops one reference of the pair; the entry goes with its last. False when absent. The caller holds the lock.
    bool RemovePair(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind);
    // Removes entry index whatever its count. The caller holds the lock.
    void RemoveEntry(u16 index);

    // The same under the set's own lock.
    bool ContainsLocked(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind);
    bool AddPairLocked(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind, f32 margin);
    bool RemovePairLocked(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind);

    // Entry slots in use or free (walk them with IsLive); the entry of slot i.
    u32 GetSlotCount() const { return static_cast<u32>(entries.Count()); }
    bool IsLive(u32 i) const { return i < entries.Count() && entries[i].live != 0; }
    const SPhPairEntry& GetEntry(u32 i) const { return entries[i]; }
    // Buckets (65,536 after Clear, 0 before or after Release).
    u64 GetBucketCount() const { return buckets.Count(); }
    // Live pairs.
    u32 GetLiveCount() const { return liveCount; }

private:
    static u32 Bucket(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind);
    static void Order(const SPhItemHandle** a, const SPhItemHandle** b);

    CArray<u16> buckets{32};
    CArray<SPhPairEntry> entries{32};
    u16 freeHead = kNone;
    u32 liveCount = 0;
    std::atomic<u32> spin{0};
};
} // namespace NZyrEngine
