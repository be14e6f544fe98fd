/*
 * Mixes animated float values into an evaluated pose, then runs the skeleton's channel links over
 * it. Controller calls create, change, end and copy out pool entries; ApplyAnimatorsAndLinks later
 * walks those entries, writes their values through CChannelAccess, and frees or merges the ended
 * ones. Links come last, so they read what the animators have just written. ApplyAnimators and
 * MergeIntoEarlier take no lock themselves and rely on their caller holding m_lock.
 */
#include "animation/anim_controller.h"

#include "base/spin_word.h"
#include "containers/error.h"
#include "numerics/vector.h"
#include "os/frame_clock.h"

#include <cinttypes>
#include <cstdio>

namespace NZyrEngine
{
// Channel animators live in the controller's pool and are applied, in pool
// order, to the evaluated pose's float channels after the trees have run:
// blend (1 - w)·c + w·v, additive c + w·v or multiplicative c·w·v, over one
// channel or every member of an alias group. A fade scales the weight by the
// time left over its duration, counted down by the clock's scaled frame step;
// an ended animator goes unless held, and a held one goes once its weight is
// negligible or it merges into an earlier held animator of the same channel
// and mode. Every access holds the controller's spin lock.
namespace
{
// Bits two animators must share before they can merge. The alias bit counts because it decides
// which table the channel index refers to: 3 is an alias range with it, a float channel without.
constexpr u32 kModeBits = kAnimatorAdditive | kAnimatorMultiplicative | kAnimatorAlias;
constexpr f32 kDegrees = 57.29578f;
constexpr f32 kRadians = 0.017453292f;

// Text of a symbol for messages: its name when known, else its hexadecimal value.
struct SSymbolText
{
    explicit SSymbolText(CSymbol64 symbol)
    {
        const char* name = CSymbol64::ToString(symbol);
        if (name != nullptr && name[0] != '\0')
            std::snprintf(text, sizeof(text), "%s", name);
        else
            std::snprintf(text, sizeof(text), "%016" PRIx64, symbol.Value());
    }
    char text[64];
};

// One end of a link. The kind decides what index counts; component matters only for joints, where
// 0 to 2 are translation, 3 to 5 Euler angles in degrees and 6 the scale.
struct SLinkAddress
{
    u32 kind;
    u32 index;
    u32 component;
};

// Reads and writes the channel addresses of links.
class CChannelAccess
{
public:
    CChannelAccess(CAnimPose& pose, const SSkeletonData& skeleton) : m_pose(pose), m_skeleton(skeleton) {}

    // An address that does not resolve reads as 0, so a link with a missing source still runs and
    // carries 0 onwards.
    f32 Read(const SLinkAddress& a) const
    {
        switch (a.kind)
        {
        case kLinkReal:
            return a.index < m_pose.channels.reals.count ? m_pose.GetReal(a.index) : 0.0f;
        case kLinkJoint:
        {
            CTransform t;
            if (!Joint(a.index, &t))
                return 0.0f;
            if (a.component < 3)
                return (&t.translation.x)[a.component];
            if (a.component < 6)
            {
                f32 angles[3];
                QuatToEulerAngles(t.rotation, &angles[0], &angles[1], &angles[2]);
                return angles[EulerSlot(a.component)] * kDegrees;
            }
            return a.component == 6 ? t.scale : 0.0f;
        }
        case kLinkAlias:
        {
            u32 first = 0;
            u32 count = 0;
            if (!Alias(a.index, &first, &count) || count == 0)
                return 0.0f;
            const u32 member = LoadAt<u32>(m_skeleton.aliasMembers.mem + 4 * u64{first});
            return member < m_pose.channels.reals.count ? m_pose.GetReal(member) : 0.0f;
        }
        default:
            return 0.0f;
        }
    }

    void Write(const SLinkAddress& a, f32 x, bool additive)
    {
        switch (a.kind)
        {
        case kLinkReal:
            WriteReal(a.index, x, additive);
            break;
        case kLinkJoint:
        {
            CTransform t;
            // The last else below takes whatever component is left as the scale, so larger ones
            // must be turned away here.
            if (a.component >= kLinkComponentCount || !Joint(a.index, &t))
                return;
            if (a.component < 3)
            {
                f32& c = (&t.translation.x)[a.component];
                c = additive ? c + x : x;
            }
            else if (a.component < 6)
            {
                // A single angle cannot be set in a quaternion directly: all three are extracted,
                // one is changed and the rotation is rebuilt, which keeps the other two. An
                // additive x of 90 adds about 1.5708 radians.
                f32 angles[3];
                QuatToEulerAngles(t.rotation, &angles[0], &angles[1], &angles[2]);
                f32& angle = angles[EulerSlot(a.component)];
                angle = additive ? angle + x * kRadians : x * kRadians;
                QuatFromEulerAngles(&t.rotation, angles[0], angles[1], angles[2]);
            }
            else
                t.scale = additive ? t.scale + x : x;
            m_pose.SetTransform(m_skeleton.GetUsageOffset(kUsageJoint) + a.index, t);
            break;
        }
        case kLinkAlias:
        {
            u32 first = 0;
            u32 count = 0;
            if (!Alias(a.index, &first, &count))
                return;
            for (u32 i = 0; i < count; ++i)
                WriteReal(LoadAt<u32>(m_skeleton.aliasMembers.mem + 4 * (u64{first} + i)), x, additive);
            break;
        }
        default:
            break;
        }
    }

private:
    // Angles come as (a, b, c): component 3 is b, 4 is a, 5 is c.
    static u32 EulerSlot(u32 component) { return component == 3 ? 1 : component == 4 ? 0 : 2; }

    void WriteReal(u32 index, f32 x, bool additive)
    {
        if (index < m_pose.channels.reals.count)
            m_pose.SetReal(index, additive ? m_pose.GetReal(index) + x : x);
    }
    // Copies the transform out, so changes reach the pose only through SetTransform. A skeleton
    // with non-uniform joints fails for every index; success also proves the offset that Write
    // uses again.
    bool Joint(u32 index, CTransform* out) const
    {
        const u64 at = m_skeleton.GetUsageOffset(kUsageJoint) + u64{index};
        if (m_skeleton.nonUniformJoints != 0 || index >= m_skeleton.GetJointCount() ||
            at >= m_pose.channels.transforms.count)
            return false;
        *out = m_pose.GetTransform(at);
        return true;
    }
    bool Alias(u32 index, u32* first, u32* count) const
    {
        if (index >= m_skeleton.aliasRanges.count)
            return false;
        *first = LoadAt<u32>(m_skeleton.aliasRanges.mem + 8 * u64{index});
        *count = LoadAt<u32>(m_skeleton.aliasRanges.mem + 8 * u64{index} + 4);
        // Summed in 64 bits, since 32 could wrap: first 4294967295 with count 2 would come out as
        // 1 and pass.
        return u64{*first} + *count <= m_skeleton.aliasMembers.count;
    }

    CAnimPose& m_pose;
    const SSkeletonData& m_skeleton;
};

// Mixes v into the current value c; additive is tested first and wins if both mode bits are set.
// With c 2 and w 0.5, v 10 blends to 6, while v 3 adds to 3.5 or multiplies to 3.
f32 Combine(u32 flags, f32 c, f32 w, f32 v)
{
    if (flags & kAnimatorAdditive)
        return c + w * v;
    if (flags & kAnimatorMultiplicative)
        return c * w * v;
    return (1.0f - w) * c + w * v;
}
} // namespace

void ApplyAnimatorValue(CAnimPose& pose, const SSkeletonData& skeleton, i32 channel, u32 flags, f32 w, f32 value)
{
    CChannelAccess access(pose, skeleton);
    if ((flags & kAnimatorAlias) == 0)
    {
        // A negative channel turns into a huge unsigned index, which Read answers with 0 and Write
        // ignores.
        const SLinkAddress address{kLinkReal, static_cast<u32>(channel), 0};
        access.Write(address, Combine(flags, access.Read(address), w, value), false);
        return;
    }
    // Every member from its own current value.
    if (channel < 0 || u64(channel) >= skeleton.aliasRanges.count)
        return;
    const u32 first = LoadAt<u32>(skeleton.aliasRanges.mem + 8 * u64(channel));
    const u32 count = LoadAt<u32>(skeleton.aliasRanges.mem + 8 * u64(channel) + 4);
    // Members are addressed one by one because kLinkAlias would read the first member and give its
    // result to all. A range running past the member table is cut off at the end, where Alias
    // would refuse it whole.
    for (u32 i = 0; i < count && u64{first} + i < skeleton.aliasMembers.count; ++i)
    {
        const SLinkAddress member{kLinkReal, LoadAt<u32>(skeleton.aliasMembers.mem + 4 * (u64{first} + i)), 0};
        access.Write(member, Combine(flags, access.Read(member), w, value), false);
    }
}

// Runs the links in table order, so a link can read what an earlier one wrote, and reordering the
// table can change the pose.
void ApplyChannelLinks(CAnimPose& pose, const SSkeletonData& skeleton)
{
    CChannelAccess access(pose, skeleton);
    for (u64 i = 0; i < skeleton.links.count; ++i)
    {
        const u8* record = skeleton.links.mem + i * kSkeletonLinkBytes;
        const SLinkAddress source{LoadAt<u32>(record), LoadAt<u32>(record + 4), LoadAt<u32>(record + 8)};
        const SLinkAddress target{LoadAt<u32>(record + 12), LoadAt<u32>(record + 16), LoadAt<u32>(record + 20)};
        const i32 curve = LoadAt<i32>(record + 24);
        const u32 additive = LoadAt<u32>(record + 28);
        f32 x = access.Read(source);
        // A negative curve index, or one past the curve table, passes x through unshaped.
        if (curve >= 0 && u64(curve) < skeleton.curves.Count())
            x = skeleton.curves[u64(curve)].Evaluate(x);
        access.Write(target, x, additive != 0);
    }
}

// Resolves the name once, so that later passes need only the index; modes other than 1 and 2 give
// a plain blend. With no free slot the call still returns 0 and id stays all ones, so id tells
// whether an animator exists.
ErrCode CAnimController::CreateAnimator(CSymbol64 channel, u32 mode, f32 value, f32 weight, u64& id)
{
    CSpinWordGuard guard(m_lock);
    id = ~u64{0};
    if (m_skeleton == nullptr)
        return ZYR_RAISE(kCodeError, "Animator for channel '%s' created before a skeleton was bound",
                         SSymbolText(channel).text);
    bool alias = false;
    i32 index = m_skeleton->Lookup(kSkeletonRealTable, channel);
    if (index < 0)
    {
        index = m_skeleton->Lookup(kSkeletonAliasTable, channel);
        alias = true;
    }
    if (index < 0)
        return ZYR_RAISE(kDataError, "Invalid channel ID or channel alias ID '%s' specified while animating rig '%s'",
                         SSymbolText(channel).text, SSymbolText(m_asset).text);
    u32 flags = alias ? kAnimatorAlias : 0;
    if (mode == 1)
        flags |= kAnimatorAdditive;
    else if (mode == 2)
        flags |= kAnimatorMultiplicative;
    const u32 slot = m_animators.Allocate();
    if (slot != CPool<SFloatAnimator>::kNone)
    {
        *m_animators.At(slot) = SFloatAnimator{index, weight, value, flags, 0, 0};
        id = slot;
    }
    MarkChanged();
    return 0;
}

u32 CAnimController::EndAnimator(u32 id, bool hold, u32 fadeMicroseconds)
{
    CSpinWordGuard guard(m_lock);
    if (!m_animators.IsValid(id))
        return 0;
    SFloatAnimator& a = *m_animators.At(id);
    a.flags = hold ? (a.flags | kAnimatorHold) : (a.flags & ~kAnimatorHold);
    // Taken before the ended bit is set, so the returned flags show the new hold state but not an
    // end made by this call.
    const u32 result = a.flags;
    if (fadeMicroseconds != 0)
    {
        a.fadeDuration = fadeMicroseconds;
        a.fadeLeft = fadeMicroseconds;
    }
    else
        a.flags |= kAnimatorEnded;
    MarkChanged();
    return result;
}

void CAnimController::SetAnimatorValue(u32 id, f32 value, f32 weight)
{
    CSpinWordGuard guard(m_lock);
    if (!m_animators.IsValid(id))
        return;
    m_animators.At(id)->value = value;
    m_animators.At(id)->weight = weight;
    MarkChanged();
}

bool CAnimController::GetAnimator(u32 id, SFloatAnimator* out) const
{
    CSpinWordGuard guard(m_lock);
    if (!m_animators.IsValid(id))
        return false;
    *out = *m_animators.At(id);
    return true;
}

// Has the signature of a pose callback, so the controller arrives as the untyped user pointer and
// must not be null.
void CAnimController::ApplyAnimatorsAndLinks(CAnimPose& pose, const SValidityMask*, void* controller, u64)
{
    auto* self = static_cast<CAnimController*>(controller);
    if (self->m_animators.GetUsedCount() != 0)
    {
        CSpinWordGuard guard(self->m_lock);
        self->ApplyAnimators(pose);
    }
    if (self->m_skeleton != nullptr && self->m_skeleton->links.count != 0)
        self->ApplyLinks(pose);
}

// Each entry works on the result of the one before, so pool order matters when two share a
// channel. m_skeleton is used unchecked; CreateAnimator allocates nothing without one.
void CAnimController::ApplyAnimators(CAnimPose& pose)
{
    const CClock* clock = GetProcessClock();
    const u64 step = clock != nullptr ? clock->step : 0;
    u32 slot = m_animators.Next(CPool<SFloatAnimator>::kNone);
    while (slot != CPool<SFloatAnimator>::kNone)
    {
        SFloatAnimator& a = *m_animators.At(slot);
        f32 w = a.weight;
        if (a.fadeDuration != 0)
        {
            // The strict test keeps the cast lossless and the unsigned count from wrapping; a step
            // as long as the time left ends the fade. Without a clock the step is 0 and a running
            // fade stands still.
            if (step < a.fadeLeft)
                a.fadeLeft -= static_cast<u32>(step);
            else
            {
                a.fadeLeft = 0;
                a.flags |= kAnimatorEnded;
            }
            MarkChanged();
            // With weight 0.8, a duration of 200000 and 50000 left, w is 0.2; the stored weight
            // stays 0.8.
            w = w * static_cast<f32>(a.fadeLeft) / static_cast<f32>(a.fadeDuration);
        }
        ApplyAnimatorValue(pose, *m_skeleton, a.channel, a.flags, w, a.value);
        const bool ended = (a.flags & kAnimatorEnded) != 0;
        const bool held = (a.flags & kAnimatorHold) != 0;
        const bool remove =
            ended && (!held || std::fabs(a.weight) <= kEps21 || MergeIntoEarlier(slot));
        // Free returns the slot where the walk goes on, so the freed entry is not visited again.
        slot = remove ? m_animators.Free(slot) : m_animators.Next(slot);
    }
    MarkChanged();
}

// Folds an ended, held animator into the first match before it, which keeps held entries from
// piling up. True means its effect now lives in the other entry and the caller must free this
// slot, or it would be applied twice.
bool CAnimController::MergeIntoEarlier(u32 slot)
{
    SFloatAnimator& a = *m_animators.At(slot);
    for (u32 s = m_animators.Next(CPool<SFloatAnimator>::kNone); s != slot && s != CPool<SFloatAnimator>::kNone;
         s = m_animators.Next(s))
    {
        SFloatAnimator& b = *m_animators.At(s);
        // The target must itself be ended, held and out of fade time, since a weight still
        // changing cannot be folded into a constant.
        if ((b.flags & (kAnimatorEnded | kAnimatorHold)) != (kAnimatorEnded | kAnimatorHold) ||
            (b.flags & kModeBits) != (a.flags & kModeBits) || b.fadeLeft != 0 || b.channel != a.channel)
            continue;
        // Updating the value alone is enough because the earlier entry has weight 1: this pass
        // visited it first and, with no match of its own, it went through the step after the loop.
        if (a.flags & kAnimatorAdditive)
            b.value += a.weight * a.value;
        else if (a.flags & kAnimatorMultiplicative)
            b.value *= a.weight * a.value;
        else
        {
            // Both blends applied one after the other, as one; weights that cancel cannot merge.
            const f32 w = b.weight + a.weight - b.weight * a.weight;
            if (std::fabs(w) <= kEps21)
                return false;
            // Half-weight blends of 20 and then 10 give w 0.75 and a value of about 13.33. From a
            // channel at 0, both the pair and the merged entry end at 10.
            b.value = (a.weight * a.value + b.weight * b.value - a.weight * b.weight * b.value) / w;
            b.weight = w;
        }
        return true;
    }
    // With no partner, this entry becomes the one later animators merge into. Weight 0.5 and value
    // 6 become 1 and 3, the same product.
    if (a.flags & (kAnimatorAdditive | kAnimatorMultiplicative))
    {
        a.value = a.weight * a.value;
        a.weight = 1.0f;
    }
    return false;
}

void CAnimController::ApplyLinks(CAnimPose& pose) const
{
    ApplyChannelLinks(pose, *m_skeleton);
}
} // namespace NZyrEngine
