/*
 * Keeps a stack of poses and mixes them channel by channel. Init derives one block layout (arrays,
 * then masks) from the skeleton, and Lay applies it to the base block and to each pushed block, so
 * two poses on one stack match index for index and word for word. SampleClip fills a pose and its
 * validity masks; the mixing methods then read a source slot through those masks and write the
 * result in place into slot a. Init has to succeed before poses can be pushed. A pushed pose's
 * memory belongs to the pose buffer, so its entry must be dropped before that buffer is reset and
 * filled again.
 */
#include "animation/pose_stack.h"

#include "animation/animation_system.h"
#include "animation/local_linear_allocator.h"
#include "animation/skeleton_data.h"
#include "memory/allocator_set.h"
#include "numerics/interpolation.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kStackGrowStep = 8;
// Blend copies instead of mixing inside this distance from weight 1: 0.995 copies, 0.98 still
// blends.
constexpr f32 kCopyBand = 0.01f;
// About 4.8e-7. ScaleByWeight compares the weight's magnitude with it, so small negative weights
// collapse to the identity too.
constexpr f32 kScaleFloor = 0x1p-21f;

u32 WordsFor(u32 count)
{
    // Rounds up to whole words: 0 channels need 0 words, 32 need 1 and 33 need 2.
    return (count + 31) / 32;
}

bool Valid(const SValidityMask& mask, u64 i)
{
    // Channel 37 is bit 5 of word 1. There is no range check, so i must lie below the channel
    // count the mask was laid out for.
    return ((mask.words[i >> 5] >> (i & 31)) & 1u) != 0;
}

// Calls body(i) for every set bit of mask below count, in ascending order.
template <class TBody> void ForEachValid(const SValidityMask& mask, u64 count, TBody body)
{
    for (u64 w = 0; w < mask.wordCount; ++w)
    {
        // A local copy, so the walk over this word is not disturbed if body writes to the mask.
        u32 bits = mask.words[w];
        while (bits != 0)
        {
            const u64 i = w * 32 + static_cast<u64>(__builtin_ctz(bits));
            // Clears the lowest set bit, the one just turned into i: binary 1100 becomes 1000. The
            // loop therefore runs once per set bit, not 32 times.
            bits &= bits - 1;
            // The last word can hold bits past the array: 40 channels take two words, and bits 40
            // to 63 must not reach body.
            if (i < count)
                body(i);
        }
    }
}

CVector3 Lerp3(const CVector3& a, const CVector3& b, f32 w)
{
    // Weight 0 gives a and 1 gives b; weights outside that range extrapolate, as nothing clamps
    // them.
    return a * (1.0f - w) + b * w;
}

CVector4 Slerp(const CVector4& a, const CVector4& b, f32 w)
{
    // The separate result lets callers assign back onto one of the inputs, as Blend does with
    // to.rotation.
    CVector4 r;
    QuatSlerp(&r, w, a, b);
    return r;
}

CVector4 Normalized(const CVector4& q)
{
    const f32 n = Dot4(q, q);
    // Written as a negated comparison so that a NaN length also ends in the identity; n <= 1e-30f
    // would let NaN through.
    if (!(n > 1e-30f))
        return kQuatIdentity;
    const f32 k = 1.0f / std::sqrt(n);
    return {q.x * k, q.y * k, q.z * k, q.w * k};
}

CVector4 Negated(const CVector4& q)
{
    // A quaternion and its negative describe the same rotation, so flipping the sign changes the
    // path of an interpolation but not its end pose.
    return {-q.x, -q.y, -q.z, -q.w};
}

// Squad from a toward c with b before a, after aligning the signs of a and c with their predecessors.
CVector4 SplineRotation(const CVector4& b, CVector4 a, CVector4 c, f32 w)
{
    // The order matters: c is compared with a after a may have been flipped. If b·a is -0.9 and
    // a·c is -0.5, a flips, a·c becomes 0.5 and c stays as it is.
    if (Dot4(b, a) < 0.0f)
        a = Negated(a);
    if (Dot4(a, c) < 0.0f)
        c = Negated(c);
    CVector4 sa;
    CVector4 sc;
    // Each control point is built from a key and its two neighbours. No pose after c is given, so
    // c stands in as its own successor.
    QuatSquadControlPoint(b, a, c, &sa);
    QuatSquadControlPoint(a, c, c, &sc);
    CVector4 r;
    QuatSquad(&r, w, a, sa, sc, c);
    return r;
}

// Transforms of a pose on the stack: every array of a pose block starts at a 4-byte boundary, so they are
// accessed as objects.
CTransform& TransformAt(u8* base, u64 i)
{
    return *reinterpret_cast<CTransform*>(base + i * kTransformBytes);
}
CTransformRTS& TransformNUAt(u8* base, u64 i)
{
    return *reinterpret_cast<CTransformRTS*>(base + i * kTransformNUBytes);
}

f32 LoadReal(const u8* base, u64 i)
{
    return LoadAt<f32>(base + i * kRealBytes);
}
void StoreReal(u8* base, u64 i, f32 v)
{
    StoreAt(base + i * kRealBytes, v);
}
u64 LoadSymbol(const u8* base, u64 i)
{
    // Symbols are 64-bit values in an array that is promised just a 4-byte boundary, so they are
    // moved by value through LoadAt and StoreAt instead of through a reference.
    return LoadAt<u64>(base + i * kSymbolBytes);
}
void StoreSymbol(u8* base, u64 i, u64 v)
{
    StoreAt(base + i * kSymbolBytes, v);
}
} // namespace

CPoseStack::CPoseStack() : m_stack(kStackGrowStep), m_buffer(&GetPoseBufferAllocator()) {}

CPoseStack::~CPoseStack()
{
    // Release empties the pointer array but keeps its storage, which is freed afterwards because
    // Release still uses the array.
    Release();
    m_stack.Free();
}

bool CPoseStack::Init(const SSkeletonData* skeleton)
{
    // Lets Init be called again for another skeleton: the old base block goes back before the
    // layout fields that describe it are overwritten.
    Release();
    const SPoseChannels& ref = skeleton->reference;
    m_counts[0] = static_cast<u32>(ref.reals.count);
    m_counts[1] = static_cast<u32>(ref.transforms.count);
    m_counts[2] = static_cast<u32>(ref.transformnus.count);
    m_counts[3] = static_cast<u32>(ref.symbols.count);
    // Same order as m_counts and m_arrayOffsets: reals, transforms, transformnus, symbols. Lay and
    // MakeView rely on these indices.
    const u64 strides[] = {kRealBytes, kTransformBytes, kTransformNUBytes, kSymbolBytes};
    u64 offset = 0;
    for (u32 i = 0; i < 4; ++i)
    {
        m_arrayOffsets[i] = static_cast<u32>(offset);
        // Two transformnus at their 48-byte stride move the offset on by 96, which is where the
        // symbols then start.
        offset += m_counts[i] * strides[i];
    }
    // The transform count appears three times because translation, rotation and scale each have
    // their own mask. 40 transforms thus take three masks of 2 words, 24 bytes together.
    const u32 maskCounts[kPoseMaskCount] = {m_counts[0], m_counts[1], m_counts[1], m_counts[1], m_counts[2], m_counts[3]};
    for (u32 m = 0; m < kPoseMaskCount; ++m)
    {
        m_maskOffsets[m] = static_cast<u32>(offset);
        m_maskWords[m] = WordsFor(maskCounts[m]);
        offset += 4 * u64{m_maskWords[m]};
    }
    CAllocator* allocator = GetCurrentAllocator();
    // A skeleton without channels gives offset 0 and is handled like a failed allocation, because
    // an entry size of 0 stands for an empty stack.
    u8* data = allocator != nullptr && offset != 0
                   ? static_cast<u8*>(allocator->AllocateAligned(CLocalLinearAllocator::kGranule, offset))
                   : nullptr;
    if (data == nullptr)
    {
        m_entrySize = 0;
        return false;
    }
    // A nonzero size tells Release that there is a block to free. Size, allocator and data pointer
    // must all be in place before the Add below, whose failure path calls Release.
    m_entrySize = offset;
    m_baseAllocator = allocator;
    Lay(&m_baseEntry, data);
    m_stack.Clear();
    // Slot 0 points at the member m_baseEntry, whereas a pushed pose keeps its header inside its
    // own block. The stack holds pointers and so can treat both alike.
    if (m_stack.Add(&m_baseEntry) == nullptr)
    {
        Release();
        return false;
    }
    m_base.skeleton = skeleton;
    MakeView(&m_base, 0);
    // The view filled by MakeView is m_base itself, so its copy of the base space changes nothing
    // and the space has to be set here.
    m_base.channels.space = kPoseSpaceLocal;
    return true;
}

void CPoseStack::Release()
{
    if (m_entrySize == 0)
        return;
    // The allocator remembered by Init is used because the current one may have changed since.
    // Pushed blocks are not freed here; they go with the reset of the pose buffer.
    m_baseAllocator->FreeAligned(m_baseEntry.data);
    m_baseEntry = SPoseStackEntry();
    m_baseAllocator = nullptr;
    m_entrySize = 0;
    m_stack.Clear();
    m_base.Release();
}

void CPoseStack::Lay(SPoseStackEntry* entry, u8* data) const
{
    entry->data = data;
    entry->reals = data + m_arrayOffsets[0];
    entry->transforms = data + m_arrayOffsets[1];
    entry->transformnus = data + m_arrayOffsets[2];
    entry->symbols = data + m_arrayOffsets[3];
    for (u32 m = 0; m < kPoseMaskCount; ++m)
    {
        entry->masks[m].words = reinterpret_cast<u32*>(data + m_maskOffsets[m]);
        entry->masks[m].wordCount = m_maskWords[m];
        // Channel values are left as they were in memory. With every bit clear, nothing counts as
        // valid until a sampler or a blend has written it.
        std::memset(entry->masks[m].words, 0, 4 * u64{m_maskWords[m]});
    }
}

bool CPoseStack::PushPoses(u32 n)
{
    if (m_entrySize == 0 || m_buffer == nullptr)
        return false;
    for (u32 i = 0; i < n; ++i)
    {
        // One block: the data, then the header at its own alignment.
        const u64 headerOffset = (m_entrySize + alignof(SPoseStackEntry) - 1) & ~u64{alignof(SPoseStackEntry) - 1};
        // The buffer returns 64-byte aligned blocks, so rounding the offset is enough to align the
        // header. With an entry size of 100 and an alignment of 8, the header sits at byte 104.
        u8* block = static_cast<u8*>(m_buffer->Allocate(headerOffset + sizeof(SPoseStackEntry)));
        if (block == nullptr)
            return false;
        // The header holds plain pointers and counts and needs no destructor call, so dropping its
        // pointer from the stack is enough to discard it.
        auto* entry = new (block + headerOffset) SPoseStackEntry();
        Lay(entry, block);
        if (m_stack.Add(entry) == nullptr)
            return false;
    }
    return true;
}

void CPoseStack::Pop(u32 n)
{
    const u64 count = m_stack.Count();
    // Clamped so that the base stays: with 4 poses, a request for 5 drops 3. An empty stack drops
    // 0, and the subtraction from an unsigned 0 is not reached.
    const u64 drop = count > 1 ? (n < count - 1 ? n : count - 1) : 0;
    // Just the count goes down. The popped block stays taken in the pose buffer until its reset,
    // so pushing again uses new memory.
    m_stack.iused = count - drop;
}

void CPoseStack::ResetToBase()
{
    // The test keeps an empty stack at 0 instead of raising it to 1.
    if (m_stack.Count() > 1)
        m_stack.iused = 1;
}

SPoseStackEntry* CPoseStack::Entry(i32 slot) const
{
    const i64 count = static_cast<i64>(m_stack.Count());
    // With 3 poses, -1 gives index 2 and -3 gives 0, the base; -4 gives -1 and fails the range
    // test. Signed 64-bit arithmetic keeps that negative result visible.
    const i64 index = slot < 0 ? count + slot : slot;
    return index >= 0 && index < count ? m_stack[static_cast<u64>(index)] : nullptr;
}

void CPoseStack::MakeView(CAnimPose* view, i32 slot) const
{
    view->Release();
    view->skeleton = m_base.skeleton;
    const bool base = slot == 0 || (slot == -1 && m_stack.Count() == 1);
    view->channels.space = base ? m_base.channels.space : kPoseSpaceLocal;
    const SPoseStackEntry* entry = Entry(slot);
    if (entry == nullptr)
        return;
    u8* arrays[] = {entry->reals, entry->transforms, entry->transformnus, entry->symbols};
    SChannelArray* views[] = {&view->channels.reals, &view->channels.transforms, &view->channels.transformnus,
                              &view->channels.symbols};
    for (u32 i = 0; i < 4; ++i)
    {
        // The view points into the pose's own block, so writes through it change the pose, and it
        // must not be used after that block is gone.
        views[i]->mem = arrays[i];
        views[i]->count = m_counts[i];
        views[i]->allocator = GetCurrentAllocator();
    }
}

void CPoseStack::SampleClip(const SClipSampleRequest& request, i32 slot)
{
    SPoseStackEntry* entry = Entry(slot);
    if (entry == nullptr)
        return;
    SPoseTarget target;
    target.reals = entry->reals;
    target.realCount = m_counts[0];
    target.transforms = entry->transforms;
    target.transformCount = m_counts[1];
    target.transformnus = entry->transformnus;
    target.transformNUCount = m_counts[2];
    target.symbols = entry->symbols;
    target.symbolCount = m_counts[3];
    // The sampler gets the bare mask words, so the bits it sets are directly what the blend
    // methods later read.
    for (u32 m = 0; m < kPoseMaskCount; ++m)
        target.masks[m] = entry->masks[m].words;
    // The qualification is needed because this member hides the free function of the same name.
    NZyrEngine::SampleClip(request, target);
}

void CPoseStack::Blend(f32 w, i32 slotA, i32 slotC)
{
    SPoseStackEntry* a = Entry(slotA);
    const SPoseStackEntry* c = Entry(slotC);
    if (a == nullptr || c == nullptr || a == c)
        return;
    const bool weighted = std::fabs(w - 1.0f) > kCopyBand;
    ForEachValid(c->masks[kMaskReal], m_counts[0], [&](u64 i) {
        const f32 from = LoadReal(c->reals, i);
        // Values 2 in a and 6 in c at weight 0.25 give 1.5 + 1.5 = 3. Where a is not valid its
        // value may be undefined, so it is not read and 6 is copied.
        StoreReal(a->reals, i, weighted && Valid(a->masks[kMaskReal], i) ? w * from + (1.0f - w) * LoadReal(a->reals, i)
                                                                         : from);
    });
    // One pass over the transforms with any part valid in C; a part is blended where A has it too.
    for (u64 word = 0; word < c->masks[kMaskTranslation].wordCount; ++word)
    {
        const u32 ct = c->masks[kMaskTranslation].words[word];
        const u32 cr = c->masks[kMaskRotation].words[word];
        const u32 cs = c->masks[kMaskScale].words[word];
        // Treating a's masks as empty for a full-weight blend sends every part down the copy
        // branch below, without a second test per part.
        const u32 at = weighted ? a->masks[kMaskTranslation].words[word] : 0;
        const u32 ar = weighted ? a->masks[kMaskRotation].words[word] : 0;
        const u32 as = weighted ? a->masks[kMaskScale].words[word] : 0;
        u32 bits = ct | cr | cs;
        while (bits != 0)
        {
            const u32 b = static_cast<u32>(__builtin_ctz(bits));
            bits &= bits - 1;
            const u64 i = word * 32 + b;
            // Bits come in ascending order, so the first one past the array ends this word.
            if (i >= m_counts[1])
                break;
            const CTransform& from = TransformAt(c->transforms, i);
            CTransform& to = TransformAt(a->transforms, i);
            const u32 bit = 1u << b;
            if ((ct & bit) != 0)
                to.translation = (at & bit) != 0 ? Lerp3(to.translation, from.translation, w) : from.translation;
            if ((cr & bit) != 0)
                to.rotation = (ar & bit) != 0 ? Slerp(to.rotation, from.rotation, w) : from.rotation;
            if ((cs & bit) != 0)
                to.scale = (as & bit) != 0 ? (1.0f - w) * to.scale + w * from.scale : from.scale;
        }
    }
    ForEachValid(c->masks[kMaskTransformNU], m_counts[2], [&](u64 i) {
        // A transformnu has one validity bit for all its parts, so it is blended or copied as a
        // whole.
        const CTransformRTS from = TransformNUAt(c->transformnus, i);
        CTransformRTS to = from;
        if (weighted && Valid(a->masks[kMaskTransformNU], i))
        {
            to = TransformNUAt(a->transformnus, i);
            to.translation = Lerp3(to.translation, from.translation, w);
            to.scale = Lerp3(to.scale, from.scale, w);
            to.rotation = Slerp(to.rotation, from.rotation, w);
        }
        TransformNUAt(a->transformnus, i) = to;
    });
    ForEachValid(c->masks[kMaskSymbol], m_counts[3], [&](u64 i) {
        // Symbols cannot be mixed. Any positive weight takes c's symbol; a's own survives when
        // both are valid and the weight is zero or negative.
        if (!weighted || !Valid(a->masks[kMaskSymbol], i) || w > 0.0f)
            StoreSymbol(a->symbols, i, LoadSymbol(c->symbols, i));
    });
    // Has to come last: the passes above use a's old masks to tell a value worth blending from an
    // undefined one.
    for (u32 m = 0; m < kPoseMaskCount; ++m)
        for (u64 k = 0; k < a->masks[m].wordCount; ++k)
            a->masks[m].words[k] |= c->masks[m].words[k];
}

void CPoseStack::Add(f32 w, i32 slotA, i32 slotC)
{
    SPoseStackEntry* a = Entry(slotA);
    const SPoseStackEntry* c = Entry(slotC);
    // A weight that is not finite would fill a with NaNs.
    if (a == nullptr || c == nullptr || a == c || !std::isfinite(w))
        return;
    // Only c's mask is consulted, so a should already hold a value wherever c is valid. With 2 in
    // a, 3 in c and weight 0.5 the result is 3.5.
    ForEachValid(c->masks[kMaskReal], m_counts[0],
                 [&](u64 i) { StoreReal(a->reals, i, LoadReal(a->reals, i) + w * LoadReal(c->reals, i)); });
    for (u64 i = 0; i < m_counts[1]; ++i)
    {
        const bool t = Valid(c->masks[kMaskTranslation], i);
        const bool r = Valid(c->masks[kMaskRotation], i);
        const bool s = Valid(c->masks[kMaskScale], i);
        if (!t && !r && !s)
            continue;
        const CTransform from = TransformAt(c->transforms, i);
        CTransform delta;
        // Parts missing from c become identity parts, which lets one PostMultiply handle any
        // mixture of valid parts.
        delta.translation = t ? from.translation * w : CVector3{0.0f, 0.0f, 0.0f};
        delta.rotation = r ? Slerp(kQuatIdentity, from.rotation, w) : kQuatIdentity;
        // The scale runs from 1 toward c's scale: 3 at weight 0.5 gives 1.5 + 0.5 = 2. Weight 0
        // gives 1 and leaves a's scale as it was.
        delta.scale = s ? w * from.scale + (1.0f - w) : 1.0f;
        CTransform to = TransformAt(a->transforms, i);
        // The delta goes on the right, a · delta; the product depends on that order.
        to.PostMultiply(delta);
        TransformAt(a->transforms, i) = to;
    }
    ForEachValid(c->masks[kMaskTransformNU], m_counts[2], [&](u64 i) {
        const CTransformRTS from = TransformNUAt(c->transformnus, i);
        CTransformRTS delta;
        delta.translation = from.translation * w;
        delta.scale = Lerp3({1.0f, 1.0f, 1.0f}, from.scale, w);
        delta.rotation = Slerp(kQuatIdentity, from.rotation, w);
        CTransformRTS to = TransformNUAt(a->transformnus, i);
        to.PostMultiply(delta);
        TransformNUAt(a->transformnus, i) = to;
    });
    ForEachValid(c->masks[kMaskSymbol], m_counts[3], [&](u64 i) {
        if (w >= 0.5f)
            StoreSymbol(a->symbols, i, LoadSymbol(c->symbols, i));
    });
}

void CPoseStack::SplineBlend(f32 w, i32 slotA, i32 slotB, i32 slotC)
{
    SPoseStackEntry* a = Entry(slotA);
    const SPoseStackEntry* b = Entry(slotB);
    const SPoseStackEntry* c = Entry(slotC);
    // Slot b may be the same pose as a or c. Each transform is read completely before a is
    // written, so sharing with a does no harm.
    if (a == nullptr || b == nullptr || c == nullptr || a == c || !std::isfinite(w))
        return;
    ForEachValid(c->masks[kMaskReal], m_counts[0], [&](u64 i) {
        StoreReal(a->reals, i, w * LoadReal(c->reals, i) + (1.0f - w) * LoadReal(a->reals, i));
    });
    for (u64 i = 0; i < m_counts[1]; ++i)
    {
        // A part moves when both b and c have it. For translation and scale b acts just as this
        // gate; its values enter the rotation alone.
        const bool t = Valid(b->masks[kMaskTranslation], i) && Valid(c->masks[kMaskTranslation], i);
        const bool r = Valid(b->masks[kMaskRotation], i) && Valid(c->masks[kMaskRotation], i);
        const bool s = Valid(b->masks[kMaskScale], i) && Valid(c->masks[kMaskScale], i);
        if (!t && !r && !s)
            continue;
        const CTransform to = TransformAt(c->transforms, i);
        CTransform x = TransformAt(a->transforms, i);
        if (t)
            x.translation = x.translation + (to.translation - x.translation) * w;
        if (s)
            x.scale = w * to.scale + (1.0f - w) * x.scale;
        if (r)
            x.rotation = SplineRotation(TransformAt(b->transforms, i).rotation, x.rotation,
                                        to.rotation, w);
        TransformAt(a->transforms, i) = x;
    }
    for (u64 i = 0; i < m_counts[2]; ++i)
    {
        if (!Valid(b->masks[kMaskTransformNU], i) || !Valid(c->masks[kMaskTransformNU], i))
            continue;
        const CTransformRTS to = TransformNUAt(c->transformnus, i);
        CTransformRTS x = TransformNUAt(a->transformnus, i);
        x.translation = x.translation + (to.translation - x.translation) * w;
        x.scale = Lerp3(x.scale, to.scale, w);
        x.rotation = SplineRotation(TransformNUAt(b->transformnus, i).rotation, x.rotation,
                                    to.rotation, w);
        TransformNUAt(a->transformnus, i) = x;
    }
    // Symbols, like the reals above, ignore b: c's symbol takes over from half weight on.
    ForEachValid(c->masks[kMaskSymbol], m_counts[3], [&](u64 i) {
        if (w >= 0.5f)
            StoreSymbol(a->symbols, i, LoadSymbol(c->symbols, i));
    });
}

void CPoseStack::ScaleByWeight(f32 w, i32 slotA)
{
    SPoseStackEntry* a = Entry(slotA);
    if (a == nullptr)
        return;
    // A NaN weight makes this comparison false, so it leads to the identity as well.
    const bool scaled = std::fabs(w) > kScaleFloor;
    // Separate passes, because a channel can have a valid translation without a valid rotation, or
    // the reverse. At weight 0.5 a translation of (4, 0, 0) becomes (2, 0, 0).
    ForEachValid(a->masks[kMaskTranslation], m_counts[1], [&](u64 i) {
        CTransform t = TransformAt(a->transforms, i);
        t.translation = scaled ? t.translation * w : CVector3{0.0f, 0.0f, 0.0f};
        TransformAt(a->transforms, i) = t;
    });
    ForEachValid(a->masks[kMaskRotation], m_counts[1], [&](u64 i) {
        CTransform t = TransformAt(a->transforms, i);
        t.rotation = scaled ? Slerp(kQuatIdentity, t.rotation, w) : kQuatIdentity;
        TransformAt(a->transforms, i) = t;
    });
    ForEachValid(a->masks[kMaskTransformNU], m_counts[2], [&](u64 i) {
        CTransformRTS t = TransformNUAt(a->transformnus, i);
        t.translation = scaled ? t.translation * w : CVector3{0.0f, 0.0f, 0.0f};
        t.rotation = scaled ? Slerp(kQuatIdentity, t.rotation, w) : kQuatIdentity;
        TransformNUAt(a->transformnus, i) = t;
    });
}

void CPoseStack::ApplyParentTransform(const CTransform& parent, u32 usage, u32 channel, i32 slotA)
{
    SPoseStackEntry* a = Entry(slotA);
    if (a == nullptr || m_base.skeleton == nullptr)
        return;
    // Added in 64 bits so that a large channel number cannot wrap around and pass the range test
    // below.
    const u64 index = u64{m_base.skeleton->GetUsageOffset(usage)} + channel;
    if (index >= m_counts[1])
        return;
    CTransform t = TransformAt(a->transforms, index);
    // The parent goes on the left, unlike the delta in Add. The channel's validity bit is neither
    // tested nor set.
    t.PreMultiply(parent);
    TransformAt(a->transforms, index) = t;
}

void CPoseStack::NormalizeRotations(i32 slotA)
{
    SPoseStackEntry* a = Entry(slotA);
    if (a == nullptr)
        return;
    for (u64 i = 0; i < m_counts[1]; ++i)
    {
        CTransform t = TransformAt(a->transforms, i);
        // A NaN rotation also comes out as the identity, because the length test in Normalized
        // fails on it.
        t.rotation = Normalized(t.rotation);
        TransformAt(a->transforms, i) = t;
    }
    for (u64 i = 0; i < m_counts[2]; ++i)
    {
        CTransformRTS t = TransformNUAt(a->transformnus, i);
        t.rotation = Normalized(t.rotation);
        TransformNUAt(a->transformnus, i) = t;
    }
}
} // namespace NZyrEngine
