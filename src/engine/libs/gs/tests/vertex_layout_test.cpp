/*
 * Checks vertex layouts from the outside: elements are added one at a time, then offsets, strides,
 * lookups and the hash key are read back. An element's offset follows from what its stream already
 * holds, so the order of the AddElement calls is part of the expected values. One test takes a
 * layout on to a null device and compares the resulting input layout with the elements put in. The
 * last test reads the defaults of draw packets and shader handles.
 */
#include "gs/draw_records.h"
#include "gs/engine_formats.h"
#include "gs/platform/null_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/vertex_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;

namespace
{
// Position (float × 3), colour (unorm8 × 4) in stream 0 and a half-float texcoord pair in stream 1.
SGVertexLayout MakeMeshLayout()
{
    SGVertexLayout layout;
    // After the semantic come format, component count, semantic index, stream and step rate. The
    // offset is not passed but worked out from the elements already in that stream.
    layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    layout.AddElement(kVertexColor, kVertexFormatUnorm8, 4, 0, 0, 0);
    layout.AddElement(kVertexTexCoord, kVertexFormatHalf, 2, 0, 1, 0);
    return layout;
}

TEST(VertexLayoutTest, ElementsGetTheirOffsetsSizesAndStrides)
{
    const SGVertexLayout layout = MakeMeshLayout();
    ASSERT_EQ(layout.GetElementCount(), 3u);
    struct SExpected
    {
        u8 offset, byteSize, stream;
    };
    // Colour starts at 12 because three floats precede it in stream 0, while the texcoord starts
    // again at 0 as the first element of stream 1.
    const SExpected expected[] = {{0, 12, 0}, {12, 4, 0}, {0, 4, 1}};
    for (u32 i = 0; i < 3; ++i)
    {
        SGVertexElement element{};
        layout.GetElement(i, &element);
        EXPECT_EQ(element.offset, expected[i].offset) << i;
        EXPECT_EQ(element.byteSize, expected[i].byteSize) << i;
        EXPECT_EQ(element.stream, expected[i].stream) << i;
        EXPECT_EQ(element.stepRate, 0) << i;
    }
    EXPECT_EQ(layout.GetStride(0), 16u);
    EXPECT_EQ(layout.GetStride(1), 4u);
    EXPECT_EQ(layout.GetStride(2), 0u);
    EXPECT_EQ(layout.CountStreams(), 2u);
    // The packed word has the semantic in its lowest byte.
    SGVertexLayout again;
    // Higher up, the bytes 02, 01, 04 and 03 are the component count, the semantic index, the size
    // of two halves and the stream, so a reordered field would show here.
    EXPECT_EQ(again.AddElement(kVertexTexCoord, kVertexFormatHalf, 2, 1, 3, 0), 0x0003'0401'0206'0004ull);
}

TEST(VertexLayoutTest, InstanceDataStepsAtLeastEveryInstance)
{
    SGVertexLayout layout;
    // AddElement raises a step rate of 0 to 1 for instance data, keeps the 3, and leaves the
    // texcoord's 0 alone even though it shares the stream.
    layout.AddElement(kVertexInstanceData, kVertexFormatFloat, 4, 0, 1, 0);
    layout.AddElement(kVertexInstanceData, kVertexFormatFloat, 4, 1, 1, 3);
    layout.AddElement(kVertexTexCoord, kVertexFormatFloat, 4, 2, 1, 0);
    EXPECT_EQ(layout.elements[0].stepRate, 1);
    EXPECT_EQ(layout.elements[1].stepRate, 3);
    EXPECT_EQ(layout.elements[2].stepRate, 0);
}

TEST(VertexLayoutTest, AFullLayoutOrAnOverlongStreamRefusesTheElementUnchanged)
{
    SGVertexLayout layout;
    // Spreading the small elements over four streams keeps the offsets low, so the slot count is
    // the limit that is reached and not the offset range.
    for (u32 i = 0; i < kVertexLayoutMaxElements; ++i)
        layout.AddElement(kVertexTexCoord, kVertexFormatUint8, 1, i, i % 4, 0);
    const SGVertexLayout full = layout;
    EXPECT_EQ(layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0), SGVertexElement::Empty().Packed());
    EXPECT_EQ(std::memcmp(&layout, &full, sizeof(layout)), 0);

    // 21 four-float elements fill stream 0 to offset 320: the one at 256 is refused rather than wrapped to 0.
    SGVertexLayout wide;
    // Sixteen elements of 16 bytes take 256 bytes, the last starting at 240. The next would start
    // at 256, which a byte-sized offset cannot hold.
    for (u32 i = 0; i < 16; ++i)
        wide.AddElement(kVertexTexCoord, kVertexFormatFloat, 4, i, 0, 0);
    EXPECT_EQ(wide.GetElementCount(), 16u);
    EXPECT_EQ(wide.elements[15].offset, 240);
    EXPECT_EQ(wide.AddElement(kVertexTexCoord, kVertexFormatFloat, 4, 16, 0, 0), SGVertexElement::Empty().Packed());
    EXPECT_EQ(wide.GetElementCount(), 16u);
    // Another stream still takes elements, and a stream past 3 does not.
    EXPECT_NE(wide.AddElement(kVertexTexCoord, kVertexFormatFloat, 4, 16, 1, 0), SGVertexElement::Empty().Packed());
    EXPECT_EQ(wide.AddElement(kVertexTexCoord, kVertexFormatFloat, 4, 17, 4, 0), SGVertexElement::Empty().Packed());
    EXPECT_EQ(wide.GetElementCount(), 17u);
}

TEST(VertexLayoutTest, FormatIdsByKindAndComponentCount)
{
    struct SCase
    {
        u32 kind;
        u64 components;
        i32 format;
    };
    // Format 9 is the answer for pairs without a match, such as kind 2 with 3 components, kind 8
    // with 0 or 5, and kind 200.
    const SCase cases[] = {
        {0, 1, 11}, {0, 3, 11}, {1, 2, 9},  {2, 1, 20},  {2, 2, 25}, {2, 3, 9},  {2, 4, 30},  {3, 4, 28},
        {4, 1, 21}, {5, 2, 24}, {6, 2, 27}, {6, 4, 32},  {7, 1, 45}, {8, 0, 9},  {8, 1, 35},  {8, 3, 41},
        {8, 4, 44}, {8, 5, 9},  {9, 1, 24}, {9, 4, 24},  {10, 2, 24}, {11, 1, 9}, {11, 4, 9}, {200, 2, 9},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(SGVertexLayout::GetVertexFormat(c.kind, c.components), c.format)
            << "kind " << c.kind << " components " << c.components;
}

TEST(VertexLayoutTest, FindElementTakesTheFirstOfASemanticAndNeverAnOutOfRangeOne)
{
    SGVertexLayout layout;
    SGVertexElement out{};
    // Semantic 11 is what an empty slot carries in its lowest byte, so a search past the element
    // count would find it. 256 and -1 would turn into 0 and 255 if they were cut to a byte before
    // the comparison.
    for (const i32 semantic : {0, 4, 11, 256, -1})
        EXPECT_EQ(layout.FindElement(semantic, &out), 0) << "empty slots are not searched";
    layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    layout.AddElement(kVertexTexCoord, kVertexFormatHalf, 2, 0, 0, 0);
    layout.AddElement(kVertexTexCoord, kVertexFormatHalf, 2, 1, 0, 0);
    ASSERT_EQ(layout.FindElement(kVertexTexCoord, &out), 1);
    EXPECT_EQ(out.semanticIndex, 0);
    EXPECT_EQ(out.offset, 12);
    SGVertexElement untouched = SGVertexElement::Empty();
    // A marker value shows that a failed search leaves the caller's element as it was.
    untouched.offset = 0x42;
    EXPECT_EQ(layout.FindElement(256, &untouched), 0);
    EXPECT_EQ(layout.FindElement(-1, &untouched), 0);
    EXPECT_EQ(untouched.offset, 0x42);
}

TEST(VertexLayoutTest, StreamsAreCountedDistinct)
{
    SGVertexLayout layout;
    EXPECT_EQ(layout.CountStreams(), 0u);
    // Both elements sit in stream 2 with streams 0 and 1 unused, so counting up to the highest
    // stream would give 3 instead of 1.
    layout.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 2, 0);
    layout.AddElement(kVertexNormal, kVertexFormatFloat, 3, 0, 2, 0);
    EXPECT_EQ(layout.CountStreams(), 1u);
}

TEST(VertexLayoutTest, ClearEmptiesEverySlot)
{
    SGVertexLayout layout = MakeMeshLayout();
    layout.Clear();
    EXPECT_EQ(layout.GetElementCount(), 0u);
    for (u32 i = 0; i < kVertexLayoutMaxElements; ++i)
    {
        SGVertexElement element{};
        layout.GetElement(i, &element);
        EXPECT_EQ(element.Packed(), 0xFFFF'FFFF'FFFF'FF0Bull) << i;
    }
}

// Reference values of MurmurHash64A computed by an independent implementation of the published algorithm.
TEST(VertexLayoutTest, HashMemory64MatchesMurmurHash64A)
{
    struct SCase
    {
        std::string bytes;
        u64 seed;
        u64 hash;
    };
    std::string sixteen;
    // The bytes start with a zero, so the string is built by length; one made from a literal would
    // end at that first byte.
    for (int i = 0; i < 16; ++i)
        sixteen.push_back(static_cast<char>(i));
    // The algorithm reads blocks of eight bytes and then a tail: "abc" is tail only, the
    // twelve-byte text is one block and four bytes, and sixteen bytes are two blocks with no tail.
    const SCase cases[] = {
        {"", 0, 0},
        {"abc", 0, 0x9cc9c33498a95efbull},
        {"hello, world", 0x1234, 0xed236de73f1a49d2ull},
        {sixteen, 7, 0xd9f01e5bf094dbbfull},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(HashMemory64(c.bytes.data(), c.bytes.size(), c.seed), c.hash) << c.bytes.size() << " bytes";
}

TEST(VertexLayoutTest, TheKeyCoversOnlyTheElementsInUse)
{
    const SGVertexLayout layout = MakeMeshLayout();
    EXPECT_EQ(layout.GetKey(), 0xd4ed80359154f6afull);
    EXPECT_EQ(SGVertexLayout().GetKey(), 0u);
    // Stale bytes past the count change nothing.
    SGVertexLayout stale = layout;
    // Slots 5 to 8 lie beyond the three in use, so they are no part of the key.
    std::memset(&stale.elements[5], 0x5A, sizeof(SGVertexElement) * 4);
    EXPECT_EQ(stale.GetKey(), layout.GetKey());
    // Order and every byte of an element in use do.
    SGVertexLayout reordered;
    reordered.AddElement(kVertexColor, kVertexFormatUnorm8, 4, 0, 0, 0);
    reordered.AddElement(kVertexPosition, kVertexFormatFloat, 3, 0, 0, 0);
    reordered.AddElement(kVertexTexCoord, kVertexFormatHalf, 2, 0, 1, 0);
    EXPECT_NE(reordered.GetKey(), layout.GetKey());
    SGVertexLayout stepped = layout;
    stepped.elements[2].stepRate = 1;
    EXPECT_NE(stepped.GetKey(), layout.GetKey());
}

// A vertex shader blob reading the three inputs of the mesh layout.
std::vector<u8> MeshVertexShader(bool withTangent)
{
    // The extra input goes only into this list while the GLSL text stays the same, so the refusal
    // in the test below comes from the list and not from the shader source.
    std::vector<SBlobWriterInput> inputs = {{"POSITION", 0, 0}, {"COLOR", 0, 1}, {"TEXCOORD", 0, 2}};
    if (withTangent)
        inputs.push_back({"TANGENT", 0, 3});
    return WriteTestBlob(0, "mesh_vs",
                         "#version 450\nlayout(location=0) in vec3 p;\nvoid main(){gl_Position=vec4(p,1.0);}\n",
                         inputs);
}

TEST(VertexLayoutTest, InputLayoutElementsOnTheNullDevice)
{
    CGsNullPlatform platform;
    platform.AddAdapter("Test GPU", 0x10DE, 0x2000);
    IGsDevice* device = nullptr;
    IGsContext* context = nullptr;
    u32 level = 0;
    ASSERT_EQ(platform.CreateDevice(nullptr, kGsDriverSoftware, &device, &level, &context), kGsOk);
    const SGVertexLayout layout = MakeMeshLayout();
    const std::vector<u8> shader = MeshVertexShader(false);
    IGsState* input = layout.CreateInputLayout(device, shader.data(), shader.size());
    ASSERT_NE(input, nullptr);
    const std::vector<SGsInputElementDesc>* elements = CGsNullPlatform::InputLayoutElements(input);
    ASSERT_NE(elements, nullptr);
    ASSERT_EQ(elements->size(), 3u);
    const char* names[] = {"POSITION", "COLOR", "TEXCOORD"};
    const u32 formats[] = {GsFormat::R32G32B32Float, GsFormat::R8G8B8A8Unorm, GsFormat::R16G16Float};
    const u32 offsets[] = {0, 12, 0};
    const u32 slots[] = {0, 0, 1};
    for (u32 i = 0; i < 3; ++i)
    {
        const SGsInputElementDesc& element = (*elements)[i];
        EXPECT_STREQ(element.semanticName, names[i]);
        EXPECT_EQ(element.format, formats[i]) << i;
        EXPECT_EQ(element.alignedByteOffset, offsets[i]) << i;
        EXPECT_EQ(element.inputSlot, slots[i]) << i;
        EXPECT_EQ(element.perInstance, 0u) << i;
    }
    input->Release();
    // A shader input that no element feeds gives no layout.
    const std::vector<u8> tangent = MeshVertexShader(true);
    EXPECT_EQ(layout.CreateInputLayout(device, tangent.data(), tangent.size()), nullptr);
    context->Release();
    device->Release();
    // Counted after the references are given back, so an object left over by the refused creation
    // would show too.
    EXPECT_EQ(platform.LiveObjects(), 0);
}
} // namespace

namespace
{
TEST(DrawRecordsTest, PacketsAndHandlesStartFromTheirDefaults)
{
    const CGDrawPacket packet;
    // Several defaults are not zero, so a packet cleared with zeros is not the same as a
    // constructed one.
    EXPECT_EQ(packet.parameters[0], 0u);
    EXPECT_EQ(packet.parameters[1], 4u);
    EXPECT_EQ(packet.parameters[2], 0x10000u);
    EXPECT_EQ(packet.parameters[3], 1u);
    EXPECT_EQ(packet.pipeline.rasterizerState, 4u);
    EXPECT_EQ(packet.pipeline.depthStencilState, 13u);
    EXPECT_EQ(packet.pipeline.blendState, 18u);
    for (const u32 format : packet.pipeline.colourFormats)
        EXPECT_EQ(format, 67u);
    EXPECT_EQ(packet.pipeline.depthFormat, 67u);
    EXPECT_EQ(packet.pipeline.mode, 3u);
    for (const u8 flag : packet.pipeline.flags)
        EXPECT_EQ(flag, 0u);
    for (const CGVertexInput& input : packet.inputs)
    {
        EXPECT_EQ(input.layout.GetElementCount(), 0u);
        EXPECT_EQ(input.streams[3], nullptr);
        EXPECT_EQ(input.counterC, 0u);
    }
    EXPECT_EQ(CGShaderHandle().permutation, -1);
    EXPECT_EQ(CGShaderHandle().program, nullptr);
}
} // namespace
