/*
 * Drives the game's script nodes through CNodeHarness and checks what they leave behind. A node's
 * first Step constructs it and returns -1, Bind then writes input pins, and later Steps run it
 * until one returns 0. Full-screen nodes blend values in a settings struct, while world nodes call
 * a fake world that records their requests and keeps a small scene-set table. Both are published
 * to the nodes through global setters in SetUp and withdrawn in TearDown, so a node must be
 * stepped while its fixture is up. Results are read from the return code, from raw offsets in the
 * node's data, from the settings or from the fake's records.
 */
#include "game/qorvale/script_nodes.h"
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Registers the game nodes on top of the engine's script fixture and publishes a settings struct
// with known start values. The blend tests compute their expected numbers from these, so changing
// one here changes the results there.
class QorScriptNodesTest : public CScriptTest
{
protected:
    void SetUp() override
    {
        CScriptTest::SetUp();
        ASSERT_TRUE(RegisterQorScriptNodes());
        // Clears all settings before the non-zero ones are set; the tint test relies on saturation
        // starting at 0.
        settings = {};
        settings.bloom = 2.0f;
        settings.chromaticShift[1] = 4.0f;
        settings.chromaticRadiusScale = 1.0f;
        settings.tint[2] = 1.0f;
        settings.vignetteExposureOffset = -1.0f;
        // Hands out a pointer to a member of the fixture, so nodes write straight into the struct
        // the tests read.
        SetQorFullScreenSettings(&settings);
    }
    void TearDown() override
    {
        // Withdrawn before the base teardown, because the settings die with the fixture and the
        // global pointer would otherwise dangle.
        SetQorFullScreenSettings(nullptr);
        CScriptTest::TearDown();
    }

    SQorFullScreenSettings settings;
};

constexpr auto kReal = EScriptValueKind::Real;
constexpr auto kInteger = EScriptValueKind::Integer;
} // namespace

TEST_F(QorScriptNodesTest, EveryGameNodeAndExpressionIsRegisteredAfterTheEngines)
{
    // Exact counts catch a node registered twice or dropped, which the lookups by name below might
    // not show. The 7 expressions are the seven names listed at the end of this test.
    EXPECT_EQ(GetScriptExecutorRegistry()->Count(), kBuiltInScriptNodeCount + kQorScriptNodeCount);
    EXPECT_EQ(GetScriptExpressionRegistry()->Count(), kBuiltInScriptExpressionCount + 7u);
    for (const SQorScriptNodeEntry& entry : kQorScriptNodes)
        EXPECT_EQ(FindScriptNodeExecutor(Sym(entry.name)), entry.executor) << entry.name;
    // Compares with ScriptEmptyExpression rather than null, so a name that resolves to that
    // placeholder fails.
    for (const char* name : {"RealToString", "IntToString", "SecondsToTime", "QorAllianceViewportsExpression",
                             "QorEntityViewportIDExpression", "QorEntityAllianceViewportsExpression",
                             "QorLocalPlayerViewportsExpression"})
        EXPECT_NE(FindScriptExpression(Sym(name)), &ScriptEmptyExpression) << name;
}

TEST_F(QorScriptNodesTest, WithoutADeadlineEachNodeFinishesAsItsStepsSay)
{
    // Only the motor node keeps running by itself (health 1 by default); every other node has no update step or
    // one that completes at once here.
    for (const SQorScriptNodeEntry& entry : kQorScriptNodes)
    {
        // A new harness for each entry, so every node starts from construction with its default
        // pins.
        CNodeHarness node(entry.name);
        ASSERT_EQ(node.Step(), -1) << entry.name;
        const bool keepsRunning = std::string(entry.name) == "QorScriptNodeRumbleDirect";
        EXPECT_EQ(node.Step(), keepsRunning ? -1 : 0) << entry.name;
    }
    CNodeHarness motors("QorScriptNodeRumbleDirect");
    // The first step constructs, the second runs with health still 1. Binding 0 afterwards ends
    // the node on the third step, which shows that health is read again on each update and not
    // just at the start.
    motors.Step();
    motors.Step();
    motors.Bind("health", kReal, 0.0f);
    EXPECT_EQ(motors.Step(), 0);
}

TEST_F(QorScriptNodesTest, ADeadlineKeepsAnyNodeRunningUntilTheContextTimeReachesIt)
{
    // PlaySound finishes on its second step when it has no deadline, so the -1 below can only come
    // from the deadline.
    CNodeHarness node("QorScriptNodePlaySound");
    node.Step();
    // Deadlines count microseconds while SetGameSeconds takes seconds: 5000000 is reached at 5.0.
    // At 4.0 the node still runs, and at exactly 5.0 it ends, so the comparison includes the
    // deadline itself.
    node.state.deadline = 5000000;
    SetGameSeconds(4.0);
    EXPECT_EQ(node.Step(), -1);
    SetGameSeconds(5.0);
    EXPECT_EQ(node.Step(), 0);
}

TEST_F(QorScriptNodesTest, ConstructionWritesTheDefaultsAndLeavesPinsWithoutOne)
{
    // Read takes a byte offset into the node's data, so these checks also fix the layout. Moving a
    // field means changing the offsets here and in the pin table test.
    CNodeHarness hidden("QorScriptNodeSetHidden");
    hidden.Step();
    EXPECT_EQ(hidden.Read<const char*>(0), nullptr);
    EXPECT_EQ(hidden.Read<u64>(8), CSymbol64::kEmpty);
    EXPECT_TRUE(std::isinf(hidden.Read<f32>(44)));
    EXPECT_EQ(hidden.Read<i32>(64), 1);
    // The node data keeps a pointer back to the harness's state, so the harness must stay at one
    // address while its node is in use.
    EXPECT_EQ(hidden.Read<SScriptNodeState*>(72), &hidden.state);

    CNodeHarness mesh("QorScriptNodeShowMesh");
    mesh.Step();
    EXPECT_EQ(mesh.Read<f32>(60), 1.0f);
    // Offsets 72 and 80 start at -1, meaning no mesh is held; the ShowMesh test sees 80 return to
    // -1 after the mesh is removed.
    EXPECT_EQ(mesh.Read<i64>(72), -1);
    EXPECT_EQ(mesh.Read<i64>(80), -1);
    EXPECT_EQ(mesh.Read<f32>(100), 1.0f);

    CNodeHarness sceneSet("QorScriptNodeEnableSceneSet");
    sceneSet.Step();
    // Offset 28 is viewportmask, where -1 has every bit set and so selects all viewports. Offset
    // 40 reads -1 as well when a name matches no set.
    EXPECT_EQ(sceneSet.Read<i32>(28), -1);
    EXPECT_EQ(sceneSet.Read<i32>(40), -1);
    EXPECT_EQ(sceneSet.Read<i32>(56), -1);

    CNodeHarness bloom("QorScriptNodeSetFullScreenBloom");
    bloom.Step();
    // The harness fills the data with 0xCD bytes before construction, so this pattern proves the
    // constructor left the pin alone. A zero would not tell an unwritten pin from one defaulted to
    // 0.
    EXPECT_EQ(bloom.Read<u32>(0), 0xCDCDCDCDu) << "full-screen targets have no default";
    EXPECT_EQ(bloom.Read<u32>(12), 0u) << "the reserved word is cleared";

    CNodeHarness shake("QorScriptNodeCameraShake");
    shake.Step();
    EXPECT_STREQ(shake.Read<const char*>(0), "");
    EXPECT_EQ(shake.Read<f32>(16), 1.0f);
}

TEST_F(QorScriptNodesTest, PinPathsBindByTheDescriptorsOfTheGameNodes)
{
    // Each case gives a pin path and the number of the source value kind, then the offset and
    // setter expected. The setter depends on both ends: kind 0 into maxspeed converts an integer
    // to a real, and kind 4 into restore turns a boolean into an integer. Offset and setter can
    // differ in success: event is found at 72 for kind 3 yet gets the empty setter, while kind 7
    // gives offset 0 as well.
    const struct
    {
        const char* node;
        const char* path;
        u32 kind;
        i32 offset;
        ScriptPinSetterFn setter;
    } cases[] = {
        {"QorScriptNodeSetFullScreenChromAber", "rgbshift.y", 1, 4, &Copy32},
        {"QorScriptNodeSetFullScreenChromAber", "rgbshift", 1, 0, &ScriptEmptySetter},
        {"QorScriptNodeSetFullScreenChromAber", "radiusscale.x", 1, 0, &ScriptEmptySetter},
        {"QorScriptNodeSetFullScreenChromAber", "rgbshift.radiusscale", 1, 16, &Copy32},
        {"QorScriptNodeSetFullScreenChromAber", "pad_", 1, 0, &ScriptEmptySetter},
        {"QorScriptNodeSendEvent", "pad0", 0, 0, &ScriptEmptySetter},
        {"QorScriptNodeSendEvent", "event", 3, 72, &ScriptEmptySetter},
        {"QorScriptNodeSendEvent", "event", 7, 0, &ScriptEmptySetter},
        {"QorScriptNodeSendEvent", "maxspeed", 0, 44, &SetRealFromInteger},
        {"QorScriptNodeSetParm", "self", 4, 84, &SetIntegerFromBoolean},
        {"QorScriptNodeSetSmartTagHidden", "hidden", 1, 0, &SetUnsignedFromReal},
        {"QorScriptNodePlaySound", "soundevent", 6, 8, &SetStringFromInline},
        {"QorScriptNodeSetFullScreenVignette", "exposurelerp", 1, 12, &Copy32},
        {"QorScriptNodeSetFullScreenTint", "restore", 4, 24, &SetIntegerFromBoolean},
    };
    for (const auto& c : cases)
    {
        // Start values that no case expects, so a lookup that leaves an output unwritten fails
        // instead of passing by chance.
        i32 offset = -1;
        ScriptPinSetterFn setter = nullptr;
        InspectScriptNodePin(Sym(c.node), c.path, c.kind, &offset, &setter);
        EXPECT_EQ(offset, c.offset) << c.node << " " << c.path << " " << c.kind;
        EXPECT_EQ(setter, c.setter) << c.node << " " << c.path << " " << c.kind;
    }
}

TEST_F(QorScriptNodesTest, IntegerPinsTruncateRealsThroughSixtyFourBits)
{
    // 3.9 drops its fraction and becomes 3. For the mask, -1.0 becomes a 64-bit -1 whose low 32
    // bits are 0xFFFFFFFF; converting a negative real straight to an unsigned 32-bit integer is
    // undefined in C++.
    CNodeHarness node("QorScriptNodeEnableSceneSet");
    node.Step();
    node.Bind("behavior", kReal, 3.9f);
    node.Bind("viewportmask", kReal, -1.0f);
    EXPECT_EQ(node.Read<i32>(16), 3);
    EXPECT_EQ(node.Read<u32>(28), 0xFFFFFFFFu);
}

TEST_F(QorScriptNodesTest, AFullScreenNodeBlendsFromTheSavedValuesAndRestoresThemWhenAsked)
{
    // restore and no deadline: blended once and written back in the same call.
    CNodeHarness restored("QorScriptNodeSetFullScreenBloom");
    // The blend would give 2 + (10 - 2) * 0.5 = 6, but restore puts back the saved 2 before Step
    // returns.
    restored.Step();
    restored.Bind("bloom", kReal, 10.0f);
    restored.Bind("bloomlerp", kReal, 0.5f);
    restored.Bind("restore", kInteger, i32{1});
    EXPECT_EQ(restored.Step(), 0);
    EXPECT_EQ(settings.bloom, 2.0f);

    // Without restore the blend stays.
    CNodeHarness kept("QorScriptNodeSetFullScreenBloom");
    // Starts from 2 again because the node above restored it, giving 2 + (10 - 2) * 0.25 = 4.
    kept.Step();
    kept.Bind("bloom", kReal, 10.0f);
    kept.Bind("bloomlerp", kReal, 0.25f);
    kept.Bind("restore", kInteger, i32{0});
    EXPECT_EQ(kept.Step(), 0);
    EXPECT_EQ(settings.bloom, 4.0f);

    // With a deadline every update blends from the value saved at the start, and the stop step restores.
    CNodeHarness shift("QorScriptNodeSetFullScreenChromAber");
    // The shift goes from 4 halfway to 8, giving 6, and the radius scale goes all the way from 1
    // to 3. A strength lerp of 0 leaves the strength offset at 0, whatever the 9 in its pin.
    shift.Step();
    shift.Bind("rgbshift.y", kReal, 8.0f);
    shift.Bind("radiusscale", kReal, 3.0f);
    shift.Bind("rgblerp", kReal, 0.5f);
    shift.Bind("radiuslerp", kReal, 1.0f);
    shift.Bind("strengthlerp", kReal, 0.0f);
    shift.Bind("strengthoffset", kReal, 9.0f);
    shift.Bind("restore", kInteger, i32{1});
    shift.state.deadline = 1000000;
    EXPECT_EQ(shift.Step(), -1);
    EXPECT_EQ(settings.chromaticShift[1], 6.0f);
    EXPECT_EQ(settings.chromaticShift[0], 0.0f);
    EXPECT_EQ(settings.chromaticRadiusScale, 3.0f);
    EXPECT_EQ(settings.chromaticStrengthOffset, 0.0f);
    // Pins may change while the node runs: with the lerp at 1 the next update reaches the full
    // target of 8.
    shift.Bind("rgblerp", kReal, 1.0f);
    EXPECT_EQ(shift.Step(), -1);
    EXPECT_EQ(settings.chromaticShift[1], 8.0f);
    // Game time 1.0 reaches the deadline of 1000000, so this step stops the node and puts back the
    // shift of 4 and the radius scale of 1.
    SetGameSeconds(1.0);
    EXPECT_EQ(shift.Step(), 0);
    EXPECT_EQ(settings.chromaticShift[1], 4.0f);
    EXPECT_EQ(settings.chromaticRadiusScale, 1.0f);
}

TEST_F(QorScriptNodesTest, TintAndVignetteBlendTheirOwnValues)
{
    // Blue goes from 1 halfway to 0, giving 0.5, and saturation from 0 halfway to 2, giving 1.
    CNodeHarness tint("QorScriptNodeSetFullScreenTint");
    tint.Step();
    tint.Bind("tintb", kReal, 0.0f);
    tint.Bind("saturation", kReal, 2.0f);
    tint.Bind("tintlerp", kReal, 0.5f);
    tint.Bind("saturationlerp", kReal, 0.5f);
    tint.Bind("restore", kInteger, i32{0});
    EXPECT_EQ(tint.Step(), 0);
    EXPECT_EQ(settings.tint[2], 0.5f);
    EXPECT_EQ(settings.saturation, 1.0f);

    // A lerp of 0 keeps the curve at 0 although its target is 1. The exposure offset moves three
    // quarters of the way from -1 to 1: -1 + 2 * 0.75 = 0.5.
    CNodeHarness vignette("QorScriptNodeSetFullScreenVignette");
    vignette.Step();
    vignette.Bind("curve", kReal, 1.0f);
    vignette.Bind("exposureoffset", kReal, 1.0f);
    vignette.Bind("curvelerp", kReal, 0.0f);
    vignette.Bind("exposurelerp", kReal, 0.75f);
    vignette.Bind("restore", kInteger, i32{0});
    EXPECT_EQ(vignette.Step(), 0);
    EXPECT_EQ(settings.vignetteCurve, 0.0f);
    EXPECT_EQ(settings.vignetteExposureOffset, 0.5f);
}

TEST_F(QorScriptNodesTest, WithoutPublishedSettingsAFullScreenNodeStillRunsThroughItsStates)
{
    // Overrides the pointer set by SetUp. With restore bound, both the blend and the write-back
    // must cope with having no settings.
    SetQorFullScreenSettings(nullptr);
    CNodeHarness node("QorScriptNodeSetFullScreenExposure");
    node.Step();
    node.Bind("restore", kInteger, i32{1});
    EXPECT_EQ(node.Step(), 0);
}

namespace
{
// The world as the nodes see it: records what they ask for and answers from its own scene-set table.
class CFakeWorld : public IQorScriptWorldView, public IQorSceneSetTable
{
public:
    struct SApplied
    {
        SQorNodeTargets targets;
        SQorTargetAction action;
    };

    void ApplyToTargets(const SScriptContext*, const SQorNodeTargets& targets, const SQorTargetAction& action) override
    {
        // Stored in call order, so tests find a node's request by the order in which the nodes
        // were stepped.
        applied.push_back({targets, action});
    }
    // The fake serves as its own scene-set table, whatever id is passed; clearing hasScene makes
    // the lookup fail.
    IQorSceneSetTable* FindSceneSets(const SScriptContext*, u64) override { return hasScene ? this : nullptr; }
    i64 CreateMesh(const SScriptContext*, const SQorMeshRequest& request, i64* actorId) override
    {
        created.push_back(request);
        *actorId = 7;
        // Ids count up from lastMesh, so the first mesh is 41 and the second 42, while the actor
        // is 7 each time. Distinct numbers show up a node that swaps the two ids on removal.
        return ++lastMesh;
    }
    void PlaceMesh(const SScriptContext*, i64, i64 meshId, const SQorMeshPlacement& placement, bool) override
    {
        placed.push_back({meshId, placement.scale});
    }
    void RemoveMesh(const SScriptContext*, i64 actorId, i64 meshId, bool) override
    {
        removed.push_back({actorId, meshId});
    }
    bool SetMaterialParm(const SScriptContext*, u64, u64, u64, f32 value) override
    {
        materialValues.push_back(value);
        return true;
    }
    void PlayRumble(const SScriptContext*, const char* name, f32 intensity, f32) override
    {
        // Building a std::string from a null pointer is undefined, so a null name is recorded as
        // an empty one.
        rumbles.push_back({name != nullptr ? name : "", intensity});
    }
    void SetRumbleMotors(const SScriptContext*, f32 heavy, f32 light) override { motors.push_back({heavy, light}); }
    void PlayCameraShake(const SScriptContext*, const char* name, f32 time, f32, f32) override
    {
        shakes.push_back({name != nullptr ? name : "", time});
    }

    // Sets 0-3 are "a", "b", "c", "d"; "a" and "b" form the group "ab"; two viewports.
    i32 FindSet(u64 name) override
    {
        // The index returned is also the set's bit in the visibility and lock masks; -1 means no
        // such set.
        for (i32 i = 0; i < 4; ++i)
            if (name == CSymbol64::HashString(kSetNames[i]))
                return i;
        return -1;
    }
    bool FindGroup(u64 name, SQorSceneSetMask* out) override
    {
        if (name != CSymbol64::HashString("ab"))
            return false;
        *out = Group();
        return true;
    }
    bool GetGroupOfSet(u32 set, SQorSceneSetMask* out) override
    {
        // Only sets 0 and 1 have a group; for "c" and "d" the output is left untouched.
        if (set > 1)
            return false;
        *out = Group();
        return true;
    }
    u32 GetViewportCount() override { return 2; }
    // Returned by reference, so a node's changes land directly in the masks the tests inspect. The
    // viewport must be below GetViewportCount, which has to match the size of the array.
    SQorSceneSetMask& Visible(u32 viewport) override { return visible[viewport]; }
    SQorSceneSetMask& Locks() override { return locks; }

    static SQorSceneSetMask Group()
    {
        SQorSceneSetMask group;
        group.Set(0);
        group.Set(1);
        return group;
    }

    static constexpr const char* kSetNames[4] = {"a", "b", "c", "d"};
    bool hasScene = true;
    std::vector<SApplied> applied;
    std::vector<SQorMeshRequest> created;
    std::vector<std::pair<i64, f32>> placed;
    std::vector<std::pair<i64, i64>> removed;
    std::vector<f32> materialValues;
    std::vector<std::pair<std::string, f32>> rumbles;
    std::vector<std::pair<f32, f32>> motors;
    std::vector<std::pair<std::string, f32>> shakes;
    i64 lastMesh = 40;
    SQorSceneSetMask visible[2];
    SQorSceneSetMask locks;
};

// Adds the fake world to the settings fixture. Each test gets a new fixture from GoogleTest, so
// records, mesh ids, visibility and locks start fresh.
class QorWorldNodesTest : public QorScriptNodesTest
{
protected:
    void SetUp() override
    {
        QorScriptNodesTest::SetUp();
        SetQorScriptWorldView(&world);
    }
    void TearDown() override
    {
        // Withdrawn first, as the view points at a member of this fixture.
        SetQorScriptWorldView(nullptr);
        QorScriptNodesTest::TearDown();
    }
    // A scene-set node on name with behaviour, enable and viewport mask, made and bound (not started).
    std::unique_ptr<CNodeHarness> SceneSet(const char* name, i32 behaviour, i32 enable, i32 mask, i32 exclusive = 0)
    {
        auto node = std::make_unique<CNodeHarness>("QorScriptNodeEnableSceneSet");
        // Construction has to come before the binds, since it writes the pin defaults and would
        // overwrite bound values.
        node->Step();
        node->Bind("name", EScriptValueKind::Symbol, CSymbol64::HashString(name));
        node->Bind("behavior", kInteger, behaviour);
        node->Bind("enable", kInteger, enable);
        node->Bind("exclusive", kInteger, exclusive);
        node->Bind("viewportmask", kInteger, mask);
        return node;
    }

    CFakeWorld world;
};
} // namespace

TEST_F(QorWorldNodesTest, ShowMeshClampsItsScaleAndRemovesAMeshWithoutHealthInTheSameUpdate)
{
    CNodeHarness mesh("QorScriptNodeShowMesh");
    mesh.Step();
    // A scale of 0 is raised to 0.01. The quarter turn about x becomes a quaternion with sin 45°
    // in x at index 0 and cos 45° in w at index 3, both sqrt(0.5).
    mesh.Bind("scale", kReal, 0.0f);
    mesh.Bind("health", kReal, 0.0f);
    mesh.Bind("rotatex", kReal, 90.0f);
    EXPECT_EQ(mesh.Step(), 0) << "no health and no duration: ends in the update that made it";
    ASSERT_EQ(world.created.size(), 1u);
    EXPECT_EQ(world.created[0].placement.scale, 0.01f);
    EXPECT_NEAR(world.created[0].placement.rotation[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(world.created[0].placement.rotation[3], std::sqrt(0.5f), 1e-6f);
    ASSERT_EQ(world.removed.size(), 1u);
    EXPECT_EQ(world.removed[0], (std::pair<i64, i64>{7, 41}));
    EXPECT_EQ(mesh.Read<i64>(80), -1);

    // With health the mesh stays placed until the node is stopped.
    CNodeHarness kept("QorScriptNodeShowMesh");
    kept.Step();
    kept.Bind("scale", kReal, 2.0f);
    EXPECT_EQ(kept.Step(), -1);
    EXPECT_EQ(kept.Step(), -1);
    EXPECT_EQ(world.placed.back(), (std::pair<i64, f32>{42, 2.0f}));
    // Sets the stop state by hand, standing in for whoever ends the node early; the next step must
    // then remove mesh 42.
    kept.state.state = kScriptNodeStop;
    EXPECT_EQ(kept.Step(), 0);
    EXPECT_EQ(world.removed.back(), (std::pair<i64, i64>{7, 42}));

    // The rotations compose about x, then y, then z.
    CNodeHarness turned("QorScriptNodeShowMesh");
    turned.Step();
    turned.Bind("rotatey", kReal, 180.0f);
    turned.Bind("rotatez", kReal, 180.0f);
    turned.Step();
    const f32* q = world.created.back().placement.rotation;
    // The sign is dropped because a quaternion and its negative describe the same rotation.
    EXPECT_NEAR(std::fabs(q[0]), 1.0f, 1e-6f) << "y then z half turns make a half turn about x";
}

TEST_F(QorWorldNodesTest, TargetNodesHandTheirFilterAndActionToTheWorld)
{
    CNodeHarness parm("QorScriptNodeSetParm");
    parm.Step();
    parm.Bind("parm", EScriptValueKind::Symbol, CSymbol64::HashString("glow"));
    parm.Bind("value", kReal, 0.5f);
    parm.Bind("player", kInteger, i32{2});
    parm.Step();
    CNodeHarness symbol("QorScriptNodeSetParm");
    symbol.Step();
    // Only the symbol is bound here, and that alone switches the action from a plain value to a
    // symbol.
    symbol.Bind("symvalue", EScriptValueKind::Symbol, CSymbol64::HashString("red"));
    symbol.Bind("self", kInteger, i32{1});
    symbol.Step();
    CNodeHarness event("QorScriptNodeSendEvent");
    event.Step();
    event.Bind("event", EScriptValueKind::Symbol, CSymbol64::HashString("boom"));
    event.Bind("attachment", EScriptValueKind::Symbol, CSymbol64::HashString("hat"));
    event.Step();
    CNodeHarness hidden("QorScriptNodeSetHidden");
    hidden.Step();
    hidden.Bind("hidden", kInteger, i32{0});
    hidden.Step();

    // Four nodes with one running step each give exactly four requests, in the order 0 to 3. The
    // first also shows that an unbound speed limit reaches the world as infinity.
    ASSERT_EQ(world.applied.size(), 4u);
    EXPECT_EQ(world.applied[0].action.kind, SQorTargetAction::kSetParm);
    EXPECT_EQ(world.applied[0].action.value, 0.5f);
    EXPECT_EQ(world.applied[0].targets.player, 2);
    EXPECT_TRUE(std::isinf(world.applied[0].targets.maxSpeed));
    EXPECT_EQ(world.applied[1].action.kind, SQorTargetAction::kSetSymbolParm) << "a symbol value wins";
    EXPECT_EQ(world.applied[1].action.symbol, CSymbol64::HashString("red"));
    EXPECT_TRUE(world.applied[1].targets.self);
    EXPECT_EQ(world.applied[2].action.kind, SQorTargetAction::kSendEvent);
    EXPECT_EQ(world.applied[2].targets.attachment, CSymbol64::HashString("hat"));
    EXPECT_EQ(world.applied[3].action.kind, SQorTargetAction::kSetHidden);
    EXPECT_FALSE(world.applied[3].action.hidden);
}

TEST_F(QorWorldNodesTest, BehaviourTwoRestoresOnlyTheViewportsItTurnedOn)
{
    // Set 2 ("c") already shows in viewport 0. Mask 3 covers viewports 0 and 1, so the node newly
    // turns it on only in viewport 1, and only that one may be cleared at the stop.
    world.visible[0].Set(2);
    auto node = SceneSet("c", 2, 1, 3);
    node->state.deadline = 1000000;
    EXPECT_EQ(node->Step(), -1);
    EXPECT_TRUE(world.visible[0].Test(2));
    EXPECT_TRUE(world.visible[1].Test(2));
    EXPECT_TRUE(world.locks.Test(2)) << "the first node takes the set's lock";
    SetGameSeconds(1.0);
    EXPECT_EQ(node->Step(), 0);
    EXPECT_TRUE(world.visible[0].Test(2)) << "visible there before the node";
    EXPECT_FALSE(world.visible[1].Test(2));
    EXPECT_FALSE(world.locks.Test(2)) << "released at Stop";
}

TEST_F(QorWorldNodesTest, ASecondNodeOnALockedSetChangesNothing)
{
    world.visible[0].Set(1); // "b" shows; "a" and "b" are one group
    auto first = SceneSet("a", 0, 1, 1, 1);
    // Game time is not advanced in this test, so the first node keeps its lock on "a" while the
    // others run.
    first->state.deadline = 1000000;
    EXPECT_EQ(first->Step(), -1);
    EXPECT_TRUE(world.visible[0].Test(0));
    EXPECT_FALSE(world.visible[0].Test(1)) << "exclusive within the group";

    auto second = SceneSet("a", 0, 0, 1);
    EXPECT_EQ(second->Step(), 0);
    EXPECT_TRUE(world.visible[0].Test(0)) << "the lock holder's set is left alone";

    // A group change by a node without the lock leaves the locked set too.
    auto group = SceneSet("ab", 0, 0, 1);
    EXPECT_EQ(group->Step(), 0);
    EXPECT_TRUE(world.visible[0].Test(0));
    world.visible[0].Set(1);
    // Mask 3 reaches both viewports and removes "b" from viewport 0, while "a" stays locked.
    // Behaviour 0 leaves this change in place after the node has finished.
    EXPECT_EQ(SceneSet("ab", 0, 0, 3)->Step(), 0);
    EXPECT_FALSE(world.visible[0].Test(1)) << "the unlocked member goes";

    // An unknown name still finishes normally, and the set index at offset 40 stays -1 even with
    // all viewports selected.
    auto missing = SceneSet("nothing", 1, 1, -1);
    EXPECT_EQ(missing->Step(), 0);
    EXPECT_EQ(missing->Read<i32>(40), -1);
}

TEST_F(QorWorldNodesTest, BehaviourOneUndoesAtStopAndAZeroMaskDoesNothing)
{
    // Mask 2 is bit 1, so set 3 ("d") shows only in viewport 1 and is hidden there again at the
    // deadline.
    auto node = SceneSet("d", 1, 1, 2);
    node->state.deadline = 1000000;
    node->Step();
    EXPECT_TRUE(world.visible[1].Test(3));
    SetGameSeconds(1.0);
    node->Step();
    EXPECT_FALSE(world.visible[1].Test(3));

    auto none = SceneSet("d", 0, 1, 0);
    none->Step();
    EXPECT_FALSE(world.visible[0].Test(3) || world.visible[1].Test(3));
}

TEST_F(QorWorldNodesTest, ClientNodesReachTheGraphEntitysPlayer)
{
    CNodeHarness rumble("QorScriptNodeRumble");
    rumble.Step();
    rumble.Bind("intensity", kReal, 0.75f);
    EXPECT_EQ(rumble.Step(), 0);
    CNodeHarness motors("QorScriptNodeRumbleDirect");
    motors.Step();
    motors.Bind("heavymotor", kReal, 0.5f);
    // Even with no health the node sends its motor values once before finishing, with the unbound
    // light motor at 0.
    motors.Bind("health", kReal, 0.0f);
    EXPECT_EQ(motors.Step(), 0);
    CNodeHarness shake("QorScriptNodeCameraShake");
    shake.Step();
    shake.Bind("timemul", kReal, 2.0f);
    shake.Step();
    CNodeHarness material("QorScriptNodeSetMaterialParm");
    material.Step();
    material.Bind("value", kReal, 3.0f);
    EXPECT_EQ(material.Step(), -1) << "life 1 keeps it running";
    // The last update writes the value too, which is why two entries of 3 are expected below.
    material.Bind("life", kReal, 0.0f);
    EXPECT_EQ(material.Step(), 0);

    ASSERT_EQ(world.rumbles.size(), 1u);
    EXPECT_EQ(world.rumbles[0].second, 0.75f);
    EXPECT_EQ(world.motors, (std::vector<std::pair<f32, f32>>{{0.5f, 0.0f}}));
    EXPECT_EQ(world.shakes[0].second, 2.0f);
    EXPECT_EQ(world.materialValues, (std::vector<f32>{3.0f, 3.0f}));
}
