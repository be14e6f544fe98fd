#pragma once

// The offscreen OpenGL device for the platform's tests.
#include "gs/platform/gl_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/platform/testing/test_shaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZyrEngine
{
// The offscreen platform, one for the process: the driver stays loaded until exit, so that what it keeps is
// known by its library's name there.
inline CGsGlPlatform* OffscreenPlatform()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// The offscreen OpenGL device with one output listing 64 × 64 and a started device.
class GlDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_platform = OffscreenPlatform();
        ASSERT_EQ(m_platform->CreateFactory(&m_factory), kGsOk);
        if (m_factory->EnumAdapters(0, &m_adapter) != kGsOk)
            GTEST_SKIP() << "no EGL surfaceless display on this machine";
        u32 level = 0;
        ASSERT_EQ(m_platform->CreateDevice(m_adapter, kGsDriverAdapter, &m_device, &level, &m_context), kGsOk);
        EXPECT_EQ(level, kGsFeatureLevel11_0);
    }
    void TearDown() override
    {
        SafeRelease(&m_context);
        SafeRelease(&m_device);
        SafeRelease(&m_adapter);
        SafeRelease(&m_factory);
    }

    IGsResource* MakeTarget(u32 size)
    {
        IGsResource* texture = nullptr;
        EXPECT_EQ(m_device->CreateTexture2D({size, size, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                                             kGsBindRenderTarget | kGsBindShaderResource},
                                            nullptr, &texture),
                  kGsOk);
        return texture;
    }

    IGsShader* MakeShader(EGsStage stage, const char* name, const char* glsl)
    {
        const std::vector<u8> blob = WriteTestBlob(static_cast<u32>(stage), name, glsl);
        IGsShader* shader = nullptr;
        EXPECT_EQ(m_device->CreateShader(stage, blob.data(), blob.size(), &shader), kGsOk) << name;
        return shader;
    }

    CGsGlPlatform* m_platform = nullptr;
    IGsFactory* m_factory = nullptr;
    IGsAdapter* m_adapter = nullptr;
    IGsDevice* m_device = nullptr;
    IGsContext* m_context = nullptr;
};
} // namespace NZyrEngine
