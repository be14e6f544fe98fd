#include "io/frustum_cull_box_tree.h"

#include "containers/error.h"
#include "io/inspect.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "numerics/frustum.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
struct SCullNode
{
    CAabb box;
    u32 first;
    u32 second;
};
static_assert(sizeof(SCullNode) == sizeof(SBoxTreeNode));

inline SCullNode ReadNode(const SBoxTreeNode& raw)
{
    SCullNode node;
    std::memcpy(&node, raw.bytes, sizeof(node));
    return node;
}

// Scratch u32s for one walk: from the thread's stack allocator, or from the current allocator when the thread has
// none or it is out of room.
class CWalkScratch
{
public:
    explicit CWalkScratch(u64 count) : m_stack(count * sizeof(u32))
    {
        if (m_stack.data != nullptr)
        {
            data = static_cast<u32*>(m_stack.data);
            return;
        }
        m_heap = GetCurrentAllocator();
        data = m_heap != nullptr ? static_cast<u32*>(m_heap->Allocate(count * sizeof(u32))) : nullptr;
    }
    ~CWalkScratch()
    {
        if (m_heap != nullptr)
            m_heap->Free(data);
    }
    CWalkScratch(const CWalkScratch&) = delete;
    CWalkScratch& operator=(const CWalkScratch&) = delete;

    u32* data = nullptr;

private:
    CStackBlock m_stack;
    CAllocator* m_heap = nullptr;
};

inline void SetItemBit(SGVisibilityBits& out, u32 item)
{
    if (item / 32 < out.wordCount)
        out.words[item / 32] |= 1u << (item % 32);
}
} // namespace

ErrCode CFrustumCullBoxTree::Load(CSerializer* serializer)
{
    // Other modes would copy into or out of nodes that the tree does not have.
    if (serializer->mode != kSerializeAttach)
        return ZYR_RAISE(kCodeError, "a box tree loads only in place, from an attaching serializer (mode %u)",
                         serializer->mode);
    u32 count = 0;
    if (const ErrCode code = InspectRawValue(serializer, &count, sizeof(count)); code != kOk)
        return code;
    if (count == 0)
        return kOk;
    // The attach refuses a block that runs past the end of the data, so a lying count fails here.
    const u64 bytes = static_cast<u64>(count) * sizeof(SBoxTreeNode);
    void* block = nullptr;
    if (const ErrCode code = serializer->SerializePointer(bytes, &block); code != kOk)
        return code;
    if (block == nullptr)
        return serializer->ReportError("can't attach %u box tree nodes", count);
    nodes.AttachExternal(static_cast<SBoxTreeNode*>(block), count);
    Invalidate();
    return kOk;
}

ErrCode CFrustumCullBoxTree::Clear()
{
    Invalidate();
    return CBoxTree::Clear();
}

ErrCode CFrustumCullBoxTree::Reset()
{
    Invalidate();
    return CBoxTree::Reset();
}

bool CFrustumCullBoxTree::CheckLinks() const
{
    // A walk from the root that marks every node it reaches; the stack holds each node at most once.
    const u64 count = nodes.Count();
    const u64 markWords = (count + 31) / 32;
    CWalkScratch scratch(count + markWords);
    if (scratch.data == nullptr)
        return false;
    u32* stack = scratch.data;
    u32* marks = scratch.data + count;
    std::memset(marks, 0, markWords * sizeof(u32));
    u64 top = 0;
    stack[top++] = 0;
    marks[0] = 1;
    while (top != 0)
    {
        const SCullNode node = ReadNode(nodes[stack[--top]]);
        if (node.first == 0)
            continue;
        for (const u32 child : {node.first, node.second})
        {
            if (child == 0 || child >= count || (marks[child / 32] >> (child % 32) & 1) != 0)
                return false;
            marks[child / 32] |= 1u << (child % 32);
            stack[top++] = child;
        }
    }
    return true;
}

bool CFrustumCullBoxTree::IsSound() const
{
    const u8 state = m_soundness.load(std::memory_order_acquire);
    if (state != kUnchecked)
        return state == kSound;
    const bool sound = CheckLinks();
    u8 expected = kUnchecked;
    // Threads that check at once reach the same verdict; only the one that records it reports a refusal.
    if (m_soundness.compare_exchange_strong(expected, sound ? kSound : kRefused, std::memory_order_acq_rel) && !sound)
        ReportError(ZYR_RAISE(kDataError,
                              "box tree of %llu nodes refused: a child outside the tree or a node reached twice",
                              static_cast<unsigned long long>(nodes.Count())));
    return sound;
}

bool CFrustumCullBoxTree::Walk(const CFrustum& frustum, SGVisibilityBits& out, bool withNear) const
{
    std::memset(out.words, 0, out.wordCount * sizeof(u32));
    const u64 count = nodes.Count();
    if (count == 0)
        return true;
    if (!IsSound())
    {
        std::memset(out.words, 0xFF, out.wordCount * sizeof(u32));
        return false;
    }
    // Every node is pushed at most once on one of the two stacks, so together they never hold more than the node
    // count: they share one block, the test stack growing up from its start and the accept stack down from its end.
    CWalkScratch scratch(count);
    if (scratch.data == nullptr)
    {
        // Without room to walk, show everything rather than nothing.
        std::memset(out.words, 0xFF, out.wordCount * sizeof(u32));
        return true;
    }
    u32* testStack = scratch.data;
    u32* acceptStack = scratch.data + count;
    u64 testTop = 0;
    u64 acceptTop = 0;
    testStack[testTop++] = 0;
    while (testTop != 0)
    {
        const SCullNode node = ReadNode(nodes[testStack[--testTop]]);
        if (node.first == 0)
        {
            const i32 touches = withNear ? frustum.TestBox(node.box) : frustum.TestBoxNoNear(node.box);
            if (touches != 0)
                SetItemBit(out, node.second);
            continue;
        }
        i32 touches = 0;
        i32 inside = 0;
        if (withNear)
            frustum.ClassifyBox(node.box, &touches, &inside);
        else
            frustum.ClassifyBoxNoNear(node.box, &touches, &inside);
        if (touches == 0)
            continue;
        if (inside != 0)
        {
            // The accept stack counts down from the block's end: entry i is acceptStack[-1 - i].
            *(acceptStack - ++acceptTop) = node.first;
            *(acceptStack - ++acceptTop) = node.second;
        }
        else
        {
            testStack[testTop++] = node.first;
            testStack[testTop++] = node.second;
        }
    }
    while (acceptTop != 0)
    {
        const SCullNode node = ReadNode(nodes[*(acceptStack - acceptTop--)]);
        if (node.first == 0)
        {
            SetItemBit(out, node.second);
            continue;
        }
        *(acceptStack - ++acceptTop) = node.first;
        *(acceptStack - ++acceptTop) = node.second;
    }
    return true;
}

bool CFrustumCullBoxTree::CullFrustum(const CFrustum& frustum, SGVisibilityBits& out) const
{
    return Walk(frustum, out, true);
}

bool CFrustumCullBoxTree::CullCascadeFrustum(const CFrustum& frustum, SGVisibilityBits& out) const
{
    return Walk(frustum, out, false);
}
} // namespace NZyrEngine
