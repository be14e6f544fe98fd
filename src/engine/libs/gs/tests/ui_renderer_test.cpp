// The UI renderer on the null device with its programs and white texture from an in-memory asset table: lists,
// target clears, constants, stereo drawing and the mip list.
#include "gs_asset_test_support.h"

#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/shader_set.h"
#include "gs/ui_renderer.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Fills the asset table with the four programs and the white texture under the names the renderer
// looks up. A test then calls Start, adds batches, draws a list and reads back the calls the null
// device recorded.
class CUIRendererTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        const char* glsl[2] = {GfxTexturedMeshVertexGlsl(), GfxTexturedMeshPixelGlsl()};
        const char* names[4] = {"gui_vs", "gui_ps", "gui_stereo_vs", "gui_stereo_ps"};
        // Even entries are vertex programs and odd ones pixel programs. The stereo pair reuses the
        // plain GLSL, so entry 2 is gui_stereo_vs built from glsl[0], and the tests tell the pairs
        // apart by name alone.
        for (u32 i = 0; i < 4; ++i)
        {
            const EGfxStage stage = i % 2 == 0 ? EGfxStage::Vertex : EGfxStage::Pixel;
            const CGfxBytes blob = WriteShaderBlob(stage, names[i], glsl[i % 2], {}, {});
            CGfxBytes primary, gpu;
            WriteStandaloneShader(blob, i % 2 == 0 ? 1 : 4, false, &primary, &gpu);
            m_table.Add(CGStandaloneShaderResource::kTypeSymbol, AssetSym(names[i]), primary, gpu);
        }
        std::vector<u8> white(4 * 4 * 4, 255);
        CGfxBytes primary, gpu, packfile;
        WriteTexture(MakeRgba8Texture(white.data(), 4, 4, 1, 1), &primary, &gpu, &packfile);
        m_table.Add(CGTextureResource::kTypeSymbol, AssetSym("common_white"), primary, gpu);
        m_raw = GetDefaultRawInterface();
    }
    void TearDown() override
    {
        // The renderer lets go of its resources before the base fixture is torn down.
        EXPECT_EQ(m_ui.Release(), kOk);
        CGraphicsAssetTest::TearDown();
    }
    void Start()
    {
        m_ui.CreateBuffers(2);
        ASSERT_EQ(m_ui.LoadShaders(), kOk);
        // Drops the calls made while loading, so that the counts in a test cover its own drawing.
        m_null.ClearCalls();
    }
    // The names of the programs bound in the recorded calls, in order.
    std::vector<std::string> BoundPrograms() const
    {
        std::vector<std::string> names;
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "SetShader") == 0 && call.label[0] != '\0')
                names.push_back(call.label);
        return names;
    }

    CGUIRenderer m_ui;
    CGRawInterface* m_raw = nullptr;
};

TEST_F(CUIRendererTest, TheBuffersHaveTheirLimits)
{
    m_ui.CreateBuffers(3);
    EXPECT_EQ(m_ui.GetViewCount(), 3u);
    SGsBufferDesc desc{};
    m_ui.vertexBuffer.buffer->GetBufferDesc(&desc);
    // 16,000 vertices of 20 bytes, and below 24,000 indices of 2 bytes. The batch range test
    // relies on the same index limit.
    EXPECT_EQ(desc.byteWidth, 16000u * 20);
    EXPECT_EQ(desc.structureStride, 20u);
    m_ui.indexBuffer.buffer->GetBufferDesc(&desc);
    EXPECT_EQ(desc.byteWidth, 24000u * 2);
    m_ui.constantBuffer.buffer->GetBufferDesc(&desc);
    EXPECT_EQ(desc.byteWidth, 208u);
    // Views count from zero, so with three of them index 3 is the first to be refused.
    EXPECT_EQ(m_ui.AddBatch(3, 0), nullptr) << "past the views";
    EXPECT_EQ(m_ui.AddBatch(0, 5), nullptr) << "past the lists";
}

TEST_F(CUIRendererTest, AnEmptyListBindsNothing)
{
    Start();
    m_ui.DrawList(m_raw, 0, 1);
    EXPECT_TRUE(m_null.Calls().empty());
}

TEST_F(CUIRendererTest, BatchesOfOneTargetClearItOnceAndCarryTheirConstants)
{
    Start();
    IGsResource* target = nullptr;
    IGsView* view = nullptr;
    ASSERT_EQ(gContext.device->CreateTexture2D({64, 32, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                                                kGsBindRenderTarget | kGsBindShaderResource},
                                               nullptr, &target),
              kGsOk);
    ASSERT_EQ(gContext.device->CreateRenderTargetView(target, &view), kGsOk);
    for (u32 i = 0; i < 2; ++i)
    {
        SGUIBatch* batch = m_ui.AddBatch(1, 3);
        ASSERT_NE(batch, nullptr);
        batch->renderTarget = view;
        // The second batch gets 12 indices starting at 12 and the word 0xABCD0001. These are the
        // values expected of the last draw below.
        batch->indexCount = 6 * (i + 1);
        batch->startIndex = 12 * i;
        batch->parameterWord = 0xABCD0000u + i;
        batch->parameters[1][2] = 2.5f;
        batch->transform[12] = 7.0f;
    }
    m_ui.DrawList(m_raw, 1, 3);
    // Both batches name the same target. A second clear would wipe what the first batch drew.
    EXPECT_EQ(m_null.CountCalls("ClearRenderTargetView"), 1u);
    ASSERT_EQ(m_null.CountCalls("DrawIndexedInstanced"), 2u);
    const SGsCall* draw = m_null.LastCall("DrawIndexedInstanced");
    // The recorded arguments are the index count, the instance count and the start index, in that
    // order.
    EXPECT_EQ(draw->args[0], 12u);
    EXPECT_EQ(draw->args[1], 1u);
    EXPECT_EQ(draw->args[2], 12u);
    const SGsCall* viewport = m_null.LastCall("RSSetViewports");
    ASSERT_NE(viewport, nullptr);
    // The buffer keeps what was written last, so the second batch's constants are the ones seen
    // here.
    const std::vector<u8>* constants = CGsNullPlatform::ResourceBytes(m_ui.constantBuffer.buffer);
    ASSERT_NE(constants, nullptr);
    u32 word = 0;
    f32 parameter = 0.0f, translation = 0.0f;
    std::memcpy(&word, constants->data(), 4);
    // The parameters start at byte 16 in rows of four floats, so parameters[1][2] lies at 16 + 16
    // + 8 = 40. The transform starts at 144, which puts element 12 at 192, and its 64 bytes end at
    // the buffer's size of 208.
    std::memcpy(&parameter, constants->data() + 16 + 16 + 8, 4);
    std::memcpy(&translation, constants->data() + 144 + 48, 4);
    EXPECT_EQ(word, 0xABCD0001u) << "the last batch's constants";
    EXPECT_EQ(parameter, 2.5f);
    EXPECT_EQ(translation, 7.0f);
    SafeRelease(&view);
    SafeRelease(&target);
}

TEST_F(CUIRendererTest, OnTheHeadsetListThreeStillDrawsOneInstanceWithThePlainPrograms)
{
    // Set before Start, so the buffers and programs are also made with the headset on.
    GetRenderSettings().preset.vr = 1;
    ASSERT_NE(IsVREnabled(), 0u);
    Start();
    // Lists 3 and 0 get the same batch, so any difference in instances or programs comes from the
    // list number.
    for (u32 list : {3u, 0u})
    {
        SGUIBatch* batch = m_ui.AddBatch(0, list);
        batch->indexCount = 3;
    }
    m_ui.DrawList(m_raw, 0, 3);
    EXPECT_EQ(m_null.LastCall("DrawIndexedInstanced")->args[1], 1u);
    const std::vector<std::string> plain = BoundPrograms();
    ASSERT_GE(plain.size(), 2u);
    EXPECT_EQ(plain[0], "gui_vs");
    EXPECT_EQ(plain[1], "gui_ps");
    // Without this, BoundPrograms would still return the plain pair first.
    m_null.ClearCalls();
    m_ui.DrawList(m_raw, 0, 0);
    // Two instances from one draw call, where list 3 drew one.
    EXPECT_EQ(m_null.LastCall("DrawIndexedInstanced")->args[1], 2u);
    const std::vector<std::string> stereo = BoundPrograms();
    ASSERT_GE(stereo.size(), 2u);
    EXPECT_EQ(stereo[0], "gui_stereo_vs");
    EXPECT_EQ(stereo[1], "gui_stereo_ps");
    // The settings are reached through a global accessor, so the headset is switched off again for
    // the tests that follow.
    GetRenderSettings().preset.vr = 0;
}

TEST_F(CUIRendererTest, ABatchPastTheIndexBufferIsSkipped)
{
    Start();
    // The first range ends at 23,994 + 6 = 24,000, exactly the buffer's size, and is drawn. The
    // second ends one index later at 24,001. The third starts at zero but is too long by itself.
    const u32 ranges[3][2] = {{23994, 6}, {23995, 6}, {0, 24001}};
    for (const auto& range : ranges)
    {
        SGUIBatch* batch = m_ui.AddBatch(0, 3);
        batch->startIndex = range[0];
        batch->indexCount = range[1];
    }
    m_ui.DrawList(m_raw, 0, 3);
    ASSERT_EQ(m_null.CountCalls("DrawIndexedInstanced"), 1u) << "only the batch ending at 24,000";
    EXPECT_EQ(m_null.LastCall("DrawIndexedInstanced")->args[2], 23994u);
}

TEST_F(CUIRendererTest, RegisteredTexturesGetTheirMipsOnceEach)
{
    Start();
    CGRenderTexture texture;
    ASSERT_EQ(texture.Create(9, 16, 16, 1, 1, CSymbol64(), 0, 1, 0, 0), kOk);
    m_ui.RegisterMipTarget(&texture);
    // The repeat is deliberate: one texture registered twice must still give a single GenerateMips
    // call.
    m_ui.RegisterMipTarget(&texture);
    m_ui.GenerateTargetMips(m_raw);
    EXPECT_EQ(m_null.CountCalls("GenerateMips"), 1u);
    m_ui.ClearLists();
    EXPECT_EQ(m_ui.GetBatchCount(0, 3), 0u);
}

TEST_F(CUIRendererTest, AMissingProgramIsTheLoadsError)
{
    CTestAssetTable empty;
    // The renderer now looks in a table with no assets, so the first lookup fails and LoadShaders
    // must hand that error back to its caller.
    SetCurrentAssetSelection({nullptr, &empty});
    m_ui.CreateBuffers(1);
    const ErrCode code = m_ui.LoadShaders();
    EXPECT_TRUE(IsError(code, kDataError, "no test asset"));
    // The selection holds a pointer to the local table, so the fixture's table has to be put back
    // before the local one goes out of scope.
    SetCurrentAssetSelection({nullptr, &m_table});
}
} // namespace
} // namespace NZyrEngine
