// Target resolution of the script graphs' target nodes over a client environment's entities.
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/natives/script_world_view.h"
#include "script/script_context.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace NZyrQorTest
{
namespace
{
class WorldViewTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_scene = std::make_unique<CTestScene>();
        m_scene->flags |= kQorEnvClient;
        door = Entity("door", "model");
        floor = Entity("floor", "level");
        crate = Entity("crate", "model|prop");
        hat = Entity("hat", "");
        busyHat = Entity("hat", "");
        tumbler = Entity("tumbler", "");
        busyHat->flags |= SQorEntity::kFlagBeingCreated;
        tumbler->flags |= SQorEntity::kFlagAttachedInWorld;
        for (SQorEntity* child : {busyHat, hat, tumbler})
            door->children.Add(child->id);
        InitScriptContext(&m_context);
        m_link.ownerId = door->id;
        m_link.environment = m_scene.get();
        m_context.resolveUser = &m_link;
    }
    void TearDown() override
    {
        m_scene.reset();
        CQorEnvTest::TearDown();
    }
    SQorEntity* Entity(const char* name, const char* category)
    {
        SQorEntity* entity = m_scene->CreateEntity(~0ull, nullptr);
        entity->nameSymbol = CSymbol64(CSymbol64::HashString(name));
        std::strcpy(entity->category, category);
        return entity;
    }
    std::vector<SQorEntity*> Targets(const SQorNodeTargets& targets, bool childGroups = false)
    {
        return CollectNodeTargets(&m_context, targets, childGroups);
    }
    static SQorNodeTargets Query()
    {
        SQorNodeTargets targets;
        targets.maxSpeed = SQorEntity::kInfinity;
        return targets;
    }

    std::unique_ptr<CTestScene> m_scene;
    SScriptContext m_context;
    SQorScriptLink m_link;
    SQorEntity* door = nullptr;
    SQorEntity* floor = nullptr;
    SQorEntity* crate = nullptr;
    SQorEntity* hat = nullptr;
    SQorEntity* busyHat = nullptr;
    SQorEntity* tumbler = nullptr;
};

TEST_F(WorldViewTest, TheTableWalkFindsEveryMatchingEntityOnce)
{
    const std::vector<SQorEntity*> all = Targets(Query());
    EXPECT_EQ(all.size(), 6u) << "every entity once";
    SQorNodeTargets models = Query();
    models.type = "model";
    std::vector<SQorEntity*> found = Targets(models);
    std::vector<SQorEntity*> want = {door, crate};
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << "in the table's order";
    SQorNodeTargets named = Query();
    named.name = CSymbol64::HashString("floor");
    EXPECT_EQ(Targets(named), std::vector<SQorEntity*>{floor});
}

TEST_F(WorldViewTest, SelfAndAttachmentsPickTheGraphEntityOrItsChildren)
{
    SQorNodeTargets self = Query();
    self.self = true;
    EXPECT_EQ(Targets(self), std::vector<SQorEntity*>{door});
    self.attachment = CSymbol64::HashString("hat");
    EXPECT_EQ(Targets(self), std::vector<SQorEntity*>{hat}) << "the first child of that name not being made";
    self.attachment = CSymbol64::HashString("scarf");
    EXPECT_TRUE(Targets(self).empty());

    self.attachment = CSymbol64::HashString("all");
    EXPECT_EQ(Targets(self, true), (std::vector<SQorEntity*>{busyHat, hat, tumbler})) << "children, not the door";
    self.attachment = CSymbol64::HashString("tumbling");
    EXPECT_EQ(Targets(self, true), std::vector<SQorEntity*>{tumbler});
    self.attachment = CSymbol64::HashString("floating");
    EXPECT_EQ(Targets(self, true), (std::vector<SQorEntity*>{busyHat, hat}));
    EXPECT_TRUE(Targets(self, false).empty()) << "only SetHidden knows the group names";
}

TEST_F(WorldViewTest, WithoutAClientEnvironmentNothingIsTargeted)
{
    m_scene->flags &= ~kQorEnvClient;
    EXPECT_TRUE(Targets(Query()).empty());
    m_context.resolveUser = nullptr;
    EXPECT_TRUE(Targets(Query()).empty());
}
} // namespace
} // namespace NZyrQorTest
