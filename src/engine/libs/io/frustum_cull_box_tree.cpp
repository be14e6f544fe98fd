#include "io/frustum_cull_box_tree.h"

#include "containers/error.h"
#include "io/inspect.h"

namespace NZyrEngine
{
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
    return kOk;
}
} // namespace NZyrEngine
