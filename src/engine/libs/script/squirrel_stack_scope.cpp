/*
 * Brackets work on a script VM so that the stack height and the thread's allocator come back as
 * they were. Given a path, the constructor leaves a value and a null iterator above savedTop;
 * Next() advances that iterator, and the getters read the key and value slots it pushed. The
 * destructor body trims the stack before the allocator member is destroyed, so the trimming still
 * runs under the scope's allocator.
 */
#include "script/squirrel_stack_scope.h"

#include "memory/allocator_set.h"
#include "memory/fast_allocator.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_script.h"

namespace NZyrEngine
{
// Natives run with the heap current already, and every path access opens a scope: setting the thread's
// allocator slot only when it changes keeps the slot writes off that path.
SSquirrelAllocatorScope::SSquirrelAllocatorScope() : previous(GetCurrentAllocator())
{
    CFastAllocator* heap = GetSquirrelFastHeap();
    if (heap != nullptr && static_cast<CAllocator*>(heap) != previous)
        SetCurrentAllocator(heap);
}

SSquirrelAllocatorScope::~SSquirrelAllocatorScope()
{
    if (GetCurrentAllocator() != previous)
        SetCurrentAllocator(previous);
}

SSquirrelStackScope::SSquirrelStackScope(CSquirrelScript* owner)
    : script(owner), vm(owner->GetVm()), savedTop(sq_gettop(vm))
{
}

SSquirrelStackScope::SSquirrelStackScope(CSquirrelScript* owner, const char* path)
    : script(owner), vm(owner->GetVm()), savedTop(sq_gettop(vm))
{
    owner->PushSelf();
    bool resolved = false;
    if (path != nullptr && sq_gettype(vm, -1) == OT_TABLE)
        resolved = owner->PushPath(path, false);
    // With savedTop 5, self at 6 and the result at 7, one removal at 6 slides the result down to
    // 6.
    if (resolved)
    {
        // Keep only the resolved value, at saved top + 1.
        while (sq_gettop(vm) > savedTop + 1)
            sq_remove(vm, savedTop + 1);
        sq_pushnull(vm);
    }
    else
    {
        // The null value is neither a table nor an array, so Next() returns false at once.
        sq_settop(vm, savedTop);
        sq_pushnull(vm);
        sq_pushnull(vm);
    }
}

SSquirrelStackScope::~SSquirrelStackScope()
{
    sq_settop(vm, savedTop);
}

bool SSquirrelStackScope::Next()
{
    if (sq_gettop(vm) < savedTop + 2)
        return false;
    // sq_next takes the iterator from the top of the stack, so the last round's key and value must
    // go first.
    sq_settop(vm, savedTop + 2);
    const SQObjectType type = sq_gettype(vm, savedTop + 1);
    if (type != OT_TABLE && type != OT_ARRAY)
        return false;
    return SQ_SUCCEEDED(sq_next(vm, savedTop + 1));
}

const char* SSquirrelStackScope::GetKeyString() const
{
    if (sq_gettop(vm) < savedTop + 3 || sq_gettype(vm, savedTop + 3) != OT_STRING)
        return nullptr;
    const SQChar* text = nullptr;
    return SQ_SUCCEEDED(sq_getstring(vm, savedTop + 3, &text)) ? text : nullptr;
}

i32 SSquirrelStackScope::GetValueType() const
{
    if (sq_gettop(vm) < savedTop + 4)
        return 0;
    return CSquirrelScript::TypeCodeOf(sq_gettype(vm, savedTop + 4));
}
} // namespace NZyrEngine
