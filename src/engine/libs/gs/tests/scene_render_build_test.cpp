// The scene's render build over recording models and services: which job groups each stage adds (labels, job
// sizes, conditions), the actor visibility without precomputed data, the shadow and cascade arrays, the level-mesh
// pairs and the marking of lights that received draws.
#include "gs/renderer.h"
#include "gs/scene_render_build.h"
#include "gs/shadow_system.h"
#include "gs_test_support.h"
#include "nodes/tests/scene_test_support.h"
#include "os/task_kernel.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>

namespace NZyrEngine
{
namespace
{
// A model's graphics side that counts the operations the build calls.
class CRecordingModel : public IGRenderBuildModel
{
public:
    // Ors in one bit per viewport, so views 0 and 1 together give 0x3 and a repeated call changes
    // nothing. The atomic keeps bits set by jobs on different threads, and viewportIndex must stay
    // below 32 for the shift.
    void AddToView(const SSceneView& view) override { views.fetch_or(1u << view.viewportIndex); }
    void SetViewMask(u16 value) override { mask = value; }
    u32 GetInstanceCount() const override { return instances; }
    // Keeps the word count of the latest call and leaves the bit array untouched, so nothing here
    // marks an instance as visible.
    void CullShadow(CGLightInstance*, u32*, u32 words) override { shadowWords = words; }
    void CullCascade(u32, CGLightInstance*, u32, u32*, u32) override { cascadeCulls.fetch_add(1); }
    // The return value tells the build whether this model drew, which is what decides if the light
    // gets marked as submitted.
    bool RenderShadowMeshes(CGLightInstance*, u32*, u32, const SGSceneRenderParams&) override
    {
        meshShadowCalls.fetch_add(1);
        return drawsMeshShadows;
    }
    void RenderMain(const SGSceneRenderParams& params) override
    {
        mainCalls.fetch_add(1);
        // A plain pointer is enough as long as one job draws the actor per build; the tests that
        // read it also check that mainCalls is 1.
        lastContext = params.drawContext;
    }
    void RenderShadow(CGLightInstance*, const SGSceneRenderParams&) override { shadowCalls.fetch_add(1); }
    void GetCascadeBounds(f32 box[6]) const override { std::memcpy(box, casterBox, sizeof casterBox); }
    void RenderCascadeCaster(i32 record, const SGSceneRenderParams&) override { casterRecord = record; }

    // The counters are atomic because jobs of the kernel tests may call in from several threads.
    // Atomics also make the class impossible to copy or move, which is why the fixture creates its
    // models in place.
    std::atomic<u32> views{0};
    u16 mask = 0;
    u32 instances = 0;
    u32 shadowWords = 0;
    std::atomic<u32> cascadeCulls{0};
    std::atomic<u32> meshShadowCalls{0};
    std::atomic<u32> mainCalls{0};
    std::atomic<u32> shadowCalls{0};
    bool drawsMeshShadows = false;
    CGDrawJob* lastContext = nullptr;
    // The box the model casts into the cascades from (empty by default) and the cull record its casters got.
    f32 casterBox[6] = {1, 1, 1, 0, 0, 0};
    // Stays -1 until RenderCascadeCaster is called. The type is wider than the i32 record it
    // receives, so each record index fits.
    i64 casterRecord = -1;
};

// Stands in for the services the build asks for models and lights. A test fills the public members
// before Build: a missing model gives null, a null mainLight means no main directional light, and
// an empty shadowLights means no shadow lights.
class CRecordingServices : public IGRenderBuildServices
{
public:
    IGRenderBuildModel* GetRenderModel(ISceneModel* model) override
    {
        // Uses find rather than the index operator, which would insert a null entry for an unknown
        // model and so change the map during a lookup.
        auto it = models.find(model);
        return it != models.end() ? it->second : nullptr;
    }
    CGLightInstance* SelectMainDirectionalLight() override { return mainLight; }
    // Hands the lights out in the order the test listed them, ignoring the main light. The
    // caller's array needs room for shadowLights.size() entries; the return value tells how many
    // were written.
    u32 AssignShadowLights(CGLightInstance*, CGLightInstance** out) override
    {
        for (u32 i = 0; i < shadowLights.size(); ++i)
            out[i] = shadowLights[i];
        return static_cast<u32>(shadowLights.size());
    }

    std::map<ISceneModel*, IGRenderBuildModel*> models;
    CGLightInstance* mainLight = nullptr;
    std::vector<CGLightInstance*> shadowLights;
};

// A light whose record carries the given flags.
struct SBuildLight
{
    // The flags are written after the defaults so that the defaults cannot overwrite them. The
    // light then points at this object's own record, so an SBuildLight must stay where it is and
    // outlive the builds that use it; a copy would still point at the source's record.
    explicit SBuildLight(u32 recordFlags = 0)
    {
        InitDefaultLightRecord(record);
        std::memcpy(record + kLightFlags, &recordFlags, 4);
        light.record = record;
    }
    alignas(16) u8 record[kLightRecordCopyBytes] = {};
    CGLightInstance light;
};

// Sets up a null-graphics renderer, a scene container and, if asked, a task kernel, then lets a
// test fill the node tables and run the build. Each node added is paired in m_services with a
// recording model, so the effects of Build can be read from m_actors and m_levels and its job
// layout from Groups.
class SceneRenderBuildTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        ASSERT_TRUE(m_ring.ok);
        // The flag has to be set by the constructor of a derived fixture, since SetUp runs right
        // after construction and reads it once here.
        if (m_withKernel)
        {
            ASSERT_EQ(m_kernel.Init(1024, 1024, 1024, 64, 2, true), kOk);
            m_kernel.SetSpread(true);
            SetTaskScheduler(&m_kernel);
        }
        ASSERT_EQ(m_container.Init(4), kOk);
        SetSceneContainer(&m_container);
        ASSERT_EQ(m_renderer.Create(false), kOk);
        // One view is the default; a test that needs more calls SetViews again before Build.
        SetViews(1);
    }
    void TearDown() override
    {
        // The global pointer is cleared before the container shuts down, so that nothing can reach
        // a dead container through it. The scheduler below follows the same order.
        SetSceneContainer(nullptr);
        m_container.Shutdown();
        if (m_withKernel)
        {
            SetTaskScheduler(nullptr);
            m_kernel.Shutdown();
        }
        m_renderer.Release();
        CNullGraphicsTest::TearDown();
    }
    CSceneNodeTables& Tables() { return *m_container.GetNodeTables(); }

    // Resets the first n views, each with its position as viewport index, so settings of an
    // earlier call do not carry over. The capacity check ends only this helper, not the calling
    // test.
    void SetViews(u32 n)
    {
        CScratchArray<SSceneView>& views = Tables().GetViews();
        ASSERT_LE(n, views.capacity);
        views.count = n;
        for (u32 v = 0; v < n; ++v)
        {
            views[v] = SSceneView{};
            views[v].viewportIndex = v;
        }
    }
    // The tables and the service map keep addresses of these elements. Appending to a deque leaves
    // references to existing elements valid, so a test may add actors in several calls; a vector
    // could move them.
    void AddActors(u32 n)
    {
        for (u32 i = 0; i < n; ++i)
        {
            CFakeModel& model = m_actorNodes.emplace_back();
            model.MarkLoaded();
            CRecordingModel& graphics = m_actors.emplace_back();
            m_services.models[&model] = &graphics;
            ASSERT_NE(Tables().AcquireModel(&model).index, kSceneSlotNone);
        }
    }
    void AddLevels(u32 n, u32 instances)
    {
        for (u32 i = 0; i < n; ++i)
        {
            CFakeLevel& level = m_levelNodes.emplace_back();
            CFakeModel& inner = m_innerNodes.emplace_back();
            inner.MarkLoaded();
            level.inner = &inner;
            CRecordingModel& graphics = m_levels.emplace_back();
            graphics.instances = instances;
            // The graphics side is registered under the inner model, not under the level node, so
            // the build finds it only by going through level.inner.
            m_services.models[&inner] = &graphics;
            ASSERT_NE(Tables().AcquireLevel(&level).index, kSceneSlotNone);
        }
    }
    // The tests read counters, light flags and groups right after this call, with no wait of their
    // own, so the jobs must have finished when it returns.
    void Build() { m_build.Build(&Tables(), &m_renderer, &m_services); }

    // The groups of a label, in order, as their job sizes.
    std::vector<std::vector<u32>> Groups(const char* label) const
    {
        // Each group with the label gives one inner vector with one entry per job. Two groups of
        // one job come out as {{1}, {1}}, one group of two jobs as {{1, 1}}, and the tests rely on
        // that difference.
        std::vector<std::vector<u32>> out;
        for (const SGRenderBuildGroup& group : m_build.GetGroups())
            if (std::string(group.label) == label)
                out.push_back(group.jobSizes);
        return out;
    }
    bool Has(const char* label) const { return !Groups(label).empty(); }

    // While false, the fixture installs no scheduler and the build runs without a kernel of the
    // fixture's own.
    bool m_withKernel = false;
    CTaskScheduler m_kernel;
    CThreadRingScope m_ring;
    CSceneContainer m_container;
    CGRenderer m_renderer;
    CRecordingServices m_services;
    CGSceneRenderBuild m_build;
    std::deque<CFakeModel> m_actorNodes;
    std::deque<CFakeModel> m_innerNodes;
    std::deque<CFakeLevel> m_levelNodes;
    std::deque<CRecordingModel> m_actors;
    std::deque<CRecordingModel> m_levels;
};

// An empty scene still yields a fixed set of groups of one job each. The whole label list is
// compared, so order and repeats count too: with two views "AO Volume Render" is expected twice
// and the other labels once.
TEST_F(SceneRenderBuildTest, WithoutLevelsOrModelsOnlyTheSingleJobsExist)
{
    SetViews(2);
    Build();
    std::vector<std::string> labels;
    for (const SGRenderBuildGroup& group : m_build.GetGroups())
    {
        labels.emplace_back(group.label);
        EXPECT_EQ(group.jobSizes, std::vector<u32>{1}) << group.label;
    }
    const std::vector<std::string> expected = {
        "Add Texture Streaming Samples", "Update Level Light Transforms", "Apply Particle Reflection Probes",
        "Update Actor Light Transforms", "Update Particle Irradiance", "AO Volume Render", "AO Volume Render",
        "Main Particle Mesh Render", "Main Dynamic Instance Render", "Render Levels", "Render GPU Particles",
        "Render Non Models"};
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(Tables().GetBuiltFlag(), 0u);
}

// 101 actors leave a remainder in each of the three batch sizes: 40 + 40 + 21 for visibility, 4 x
// 25 + 1 for the main render and 2 x 50 + 1 for the light bounds. The last, short batch must be
// there or the final actor would be missed.
TEST_F(SceneRenderBuildTest, WithoutVisibilityDataEveryActorIsVisibleInEveryView)
{
    SetViews(2);
    AddActors(101);
    Build();
    EXPECT_EQ(Groups("Actor Visibility"), (std::vector<std::vector<u32>>{{40, 40, 21}}));
    EXPECT_EQ(Groups("Main Actor Render"), (std::vector<std::vector<u32>>{{25, 25, 25, 25, 1}}));
    EXPECT_EQ(Groups("Update Actor Light Bounds"), (std::vector<std::vector<u32>>{{50, 50, 1}}));
    for (const CRecordingModel& actor : m_actors)
    {
        EXPECT_EQ(actor.mask, 0xFFFF);
        // Bits 0 and 1, one for each of the two views. The main draw below is still counted once
        // per actor, not once per view.
        EXPECT_EQ(actor.views.load(), 0x3u);
        EXPECT_EQ(actor.mainCalls.load(), 1u);
        EXPECT_NE(actor.lastContext, nullptr) << "a job records into a draw context";
    }
}

TEST_F(SceneRenderBuildTest, WithoutShadowLightsNoShadowGroupsOrArraysExist)
{
    AddLevels(2, 70);
    AddActors(3);
    Build();
    EXPECT_EQ(m_build.GetShadowBitArrayCount(), 0u);
    for (const char* label : {"Cull Shadow Instances", "Update Instance Vis Buffer - Shadow",
                              "Shadow Level Instances Render", "Shadow Level Meshes Render", "Shadow Actor Render",
                              "Shadow Mesh Particle Render", "Shadow Dynamic Instance Render"})
        EXPECT_FALSE(Has(label)) << label;
    // Without a main light nothing cascades.
    EXPECT_FALSE(m_build.GetCascadeFlag());
    EXPECT_FALSE(Has("Cull Cascade Instances"));
    EXPECT_FALSE(Has("Cull Cascade Actors"));
    EXPECT_EQ(m_build.GetCascadeBitArrayCount(), 0u);
    // Each level's instances are written per view in batches of 50.
    EXPECT_EQ(Groups("Update Instance Vis Buffer"), (std::vector<std::vector<u32>>{{50, 20}, {50, 20}}));
}

// Two lights and two levels make 2 x 2 = 4 bit arrays, although only one of the lights has the
// actor flag.
TEST_F(SceneRenderBuildTest, ShadowLightsCullEachLevelIntoBitArraysOfTheirOwn)
{
    AddLevels(2, 70);
    SBuildLight a(kLightFlagActorShadows | kLightFlagLevelShadows);
    SBuildLight b(kLightFlagLevelShadows);
    m_services.shadowLights = {&a.light, &b.light};
    Build();
    EXPECT_EQ(m_build.GetShadowBitArrayCount(), 4u);
    // Culling is one group of four single jobs, while the vis buffer update further down has a
    // group per light and level, hence the size check of 4 there. For 70 instances a bit array
    // takes (70 + 31) / 32 = 3 words.
    EXPECT_EQ(Groups("Cull Shadow Instances"), (std::vector<std::vector<u32>>{{1, 1, 1, 1}}));
    EXPECT_EQ(m_levels[0].shadowWords, 3u) << "ceil(70 / 32) words";
    EXPECT_EQ(Groups("Update Instance Vis Buffer - Shadow").size(), 4u);
}

TEST_F(SceneRenderBuildTest, ActorAndLevelShadowFlagsChooseTheirDraws)
{
    AddLevels(1, 10);
    AddActors(2);
    struct SCase
    {
        u32 flags;
        bool actorShadows;
        bool levelPairs;
    };
    for (const SCase& c : {SCase{kLightFlagActorShadows, true, false}, SCase{kLightFlagLevelShadows, false, true}})
    {
        // A fresh light per case, so flags of the first case cannot leak into the second. The list
        // assigned below replaces the pointer to the previous light, which is gone by then.
        SBuildLight light(c.flags);
        // A light that sees everything: its frustum holds the actors' spheres at the origin.
        MakeOrthoOffCenter(&light.light.viewProjection, -10.0f, 10.0f, -10.0f, 10.0f, -10.0f, 10.0f);
        m_services.shadowLights = {&light.light};
        Build();
        EXPECT_EQ(Has("Shadow Actor Render"), c.actorShadows) << c.flags;
        EXPECT_EQ(Has("Shadow Mesh Particle Render"), c.actorShadows) << c.flags;
        EXPECT_EQ(Has("Shadow Level Meshes Render"), c.levelPairs) << c.flags;
        // One level and one light give one pair if the light has the level flag, and none
        // otherwise.
        EXPECT_EQ(m_build.GetLevelMeshPairs().size(), c.levelPairs ? 1u : 0u);
        // The level's instances are offered to every shadow light whatever its flags.
        EXPECT_TRUE(Has("Shadow Level Instances Render"));
    }
}

TEST_F(SceneRenderBuildTest, APairThatDrewMarksItsLightSubmitted)
{
    AddLevels(2, 10);
    // Level 0 keeps returning false, so the mark can come only from level 1: one pair that drew is
    // enough for a light, whatever its other pairs did.
    m_levels[1].drawsMeshShadows = true;
    SBuildLight quiet(kLightFlagLevelShadows);
    SBuildLight drawn(kLightFlagLevelShadows);
    m_services.shadowLights = {&quiet.light, &drawn.light};
    // Only level 1 draws, for both lights; mark neither beforehand.
    Build();
    EXPECT_NE(drawn.light.flags & kLightInstanceSubmitted, 0u);
    EXPECT_NE(quiet.light.flags & kLightInstanceSubmitted, 0u) << "level 1 drew for the first light too";
    m_levels[1].drawsMeshShadows = false;
    // Clears what the first build set, so a bit found after the second build could only come from
    // that build, in which no level draws.
    quiet.light.flags &= ~kLightInstanceSubmitted;
    drawn.light.flags &= ~kLightInstanceSubmitted;
    Build();
    EXPECT_EQ(quiet.light.flags & kLightInstanceSubmitted, 0u);
    EXPECT_EQ(drawn.light.flags & kLightInstanceSubmitted, 0u);
}

// A pair carries its level index in bits 8 to 30. The 129th level has index 128, the first that
// needs more than seven bits; index 129 is stored as 129 << 8 = 0x8100 and shifts back to 129. A
// narrower field would fold such levels onto earlier ones, and their draw counts would no longer
// be 1.
TEST_F(SceneRenderBuildTest, A129thLevelKeepsAPairOfItsOwn)
{
    AddLevels(130, 1);
    SBuildLight light(kLightFlagLevelShadows);
    m_services.shadowLights = {&light.light};
    Build();
    const std::vector<u32>& pairs = m_build.GetLevelMeshPairs();
    ASSERT_EQ(pairs.size(), 130u);
    for (u32 l = 0; l < 130; ++l)
        EXPECT_EQ((pairs[l] >> 8) & 0x7FFFFFu, l);
    for (const CRecordingModel& level : m_levels)
        EXPECT_EQ(level.meshShadowCalls.load(), 1u) << "each level draws its own pair once";
}

TEST_F(SceneRenderBuildTest, CascadesFollowEachViewportsCascadeCount)
{
    SetViews(2);
    SetViewportLayout(1);
    AddLevels(3, 10);
    AddActors(1);
    SBuildLight sun;
    sun.light.shadowFade = 1.0f;
    m_services.mainLight = &sun.light;
    struct SCase
    {
        u32 setting;
        u32 cascades;
    };
    // Settings 0 and 7 both give four cascades and 2 gives two, while the second viewport stays at
    // one. With three levels the first case expects 4 x 3 = 12 jobs for view 0, 1 x 3 = 3 for view
    // 1 and (4 + 1) x 3 = 15 bit arrays; the second case expects 6, 3 and 9.
    for (const SCase& c : {SCase{0, 4}, SCase{2, 2}, SCase{7, 4}})
    {
        SetViewportCascadeCount(0, c.setting);
        SetViewportCascadeCount(1, 1);
        Build();
        EXPECT_TRUE(m_build.GetCascadeFlag());
        const auto groups = Groups("Cull Cascade Instances");
        // Stage 4: one group per view of cascades × levels jobs; stage 5: one per (view, level, cascade).
        ASSERT_GE(groups.size(), 2u);
        EXPECT_EQ(groups[0].size(), c.cascades * 3) << c.setting;
        EXPECT_EQ(groups[1].size(), 3u) << c.setting;
        EXPECT_EQ(m_build.GetCascadeBitArrayCount(), (c.cascades + 1) * 3) << c.setting;
        EXPECT_TRUE(Has("Cull Cascade Actors"));
        EXPECT_TRUE(Has("Cascade Shadow Dynamic Instance Render"));
    }
    ClearViewportCascadeCount(0);
    ClearViewportCascadeCount(1);
    // A faded-out sun casts no cascades.
    sun.light.shadowFade = 0.0f;
    Build();
    EXPECT_FALSE(Has("Cull Cascade Instances"));
}
TEST_F(SceneRenderBuildTest, EachCascadeCasterDrawsUnderTheRenderersCullRecordOfItsBox)
{
    AddLevels(1, 0);
    AddActors(3);
    SBuildLight sun;
    sun.light.shadowFade = 1.0f;
    m_services.mainLight = &sun.light;
    // Actor 1 casts from no box (its minimum past its maximum); a record made before the build stays first.
    const f32 earlier[6] = {-9, -9, -9, -8, -8, -8};
    // Takes index 0, so records made by the build start at 1 and a caster that wrongly got record
    // 0 would show.
    ASSERT_EQ(m_renderer.AddCullRecord(earlier), 0);
    const f32 boxes[3][6] = {{0, 0, 0, 1, 1, 1}, {2, 2, 2, 1, 1, 1}, {4, 0, 0, 5, 2, 3}};
    for (u32 i = 0; i < 3; ++i)
        std::memcpy(m_actors[i].casterBox, boxes[i], sizeof boxes[i]);
    Build();
    ASSERT_TRUE(m_build.GetCascadeFlag());
    EXPECT_EQ(m_actors[1].casterRecord, -1) << "no box, no casters";
    // One record from before the build plus one each for actors 0 and 2; the empty box adds none.
    ASSERT_EQ(m_renderer.GetCullRecordCount(), 3u);
    for (u32 i : {0u, 2u})
    {
        // Rules out both -1 (never drawn) and 0 (the earlier record), and it must stop the test,
        // since a negative record would read in front of the array below. A record is six floats,
        // so record r starts at float 6 * r. Which of the two actors gets 1 and which 2 is left
        // open.
        ASSERT_GT(m_actors[i].casterRecord, 0) << i;
        EXPECT_EQ(std::memcmp(m_renderer.GetCullRecords() + 6 * m_actors[i].casterRecord, boxes[i], sizeof boxes[i]),
                  0)
            << i;
    }
    EXPECT_NE(m_actors[0].casterRecord, m_actors[2].casterRecord);
}

// The same build with a task kernel of two workers: the stages run as kernel jobs, each recording into the draw
// context of the thread it ran on.
class SceneRenderBuildKernelTest : public SceneRenderBuildTest
{
public:
    // Set in the constructor because SetUp decides by this flag whether to start the kernel.
    SceneRenderBuildKernelTest() { m_withKernel = true; }
};

// Three builds in a row on one build object check that nothing left from a frame makes the next
// one skip or repeat an actor. The wide orthographic light makes the actors at the origin visible
// to it, so each is expected once in the main and once in the shadow render.
TEST_F(SceneRenderBuildKernelTest, EveryActorIsDrawnOnceIntoAThreadsOwnDrawContext)
{
    SetViews(2);
    AddLevels(3, 500);
    AddActors(300);
    SBuildLight light(kLightFlagActorShadows | kLightFlagLevelShadows);
    MakeOrthoOffCenter(&light.light.viewProjection, -10.0f, 10.0f, -10.0f, 10.0f, -10.0f, 10.0f);
    m_services.shadowLights = {&light.light};
    for (int frame = 0; frame < 3; ++frame)
    {
        for (CRecordingModel& actor : m_actors)
        {
            // Only the actors' counters start again each frame. The levels' counters run on, which
            // is why the last check of the frame expects frame + 1.
            actor.mainCalls = 0;
            actor.shadowCalls = 0;
            actor.views = 0;
        }
        Build();
        // Collects the distinct contexts of this frame's main draws. Their number may be lower
        // than the kernel's context count, since a thread that got no main render job adds none,
        // but a higher number would mean contexts that belong to no kernel thread.
        std::set<CGDrawJob*> contexts;
        for (const CRecordingModel& actor : m_actors)
        {
            ASSERT_EQ(actor.mainCalls.load(), 1u);
            ASSERT_EQ(actor.shadowCalls.load(), 1u);
            ASSERT_EQ(actor.views.load(), 0x3u);
            contexts.insert(actor.lastContext);
        }
        EXPECT_EQ(contexts.count(nullptr), 0u);
        EXPECT_LE(contexts.size(), static_cast<u64>(m_kernel.GetContextCount()));
        for (const CRecordingModel& level : m_levels)
            EXPECT_EQ(level.meshShadowCalls.load(), static_cast<u32>(frame + 1));
    }
}
} // namespace
} // namespace NZyrEngine
