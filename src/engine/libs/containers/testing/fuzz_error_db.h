#pragma once

#include "containers/error_db.h"
#include "containers/logging.h"
#include "containers/shared_singleton.h"

namespace NZyrEngine
{
// A log sink that drops every message: rejected inputs are the fuzzer's daily bread, and printing each one
// would cost most of its time.
inline void FuzzDropLogMessage(u32, u64, const char*) {}

// The fuzzing thread's error database: created on the first input and
// released at process exit, before the memory system goes down. Logging is
// silenced for the same lifetime: every message goes to a sink that drops it.
inline CErrorDb* FuzzThreadErrorDb()
{
    struct SFuzzErrorDb
    {
        CErrorDb* database = CreateThreadErrorDb();
        CLoggingData* logging = AttachLoggingData(CSharedThreadSingleton<CLoggingData>::kAttachShared, nullptr);
        bool quiet = logging != nullptr && logging->AddSink(&FuzzDropLogMessage, ~0u); // every level
        ~SFuzzErrorDb()
        {
            if (quiet)
                logging->RemoveSink(&FuzzDropLogMessage);
            if (logging != nullptr)
                ReleaseLoggingData();
            ReleaseThreadErrorDb();
        }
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
