// Weighted masks on the offscreen OpenGL device: targets by size class, the queue, and the flattened texture read
// back against the weighted sum of the mask's layers computed here.
#include "gl_engine_assets_fixture.h"

#include "gs/weighted_masks.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <thread>

namespace NZyrEngine
{
namespace
{
// A mask texture of w × h whose four channels are four layer patterns.
std::vector<u8> MaskTexels(u32 width, u32 height)
{
    std::vector<u8> rgba(static_cast<size_t>(width) * height * 4);
    for (u32 y = 0; y < height; ++y)
        for (u32 x = 0; x < width; ++x)
        {
            u8* t = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            // The value wraps at 256: column 130 gives 260, stored as 4. In the 128 × 64 mask
            // neither ramp wraps, as they end at 254 and 252.
            t[0] = static_cast<u8>(x * 2);
            t[1] = static_cast<u8>(y * 4);
            // A checkerboard of 8 × 8 squares that starts with 0 at the origin. Its hard edges
            // would expose an offset or a swapped axis.
            t[2] = (x / 8 + y / 8) % 2 != 0 ? 255 : 0;
            t[3] = 128;
        }
    return rgba;
}

class GlWeightedMasksTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the code
        // below would run with no device.
        if (IsSkipped())
            return;
        // The 256 × 256 mask belongs to size class 1, while 300 × 300 fits no class and serves the
        // refusal case.
        AddMask("test_mask_small", 128, 64);
        AddMask("test_mask_large", 256, 256);
        AddMask("test_mask_odd", 300, 300);
        m_raw = GetDefaultRawInterface();
        ASSERT_EQ(m_manager.CreateResources(), kOk);
    }
    void TearDown() override
    {
        // The manager's textures are released before the base class takes the device down.
        m_manager.ReleaseResources();
        CGlEngineAssetsTest::TearDown();
    }
    void AddMask(const char* name, u32 width, u32 height)
    {
        const std::vector<u8> texels = MaskTexels(width, height);
        CGfxBytes primary;
        CGfxBytes gpu;
        CGfxBytes packfile;
        WriteTexture(MakeRgba8Texture(texels.data(), width, height, 1, 1), &primary, &gpu, &packfile);
        m_table.Add(AssetSym("CGTextureResource"), AssetSym(name), primary, gpu);
    }
    // Returns an empty vector for a handle without a target, so callers check the size before they
    // index.
    std::vector<f32> ReadTarget(SWeightedMaskHandle handle)
    {
        std::vector<f32> texels;
        SWeightedMaskTarget* target = m_manager.GetTarget(handle);
        if (target == nullptr)
            return texels;
        IGsResource* resource = nullptr;
        target->texture.mainView->GetResource(&resource);
        EXPECT_TRUE(CGsGlPlatform::ReadTextureFloats(resource, &texels));
        SafeRelease(&resource);
        return texels;
    }

    CGRawInterface* m_raw = nullptr;
    CGWeightedMaskManager m_manager;
};

TEST_F(GlWeightedMasksTest, SizeClassesGiveBlankThenOwnTextures)
{
    EXPECT_EQ(m_manager.GetTargetCount(0), 2u);
    // The count includes the blank texture in slot 0, which leaves 140 targets for masks.
    EXPECT_EQ(m_manager.GetTargetCount(1), 141u);
    EXPECT_EQ(m_manager.GetTargetCount(2), 104u);
    CGWeightedMask large;
    ASSERT_EQ(large.Init(&m_manager, 2, AssetSym("test_mask_large"), 0, 0), kOk);
    // After Init a mask points to slot 0 of its class, the shared blank texture; AcquireTarget
    // moves it to a slot of its own.
    EXPECT_EQ(large.GetHandle(), (SWeightedMaskHandle{1, 0}));
    EXPECT_EQ(large.GetTextureView(), m_manager.GetTextureView({1, 0})) << "the blank texture";
    ASSERT_TRUE(large.AcquireTarget());
    EXPECT_EQ(large.GetHandle(), (SWeightedMaskHandle{1, 1}));

    CGWeightedMask odd;
    // A size outside the classes still initialises, but the mask has no valid handle and no view,
    // and Update refuses it.
    ASSERT_EQ(odd.Init(&m_manager, 1, AssetSym("test_mask_odd"), 0, 0), kOk);
    EXPECT_FALSE(odd.GetHandle().IsValid());
    EXPECT_EQ(odd.GetTextureView(), nullptr);
    const f32 one = 1.0f;
    EXPECT_FALSE(odd.Update(&one, 1));
    EXPECT_FALSE(odd.OwnsTarget());

    CGWeightedMask small;
    ASSERT_EQ(small.Init(&m_manager, 4, AssetSym("test_mask_small"), 0, 0), kOk);
    // 128 / 8 and 64 / 4 are both 16, so one group covers 16 × 16 texels.
    EXPECT_EQ(small.GetGroupsX(), 8u);
    EXPECT_EQ(small.GetGroupsY(), 4u);
}

TEST_F(GlWeightedMasksTest, AFullClassLeavesTheMaskBlankUntilASlotIsFree)
{
    // Slot 1 is taken by the first acquisition; 139 more fill the class.
    std::vector<SWeightedMaskHandle> taken;
    for (u32 i = 0; i < 140; ++i)
        taken.push_back(m_manager.AcquireTarget(256, 256));
    EXPECT_EQ(taken.front(), (SWeightedMaskHandle{1, 1}));
    EXPECT_EQ(taken.back(), (SWeightedMaskHandle{1, 140}));
    CGWeightedMask mask;
    ASSERT_EQ(mask.Init(&m_manager, 1, AssetSym("test_mask_large"), 0, 0), kOk);
    const f32 weight = 0.5f;
    // The refused update leaves the stored weight at 0. Had 0.5 been recorded, repeating it later
    // would count as unchanged and the mask would stay blank.
    EXPECT_FALSE(mask.Update(&weight, 1));
    EXPECT_EQ(mask.GetHandle(), (SWeightedMaskHandle{1, 0}));
    EXPECT_EQ(mask.GetFlattenedWeights()[0], 0.0f) << "not queued";
    // Slots are handed out in order from 1, so taken[6] is slot 7, the one expected below.
    m_manager.FreeTarget(taken[6]);
    const f32 other = 0.25f;
    EXPECT_TRUE(mask.Update(&other, 1)) << "the next change acquires the freed slot";
    EXPECT_EQ(mask.GetHandle(), (SWeightedMaskHandle{1, 7}));
}

TEST_F(GlWeightedMasksTest, TheQueueHoldsTwoHundredFiftyFive)
{
    CGWeightedMask mask;
    ASSERT_EQ(mask.Init(&m_manager, 1, AssetSym("test_mask_small"), 0, 0), kOk);
    // The same mask is queued again and again: the queue accepts duplicates, and each takes up an
    // entry of its limit.
    for (u32 i = 0; i < 255; ++i)
    {
        ASSERT_TRUE(m_manager.Queue(&mask)) << i;
    }
    EXPECT_FALSE(m_manager.Queue(&mask));
    m_manager.Unqueue(&mask);
    EXPECT_TRUE(m_manager.Queue(&mask));
}

TEST_F(GlWeightedMasksTest, FlatteningWritesTheWeightedSumOfTheLayers)
{
    CGWeightedMask mask;
    ASSERT_EQ(mask.Init(&m_manager, 3, AssetSym("test_mask_small"), 7, 9), kOk);
    // Together the weights exceed 1, so the clamp is exercised too: at x = 127, y = 55 the layers
    // give 0.498 + 0.216 + 0.3 = 1.014, expected as 1. The fourth channel has no weight and is
    // left out.
    const f32 weights[3] = {0.5f, 0.25f, 0.3f};
    EXPECT_TRUE(mask.Update(weights, 3)) << "its own texture now";
    EXPECT_EQ(mask.GetFlattenedWeights(), std::vector<f32>(weights, weights + 3));
    m_manager.Flatten(m_raw);
    EXPECT_EQ(m_manager.GetLastFlattenCount(), 1u);
    const std::vector<u8> layers = MaskTexels(128, 64);
    const std::vector<f32> texels = ReadTarget(mask.GetHandle());
    ASSERT_EQ(texels.size(), 128u * 64u * 4u);
    u32 wrong = 0;
    for (u32 i = 0; i < 128u * 64u; ++i)
    {
        f32 expected = 0.0f;
        for (u32 layer = 0; layer < 3; ++layer)
            expected += weights[layer] * (layers[i * 4 + layer] / 255.0f);
        expected = std::min(expected, 1.0f);
        // Only red is compared, with room for one 8-bit step plus a little float error.
        wrong += std::fabs(texels[i * 4] - expected) > 1.0f / 255.0f + 1e-4f ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);

    // Unchanged weights queue nothing; the blank texture stays zero.
    EXPECT_FALSE(mask.Update(weights, 3));
    m_manager.Flatten(m_raw);
    // Zero also shows that the first Flatten emptied the queue.
    EXPECT_EQ(m_manager.GetLastFlattenCount(), 0u);
    const std::vector<f32> blank = ReadTarget({0, 0});
    // With no texels the loop below would leave brightest at 0 and the check would pass without
    // testing anything.
    ASSERT_FALSE(blank.empty());
    f32 brightest = 0.0f;
    for (size_t i = 0; i < blank.size(); i += 4)
        brightest = std::max(brightest, blank[i]);
    EXPECT_EQ(brightest, 0.0f);
}

TEST_F(GlWeightedMasksTest, AMaskReleasedWhileQueuedIsNotFlattened)
{
    // The released mask is destroyed too: a pointer left in the queue would be read after its end.
    CGWeightedMask kept;
    // Held by pointer so that it can be destroyed in the middle of the test, while its entry is
    // still queued.
    auto released = std::make_unique<CGWeightedMask>();
    ASSERT_EQ(kept.Init(&m_manager, 1, AssetSym("test_mask_large"), 0, 0), kOk);
    ASSERT_EQ(released->Init(&m_manager, 1, AssetSym("test_mask_large"), 0, 0), kOk);
    const f32 weight = 1.0f;
    kept.Update(&weight, 1);
    released->Update(&weight, 1);
    ASSERT_TRUE(released->OwnsTarget());
    // The handle is copied first because the mask is gone when its slot is checked.
    const SWeightedMaskHandle freed = released->GetHandle();
    released.reset();
    EXPECT_FALSE(m_manager.GetTarget(freed)->inUse);
    m_manager.Flatten(m_raw);
    // Two masks were queued, so a count of 1 means that only the surviving one was flattened.
    EXPECT_EQ(m_manager.GetLastFlattenCount(), 1u);
}
TEST_F(GlWeightedMasksTest, MasksTakingTargetsFromSeveralJobsAtOnceNeverShareOne)
{
    // Masks change their weights in the skinning jobs: eight threads race for the 140 own targets of the 256 × 256
    // class, 24 masks each; every target goes to exactly one mask and the rest stay on the blank one.
    constexpr u32 kThreads = 8, kMasksPerThread = 24;
    // 8 × 24 makes 192 masks for 140 targets, so 52 have to go without and the class is sure to
    // run out during the race.
    std::vector<std::unique_ptr<CGWeightedMask>> masks(kThreads * kMasksPerThread);
    for (auto& mask : masks)
    {
        mask = std::make_unique<CGWeightedMask>();
        ASSERT_EQ(mask->Init(&m_manager, 1, AssetSym("test_mask_large"), 0, 0), kOk);
    }
    std::atomic<u32> ready{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads are already running.
    for (u32 t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            // The threads wait here until all eight have started, so that their acquisitions
            // overlap.
            while (ready.load() < kThreads)
                std::this_thread::yield();
            // Each thread works on its own masks, thread 2 on 48 to 71, so they contend only
            // inside the manager. The result is ignored because some calls are bound to fail.
            for (u32 i = 0; i < kMasksPerThread; ++i)
                (void)masks[t * kMasksPerThread + i]->AcquireTarget();
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<u32> slots;
    u32 owners = 0;
    for (const auto& mask : masks)
        if (mask->OwnsTarget())
        {
            ++owners;
            EXPECT_EQ(mask->GetHandle().sizeClass, 1u);
            // insert reports false for a slot already in the set, which would mean two masks share
            // a target.
            EXPECT_TRUE(slots.insert(mask->GetHandle().slot).second) << "slot " << mask->GetHandle().slot;
        }
    // All but the blank slot must be owned: 141 − 1 = 140. A lower number would mean that a target
    // got lost in the race.
    EXPECT_EQ(owners, m_manager.GetTargetCount(1) - 1);
    EXPECT_EQ(slots.count(0), 0u) << "the blank texture is never handed out";
}
} // namespace
} // namespace NZyrEngine
