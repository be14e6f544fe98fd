/*
 * Runs the null graphics platform through the device interfaces and checks what it answers, stores
 * and records. The fixture makes a factory, adapter, device and context in that order before each
 * test, and TearDown expects the platform's live object count to be zero, so a test must release
 * what it creates. Where a test needs scripted behaviour, it sets this on the platform before
 * making the calls.
 */
#include "gs/platform/null_device.h"
#include "gs/platform/testing/blob_writer.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
class NullDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_platform.AddAdapter("Test GPU", 0x10DE, 1);
        // Each step needs the object from the one before, so a failed ASSERT ends SetUp here;
        // googletest then skips the test body but still runs TearDown.
        ASSERT_EQ(m_platform.CreateFactory(&m_factory), kGsOk);
        ASSERT_EQ(m_factory->EnumAdapters(0, &m_adapter), kGsOk);
        u32 level = 0;
        ASSERT_EQ(m_platform.CreateDevice(m_adapter, kGsDriverAdapter, &m_device, &level, &m_context), kGsOk);
        EXPECT_EQ(level, kGsFeatureLevel11_0);
    }
    void TearDown() override
    {
        SafeRelease(&m_context);
        SafeRelease(&m_device);
        SafeRelease(&m_adapter);
        SafeRelease(&m_factory);
        EXPECT_EQ(m_platform.LiveObjects(), 0) << "an object was not released";
    }

    CGsNullPlatform m_platform;
    IGsFactory* m_factory = nullptr;
    IGsAdapter* m_adapter = nullptr;
    IGsDevice* m_device = nullptr;
    IGsContext* m_context = nullptr;
};

TEST_F(NullDeviceTest, InjectedFailureAnswersOnlyTheNthCall)
{
    const std::vector<u8> blob = WriteTestBlob(4, "flat_ps", "void main(){}");
    // The count starts at one and goes by the stage's own call name: with 2, the first pixel
    // shader is made, the second fails and the third is made again.
    m_platform.FailCall("CreatePixelShader", 2, kGsErrOutOfMemory);
    IGsShader* shaders[3] = {};
    EXPECT_EQ(m_device->CreateShader(EGsStage::Pixel, blob.data(), blob.size(), &shaders[0]), kGsOk);
    EXPECT_EQ(m_device->CreateShader(EGsStage::Pixel, blob.data(), blob.size(), &shaders[1]), kGsErrOutOfMemory);
    EXPECT_EQ(m_device->CreateShader(EGsStage::Pixel, blob.data(), blob.size(), &shaders[2]), kGsOk);
    EXPECT_EQ(shaders[1], nullptr);
    EXPECT_STREQ(shaders[0]->GetName(), "flat_ps");
    // A blob of another stage is malformed for this one.
    IGsShader* wrong = nullptr;
    EXPECT_EQ(m_device->CreateShader(EGsStage::Vertex, blob.data(), blob.size(), &wrong), kGsErrInvalidArg);
    EXPECT_EQ(wrong, nullptr);
    m_context->SetShader(EGsStage::Pixel, shaders[2]);
    const SGsCall* bound = m_platform.LastCall("SetShader");
    ASSERT_NE(bound, nullptr);
    EXPECT_STREQ(bound->label, "flat_ps");
    EXPECT_EQ(bound->args[0], static_cast<u64>(EGsStage::Pixel));
    // shaders[1] stayed null, so the two created shaders are all there is to give back.
    SafeRelease(&shaders[0]);
    SafeRelease(&shaders[2]);
}

TEST_F(NullDeviceTest, QueryDataComesAfterTheScriptedPolls)
{
    m_platform.SetQueryDelay(2);
    m_platform.SetTimestamps(1000, 250);
    IGsQuery* query = nullptr;
    ASSERT_EQ(m_device->CreateQuery(kGsQueryTimestamp, &query), kGsOk);
    m_context->End(query);
    u64 value = 0;
    // A delay of 2 costs two kGsFalse polls after End; the third poll delivers the value.
    EXPECT_EQ(m_context->GetData(query, &value, 8, 0), kGsFalse);
    EXPECT_EQ(m_context->GetData(query, &value, 8, 0), kGsFalse);
    EXPECT_EQ(m_context->GetData(query, &value, 8, 0), kGsOk);
    EXPECT_EQ(value, 250u);
    m_platform.SetQueryDelay(CGsNullPlatform::kQueryNever);
    m_context->End(query);
    // Five polls go well past the earlier delay of 2, and the result read before must not be
    // handed out again.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(m_context->GetData(query, &value, 8, 0), kGsFalse);
    SafeRelease(&query);
}

TEST_F(NullDeviceTest, TexturesKeepTheirBytesAndClearsReachThem)
{
    const u8 texel[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // One row is 2 texels of 4 bytes, hence the pitch of 8.
    const SGsSubresourceData initial{texel, 8};
    IGsResource* texture = nullptr;
    ASSERT_EQ(m_device->CreateTexture2D({2, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault, kGsBindRenderTarget},
                                        &initial, &texture),
              kGsOk);
    const std::vector<u8>* bytes = CGsNullPlatform::TextureBytes(texture);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(*bytes, std::vector<u8>(texel, texel + 8));
    IGsView* view = nullptr;
    ASSERT_EQ(m_device->CreateRenderTargetView(texture, &view), kGsOk);
    const f32 colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    m_context->ClearRenderTargetView(view, colour);
    // Channels scale by 255: 0.2 gives 51, 0.4 gives 102, 0.6 gives 153, and both texels change.
    // The pointer fetched before the clear must see the new bytes.
    EXPECT_EQ(*bytes, (std::vector<u8>{51, 102, 153, 255, 51, 102, 153, 255}));
    // An immutable texture without data is refused.
    IGsResource* empty = nullptr;
    EXPECT_EQ(m_device->CreateTexture2D({1, 1, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageImmutable, 0}, nullptr, &empty),
              kGsErrInvalidArg);
    SafeRelease(&view);
    SafeRelease(&texture);
}

TEST_F(NullDeviceTest, ModeListAnswersMoreDataWhenTheBufferIsShort)
{
    m_platform.AddMode(0, 0, 1280, 720, 60, 1);
    m_platform.AddMode(0, 0, 1920, 1080, 60, 1);
    IGsOutput* output = nullptr;
    ASSERT_EQ(m_adapter->EnumOutputs(0, &output), kGsOk);
    u32 count = 0;
    EXPECT_EQ(output->GetDisplayModeList(kGsFormatR8G8B8A8Unorm, 0, &count, nullptr), kGsOk);
    EXPECT_EQ(count, 2u);
    SGsModeDesc one[1];
    // count is the capacity going in; the counting call left 2 in it, so it is set back to match
    // the one-entry buffer.
    count = 1;
    EXPECT_EQ(output->GetDisplayModeList(kGsFormatR8G8B8A8Unorm, 0, &count, one), kGsErrMoreData);
    EXPECT_EQ(one[0].width, 1280u);
    IGsOutput* none = nullptr;
    EXPECT_EQ(m_adapter->EnumOutputs(1, &none), kGsErrNotFound);
    SafeRelease(&output);
}
} // namespace
} // namespace NZyrEngine
