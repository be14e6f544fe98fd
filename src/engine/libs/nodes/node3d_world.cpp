/*
 * Composes world transforms on demand by walking from a node up its parents, and passes transforms
 * down the tree for the physics push and pull. The upward forms cache nothing, so a call reads the
 * rows as they are now and costs one step per ancestor. The downward pair recurses through 3-D
 * children and ends at a node without kFlagPhysicsTransform.
 */
#include "nodes/node3d.h"

namespace NZyrEngine
{
namespace
{
// T(n): the row as a uniform-scale transform with the row's scale x; the identity without a row.
CTransform UniformOf(const CNode3D* node)
{
    CTransform t;
    if (const CTransformRTS* local = node->GetLocalTransform())
    {
        t.rotation = local->rotation;
        t.translation = local->translation;
        // Per-axis scale is reduced to x here: a row scale of (2, 3, 4) counts as 2.
        t.scale = local->scale.x;
    }
    return t;
}

// The walk of the world-transform functions applied to w: w := T(n) * w for each node n from node upward.
CTransform WalkUp(const CNode* node, CTransform w)
{
    // Pre-multiplying applies the nearest node first: for A under B the result is T(B) * T(A) * w.
    for (const CNode3D* n = CNode3D::As3D(node); n != nullptr; n = CNode3D::As3D(n->GetParent()))
        w.PreMultiply(UniformOf(n));
    return w;
}
} // namespace

CTransform CNode3D::LocalAsTransform(f32 scale) const
{
    CTransform t;
    if (const CTransformRTS* local = GetLocalTransform())
    {
        t.rotation = local->rotation;
        t.translation = local->translation;
    }
    t.scale = scale;
    return t;
}

CTransform CNode3D::GetWorldTransform(const CNode* node)
{
    return WalkUp(node, CTransform());
}

CTransform CNode3D::GetParentWorldTransform(const CNode* node)
{
    return WalkUp(node != nullptr ? node->GetParent() : nullptr, CTransform());
}

CTransform CNode3D::LocalToWorld(const CNode* node, const CTransform& t)
{
    return WalkUp(node, t);
}

CTransform CNode3D::GetInverseWorldTransform(const CNode* node)
{
    CTransform w = GetWorldTransform(node);
    w.Invert();
    return w;
}

CTransform CNode3D::GetInverseParentWorldTransform(const CNode* node)
{
    CTransform w = GetParentWorldTransform(node);
    w.Invert();
    return w;
}

CTransform CNode3D::InvertLocalToWorld(const CNode* node, const CTransform& t)
{
    CTransform w = LocalToWorld(node, t);
    w.Invert();
    return w;
}

void CNode3D::MulWorldMatrix(const CNode* node, CMatrix34* m)
{
    for (const CNode3D* n = As3D(node); n != nullptr; n = As3D(n->GetParent()))
    {
        // A node without a row counts as the identity, and the walk goes on to its parent.
        const CTransformRTS* local = n->GetLocalTransform();
        if (local == nullptr)
            continue;
        CMatrix34 rowMatrix;
        CTransformRTS::ToMatrix34(*local, &rowMatrix);
        CMatrix34::Multiply(m, *m, rowMatrix);
    }
}

void CNode3D::GetInverseWorldMatrix(const CNode* node, CMatrix34* m)
{
    // The value already in m takes part in the product, so a caller who wants the plain inverse
    // passes the identity.
    MulWorldMatrix(node, m);
    const CMatrix34 world = *m;
    CMatrix34::Inverse(world, m);
}

void CNode3D::UpdateWorldTransform(const CTransform& parentWorld, u32 force, u32 pass)
{
    if ((m_flags & kFlagPhysicsTransform) == 0)
        return;
    if (m_flags & kFlagTransformChanged)
        force = 1;
    CTransform world = parentWorld;
    world.PostMultiply(LocalAsTransform(1.0f));
    for (CNode* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        if (CNode3D* child3D = As3D(child))
            child3D->UpdateWorldTransform(world, force, pass);
    }
    m_flags &= ~kFlagTransformChanged;
}

void CNode3D::PullTransformFromPhysics(const CTransform& toParent)
{
    if ((m_flags & kFlagPhysicsTransform) == 0)
        return;
    // inverse(local) * toParent takes a world point into this node's space: with toParent the
    // identity, no rotation and a local translation of (5, 0, 0), the point (7, 0, 0) becomes (2,
    // 0, 0).
    CTransform toLocal = LocalAsTransform(1.0f);
    toLocal.Invert();
    toLocal.PostMultiply(toParent);
    for (CNode* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        if (CNode3D* child3D = As3D(child))
            child3D->PullTransformFromPhysics(toLocal);
    }
}
} // namespace NZyrEngine
