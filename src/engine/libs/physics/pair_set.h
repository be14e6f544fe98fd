#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "physics/ph_item.h"

#include <atomic>

namespace NZyrEngine
{
// One pair of a CPhPairSet: the two items (the smaller pool index first), the value given by the first add, the
// chain link (bucket chain while live, free list while free), the reference count and the kind.
struct SPhPairEntry
{
    SPhItemHandle itemA;
    SPhItemHandle itemB;
    f32 value;
    u16 next;
    u16 references;
    u16 kind;
};

// A thread-safe, reference-counted set of unordered item pairs, each tagged
// with a 16-bit kind and carrying one value. Pairs are stored with the smaller
// pool index first (equal indices keep the caller's order) and found through
// 65,536 bucket heads; entry slots are 16 bits wide, so at most 65,535 are
// live (index 0xFFFF ends chains). Two handles match when kind symbol, pool
// index and serial agree (the zone is not compared). Removed slots go to a
// free list (the last slot shrinks the table instead) and are reused last
// freed first. Every operation but Reset and Release takes the spin lock. Reset
// keeps the entry storage (Release gives it back).
//
// Limits: an add beyond 65,535 live slots is refused with an error record and
// changes nothing; a reference count saturates at 65,535 (further adds of the
// pair are counted no more, so the pair then outlives its adds).
class CPhPairSet
{
public:
    static constexpr u32 kBuckets = 65536;
    static constexpr u16 kNone = 0xFFFF;
    static constexpr u32 kMaxSlots = 0xFFFF;

    CPhPairSet() = default;
    CPhPairSet(const CPhPairSet&) = delete;
    CPhPairSet& operator=(const CPhPairSet&) = delete;

    // Adds (a, b, kind) with value, or counts one more reference of a present pair (its value kept); an error
    // (nothing changed) when the table is full or cannot grow.
    ErrCode AddPair(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind, f32 value);
    // Drops one reference of (a, b, kind); the pair goes with its last one. Nothing for an absent pair.
    void RemovePair(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind);
    // True when (a, b, kind) is present; an empty set answers without taking the lock.
    bool HasPair(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind);
    // The slot of (a, b, kind) with a and b already in stored order, or kNone; the caller holds the lock.
    u16 FindPair(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind) const;
    // Empties the set: no entries, 65,536 empty buckets; false when the buckets cannot be had. No concurrent use.
    bool Reset();
    // Gives both arrays' storage back. No concurrent use.
    void Release();

    // Takes and releases the spin lock (for callers that look up several pairs in a row with FindPair).
    void Lock();
    void Unlock();

    // The bucket of a stored-order pair.
    static u16 Bucket(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind);
    // Puts a and b into stored order (b first when its pool index is smaller).
    static void Normalise(const SPhItemHandle** a, const SPhItemHandle** b);

    // The entry table (its count is the high-water mark of slots), the buckets and the free list.
    const CArray<SPhPairEntry>& GetEntries() const { return m_entries; }
    const CArray<u16>& GetBuckets() const { return m_buckets; }
    u16 GetFreeHead() const { return m_freeHead; }
    i16 GetFreeCount() const { return m_freeCount; }

private:
    u16 m_freeHead = kNone;
    i16 m_freeCount = 0;
    CArray<SPhPairEntry> m_entries{512};
    CArray<u16> m_buckets{32};
    std::atomic<i32> m_lock{0};
    // Live pairs, kept under the lock and read without it, so that a lookup in an empty set takes no lock.
    std::atomic<u32> m_live{0};
};
} // namespace NZyrEngine
