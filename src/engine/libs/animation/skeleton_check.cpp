// The checks of a read skeleton (CSkeletonResource::Check).
#include "animation/loader_support.h"
#include "animation/skeleton_resource.h"
#include "containers/error.h"

#include <cstdarg>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// A data error naming the skeleton and the fault.
ErrCode Fail(CSymbol64 asset, const char* format, ...)
{
    char name[40];
    FormatAssetName(asset, name);
    char fault[160];
    va_list args;
    va_start(args, format);
    // The fault is formatted on its own first, since the raised message has its own format. A
    // longer text is cut to 159 characters and still terminated.
    std::vsnprintf(fault, sizeof(fault), format, args);
    va_end(args);
    return ZYR_RAISE(kDataError, "Skeleton %s: %s", name, fault);
}

// Channels of a type in the reference pose.
u64 ChannelCount(const SSkeletonData& d, u32 type)
{
    // The order must match the type numbers held in kUsageChannelType. The index is not checked,
    // so type has to be 0 to 3.
    const SChannelArray* arrays[] = {&d.reference.reals, &d.reference.transforms, &d.reference.transformnus,
                                     &d.reference.symbols};
    return arrays[type]->count;
}

// Parents precede their children, and the first-child and next-sibling links list exactly each joint's
// children in ascending order, so every walk over them ends.
ErrCode CheckJoints(const SSkeletonData& d, CSymbol64 asset)
{
    const u64 n = d.GetJointCount();
    for (u64 i = 0; i < n; ++i)
    {
        const SSkeletonJoint joint = d.GetJoint(i);
        // Joint 0 can therefore have no parent but -1, and following parents from any joint goes
        // down in index until it reaches -1.
        if (joint.parent < -1 || joint.parent >= static_cast<i64>(i))
            return Fail(asset, "joint %llu has parent %d, not an earlier joint", static_cast<unsigned long long>(i),
                        joint.parent);
    }
    for (u64 i = 0; i < n; ++i)
    {
        const SSkeletonJoint joint = d.GetJoint(i);
        // The range tests stand before the GetJoint call so that it receives a valid index. A
        // first child of joint 2 must be joint 3 or later and name 2 as its parent.
        if (joint.firstChild != -1 && (joint.firstChild <= static_cast<i64>(i) || joint.firstChild >= static_cast<i64>(n) ||
                                       d.GetJoint(joint.firstChild).parent != static_cast<i32>(i)))
            return Fail(asset, "joint %llu has first child %d, which is not its child", static_cast<unsigned long long>(i),
                        joint.firstChild);
        // Requiring a strictly higher index rules out a cycle among siblings. Joints without a
        // parent may be linked too, as they share parent -1.
        if (joint.nextSibling != -1 &&
            (joint.nextSibling <= static_cast<i64>(i) || joint.nextSibling >= static_cast<i64>(n) ||
             d.GetJoint(joint.nextSibling).parent != joint.parent))
            return Fail(asset, "joint %llu has next sibling %d, which is not a later sibling",
                        static_cast<unsigned long long>(i), joint.nextSibling);
    }
    // A chain is ascending and holds only children of its joint, so each joint lies on one chain at most: the
    // chains list every child exactly when they list as many joints as have a parent.
    u64 listed = 0;
    u64 children = 0;
    // With parents -1, 0, 0, first child 1 on joint 0 and no sibling link on joint 1, the walk
    // lists 1 joint while 2 have a parent, and the skeleton is refused.
    for (u64 i = 0; i < n; ++i)
    {
        children += d.GetJoint(i).parent != -1 ? 1 : 0;
        // Must come after the loop above, which has shown that each link is in range and leads
        // forward; otherwise this walk could leave the table or run forever.
        for (i32 c = d.GetJoint(i).firstChild; c != -1; c = d.GetJoint(c).nextSibling)
            ++listed;
    }
    if (listed != children)
        return Fail(asset, "the child links list %llu of %llu children", static_cast<unsigned long long>(listed),
                    static_cast<unsigned long long>(children));
    return kOk;
}

// Every entry of a table names an index below limit.
ErrCode CheckTable(const SSkeletonData& d, CSymbol64 asset, u32 table, u64 limit, const char* what)
{
    const SImageArray& entries = d.tables[table].entries;
    for (u64 i = 0; i < entries.count; ++i)
    {
        // An entry starts with a 64-bit key, and its index follows at byte 8. An empty table
        // passes, while a limit of 0 refuses any entry.
        const i32 index = LoadAt<i32>(entries.mem + i * kSkeletonTableEntryBytes, 8);
        if (index < 0 || static_cast<u64>(index) >= limit)
            return Fail(asset, "table %u entry %llu names %s %d of %llu", table, static_cast<unsigned long long>(i), what,
                        index, static_cast<unsigned long long>(limit));
        // Keys are compared as signed numbers and equal neighbours are allowed: 5, 5, 9 passes and
        // 5, 4 does not.
        if (i > 0 && LoadAt<i64>(entries.mem + (i - 1) * kSkeletonTableEntryBytes) >
                         LoadAt<i64>(entries.mem + i * kSkeletonTableEntryBytes))
            return Fail(asset, "table %u entry %llu is out of order", table, static_cast<unsigned long long>(i));
    }
    return kOk;
}

// A channel reference {kind, index, component} of a link.
ErrCode CheckReference(const SSkeletonData& d, CSymbol64 asset, const u8* reference, u64 link)
{
    const u32 kind = LoadAt<u32>(reference);
    const u32 index = LoadAt<u32>(reference, 4);
    const u32 component = LoadAt<u32>(reference, 8);
    // Indexed by the reference kind: real channels, joints, then aliases. The kind has to be
    // tested before this array is read with it.
    const u64 limits[] = {d.reference.reals.count, d.GetJointCount(), d.aliasRanges.count};
    if (kind > kLinkAlias)
        return Fail(asset, "link %llu has reference kind %u", static_cast<unsigned long long>(link), kind);
    // The component is checked for joints alone; for the other kinds any value passes.
    if (index >= limits[kind] || (kind == kLinkJoint && component >= kLinkComponentCount))
        return Fail(asset, "link %llu refers to index %u component %u of kind %u", static_cast<unsigned long long>(link),
                    index, component, kind);
    return kOk;
}
} // namespace

ErrCode CSkeletonResource::Check() const
{
    const SSkeletonData& d = m_data;
    const CSymbol64 asset = GetAssetSymbol();
    // Comes first because the usage loop and the joint channel test below read offsets for usages
    // up to kChannelUsageCount.
    if (d.usageOffsets.count < kChannelUsageCount)
        return Fail(asset, "%llu usage offsets, fewer than %u", static_cast<unsigned long long>(d.usageOffsets.count),
                    kChannelUsageCount);
    if (d.rigs.count == 0)
        return Fail(asset, "no rig");
    if (const ErrCode code = CheckJoints(d, asset); code != kOk)
        return code;
    for (u32 usage = 0; usage < kChannelUsageCount; ++usage)
    {
        // The 64-bit sum cannot wrap. An offset of 10 with 5 channels ends at 15 and needs at
        // least 15 channels of that type.
        const u64 end = u64{d.GetUsageOffset(usage)} + d.GetUsageCount(usage);
        const u64 count = ChannelCount(d, kUsageChannelType[usage]);
        // A usage without channels passes whatever its offset is, since it covers nothing.
        if (d.GetUsageCount(usage) != 0 && end > count)
            return Fail(asset, "usage %u covers channels up to %llu of %llu", usage, static_cast<unsigned long long>(end),
                        static_cast<unsigned long long>(count));
    }
    // The joints' channels live in one of two usages, depending on whether the skeleton has
    // non-uniform joints. That usage must be empty or hold exactly one channel per joint.
    const u32 jointUsage = d.nonUniformJoints != 0 ? kUsageJointNU : kUsageJoint;
    const u32 jointChannels = d.GetUsageCount(jointUsage);
    if (jointChannels != 0 && jointChannels != d.GetJointCount())
        return Fail(asset, "%u joint channels for %llu joints", jointChannels,
                    static_cast<unsigned long long>(d.GetJointCount()));
    // The count of this block is in bytes, so it is compared with joints times stride: 10
    // non-uniform joints at 48 bytes need 480.
    const u64 bindBytes = d.GetJointCount() * (d.nonUniformJoints != 0 ? kTransformNUBytes : kTransformBytes);
    if (d.bindTransforms.count != bindBytes)
        return Fail(asset, "bind block of %llu bytes for %llu joints", static_cast<unsigned long long>(d.bindTransforms.count),
                    static_cast<unsigned long long>(d.GetJointCount()));
    if (d.rootMotionJoint < -1 || d.rootMotionJoint >= static_cast<i64>(d.GetJointCount()))
        return Fail(asset, "root-motion joint %d", d.rootMotionJoint);
    ErrCode code = CheckTable(d, asset, kSkeletonJointTable, d.GetJointCount(), "joint");
    // Each step runs only if the one before succeeded, so code keeps the first fault found.
    if (code == kOk)
        code = CheckTable(d, asset, kSkeletonRealTable, d.reference.reals.count, "real channel");
    if (code == kOk)
        code = CheckTable(d, asset, kSkeletonAliasTable, d.aliasRanges.count, "alias");
    if (code != kOk)
        return code;
    for (u64 i = 0; i < d.aliasRanges.count; ++i)
    {
        // A range is a 32-bit start and a 32-bit count, widened before they are added. Start 4
        // with count 3 fits exactly into 7 members and fails with 6.
        const u64 start = LoadAt<u32>(d.aliasRanges.mem + 8 * i);
        const u64 count = LoadAt<u32>(d.aliasRanges.mem + 8 * i, 4);
        if (start + count > d.aliasMembers.count)
            return Fail(asset, "alias %llu names members %llu..%llu of %llu", static_cast<unsigned long long>(i), start,
                        start + count, static_cast<unsigned long long>(d.aliasMembers.count));
    }
    // The ranges were checked against the member list; here the members themselves are checked
    // against the real channels they name.
    for (u64 i = 0; i < d.aliasMembers.count; ++i)
        if (LoadAt<u32>(d.aliasMembers.mem + 4 * i) >= d.reference.reals.count)
            return Fail(asset, "alias member %llu names real channel %u", static_cast<unsigned long long>(i),
                        LoadAt<u32>(d.aliasMembers.mem + 4 * i));
    for (u64 i = 0; i < d.links.count; ++i)
    {
        const u8* link = d.links.mem + i * kSkeletonLinkBytes;
        // A link begins with two 12-byte references. The second is checked only when the first is
        // good, and code carries the failure of whichever was refused.
        if ((code = CheckReference(d, asset, link, i)) != kOk || (code = CheckReference(d, asset, link + 12, i)) != kOk)
            return code;
        const i32 curve = LoadAt<i32>(link, 24);
        // -1 passes as a link without a curve index; other values must lie inside the curve list.
        if (curve < -1 || curve >= static_cast<i64>(d.curves.Count()))
            return Fail(asset, "link %llu names curve %d of %llu", static_cast<unsigned long long>(i), curve,
                        static_cast<unsigned long long>(d.curves.Count()));
    }
    return kOk;
}
} // namespace NZyrEngine
