/*
 * Runs registered callbacks before ending the process, and hands out aligned memory from the C
 * runtime.
 */
#include "io/process_exit.h"

#include "containers/array.h"
#include "os/sys_os.h"

#include <cstdlib>

namespace NZyrEngine
{
namespace
{
constexpr u64 kExitCallbackStep = 16;

// The registered callbacks, made on first use from the calling thread's current allocator.
CArray<ExitCallbackFn>& ExitCallbacks()
{
    static CArray<ExitCallbackFn> callbacks(SArrayParams{kExitCallbackStep, kExitCallbackStep, nullptr});
    return callbacks;
}
} // namespace

bool AddExitCallback(ExitCallbackFn callback)
{
    return callback != nullptr && ExitCallbacks().Add(callback) != nullptr;
}

void Exit(int code)
{
    CArray<ExitCallbackFn>& callbacks = ExitCallbacks();
    // The count is taken once, so a callback added while this loop runs lands above i and is not
    // called.
    for (u64 i = callbacks.Count(); i > 0; --i)
        callbacks[i - 1]();
    callbacks.ShrinkToFit();
    CSysOs::Exit(code);
}

void* AlignedAlloc(u64 size, u64 alignment)
{
    u64 effective = alignment != 0 ? alignment : 1;
    if ((effective & (effective - 1)) != 0)
        return nullptr;
    // posix_memalign takes only multiples of the pointer size, so an alignment of 4 becomes 8 on a
    // 64-bit platform.
    if (effective < sizeof(void*))
        effective = sizeof(void*);
    void* block = nullptr;
    if (::posix_memalign(&block, effective, size != 0 ? size : 1) != 0)
        return nullptr;
    return block;
}

void AlignedFree(void* pointer)
{
    std::free(pointer);
}
} // namespace NZyrEngine
