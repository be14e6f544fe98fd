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

    // A vertex shader passing a float3 position read at location through, the red pixel shader, their input layout
    // taking the position from stream slot and a solid rasterizer state that culls nothing.
    struct SRedPositionPipeline
    {
        IGsShader* vertex = nullptr;
        IGsShader* pixel = nullptr;
        IGsState* layout = nullptr;
        IGsState* noCulling = nullptr;
        void Release()
        {
            SafeRelease(&layout);
            SafeRelease(&noCulling);
            SafeRelease(&vertex);
            SafeRelease(&pixel);
        }
    };
    SRedPositionPipeline MakeRedPositionPipeline(u32 location, u32 slot)
    {
        const std::string glsl = "#version 450\nlayout(location = " + std::to_string(location) +
                                 ") in vec3 position;\nout gl_PerVertex { vec4 gl_Position; };\n"
                                 "void main() { gl_Position = vec4(position, 1.0); }\n";
        const std::vector<u8> blob = WriteTestBlob(0, "position_vs", glsl.c_str(), {{"POSITION", 0, location}});
        SRedPositionPipeline pipeline;
        EXPECT_EQ(m_device->CreateShader(EGsStage::Vertex, blob.data(), blob.size(), &pipeline.vertex), kGsOk);
        pipeline.pixel = MakeShader(EGsStage::Pixel, "red_ps", kRedPixel);
        const SGsInputElementDesc element{"POSITION", 0, 6 /* R32G32B32_FLOAT */, slot, 0, 0, 0};
        EXPECT_EQ(m_device->CreateInputLayout(&element, 1, blob.data(), blob.size(), &pipeline.layout), kGsOk);
        EXPECT_EQ(m_device->CreateRasterizerState({kGsFillSolid, kGsCullNone, 1, 0, 0, 0, 1, 0, 1, 0},
                                                  &pipeline.noCulling),
                  kGsOk);
        return pipeline;
    }
    // Binds the pipeline, its viewport over a size × size target and triangle lists.
    void BindRedPositionPipeline(const SRedPositionPipeline& pipeline, u32 size)
    {
        const SGsViewport viewport{0, 0, static_cast<f32>(size), static_cast<f32>(size), 0, 1};
        m_context->RSSetViewports(1, &viewport);
        m_context->RSSetState(pipeline.noCulling);
        m_context->SetShader(EGsStage::Vertex, pipeline.vertex);
        m_context->SetShader(EGsStage::Pixel, pipeline.pixel);
        m_context->IASetInputLayout(pipeline.layout);
        m_context->IASetPrimitiveTopology(kGsTopologyTriangleList);
    }
    // Texels of a size × size target whose red is not 255 on the red half (left or right) and 0 on the other;
    // ~0 when the target cannot be read.
    static u64 TexelsOffHalf(IGsResource* target, u32 size, bool leftRed)
    {
        std::vector<u8> texels;
        if (!CGsGlPlatform::ReadTexture(target, &texels) || texels.size() < u64{size} * size * 4)
            return ~0ull;
        u64 wrong = 0;
        for (u32 y = 0; y < size; ++y)
            for (u32 x = 0; x < size; ++x)
                wrong += texels[(y * size + x) * 4] != ((x < size / 2) == leftRed ? 255 : 0);
        return wrong;
    }

    CGsGlPlatform* m_platform = nullptr;
    IGsFactory* m_factory = nullptr;
    IGsAdapter* m_adapter = nullptr;
    IGsDevice* m_device = nullptr;
    IGsContext* m_context = nullptr;
};
} // namespace NZyrEngine
