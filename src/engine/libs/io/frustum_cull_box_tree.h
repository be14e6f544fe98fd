#pragma once

#include "base/types.h"
#include "io/serializer.h"
#include "numerics/box_tree.h"

#include <atomic>

namespace NZyrEngine
{
class CFrustum;

// One visibility bit per item: item i is bit i mod 32 of word i / 32. The caller sizes it; walks never grow it.
struct SGVisibilityBits
{
    u32* words = nullptr;
    u64 wordCount = 0;
};

// The box tree that the culling code walks, loaded in place from resource data. A node is min[3], max[3] (f32),
// then u32 first and u32 second: first 0 marks a leaf whose item is second, else first and second are the two
// children. The root is node 0 and nobody's child.
//
// A walk pops nodes off a test stack: an inner node wholly inside the frustum moves its children to an accept
// stack (drained afterwards without tests), one that touches it pushes its children back on the test stack, a
// leaf that touches it sets its item's bit. Both stacks hold at most the node count, since in a sound tree every
// node is reached once. That is checked once, on the first walk after a load: a child outside the node array, a
// child 0 or a node reached twice (a cycle or a shared child) refuses the tree, and every walk of a refused tree
// sets every bit (everything shown). Item bits past the caller's bit set are never written.
class CFrustumCullBoxTree : public CBoxTree
{
public:
    CFrustumCullBoxTree() = default;

    // Reads a u32 node count and attaches that many 32-byte nodes in place from an attaching serializer; the
    // tree then borrows them. A count of 0 keeps the current nodes. A failure (another serializer mode, data
    // shorter than the count says) leaves the tree unchanged and returns the error code.
    ErrCode Load(CSerializer* serializer);
    ErrCode Clear() override;
    ErrCode Reset() override;

    // Fills out with the items whose boxes touch the frustum (all six planes). False when the tree was refused
    // (a data error is raised once): out is then all ones. An empty tree leaves out all zero.
    bool CullFrustum(const CFrustum& frustum, SGVisibilityBits& out) const;
    // The same walk without the near plane, for shadow cascades.
    bool CullCascadeFrustum(const CFrustum& frustum, SGVisibilityBits& out) const;
    // True when the node links are sound (checked once, then remembered until the nodes change through Load,
    // Clear or Reset). Safe to call from several threads at once.
    bool IsSound() const;
    // Forgets the result of the check, for callers that edit the nodes directly.
    void Invalidate() { m_soundness.store(kUnchecked, std::memory_order_relaxed); }

private:
    enum : u8
    {
        kUnchecked = 0,
        kSound = 1,
        kRefused = 2
    };
    bool Walk(const CFrustum& frustum, SGVisibilityBits& out, bool withNear) const;
    bool CheckLinks() const;

    mutable std::atomic<u8> m_soundness{kUnchecked};
};
} // namespace NZyrEngine
