// The chooser stage: removing forms with their attachments, the stage's name and gravity.
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>

namespace NZyrEngine
{
namespace
{
TEST(ChooserStageTest, RemovingAFormRemovesItsAttachmentsDepthFirst)
{
    CQorChooserEnv stage(nullptr, 0, "default");
    EXPECT_EQ(stage.GetName(), "chooser|default");
    SQorEntity* form = stage.CreateEntity(~0ull, nullptr);
    SQorEntity* hat = stage.CreateEntity(~0ull, nullptr);
    SQorEntity* feather = stage.CreateEntity(~0ull, nullptr);
    SQorEntity* other = stage.CreateEntity(~0ull, nullptr);
    ASSERT_TRUE(form != nullptr && hat != nullptr && feather != nullptr && other != nullptr);
    const u64 formId = form->id, hatId = hat->id, featherId = feather->id, otherId = other->id;
    form->children.Add(&hatId);
    hat->children.Add(&featherId);
    EXPECT_TRUE(stage.RemoveEntity(formId));
    EXPECT_EQ(stage.FindEntity(formId), nullptr);
    EXPECT_EQ(stage.FindEntity(hatId), nullptr);
    EXPECT_EQ(stage.FindEntity(featherId), nullptr);
    EXPECT_NE(stage.FindEntity(otherId), nullptr);
    EXPECT_FALSE(stage.RemoveEntity(formId)) << "an id that names no entity";
}

TEST(ChooserStageTest, StageNameAndGravity)
{
    CJson data;
    const char* text = R"({"platforms":{"#7":{"chooser":"volcano"}}})";
    ASSERT_EQ(data.ParseText(text, std::strlen(text)), 0);
    EXPECT_EQ(ChooserStageName(&data, 7), "volcano");
    EXPECT_EQ(ChooserStageName(&data, 8), "default");
    EXPECT_EQ(ChooserStageName(nullptr, 7), "default");
    EXPECT_EQ(ChooserEnvironmentName("a_very_long_stage_name_indeed_xyz").size(), 31u);
    CJson config;
    const char* settings = R"({"chooser":{"volcano":{"gravity":9.5}}})";
    ASSERT_EQ(config.ParseText(settings, std::strlen(settings)), 0);
    const CVector3 g = ChooserStageGravity(&config, "chooser|volcano");
    EXPECT_FLOAT_EQ(g.y, -9.5f);
    EXPECT_EQ(g.x, 0.0f);
    EXPECT_EQ(ChooserStageGravity(&config, "chooser|default").y, 0.0f);
}
TEST(ChooserStageTest, AnEmptyStageLoadsAtOnce)
{
    CQorChooserEnv stage(nullptr, 0, "default");
    const char* text = R"({"chooser":{"default":{"environment":[]}}})";
    ASSERT_EQ(stage.clientConfig.ParseText(text, std::strlen(text)), 0);
    EXPECT_TRUE(stage.UpdateLoad());
    EXPECT_EQ(stage.GetLevelCount(), 0u);
    EXPECT_TRUE(stage.UpdateLoad());
}

TEST(ChooserStageTest, EveryListedArchiveGetsALevelEntity)
{
    CQorChooserEnv stage(nullptr, 0, "volcano");
    const char* text = R"({"chooser":{"volcano":{"environment":["volcano_floor", "volcano_sky"]}}})";
    ASSERT_EQ(stage.clientConfig.ParseText(text, std::strlen(text)), 0);
    bool loaded = false;
    for (int i = 0; i < 100 && !loaded; ++i)
        loaded = stage.UpdateLoad();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(stage.nextEntityId, 2u) << "one entity per archive, whether its level loads or not";
}
} // namespace
} // namespace NZyrEngine
