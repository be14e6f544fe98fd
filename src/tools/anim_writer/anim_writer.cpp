/*
 * Serialises animation sets and skeletons into byte strings, and offers two helpers for building
 * their input. Everything is appended to one CByteWriter and nothing is patched afterwards, so the
 * order of the calls is the format. An animation set puts headers holding only counts first and
 * the contents later in the same order, whereas a skeleton writes each count directly before its
 * elements. WriteSkeleton stores the joint links as it finds them, so LinkJoints has to run
 * beforehand unless they were filled in by hand.
 */
#include "tools/anim_writer/anim_writer.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine::NAnimWriter
{
namespace
{
// The byte that fills fields the readers must ignore.
constexpr u8 kIgnored = 0xCD;

// An array header as the file holds it: ignored fields filled, expand and iused set.
void ArrayHeader(CByteWriter& w, u64 count)
{
    // The header takes 56 bytes whatever the count, and the elements are written separately later.
    w.Fill(24, kIgnored);
    w.U64(32);
    w.Fill(8, kIgnored);
    w.U64(count);
    w.Fill(8, kIgnored);
}

// A block header: mem and allocator ignored, size set.
void BlockHeader(CByteWriter& w, u64 size)
{
    w.Fill(8, kIgnored);
    w.U64(size);
    w.Fill(8, kIgnored);
}

// Writes the fixed part of a clip, 1224 bytes however much the clip holds. The headers must stay
// in the order in which ClipBlocks writes the contents, because no offsets are stored to tie the
// two together.
void ClipRecord(CByteWriter& w, const SClip& c)
{
    w.U64(c.name).U32(c.frameCount).U32(c.frameSize).U64(c.duration).U64(c.skeleton).U32(c.flags).U32(0);
    // zerojointfirst and zerojointlast: identity transforms.
    for (int i = 0; i < 2; ++i)
        w.F32(0).F32(0).F32(0).F32(1).F32(0).F32(0).F32(0).F32(1);
    ArrayHeader(w, c.vreals.size());
    ArrayHeader(w, c.keys16.size());
    ArrayHeader(w, c.keys32.size());
    ArrayHeader(w, c.constReals.size());
    ArrayHeader(w, c.transforms.size());
    ArrayHeader(w, c.channels.size());
    // data and qdata have the shorter block header, which gives a size in bytes.
    BlockHeader(w, c.data.size());
    ArrayHeader(w, c.realChannels.size());
    ArrayHeader(w, c.transformChannels.size());
    ArrayHeader(w, c.transformNUChannels.size());
    ArrayHeader(w, c.symbolChannels.size());
    BlockHeader(w, c.qdata.size());
    ArrayHeader(w, c.qblocks.size());
    ArrayHeader(w, c.qblockLists.size());
    ArrayHeader(w, c.qreals.size());
    ArrayHeader(w, c.qtransforms.size());
    ArrayHeader(w, c.qnuTransforms.size());
    ArrayHeader(w, c.chnlIndices.size());
    ArrayHeader(w, c.usageOffsets.size());
    ArrayHeader(w, c.usageGroups.size());
    ArrayHeader(w, c.rigs.size());
    w.U32(7).U32(0);
}

// Writes all bases, then all deltas, in 12 + 8 * components bytes: 20 for a real, 68 for a
// transform, 84 for a non-uniform one. Missing values become 0 and surplus ones are dropped, so
// the record size never depends on the vectors.
void Quantised(CByteWriter& w, const SQuantised& q, size_t components)
{
    w.U32(q.flags).U32(q.offset).U32(q.blockStart);
    for (size_t k = 0; k < components; ++k)
        w.F32(k < q.base.size() ? q.base[k] : 0.0f);
    for (size_t k = 0; k < components; ++k)
        w.F32(k < q.delta.size() ? q.delta[k] : 0.0f);
}

// Pads a short constant vector with zeros, so records keep their size: 8 values without padding
// make 40 bytes, 10 values with 8 bytes of padding make 56.
void RawTransform(CByteWriter& w, const SRawTransform& t, size_t values, size_t padding)
{
    w.U32(t.flags).U32(t.offset);
    for (size_t k = 0; k < values; ++k)
        w.F32(k < t.constant.size() ? t.constant[k] : 0.0f);
    w.Fill(padding, 0);
}

// Writes the contents announced by ClipRecord, in the same order. An empty array adds no bytes.
void ClipBlocks(CByteWriter& w, const SClip& c)
{
    for (const auto& [start, count] : c.vreals)
        w.U32(start).U32(count);
    for (const SKey16& k : c.keys16)
        w.U16(k.value).U16(k.tangent).U16(k.time);
    // These keys are packed to 10 bytes each. Writing field by field keeps the struct's own
    // alignment padding out of the image.
    for (const SKey32& k : c.keys32)
        w.F32(k.value).F32(k.tangent).U16(k.time);
    for (f32 v : c.constReals)
        w.F32(v);
    for (const STransformSource& s : c.transforms)
    {
        w.U32(s.flags);
        for (u16 i : s.index)
            w.U16(i);
    }
    for (const SCurveChannel& ch : c.channels)
        w.U32(ch.flags).U16(ch.index).U16(0);
    w.Raw(c.data);
    for (const SRawReal& r : c.realChannels)
        w.U32(r.flags).U32(r.offset).F32(r.constant);
    for (const SRawTransform& t : c.transformChannels)
        RawTransform(w, t, 8, 0);
    for (const SRawTransform& t : c.transformNUChannels)
        RawTransform(w, t, 10, 8);
    for (const SRawSymbol& s : c.symbolChannels)
        w.U32(s.flags).U32(s.offset).U64(s.constant);
    w.Raw(c.qdata);
    for (i32 b : c.qblocks)
        w.I32(b);
    for (const SBlockList& l : c.qblockLists)
        w.U32(l.blockSize).U32(l.firstBlock).U32(l.blockMem);
    for (const SQuantised& q : c.qreals)
        Quantised(w, q, 1);
    for (const SQuantised& q : c.qtransforms)
        Quantised(w, q, 7);
    for (const SQuantised& q : c.qnuTransforms)
        Quantised(w, q, 9);
    for (u16 i : c.chnlIndices)
        w.U16(i);
    for (u32 o : c.usageOffsets)
        w.U32(o);
    for (const SUsageGroup& g : c.usageGroups)
        w.U32(g.first).U32(g.count).U32(g.usage);
    // Each rig is 8 + 16 + 16 + 52 bytes plus a zero word, 96 in all, which keeps the size a
    // multiple of 8.
    for (const SClipRig& r : c.rigs)
    {
        w.U64(r.identifier);
        for (u32 v : r.first)
            w.U32(v);
        for (u32 v : r.count)
            w.U32(v);
        for (u32 v : r.usageCounts)
            w.U32(v);
        w.U32(0);
    }
}

// All records come before the contents of any clip, so the two loops cannot be merged.
void ClipList(CByteWriter& w, const std::vector<SClip>& clips)
{
    for (const SClip& c : clips)
        ClipRecord(w, c);
    for (const SClip& c : clips)
        ClipBlocks(w, c);
}

// Writes just the count; the caller must follow it with exactly that many elements.
void Counted(CByteWriter& w, u32 count)
{
    w.U32(count);
}
} // namespace

CByteWriter& CByteWriter::U8(u8 v)
{
    bytes.push_back(static_cast<char>(v));
    return *this;
}

// Low byte first, so 0x1234 becomes 34 12. The shifts make this independent of the host's byte
// order, and the wider writers inherit it by splitting down to U8.
CByteWriter& CByteWriter::U16(u16 v)
{
    return U8(static_cast<u8>(v)).U8(static_cast<u8>(v >> 8));
}

CByteWriter& CByteWriter::U32(u32 v)
{
    return U16(static_cast<u16>(v)).U16(static_cast<u16>(v >> 16));
}

CByteWriter& CByteWriter::U64(u64 v)
{
    return U32(static_cast<u32>(v)).U32(static_cast<u32>(v >> 32));
}

CByteWriter& CByteWriter::F32(f32 v)
{
    u32 bits;
    // Copying the bits preserves the exact pattern, including the sign of a negative zero.
    std::memcpy(&bits, &v, sizeof(bits));
    return U32(bits);
}

CByteWriter& CByteWriter::Raw(const std::string& more)
{
    bytes += more;
    return *this;
}

CByteWriter& CByteWriter::Fill(u64 count, u8 value)
{
    bytes.append(count, static_cast<char>(value));
    return *this;
}

std::string WriteAnimSet(const SAnimSet& set)
{
    CByteWriter w;
    // The root record: a header for each member, in the order in which the contents follow below.
    ArrayHeader(w, set.lookup.size());
    w.U32(0).U32(0);
    ArrayHeader(w, set.trees.size());
    ArrayHeader(w, set.treeSizes.size());
    ArrayHeader(w, set.treeOffsets.size());
    ArrayHeader(w, set.treeMem.size());
    BlockHeader(w, set.triggers.size());
    ArrayHeader(w, set.clips.size());
    ArrayHeader(w, set.debugClips.size());
    // Entries are 16 bytes, the last four a zero word. They are not sorted here, so the caller
    // decides the order.
    for (const auto& [symbol, index] : set.lookup)
        w.U64(symbol).I32(index).U32(0);
    for (u64 t : set.trees)
        w.U64(t);
    for (const auto& sizes : set.treeSizes)
        for (u32 v : sizes)
            w.U32(v);
    for (u32 o : set.treeOffsets)
        w.U32(o);
    w.Raw(set.treeMem);
    w.Raw(set.triggers);
    // The debug clips' records start only after the contents of all the ordinary clips.
    ClipList(w, set.clips);
    ClipList(w, set.debugClips);
    return w.bytes;
}

std::string WriteSkeleton(const SSkeleton& s)
{
    CByteWriter w;
    w.U64(s.symbol);
    Counted(w, static_cast<u32>(s.usageOffsets.size()));
    for (u32 o : s.usageOffsets)
        w.U32(o);
    w.U32(s.space).Fill(4, kIgnored);
    Counted(w, static_cast<u32>(s.reals.size()));
    for (f32 v : s.reals)
        w.F32(v);
    Counted(w, static_cast<u32>(s.transforms.size()));
    for (const auto& t : s.transforms)
        for (f32 v : t)
            w.F32(v);
    Counted(w, static_cast<u32>(s.transformNUs.size()));
    for (const auto& t : s.transformNUs)
    {
        for (f32 v : t)
            w.F32(v);
        // Ten floats take 40 bytes, and the filler brings each element to 48.
        w.Fill(8, kIgnored);
    }
    Counted(w, static_cast<u32>(s.symbols.size()));
    for (u64 v : s.symbols)
        w.U64(v);
    Counted(w, static_cast<u32>(s.rigs.size()));
    for (const SSkeletonRig& r : s.rigs)
    {
        w.U64(r.identifier);
        for (u32 v : r.usageCounts)
            w.U32(v);
        w.U32(0);
    }
    Counted(w, static_cast<u32>(s.joints.size()));
    for (const SJoint& j : s.joints)
        w.U64(j.key).I32(j.parent).I32(j.firstChild).I32(j.nextSibling).U32(0);
    Counted(w, static_cast<u32>(s.namedLists.size()));
    for (const auto& [symbol, indexes] : s.namedLists)
    {
        w.U64(symbol);
        Counted(w, static_cast<u32>(indexes.size()));
        for (u32 i : indexes)
            w.U32(i);
    }
    w.I32(s.rootMotionJoint).U32(s.word).U32(s.nonUniform).Fill(4, kIgnored);
    Counted(w, static_cast<u32>(s.bind.size()));
    w.Raw(s.bind);
    Counted(w, static_cast<u32>(s.secondBlock.size()));
    w.Raw(s.secondBlock);
    // Element sizes of the seven arrays. The typed records below must match theirs: 8 + 4 + 4 = 16
    // for array 3, 8 + 4 * 4 = 24 for array 1, and 8 + 3 * 4 + 36 = 56 for array 2.
    constexpr u32 kOpaqueBytes[7] = {8, 24, 56, 16, 24, 8, 24};
    for (size_t i = 0; i < 7; ++i)
    {
        // When typed records exist, their number is the count written and opaqueCounts[i] is
        // ignored.
        if (i == 3 && !s.materialProperties.empty())
        {
            Counted(w, static_cast<u32>(s.materialProperties.size()));
            for (const auto& [property, set, entry] : s.materialProperties)
                w.U64(property).U32(set).U32(entry);
            continue;
        }
        if (i == 1 && !s.maskTextures.empty())
        {
            Counted(w, static_cast<u32>(s.maskTextures.size()));
            for (const SSkeletonMask& m : s.maskTextures)
                w.U64(m.asset).U32(m.layers).U32(m.parameterA).U32(m.parameterB).U32(0);
            continue;
        }
        if (i == 2 && !s.maskBindings.empty())
        {
            Counted(w, static_cast<u32>(s.maskBindings.size()));
            for (const SSkeletonMaskBind& b : s.maskBindings)
                w.U64(b.parameter).U32(b.materialSet).U32(b.entry).U32(b.mask).Fill(36, 0);
            continue;
        }
        Counted(w, s.opaqueCounts[i]);
        // Each array gets its own filler, its index plus one, so array 0 is made of 0x01 bytes.
        // The count is widened so that the product cannot wrap at 32 bits.
        w.Fill(u64{s.opaqueCounts[i]} * kOpaqueBytes[i], static_cast<u8>(i + 1));
    }
    for (const SSymbolTable& t : s.tables)
    {
        Counted(w, static_cast<u32>(t.entries.size()));
        for (const auto& [symbol, index] : t.entries)
            w.U64(symbol).I32(index).U32(0);
        w.U32(t.word);
    }
    Counted(w, static_cast<u32>(s.aliasRanges.size()));
    for (const auto& [start, count] : s.aliasRanges)
        w.U32(start).U32(count);
    Counted(w, static_cast<u32>(s.aliasMembers.size()));
    for (u32 m : s.aliasMembers)
        w.U32(m);
    Counted(w, static_cast<u32>(s.links.size()));
    for (const SChannelLink& l : s.links)
    {
        for (u32 v : l.source)
            w.U32(v);
        for (u32 v : l.target)
            w.U32(v);
        w.I32(l.curve).U32(l.additive);
    }
    Counted(w, static_cast<u32>(s.curves.size()));
    for (const SLinkCurve& c : s.curves)
    {
        Counted(w, static_cast<u32>(c.keys.size()));
        for (const auto& [x, y] : c.keys)
            w.F32(x).F32(y);
        // firstX and lastX are written as given, not derived from the keys, so the caller must
        // keep them in step.
        w.F32(c.firstX).F32(c.lastX).U32(c.word).U32(c.flags);
    }
    return w.bytes;
}

void LinkJoints(std::vector<SJoint>* joints)
{
    // Old links are cleared first because the loop below reads firstChild as the current head of
    // each list.
    for (SJoint& j : *joints)
        j.firstChild = j.nextSibling = -1;
    // Walking backwards makes each new link the head, so the lists come out in ascending order.
    std::vector<i32> rootHead(1, -1);
    for (size_t i = joints->size(); i-- > 0;)
    {
        SJoint& j = (*joints)[i];
        // Any negative parent means a root, and roots are chained through nextSibling like
        // children. Other parents must be valid indices. With parents -1, 0, 0, joint 2 becomes
        // the head under joint 0, then joint 1 takes its place and points to 2.
        i32* head = j.parent >= 0 ? &(*joints)[static_cast<size_t>(j.parent)].firstChild : &rootHead[0];
        j.nextSibling = *head;
        *head = static_cast<i32>(i);
    }
}

u16 ToHalf(f32 v)
{
    // The sign is read from the bit itself, so -0.0 gives 0x8000 rather than 0.
    const u32 sign = std::signbit(v) ? 0x8000u : 0u;
    const f64 a = std::fabs(static_cast<f64>(v));
    if (a == 0.0)
        return static_cast<u16>(sign);
    if (std::isnan(a))
        return static_cast<u16>(sign | 0x7E00u);
    // From 65520 (half-way between 65504 and 2^16) on, the nearest half is infinity; the exponent would otherwise
    // spill into the sign bit.
    if (a >= 65520.0)
        return static_cast<u16>(sign | 0x7C00u);
    int exponent = 0;
    const f64 mantissa = std::frexp(a, &exponent); // a = mantissa * 2^exponent, mantissa in [0.5, 1)
    // frexp's mantissa starts at 0.5 where the stored form starts at 1, hence the - 1 before the
    // bias of 15. For 1.0, exponent is 1, biased is 15 and the result is 0x3C00.
    const int biased = exponent - 1 + 15;
    if (biased <= 0)
    {
        // Too small for a normal half, so the value is counted in steps of 2^-24. Rounding up to
        // 1024 steps gives 0x0400, which is the smallest normal number, so no carry is needed.
        const u32 bits = static_cast<u32>(std::nearbyint(a / std::ldexp(1.0, -24)));
        return static_cast<u16>(sign | bits);
    }
    // nearbyint follows the current rounding mode; ties go to even under the default one.
    u32 fraction = static_cast<u32>(std::nearbyint((mantissa * 2.0 - 1.0) * 1024.0));
    u32 e = static_cast<u32>(biased);
    // The fraction has ten bits, so rounding up to 1024 carries into the exponent: 1.9998 gives
    // 1023.8, which rounds to 1024 and becomes 0x4000, or 2.0.
    if (fraction == 1024)
    {
        fraction = 0;
        ++e;
    }
    return static_cast<u16>(sign | (e << 10) | fraction);
}
} // namespace NZyrEngine::NAnimWriter
