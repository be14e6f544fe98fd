/*
 * Feeds ReadShaderBlob with blobs made by WriteTestBlob and checks which are accepted and what the
 * parsed fields hold. One test reads back a complete vertex blob, one spoils copies of a valid
 * pixel blob in a single way each, and one probes the limits on text, name and bindings. The
 * expected stage is part of the check, so a blob of another stage is refused.
 */
#include "gs/platform/shader_blob.h"
#include "gs/platform/testing/blob_writer.h"

#include <gtest/gtest.h>

#include <functional>

namespace NZyrEngine
{
namespace
{
TEST(ShaderBlobTest, ReadsEveryPartAsViewsOfTheBlob)
{
    const std::vector<u8> blob = WriteTestBlob(0, "mesh_vs", "#version 450\nvoid main(){}\n",
                                               {{"POSITION", 0, 0}, {"TEXCOORD", 1, 3}}, {{0, 1, 4}, {1, 7, 2}});
    SGsShaderBlob parsed;
    ASSERT_TRUE(ReadShaderBlob(blob.data(), blob.size(), EGsStage::Vertex, &parsed));
    EXPECT_EQ(parsed.name, "mesh_vs");
    EXPECT_EQ(parsed.glsl, "#version 450\nvoid main(){}\n");
    ASSERT_EQ(parsed.inputCount, 2u);
    EXPECT_EQ(parsed.inputs[1].semantic, "TEXCOORD");
    EXPECT_EQ(parsed.inputs[1].semanticIndex, 1u);
    EXPECT_EQ(parsed.inputs[1].location, 3u);
    ASSERT_EQ(parsed.bindingCount, 2u);
    EXPECT_EQ(parsed.bindings[1].kind, EGsBindingKind::Texture);
    EXPECT_EQ(parsed.bindings[1].slot, 7u);
    EXPECT_EQ(parsed.bindings[1].glBinding, 2u);
    // The text is a view into the blob, not a copy, so the blob must outlive parsed; this checks
    // the lower bound only.
    EXPECT_GE(parsed.glsl.data(), reinterpret_cast<const char*>(blob.data()));
}

TEST(ShaderBlobTest, RefusesMalformedBlobs)
{
    const std::vector<u8> good = WriteTestBlob(4, "ps", "void main(){}", {{"COLOR", 0, 0}}, {{2, 7, 0}});
    const struct
    {
        const char* what;
        std::function<void(std::vector<u8>&)> spoil;
    } cases[] = {
        {"wrong magic", [](std::vector<u8>& b) { b[0] = 'X'; }},
        {"other stage", [](std::vector<u8>& b) { b[4] = 0; }},
        {"stage past the last", [](std::vector<u8>& b) { b[4] = 9; }},
        {"cut in the text", [](std::vector<u8>& b) { b.resize(20); }},
        {"cut before the bindings", [](std::vector<u8>& b) { b.resize(b.size() - 12); }},
        {"bytes left over", [](std::vector<u8>& b) { b.push_back(0); }},
        {"text length past the end", [](std::vector<u8>& b) { b[14] = 0xFF; }},
        {"empty", [](std::vector<u8>& b) { b.clear(); }},
    };
    for (const auto& c : cases)
    {
        // Each case spoils a fresh copy, so one damage cannot hide another.
        std::vector<u8> blob = good;
        c.spoil(blob);
        SGsShaderBlob parsed;
        EXPECT_FALSE(ReadShaderBlob(blob.data(), blob.size(), EGsStage::Pixel, &parsed)) << c.what;
    }
    SGsShaderBlob parsed;
    // The unspoiled blob still reads, which ties each refusal above to its own change.
    EXPECT_TRUE(ReadShaderBlob(good.data(), good.size(), EGsStage::Pixel, &parsed));
    EXPECT_FALSE(ReadShaderBlob(nullptr, 0, EGsStage::Pixel, &parsed));
}

TEST(ShaderBlobTest, RefusesEmptyTextOutOfRangeSlotsAndUnknownKinds)
{
    SGsShaderBlob parsed;
    const std::vector<u8> noText = WriteTestBlob(5, "cs", "");
    EXPECT_FALSE(ReadShaderBlob(noText.data(), noText.size(), EGsStage::Compute, &parsed));
    // The explicit length of 9 keeps the zero byte and "main"; built from the literal alone, the
    // string would end at "void".
    const std::vector<u8> embeddedNul = WriteTestBlob(5, "cs", std::string("void\0main", 9));
    EXPECT_FALSE(ReadShaderBlob(embeddedNul.data(), embeddedNul.size(), EGsStage::Compute, &parsed));
    // Slot limits: 14 constant buffers, 128 textures, 8 unordered-access views.
    const struct
    {
        // The pairs straddle each limit: slot 13 is the last of 14, slot 14 the first past them.
        // Kind 3 is refused even at slot 0.
        u32 kind, slot;
        bool ok;
    } bindings[] = {{0, 13, true}, {0, 14, false}, {1, 127, true}, {1, 128, false},
                    {2, 7, true},  {2, 8, false},  {3, 0, false}};
    for (const auto& b : bindings)
    {
        const std::vector<u8> blob = WriteTestBlob(5, "cs", "x", {}, {{b.kind, b.slot, 0}});
        EXPECT_EQ(ReadShaderBlob(blob.data(), blob.size(), EGsStage::Compute, &parsed), b.ok)
            << "kind " << b.kind << " slot " << b.slot;
    }
    const std::vector<u8> longName = WriteTestBlob(5, std::string(64, 'n'), "x");
    EXPECT_FALSE(ReadShaderBlob(longName.data(), longName.size(), EGsStage::Compute, &parsed));
}
} // namespace
} // namespace NZyrEngine
