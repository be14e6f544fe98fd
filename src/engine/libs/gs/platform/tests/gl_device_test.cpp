/*
 * Drives the offscreen OpenGL device through the platform interfaces and checks what comes back on
 * the CPU: texels, mapped staging buffers and result codes. The fixture gives each test its own
 * factory, adapter, device and context on a platform shared by the process, and skips the test
 * where no adapter is found. A drawing test makes its resources and views, binds targets and
 * shaders, draws, and compares the read-back with values worked out by hand. Objects a test makes
 * are its own to release, before TearDown lets go of the context and device.
 */
#include "gs/platform/tests/gl_device_fixture.h"

#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
TEST_F(GlDeviceTest, ClearedAndPresentedBufferHoldsTheColourEverywhere)
{
    SGsSwapChainDesc desc{{64, 64, 0, 0, kGsFormatR8G8B8A8Unorm, 0, 0}, 1, 2, nullptr, 1, 0};
    IGsSwapChain* chain = nullptr;
    ASSERT_EQ(m_factory->CreateSwapChain(m_device, desc, &chain), kGsOk);
    IGsResource* buffer = nullptr;
    ASSERT_EQ(chain->GetBuffer(0, &buffer), kGsOk);
    IGsView* view = nullptr;
    ASSERT_EQ(m_device->CreateRenderTargetView(buffer, &view), kGsOk);
    // Chosen to land on whole bytes in an 8-bit channel: 0.2 × 255 = 51, 0.4 × 255 = 102 and 0.6 ×
    // 255 = 153, so the check below can compare exactly.
    const f32 colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    m_context->ClearRenderTargetView(view, colour);
    EXPECT_EQ(chain->Present(1, 0), kGsOk);
    std::vector<u8> texels;
    // Read after Present, so the buffer must still hold the cleared colour once it has been shown.
    ASSERT_TRUE(CGsGlPlatform::ReadTexture(buffer, &texels));
    ASSERT_EQ(texels.size(), 64u * 64u * 4u);
    u64 wrong = 0;
    // Adds one for each texel with a wrong channel, so a failure reports how many texels are off
    // in a single number instead of one message per texel.
    for (u64 i = 0; i < texels.size(); i += 4)
        wrong += texels[i] != 51 || texels[i + 1] != 102 || texels[i + 2] != 153 || texels[i + 3] != 255;
    EXPECT_EQ(wrong, 0u);
    SafeRelease(&view);
    SafeRelease(&buffer);
    SafeRelease(&chain);
}

// The shader's three vertices land at (-1,-1), (3,-1) and (-1,3), a triangle that covers the whole
// clip square. What limits the red area is therefore the viewport alone, and any texel off by one
// at its edge is counted.
TEST_F(GlDeviceTest, TriangleOverAViewportColoursExactlyItsRectangleCountedFromTheTop)
{
    IGsResource* target = MakeTarget(32);
    IGsView* view = nullptr;
    ASSERT_EQ(m_device->CreateRenderTargetView(target, &view), kGsOk);
    IGsShader* vertex = MakeShader(EGsStage::Vertex, "fullscreen_vs", kFullscreenTriangleVertex);
    IGsShader* pixel = MakeShader(EGsStage::Pixel, "red_ps", kRedPixel);
    IGsQuery* disjoint = nullptr;
    IGsQuery* start = nullptr;
    IGsQuery* end = nullptr;
    ASSERT_EQ(m_device->CreateQuery(kGsQueryTimestampDisjoint, &disjoint), kGsOk);
    ASSERT_EQ(m_device->CreateQuery(kGsQueryTimestamp, &start), kGsOk);
    ASSERT_EQ(m_device->CreateQuery(kGsQueryTimestamp, &end), kGsOk);

    const f32 black[4] = {0, 0, 0, 1};
    m_context->ClearRenderTargetView(view, black);
    m_context->OMSetRenderTargets(1, &view, nullptr);
    const SGsViewport viewport{8, 8, 16, 16, 0, 1};
    m_context->RSSetViewports(1, &viewport);
    m_context->SetShader(EGsStage::Vertex, vertex);
    m_context->SetShader(EGsStage::Pixel, pixel);
    m_context->IASetPrimitiveTopology(kGsTopologyTriangleList);
    // The disjoint query is begun before and ended after both timestamps, so that its frequency
    // applies to them. A timestamp marks one moment and takes only End.
    m_context->Begin(disjoint);
    m_context->End(start);
    m_context->Draw(3, 0);
    m_context->End(end);
    m_context->End(disjoint);

    std::vector<u8> texels;
    ASSERT_TRUE(CGsGlPlatform::ReadTexture(target, &texels));
    u64 wrong = 0;
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 32; ++x)
        {
            // The viewport starts at 8 and is 16 wide and high, so the last column and row inside
            // are 8 + 16 - 1 = 23.
            const bool inside = x >= 8 && x <= 23 && y >= 8 && y <= 23;
            const u8* texel = &texels[(y * 32 + x) * 4];
            wrong += texel[0] != (inside ? 255 : 0) || texel[1] != 0 || texel[2] != 0;
        }
    EXPECT_EQ(wrong, 0u);

    u64 began = 0;
    u64 ended = 0;
    SGsTimestampDisjoint frequency{};
    // The data arrives once the GPU has got that far, so the test polls until it does. The 8 is
    // the size of the u64 that receives the timestamp.
    while (m_context->GetData(start, &began, 8, 0) != kGsOk)
    {
    }
    while (m_context->GetData(end, &ended, 8, 0) != kGsOk)
    {
    }
    // Asked once without polling: both timestamps have arrived by now, and the disjoint data is
    // expected to be ready with them.
    ASSERT_EQ(m_context->GetData(disjoint, &frequency, sizeof(frequency), 0), kGsOk);
    // OpenGL timestamps count nanoseconds, hence 1000000000 ticks a second.
    EXPECT_EQ(frequency.frequency, 1000000000u);
    EXPECT_GT(ended, began);

    for (IGsQuery* query : {disjoint, start, end})
        query->Release();
    SafeRelease(&vertex);
    SafeRelease(&pixel);
    SafeRelease(&view);
    SafeRelease(&target);
}

TEST_F(GlDeviceTest, CodeThatDoesNotCompileIsAnInvalidArgument)
{
    // The layout and lengths of this blob are in order and only the GLSL is broken, so the refusal
    // has to come from compiling it.
    const std::vector<u8> broken = WriteTestBlob(4, "broken_ps", "#version 450\nvoid main( {");
    IGsShader* shader = nullptr;
    EXPECT_EQ(m_device->CreateShader(EGsStage::Pixel, broken.data(), broken.size(), &shader), kGsErrInvalidArg);
    // A failed call must leave the pointer null; the next call reuses it.
    EXPECT_EQ(shader, nullptr);
    // Here the GLSL is valid, but the blob is marked as stage 0 (vertex) while the call asks for a
    // pixel shader. ReadShaderBlob refuses a stage that differs from the requested one.
    const std::vector<u8> wrongStage = WriteTestBlob(0, "vs", kFullscreenTriangleVertex);
    EXPECT_EQ(m_device->CreateShader(EGsStage::Pixel, wrongStage.data(), wrongStage.size(), &shader),
              kGsErrInvalidArg);
}

TEST_F(GlDeviceTest, OffscreenOutputListsTheGivenModes)
{
    IGsOutput* output = nullptr;
    ASSERT_EQ(m_adapter->EnumOutputs(0, &output), kGsOk);
    u32 count = 0;
    // With a null list the call only answers the number of modes, which is the single 64 × 64 mode
    // given in OffscreenPlatform.
    ASSERT_EQ(output->GetDisplayModeList(kGsFormatR8G8B8A8Unorm, 0, &count, nullptr), kGsOk);
    EXPECT_EQ(count, 1u);
    SGsOutputDesc desc{};
    ASSERT_EQ(output->GetDesc(&desc), kGsOk);
    EXPECT_EQ(desc.desktopRect[2], 64);
    IGsOutput* none = nullptr;
    // The platform has one output, so index 1 is past the end, and callers that enumerate rely on
    // this result to stop.
    EXPECT_EQ(m_adapter->EnumOutputs(1, &none), kGsErrNotFound);
    SafeRelease(&output);
}
// The expected result depends on the machine: the software driver must work when the adapter is a
// software rasterizer and be refused as unsupported otherwise. The adapter's description tells the
// two apart.
TEST_F(GlDeviceTest, ASoftwareDeviceNeedsTheSoftwareRasterizer)
{
    SGsAdapterDesc desc{};
    ASSERT_EQ(m_adapter->GetDesc(&desc), kGsOk);
    std::string renderer;
    // Stops at the terminator or after 128 characters, whichever comes first, and narrows each
    // character for the search below.
    for (u32 i = 0; i < 128 && desc.description[i] != 0; ++i)
        renderer.push_back(static_cast<char>(desc.description[i]));
    // llvmpipe and softpipe are Mesa's software rasterizers.
    const bool software = renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos;
    IGsDevice* device = nullptr;
    IGsContext* context = nullptr;
    u32 level = 0;
    EXPECT_EQ(m_platform->CreateDevice(nullptr, kGsDriverSoftware, &device, &level, &context),
              software ? kGsOk : kGsErrUnsupported)
        << renderer;
    EXPECT_EQ(device != nullptr, software);
    // Both pointers are null when the device was refused, which SafeRelease has to accept.
    SafeRelease(&context);
    SafeRelease(&device);
}

TEST_F(GlDeviceTest, BuffersMapAndCountersReachCopyStructureCount)
{
    IGsResource* dynamicBuffer = nullptr;
    ASSERT_EQ(m_device->CreateBuffer({256, kGsUsageDynamic, kGsBindVertexBuffer, kGsCpuAccessWrite, 0, 0}, nullptr,
                                     &dynamicBuffer),
              kGsOk);
    // Maps the same buffer again and again with discard, which gives up the old contents, so every
    // round writes all 256 bytes.
    for (u32 frame = 0; frame < 3; ++frame)
    {
        SGsMapped mapped{};
        ASSERT_EQ(m_context->Map(dynamicBuffer, 0, kGsMapWriteDiscard, &mapped), kGsOk);
        std::memset(mapped.data, static_cast<int>(frame), 256);
        m_context->Unmap(dynamicBuffer, 0);
    }
    SGsMapped wrong{};
    // The buffer was made with CPU write access only, so mapping it for reading is refused.
    EXPECT_EQ(m_context->Map(dynamicBuffer, 0, kGsMapRead, &wrong), kGsErrInvalidArg);
    dynamicBuffer->Release();

    IGsResource* list = nullptr;
    // 16 × 8 = 128 bytes with a stride of 16 make 8 structures, which is the range the views below
    // are measured against.
    ASSERT_EQ(m_device->CreateBuffer({16 * 8, kGsUsageDefault, kGsBindShaderResource | kGsBindUnorderedAccess, 0,
                                      kGsMiscBufferStructured, 16},
                                     nullptr, &list),
              kGsOk);
    IGsView* append = nullptr;
    ASSERT_EQ(m_device->CreateBufferUnorderedAccessView(list, {0, 0, 8, kGsBufferViewAppend}, &append), kGsOk);
    IGsView* pastEnd = nullptr;
    // Starts at element 4 and asks for 8, which would end at 12 in a buffer of 8.
    EXPECT_EQ(m_device->CreateBufferUnorderedAccessView(list, {0, 4, 8, 0}, &pastEnd), kGsErrInvalidArg);
    IGsResource* staging = nullptr;
    ASSERT_EQ(m_device->CreateBuffer({16, kGsUsageStaging, 0, kGsCpuAccessRead, 0, 0}, nullptr, &staging), kGsOk);
    // The count the append view's hidden counter starts from when it is bound. No shader runs in
    // between, so exactly 6 must arrive in the staging buffer.
    const u32 counts[1] = {6};
    m_context->SetUnorderedAccessViews(0, 1, &append, counts);
    m_context->CopyStructureCount(staging, 8, append);
    SGsMapped mapped{};
    ASSERT_EQ(m_context->Map(staging, 0, kGsMapRead, &mapped), kGsOk);
    u32 copied = 0;
    // The counter was copied to byte offset 8, so it is read from there and not from the start of
    // the mapping.
    std::memcpy(&copied, static_cast<const u8*>(mapped.data) + 8, 4);
    m_context->Unmap(staging, 0);
    EXPECT_EQ(copied, 6u);
    append->Release();
    staging->Release();
    list->Release();

    // A typed buffer is read through a buffer texture of its format; sizes the device does not allow are refused.
    const u32 values[4] = {1, 2, 3, 4};
    IGsResource* typed = nullptr;
    ASSERT_EQ(m_device->CreateBuffer({16, kGsUsageImmutable, kGsBindShaderResource, 0, 0, 0}, values, &typed), kGsOk);
    IGsView* typedView = nullptr;
    EXPECT_EQ(m_device->CreateBufferShaderResourceView(typed, {kGsFormatR32Uint, 0, 4, 0}, &typedView), kGsOk);
    SafeRelease(&typedView);
    typed->Release();
    IGsResource* refused = nullptr;
    // Refused for its size of zero.
    EXPECT_EQ(m_device->CreateBuffer({0, kGsUsageDefault, kGsBindVertexBuffer, 0, 0, 0}, nullptr, &refused),
              kGsErrInvalidArg);
    // Refused because an immutable buffer cannot be filled later, so it needs its data when it is
    // made.
    EXPECT_EQ(m_device->CreateBuffer({16, kGsUsageImmutable, kGsBindVertexBuffer, 0, 0, 0}, nullptr, &refused),
              kGsErrInvalidArg);
    EXPECT_EQ(refused, nullptr);
}

TEST_F(GlDeviceTest, AComputeShaderReadsATypedBufferAndWritesAStructuredOne)
{
    // One group holds 4 invocations, so Dispatch(1, 1, 1) handles the four elements, one each.
    // Every result is twice the value plus one: 1, 2, 3 and 40 become 3, 5, 7 and 81.
    const char* kDoubleValues = R"(#version 450
layout(local_size_x = 4) in;
layout(binding = 0) uniform usamplerBuffer values;
layout(std430, binding = 1) buffer Results { uint results[]; };
void main()
{
    uint i = gl_GlobalInvocationID.x;
    results[i] = texelFetch(values, int(i)).x * 2u + 1u;
}
)";
    // The code reads texture slot 0 at GL binding 0 and writes unordered-access slot 0 at GL binding 1.
    const std::vector<u8> blob = WriteTestBlob(5, "double_cs", kDoubleValues, {}, {{1, 0, 0}, {2, 0, 1}});
    IGsShader* compute = nullptr;
    ASSERT_EQ(m_device->CreateShader(EGsStage::Compute, blob.data(), blob.size(), &compute), kGsOk);
    const u32 values[4] = {1, 2, 3, 40};
    IGsResource* typed = nullptr;
    ASSERT_EQ(m_device->CreateBuffer({16, kGsUsageImmutable, kGsBindShaderResource, 0, 0, 0}, values, &typed), kGsOk);
    IGsView* typedView = nullptr;
    ASSERT_EQ(m_device->CreateBufferShaderResourceView(typed, {kGsFormatR32Uint, 0, 4, 0}, &typedView), kGsOk);
    IGsResource* results = nullptr;
    ASSERT_EQ(m_device->CreateBuffer({16, kGsUsageDefault, kGsBindShaderResource | kGsBindUnorderedAccess, 0,
                                      kGsMiscBufferStructured, 4},
                                     nullptr, &results),
              kGsOk);
    IGsView* resultsView = nullptr;
    ASSERT_EQ(m_device->CreateBufferUnorderedAccessView(results, {0, 0, 4, 0}, &resultsView), kGsOk);
    IGsResource* staging = nullptr;
    ASSERT_EQ(m_device->CreateBuffer({16, kGsUsageStaging, 0, kGsCpuAccessRead, 0, 0}, nullptr, &staging), kGsOk);

    m_context->SetShader(EGsStage::Compute, compute);
    m_context->SetShaderResources(EGsStage::Compute, 0, 1, &typedView);
    // This view has no append counter, so no initial counts are passed.
    m_context->SetUnorderedAccessViews(0, 1, &resultsView, nullptr);
    m_context->Dispatch(1, 1, 1);
    // The results live in a default-usage buffer without CPU access. They are copied to a staging
    // buffer of the same 16 bytes, which can be mapped for reading.
    m_context->CopyResource(staging, results);
    SGsMapped mapped{};
    ASSERT_EQ(m_context->Map(staging, 0, kGsMapRead, &mapped), kGsOk);
    u32 read[4] = {};
    std::memcpy(read, mapped.data, sizeof(read));
    m_context->Unmap(staging, 0);
    EXPECT_EQ(read[0], 3u);
    EXPECT_EQ(read[1], 5u);
    EXPECT_EQ(read[2], 7u);
    EXPECT_EQ(read[3], 81u);

    // Drops the context's bindings first, so that nothing released below is still bound.
    m_context->ClearState();
    staging->Release();
    resultsView->Release();
    results->Release();
    typedView->Release();
    typed->Release();
    compute->Release();
}

TEST_F(GlDeviceTest, IndexedAndIndirectDrawsReadTheVertexAndIndexBuffersThroughTheInputLayout)
{
    // Location 3 and stream slot 1 differ from each other and from zero, so a device that mixed
    // them up or ignored either would draw the wrong thing.
    SRedPositionPipeline pipeline = MakeRedPositionPipeline(3, 1);
    // The helper checks with EXPECT and returns even after a failure, so the test stops here
    // before using a half-made pipeline.
    ASSERT_FALSE(HasFailure());

    // A quad over the left half of the target, in stream 1 after a padding vertex.
    const f32 positions[5][3] = {{9, 9, 9}, {-1, -1, 0}, {0, -1, 0}, {-1, 1, 0}, {0, 1, 0}};
    // The indices count from the quad's first corner. Base vertex 1 is added to each, so 0 to 3
    // read positions 1 to 4 and skip the padding vertex.
    const u16 indices[6] = {0, 1, 2, 2, 1, 3};
    IGsResource* vertices = nullptr;
    IGsResource* indexBuffer = nullptr;
    ASSERT_EQ(m_device->CreateBuffer({sizeof(positions), kGsUsageImmutable, kGsBindVertexBuffer, 0, 0, 0}, positions,
                                     &vertices),
              kGsOk);
    ASSERT_EQ(m_device->CreateBuffer({sizeof(indices), kGsUsageImmutable, kGsBindIndexBuffer, 0, 0, 0}, indices,
                                     &indexBuffer),
              kGsOk);
    // The same draw as DrawIndexed(6, 0, 1) in the loop below, so both passes must give the same
    // picture.
    const u32 arguments[5] = {6, 1, 0, 1, 0}; // indices, instances, first index, base vertex, first instance
    IGsResource* argumentBuffer = nullptr;
    ASSERT_EQ(m_device->CreateBuffer({sizeof(arguments), kGsUsageDefault, 0, 0, kGsMiscDrawIndirectArgs, 0},
                                     arguments, &argumentBuffer),
              kGsOk);

    IGsResource* target = MakeTarget(32);
    IGsView* view = nullptr;
    ASSERT_EQ(m_device->CreateRenderTargetView(target, &view), kGsOk);
    for (const bool indirect : {false, true})
    {
        const f32 black[4] = {0, 0, 0, 1};
        // Each pass starts from an empty state and binds everything again, so the indirect draw
        // cannot lean on what the direct one left behind.
        m_context->ClearState();
        m_context->ClearRenderTargetView(view, black);
        m_context->OMSetRenderTargets(1, &view, nullptr);
        BindRedPositionPipeline(pipeline, 32);
        // Three floats of 4 bytes each, tightly packed.
        const u32 stride = 12;
        const u32 offset = 0;
        m_context->IASetVertexBuffers(1, 1, &vertices, &stride, &offset);
        m_context->IASetIndexBuffer(indexBuffer, kGsFormatR16Uint, 0);
        if (indirect)
            m_context->DrawIndexedInstancedIndirect(argumentBuffer, 0);
        else
            m_context->DrawIndexed(6, 0, 1);
        // The quad spans x from -1 to 0 in clip space, which is columns 0 to 15 of 32.
        EXPECT_EQ(TexelsOffHalf(target, 32, true), 0u) << (indirect ? "indirect" : "indexed");
    }
    m_context->ClearState();
    for (IGsResource* resource : {vertices, indexBuffer, argumentBuffer, target})
        resource->Release();
    view->Release();
    pipeline.Release();
}

// Draw after draw the context changes only the bindings that differ, and a stream offset of whole vertices moves
// into the base vertex. Each case draws into a cleared target and must colour exactly its half: the left quad sits
// at vertices 0-3 of a buffer, the right quad at vertices 4-7.
TEST_F(GlDeviceTest, DrawsThatMoveTheirStreamsOrRemakeABufferReadTheVerticesAskedFor)
{
    SRedPositionPipeline pipeline = MakeRedPositionPipeline(0, 0);
    ASSERT_FALSE(HasFailure());

    const f32 bothQuads[8][3] = {{-1, -1, 0}, {0, -1, 0}, {-1, 1, 0}, {0, 1, 0},
                                 {0, -1, 0},  {1, -1, 0}, {0, 1, 0},  {1, 1, 0}};
    const u16 indices[6] = {0, 1, 2, 2, 1, 3};
    // Checks with EXPECT because the ASSERT macros return without a value, which a lambda that
    // returns a buffer cannot do.
    const auto makeVertices = [&](const void* data, u64 bytes) {
        IGsResource* buffer = nullptr;
        EXPECT_EQ(m_device->CreateBuffer({static_cast<u32>(bytes), kGsUsageImmutable, kGsBindVertexBuffer, 0, 0, 0},
                                         data, &buffer),
                  kGsOk);
        return buffer;
    };
    IGsResource* vertices = makeVertices(bothQuads, sizeof(bothQuads));
    IGsResource* indexBuffer = nullptr;
    ASSERT_EQ(m_device->CreateBuffer({sizeof(indices), kGsUsageImmutable, kGsBindIndexBuffer, 0, 0, 0}, indices,
                                     &indexBuffer),
              kGsOk);
    IGsResource* target = MakeTarget(32);
    IGsView* view = nullptr;
    ASSERT_EQ(m_device->CreateRenderTargetView(target, &view), kGsOk);

    // State is bound once here. The draws below change only the vertex stream and base vertex, so
    // a stale binding from one draw would show in the next.
    m_context->ClearState();
    m_context->OMSetRenderTargets(1, &view, nullptr);
    BindRedPositionPipeline(pipeline, 32);
    m_context->IASetIndexBuffer(indexBuffer, kGsFormatR16Uint, 0);
    const u32 stride = 12;
    // The half a draw must colour: 0 left, 1 right.
    const auto drawAndCheck = [&](IGsResource* buffer, u32 offset, i32 baseVertex, u32 half, const char* what) {
        const f32 black[4] = {0, 0, 0, 1};
        m_context->ClearRenderTargetView(view, black);
        m_context->IASetVertexBuffers(0, 1, &buffer, &stride, &offset);
        m_context->DrawIndexed(6, 0, baseVertex);
        EXPECT_EQ(TexelsOffHalf(target, 32, half == 0), 0u) << what;
    };
    drawAndCheck(vertices, 0, 0, 0, "offset 0");
    // 4 × 12 = 48 bytes skip the left quad, so index 0 reads vertex 4.
    drawAndCheck(vertices, 4 * stride, 0, 1, "offset of four vertices");
    drawAndCheck(vertices, 0, 4, 1, "base vertex 4");
    // An offset of 24 bytes is two vertices, and base vertex 2 adds two more, so the draw starts
    // at vertex 4 again.
    drawAndCheck(vertices, 2 * stride, 2, 1, "offset and base vertex adding up to 4");
    // Follows draws that started at vertex 4, so an offset or base vertex that was not reset would
    // colour the right half.
    drawAndCheck(vertices, 0, 0, 0, "back to offset 0");
    // A buffer made after the last one was let go may get its GL name: the new one's vertices are drawn.
    vertices->Release();
    // Copies only the right quad, 48 bytes from the fifth vertex on. Offset and base vertex equal
    // those of the draw before, so only the buffer differs: drawing from the old one would colour
    // the left half.
    vertices = makeVertices(bothQuads[4], 4 * sizeof(bothQuads[0]));
    drawAndCheck(vertices, 0, 0, 1, "a new buffer at offset 0");

    m_context->ClearState();
    for (IGsResource* resource : {vertices, indexBuffer, target})
        resource->Release();
    view->Release();
    pipeline.Release();
}

TEST_F(GlDeviceTest, TwoTargetsReceiveTheirOwnOutputs)
{
    // Each output writes its own colour, so outputs that were swapped, or one sent to both
    // targets, would be noticed.
    const char* kTwoOutputs = R"(#version 450
layout(location = 0) out vec4 first;
layout(location = 1) out vec4 second;
void main()
{
    first = vec4(1.0, 0.0, 0.0, 1.0);
    second = vec4(0.0, 1.0, 0.0, 1.0);
}
)";
    IGsShader* vertex = MakeShader(EGsStage::Vertex, "fullscreen_vs", kFullscreenTriangleVertex);
    IGsShader* pixel = MakeShader(EGsStage::Pixel, "two_ps", kTwoOutputs);
    IGsResource* targets[2] = {MakeTarget(16), MakeTarget(16)};
    IGsView* views[2] = {};
    for (u32 i = 0; i < 2; ++i)
        ASSERT_EQ(m_device->CreateRenderTargetView(targets[i], &views[i]), kGsOk);
    const f32 black[4] = {0, 0, 0, 1};
    // Both targets start black, so the 255 checked below can only come from the draw.
    for (IGsView* view : views)
        m_context->ClearRenderTargetView(view, black);
    m_context->OMSetRenderTargets(2, views, nullptr);
    const SGsViewport viewport{0, 0, 16, 16, 0, 1};
    m_context->RSSetViewports(1, &viewport);
    m_context->SetShader(EGsStage::Vertex, vertex);
    m_context->SetShader(EGsStage::Pixel, pixel);
    m_context->IASetPrimitiveTopology(kGsTopologyTriangleList);
    m_context->Draw(3, 0);
    for (u32 i = 0; i < 2; ++i)
    {
        std::vector<u8> texels;
        ASSERT_TRUE(CGsGlPlatform::ReadTexture(targets[i], &texels));
        // Texel (8, 8) of a target 16 wide starts at byte (8 × 16 + 8) × 4 = 544, red first and
        // then green. Target 0 must be red without green and target 1 the reverse.
        EXPECT_EQ(texels[(8 * 16 + 8) * 4 + 0], i == 0 ? 255 : 0) << "target " << i;
        EXPECT_EQ(texels[(8 * 16 + 8) * 4 + 1], i == 1 ? 255 : 0) << "target " << i;
    }
    m_context->ClearState();
    for (u32 i = 0; i < 2; ++i)
    {
        views[i]->Release();
        targets[i]->Release();
    }
    vertex->Release();
    pixel->Release();
}
} // namespace
} // namespace NZyrEngine
