/*
 * Builds a postfix list of pose commands and runs it over a pose stack. Each payload goes into the
 * table of its kind and its command keeps the index, which Run uses with the kind to find it
 * again. Execute may have the list pruned first, then runs it in order, so operands must be
 * appended before the command that combines them. A failed push ends the run early, but
 * normalising and the reset to the base pose still follow.
 */
#include "animation/anim_command_list.h"

#include "animation/skeleton_data.h"
#include "containers/logging.h"
#include "memory/allocator_set.h"

namespace NZyrEngine
{
namespace
{
SArrayParams TableParams()
{
    return SArrayParams{CAnimCommandList::kReserve, 0, GetCurrentAllocator()};
}
} // namespace

// Keeps only the pointer, so the filter must outlive its entry; a null filter takes up a level as
// well.
bool SAnimChannelFilterStack::Push(const SChannelFilter* filter)
{
    if (top >= kCapacity)
        return false;
    entries[top++] = filter;
    return true;
}

void SAnimChannelFilterStack::Pop()
{
    if (top == 0)
        return;
    entries[--top] = nullptr;
}

CAnimCommandList::CAnimCommandList()
    : m_commands(TableParams()), m_blends(TableParams()), m_samples(TableParams()), m_weights(TableParams()),
      m_relativeTransforms(TableParams()), m_twoBones(TableParams()), m_targetBlends(TableParams()),
      m_twists(TableParams()), m_aims(TableParams()), m_callbacks(TableParams()),
      m_parentTransforms(TableParams()), m_exchanges(TableParams()), m_spaces(TableParams())
{
}

bool CAnimCommandList::AppendCommand(u32 kind, u32 payload, i32 slot)
{
    SAnimCommand command;
    command.kind = kind;
    command.payload = payload;
    command.slot = slot;
    return m_commands.Add(command) != nullptr;
}

// Asks for command room before storing the payload, so a failure there leaves no payload without a
// command. The returned pointer leads into the table and holds only until the next append to that
// table, which may move its entries. The third entry of a table gets payload index 2.
template <class T> T* CAnimCommandList::AppendPayload(CArray<T>& table, u32 kind, const T& value, i32 slot)
{
    if (!m_commands.Reserve(1))
        return nullptr;
    T* entry = table.Add(value);
    if (entry == nullptr)
        return nullptr;
    AppendCommand(kind, static_cast<u32>(table.Count() - 1), slot);
    return entry;
}

SClipSampleRequest* CAnimCommandList::AppendSample(const SClipSampleRequest& request, i32 slot)
{
    return AppendPayload(m_samples, kAnimSampleClip, request, slot);
}

SBlendPayload* CAnimCommandList::AppendBlend(u32 kind, const SBlendPayload& payload, i32 slot)
{
    // The three kinds share one table; any other kind would make Run look up this index in a
    // different one.
    if (kind != kAnimBlend && kind != kAnimAdd && kind != kAnimSplineBlend)
        return nullptr;
    return AppendPayload(m_blends, kind, payload, slot);
}

f32* CAnimCommandList::AppendScale(f32 weight, i32 slot)
{
    return AppendPayload(m_weights, kAnimScaleByWeight, weight, slot);
}

SAnimRelativeTransformOp* CAnimCommandList::AppendRelativeTransform(const SAnimRelativeTransformOp& op, i32 slot)
{
    return AppendPayload(m_relativeTransforms, kAnimRelativeTransform, op, slot);
}

SAnimTwoBoneIKOp* CAnimCommandList::AppendTwoBoneIK(const SAnimTwoBoneIKOp& op, i32 slot)
{
    return AppendPayload(m_twoBones, kAnimTwoBoneIK, op, slot);
}

SAnimTargetBlendOp* CAnimCommandList::AppendTargetBlend(const SAnimTargetBlendOp& op, i32 slot)
{
    return AppendPayload(m_targetBlends, kAnimTargetBlend, op, slot);
}

SAnimTwistOp* CAnimCommandList::AppendTwist(const SAnimTwistOp& op, i32 slot)
{
    return AppendPayload(m_twists, kAnimTwist, op, slot);
}

SAnimAimOp* CAnimCommandList::AppendAim(const SAnimAimOp& op, i32 slot)
{
    return AppendPayload(m_aims, kAnimAim, op, slot);
}

SAnimParentTransformOp* CAnimCommandList::AppendParentTransform(const SAnimParentTransformOp& op, i32 slot)
{
    return AppendPayload(m_parentTransforms, kAnimParentTransform, op, slot);
}

SAnimPoseExchangeOp* CAnimCommandList::AppendPoseExchange(const SAnimPoseExchangeOp& op, i32 slot)
{
    return AppendPayload(m_exchanges, kAnimPoseExchange, op, slot);
}

// The record starts without a function, and Run skips it until the caller fills one in through the
// returned pointer.
SAnimCallbackOp* CAnimCommandList::AppendCallback(i32 slot)
{
    return AppendPayload(m_callbacks, kAnimCallback, SAnimCallbackOp(), slot);
}

i32* CAnimCommandList::AppendPoseSpace(i32 slot)
{
    return AppendPayload(m_spaces, kAnimPoseSpace, i32{1}, slot);
}

u64 CAnimCommandList::GetCapacity(u32 kind) const
{
    switch (kind)
    {
    case kAnimPushPoses:
        return m_commands.Capacity();
    case kAnimSampleClip:
        return m_samples.Capacity();
    case kAnimBlend:
    case kAnimAdd:
    case kAnimSplineBlend:
        return m_blends.Capacity();
    case kAnimScaleByWeight:
        return m_weights.Capacity();
    case kAnimRelativeTransform:
        return m_relativeTransforms.Capacity();
    case kAnimTwoBoneIK:
        return m_twoBones.Capacity();
    case kAnimTargetBlend:
        return m_targetBlends.Capacity();
    case kAnimTwist:
        return m_twists.Capacity();
    case kAnimAim:
        return m_aims.Capacity();
    case kAnimCallback:
        return m_callbacks.Capacity();
    case kAnimParentTransform:
        return m_parentTransforms.Capacity();
    case kAnimPoseExchange:
        return m_exchanges.Capacity();
    case kAnimPoseSpace:
        return m_spaces.Capacity();
    default:
        return 0;
    }
}

void CAnimCommandList::Execute(CPoseStack& stack, const SAnimEvaluateRequest& request)
{
    // Returning here also skips the normalising and the reset, so poses above the base stay on the
    // stack.
    if (m_commands.IsEmpty())
        return;
    const SSkeletonData* skeleton = stack.GetBaseView().skeleton;
    if (skeleton != nullptr && skeleton->GetJointCount() >= kOptimiseFromJoints && request.filter == nullptr)
    {
        for (const SAnimCommand& command : m_commands)
        {
            const u32 k = command.kind;
            // The range tests rest on the order of the kinds: 2 to 4 are the blends, 6 to 10 run
            // from relative transform to aim. One such command is enough to ask for a pass.
            if ((k >= kAnimBlend && k <= kAnimSplineBlend) || (k >= kAnimRelativeTransform && k <= kAnimAim))
            {
                Optimize(stack, request);
                // Optimize rewrites m_commands, so this loop must not go on over it.
                break;
            }
        }
    }
    for (const SAnimCommand& command : m_commands)
    {
        if (!Run(stack, command))
        {
            LogLevel(kLogWarning, "Animation: the pose buffer is exhausted; the rest of this evaluation is skipped");
            break;
        }
    }
    stack.NormalizeRotations(0);
    stack.ResetToBase();
    // Only the commands are cleared. Payload tables keep their entries, and later appends take
    // indices after them.
    m_commands.Clear();
}

// False comes only from a push that cannot be served, and it stops the run because later commands
// count on the slots it would have made. A payload index or slot that does not resolve just skips
// its command and returns true.
bool CAnimCommandList::Run(CPoseStack& stack, const SAnimCommand& c)
{
    const u32 p = c.payload;
    switch (c.kind)
    {
    case kAnimPushPoses:
        return stack.PushPoses(p);
    case kAnimSampleClip:
        if (p < m_samples.Count())
            stack.SampleClip(m_samples[p], c.slot);
        return true;
    case kAnimBlend:
    case kAnimAdd:
    case kAnimSplineBlend:
    {
        if (p >= m_blends.Count())
            return true;
        const SBlendPayload& b = m_blends[p];
        if (c.kind == kAnimBlend)
            stack.Blend(b.weight, c.slot, b.slotC);
        else if (c.kind == kAnimAdd)
            stack.Add(b.weight, c.slot, b.slotC);
        else
            stack.SplineBlend(b.weight, c.slot, b.slotB, b.slotC);
        // Drops the operands once they are used: two for a spline blend, otherwise one. A sample,
        // a push of one, a second sample and a popping blend into slot -2 with operand -1 leave a
        // single pose.
        if (b.pop != 0)
            stack.Pop(c.kind == kAnimSplineBlend ? 2 : 1);
        return true;
    }
    case kAnimScaleByWeight:
        if (p < m_weights.Count())
            stack.ScaleByWeight(m_weights[p], c.slot);
        return true;
    case kAnimParentTransform:
        if (p < m_parentTransforms.Count())
        {
            const SAnimParentTransformOp& op = m_parentTransforms[p];
            stack.ApplyParentTransform(op.parent, static_cast<u32>(op.usage), static_cast<u32>(op.channel), c.slot);
        }
        return true;
    default:
        break;
    }
    SPoseStackEntry* entry = stack.Entry(c.slot);
    if (entry == nullptr)
        return true;
    CAnimPose view;
    stack.MakeView(&view, c.slot);
    switch (c.kind)
    {
    case kAnimRelativeTransform:
        if (p < m_relativeTransforms.Count())
            SolveRelativeTransform(view, m_relativeTransforms[p]);
        break;
    case kAnimTwoBoneIK:
        if (p < m_twoBones.Count())
            SolveTwoBoneIK(view, m_twoBones[p]);
        break;
    case kAnimTargetBlend:
        if (p < m_targetBlends.Count())
            SolveTargetBlend(view, m_targetBlends[p]);
        break;
    case kAnimTwist:
        if (p < m_twists.Count())
            SolveTwist(view, m_twists[p]);
        break;
    case kAnimAim:
        if (p < m_aims.Count())
            SolveAim(view, m_aims[p]);
        break;
    case kAnimCallback:
        if (p < m_callbacks.Count() && m_callbacks[p].function != nullptr)
            m_callbacks[p].function(view, entry->masks, m_callbacks[p].user, m_callbacks[p].extra);
        break;
    case kAnimPoseExchange:
        if (p < m_exchanges.Count())
        {
            // The direction of op.pose depends on the skeleton. One that drives writes the view,
            // and op.pose, if given, receives a copy; with no skeleton, or with flag 0x40000 set,
            // op.pose is the source instead.
            const SAnimPoseExchangeOp& op = m_exchanges[p];
            if (op.skeleton != nullptr && (op.skeleton->GetFlags() & CAnimPhysicsSkeleton::kNotDriving) == 0)
            {
                op.skeleton->WritePose(view);
                if (op.pose != nullptr)
                    op.pose->CopyFrom(view);
            }
            else if (op.pose != nullptr)
                view.CopyFrom(*op.pose);
        }
        break;
    case kAnimPoseSpace:
        if (p < m_spaces.Count())
        {
            view.SetSpace(static_cast<u32>(m_spaces[p]));
            // The view is a local object, so its space is copied back for the base pose, which
            // goes by slot 0 or, when it is the only pose, by -1.
            if (c.slot == 0 || (stack.GetCount() == 1 && c.slot == -1))
                stack.GetBaseView().channels.space = view.channels.space;
        }
        break;
    default:
        break;
    }
    return true;
}
} // namespace NZyrEngine
