// The zone's compound passes: the internal step of the compounds in motion, damage right after the bodies
// advance and after the frame, and the pass over compounds whose membership changed.
#include "physics/compound.h"
#include "physics/ph_zone_jobs.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kWeldedDynamic = CPhCompound::kFlagWelded | CPhCompound::kFlagDynamic;

// The damage pass of one root compound: weld damage for welded dynamic compounds, else child damage.
void DamageCompound(CPhCompound* compound, f32 dt, bool recomputeTotals)
{
    if ((compound->compoundFlags & kWeldedDynamic) == kWeldedDynamic)
        compound->UpdateWeldDamage(dt);
    else
        compound->UpdateDamage(dt, recomputeTotals);
}
} // namespace

void CPhZone::StepCompounds(f32 stepSeconds, u32 mode)
{
    ParallelFor(
        GetTaskScheduler(),
        [this, stepSeconds, mode](u32 i)
        {
            CPhCompound* compound = compounds.At(compoundsInMotion[i]);
            const u32 flags = compound->compoundFlags;
            const u32 welded = (flags & CPhCompound::kFlagWelded) != 0 ? 1u : 0u;
            if (compound->self.index == kPhNoIndex || (flags & CPhCompound::kFlagAsleep) != 0 || welded != mode)
                return;
            compound->Step(stepSeconds);
        },
        static_cast<u32>(compoundsInMotion.Count()), 1, "ph|zone|comp_intern");
}

void CPhZone::DamageTouchedCompounds(f32 stepSeconds)
{
    if (compounds.GetLiveCount() == 0)
        return;
    // The root compounds that simulated bodies belong to, each once.
    CArray<u8> listed{16};
    const u8 no = 0;
    (void)listed.AppendCopies(&no, compounds.GetUsedCount());
    CArray<u32> touched{16};
    for (u32 i = 0; i < bodies.GetUsedCount(); ++i)
    {
        const CPhBody* body = bodies.At(i);
        if (body->self.index == kPhNoIndex || compounds.Resolve(body->compound) == nullptr || !body->IsSimulated())
            continue;
        const SPhItemHandle root = RootCompoundOf(body);
        if (root.index < listed.Count() && listed[root.index] == 0)
        {
            listed[root.index] = 1;
            touched.Add(root.index);
        }
    }
    // Damage releases children but creates nothing, so the records stay where they are.
    for (u32 index : touched)
        DamageCompound(compounds.At(index), stepSeconds, false);
}

void CPhZone::DamageRootCompounds()
{
    for (u32 i = 0; i < compounds.GetUsedCount(); ++i)
    {
        CPhCompound* compound = compounds.At(i);
        if (compound->self.index == kPhNoIndex || !compound->IsActive() ||
            compounds.Resolve(compound->parentCompound) != nullptr)
            continue;
        const u32 flags = compound->compoundFlags;
        const bool awakeDynamic = (flags & CPhCompound::kFlagDynamic) != 0 && (flags & CPhCompound::kFlagAsleep) == 0;
        if ((flags & CPhCompound::kFlagMembershipChanged) == 0 && !awakeDynamic)
            continue;
        DamageCompound(compound, elapsedSeconds, true);
        // The totals and weld sums are spent: the damage pass after the next advance must not count them again.
        compound->ClearChildTotals();
        if ((compound->compoundFlags & CPhCompound::kFlagWelded) == 0)
        {
            compound->compoundFlags &= ~CPhCompound::kFlagWeldPrioritiesValid;
            compound->UpdatePose();
        }
    }
}

void CPhZone::ProcessChangedCompounds()
{
    // Fractures add compounds (and move the records): every record is looked up again by slot or handle.
    for (u32 i = 0; i < compounds.GetUsedCount(); ++i)
    {
        CPhCompound* compound = compounds.At(i);
        if (compound->self.index == kPhNoIndex || !compound->IsActive() ||
            (compound->compoundFlags & CPhCompound::kFlagMembershipChanged) == 0)
            continue;
        const SPhItemHandle handle = compound->self;
        compound->ProcessChanges();
        if (CPhCompound* again = compounds.Resolve(handle))
            again->RemoveIfEmpty();
    }
}
} // namespace NZyrEngine
