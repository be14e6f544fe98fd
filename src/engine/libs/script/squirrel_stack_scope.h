#pragma once

#include "base/types.h"
#include "squirrel/squirrel.h"

namespace NZyrEngine
{
class CAllocator;
class CSquirrelScript;

// Makes the Squirrel Fast Heap the thread's current allocator for a scope (nothing changes when no heap exists)
// and restores the previous one at its end.
struct SSquirrelAllocatorScope
{
    SSquirrelAllocatorScope();
    ~SSquirrelAllocatorScope();
    SSquirrelAllocatorScope(const SSquirrelAllocatorScope&) = delete;
    SSquirrelAllocatorScope& operator=(const SSquirrelAllocatorScope&) = delete;

    CAllocator* previous;
};

// Saves a script VM's stack top and switches to the Squirrel Fast Heap; the end drops everything pushed inside
// and restores the allocator. Made with a path it also iterates the table (or array) there: the value sits at
// saved top + 1, the iterator at + 2, and during iteration the key at + 3 and the value at + 4. A path that does
// not resolve gives an iteration of zero rounds.
struct SSquirrelStackScope
{
    // A plain scope over the script's VM.
    explicit SSquirrelStackScope(CSquirrelScript* script);
    // A scope iterating the value at path ("$n" paths, paths into self, the empty path for self).
    SSquirrelStackScope(CSquirrelScript* script, const char* path);
    ~SSquirrelStackScope();
    SSquirrelStackScope(const SSquirrelStackScope&) = delete;
    SSquirrelStackScope& operator=(const SSquirrelStackScope&) = delete;

    // Advances to the next key and value; false at the end.
    bool Next();
    // The current key when it is a string, else null.
    const char* GetKeyString() const;
    // The type code of the current value (0 when absent).
    i32 GetValueType() const;

    CSquirrelScript* script;
    HSQUIRRELVM vm;
    SQInteger savedTop;
    SSquirrelAllocatorScope allocator;
};
} // namespace NZyrEngine
