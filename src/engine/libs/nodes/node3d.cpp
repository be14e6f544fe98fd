/*
 * Keeps two resources of a 3-D node in step with the tree: a transform row in the scene container,
 * held from construction to destruction, and a scene slot, held while the node is registered.
 * Moving or enabling a node first lets the node part change its links or flags, then reads the
 * result to decide whether the subtree gains or loses slots. Registration and release both walk
 * the children before the node itself. The transform setters write straight to the row and do
 * nothing without one.
 */
#include "nodes/node3d.h"

namespace NZyrEngine
{
namespace
{
// True when node and every ancestor up to the top have the enabled bit.
bool IsChainEnabled(const CNode* node)
{
    for (const CNode* n = node; n != nullptr; n = n->GetParent())
    {
        if (!n->IsEnabled())
            return false;
    }
    return true;
}
} // namespace

CNode3D::CNode3D(const CPresenceInit& init) : CNode(init), m_container(GetSceneContainer())
{
    if (m_container != nullptr)
        m_row = m_container->AcquireRow();
}

CNode3D::~CNode3D()
{
    if (m_row != kSceneRowNone && m_container != nullptr)
        m_container->ReleaseRow(m_row);
    m_row = kSceneRowNone;
    ReleaseSceneSlot();
}

void CNode3D::SetParent(CNode* parent)
{
    CNode::SetParent(parent);
    // The node part refuses a parent inside the node's own subtree; nothing else may change then.
    if (m_parent != parent)
        return;
    if (parent == nullptr)
    {
        if (m_row != kSceneRowNone && m_container != nullptr)
            m_container->UnlinkRow(m_row);
        // Passing false spares no child: even those with kFlagOwnEnable lose their slots once the
        // tree is detached.
        UnregisterChildren(false);
        ReleaseSceneSlot();
        return;
    }
    const CNode3D* parent3D = As3D(parent);
    const u16 parentRow = parent3D != nullptr ? parent3D->m_row : kSceneRowNone;
    // A node without a row (made when every row was taken) has nothing to link, but registers all the same.
    if (m_container != nullptr && m_row != kSceneRowNone)
        m_container->ReparentRow(m_row, parentRow);
    // With kFlagOwnEnable the node's own bit decides alone; without it one disabled ancestor is
    // enough to keep the subtree unregistered.
    const bool ownEnable = (m_flags & kFlagOwnEnable) != 0;
    if (ownEnable ? IsEnabled() : IsChainEnabled(this))
    {
        RegisterSubtree();
        return;
    }
    UnregisterChildren(true);
    ReleaseSceneSlot();
}

void CNode3D::SetEnabled(u32 flag)
{
    CNode::SetEnabled(flag);
    if (flag != 0)
    {
        // Under a disabled ancestor the bit is set but no slot is taken yet; a RegisterSubtree
        // that descends from that ancestor picks the node up later.
        if ((m_flags & kFlagOwnEnable) == 0 && !IsChainEnabled(this))
            return;
        RegisterSubtree();
        return;
    }
    UnregisterChildren(true);
    ReleaseSceneSlot();
}

SSceneSlot CNode3D::AcquireSceneSlot()
{
    return SSceneSlot{};
}

STransformRow* CNode3D::WritableRow() const
{
    // A node made without a container, or when every row was taken, has no row to write.
    if (m_row == kSceneRowNone || m_container == nullptr)
        return nullptr;
    return m_container->GetRow(m_row);
}

void CNode3D::SetPosition(const CVector3& position)
{
    if (STransformRow* row = WritableRow())
        row->transform.translation = position;
}

void CNode3D::SetRotation(const CVector4& rotation)
{
    if (STransformRow* row = WritableRow())
        row->transform.rotation = rotation;
}

void CNode3D::SetScale(const CVector3& scale)
{
    if (STransformRow* row = WritableRow())
        row->transform.scale = scale;
}

void CNode3D::Translate(const CVector3& offset)
{
    if (STransformRow* row = WritableRow())
        row->transform.translation = row->transform.translation + offset;
}

void CNode3D::ResetTransform()
{
    if (STransformRow* row = WritableRow())
        row->transform = CTransformRTS();
}

const CTransformRTS* CNode3D::GetLocalTransform() const
{
    const STransformRow* row = WritableRow();
    return row != nullptr ? &row->transform : nullptr;
}

const CMatrix34* CNode3D::GetContainerWorldMatrix() const
{
    if (m_row == kSceneRowNone || m_container == nullptr)
        return nullptr;
    return m_container->GetWorldMatrix(m_row);
}

void CNode3D::RegisterSubtree()
{
    for (CNode* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        // A disabled child ends the descent, so enabled nodes below it stay as they are.
        if (!child->IsEnabled())
            continue;
        if (CNode3D* child3D = As3D(child))
            child3D->RegisterSubtree();
    }
    // The IsRegistered test lets repeated calls pass without taking a second slot and losing the
    // first.
    if (!IsRegistered() && IsEnabled())
        m_sceneSlot = AcquireSceneSlot();
}

void CNode3D::UnregisterSubtree()
{
    UnregisterChildren(false);
    ReleaseSceneSlot();
}

void CNode3D::UnregisterChildren(bool keepOwnEnable)
{
    for (CNode* child = GetFirstChild(); child != nullptr; child = child->GetNextSibling())
    {
        // Sparing applies to direct children: UnregisterSubtree continues with false, so a flagged
        // grandchild under an unflagged child is released.
        if (keepOwnEnable && (child->GetFlags() & kFlagOwnEnable) != 0)
            continue;
        if (CNode3D* child3D = As3D(child))
            child3D->UnregisterSubtree();
    }
}

void CNode3D::AttachToRoot()
{
    if (m_container != nullptr)
        m_container->ReparentRow(m_row, m_container->GetRootRow());
    RegisterSubtree();
}

void CNode3D::ReleaseSceneSlot()
{
    if (!IsRegistered() && m_sceneSlot.index == kSceneSlotNone)
        return;
    if (m_container != nullptr)
    {
        if (CSceneNodeTables* tables = m_container->GetNodeTables())
            tables->Release(m_sceneSlot);
    }
    // Back to the none slot, so a second call returns early, as the destructor's does after a
    // detach.
    m_sceneSlot = SSceneSlot{};
}

ZYR_PRESENCE_TYPE_DEFINE(CNode3D)
} // namespace NZyrEngine
