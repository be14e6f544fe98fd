#pragma once

namespace NZyrEngine
{
template <class T> class CLinkedList;

// The links of an object that sits in an intrusive doubly linked list. T
// derives from CLinkedNode<T>, so linking never allocates. A node is in at
// most one list; when it is in none, all three links are null.
template <class T> class CLinkedNode
{
public:
    CLinkedNode() = default;
    // Unlinks the node from its list (nothing when it is in none).
    virtual ~CLinkedNode() { Unlink(); }
    CLinkedNode(const CLinkedNode&) = delete;
    CLinkedNode& operator=(const CLinkedNode&) = delete;

    // Removes the node from its list, moving the list's head or tail when needed; nothing when unlinked.
    void Unlink();

    // The previous node, null at the front or when unlinked.
    T* GetPrev() const { return m_prev; }
    // The next node, null at the back or when unlinked.
    T* GetNext() const { return m_next; }
    // The list the node is in, null when unlinked.
    CLinkedList<T>* GetList() const { return m_list; }
    // True while the node is in a list.
    bool IsLinked() const { return m_list != nullptr; }

private:
    friend class CLinkedList<T>;

    static CLinkedNode* NodeOf(T* object) { return static_cast<CLinkedNode*>(object); }

    T* m_prev = nullptr;
    T* m_next = nullptr;
    CLinkedList<T>* m_list = nullptr;
};

// An intrusive doubly linked list of objects derived from CLinkedNode<T>. It
// keeps no count. Destroying the list does not touch its nodes: the owner
// unlinks or destroys them first.
template <class T> class CLinkedList
{
public:
    CLinkedList() = default;
    virtual ~CLinkedList() = default;
    CLinkedList(const CLinkedList&) = delete;
    CLinkedList& operator=(const CLinkedList&) = delete;

    // Moves node to the back of this list, unlinking it from any list first.
    void PushBack(T* node);
    // Moves node in front of target, unlinking it from any list first; nothing when target is not in this list
    // or is the node itself.
    void InsertBefore(T* node, T* target);

    // The first node, null when the list is empty.
    T* GetHead() const { return m_head; }
    // The last node, null when the list is empty.
    T* GetTail() const { return m_tail; }
    // True when the list holds no node.
    bool IsEmpty() const { return m_head == nullptr; }

private:
    friend class CLinkedNode<T>;

    T* m_head = nullptr;
    T* m_tail = nullptr;
};

template <class T> void CLinkedNode<T>::Unlink()
{
    if (m_list == nullptr)
        return;
    if (m_prev != nullptr && m_next != nullptr)
    {
        NodeOf(m_prev)->m_next = m_next;
        NodeOf(m_next)->m_prev = m_prev;
    }
    else if (m_prev != nullptr)
    {
        m_list->m_tail = m_prev;
        NodeOf(m_prev)->m_next = nullptr;
    }
    else if (m_next != nullptr)
    {
        m_list->m_head = m_next;
        NodeOf(m_next)->m_prev = nullptr;
    }
    else
    {
        m_list->m_head = nullptr;
        m_list->m_tail = nullptr;
    }
    m_prev = nullptr;
    m_next = nullptr;
    m_list = nullptr;
}

template <class T> void CLinkedList<T>::PushBack(T* node)
{
    CLinkedNode<T>* links = CLinkedNode<T>::NodeOf(node);
    links->Unlink();
    links->m_list = this;
    links->m_prev = m_tail;
    if (m_tail != nullptr)
        CLinkedNode<T>::NodeOf(m_tail)->m_next = node;
    m_tail = node;
    if (m_head == nullptr)
        m_head = node;
}

template <class T> void CLinkedList<T>::InsertBefore(T* node, T* target)
{
    if (node == target || target == nullptr || CLinkedNode<T>::NodeOf(target)->m_list != this)
        return;
    CLinkedNode<T>* links = CLinkedNode<T>::NodeOf(node);
    CLinkedNode<T>* targetLinks = CLinkedNode<T>::NodeOf(target);
    links->Unlink();
    links->m_list = this;
    links->m_prev = targetLinks->m_prev;
    if (targetLinks->m_prev != nullptr)
        CLinkedNode<T>::NodeOf(targetLinks->m_prev)->m_next = node;
    else
        m_head = node;
    links->m_next = target;
    targetLinks->m_prev = node;
}
} // namespace NZyrEngine
