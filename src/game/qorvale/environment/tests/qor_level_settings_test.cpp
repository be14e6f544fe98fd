// The level settings of an environment: every listed level entity that still exists hands its render parameters
// to the renderer, in list order; a missing entity or one without a level node is passed over.
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "nodes/level_effects.h"
#include "nodes/level_node.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrQorTest
{
namespace
{
using QorLevelSettings = CQorEnvTest;

// A renderer that records what it was handed.
class CRecordingLevelRenderer : public ILevelRenderer
{
public:
    ILevelEffects* CreateEffects() override { return nullptr; }
    void DestroyEffects(ILevelEffects*) override {}
    void ApplyRenderParams(const ILevelEffects* effects) override { applied.push_back(effects); }
    std::vector<const ILevelEffects*> applied;
};

TEST_F(QorLevelSettings, EachListedLevelThatExistsAppliesItsRenderParameters)
{
    CRecordingLevelRenderer renderer;
    SetLevelRenderer(&renderer);
    {
        CTestCommon common(1, 0);
        CLevel first;
        CLevel second;
        SQorEntity* a = common.CreateEntity(~0ull, nullptr);
        SQorEntity* b = common.CreateEntity(~0ull, nullptr);
        SQorEntity* plain = common.CreateEntity(~0ull, nullptr);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(plain, nullptr);
        a->level = &first;
        b->level = &second;
        common.levelIds.Add(a->id);
        common.levelIds.Add(0xDEADull);
        common.levelIds.Add(plain->id);
        common.levelIds.Add(b->id);
        common.ApplyLevelSettings();
        // Levels without loaded effects reset the global parameters: one call each.
        EXPECT_EQ(renderer.applied, (std::vector<const ILevelEffects*>{nullptr, nullptr}));
        a->level = nullptr;
        b->level = nullptr;
    }
    SetLevelRenderer(nullptr);
}
} // namespace
} // namespace NZyrQorTest
