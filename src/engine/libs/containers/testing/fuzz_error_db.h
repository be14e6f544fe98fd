#pragma once

#include "containers/error_db.h"

namespace NZyrEngine
{
// The fuzzing thread's error database: created on the first input and
// released at process exit, before the memory system goes down.
inline CErrorDb* FuzzThreadErrorDb()
{
    struct SFuzzErrorDb
    {
        CErrorDb* database = CreateThreadErrorDb();
        ~SFuzzErrorDb() { ReleaseThreadErrorDb(); }
    };
    static SFuzzErrorDb holder;
    return holder.database;
}

// Stops the fuzzer with a crash when an invariant the target checks does not hold.
inline void FuzzCheck(bool condition)
{
    if (!condition)
        __builtin_trap();
}
} // namespace NZyrEngine
