/*
 * Empties a box tree in two ways: releasing its node storage, or merely forgetting it.
 */
#include "numerics/box_tree.h"

namespace NZyrEngine
{
ErrCode CBoxTree::Clear()
{
    nodes.Free();
    return kOk;
}

ErrCode CBoxTree::Reset()
{
    nodes.flags &= ~kArrayLentStorage;
    nodes.iused = 0;
    nodes.iallocated = 0;
    nodes.block.mem = nullptr;
    nodes.block.size = 0;
    return kOk;
}
} // namespace NZyrEngine
