#pragma once

#include "engine/soundengine/lowerengine/plugin_interface.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace NZyrEngine
{
// Plug-in memory from the C heap, counting live blocks; fails while fail is set.
class TestAllocator : public CAuPluginAllocator
{
public:
    void* Malloc(u64 size) override
    {
        if (fail)
            return nullptr;
        ++live;
        return std::aligned_alloc(16, (size + 15) & ~u64{15});
    }
    void Free(void* pointer) override
    {
        if (pointer)
            --live;
        std::free(pointer);
    }
    int live = 0;
    bool fail = false;
};

// Sets a float parameter, which must succeed.
inline void SetFloatParameter(CAuPluginParams& params, u16 id, f32 value)
{
    ASSERT_EQ(params.SetParameter(id, &value, 4), kAuSuccess);
}
} // namespace NZyrEngine
