#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <atomic>

namespace NZyrEngine
{
// Lookup kinds: node kinds of the animation trees.
constexpr u32 kLookupAnimNode = 1;
constexpr u32 kLookupAttachment = 13;
constexpr u32 kLookupJointOffset = 15;
constexpr u32 kLookupAutoLayer = 22;

// One registered value: its key, value and owner (0 for none).
struct SLookupEntry
{
    CSymbol64 key;
    u64 value;
    u64 owner;
};

// A registry in which the evaluators of a tree group find each other's values
// by symbol while they evaluate, possibly on several threads. Each lookup kind
// has a table of fixed buckets (a power of two of them); a key's bucket is the
// low bits of its magnitude (taken in unsigned arithmetic, so the most
// negative key lands in bucket 0). A bucket keeps its entries in the order they
// were added. Every operation holds the object's spin lock. A kind without a
// table adds, removes and finds nothing.
class CEvaluatorLookups
{
public:
    virtual ~CEvaluatorLookups() = default;
    CEvaluatorLookups(const CEvaluatorLookups&) = delete;
    CEvaluatorLookups& operator=(const CEvaluatorLookups&) = delete;

    // Appends {key, value, owner} to key's bucket of kind's table. 0, also for a kind without a table; a code
    // error when the bucket is full (nothing is written).
    virtual ErrCode Add(CSymbol64 key, u64 value, u32 kind, u64 owner);
    // Takes out the first entry of key's bucket whose value is value (the key is not compared); the position
    // looked at: the removed entry's, or the bucket's count when none matched (0 for a kind without a table).
    virtual u32 Remove(CSymbol64 key, u64 value, u32 kind);
    // The value of the newest entry of key (and of owner, unless owner is 0) in kind's table; 0 when none.
    virtual u64 Find(CSymbol64 key, u32 kind, u64 owner);

protected:
    // A table of bucketCount buckets (a power of two) of bucketSize entries.
    struct STable
    {
        u32 kind;
        u32 bucketCount;
        u32 bucketSize;
        SLookupEntry* entries;
        u32* counts;
    };

    CEvaluatorLookups() = default;
    // Points the tables at storage; every entry becomes {empty symbol, 0, 0} and every count 0.
    void SetTables(STable* tables, u32 count);

private:
    STable* TableOf(u32 kind) const;
    static u32 BucketOf(const STable& table, CSymbol64 key);

    STable* m_tables = nullptr;
    u32 m_tableCount = 0;
    mutable std::atomic<u32> m_lock{0};
};

// Lookups of attachment nodes only: 16 buckets of 8.
class CAttachOnlyEvaluatorLookups : public CEvaluatorLookups
{
public:
    CAttachOnlyEvaluatorLookups();

private:
    SLookupEntry m_entries[16 * 8];
    u32 m_counts[16];
    STable m_table[1];
};

// Lookups of a character: attachments 64 buckets of 8, joint offsets 32 of 8, anim nodes 32 of 8, auto layers
// 16 of 10.
class CCharacterEvaluatorLookups : public CEvaluatorLookups
{
public:
    CCharacterEvaluatorLookups();

private:
    SLookupEntry m_attachments[64 * 8];
    u32 m_attachmentCounts[64];
    SLookupEntry m_jointOffsets[32 * 8];
    u32 m_jointOffsetCounts[32];
    SLookupEntry m_animNodes[32 * 8];
    u32 m_animNodeCounts[32];
    SLookupEntry m_autoLayers[16 * 10];
    u32 m_autoLayerCounts[16];
    STable m_tables[4];
};
} // namespace NZyrEngine
