#include "nodes/node.h"

#include "containers/error.h"

namespace NZyrEngine
{
CNode::CNode(const CPresenceInit& init) : CPresenceTagged(init) {}

CNode::~CNode()
{
    // Each step takes the head out of the list: a detached child unlinks itself, a destroyed one leaves its
    // parent in its own destructor.
    while (CNode* child = GetFirstChild())
    {
        if (child->m_flags & kFlagNotOwned)
        {
            child->SetParent(nullptr);
            // A child added without SetParent does not name this node as its parent and stays linked.
            if (GetFirstChild() == child)
                child->Unlink();
        }
        else
            DestroyPresence(child);
    }
    if (m_parent != nullptr)
    {
        CNode* old = m_parent;
        m_parent = nullptr;
        old->RemoveChild(this);
    }
}

void CNode::DeferDelete()
{
    SetParent(nullptr);
    CPresence::DeferDelete();
}

void CNode::RemoveChild(CNode* child)
{
    if (child != nullptr)
        child->Unlink();
}

void CNode::AddChild(CNode* child)
{
    if (child != nullptr)
        m_children.PushBack(child);
}

CNode* CNode::NextInWalk(CNode* child, CNode* next) const
{
    // The saved sibling may have left this node's children during the child's call (moved elsewhere, or queued for
    // deletion, whose list links it to other presences): the walk then goes on from the child when it is still
    // here, and ends when neither is.
    if (next == nullptr || next->GetList() == &m_children)
        return next;
    return child->GetList() == &m_children ? child->GetNextSibling() : nullptr;
}

void CNode::Update(void* context, u32 mask, f32 dt)
{
    CNode* child = GetFirstChild();
    while (child != nullptr)
    {
        CNode* next = child->GetNextSibling();
        if (child->m_flags & kFlagEnabled)
            child->Update(context, mask, dt);
        child = NextInWalk(child, next);
    }
}

void CNode::Broadcast(uintptr_t value)
{
    CNode* child = GetFirstChild();
    while (child != nullptr)
    {
        CNode* next = child->GetNextSibling();
        child->Broadcast(value);
        child = NextInWalk(child, next);
    }
}

void CNode::SetParent(CNode* parent)
{
    if (parent == m_parent)
        return;
    if (parent != nullptr && IsInSubtree(parent))
    {
        ReportError(ZYR_RAISE(kCodeError, "A scene node cannot become a child of itself or of its own descendant"));
        return;
    }
    CNode* old = m_parent;
    m_parent = parent;
    if (old != nullptr)
        old->RemoveChild(this);
    if (m_parent != nullptr)
        m_parent->AddChild(this);
}

void CNode::SetEnabled(u32 flag)
{
    if (flag != 0)
        m_flags |= kFlagEnabled;
    else
        m_flags &= ~kFlagEnabled;
}

bool CNode::IsInSubtree(const CNode* node) const
{
    for (const CNode* n = node; n != nullptr; n = n->m_parent)
    {
        if (n == this)
            return true;
    }
    return false;
}

ZYR_PRESENCE_TYPE_DEFINE(CNode)
} // namespace NZyrEngine
