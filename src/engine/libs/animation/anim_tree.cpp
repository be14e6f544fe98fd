/*
 * Tears down one animation tree in a fixed order, evaluator root first, then resource instance,
 * then the tree and its memory, all under the tree allocator.
 */
#include "animation/anim_tree.h"

#include "animation/animation_system.h"
#include "containers/error.h"
#include "containers/small_block_allocator.h"
#include "memory/allocator_set.h"
#include "resource/resource_instance.h"

#include <memory>

namespace NZyrEngine
{
void ReleaseAnimTree(CAnimTree* tree)
{
    if (tree == nullptr)
        return;
    CAllocatorScope scope(&GetAnimTreesAllocator());
    // The destructor is virtual, so this also runs the derived evaluator's cleanup.
    if (tree->instance != nullptr)
        std::destroy_at(tree->instance);
    tree->instance = nullptr;
    if (tree->resource != nullptr)
    {
        if (const ErrCode code = tree->resource->DeactivateAndUnload(); code != kOk)
            ReportError(code, kLogError);
    }
    std::destroy_at(tree);
    GetAnimTreesAllocator().Free(tree);
}
} // namespace NZyrEngine
