#pragma once

#include "base/types.h"
#include "io/serializer.h"
#include "numerics/box_tree.h"

namespace NZyrEngine
{
// The box tree that the culling code walks, loaded in place from resource data.
class CFrustumCullBoxTree : public CBoxTree
{
public:
    // Reads a u32 node count and attaches that many 32-byte nodes in place from an attaching serializer; the
    // tree then borrows them. A count of 0 keeps the current nodes. A failure (another serializer mode, data
    // shorter than the count says) leaves the tree unchanged and returns the error code.
    ErrCode Load(CSerializer* serializer);
};
} // namespace NZyrEngine
