// Fuzz target for the skeleton and animation-set loaders. The first byte picks
// the loader (even: skeleton, odd: animation set); the rest is the asset,
// copied to one byte past a 16-byte boundary of memory of exactly its size, so
// that unaligned access and reads past it are caught. An accepted set has every
// clip sampled for each of its rigs at its first, middle and last frames, into
// a pose sized from the rig and into one too small for it; an accepted skeleton
// has its reference pose converted to model space and back, then every
// channel and alias of its tables animated and its channel links applied. Each
// accepted clip is also played through a looping command list (two samples
// blended half and half) over a pose stack sized from its first rig. No error
// record may be left.
#include "animation/anim_command_list.h"
#include "animation/anim_controller.h"
#include "animation/anim_set_format.h"
#include "animation/local_linear_allocator.h"
#include "animation/pose_stack.h"
#include "animation/anim_set_resource.h"
#include "animation/channel_decoders.h"
#include "animation/skeleton_resource.h"
#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/testing/fuzz_error_db.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

using namespace NZyrEngine;

namespace
{
volatile u64 g_sink = 0;

// Channel slots of each type that rig r of clip writes at most.
void RigSlots(const u8* clip, u32 rig, u64 (&slots)[kChannelTypeCount])
{
    for (u64& count : slots)
        count = 0;
    // A clip without rigs is still sampled (into a pose of one slot a type), and writes nothing.
    if (rig >= ArrayCount(clip + kClipRigs))
        return;
    const u8* record = ArrayData(clip + kClipRigs) + u64{rig} * kRigBytes;
    for (u32 t = 0; t < kChannelTypeCount; ++t)
    {
        const u32 first = LoadAt<u32>(record, kRigFirst + 4 * t);
        const u32 count = LoadAt<u32>(record, kRigCount + 4 * t);
        for (u32 g = first; g < first + count; ++g)
            slots[t] += LoadAt<u32>(ArrayData(clip + kClipUsageGroups) + u64{g} * kUsageGroupBytes, 4);
    }
}

void SampleRig(const u8* clip, u32 rig, bool small)
{
    u64 slots[kChannelTypeCount];
    RigSlots(clip, rig, slots);
    if (small)
        for (u64& s : slots)
            s = s > 1 ? 1 : s;
    // Bounded by the image size, since every slot is a 2-byte channel index of the clip.
    std::vector<u8> reals(slots[0] * 4 + 1), transforms(slots[1] * 32 + 1), nus(slots[2] * 48 + 1),
        symbols(slots[3] * 8 + 1);
    std::vector<u32> masks[kPoseMaskCount];
    SPoseTarget target;
    target.reals = reals.data();
    target.realCount = slots[0];
    target.transforms = transforms.data();
    target.transformCount = slots[1];
    target.transformnus = nus.data();
    target.transformNUCount = slots[2];
    target.symbols = symbols.data();
    target.symbolCount = slots[3];
    const u64 maskSlots[kPoseMaskCount] = {slots[0], slots[1], slots[1], slots[1], slots[2], slots[3]};
    for (u32 m = 0; m < kPoseMaskCount; ++m)
    {
        masks[m].assign(maskSlots[m] / 32 + 1, 0);
        target.masks[m] = masks[m].data();
    }
    // Cursors start out stale: the decoders restart them.
    std::vector<u16> cursors(ArrayCount(clip + kClipVReals) + 1, 0xFFFF);
    const u32 skips[13] = {};
    const u32 frames = LoadAt<u32>(clip, kClipFrameCount);
    for (u32 frame : {0u, frames / 2, frames > 0 ? frames - 1 : 0u, frames})
    {
        SClipSampleRequest request;
        request.rig = rig;
        request.skipCounts = skips;
        request.cursors = cursors.data();
        request.mode = 1;
        request.frame = frame;
        request.nextFrame = frame + 1 < frames ? frame + 1 : frame;
        request.curveFrame = static_cast<u16>(frame * 3);
        request.fraction = 0.5f;
        request.clip = clip;
        SampleClip(request, target);
    }
    g_sink = g_sink + reals[0] + transforms[0] + nus[0] + symbols[0];
}

// Plays clip through the list a looping tree appends: [sample at frame 0, push 1, sample at the middle frame,
// blend 0.5 (pop)], over a pose stack sized from rig 0's slots.
void PlayLoop(const u8* clip)
{
    if (ArrayCount(clip + kClipRigs) == 0)
        return;
    u64 slots[kChannelTypeCount];
    RigSlots(clip, 0, slots);
    std::vector<u8> zeros(slots[0] * 4 + slots[1] * 32 + slots[2] * 48 + slots[3] * 8 + 1, 0);
    SSkeletonData skeleton;
    skeleton.reference.reals = {zeros.data(), slots[0]};
    skeleton.reference.transforms = {zeros.data(), slots[1]};
    skeleton.reference.transformnus = {zeros.data(), slots[2]};
    skeleton.reference.symbols = {zeros.data(), slots[3]};
    CLocalLinearAllocator buffer;
    if (!buffer.Setup(GetCurrentAllocator(), 1 << 20))
        return;
    CPoseStack stack;
    stack.SetPoseBuffer(&buffer);
    if (!stack.Init(&skeleton))
        return;
    std::vector<u16> cursors(ArrayCount(clip + kClipVReals) + 1, 0);
    const u32 skips[13] = {};
    const u32 frames = LoadAt<u32>(clip, kClipFrameCount);
    for (u32 loop = 0; loop < 2; ++loop)
    {
        CAnimCommandList list;
        SClipSampleRequest request;
        request.skipCounts = skips;
        request.cursors = cursors.data();
        request.mode = 1;
        request.clip = clip;
        request.fraction = 0.25f;
        request.frame = loop;
        request.nextFrame = frames != 0 ? (loop + 1) % frames : 0;
        list.AppendSample(request, -1);
        list.AppendPush(1);
        request.frame = frames / 2;
        request.curveFrame = static_cast<u16>(frames / 2);
        list.AppendSample(request, -1);
        list.AppendBlend(kAnimBlend, SBlendPayload{0.5f, 0, -1, 1, 0}, -2);
        list.Execute(stack, SAnimEvaluateRequest());
        buffer.Reset();
    }
    stack.Release();
}

void LoadSet(CMemStream* stream)
{
    CAnimSetResource set;
    ErrCode code = set.LoadImage(stream);
    if (code != kOk)
    {
        FuzzCheck(set.GetTreeSection() == nullptr);
        ReleaseError(&code);
        return;
    }
    FuzzCheck(stream->Tell() == stream->GetSize());
    for (u64 c = 0; c < set.GetClipCount(); ++c)
    {
        const u8* clip = set.GetClip(c);
        const u64 rigs = ArrayCount(clip + kClipRigs);
        for (u32 r = 0; r <= rigs; ++r)
        {
            if (r < rigs)
                SampleRig(clip, r, false);
            SampleRig(clip, r < rigs ? r : 0, true);
        }
        PlayLoop(clip);
    }
}

void LoadSkeleton(CMemStream* stream)
{
    CSkeletonResource skeleton;
    ErrCode code = skeleton.LoadImage(stream);
    if (code != kOk)
    {
        ReleaseError(&code);
        return;
    }
    const SSkeletonData& d = skeleton.GetData();
    CAnimPose pose;
    if (!pose.Allocate(d.reference.reals.count, d.reference.transforms.count, d.reference.transformnus.count,
                       d.reference.symbols.count))
        return;
    pose.skeleton = &d;
    pose.CopyFrom(skeleton.GetDefaultPose());
    pose.channels.space = kPoseSpaceLocal;
    pose.SetSpace(kPoseSpaceModel);
    pose.SetSpace(kPoseSpaceLocal);
    // Every channel and alias the tables name, animated as a script would, then the links.
    const u32 modes[] = {0, kAnimatorAdditive, kAnimatorMultiplicative};
    for (u32 table : {kSkeletonRealTable, kSkeletonAliasTable})
    {
        const SSymbolTable& t = d.tables[table];
        for (u64 e = 0; e < t.entries.count; ++e)
        {
            const i32 index = LoadAt<i32>(t.entries.mem + e * kSkeletonTableEntryBytes + 8);
            const u32 alias = table == kSkeletonAliasTable ? kAnimatorAlias : 0;
            ApplyAnimatorValue(pose, d, index, alias | modes[e % 3], 0.5f, 2.0f);
        }
    }
    ApplyChannelLinks(pose, d);
    pose.SetSpace(kPoseSpaceModel);
    for (u64 i = 0; i < kSkeletonTableCount; ++i)
        g_sink = g_sink + static_cast<u64>(d.Lookup(static_cast<u32>(i), CSymbol64(0x1002)));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < 1)
        return 0;
    const u64 bytes = size - 1;
    u8* block = static_cast<u8*>(::operator new(bytes + 1, std::align_val_t(16)));
    u8* file = block + 1;
    if (bytes != 0)
        std::memcpy(file, data + 1, bytes);
    CMemStream stream;
    stream.Bind(file, bytes, true);
    if ((data[0] & 1) == 0)
        LoadSkeleton(&stream);
    else
        LoadSet(&stream);
    ::operator delete(block, std::align_val_t(16));
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
