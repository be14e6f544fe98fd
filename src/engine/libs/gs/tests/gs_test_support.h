#pragma once

#include "containers/testing/test_support.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/raw_interface.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
// The GPU memory pool of graphics tests: small, so that start-up reserves little.
constexpr u64 kTestGpuMemoryPoolSize = 4ull << 20;

// Graphics on the recording null device: default render settings, an error database for the test's thread,
// and after the test a shutdown that must leave no device object alive.
class CNullGraphicsTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(&m_null);
        SetGraphicsMemory(kTestGpuMemoryPoolSize, nullptr, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        EXPECT_EQ(m_null.LiveObjects(), 0) << "a device object outlived the shutdown";
        GetRenderSettings() = SRenderSettings{};
        CErrorDbTest::TearDown();
    }

    // One usable adapter whose one output lists 1280×720, 1920×1080 and 2560×1440 at 60 Hz; started.
    void StartWithOneOutput()
    {
        m_null.AddAdapter("Test GPU", 0x10DE, 0x2000);
        AddModes(0, 0);
        ASSERT_EQ(InitGraphicsSystem(), kOk);
    }
    void AddModes(u32 adapter, u32 output)
    {
        m_null.AddMode(adapter, output, 1280, 720, 60, 1);
        m_null.AddMode(adapter, output, 1920, 1080, 60, 1);
        m_null.AddMode(adapter, output, 2560, 1440, 60, 1);
    }

    CGsNullPlatform m_null;
};
} // namespace NZyrEngine
