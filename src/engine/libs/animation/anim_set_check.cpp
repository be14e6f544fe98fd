/*
 * Walks the tables of one animation clip and returns a data error for the first fault it finds,
 * such as a range, index or byte offset that points outside what it refers to. CheckAnimClip
 * builds a checker on the stack and calls Run, which goes from rigs to usage groups to channel
 * slots to channel records, then into the keys, frame data or quantised streams of the clip's
 * encoding. The order matters, because later stages index with values that earlier ones have
 * bounded. The clip is read and never written; its frame count, frame size and encoding are loaded
 * once and shared by the stages.
 */
#include "animation/anim_set_check.h"

#include "animation/anim_set_format.h"
#include "containers/array.h"
#include "containers/error.h"

#include <cstdarg>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// The tables of one clip as the checks read them.
class CClipChecker
{
public:
    // Keeps the pointers as passed, so the clip's bytes and both name strings must stay valid
    // until Run has returned.
    CClipChecker(const u8* clip, const char* setName, const char* listName, u64 clipIndex)
        : m_clip(clip), m_setName(setName), m_listName(listName), m_clipIndex(clipIndex)
    {
        m_frameCount = LoadAt<u32>(clip, kClipFrameCount);
        m_frameSize = LoadAt<u32>(clip, kClipFrameSize);
        const u32 flags = LoadAt<u32>(clip, kClipFlags);
        m_curves = (flags & kClipCurves) != 0;
        // Curves win when both flag bits are set, and a clip with neither bit counts as raw, so
        // exactly one encoding steers TableCount and Run.
        m_quantised = !m_curves && (flags & kClipQuantised) != 0;
    }

    // The first failing stage ends the run and its code is returned. CheckRigsAndGroups has to
    // come first, because CheckChannelIndexes uses the rig and group ranges as array positions
    // without testing them again.
    ErrCode Run()
    {
        ErrCode code = CheckRigsAndGroups();
        if (code == kOk)
            code = CheckChannelIndexes();
        if (code == kOk)
            code = m_curves ? CheckCurveChannels() : (m_quantised ? CheckQuantisedChannels() : CheckRawChannels());
        // Symbols have one record table whatever the encoding, so this stage follows all three
        // branches. The final 8 has no effect here: CheckRawRecords sets the symbol size from the
        // field.
        if (code == kOk)
            code = CheckRawRecords(kClipSymbolChannels, kRawSymbolBytes, "symbol", 8);
        return code;
    }

private:
    u64 Count(u64 field) const { return ArrayCount(m_clip + field); }
    const u8* Data(u64 field) const { return ArrayData(m_clip + field); }

    // A data error naming the set, the clip and the fault.
    ErrCode Fail(const char* format, ...) const
    {
        // vsnprintf cuts a longer text to 159 characters plus the terminator, so a long message
        // loses its tail and does not overrun the buffer.
        char fault[160];
        va_list args;
        va_start(args, format);
        std::vsnprintf(fault, sizeof(fault), format, args);
        va_end(args);
        return ZYR_RAISE(kDataError, "Animation set %s: clip %llu of %s: %s", m_setName,
                         static_cast<unsigned long long>(m_clipIndex), m_listName, fault);
    }

    // The record table of channel type type in the clip's encoding, as (field, element bytes).
    u64 TableCount(u32 type) const
    {
        // Symbols leave before the lookups because the tables below have no fourth entry. The
        // other types are used directly as positions, so their values must be 0, 1 and 2 in the
        // order real, transform, transformnu.
        if (type == kChannelSymbol)
            return Count(kClipSymbolChannels);
        // A curve clip keeps both transform kinds in one table, so the same count bounds both
        // types.
        static constexpr u64 kCurveTables[] = {kClipChannels, kClipTransforms, kClipTransforms};
        static constexpr u64 kQuantTables[] = {kClipQReals, kClipQTransforms, kClipQNUTransforms};
        static constexpr u64 kRawTables[] = {kClipRealChannels, kClipTransformChannels, kClipTransformNUChannels};
        return Count(m_curves ? kCurveTables[type] : (m_quantised ? kQuantTables[type] : kRawTables[type]));
    }

    ErrCode CheckRigsAndGroups() const
    {
        const u64 groups = Count(kClipUsageGroups);
        for (u64 r = 0; r < Count(kClipRigs); ++r)
        {
            const u8* rig = Data(kClipRigs) + r * kRigBytes;
            for (u32 t = 0; t < kChannelTypeCount; ++t)
            {
                // Both values are 32-bit in the file and widened here, so their sum cannot wrap.
                // With 10 groups, first 7 and count 3 pass, while count 4 gives 11 and fails; an
                // empty range may start at 10.
                const u64 first = LoadAt<u32>(rig, kRigFirst + 4 * t);
                const u64 count = LoadAt<u32>(rig, kRigCount + 4 * t);
                if (first + count > groups)
                    return Fail("rig %llu type %u names usage groups %llu..%llu of %llu",
                                static_cast<unsigned long long>(r), t, first, first + count,
                                static_cast<unsigned long long>(groups));
            }
        }
        const u64 slots = Count(kClipChnlIndices);
        for (u64 g = 0; g < groups; ++g)
        {
            const u8* group = Data(kClipUsageGroups) + g * kUsageGroupBytes;
            const u64 first = LoadAt<u32>(group, 0);
            const u64 count = LoadAt<u32>(group, 4);
            const u32 usage = LoadAt<u32>(group, 8);
            if (first + count > slots)
                return Fail("usage group %llu names channel slots %llu..%llu of %llu", static_cast<unsigned long long>(g),
                            first, first + count, static_cast<unsigned long long>(slots));
            if (usage >= kUsageCount)
                return Fail("usage group %llu has usage %u", static_cast<unsigned long long>(g), usage);
        }
        return kOk;
    }

    // Every channel index that a rig reads as type t lies inside the type's table. The ranges that rigs name are
    // marked with difference counts, first over the groups, then over the slots, so the cost stays linear.
    ErrCode CheckChannelIndexes() const
    {
        const u64 groups = Count(kClipUsageGroups);
        const u64 slots = Count(kClipChnlIndices);
        CArray<i64> groupMarks(1);
        CArray<i64> slotMarks(1);
        // The extra element takes the closing mark of a range that ends exactly at the table's
        // end, where first + count equals the number of groups or slots.
        if (!groupMarks.Reset(groups + 1) || !slotMarks.Reset(slots + 1))
            return Fail("no memory for the channel index check");
        for (u32 t = 0; t < kChannelTypeCount; ++t)
        {
            // Marks are cleared for each type, because what is left from the previous type would
            // test slots against the wrong record table.
            for (u64 i = 0; i <= groups; ++i)
                groupMarks[i] = 0;
            for (u64 i = 0; i <= slots; ++i)
                slotMarks[i] = 0;
            for (u64 r = 0; r < Count(kClipRigs); ++r)
            {
                const u8* rig = Data(kClipRigs) + r * kRigBytes;
                const u64 first = LoadAt<u32>(rig, kRigFirst + 4 * t);
                const u64 count = LoadAt<u32>(rig, kRigCount + 4 * t);
                // A range with first 2 and count 3 puts +1 at 2 and -1 at 5, so the running sum
                // below is 1 for groups 2, 3 and 4. Overlapping ranges add up, and an empty range
                // cancels itself at one position.
                groupMarks[first] += 1;
                groupMarks[first + count] -= 1;
            }
            i64 running = 0;
            for (u64 g = 0; g < groups; ++g)
            {
                running += groupMarks[g];
                // A group that no rig names for this type contributes no slots. A group named by
                // several rigs is still marked once, which is enough because the slot pass only
                // asks whether its sum is zero.
                if (running == 0)
                    continue;
                const u8* group = Data(kClipUsageGroups) + g * kUsageGroupBytes;
                const u64 first = LoadAt<u32>(group, 0);
                slotMarks[first] += 1;
                slotMarks[first + LoadAt<u32>(group, 4)] -= 1;
            }
            const u64 table = TableCount(t);
            running = 0;
            for (u64 s = 0; s < slots; ++s)
            {
                // Slots outside the marked ranges are not tested for this type. Among marked ones,
                // kUnanimatedSlot is exempt from the bound; with 12 records, index 11 passes and
                // 12 fails.
                running += slotMarks[s];
                const u16 index = LoadAt<u16>(Data(kClipChnlIndices) + 2 * s);
                if (running != 0 && index != kUnanimatedSlot && index >= table)
                    return Fail("channel slot %llu names record %u of %llu of type %u",
                                static_cast<unsigned long long>(s), index, static_cast<unsigned long long>(table), t);
            }
        }
        return kOk;
    }

    // Marks where key times step down, as prefix counts, for the key table at field.
    bool CountDescents(u64 field, u64 keyBytes, CArray<u32>* descents) const
    {
        // One pass here lets CheckCurve test a key range with a single subtraction, however many
        // curves share the keys. Times 0, 5, 3, 9 give the counts 0, 0, 1, 1, 1.
        const u64 keys = Count(field);
        if (!descents->Reset(keys + 1))
            return false;
        (*descents)[0] = 0;
        for (u64 k = 0; k < keys; ++k)
        {
            // The time is the last two bytes of a key, hence the offset keyBytes - 2. The last key
            // has no successor, and testing k + 1 first keeps the read inside the table.
            const bool down = k + 1 < keys && LoadAt<u16>(Data(field) + (k + 1) * keyBytes, keyBytes - 2) <
                                                  LoadAt<u16>(Data(field) + k * keyBytes, keyBytes - 2);
            (*descents)[k + 1] = (*descents)[k] + (down ? 1 : 0);
        }
        return true;
    }

    // Curve index is a key range of one key or more, inside its key table, with non-decreasing times. The
    // length in keys goes to *keyCount.
    ErrCode CheckCurve(u64 index, bool keys16, u64* keyCount) const
    {
        if (index >= Count(kClipVReals))
            return Fail("curve %llu of %llu", static_cast<unsigned long long>(index),
                        static_cast<unsigned long long>(Count(kClipVReals)));
        const u64 start = LoadAt<u32>(Data(kClipVReals) + index * kKeyRangeBytes);
        const u64 count = LoadAt<u32>(Data(kClipVReals) + index * kKeyRangeBytes, 4);
        // start + count is computed in 64 bits from 32-bit values and cannot wrap. An empty curve
        // is refused as well, which keeps start + count - 1 from falling below start in the lookup
        // that follows.
        const u64 keys = Count(keys16 ? kClipKeys16 : kClipKeys32);
        if (count == 0 || start + count > keys)
            return Fail("curve %llu has keys %llu..%llu of %llu", static_cast<unsigned long long>(index), start,
                        start + count, static_cast<unsigned long long>(keys));
        // The end position is start + count - 1, so a step down into the next curve's first key is
        // not held against this one. For times 0, 5, 3, 9, keys 0 and 1 give 0 - 0 and pass; keys
        // 0 to 2 give 1 - 0 and fail.
        const CArray<u32>& descents = keys16 ? m_descents16 : m_descents32;
        // descents[i] counts the steps down between keys k and k + 1 for k < i.
        if (descents[start + count - 1] - descents[start] != 0)
            return Fail("curve %llu has key times out of order", static_cast<unsigned long long>(index));
        *keyCount = count;
        return kOk;
    }

    // Component index of a transform source: a constant inside constreals, else a curve.
    ErrCode CheckComponent(u64 index, bool constant, bool keys16, u64* keyCount) const
    {
        // A constant leaves *keyCount as it was, so callers must not use the length after a
        // constant component.
        if (constant)
        {
            if (index >= Count(kClipConstReals))
                return Fail("constant %llu of %llu", static_cast<unsigned long long>(index),
                            static_cast<unsigned long long>(Count(kClipConstReals)));
            return kOk;
        }
        return CheckCurve(index, keys16, keyCount);
    }

    ErrCode CheckCurveChannels()
    {
        // Both prefix tables must be filled before the first CheckCurve call, since each channel's
        // own flag decides which of the two is consulted.
        if (!CountDescents(kClipKeys16, kKey16Bytes, &m_descents16) ||
            !CountDescents(kClipKeys32, kKey32Bytes, &m_descents32))
            return Fail("no memory for the curve check");
        u64 keys = 0;
        for (u64 c = 0; c < Count(kClipChannels); ++c)
        {
            const u8* channel = Data(kClipChannels) + c * kCurveChannelBytes;
            const u32 flags = LoadAt<u32>(channel);
            if (const ErrCode code = CheckComponent(LoadAt<u16>(channel, 4), (flags & kCurveConstant) != 0,
                                                    (flags & kCurveKeys16) != 0, &keys);
                code != kOk)
                return code;
        }
        for (u64 c = 0; c < Count(kClipTransforms); ++c)
        {
            const u8* source = Data(kClipTransforms) + c * kTransformSourceBytes;
            const u32 flags = LoadAt<u32>(source);
            const bool keys16 = (flags & kCurveKeys16) != 0;
            auto index = [&](u32 which) { return static_cast<u64>(LoadAt<u16>(source, kSourceIndexes + 2 * which)); };
            // With a uniform flag set, only the x index of that translation or scale is checked;
            // the y and z indexes are ignored, whatever they hold.
            struct
            {
                u32 which;
                u32 constantBit;
                bool used;
            } parts[] = {
                {kSourcePx, kSourceConstTx, true},
                {kSourcePy, kSourceConstTy, (flags & kSourceUniformTranslation) == 0},
                {kSourcePz, kSourceConstTz, (flags & kSourceUniformTranslation) == 0},
                {kSourceSx, kSourceConstSx, true},
                {kSourceSy, kSourceConstSy, (flags & kSourceUniformScale) == 0},
                {kSourceSz, kSourceConstSz, (flags & kSourceUniformScale) == 0},
            };
            for (const auto& part : parts)
                if (part.used)
                    if (const ErrCode code = CheckComponent(index(part.which), (flags & part.constantBit) != 0, keys16,
                                                            &keys);
                        code != kOk)
                        return code;
            // All bits of the mask must be set for a constant rotation. Otherwise all four
            // components are checked as curves.
            const bool constantRotation = (flags & kSourceConstRotation) == kSourceConstRotation;
            u64 xKeys = 0;
            for (u32 which = kSourceRx; which <= kSourceRw; ++which)
            {
                if (const ErrCode code = CheckComponent(index(which), constantRotation, keys16, &keys); code != kOk)
                    return code;
                // The loop starts at x, so its length is known before the others are compared with
                // it. If x has 10 keys, a y curve of 12 passes and a z curve of 8 fails. For a
                // constant rotation the lengths are stale, so they are not compared.
                if (which == kSourceRx)
                    xKeys = keys;
                else if (!constantRotation && keys < xKeys)
                    return Fail("transform source %llu has a rotation curve shorter than its x curve",
                                static_cast<unsigned long long>(c));
            }
        }
        return kOk;
    }

    // Every non-constant raw record of the table at field reads bytes inside the frame data at every frame.
    ErrCode CheckRawRecords(u64 field, u64 recordBytes, const char* what, u64 transformScaleBytes) const
    {
        const u64 dataSize = BlockSize(m_clip + kClipData);
        for (u64 c = 0; c < Count(field); ++c)
        {
            const u8* record = Data(field) + c * recordBytes;
            const u32 flags = LoadAt<u32>(record);
            u64 bytes = 0;
            if (field == kClipRealChannels || field == kClipSymbolChannels)
            {
                if ((flags & kRawConstant) != 0)
                    continue;
                bytes = field == kClipRealChannels ? 4 : 8;
            }
            else
            {
                // Each part flagged as absent takes no frame bytes. A uniform transform with all
                // parts takes 12 + 16 + 4 = 32 bytes, a non-uniform one 12 + 16 + 12 = 40.
                bytes = ((flags & kRawNoTranslation) ? 0 : 12) + ((flags & kRawNoRotation) ? 0 : 16) +
                        ((flags & kRawNoScale) ? 0 : transformScaleBytes);
            }
            // A clip without frames must leave here, because m_frameCount - 1 below is 32-bit
            // unsigned and would wrap at 0.
            if (bytes == 0 || m_frameCount == 0)
                continue;
            // The end of the read in the last frame bounds those of all earlier frames. Offset 16,
            // 10 frames of 64 bytes and 32 bytes per record give 16 + 576 + 32 = 624, which must
            // not exceed the block size.
            const u64 last = LoadAt<u32>(record, 4) + static_cast<u64>(m_frameCount - 1) * m_frameSize + bytes;
            if (last > dataSize)
                return Fail("%s record %llu reads frame data up to %llu of %llu", what,
                            static_cast<unsigned long long>(c), static_cast<unsigned long long>(last),
                            static_cast<unsigned long long>(dataSize));
        }
        return kOk;
    }

    ErrCode CheckRawChannels() const
    {
        ErrCode code = CheckRawRecords(kClipRealChannels, kRawRealBytes, "real", 0);
        if (code == kOk)
            code = CheckRawRecords(kClipTransformChannels, kRawTransformBytes, "transform", 4);
        if (code == kOk)
            code = CheckRawRecords(kClipTransformNUChannels, kRawTransformNUBytes, "transformnu", 12);
        return code;
    }

    // The component streams of every record of a quantised table lie inside qdata, and blocked streams' block
    // lists and blocks inside their tables.
    ErrCode CheckQuantisedRecords(u64 field, u64 recordBytes, u32 components, const char* what) const
    {
        const u64 qdata = BlockSize(m_clip + kClipQData);
        const u64 lists = Count(kClipQBlockLists);
        const u64 blocks = Count(kClipQBlocks);
        for (u64 c = 0; c < Count(field); ++c)
        {
            const u8* record = Data(field) + c * recordBytes;
            const u32 flags = LoadAt<u32>(record);
            // The component streams lie back to back from this offset, and position moves on by
            // each stream's length. With 30 frames and offset 100, two plain streams cover bytes
            // 100 to 129 and 130 to 159.
            u64 position = LoadAt<u32>(record, 4);
            const u64 blockStart = LoadAt<u32>(record, 8);
            u64 blocked = 0;
            for (u32 k = 0; k < components; ++k)
            {
                // These skipped components neither advance position nor use up a block list.
                if (components == 9 && k >= 7 && (flags & kQuantUniformScale) != 0)
                    continue;
                u64 streamBytes = 0;
                if ((flags & (1u << (kQuantBlockedShift + k))) != 0)
                {
                    // Lists are numbered by blocked components, not by component index: if
                    // components 2 and 5 are blocked and blockStart is 40, they use lists 40 and
                    // 41.
                    const u64 listIndex = blockStart + blocked++;
                    if (listIndex >= lists)
                        return Fail("%s record %llu names block list %llu of %llu", what,
                                    static_cast<unsigned long long>(c), static_cast<unsigned long long>(listIndex),
                                    static_cast<unsigned long long>(lists));
                    const u8* list = Data(kClipQBlockLists) + listIndex * kQBlockListBytes;
                    const u64 blockSize = LoadAt<u32>(list, 0);
                    const u64 firstBlock = LoadAt<u32>(list, 4);
                    streamBytes = LoadAt<u32>(list, 8);
                    if (blockSize == 0)
                        return Fail("block list %llu has block size 0", static_cast<unsigned long long>(listIndex));
                    // Rounds up so that a partial last block counts; the zero test above protects
                    // this division. 10 frames in blocks of 4 give 3 blocks, and no frames give
                    // none.
                    const u64 blockCount = (m_frameCount + blockSize - 1) / blockSize;
                    if (firstBlock + blockCount > blocks)
                        return Fail("block list %llu names blocks %llu..%llu of %llu",
                                    static_cast<unsigned long long>(listIndex), firstBlock, firstBlock + blockCount,
                                    static_cast<unsigned long long>(blocks));
                    for (u64 b = 0; b < blockCount; ++b)
                    {
                        const i32 entry = LoadAt<i32>(Data(kClipQBlocks) + (firstBlock + b) * 4);
                        // The last block holds just the remaining frames: 10 frames in blocks of 4
                        // give 4, 4 and 2. Each frame takes one byte from the entry's offset
                        // within the stream; a negative entry is not tested against the stream.
                        const u64 frames = b + 1 < blockCount ? blockSize : m_frameCount - b * blockSize;
                        if (entry >= 0 && static_cast<u64>(entry) + frames > streamBytes)
                            return Fail("block %llu reads bytes up to %llu of its stream's %llu",
                                        static_cast<unsigned long long>(firstBlock + b),
                                        static_cast<unsigned long long>(entry + frames),
                                        static_cast<unsigned long long>(streamBytes));
                    }
                }
                else if ((flags & (1u << k)) == 0)
                    streamBytes = m_frameCount;
                // This also runs for a component without a stream, so the record's offset itself
                // may not lie beyond the end of qdata even when nothing is read.
                if (position + streamBytes > qdata)
                    return Fail("%s record %llu reads quantised data up to %llu of %llu", what,
                                static_cast<unsigned long long>(c),
                                static_cast<unsigned long long>(position + streamBytes),
                                static_cast<unsigned long long>(qdata));
                position += streamBytes;
            }
        }
        return kOk;
    }

    ErrCode CheckQuantisedChannels() const
    {
        ErrCode code = CheckQuantisedRecords(kClipQReals, kQRealBytes, 1, "quantised real");
        if (code == kOk)
            code = CheckQuantisedRecords(kClipQTransforms, kQTransformBytes, 7, "quantised transform");
        if (code == kOk)
            code = CheckQuantisedRecords(kClipQNUTransforms, kQNUTransformBytes, 9, "quantised transformnu");
        return code;
    }

    const u8* m_clip;
    const char* m_setName;
    const char* m_listName;
    u64 m_clipIndex;
    u32 m_frameCount = 0;
    u32 m_frameSize = 0;
    bool m_curves = false;
    bool m_quantised = false;
    // Filled by CheckCurveChannels alone, with one entry more than the key table has keys.
    CArray<u32> m_descents16{1};
    CArray<u32> m_descents32{1};
};
} // namespace

// The two names and the index serve only the error text; the result depends on the clip's bytes
// and on getting memory for the mark and count arrays.
ErrCode CheckAnimClip(const u8* clip, const char* setName, const char* listName, u64 clipIndex)
{
    CClipChecker checker(clip, setName, listName, clipIndex);
    return checker.Run();
}
} // namespace NZyrEngine
