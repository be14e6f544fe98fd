#pragma once

#include "animation/anim_pose.h"
#include "animation/channel_decoders.h"
#include "base/types.h"
#include "containers/array.h"

namespace NZyrEngine
{
class CAllocator;
class CLocalLinearAllocator;
struct SSkeletonData;

// Validity bits of one channel array: bit i of word i / 32 marks channel i.
struct SValidityMask
{
    u32* words = nullptr;
    u64 wordCount = 0;
};

// One pose on the stack: its data block, the four channel arrays inside it and its six validity masks (real,
// translation, rotation, scale, transformnu, symbol).
struct SPoseStackEntry
{
    u8* data = nullptr;
    u8* reals = nullptr;
    u8* transforms = nullptr;
    u8* transformnus = nullptr;
    u8* symbols = nullptr;
    SValidityMask masks[kPoseMaskCount];
};

// The poses of one animated object during an evaluation. Every pose is one
// data block of E bytes laid out from the skeleton's channel counts (NR reals,
// NT transforms, NU transformnus at a 48-byte stride, NS symbols, then the six
// masks of ceil(n / 32) words each, back to back without padding). The base
// pose (slot 0) is allocated at Init from the current allocator and lives
// until Release; poses pushed above it come from the per-frame pose buffer,
// data block and header in one allocation, and are dropped by Pop or
// ResetToBase. Slots count from the bottom (0 the base) or, when negative, from
// the top (-1 the top pose). One thread uses a stack at a time.
class CPoseStack
{
public:
    CPoseStack();
    // Frees the base pose (Release).
    ~CPoseStack();
    CPoseStack(const CPoseStack&) = delete;
    CPoseStack& operator=(const CPoseStack&) = delete;

    // Lays out poses for skeleton's reference counts, allocates the base pose 64-byte aligned from the current
    // allocator with every mask clear, and views it with space 0. False when the allocation fails (stack empty).
    bool Init(const SSkeletonData* skeleton);
    // Frees the base pose through the allocator of Init; entry size and count become 0. Nothing when empty.
    void Release();
    // The buffer that pushed poses come from: the animation system's per-frame pose buffer unless set.
    void SetPoseBuffer(CLocalLinearAllocator* buffer) { m_buffer = buffer; }

    // Pushes n poses with clear masks (values undefined). False when the buffer runs out: the poses pushed before
    // the failed one stay, and nothing is pushed over the failed block.
    bool PushPoses(u32 n);
    // Drops n poses from the top; never the base.
    void Pop(u32 n);
    // Drops every pose but the base.
    void ResetToBase();
    // Poses on the stack, the base included; 0 before Init.
    u64 GetCount() const { return m_stack.Count(); }
    // The pose at slot, null when the slot is outside the stack.
    SPoseStackEntry* Entry(i32 slot) const;

    // Points view at the pose of slot: the skeleton, space 0 (the base view's space for slot 0, or -1 with only
    // the base on the stack) and borrowed arrays. Empty arrays for a slot outside the stack.
    void MakeView(CAnimPose* view, i32 slot) const;
    // The base view (slot 0).
    CAnimPose& GetBaseView() { return m_base; }

    // Samples a clip into the pose of slot (see SampleClip of channel_decoders.h).
    void SampleClip(const SClipSampleRequest& request, i32 slot);
    // Blends slot c into slot a by weight w: channels valid in c are blended with a where both are valid (slerp for
    // rotations) or copied, all copied when w is within 0.01 of 1; a's masks become a OR c.
    void Blend(f32 w, i32 a, i32 c);
    // Adds slot c onto slot a by weight w (reals a + w·c; transforms a · (identity blended toward c by w);
    // symbols c's when w >= 0.5); a's masks stay. A weight that is not finite leaves a alone.
    void Add(f32 w, i32 a, i32 c);
    // Moves slot a toward slot c by weight w along a spline with slot b as predecessor (squad for rotations);
    // a's masks stay. A weight that is not finite leaves a alone.
    void SplineBlend(f32 w, i32 a, i32 b, i32 c);
    // Scales the valid translations and rotations of slot a toward the identity by w (|w| <= 2^-21: to the
    // identity); scales and reals stay.
    void ScaleByWeight(f32 w, i32 a);
    // Transform channel (usage offset of usage) + channel of slot a := parent · channel.
    void ApplyParentTransform(const CTransform& parent, u32 usage, u32 channel, i32 a);
    // Normalises every transform and transformnu rotation of slot a, valid or not (zero length: identity).
    void NormalizeRotations(i32 a);

    // Bytes of one pose's data block.
    u64 GetEntrySize() const { return m_entrySize; }
    // Channel counts of a pose.
    u32 GetRealCount() const { return m_counts[0]; }
    u32 GetTransformCount() const { return m_counts[1]; }
    u32 GetTransformNUCount() const { return m_counts[2]; }
    u32 GetSymbolCount() const { return m_counts[3]; }

private:
    // Points the header's arrays and masks into data and clears the masks.
    void Lay(SPoseStackEntry* entry, u8* data) const;

    u64 m_entrySize = 0;
    u32 m_counts[4] = {};
    u32 m_arrayOffsets[4] = {};
    u32 m_maskOffsets[kPoseMaskCount] = {};
    u32 m_maskWords[kPoseMaskCount] = {};
    CAnimPose m_base;
    CAllocator* m_baseAllocator = nullptr;
    SPoseStackEntry m_baseEntry;
    CArray<SPoseStackEntry*> m_stack;
    CLocalLinearAllocator* m_buffer = nullptr;
};
} // namespace NZyrEngine
