/*
 * Runs ModifyMeshSetNode and SetAnimatedRealNode through CNodeHarness against a fake scene and a
 * recording animator controller. The node's resolve callback turns the harness's user pointer into
 * the scene's target, and the installed lookups turn that target into mesh-set masks or the
 * controller. Those lookups carry no user argument, so the fixture shares its members with them
 * through g_scene and g_animators from SetUp to TearDown. A node test steps once to set up the
 * data block, binds pins, steps again, then checks mask bits or recorded call strings.
 */
#include "containers/error.h"
#include "nodes/node3d.h"
#include "script/scene_nodes.h"
#include "script/tests/script_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kViewports = 2;

// A model scene's mesh-set state with three named sets (indices 0, 1, 70) and a target node that resolves to it.
struct SFakeScene
{
    // One bit per set: set s is bit s % 64 of word s / 64. The tests read set 200, which lies in
    // word 3, so kMeshSetMaskWords must be at least 4.
    u64 active[kViewports][kMeshSetMaskWords] = {};
    // Same bit layout as active, but one mask for both viewports.
    u64 held[kMeshSetMaskWords] = {};
    SMeshSetName names[3];
    // An arbitrary address that serves here as an identity: it is passed on and compared, not
    // dereferenced.
    CNode3D* target = reinterpret_cast<CNode3D*>(0x1000);

    SFakeScene()
    {
        SMeshSetName entries[] = {{Sym("alpha"), 0}, {Sym("beta"), 1}, {Sym("gamma"), 70}};
        // FindMeshSetIndex needs the table ordered by symbol. Symbols are hashes, so neither the
        // names nor the set indices give that order.
        std::sort(std::begin(entries), std::end(entries), [](auto& a, auto& b) { return a.symbol < b.symbol; });
        std::copy(std::begin(entries), std::end(entries), names);
    }
    // Gamma, set 70, is bit 6 of word 1.
    bool Shown(u32 viewport, u32 set) const { return (active[viewport][set / 64] >> (set % 64)) & 1; }
};

SFakeScene* g_scene = nullptr;

CNode3D* ResolveToScene(void* user, u64, u64, u64)
{
    return static_cast<SFakeScene*>(user)->target;
}

bool LookupScene(CNode3D* target, SMeshSetView* view)
{
    // An unknown target leaves view unwritten. Otherwise view refers to the scene's own masks, so
    // what a node switches can be read back with Shown.
    if (g_scene == nullptr || target != g_scene->target)
        return false;
    *view = {g_scene->active, kViewports, g_scene->held, g_scene->names, 3};
    return true;
}

// A controller that records its calls.
class CFakeAnimators : public IScriptRealAnimators
{
public:
    ErrCode StartRealAnimator(u64 channel, i32 behavior, f32 value, f32, i64* animator) override
    {
        // Recorded before the failure check, so a failed start still counts as one call.
        // std::to_string prints six decimals, which the expected strings rely on.
        calls.push_back("start " + std::to_string(behavior) + " " + std::to_string(value));
        startedChannel = channel;
        // A failed start leaves animator unwritten; a good one hands out 4, the number seen in the
        // later set and release strings.
        if (fail)
            return ZYR_RAISE(kDataError, "no channel");
        *animator = 4;
        return kOk;
    }
    void SetRealAnimatorValue(i64 animator, f32 value, f32 weight) override
    {
        calls.push_back("set " + std::to_string(animator) + " " + std::to_string(value) + " " + std::to_string(weight));
    }
    void ReleaseRealAnimator(i64 animator, i32 persistent, f32) override
    {
        // The unnamed last argument is not recorded, so no test depends on it.
        calls.push_back("release " + std::to_string(animator) + " " + std::to_string(persistent));
    }

    std::vector<std::string> calls;
    u64 startedChannel = 0;
    bool fail = false;
};

CFakeAnimators* g_animators = nullptr;

IScriptRealAnimators* LookupAnimators(CNode3D*)
{
    return g_animators;
}

class SceneNodesTest : public CScriptTest
{
protected:
    void SetUp() override
    {
        CScriptTest::SetUp();
        g_scene = &scene;
        g_animators = &animators;
        SetScriptMeshSetLookup(&LookupScene);
        SetScriptAnimatorLookup(&LookupAnimators);
    }
    void TearDown() override
    {
        // The lookups and the pointers are cleared here because scene and animators die with the
        // fixture object.
        SetScriptMeshSetLookup(nullptr);
        SetScriptAnimatorLookup(nullptr);
        g_scene = nullptr;
        g_animators = nullptr;
        CScriptTest::TearDown();
    }

    // Runs ModifyMeshSetNode with the given pins on the scene.
    i64 Modify(const char* name, i32 deactivate, i32 exclusive)
    {
        CNodeHarness node("ModifyMeshSetNode");
        node.context.resolve = &ResolveToScene;
        node.context.resolveUser = &scene;
        // The first step, from state 0, writes initial values over the harness's 0xCD fill, so
        // pins are bound after it.
        node.Step();
        // Bind hands the setter the address of its value, so binding *name passes the start of the
        // whole text. The text must stay alive until the node has run.
        if (name != nullptr)
            node.Bind("name", EScriptValueKind::StringInline, *name);
        node.Bind("deactivate", EScriptValueKind::Integer, deactivate);
        node.Bind("exclusive", EScriptValueKind::Integer, exclusive);
        return node.Step();
    }

    SFakeScene scene;
    CFakeAnimators animators;
};
} // namespace

TEST_F(SceneNodesTest, MeshSetRequestsSwitchSetsInEveryViewport)
{
    const struct
    {
        const char* name;
        i32 deactivate;
        i32 exclusive;
        bool heldBeta;
        bool alpha;
        bool beta;
        bool gamma;
        // Set 200 has no name in the table, so it tells a fill of the whole mask from a change to
        // the named sets.
        bool other;
    } cases[] = {
        // The empty name: every set on with deactivate 1, off with 0.
        {"", 1, 0, false, true, true, true, true},
        {"", 0, 0, false, false, false, false, false},
        // A plain request changes the named set only (the scene starts with alpha and gamma shown).
        {"beta", 0, 0, false, true, true, true, false},
        {"gamma", 1, 0, false, true, false, false, false},
        // Exclusive: the named set ends as asked, every other set the opposite way.
        {"gamma", 0, 1, false, false, false, true, false},
        {"gamma", 1, 1, false, true, true, false, true},
        // A held set is left alone by a plain request; the exclusive fill still reaches it.
        {"beta", 0, 0, true, true, false, true, false},
        {"beta", 1, 1, true, true, true, true, true},
        // An unknown name changes nothing, not even with exclusive.
        {"delta", 1, 1, false, true, false, true, false},
    };
    for (const auto& c : cases)
    {
        // The cases share one scene, so its masks are put back before each request.
        for (auto& viewport : scene.active)
        {
            for (u64& word : viewport)
                word = 0;
            viewport[0] = 1;       // alpha
            viewport[1] = 1 << 6;  // gamma (70)
        }
        // 2 is bit 1, beta's. With beta held, the request beta, 1, 1 fills every set on and then
        // skips turning beta off, so beta ends shown.
        scene.held[0] = c.heldBeta ? 2 : 0;
        EXPECT_EQ(Modify(c.name, c.deactivate, c.exclusive), 0) << "the node acts once and finishes";
        for (u32 v = 0; v < kViewports; ++v)
        {
            EXPECT_EQ(scene.Shown(v, 0), c.alpha) << c.name << " " << c.deactivate << c.exclusive;
            EXPECT_EQ(scene.Shown(v, 1), c.beta) << c.name << " " << c.deactivate << c.exclusive;
            EXPECT_EQ(scene.Shown(v, 70), c.gamma) << c.name << " " << c.deactivate << c.exclusive;
            EXPECT_EQ(scene.Shown(v, 200), c.other) << c.name << " " << c.deactivate << c.exclusive;
        }
    }
}

TEST_F(SceneNodesTest, WithoutAResolvedTargetTheMeshSetsStayAsTheyAre)
{
    CNodeHarness node("ModifyMeshSetNode");
    node.Step();
    // The harness is given no resolve callback, yet the node must still finish with 0 instead of
    // waiting for a target.
    node.Bind("deactivate", EScriptValueKind::Integer, i32{1});
    EXPECT_EQ(node.Step(), 0);
    EXPECT_EQ(scene.active[0][0], 0u);
}

TEST_F(SceneNodesTest, FindMeshSetIndexSearchesTheSortedTable)
{
    // The result is the set's index in the masks, not its place in the table: gamma gives 70 from
    // a table of three.
    EXPECT_EQ(FindMeshSetIndex(scene.names, 3, Sym("gamma")), 70);
    EXPECT_EQ(FindMeshSetIndex(scene.names, 3, Sym("alpha")), 0);
    EXPECT_EQ(FindMeshSetIndex(scene.names, 3, Sym("nope")), -1);
    // The count bounds the search, so with 0 even a name present in the table gives -1.
    EXPECT_EQ(FindMeshSetIndex(scene.names, 0, Sym("alpha")), -1);
}

TEST_F(SceneNodesTest, AnAnimatedRealWithoutDurationWritesOnceAndReleasesInTheSameCall)
{
    CNodeHarness node("SetAnimatedRealNode");
    node.context.resolve = &ResolveToScene;
    node.context.resolveUser = &scene;
    node.Step();
    // Offset 56 holds the animator handle, with -1 for none.
    EXPECT_EQ(node.Read<i64>(56), -1) << "no animator before the start";
    node.Bind("channelid", EScriptValueKind::StringInline, "jaw");
    node.Bind("value", EScriptValueKind::Real, 0.5f);
    node.Bind("behavior", EScriptValueKind::Integer, i32{2});
    node.Bind("persistent", EScriptValueKind::Boolean, u8{1});
    EXPECT_EQ(node.Step(), 0);
    EXPECT_EQ(animators.startedChannel, Sym("jaw"));
    // The handle 4 from the start is used by the update and the release, all within the single
    // Step above.
    const std::vector<std::string> expected = {"start 2 0.500000", "set 4 0.500000 1.000000", "release 4 1"};
    EXPECT_EQ(animators.calls, expected);
    EXPECT_EQ(node.Read<i64>(56), -1) << "the stop step forgets the animator";
}

TEST_F(SceneNodesTest, AnAnimatedRealRunsItsDurationAndReleasesOnAStopRequest)
{
    CNodeHarness node("SetAnimatedRealNode");
    node.context.resolve = &ResolveToScene;
    node.context.resolveUser = &scene;
    node.Step();
    node.Bind("duration", EScriptValueKind::Real, 2.0f);
    EXPECT_EQ(node.Step(), -1);
    SetGameSeconds(1.0);
    node.Bind("value", EScriptValueKind::Real, 0.25f);
    EXPECT_EQ(node.Step(), -1);
    // State 3 asks the node to stop. The clock has not moved since the last step, so the 0 comes
    // from this request and not from the duration running out.
    node.state.state = 3;
    EXPECT_EQ(node.Step(), 0);
    ASSERT_EQ(animators.calls.size(), 4u);
    EXPECT_EQ(animators.calls[2], "set 4 0.250000 1.000000") << "the value pin is read on every update";
    EXPECT_EQ(animators.calls[3], "release 4 0");
}

TEST_F(SceneNodesTest, AControllerErrorIsReportedAndTheNodeFinishesAtItsFirstUpdate)
{
    animators.fail = true;
    CNodeHarness node("SetAnimatedRealNode");
    node.context.resolve = &ResolveToScene;
    node.context.resolveUser = &scene;
    node.Step();
    // With a working controller this duration would keep the node running at -1, so the 0 below
    // shows that the failed start ended it.
    node.Bind("duration", EScriptValueKind::Real, 5.0f);
    EXPECT_EQ(node.Step(), 0);
    EXPECT_EQ(animators.calls.size(), 1u) << "nothing is set or released";
    bool reported = false;
    // The logged line may hold more than the error text, hence the substring search. Install
    // clears the captured lines, so a match comes from this test.
    for (const std::string& line : CapturedLines())
        reported = reported || line.find("no channel") != std::string::npos;
    EXPECT_TRUE(reported);
}
