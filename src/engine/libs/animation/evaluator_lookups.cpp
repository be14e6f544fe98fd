/*
 * Keeps registered values in fixed buckets, in arrays that the concrete classes hold as members. A
 * constructor describes its arrays as tables and hands them to SetTables, which must happen before
 * a lookup can reach them. Add, Remove and Find then follow one path: take the lock, choose the
 * table by kind, choose the bucket from the key, and work on the first counts[bucket] entries of
 * that bucket.
 */
#include "animation/evaluator_lookups.h"

#include "base/spin_word.h"
#include "containers/error.h"

namespace NZyrEngine
{
void CEvaluatorLookups::SetTables(STable* tables, u32 count)
{
    m_tables = tables;
    m_tableCount = count;
    for (u32 t = 0; t < count; ++t)
    {
        const STable& table = tables[t];
        // Buckets lie one after another in a single array, so bucket b starts at entry b *
        // bucketSize.
        for (u64 i = 0; i < u64{table.bucketCount} * table.bucketSize; ++i)
            table.entries[i] = SLookupEntry{CSymbol64(), 0, 0};
        for (u32 b = 0; b < table.bucketCount; ++b)
            table.counts[b] = 0;
    }
}

CEvaluatorLookups::STable* CEvaluatorLookups::TableOf(u32 kind) const
{
    for (u32 t = 0; t < m_tableCount; ++t)
        if (m_tables[t].kind == kind)
            return &m_tables[t];
    return nullptr;
}

u32 CEvaluatorLookups::BucketOf(const STable& table, CSymbol64 key)
{
    const u64 raw = key.Value();
    // A key and its negative share a bucket: with 16 buckets, 18 and -18 both give 18 & 15 = 2.
    // The mask covers the whole table only when bucketCount is a power of two.
    const u64 magnitude = static_cast<i64>(raw) < 0 ? u64{0} - raw : raw;
    return static_cast<u32>(magnitude & (table.bucketCount - 1));
}

ErrCode CEvaluatorLookups::Add(CSymbol64 key, u64 value, u32 kind, u64 owner)
{
    CSpinWordGuard guard(m_lock);
    STable* table = TableOf(kind);
    if (table == nullptr)
        return 0;
    const u32 bucket = BucketOf(*table, key);
    u32& count = table->counts[bucket];
    if (count >= table->bucketSize)
        return ZYR_RAISE(kCodeError, "Evaluator lookups: bucket %u of kind %u is full (%u entries)", bucket, kind,
                         table->bucketSize);
    table->entries[u64{bucket} * table->bucketSize + count] = SLookupEntry{key, value, owner};
    ++count;
    return 0;
}

u32 CEvaluatorLookups::Remove(CSymbol64 key, u64 value, u32 kind)
{
    CSpinWordGuard guard(m_lock);
    STable* table = TableOf(kind);
    if (table == nullptr)
        return 0;
    const u32 bucket = BucketOf(*table, key);
    u32& count = table->counts[bucket];
    SLookupEntry* entries = table->entries + u64{bucket} * table->bucketSize;
    u32 i = 0;
    while (i < count && entries[i].value != value)
        ++i;
    if (i == count)
        return i;
    // Shifting the later entries down, not moving the last one into the gap, keeps the order of
    // insertion that Find relies on.
    for (u32 k = i + 1; k < count; ++k)
        entries[k - 1] = entries[k];
    entries[count - 1] = SLookupEntry{CSymbol64(), 0, 0};
    --count;
    return i;
}

u64 CEvaluatorLookups::Find(CSymbol64 key, u32 kind, u64 owner)
{
    CSpinWordGuard guard(m_lock);
    STable* table = TableOf(kind);
    if (table == nullptr)
        return 0;
    const u32 bucket = BucketOf(*table, key);
    const SLookupEntry* entries = table->entries + u64{bucket} * table->bucketSize;
    // Walks from the newest entry to the oldest; with a count of 0 the test fails before an entry
    // is read.
    for (u32 i = table->counts[bucket]; i-- > 0;)
        if (entries[i].key == key && (owner == 0 || entries[i].owner == owner))
            return entries[i].value;
    return 0;
}

CAttachOnlyEvaluatorLookups::CAttachOnlyEvaluatorLookups()
{
    // The two sizes must agree with the array bounds, since SetTables clears 16 * 8 entries and 16
    // counts through these pointers.
    m_table[0] = STable{kLookupAttachment, 16, 8, m_entries, m_counts};
    SetTables(m_table, 1);
}

CCharacterEvaluatorLookups::CCharacterEvaluatorLookups()
{
    m_tables[0] = STable{kLookupAttachment, 64, 8, m_attachments, m_attachmentCounts};
    m_tables[1] = STable{kLookupJointOffset, 32, 8, m_jointOffsets, m_jointOffsetCounts};
    m_tables[2] = STable{kLookupAnimNode, 32, 8, m_animNodes, m_animNodeCounts};
    m_tables[3] = STable{kLookupAutoLayer, 16, 10, m_autoLayers, m_autoLayerCounts};
    SetTables(m_tables, 4);
}
} // namespace NZyrEngine
