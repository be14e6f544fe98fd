/*
 * Sets up a script instance's context and supplies its memory entries and clock reading. Both
 * memory entries ask for standard allocator 0, so blocks return to where they came from.
 */
#include "script/script_context.h"

#include "containers/symbol64.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"
#include "os/frame_clock.h"

#include <cstring>

namespace NZyrEngine
{
void InitScriptContext(SScriptContext* context)
{
    std::memset(context, 0, sizeof(*context));
    context->asset = CSymbol64::kEmpty;
    context->allocate = &ScriptAllocate;
    context->free = &ScriptFree;
    for (u32& word : context->reserved512)
        word = kScriptContextReservedValue;
}

void* ScriptAllocate(void*, u32 byteCount)
{
    CAllocator* allocator = GetStandardAllocator(0);
    return allocator != nullptr ? allocator->Allocate(byteCount) : nullptr;
}

void ScriptFree(void*, void* block)
{
    CAllocator* allocator = GetStandardAllocator(0);
    if (allocator != nullptr && block != nullptr)
        allocator->Free(block);
}

f32 ScriptNow()
{
    const CClock* clock = GetProcessClock();
    if (clock == nullptr)
        return 0.0f;
    // Converts microseconds to seconds: 2500000 gives 2.5. Single precision makes the steps
    // coarser as game time grows.
    return static_cast<f32>(clock->gameTime) * 1e-6f;
}

void ScriptEmptyHook() {}
} // namespace NZyrEngine
