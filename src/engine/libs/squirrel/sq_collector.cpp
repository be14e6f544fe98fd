// Cycle collector. It needs no list of roots: every reference an object holds is counted, so
// subtracting the references that collectable objects hold to each other leaves, per object, the
// references from outside the graph (VM stacks, the shared state's values, the host, compiled
// functions). Objects with such references are alive, and so is everything they lead to; the
// rest can only be reached from each other.
#include "squirrel/sq_shared.h"

namespace NZyrEngine
{
namespace
{
void DropInternalReference(const SSqValue& v, void*)
{
    if (SqIsCollectable(v.m_type))
        --static_cast<SSqCollectable*>(v.m_ref)->m_gcRefs;
}

// Marks a reached object (m_gcRefs -1) and queues it to visit its own references.
void Reach(const SSqValue& v, void* context)
{
    if (!SqIsCollectable(v.m_type))
        return;
    SSqCollectable* o = static_cast<SSqCollectable*>(v.m_ref);
    if (o->m_gcRefs < 0)
        return;
    o->m_gcRefs = -1;
    static_cast<SqVec<SSqCollectable*>*>(context)->push_back(o);
}
} // namespace

void SSqShared::FindUnreachable(SqVec<SSqCollectable*>& unreachable)
{
    for (SSqCollectable* o = m_objects; o; o = o->m_next)
        o->m_gcRefs = o->m_refs;
    for (SSqCollectable* o = m_objects; o; o = o->m_next)
        o->Traverse(DropInternalReference, nullptr);
    SqVec<SSqCollectable*> pending;
    for (SSqCollectable* o = m_objects; o; o = o->m_next)
        if (o->m_gcRefs > 0)
        {
            o->m_gcRefs = -1;
            pending.push_back(o);
        }
    while (!pending.empty())
    {
        SSqCollectable* o = pending.back();
        pending.pop_back();
        o->Traverse(Reach, &pending);
    }
    unreachable.clear();
    for (SSqCollectable* o = m_objects; o; o = o->m_next)
        if (o->m_gcRefs >= 0)
            unreachable.push_back(o);
}

SQInteger SSqShared::CollectGarbage()
{
    SqVec<SSqCollectable*> dead;
    FindUnreachable(dead);
    BreakAndRelease(dead);
    return static_cast<SQInteger>(dead.size());
}
} // namespace NZyrEngine
