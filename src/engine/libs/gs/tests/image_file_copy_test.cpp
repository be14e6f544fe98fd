/*
 * Checks that CopyImageFileToTarget loads and copies an image when the path changes, and leaves
 * the target alone when the path repeats or the load fails. LoadGrey stands in for the real loader
 * and gives each load its own grey, so one byte of the target tells which load was copied last.
 */
#include "gs/image_file_copy.h"
#include "gs/tests/gs_test_support.h"

#include <cstdio>

using namespace NZyrEngine;

namespace
{
u32 g_loads = 0;
bool g_failLoad = false;

// Loads every file as a 4 × 4 texture of one grey, the count of loads so far.
GsResult LoadGrey(IGsDevice* device, const char*, IGsResource** out)
{
    // Counted before the failure check, so a failed load uses up a grey as well.
    ++g_loads;
    if (g_failLoad)
        return kGsErrFail;
    // Four bytes for each of 4 × 4 texels, hence the row pitch of 16 below. The second load fills
    // them with 20.
    std::vector<u8> texels(4 * 4 * 4, static_cast<u8>(10 * g_loads));
    const SGsSubresourceData data{texels.data(), 16};
    return device->CreateTexture2D({4, 4, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageImmutable, kGsBindShaderResource},
                                   &data, out);
}

class ImageFileCopyTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        g_loads = 0;
        g_failLoad = false;
        SetImageTextureLoader(LoadGrey);
        // Same size and format as LoadGrey's texture, as CopyResource requires.
        ASSERT_EQ(gContext.device->CreateTexture2D({4, 4, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                                                    kGsBindRenderTarget},
                                                   nullptr, &m_target),
                  kGsOk);
        ASSERT_EQ(gContext.device->CreateRenderTargetView(m_target, &m_view), kGsOk);
        // Empty files are enough because LoadGrey ignores the path, but they must exist: a missing
        // file never reaches the loader.
        for (const char* name : {"first.png", "second.png"})
            if (FILE* file = std::fopen((m_folder / name).c_str(), "wb"))
                std::fclose(file);
    }
    void TearDown() override
    {
        SetImageTextureLoader(nullptr);
        // Released before the base TearDown, which expects no live device object.
        SafeRelease(&m_view);
        SafeRelease(&m_target);
        CNullGraphicsTest::TearDown();
    }

    u8 TargetTexel() { return (*CGsNullPlatform::TextureBytes(m_target))[0]; }

    CScratchFolder m_folder;
    IGsResource* m_target = nullptr;
    IGsView* m_view = nullptr;
};

TEST_F(ImageFileCopyTest, AFileIsCopiedOnceUntilAnotherIsShown)
{
    const std::string first = m_folder / "first.png";
    const std::string second = m_folder / "second.png";
    CopyImageFileToTarget(m_view, first.c_str());
    EXPECT_EQ(TargetTexel(), 10);
    EXPECT_EQ(m_null.CountCalls("CopyResource"), 1u);
    CopyImageFileToTarget(m_view, first.c_str());
    EXPECT_EQ(m_null.CountCalls("CopyResource"), 1u) << "the same path copies nothing";
    EXPECT_EQ(g_loads, 1u);
    CopyImageFileToTarget(m_view, second.c_str());
    EXPECT_EQ(TargetTexel(), 20);
    // Only the last path is remembered, so going back to the first file costs a third load.
    CopyImageFileToTarget(m_view, first.c_str());
    EXPECT_EQ(TargetTexel(), 30);
}

TEST_F(ImageFileCopyTest, AMissingFileOrAFailedLoadChangesNothing)
{
    const std::string first = m_folder / "first.png";
    CopyImageFileToTarget(m_view, (m_folder / "missing.png").c_str());
    EXPECT_EQ(g_loads, 0u);
    g_failLoad = true;
    CopyImageFileToTarget(m_view, first.c_str());
    EXPECT_EQ(g_loads, 1u);
    EXPECT_EQ(m_null.CountCalls("CopyResource"), 0u);
    EXPECT_EQ(TargetTexel(), 0);
    // The failed path was not remembered: it loads again.
    g_failLoad = false;
    CopyImageFileToTarget(m_view, first.c_str());
    // The failed load took 10, so this one is 20.
    EXPECT_EQ(TargetTexel(), 20);
}
} // namespace
