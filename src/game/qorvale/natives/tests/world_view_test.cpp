// Target resolution of the script graphs' target nodes over a client environment's entities, and ShowMesh's meshes.
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/natives/script_world_view.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "script/script_context.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Checks how a target query of a script graph turns into a list of entities, and how the world
// view creates, places and removes meshes. The fixture fills a client scene with six entities,
// three of them children of the door. The door acts as the graph's own entity: m_link names it,
// and the script context carries that link in resolveUser. Queries go through Targets(), while the
// mesh test calls the view directly with the same context. The scene owns the entities, so the
// pointers kept here are good only while it lives.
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
        // The order matters to the tests. busyHat shares its name with hat and comes first, so a
        // lookup by name has to pass over the one still being created; the group queries expect
        // this same order.
        for (SQorEntity* child : {busyHat, hat, tumbler})
            door->children.Add(child->id);
        InitScriptContext(&m_context);
        m_link.ownerId = door->id;
        m_link.environment = m_scene.get();
        // Set after InitScriptContext, so that the initialisation cannot overwrite it.
        m_context.resolveUser = &m_link;
    }
    void TearDown() override
    {
        // The scene was made after the base fixture's set-up, so it goes before the base tears
        // that down.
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
    // childGroups turns on the group names "all", "tumbling" and "floating" as attachments; it is
    // off unless a test asks for it.
    std::vector<SQorEntity*> Targets(const SQorNodeTargets& targets, bool childGroups = false)
    {
        return CollectNodeTargets(&m_context, targets, childGroups);
    }
    // A query that lets everything through: infinite maxSpeed rules nobody out by speed. Tests
    // then narrow it one field at a time.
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
    // The six include busyHat, so the plain walk does not leave out an entity that is still being
    // created.
    const std::vector<SQorEntity*> all = Targets(Query());
    EXPECT_EQ(all.size(), 6u) << "every entity once";
    SQorNodeTargets models = Query();
    // A type matches one part of a category split by bars: "model" finds the door ("model") and
    // the crate ("model|prop"), but not the floor ("level").
    models.type = "model";
    std::vector<SQorEntity*> found = Targets(models);
    std::vector<SQorEntity*> want = {door, crate};
    // Both lists are sorted by address, so the comparison does not depend on the order of the
    // walk.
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
    // A name that no child has gives an empty list; the query does not fall back to the door.
    EXPECT_TRUE(Targets(self).empty());

    self.attachment = CSymbol64::HashString("all");
    // Unlike the lookup by name, a group keeps busyHat. The next two groups split the children by
    // kFlagAttachedInWorld: tumbler has it and is tumbling, the two hats lack it and are floating.
    EXPECT_EQ(Targets(self, true), (std::vector<SQorEntity*>{busyHat, hat, tumbler})) << "children, not the door";
    self.attachment = CSymbol64::HashString("tumbling");
    EXPECT_EQ(Targets(self, true), std::vector<SQorEntity*>{tumbler});
    self.attachment = CSymbol64::HashString("floating");
    EXPECT_EQ(Targets(self, true), (std::vector<SQorEntity*>{busyHat, hat}));
    // With group names off, "floating" finds nobody, as no child bears that name.
    EXPECT_TRUE(Targets(self, false).empty()) << "only SetHidden knows the group names";
}

// ShowMesh's mesh: a client-made attachment of the actor, named by the lookup name, at the actor's root body and
// facing as the actor does, placed as asked, following the actor's hiding when asked, and listed among the actor's
// children unless left behind; removing it takes it out of the list (the last id moves into its place).
TEST_F(WorldViewTest, AMeshHangsOnItsActorAndLeavesItsChildListWhenRemoved)
{
    CCubeMaker cubes;
    // The actor needs a root body, because a mesh is placed at that body's centre.
    SQorEntity* actor = AddBodyEntity(m_scene.get(), cubes.Make(m_scene->GetZone(), {2.0f, 1.0f, -3.0f}));
    ASSERT_NE(actor, nullptr);
    actor->nameSymbol = CSymbol64(CSymbol64::HashString("statue"));
    // Equal y and w parts of about 0.7071 make a quarter turn about the y axis, which the mesh's
    // spawn rotation must repeat.
    actor->rotation = {0.0f, 0.70710677f, 0.0f, 0.70710677f};
    const u64 actorId = actor->id;
    IQorScriptWorldView& view = GetWorldScriptView();

    SQorMeshRequest request;
    request.asset = CSymbol64::HashString("no_such_model");
    request.lookupName = CSymbol64::HashString("halo");
    request.actor = CSymbol64::HashString("statue");
    request.hideRecursive = true;
    request.placement.translation[1] = 1.5f;
    request.placement.scale = 0.01f;
    // Neither an entity id nor the -1 that reports failure, so a call that left it untouched would
    // show.
    i64 foundActor = -2;
    const i64 meshId = view.CreateMesh(&m_context, request, &foundActor);
    ASSERT_GE(meshId, 0);
    EXPECT_EQ(foundActor, static_cast<i64>(actorId));
    SQorEntity* mesh = m_scene->FindEntity(static_cast<u64>(meshId));
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->attachParent, actorId);
    EXPECT_EQ(mesh->nameSymbol, CSymbol64(CSymbol64::HashString("halo")));
    EXPECT_STREQ(mesh->category, "attachment");
    EXPECT_NE(mesh->flags & SQorEntity::kFlagChildrenFollow, 0u);
    EXPECT_EQ(mesh->flags & SQorEntity::kFlagNetworked, 0u);
    EXPECT_FLOAT_EQ(mesh->attachPosition.y, 1.5f);
    EXPECT_FLOAT_EQ(mesh->attachScale, 0.01f);
    const CPhBody* root = PhGetBody(m_scene->FindEntity(actorId)->GetRootBodyHandle());
    // The mesh spawns at the body's centre, while the requested offset of 1.5 is kept apart in
    // attachPosition.
    EXPECT_FLOAT_EQ(mesh->spawnPosition.x, root->centre.x);
    EXPECT_FLOAT_EQ(mesh->spawnPosition.z, root->centre.z);
    EXPECT_FLOAT_EQ(mesh->spawnRotation.y, 0.70710677f);
    // Looked up again by id, so the check does not rely on a pointer taken before CreateMesh added
    // an entity.
    actor = m_scene->FindEntity(actorId);
    ASSERT_EQ(actor->children.Count(), 1u);
    EXPECT_EQ(actor->children[0], static_cast<u64>(meshId));

    // The placement is applied again on each update.
    SQorMeshPlacement moved;
    // The new placement replaces the old one and is not added to it: the scale goes from 0.01 to
    // 2, not to their product 0.02.
    moved.translation[0] = -1.0f;
    moved.scale = 2.0f;
    view.PlaceMesh(&m_context, foundActor, meshId, moved, false);
    EXPECT_FLOAT_EQ(mesh->attachPosition.x, -1.0f);
    EXPECT_FLOAT_EQ(mesh->attachScale, 2.0f);

    // A second mesh left behind is not listed; removing the first leaves the actor's other children in place.
    actor->children.Add(hat->id);
    // The request is reused with only these two switches changed, so the second mesh has the same
    // actor and lookup name but no kFlagChildrenFollow.
    request.leaveBehind = true;
    request.hideRecursive = false;
    const i64 leftBehind = view.CreateMesh(&m_context, request, &foundActor);
    ASSERT_GE(leftBehind, 0);
    EXPECT_EQ(m_scene->FindEntity(static_cast<u64>(leftBehind))->flags & SQorEntity::kFlagChildrenFollow, 0u);
    actor = m_scene->FindEntity(actorId);
    // The two are the first mesh and the hat added above; the mesh left behind would have made
    // three.
    EXPECT_EQ(actor->children.Count(), 2u);
    // The list goes from [mesh, hat] to [hat], so the hat moves from slot 1 to slot 0.
    view.RemoveMesh(&m_context, foundActor, meshId, false);
    EXPECT_EQ(m_scene->FindEntity(static_cast<u64>(meshId)), nullptr);
    actor = m_scene->FindEntity(actorId);
    ASSERT_EQ(actor->children.Count(), 1u);
    EXPECT_EQ(actor->children[0], hat->id);
    // The last argument is true for the mesh made with leaveBehind and false for the listed one.
    view.RemoveMesh(&m_context, foundActor, leftBehind, true);
    EXPECT_EQ(m_scene->FindEntity(static_cast<u64>(leftBehind)), nullptr);

    // An actor without a root body (the graph's entity here) gets no mesh.
    request.actor = CSymbol64::kEmpty;
    // An empty actor name means the graph's own entity, the door. The failed call also overwrites
    // foundActor, which still held the statue's id.
    EXPECT_EQ(view.CreateMesh(&m_context, request, &foundActor), -1);
    EXPECT_EQ(foundActor, -1);
}

TEST_F(WorldViewTest, WithoutAClientEnvironmentNothingIsTargeted)
{
    // The entities and the link are all still there, so the empty result comes from the missing
    // client flag alone.
    m_scene->flags &= ~kQorEnvClient;
    EXPECT_TRUE(Targets(Query()).empty());
    m_context.resolveUser = nullptr;
    EXPECT_TRUE(Targets(Query()).empty());
}
} // namespace
} // namespace NZyrQorTest
