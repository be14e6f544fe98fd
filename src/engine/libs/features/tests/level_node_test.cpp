/*
 * Loads level nodes against a fake renderer and checks how a level combines its inner model with
 * optional effects settings. The renderer writes effects loads and applied parameters into one
 * log, so a test can check which happened and in what order, and it counts the effects objects
 * still alive. Missing effects leave a level usable, while a failing inner model fails the whole
 * level until it is unloaded. The fixture installs the renderer before a test creates its level
 * and withdraws it after the level is gone.
 */
#include "nodes/level_node.h"
#include "memory/testing/test_allocator.h"
#include "features/tests/feature_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kArena = ZYR_SYM("level_arena");
constexpr CSymbol64 kMissing = ZYR_SYM("level_missing");
constexpr u32 kHasAnimation = 0x1;

// Effects settings that exist for the assets listed in the renderer.
class CRecordingEffects final : public ILevelEffects
{
public:
    // Both pointers refer to members of the renderer that creates this object, so the renderer has
    // to outlive it.
    explicit CRecordingEffects(std::vector<std::string>* log, const std::vector<u64>* available)
        : m_log(log), m_available(available)
    {
    }
    ErrCode Load(CSymbol64 asset) override
    {
        // Logged before the lookup, so an attempt that fails leaves a trace too.
        m_log->push_back("effects load");
        for (u64 a : *m_available)
        {
            if (a == asset.Value())
            {
                m_loaded = true;
                return kOk;
            }
        }
        // The level does not pass this error on: its load still succeeds and its effects stay
        // unloaded.
        return ZYR_RAISE(kDataError, "no effects for %s", CSymbol64::ToString(asset));
    }
    ErrCode Unload() override
    {
        m_loaded = false;
        return kOk;
    }
    bool IsLoaded() const override { return m_loaded; }

private:
    std::vector<std::string>* m_log;
    const std::vector<u64>* m_available;
    bool m_loaded = false;
};

// Hands out recording effects and tallies them: alive goes up on create and down on destroy, so a
// level that keeps its effects too long shows as a count above zero.
class CRecordingRenderer : public ILevelRenderer
{
public:
    ILevelEffects* CreateEffects() override
    {
        ++alive;
        return new CRecordingEffects(&log, &available);
    }
    void DestroyEffects(ILevelEffects* effects) override
    {
        --alive;
        // Deleted through the concrete type that CreateEffects made.
        delete static_cast<CRecordingEffects*>(effects);
    }
    void ApplyRenderParams(const ILevelEffects* effects) override
    {
        // A level whose effects are not loaded passes null, which stands for the defaults.
        log.push_back(effects != nullptr ? "apply level parameters" : "apply defaults");
    }

    std::vector<std::string> log;
    std::vector<u64> available;
    int alive = 0;
};

class LevelNode : public CFeatureTest
{
protected:
    void SetUp() override
    {
        CFeatureTest::SetUp();
        SetLevelRenderer(&renderer);
        WriteSkeletonAsset(kArena, ChainSkeleton(1.0f));
        SceneAsset(kArena, kHasAnimation);
    }
    void TearDown() override
    {
        // The renderer is a member of the fixture, so the global pointer to it is cleared before
        // it dies. The levels of a test have been destroyed by now, and no effects object may
        // remain.
        SetLevelRenderer(nullptr);
        EXPECT_EQ(renderer.alive, 0);
        CFeatureTest::TearDown();
    }
    static CLevelLoadOptions Options(u32 bits)
    {
        CLevelLoadOptions options;
        options.optionBits = bits;
        return options;
    }

    CRecordingRenderer renderer;
};

TEST_F(LevelNode, ALevelWithoutEffectsLoadsAndApplyingResetsTheDefaults)
{
    CLevel level;
    // A level also answers to the physics node's type. That lets its inner model carry a physics
    // feature, which refuses any other kind of parent.
    EXPECT_TRUE(level.IsKindOf(CNode3D::kTypeSymbol, CLevel::kTypeSymbol));
    EXPECT_TRUE(level.IsKindOf(CNode3D::kTypeSymbol, CPhysicsNode::kTypeSymbol));
    // The renderer lists no effects yet, so the effects load fails while the level itself reports
    // success.
    ASSERT_EQ(level.Load(kArena, Options(0x2A)), kOk);
    EXPECT_TRUE(level.IsLoaded());
    EXPECT_EQ(level.GetModel()->GetParent(), &level);
    EXPECT_TRUE(level.GetModel()->IsLoaded());
    EXPECT_NE(level.GetModel()->GetAnimationFeature(), nullptr);
    EXPECT_FALSE(level.GetEffects()->IsLoaded());
    level.ApplyRenderParams();
    EXPECT_EQ(renderer.log, (std::vector<std::string>{"effects load", "apply defaults"}));

    // Unloading returns the level to idle with an empty asset; it can load again, now with effects.
    ASSERT_EQ(level.Unload(), kOk);
    EXPECT_EQ(level.GetLoadState(), CLevel::kLoadIdle);
    EXPECT_TRUE(level.GetAsset().IsEmpty());
    renderer.available.push_back(kArena.Value());
    ASSERT_EQ(level.Load(kArena, Options(0x2A)), kOk);
    level.ApplyRenderParams();
    // The log still holds the entries of the first load, so only its last line is compared.
    EXPECT_EQ(renderer.log.back(), "apply level parameters");
}

TEST_F(LevelNode, OptionBit0x80NeverTouchesTheEffects)
{
    // The effects are made available on purpose: an empty log then proves that the option stopped
    // the load, not a missing asset.
    renderer.available.push_back(kArena.Value());
    CLevel level;
    ASSERT_EQ(level.Load(kArena, Options(0x2A | CModelLoadOptions::kOptionNoEffects)), kOk);
    EXPECT_TRUE(renderer.log.empty());
    EXPECT_FALSE(level.GetEffects()->IsLoaded());
}

TEST_F(LevelNode, ModelOptionsAreRefusedAndChangeNothing)
{
    CLevel level;
    // Load accepts the options through their base type, so the wrong kind is only noticed at run
    // time. The check comes before any work: the level stays idle, and its model is neither
    // parented nor loaded.
    const ErrCode code = level.Load(kArena, CModelLoadOptions());
    EXPECT_TRUE(IsError(code, "Level: ", "Loading level node with the wrong options, use CLevelLoadOptions instead"));
    EXPECT_EQ(level.GetLoadState(), CLevel::kLoadIdle);
    EXPECT_EQ(level.GetModel()->GetParent(), nullptr);
    EXPECT_FALSE(level.GetModel()->IsLoaded());
}

TEST_F(LevelNode, AFailedInnerLoadFailsEveryLaterPass)
{
    CLevel level;
    // No scene is registered under this name, so the inner model fails and its error comes back
    // unchanged.
    const ErrCode first = level.Load(kMissing, Options(0x2A));
    EXPECT_TRUE(IsError(first, kDataError, "No headless scene asset"));
    EXPECT_EQ(level.GetLoadState(), CLevel::kLoadFailed);
    EXPECT_EQ(level.GetModel()->GetParent(), nullptr);
    // Later steps no longer return the first error but a general one, and they do so until Unload
    // resets the state.
    EXPECT_TRUE(IsError(level.LoadStep(kMissing, Options(0x2A)), kDataError, "Error while loading level"));
    // Unload resets the failed level.
    EXPECT_EQ(level.Unload(), kOk);
    EXPECT_EQ(level.GetLoadState(), CLevel::kLoadIdle);
}

TEST_F(LevelNode, TheLevelTableRunsTheInnerModel)
{
    CLevel level;
    level.AttachToRoot();
    EXPECT_EQ(level.GetSceneSlot().kind, static_cast<u32>(kSceneKindLevel));
    ASSERT_EQ(level.Load(kArena, Options(0x2A)), kOk);
    // The inner model is a plain node: no model-table entry.
    EXPECT_EQ(level.GetModel()->GetSceneSlot().kind, static_cast<u32>(kSceneKindNone));
    CSceneNodeTables& tables = *container.GetNodeTables();
    tables.SimulationAfter(0.1f);
    // One pass over the tables reaches the inner model through its level, and the model's
    // animation feature is listed exactly once even though the model has no entry of its own.
    EXPECT_EQ(tables.GetLevelModels().count, 1u);
    EXPECT_EQ(tables.GetAnimationFeatures().count, 1u);
}

TEST_F(LevelNode, WithoutARendererTheEffectsStandInLoadsNothingAndTheLevelLoads)
{
    // Withdrawn before the level is constructed, so the level cannot obtain effects from the
    // renderer at any point.
    SetLevelRenderer(nullptr);
    {
        // The inner block ends the level's life before the counters are read, so its destruction
        // is covered as well.
        CLevel level;
        ASSERT_EQ(level.Load(kArena, Options(0x2A)), kOk);
        EXPECT_FALSE(level.GetEffects()->IsLoaded());
        level.ApplyRenderParams();
    }
    EXPECT_TRUE(renderer.log.empty());
    EXPECT_EQ(renderer.alive, 0);
}
TEST_F(LevelNode, TheInnerModelIsFreedByTheAllocatorThatMadeIt)
{
    CTestAllocator maker;
    CLevel* level = nullptr;
    {
        CAllocatorScope scope(&maker);
        level = new CLevel();
    }
    // Proves that the construction really drew on this allocator; without it, the zero at the end
    // would mean nothing.
    EXPECT_GT(maker.live, 0);
    EXPECT_EQ(level->Load(kArena, Options(0x2A)), kOk);
    // Destroyed while another allocator is current.
    delete level;
    // If the inner model were handed to the allocator current at the time of the delete, this
    // count would stay above zero.
    EXPECT_EQ(maker.live, 0);
}
} // namespace
