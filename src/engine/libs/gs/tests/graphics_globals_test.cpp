/*
 * Exercises the start and shutdown of the graphics system and the shared objects made in between:
 * bone cache pools, render constants, sprite renderer and samplers. The fixture starts the system
 * on the null platform, and the tests inspect the objects through their getters, the fields of
 * gContext and the platform's recorded calls. Start-up raises the ready flag, and releasing the
 * globals clears it and empties the getters. The failure tests cover both ends: a shutdown that
 * stops partway and can be tried again, and a start that runs out of memory at successive
 * allocations.
 */
#include "archive/archive_loader.h"
#include "gs/graphics_globals.h"
#include "gs/predefined_states.h"
#include "gs/tests/gs_test_support.h"
#include "memory/testing/test_allocator.h"

#include <cstring>

using namespace NZyrEngine;

namespace
{
class GraphicsGlobalsTest : public CNullGraphicsTest
{
protected:
    // The null check lets a pool or block whose GPU buffer was not made show up as a wrong size
    // instead of crashing the test.
    static u32 ByteWidth(const CGBuffer& buffer)
    {
        SGsBufferDesc desc{};
        if (buffer.buffer != nullptr)
            buffer.buffer->GetBufferDesc(&desc);
        return desc.byteWidth;
    }
    // The resource id a recorded call names first.
    static u64 Id(const void* object) { return reinterpret_cast<uintptr_t>(object); }
};

TEST_F(GraphicsGlobalsTest, StartUpMakesTheSharedObjectsAndRaisesTheReadyFlag)
{
    // Checked before the start so that the later true result can be put down to the start itself.
    EXPECT_FALSE(IsGraphicsInitialised());
    StartWithOneOutput();
    EXPECT_EQ(gContext.graphicsready, 1u);
    EXPECT_TRUE(IsGraphicsInitialised()) << "archive requests now ask for GPU files";

    struct SPoolCase
    {
        CGBufferPool* pool;
        u64 stride;
    };
    EXPECT_EQ(kBoneCachePoolCapacity, 31775u);
    for (const SPoolCase& c : {SPoolCase{GetBoneCachePool(), 48}, SPoolCase{GetBoneCachePoolPrevious(), 48},
                               SPoolCase{GetBoneCachePoolVector(), 36}})
    {
        ASSERT_NE(c.pool, nullptr);
        EXPECT_EQ(c.pool->GetStride(), c.stride);
        EXPECT_EQ(c.pool->GetCapacity(), 31775u);
        // A stride of 48 gives 1525200 bytes and the vector pool's stride of 36 gives 1143900.
        // These checks must come before the oversized request below, which changes the first
        // pool's capacity.
        EXPECT_EQ(ByteWidth(c.pool->GetBuffer()), 31775u * c.stride);
    }
    // A request beyond a pool's capacity grows it.
    ASSERT_NE(GetBoneCachePool()->Allocate(31776), nullptr);
    // One element past 31775 raises the capacity to exactly what was asked for, with no doubling
    // or rounding.
    EXPECT_EQ(GetBoneCachePool()->GetCapacity(), 31776u);

    SGRenderConstants* constants = GetRenderConstants();
    ASSERT_NE(constants, nullptr);
    EXPECT_EQ(ByteWidth(constants->buffer), 1040u);
    SGsBufferDesc desc{};
    constants->buffer.buffer->GetBufferDesc(&desc);
    EXPECT_EQ(desc.usage, kGsUsageDynamic);
    // Constructed with the frame block's defaults.
    f32 whiteValue = 0.0f;
    // Copied out with memcpy so that a float can be read from the raw block without alignment or
    // aliasing trouble. The variable starts at 0, so the 1 must come from the block.
    std::memcpy(&whiteValue, constants->values + 104, 4);
    EXPECT_EQ(whiteValue, 1.0f);

    CGSpriteRenderer* sprites = GetSpriteRenderer();
    ASSERT_NE(sprites, nullptr);
    // The index description points at a member of the same renderer, so the renderer must stay at
    // its address for as long as the description is used.
    EXPECT_EQ(sprites->indices.buffer, &sprites->indexBuffer);
    EXPECT_EQ(sprites->indices.count, 20480u);
    const std::vector<u8>* bytes = CGsNullPlatform::ResourceBytes(sprites->indexBuffer.buffer);
    ASSERT_NE(bytes, nullptr);
    // 20480 indices of 2 bytes make 40960 bytes. The assertion also guards the copies below, the
    // last of which reads bytes 40958 and 40959.
    ASSERT_EQ(bytes->size(), 20480u * 2);
    // Index i holds the value i. The samples include 255, the largest value that fits in one byte,
    // and 20479, the last index.
    for (u32 i : {0u, 1u, 255u, 20479u})
    {
        u16 value = 0;
        std::memcpy(&value, bytes->data() + 2 * i, 2);
        EXPECT_EQ(value, i);
    }
    EXPECT_EQ(sprites->layout.GetStride(0), 24u);
    EXPECT_NE(gSamplerShadow, nullptr) << "the standard samplers are made";
}

TEST_F(GraphicsGlobalsTest, BoneCachePoolsMapAndUnmapInPoolOrder)
{
    StartWithOneOutput();
    // Drops the calls recorded during start-up, whose own maps would otherwise mix with those
    // counted below.
    m_null.ClearCalls();
    MapBoneCachePools();
    EXPECT_NE(GetBoneCachePoolVector()->GetMapped(), nullptr);
    UnmapBoneCachePools();
    EXPECT_EQ(GetBoneCachePoolVector()->GetMapped(), nullptr);
    std::vector<u64> maps;
    std::vector<u64> unmaps;
    for (const SGsCall& call : m_null.Calls())
        if (std::strcmp(call.name, "Map") == 0)
            maps.push_back(call.args[0]);
        else if (std::strcmp(call.name, "Unmap") == 0)
            unmaps.push_back(call.args[0]);
    // The pools are unmapped in the same order as they are mapped, not in reverse. The buffers are
    // identified by address, which works because nothing reallocates a pool between the calls and
    // this point.
    const std::vector<u64> order = {Id(GetBoneCachePool()->GetBuffer().buffer),
                                    Id(GetBoneCachePoolPrevious()->GetBuffer().buffer),
                                    Id(GetBoneCachePoolVector()->GetBuffer().buffer)};
    EXPECT_EQ(maps, order);
    EXPECT_EQ(unmaps, order);
}

TEST_F(GraphicsGlobalsTest, AFailedRawInterfaceReleaseStopsTheShutdownBeforeTheDevice)
{
    StartWithOneOutput();
    ErrCode injected = ZYR_RAISE("GS: System Error", "injected release failure");
    InjectRawInterfaceReleaseFailure(injected);
    // Shutdown passes on the very error it met, so the code compares equal and is released once,
    // below.
    EXPECT_EQ(ShutdownGraphicsSystem(), injected);
    // The device, context, factory and adapter survive along with the ready flag, so the system
    // still counts as running and shutdown can be called again.
    EXPECT_NE(gContext.device, nullptr);
    EXPECT_NE(gContext.context, nullptr);
    EXPECT_NE(gContext.dxgifactory, nullptr);
    EXPECT_NE(gContext.adapter, nullptr);
    EXPECT_EQ(gContext.graphicsready, 1u);
    EXPECT_TRUE(IsGraphicsInitialised());
    ReleaseError(&injected);
    // The next try succeeds (the fixture's shutdown) and leaves nothing alive.
}

TEST_F(GraphicsGlobalsTest, ReleasingTheGlobalsEmptiesTheGettersAndTheModeTable)
{
    StartWithOneOutput();
    // Makes sure there is a mode table to begin with, otherwise the null check after the release
    // would prove nothing.
    ASSERT_NE(gContext.displaymodes, nullptr);
    ASSERT_EQ(ReleaseGraphicsGlobals(), kOk);
    EXPECT_EQ(GetBoneCachePool(), nullptr);
    EXPECT_EQ(GetBoneCachePoolPrevious(), nullptr);
    EXPECT_EQ(GetBoneCachePoolVector(), nullptr);
    EXPECT_EQ(GetSpriteRenderer(), nullptr);
    EXPECT_EQ(GetRenderConstants(), nullptr);
    EXPECT_EQ(gContext.displaymodes, nullptr);
    EXPECT_EQ(gContext.displayoutputcount, 0u);
    EXPECT_EQ(gContext.graphicsready, 0u);
    EXPECT_FALSE(IsGraphicsInitialised());
    // Map and unmap skip absent pools.
    MapBoneCachePools();
    UnmapBoneCachePools();
}

TEST_F(GraphicsGlobalsTest, AComputeContextTakesItsParentsContextOrTheImmediateOne)
{
    StartWithOneOutput();
    CGRawInterface parent;
    // A made-up address that is compared but not dereferenced here. It differs from the immediate
    // context, so the child can't pass by taking the wrong one.
    parent.context = reinterpret_cast<IGsContext*>(0x1234);
    CGRawInterface child;
    InitComputeContext(&child, 1048576, "Gfx async context", &parent);
    EXPECT_EQ(child.context, parent.context);
    CGRawInterface own;
    InitComputeContext(&own, 8192, "Texture cache compute context", nullptr);
    EXPECT_EQ(own.context, gContext.context);
    // The made-up address is cleared before the interfaces go out of scope, so nothing that runs
    // at that point can mistake it for a real context.
    parent.context = nullptr;
    child.context = nullptr;
}

// Every allocation of start-up failing in turn: the start fails with a report, and the shutdown leaves no memory
// and no device object behind. Failures inside the shared objects answer out of memory.
TEST_F(GraphicsGlobalsTest, EveryFailedAllocationOfStartUpFailsItCleanly)
{
    // The adapter and its modes are set up by hand because InitGraphicsSystem is the call under
    // test and has to be repeated with a chosen allocator.
    m_null.AddAdapter("Test GPU", 0x10DE, 0x2000);
    AddModes(0, 0);
    CTestAllocator objects;
    SetGraphicsMemory(kTestGpuMemoryPoolSize, nullptr, &objects);
    bool sawSharedObjectFailure = false;
    for (i64 failAfter = 0;; ++failAfter)
    {
        // Bounds the loop: each round moves the failure one allocation further on, and a start
        // that kept failing would otherwise run forever.
        ASSERT_LT(failAfter, 200) << "start-up never succeeded";
        objects.failAfter = failAfter;
        ErrCode code = InitGraphicsSystem();
        if (code == kOk)
        {
            EXPECT_NE(GetBoneCachePoolVector(), nullptr);
            ASSERT_EQ(ShutdownGraphicsSystem(), kOk);
            break;
        }
        EXPECT_EQ(gContext.graphicsready, 0u) << failAfter;
        // Picks out the failures that happened while making the shared objects. Other steps may
        // report differently, so the getters are checked for null in this case alone.
        if (IsError(code, "GS: System Error", "new "))
        {
            sawSharedObjectFailure = true;
            EXPECT_EQ(GetSpriteRenderer(), nullptr);
            EXPECT_EQ(GetRenderConstants(), nullptr);
            EXPECT_EQ(GetBoneCachePool(), nullptr);
        }
        ReleaseError(&code);
        // Shutdown must also work after a partial start, since it is what frees whatever was made
        // before the failure.
        ASSERT_EQ(ShutdownGraphicsSystem(), kOk);
        EXPECT_EQ(m_null.LiveObjects(), 0) << "after failure " << failAfter;
        EXPECT_EQ(objects.live, 0) << "after failure " << failAfter;
    }
    // Without this, a change of the error text would silently skip the checks in the branch above.
    EXPECT_TRUE(sawSharedObjectFailure);
    // The successful round leaves the loop before the leak checks, so its memory is checked here.
    EXPECT_EQ(objects.live, 0);
}
} // namespace
