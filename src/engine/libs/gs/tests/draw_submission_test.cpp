/*
 * Exercises draw submission against a device that records its calls: the topology tables, the
 * building of an input assembly from vertex and index inputs, and the device calls a submission
 * makes from it. The usual path is Input, then PrepareInputAssembly, which fills the assembly,
 * then SubmitDraw on the default raw interface, after which the log of calls is compared. Bindings
 * outlast a submission while the log is cleared by hand, so the order of submissions in a test
 * decides what gets bound again. The later tests cover stream output draws and the unbinding of
 * whole shader stages.
 */
#include "gs/device_object_cache.h"
#include "gs/draw_submission.h"
#include "gs/gpu_buffer.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/platform/testing/test_shaders.h"
#include "gs/tests/gs_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// The recorder's arguments are compared as 64-bit integers, so an object is recognised in them by
// its address in that form.
u64 ObjectId(const void* object)
{
    return static_cast<u64>(reinterpret_cast<uintptr_t>(object));
}

// A result of -1 means that the code has no such form: code 3 is plain only, code 7 tessellated
// only and code 2 neither. Code 43 gives 0 in both columns, so 0 is a valid result and must not be
// taken for a missing one.
TEST(DrawTopologyTest, PlainAndTessellatedTables)
{
    struct SCase
    {
        u32 code;
        i32 plain;
        i32 tessellated;
    } cases[] = {{0, 1, 33},   {1, 2, 34},   {2, -1, -1}, {3, 3, -1},   {4, 4, 35},
                 {5, 5, -1},   {6, -1, -1},  {7, -1, 36}, {8, -1, -1},  {10, -1, 36},
                 {11, 33, 33}, {42, 64, 64}, {43, 0, 0},  {44, -1, -1}, {1000, -1, -1}};
    for (const SCase& c : cases)
    {
        // The loop goes on after a mismatch, so the streamed code is what tells a failing row from
        // the others.
        EXPECT_EQ(GetDrawTopology(c.code, false), c.plain) << c.code;
        EXPECT_EQ(GetDrawTopology(c.code, true), c.tessellated) << c.code;
    }
}

// Draws on the recording device: a vertex shader reading POSITION and TEXCOORD, buffers of its own.
class DrawSubmissionTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        m_raw = GetDefaultRawInterface();
        m_blob = WriteTestBlob(0, "inputs_vs", kFullscreenTriangleVertex, {{"POSITION", 0, 0}, {"TEXCOORD", 0, 1}});
        // A fatal failure here makes the framework skip the test body but still run TearDown,
        // which therefore also has to cope with a half-finished setup.
        ASSERT_EQ(CGRawInterface::CreateVertexShader(m_blob.data(), m_blob.size(), &m_shader), kOk);
        for (CGBuffer& buffer : m_buffers)
            buffer.CreateVertexBuffer(256, 0, 0, nullptr, "vertices");
        // The tests use only the count and the two-byte index size, so the values can all be zero.
        const std::vector<u16> indices(12, 0);
        m_indices.CreateIndexBuffer(12, 2, 0, 0, indices.data(), "indices");
        m_raw->BeginFrame(nullptr, false);
    }
    void TearDown() override
    {
        // The buffers and the shader are released before the base class takes its part of the
        // setup down, in the reverse of the order in SetUp.
        for (CGBuffer& buffer : m_buffers)
            buffer.Release();
        m_indices.Release();
        SafeRelease(&m_shader.data);
        CNullGraphicsTest::TearDown();
    }

    // Positions (kind, count) in stream 0, texture coordinates in stream 1 (and 2, 3 when asked).
    CGVertexInput Input(u32 kind = kVertexFormatFloat, u32 count = 3, u32 streams = 2)
    {
        // Stream 0 carries the positions and stream 1 the texture coordinates. A larger streams
        // value binds buffers that no element reads; it must not exceed 4, the size of m_buffers.
        CGVertexInput input;
        input.layout.AddElement(kVertexPosition, kind, count, 0, 0, 0);
        input.layout.AddElement(kVertexTexCoord, kVertexFormatFloat, 2, 0, 1, 0);
        for (u32 i = 0; i < streams; ++i)
            input.streams[i] = m_buffers[i].buffer;
        // These come back as the vertex count 3 and the start vertex 5; being different, they
        // would show a swap of the two.
        input.counts[0] = 3;
        input.counts[1] = 5;
        return input;
    }
    u32 Count(const char* name) const { return m_null.CountCalls(name); }

    CGRawInterface* m_raw = nullptr;
    std::vector<u8> m_blob;
    SGVertexShaderObject m_shader{};
    CGBuffer m_buffers[4];
    CGBuffer m_indices;
};

TEST_F(DrawSubmissionTest, ElementFormatsAndStridesComeFromTheLayout)
{
    SGInputAssembly assembly;
    ASSERT_EQ(PrepareInputAssembly(&assembly, Input(kVertexFormatUint16, 3), nullptr, 4, false, m_shader, 7), kOk);
    // A stride is the component count times the component size: 3 × 2 = 6 bytes here and 2 × 4 = 8
    // for the two floats of stream 1.
    EXPECT_EQ(assembly.strides[0], 6u) << "three 16-bit components";
    EXPECT_EQ(assembly.strides[1], 8u);
    EXPECT_EQ(assembly.topology, 4);
    EXPECT_EQ(assembly.vertexCount, 3u);
    EXPECT_EQ(assembly.startVertex, 5u);
    const auto* elements = CGsNullPlatform::InputLayoutElements(assembly.inputLayout);
    ASSERT_NE(elements, nullptr);
    ASSERT_EQ(elements->size(), 2u);
    // The replacement format is four bytes wide while stream 0 keeps its stride of 6, so the
    // stride follows the declared layout and not the chosen format.
    EXPECT_EQ((*elements)[0].format, GsFormat::R8G8B8A8Unorm) << "no 16-bit format of three components";
    EXPECT_STREQ((*elements)[1].semanticName, "TEXCOORD");
    EXPECT_EQ((*elements)[1].inputSlot, 1u);

    // The same layout and permutation share the layout object; another permutation makes its own.
    SGInputAssembly again;
    // Only the tessellation flag differs from the first call. The topology changes from 4 to 35,
    // yet the layout object is shared, so the flag plays no part in finding it.
    ASSERT_EQ(PrepareInputAssembly(&again, Input(kVertexFormatUint16, 3), nullptr, 4, true, m_shader, 7), kOk);
    EXPECT_EQ(again.inputLayout, assembly.inputLayout);
    EXPECT_EQ(again.topology, 35);
    ASSERT_EQ(PrepareInputAssembly(&again, Input(kVertexFormatUint16, 3), nullptr, 4, false, m_shader, 8), kOk);
    EXPECT_NE(again.inputLayout, assembly.inputLayout);
}

TEST_F(DrawSubmissionTest, PreparationFailures)
{
    SGInputAssembly assembly;
    ErrCode code = PrepareInputAssembly(&assembly, Input(), nullptr, 44, false, m_shader, 1);
    EXPECT_TRUE(IsError(code, kCodeError, "Topology code 44"));
    // The failed call hands back an error code that the caller owns, so each one is released to
    // the database once checked.
    m_db->Release(code);

    // Permutation 2 has not been prepared in this test, so no shared layout can answer the request
    // and the creation call that is set to fail is really made.
    m_null.FailCall("CreateInputLayout", 1, kGsErrFail);
    code = PrepareInputAssembly(&assembly, Input(), nullptr, 4, false, m_shader, 2);
    EXPECT_TRUE(IsError(code, kCodeError, "Failed to create input layout!"));
    m_db->Release(code);
    // The -1 matters because SubmitDraw neither binds nor draws an assembly with that topology.
    EXPECT_EQ(assembly.topology, -1) << "the topology is not set";

    // A layout without elements draws without an input layout.
    CGVertexInput empty;
    empty.counts[0] = 3;
    ASSERT_EQ(PrepareInputAssembly(&assembly, empty, nullptr, 4, false, m_shader, 3), kOk);
    EXPECT_EQ(assembly.inputLayout, nullptr);
}

TEST_F(DrawSubmissionTest, ResubmittingIssuesOnlyTheDraw)
{
    SGInputAssembly assembly;
    // The first index is 3 and the index count 6, seen again below as arguments 2 and 0 of the
    // draw.
    const SGIndexInput indices{&m_indices, 3, 6};
    ASSERT_EQ(PrepareInputAssembly(&assembly, Input(), &indices, 4, false, m_shader, 1), kOk);
    EXPECT_EQ(assembly.indexFormat, kGsFormatR16Uint);
    m_null.ClearCalls();
    SubmitDraw(assembly, m_raw, SGDrawCall{}, 0);
    EXPECT_EQ(Count("IASetInputLayout"), 1u);
    EXPECT_EQ(Count("IASetVertexBuffers"), 1u);
    EXPECT_EQ(Count("IASetIndexBuffer"), 1u);
    EXPECT_EQ(Count("IASetPrimitiveTopology"), 1u);
    const SGsCall* draw = m_null.LastCall("DrawIndexedInstanced");
    ASSERT_NE(draw, nullptr);
    EXPECT_EQ(draw->args[0], 6u);
    EXPECT_EQ(draw->args[1], 1u);
    EXPECT_EQ(draw->args[2], 3u);
    EXPECT_EQ(draw->args[3], 5u) << "the start vertex is the base vertex";

    // Only the log is emptied. The bindings of the first submission still hold, so the second
    // finds nothing to change.
    m_null.ClearCalls();
    SubmitDraw(assembly, m_raw, SGDrawCall{}, 0);
    // Checking the whole log, and not single names, makes any needless bind fail the test.
    ASSERT_EQ(m_null.Calls().size(), 1u);
    EXPECT_STREQ(m_null.Calls()[0].name, "DrawIndexedInstanced");
}

TEST_F(DrawSubmissionTest, OnlyTheChangedRangeOfStreamsIsBound)
{
    SGInputAssembly assembly;
    ASSERT_EQ(PrepareInputAssembly(&assembly, Input(kVertexFormatFloat, 3, 4), nullptr, 4, false, m_shader, 1), kOk);
    // This first submission sets the state that the cases are compared with. Their edits add up on
    // one assembly, so each case differs from the case before it and not from the start.
    SubmitDraw(assembly, m_raw, SGDrawCall{}, 0);

    struct SCase
    {
        const char* change;
        void (*edit)(SGInputAssembly*);
        u64 start;
        u64 count;
    } cases[] = {
        {"stream 2's offset", [](SGInputAssembly* a) { a->offsets[2] = 16; }, 2, 1},
        {"streams 0 and 3", [](SGInputAssembly* a) { std::swap(a->streams[0], a->streams[3]); }, 0, 4},
        {"stream 1's stride alone", [](SGInputAssembly* a) { a->strides[1] = 12; }, 1, 1},
    };
    for (const SCase& c : cases)
    {
        // One bind covers the span from the first changed stream to the last. Swapping streams 0
        // and 3 gives start 0 and count 4, with the unchanged streams 1 and 2 bound again in
        // between.
        c.edit(&assembly);
        m_null.ClearCalls();
        SubmitDraw(assembly, m_raw, SGDrawCall{}, 0);
        ASSERT_EQ(Count("IASetVertexBuffers"), 1u) << c.change;
        const SGsCall* bind = m_null.LastCall("IASetVertexBuffers");
        EXPECT_EQ(bind->args[0], c.start) << c.change;
        EXPECT_EQ(bind->args[1], c.count) << c.change;
        // The buffer recorded for the bind is the first of the range, so it is looked up at the
        // case's start stream.
        EXPECT_EQ(bind->args[2], ObjectId(assembly.streams[c.start])) << c.change;
    }
}

TEST_F(DrawSubmissionTest, InstanceCountsIndirectDrawsAndMissingTopologies)
{
    SGInputAssembly assembly;
    ASSERT_EQ(PrepareInputAssembly(&assembly, Input(), nullptr, 4, false, m_shader, 1), kOk);
    m_null.ClearCalls();
    SubmitDraw(assembly, m_raw, SGDrawCall{EGDrawMode::SlotInstances, 0, nullptr, 0, 0}, 0);
    EXPECT_EQ(Count("IASetInputLayout"), 1u) << "an instance count of 0 still binds";
    EXPECT_EQ(Count("DrawInstanced"), 0u);

    SubmitDraw(assembly, m_raw, SGDrawCall{EGDrawMode::FixedInstances, 4, nullptr, 0, 0}, 0);
    const SGsCall* draw = m_null.LastCall("DrawInstanced");
    ASSERT_NE(draw, nullptr);
    // Without indices the draw takes the vertex count 3, the 4 instances of the fixed mode and the
    // start vertex 5.
    EXPECT_EQ(draw->args[0], 3u);
    EXPECT_EQ(draw->args[1], 4u);
    EXPECT_EQ(draw->args[2], 5u);

    CGBuffer arguments;
    arguments.CreateVertexBuffer(64, 0, 0, nullptr, "arguments");
    SubmitDraw(assembly, m_raw, SGDrawCall{EGDrawMode::Indirect, 0, arguments.buffer, 8, 16}, 2);
    const SGsCall* indirect = m_null.LastCall("DrawInstancedIndirect");
    ASSERT_NE(indirect, nullptr);
    EXPECT_EQ(indirect->args[0], ObjectId(arguments.buffer));
    EXPECT_EQ(indirect->args[1], 40u) << "offset 8 + slot 2 × stride 16";
    const SGIndexInput indices{&m_indices, 0, 6};
    ASSERT_EQ(PrepareInputAssembly(&assembly, Input(), &indices, 4, false, m_shader, 1), kOk);
    // Having an index buffer is what selects the indexed form of the indirect draw. The offset is
    // again base plus slot times stride: 0 + 1 × 20 = 20.
    SubmitDraw(assembly, m_raw, SGDrawCall{EGDrawMode::Indirect, 0, arguments.buffer, 0, 20}, 1);
    ASSERT_NE(m_null.LastCall("DrawIndexedInstancedIndirect"), nullptr);
    EXPECT_EQ(m_null.LastCall("DrawIndexedInstancedIndirect")->args[1], 20u);
    arguments.Release();

    // A line strip has no tessellated form: stored as −1, it binds and draws nothing.
    ASSERT_EQ(PrepareInputAssembly(&assembly, Input(), nullptr, 3, true, m_shader, 1), kOk);
    EXPECT_EQ(assembly.topology, -1);
    m_null.ClearCalls();
    SubmitDraw(assembly, m_raw, SGDrawCall{}, 0);
    // Even the changed state is left unbound, so the log stays wholly empty, unlike the zero
    // instance count above, which still binds.
    EXPECT_TRUE(m_null.Calls().empty());
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(DrawSubmissionTest, StreamOutputStagesTakeTheOutputLayout)
{
    CGVertexInput output;
    output.layout.AddElement(kVertexStreamOutPosition, kVertexFormatFloat, 4, 0, 0, 0);
    output.layout.AddElement(kVertexStreamOutNormal, kVertexFormatFloat, 3, 0, 2, 0);
    output.streams[0] = m_buffers[0].buffer;
    // Stream 1 is left out on purpose, to tell the number of streams in use from the number of
    // target slots.
    output.streams[2] = m_buffers[2].buffer;
    output.streamValues[2] = 32;
    CGStreamOutDraw draw;
    draw.CreateFromVertexShader(m_shader, output);
    ASSERT_NE(draw.geometryShader, nullptr);
    EXPECT_EQ(draw.geometryShader->GetStage(), EGsStage::Geometry);
    const SGsCall* create = m_null.LastCall("CreateStreamOutputShader");
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->args[1], 2u) << "one entry per element";
    EXPECT_EQ(create->args[2], 2u) << "one stride per stream in use";
    // The first stride is that of stream 0, four floats of 4 bytes.
    EXPECT_EQ(create->args[3], 16u);
    EXPECT_EQ(create->args[4], u64{kGsNoRasterizedStream});
    EXPECT_EQ(create->args[5], 4u);
    // The count runs to the highest stream, 2 + 1 = 3, and the unused slot 1 stays null so that
    // stream 2 keeps its own slot number. The strides are counted differently: two, for streams 0
    // and 2.
    EXPECT_EQ(draw.streamCount, 3u) << "target slots are streams: 0 to 2";
    EXPECT_EQ(draw.targets[1], nullptr);
    EXPECT_EQ(draw.targetOffsets[2], 32u);
    m_null.ClearCalls();
    draw.SetTargets(m_raw);
    const SGsCall* targets = m_null.LastCall("SOSetTargets");
    ASSERT_NE(targets, nullptr);
    EXPECT_EQ(targets->args[0], 3u);
    EXPECT_EQ(targets->args[1], ObjectId(m_buffers[0].buffer));
    draw.ReleaseShader();
    EXPECT_EQ(draw.geometryShader, nullptr);

    // ReleaseShader has already cleared the pointer, so null afterwards shows that the refused
    // creation stored nothing.
    m_null.FailCall("CreateStreamOutputShader", 1, kGsErrFail);
    draw.CreateFromVertexShader(m_shader, output);
    EXPECT_EQ(draw.geometryShader, nullptr) << "a refused stage stays null";
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(DrawSubmissionTest, UnbindingAStageNullsItsResourceAndSamplerSlots)
{
    for (const EGsStage stage : {EGsStage::Pixel, EGsStage::Vertex})
    {
        // Clearing the log keeps LastCall from finding the calls of the previous stage.
        m_null.ClearCalls();
        if (stage == EGsStage::Pixel)
            m_raw->UnbindPixelStage();
        else
            m_raw->UnbindVertexStage();
        const SGsCall* views = m_null.LastCall("SetShaderResources");
        const SGsCall* samplers = m_null.LastCall("SetSamplers");
        ASSERT_NE(views, nullptr);
        ASSERT_NE(samplers, nullptr);
        // Argument 0 is the stage, 1 the first slot, 2 the slot count and 3 the first object,
        // which has to be null.
        EXPECT_EQ(views->args[0], static_cast<u64>(stage));
        EXPECT_EQ(views->args[1], 0u);
        // The engine's 57 slots and the volume-light textures of lit particle draws, whose last is slot 57.
        EXPECT_EQ(views->args[2], 58u);
        EXPECT_EQ(views->args[3], 0u);
        EXPECT_EQ(samplers->args[0], static_cast<u64>(stage));
        EXPECT_EQ(samplers->args[2], 16u);
        EXPECT_EQ(samplers->args[3], 0u);
    }
}
} // namespace
} // namespace NZyrEngine
