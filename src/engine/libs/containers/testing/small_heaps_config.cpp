// Linked into every test, fuzzer and benchmark binary: the engine heaps start
// small there (they grow on demand), so that no binary reserves gigabytes.
#include "containers/memory_config.h"

namespace NZyrEngine
{
const SMemoryConfig& GetLinkedMemoryConfig()
{
    static constexpr SMemoryConfig kSmallHeaps = {kMemoryBackEndHeaps,
                                                  {0x4000000, 0x400000, 0x400000, 0x200000, 0x200000}};
    return kSmallHeaps;
}
} // namespace NZyrEngine
