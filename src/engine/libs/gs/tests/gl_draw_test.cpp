// Prepared draws and render-pass target sets on the offscreen OpenGL device: the pixels they leave.
#include "containers/testing/test_support.h"
#include "gs/draw_submission.h"
#include "gs/gpu_buffer.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/render_target_set.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Draws small known shapes on an offscreen OpenGL device, reads the results back and compares them
// exactly with values worked out by hand. The fixture starts the graphics system, makes two
// shaders and a 64 × 32 target, and registers that target in a pool under a symbol. A draw test
// builds its buffers and input assembly, calls BeginTarget to bind and clear the target, submits,
// ends the set and then reads pixels. The resolve test uses its own target and issues no draw, and
// the stream output test checks a buffer instead of pixels.
CGsGlPlatform* DrawTestPlatform()
{
    // Made on the first call and kept for the rest of the process, so the tests share one platform
    // while SetUp starts the graphics system on it anew.
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// A 2-D position per vertex, moved right by 0.625 (20 pixels of 64) per instance.
constexpr const char* kShiftedVertex = R"(#version 450
layout(location = 0) in vec2 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position + vec2(float(gl_InstanceID) * 0.625, 0.0), 0.0, 1.0); }
)";
// 128 / 255 lands exactly on byte 128 of an 8-bit channel, so WrongTexels can test for equality
// with (255, 128, 0, 255).
constexpr const char* kOrangePixel = R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(1.0, 128.0 / 255.0, 0.0, 1.0); }
)";

// Draws into a 64 × 32 colour texture bound through a target set that clears it to blue.
class GlDrawTest : public CErrorDbTest
{
protected:
    static constexpr u32 kWidth = 64;
    static constexpr u32 kHeight = 32;

    // Installs the platform before starting the graphics system, whose device comes from it. If
    // the start fails the test is skipped with m_started still false, which tells TearDown that
    // there are no device objects to release.
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(DrawTestPlatform());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            ReleaseError(&code);
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        m_started = true;
        m_raw = GetDefaultRawInterface();
        m_vertexBlob = WriteTestBlob(0, "shifted_vs", kShiftedVertex, {{"POSITION", 0, 0}});
        const std::vector<u8> pixelBlob = WriteTestBlob(4, "orange_ps", kOrangePixel);
        ASSERT_EQ(CGRawInterface::CreateVertexShader(m_vertexBlob.data(), m_vertexBlob.size(), &m_vertex), kOk);
        ASSERT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &m_pixel), kOk);
        ASSERT_EQ(
            m_target.Create(kEngineFormatR8G8B8A8Unorm, kWidth, kHeight, 0, 1, ZYR_SYM("draw target"), 0, 0, 0, 0),
            kOk);
        // BeginTarget names the target by this symbol alone, so the set can find the texture only
        // through this registration.
        m_pool.RegisterExternalTarget(ZYR_SYM("draw target"), &m_target);
    }
    void TearDown() override
    {
        if (m_started)
        {
            // The set goes before the target and pool it was created from, and the device objects
            // go before the graphics system shuts down.
            EXPECT_EQ(m_set.Release(), kOk);
            m_target.Release();
            m_pool.DestroyTargets();
            SafeRelease(&m_vertex.data);
            SafeRelease(&m_pixel);
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        }
        // Runs after a skipped start too, because SetUp changes these process-wide settings before
        // it knows whether the device exists.
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        CErrorDbTest::TearDown();
    }

    // Begins the set on the target, cleared to (0, 0, 255, 255), with the two shaders and no culling.
    void BeginTarget()
    {
        m_raw->BeginFrame(nullptr, false);
        SGRenderTargetDesc desc;
        desc.colour[0] = ZYR_SYM("draw target");
        desc.clearMode = kClearColour;
        const f32 blue[4] = {0, 0, 1, 1};
        // Blue shares no channel value with the orange of the pixel shader except alpha, so a
        // pixel shows clearly whether the draw covered it.
        CGRenderTargetSet::SetClearColour(&desc, 0, blue);
        ASSERT_EQ(m_set.Create(desc, &m_pool, "Draw Test"), kOk);
        m_set.Begin(m_raw, 0, kWidth, kHeight);
        m_raw->SetVertexShader(&m_vertex);
        m_raw->SetPixelShader(m_pixel);
        m_raw->SetRasterizerState(2, 0);
    }
    // A vertex input of 2-D float positions in one buffer.
    CGVertexInput Positions(const std::vector<f32>& xy, CGBuffer* buffer)
    {
        // The size is in bytes, four per float, while the count below is in vertices, two floats
        // each: the quad's 8 floats give 32 bytes and 4 vertices.
        buffer->CreateVertexBuffer(static_cast<u32>(xy.size() * 4), 0, 0, xy.data(), "positions");
        CGVertexInput input;
        input.layout.AddElement(kVertexPosition, kVertexFormatFloat, 2, 0, 0, 0);
        input.streams[0] = buffer->buffer;
        input.counts[0] = static_cast<u32>(xy.size() / 2);
        return input;
    }
    // The pixels outside every rectangle [x0, x1) × [y0, y1) hold blue, those inside orange: the wrong ones.
    u64 WrongTexels(IGsResource* texture, std::initializer_list<std::array<u32, 4>> rectangles)
    {
        std::vector<u8> texels;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(texture, &texels));
        // A failed or short read returns the largest count, so it cannot pass for zero wrong
        // pixels, and the loop below cannot index past the data.
        if (texels.size() != kWidth * kHeight * 4)
            return ~0ull;
        u64 wrong = 0;
        for (u32 y = 0; y < kHeight; ++y)
            for (u32 x = 0; x < kWidth; ++x)
            {
                bool inside = false;
                // The upper bounds are exclusive, so {16, 48, 8, 24} covers columns 16 to 47 and
                // rows 8 to 23.
                for (const auto& r : rectangles)
                    inside |= x >= r[0] && x < r[1] && y >= r[2] && y < r[3];
                const u8* t = &texels[(y * kWidth + x) * 4];
                // The conditional picks one of two mismatch tests, and the resulting bool adds one
                // per wrong pixel, however many of its channels differ.
                wrong += inside ? t[0] != 255 || t[1] != 128 || t[2] != 0 || t[3] != 255
                                : t[0] != 0 || t[1] != 0 || t[2] != 255 || t[3] != 255;
            }
        return wrong;
    }
    IGsResource* TargetTexture()
    {
        // GetResource hands out a reference of its own, which the calling test gives back with
        // Release.
        IGsResource* texture = nullptr;
        m_target.mainView->GetResource(&texture);
        return texture;
    }

    bool m_started = false;
    CGRawInterface* m_raw = nullptr;
    std::vector<u8> m_vertexBlob;
    SGVertexShaderObject m_vertex{};
    IGsShader* m_pixel = nullptr;
    CGRenderTexture m_target;
    CGRenderTargetPool m_pool;
    CGRenderTargetSet m_set;
};

// Clip −0.5 to 0.5 is columns (0.5 × 32) = 16 up to 48 and rows (0.5 × 16) = 8 up to 24. The
// rectangle is symmetric in y, so the test does not depend on which way up the rows are read.
TEST_F(GlDrawTest, AnIndexedDrawFillsExactlyItsRectangle)
{
    CGBuffer vertices;
    CGBuffer indices;
    // The two triangles share the edge between vertices 1 and 2. Read without the indices, the
    // four vertices would not form this quad.
    const std::vector<u16> quad = {0, 1, 2, 2, 1, 3};
    indices.CreateIndexBuffer(6, 2, 0, 0, quad.data(), "quad indices");
    const CGVertexInput input = Positions({-0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, &vertices);
    SGInputAssembly assembly;
    const SGIndexInput indexInput{&indices, 0, 6};
    ASSERT_EQ(PrepareInputAssembly(&assembly, input, &indexInput, 4, false, m_vertex, 1), kOk);
    BeginTarget();
    SubmitDraw(assembly, m_raw, SGDrawCall{}, 0);
    m_set.End(m_raw);
    IGsResource* texture = TargetTexture();
    EXPECT_EQ(WrongTexels(texture, {{16, 48, 8, 24}}), 0u);
    texture->Release();
    vertices.Release();
    indices.Release();
}

TEST_F(GlDrawTest, IndirectInstancesFillTheirRectangles)
{
    // Two triangles over pixels [4, 16) × [8, 24); each instance 20 pixels further right.
    CGBuffer vertices;
    // Turns pixel columns into clip space, where 32 pixels make one unit: column 4 becomes −0.875
    // and column 16 becomes −0.5.
    const f32 x0 = 4.0f / 32 - 1;
    const f32 x1 = 16.0f / 32 - 1;
    const CGVertexInput input = Positions({x0, -0.5f, x1, -0.5f, x0, 0.5f, x0, 0.5f, x1, -0.5f, x1, 0.5f}, &vertices);
    SGInputAssembly assembly;
    ASSERT_EQ(PrepareInputAssembly(&assembly, input, nullptr, 4, false, m_vertex, 1), kOk);
    // Slot 1 of the argument buffer: 6 vertices, 3 instances, first vertex 0, first instance 0.
    const u32 arguments[8] = {0, 0, 0, 0, 6, 3, 0, 0};
    IGsResource* argumentBuffer = nullptr;
    CreateIndirectArgsBuffer(&argumentBuffer, sizeof(arguments), 0, 0, arguments, nullptr);
    ASSERT_NE(argumentBuffer, nullptr);
    BeginTarget();
    // The final 1 selects the argument slot and 16 is the byte size of one slot, so the arguments
    // start at word 4. Slot 0 holds zeros, so reading it by mistake would draw nothing and fail
    // the pixel check.
    SubmitDraw(assembly, m_raw, SGDrawCall{EGDrawMode::Indirect, 0, argumentBuffer, 0, 16}, 1);
    m_set.End(m_raw);
    IGsResource* texture = TargetTexture();
    // The shader moves an instance by 0.625 × 32 = 20 pixels, so the first column runs 4, 24, 44.
    EXPECT_EQ(WrongTexels(texture, {{4, 16, 8, 24}, {24, 36, 8, 24}, {44, 56, 8, 24}}), 0u);
    texture->Release();
    argumentBuffer->Release();
    vertices.Release();
}

// Checks the resolve without any draw: Begin clears the multisampled texture, End resolves it, and
// the single-sample copy behind resolveView is read afterwards.
TEST_F(GlDrawTest, AFourSampleTargetResolvesItsClearColourIntoItsCopy)
{
    CGRenderTexture multisampled;
    ASSERT_EQ(multisampled.Create(kEngineFormatR8G8B8A8Unorm, kWidth, kHeight, 0, 1, ZYR_SYM("msaa"), 0, 0, 2, 1), kOk);
    ASSERT_NE(multisampled.resolveView, nullptr);
    m_pool.RegisterExternalTarget(ZYR_SYM("msaa"), &multisampled);
    SGRenderTargetDesc desc;
    desc.colour[0] = ZYR_SYM("msaa");
    desc.clearMode = kClearColour;
    desc.resolveMask = 1;
    // These values fall on whole bytes: 0.2 × 255 = 51, 0.4 × 255 = 102 and 0.6 × 255 = 153, as
    // compared below.
    const f32 colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    CGRenderTargetSet::SetClearColour(&desc, 0, colour);
    m_raw->BeginFrame(nullptr, false);
    ASSERT_EQ(m_set.Create(desc, &m_pool, "Resolve Test"), kOk);
    m_set.Begin(m_raw, 0, kWidth, kHeight);
    u32 samples = 0;
    // The pass constants are read as raw bytes, with the sample count at byte 48; memcpy avoids
    // reading them through a cast pointer.
    std::memcpy(&samples, m_set.GetPassConstants() + 48, 4);
    EXPECT_EQ(samples, 4u);
    m_set.End(m_raw);
    IGsResource* copy = nullptr;
    multisampled.resolveView->GetResource(&copy);
    std::vector<u8> texels;
    ASSERT_TRUE(CGsGlPlatform::ReadTexture(copy, &texels));
    u64 wrong = 0;
    for (u64 i = 0; i < texels.size(); i += 4)
        wrong += texels[i] != 51 || texels[i + 1] != 102 || texels[i + 2] != 153 || texels[i + 3] != 255;
    // Guards the loop above, which would count no wrong pixels at all for an empty read.
    EXPECT_EQ(texels.size(), u64{kWidth} * kHeight * 4);
    EXPECT_EQ(wrong, 0u);
    copy->Release();
    // Released here because the set refers to a texture local to this test. TearDown releases the
    // set again and expects kOk from that as well.
    EXPECT_EQ(m_set.Release(), kOk);
    multisampled.Release();
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// Writes each input position doubled plus its vertex number as SO_POSITION0.
constexpr const char* kStreamOutVertex = R"(#version 450
layout(location = 0) in vec4 position;
out vec4 SO_POSITION0;
out gl_PerVertex { vec4 gl_Position; };
void main()
{
    SO_POSITION0 = position * 2.0 + vec4(float(gl_VertexID));
    gl_Position = position;
}
)";

// Captures the vertex shader's output in a buffer and compares it with the same sum done on the
// CPU. Vertex 3 is (3, 3.5, −3, 1), so its record is twice that plus 3: (9, 10, −3, 5). These
// numbers are exact in 32-bit floats, hence the equality test.
TEST_F(GlDrawTest, StreamOutputOfFivePointsWritesTheirRecords)
{
    const std::vector<u8> blob = WriteTestBlob(0, "stream_out_vs", kStreamOutVertex, {{"POSITION", 0, 0}});
    SGVertexShaderObject vertex{};
    ASSERT_EQ(CGRawInterface::CreateVertexShader(blob.data(), blob.size(), &vertex), kOk);
    std::vector<f32> points;
    for (u32 i = 0; i < 5; ++i)
        points.insert(points.end(), {f32(i), f32(i) + 0.5f, -f32(i), 1.0f});
    CGBuffer source;
    source.CreateVertexBuffer(static_cast<u32>(points.size() * 4), 0, 0, points.data(), "points");
    CGBuffer written;
    // Room for five records of four floats, 16 bytes each, with no initial contents.
    written.CreateVertexBuffer(5 * 16, 0, 1, nullptr, "stream output");
    ASSERT_NE(written.buffer, nullptr);

    CGVertexInput input;
    input.layout.AddElement(kVertexPosition, kVertexFormatFloat, 4, 0, 0, 0);
    input.streams[0] = source.buffer;
    input.counts[0] = 5;
    CGVertexInput output;
    output.layout.AddElement(kVertexStreamOutPosition, kVertexFormatFloat, 4, 0, 0, 0);
    output.streams[0] = written.buffer;
    CGStreamOutDraw streamOut;
    // The capture runs through a geometry stage object made from the vertex shader, with the
    // output layout naming what is written and the stream naming the buffer.
    streamOut.CreateFromVertexShader(vertex, output);
    ASSERT_NE(streamOut.geometryShader, nullptr);
    SGInputAssembly assembly;
    ASSERT_EQ(PrepareInputAssembly(&assembly, input, nullptr, 0, false, vertex, 1), kOk);

    // Nothing is rasterized, but the draw still needs a complete framebuffer.
    BeginTarget();
    // BeginTarget has just bound the fixture's own vertex shader, so this one must be set after
    // it.
    m_raw->SetVertexShader(&vertex);
    m_raw->context->SetShader(EGsStage::Geometry, streamOut.geometryShader);
    streamOut.SetTargets(m_raw);
    SubmitDraw(assembly, m_raw, SGDrawCall{}, 0);
    // Takes the capturing stage off the context before its shader is released below.
    m_raw->context->SetShader(EGsStage::Geometry, nullptr);
    m_set.End(m_raw);

    IGsResource* staging = nullptr;
    CreateStagingBuffer(&staging, 5 * 16);
    ASSERT_NE(staging, nullptr);
    // The copy comes after the set has ended, and the CPU maps the staging buffer rather than the
    // written one.
    m_raw->context->CopyResource(staging, written.buffer);
    SGsMapped mapped{};
    ASSERT_FALSE(GsFailed(m_raw->context->Map(staging, 0, kGsMapRead, &mapped)));
    std::vector<f32> records(20);
    std::memcpy(records.data(), mapped.data, 80);
    m_raw->context->Unmap(staging, 0);
    for (u32 i = 0; i < 5; ++i)
        for (u32 c = 0; c < 4; ++c)
            EXPECT_EQ(records[i * 4 + c], points[i * 4 + c] * 2.0f + f32(i)) << "record " << i << " component " << c;
    staging->Release();
    streamOut.ReleaseShader();
    written.Release();
    source.Release();
    SafeRelease(&vertex.data);
}
} // namespace
} // namespace NZyrEngine
