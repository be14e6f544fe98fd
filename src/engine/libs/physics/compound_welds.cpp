// Welded compounds: chosen particles of different child bodies held on one point, and the frames of the welds.
#include "physics/compound.h"

#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// One weld record decoded: its member range and its rest frame.
struct SWeld
{
    // The weld covers weldMembers from firstMember up to but not including firstMember +
    // memberCount: 4 and 3 mean members 4, 5 and 6.
    u16 firstMember;
    u16 memberCount;
    CMatrix34 rest;
};

// The stored bytes hold the first member in bytes 0 and 1, the count in 2 and 3, and the matrix
// from byte 4. They are copied with memcpy, so the record needs no alignment, but its numbers must
// be in the machine's byte order.
SWeld DecodeWeld(const SPhCompoundWeld& stored)
{
    SWeld weld;
    std::memcpy(&weld.firstMember, stored.bytes, 2);
    std::memcpy(&weld.memberCount, stored.bytes + 2, 2);
    std::memcpy(weld.rest.m, stored.bytes + 4, sizeof(weld.rest.m));
    return weld;
}

// One member decoded: the child slot and the particle in that child's body.
void DecodeMember(const SPhCompoundWeldMember& stored, u16* childSlot, u16* particle)
{
    std::memcpy(childSlot, stored.bytes, 2);
    std::memcpy(particle, stored.bytes + 2, 2);
}

// The priority a body holds its welds with.
f32 BodyPriority(const CPhBody& body)
{
    return body.compoundPriority;
}

// True when the weld's member range lies inside the member list.
bool MembersInRange(const CPhCompound& compound, const SWeld& weld)
{
    // An end equal to the list's length still fits: 4 + 3 passes for a list of 7.
    return static_cast<u64>(weld.firstMember) + weld.memberCount <= compound.weldMembers.Count();
}

// The body of member k and its particle; null when the entry is out of range, released or not a body, or the
// particle is not one of the body's.
CPhBody* MemberBody(const CPhCompound& compound, u64 k, u16* particle)
{
    u16 childSlot = 0;
    // k is not checked here, so callers test MembersInRange first. The particle is written even
    // when null is returned.
    DecodeMember(compound.weldMembers[k], &childSlot, particle);
    if (childSlot >= compound.children.Count() || !compound.children[childSlot].IsLive())
        return nullptr;
    CPhBody* body = PhGetBody(compound.children[childSlot].item);
    if (body == nullptr || *particle >= body->positions.iused)
        return nullptr;
    return body;
}
} // namespace

// Makes one state per weld, in the same order, so that index w serves both lists. It also writes
// the weld's index into the member bodies.
void CPhCompound::InitWelds()
{
    weldStates.Clear();
    for (u64 w = 0; w < welds.Count(); ++w)
    {
        SPhCompoundWeldState state;
        // Minus infinity means that no member leads the weld. SolveWelds skips such a weld, so
        // UpdateWeldPriorities has to run before the first solve.
        state.priority = -kPhInfinity;
        state.strength = state.damageThreshold = state.damageLimit = 0.0f;
        const SWeld weld = DecodeWeld(welds[w]);
        if (!MembersInRange(*this, weld))
            state.damage = SPhCompoundWeldState::kBroken;
        else
            for (u64 k = weld.firstMember; k < static_cast<u64>(weld.firstMember) + weld.memberCount; ++k)
            {
                u16 childSlot = 0;
                u16 particle = 0;
                DecodeMember(weldMembers[k], &childSlot, &particle);
                if (childSlot >= children.Count())
                    continue;
                const SPhCompoundChild& child = children[childSlot];
                // The member particle records the weld that holds it.
                if (CPhBody* body = child.item.kind == kPhKindBody ? PhGetBody(child.item) : nullptr)
                    if (particle < body->positions.iused)
                    {
                        // A list of another length belongs to no current set of particles and is
                        // refilled with -1, meaning no weld. A list of the right length is kept,
                        // since earlier welds may have written to it.
                        if (body->weldIndices.Count() != body->positions.iused)
                        {
                            const i32 none = -1;
                            body->weldIndices.Clear();
                            (void)body->weldIndices.AppendCopies(&none, body->positions.iused);
                        }
                        // If two welds share a particle, the later one is recorded.
                        body->weldIndices[particle] = static_cast<i32>(w);
                    }
                // The weld takes the largest value among its children, for each of the three
                // limits separately: strengths 10, 40 and 25 give 40. Children whose body was not
                // found count too.
                state.strength = child.strength > state.strength ? child.strength : state.strength;
                state.damageThreshold =
                    child.damageThreshold > state.damageThreshold ? child.damageThreshold : state.damageThreshold;
                state.damageLimit = child.damageLimit > state.damageLimit ? child.damageLimit : state.damageLimit;
            }
        weldStates.Add(state);
    }
}

void CPhCompound::UpdateWeldPriorities()
{
    for (u64 w = 0; w < welds.Count() && w < weldStates.Count(); ++w)
    {
        SPhCompoundWeldState& state = weldStates[w];
        if (state.IsBroken())
            continue;
        // Cleared here and not in SolveWelds, so repeated solves after one update add up.
        state.correctionSum = state.correctionCount = 0.0f;
        state.priority = -kPhInfinity;
        const SWeld weld = DecodeWeld(welds[w]);
        // The priority is already minus infinity, so SolveWelds will pass over this weld.
        if (!MembersInRange(*this, weld))
            continue;
        for (u64 k = weld.firstMember; k < static_cast<u64>(weld.firstMember) + weld.memberCount; ++k)
        {
            u16 particle = 0;
            const CPhBody* body = MemberBody(*this, k, &particle);
            // Priorities 1, 3 and 3 give 3, and SolveWelds then lets both bodies with 3 decide the
            // point.
            if (body != nullptr && body->IsSimulated() && BodyPriority(*body) > state.priority)
                state.priority = BodyPriority(*body);
        }
    }
}

// Pulls the member particles of each weld onto one point. Members of the leading priority choose
// the point, and then all members are moved there, whatever their priority.
void CPhCompound::SolveWelds()
{
    for (u64 w = 0; w < welds.Count() && w < weldStates.Count(); ++w)
    {
        SPhCompoundWeldState& state = weldStates[w];
        if (state.IsBroken() || state.priority == -kPhInfinity)
            continue;
        const SWeld weld = DecodeWeld(welds[w]);
        if (!MembersInRange(*this, weld))
        {
            state.damage = SPhCompoundWeldState::kBroken;
            continue;
        }
        const u64 end = static_cast<u64>(weld.firstMember) + weld.memberCount;
        CVector3 weighted = {0.0f, 0.0f, 0.0f};
        f32 mass = 0.0f;
        bool broken = false;
        bool anchored = false;
        CVector3 anchor = {0.0f, 0.0f, 0.0f};
        // This pass only reads. A member that cannot be found breaks the weld before a position
        // changes, and the writing pass below relies on it for its unchecked body pointer.
        for (u64 k = weld.firstMember; k < end && !broken; ++k)
        {
            u16 particle = 0;
            const CPhBody* body = MemberBody(*this, k, &particle);
            if (body == nullptr)
            {
                broken = true;
                break;
            }
            // Bodies below the leading priority follow the weld without influencing it.
            if (!(BodyPriority(*body) >= state.priority))
                continue;
            // The body's mass is shared evenly among its particles: mass 12 over 4 particles gives
            // 3 each.
            const f32 m = body->positions.iused != 0 ? body->params.mass / static_cast<f32>(body->positions.iused)
                                                     : 0.0f;
            // A member of infinite mass (a fixed body) holds the weld where it is.
            if (!std::isfinite(m))
            {
                // An anchor overrides the weighted mean; with several, the last one in member
                // order is used.
                anchored = true;
                anchor = body->positions[particle];
                continue;
            }
            weighted = weighted + body->positions[particle] * m;
            mass += m;
        }
        if (broken)
        {
            state.damage = SPhCompoundWeldState::kBroken;
            continue;
        }
        // With no anchor and no mass there is nothing to divide by, so the particles stay where
        // they are.
        if (!anchored && !(mass > 0.0f))
            continue;
        // Particle masses 2 at x = 0 and 1 at x = 3 sum to 3 over 3, which puts the weld at x = 1.
        const CVector3 mean = anchored ? anchor : weighted * (1.0f / mass);
        for (u64 k = weld.firstMember; k < end; ++k)
        {
            u16 particle = 0;
            CPhBody* body = MemberBody(*this, k, &particle);
            // Measured before the particle is overwritten; afterwards the distance would be 0.
            state.correctionSum += Length(mean - body->positions[particle]);
            state.correctionCount += 1.0f;
            body->positions[particle] = mean;
        }
    }
}

// Combines the frames of all member particles with the rest frame. On false, out is left
// untouched.
bool CPhCompound::GetWeldFrame(u64 w, CMatrix34* out) const
{
    if (w >= welds.Count() || w >= weldStates.Count() || weldStates[w].IsBroken())
        return false;
    const SWeld weld = DecodeWeld(welds[w]);
    // An empty weld is refused here, which also keeps the division by memberCount below valid.
    if (!MembersInRange(*this, weld) || weld.memberCount == 0)
        return false;
    CMatrix34 sum;
    std::memset(sum.m, 0, sizeof(sum.m));
    for (u64 k = weld.firstMember; k < static_cast<u64>(weld.firstMember) + weld.memberCount; ++k)
    {
        u16 particle = 0;
        const CPhBody* body = MemberBody(*this, k, &particle);
        // One missing or unsimulated member is enough to refuse the frame, because the divisor
        // counts every member.
        if (body == nullptr || !body->IsSimulated())
            return false;
        body->AccumulateParticleFrame(particle, &sum);
    }
    const f32 inverse = 1.0f / static_cast<f32>(weld.memberCount);
    // Only elements 9 to 11 are divided by the count: a sum of 8 over 4 members becomes 2.
    for (u32 i = 9; i < 12; ++i)
        sum.m[i] *= inverse;
    // The rest frame is the first factor, and swapping the two would give a different frame.
    CMatrix34::Multiply(out, weld.rest, sum);
    return true;
}
} // namespace NZyrEngine
