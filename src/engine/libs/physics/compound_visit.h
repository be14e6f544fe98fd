#pragma once

// The walks over a compound's tree that the compound sources share. Every walk skips released entries and
// entries whose handle no longer resolves, and stops 64 levels down (trees from data are checked acyclic).
#include "physics/compound.h"
#include "physics/ph_body.h"

namespace NZyrEngine
{
namespace NPhCompound
{
// Mass and inertia totals below this count as nothing.
inline constexpr f32 kTiny = 1.1920929e-7f;
inline constexpr u32 kMaxDepth = 64;

// The body or compound a child entry names, by its handle's kind; null when it does not resolve.
inline CPhBody* ChildBody(const SPhCompoundChild& entry)
{
    return entry.item.kind == kPhKindBody ? PhGetBody(entry.item) : nullptr;
}
inline CPhCompound* ChildCompound(const SPhCompoundChild& entry)
{
    return entry.item.kind == kPhKindCompound ? PhGetCompound(entry.item) : nullptr;
}

// A body's mass for the compound's weights: a fixed body counts with the mass it had before it was fixed.
inline f32 BodyMass(const CPhBody& body)
{
    return body.IsFixed() ? body.savedMass : body.params.mass;
}

// Calls visit(body, entry) for every live body child that take(body) accepts, and descends into every live
// child compound that enter(compound, depth) accepts (depth: of the child).
template <class TTake, class TEnter, class TVisit>
void ForEachBodyIf(CPhCompound& compound, TTake&& take, TEnter&& enter, TVisit&& visit, u32 depth = 0)
{
    if (depth > kMaxDepth)
        return;
    for (SPhCompoundChild& child : compound.children)
    {
        if (!child.IsLive())
            continue;
        if (CPhBody* body = ChildBody(child))
        {
            if (take(*body))
                visit(*body, child);
        }
        else if (CPhCompound* sub = ChildCompound(child))
        {
            if (sub != &compound && enter(*sub, depth + 1))
                ForEachBodyIf(*sub, take, enter, visit, depth + 1);
        }
    }
}

// Calls visit(body, entry) for every live simulated (or fixed) body child, recursively through child compounds.
template <class TVisit> void ForEachBody(CPhCompound& compound, TVisit&& visit)
{
    ForEachBodyIf(
        compound, [](const CPhBody& body) { return body.IsSimulated() || body.IsFixed(); },
        [](CPhCompound&, u32) { return true; }, visit);
}

// True when body touches a simulated body of tree (the pair filter allows them and they interpenetrate); with
// unbreakableOnly only bodies whose entry has infinite strength count.
inline bool TouchesTree(const CPhBody& body, CPhCompound& tree, bool unbreakableOnly)
{
    bool touches = false;
    ForEachBody(tree,
                [&](CPhBody& other, SPhCompoundChild& entry)
                {
                    if (touches || &other == &body || !other.IsSimulated())
                        return;
                    if (unbreakableOnly && entry.strength != kPhInfinity)
                        return;
                    touches = body.TestPenetration(&other, true, CPhBody::kWholeBody);
                });
    return touches;
}

} // namespace NPhCompound
} // namespace NZyrEngine
