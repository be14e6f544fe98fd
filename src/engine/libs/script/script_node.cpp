/*
 * Follows a node's run-time part to its owner record and context, then calls the resolver there
 * with the context's user pointer.
 */
#include "script/script_node.h"

namespace NZyrEngine
{
CNode3D* ResolveScriptActor(const u8* runtime, u64 actor, u64 attachment, u64 extra)
{
    const SScriptNodeState* owner = GetScriptNodeOwner(runtime);
    if (owner == nullptr || owner->context == nullptr || owner->context->resolve == nullptr)
        return nullptr;
    return owner->context->resolve(owner->context->resolveUser, actor, attachment, extra);
}
} // namespace NZyrEngine
