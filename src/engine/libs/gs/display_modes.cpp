/*
 * Keeps the display mode table in the shared graphics context as two heap blocks: a flat list of
 * modes and a list of ranges into it, one per output. StoreDisplayModeList frees the old table
 * before it builds the new one, and a failed allocation leaves the table empty. The mode queries
 * go through GetDisplayOutputModes, which checks the output against the stored count and hands out
 * an address inside the table, so that address holds only until the next store or free.
 */
#include "gs/display_modes.h"

#include "gs/graphics_context.h"
#include "memory/allocator.h"
#include "memory/allocator_set.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kCountedPrefix = 0xAAAA0000u;
// The prefix word is padded to 8 bytes so that the elements stay aligned.
constexpr u64 kPrefixBytes = 8;

// A zeroed counted block of count elements of elementBytes; the address of its first element.
void* AllocateCounted(u32 count, u64 elementBytes)
{
    CAllocator* allocator = GetStandardAllocator(0);
    // With count 0 this still asks for the 8 prefix bytes, so a null result means a failed
    // allocation and not an empty list.
    auto* block = static_cast<u8*>(allocator->Allocate(kPrefixBytes + count * elementBytes));
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, kPrefixBytes + count * elementBytes);
    // 300 elements give 0xAAAA012C; the low half holds just the low 16 bits of the count.
    const u32 prefix = kCountedPrefix | (count & 0xFFFFu);
    std::memcpy(block, &prefix, sizeof(prefix));
    return block + kPrefixBytes;
}

void FreeCounted(void* first)
{
    if (first != nullptr)
        GetStandardAllocator(0)->Free(static_cast<u8*>(first) - kPrefixBytes);
}
} // namespace

void StoreDisplayModeList(const SGDisplayMode* modes, u32 modeCount, const SGDisplayOutputModes* outputs,
                          u32 outputCount)
{
    CAllocatorScope scope(GetStandardAllocator(0));
    // The old table goes first, so modes and outputs must not point into it.
    FreeDisplayModeList();
    gContext.displaymodes = static_cast<SGDisplayMode*>(AllocateCounted(modeCount, sizeof(SGDisplayMode)));
    gContext.displayoutputs =
        static_cast<SGDisplayOutputModes*>(AllocateCounted(outputCount, sizeof(SGDisplayOutputModes)));
    if (gContext.displaymodes == nullptr || gContext.displayoutputs == nullptr)
    {
        FreeDisplayModeList();
        return;
    }
    // The count is set once both blocks exist, so after a failure each output index is out of
    // range.
    gContext.displayoutputcount = outputCount;
    if (modeCount > 0)
        std::memcpy(gContext.displaymodes, modes, modeCount * sizeof(SGDisplayMode));
    if (outputCount > 0)
        std::memcpy(gContext.displayoutputs, outputs, outputCount * sizeof(SGDisplayOutputModes));
}

void FreeDisplayModeList()
{
    FreeCounted(gContext.displaymodes);
    FreeCounted(gContext.displayoutputs);
    gContext.displaymodes = nullptr;
    gContext.displayoutputs = nullptr;
    gContext.displayoutputcount = 0;
}

u64 GetDisplayOutputCount()
{
    return gContext.displayoutputcount;
}

u32 GetDisplayOutputModes(u32 output, const SGDisplayMode** first)
{
    if (output >= gContext.displayoutputcount)
    {
        *first = nullptr;
        return 0;
    }
    const SGDisplayOutputModes& part = gContext.displayoutputs[output];
    *first = gContext.displaymodes + part.first;
    return part.count;
}

SGDisplayMode GetLargestDisplayMode(u32 output)
{
    const SGDisplayMode* modes = nullptr;
    const u32 count = GetDisplayOutputModes(output, &modes);
    return count > 0 ? modes[count - 1] : SGDisplayMode{};
}

SGDisplayMode GetDefaultDisplayMode(u32 output, i32* position)
{
    const SGDisplayMode* modes = nullptr;
    const u32 count = GetDisplayOutputModes(output, &modes);
    if (count == 0)
        return SGDisplayMode{};
    const SGDisplayMode& last = modes[count - 1];
    // The largest mode wins when it is itself 1920 × 1080 (the highest refresh rate of that size).
    if (last.width == 1920 && last.height == 1080)
        return last;
    // The last mode is already ruled out, so 5 modes are visited as 3, 2, 1, 0 and a single mode
    // skips the loop.
    for (u32 i = count - 1; i-- > 0;)
        if (modes[i].width == 1920 && modes[i].height == 1080)
        {
            if (position != nullptr)
                *position = static_cast<i32>(i);
            return modes[i];
        }
    return last;
}
} // namespace NZyrEngine
