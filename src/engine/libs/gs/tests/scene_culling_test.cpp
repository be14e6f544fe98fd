/*
 * These tests pin how per-viewport visibility is decided: scene-set matching, distance and light
 * fades, frustum culling of actors and lights, and the handing out of ambient occlusion capsules.
 * The expected values are worked out by hand from small inputs. ForwardFrustum supplies one camera
 * at the origin looking along +z, so an object's z alone tells whether it is ahead or behind.
 * Visibility state persists between calls: a cull writes the bit of the one viewport it names, and
 * the masks are read afterwards, so the order of calls inside a test matters.
 */
#include "gs/scene_culling.h"

#include "gs/graphics_scene.h"
#include "gs/lighting_manager.h"
#include "gs/render_settings.h"
#include "lighting_test_lights.h"
#include "test_views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace NZyrEngine;

namespace
{
TEST(SceneSetMatch, CountsAndViewports)
{
    // One entry more than the 32 bits of a viewport mask can name, so the array size and the
    // viewport limit are tested apart from each other.
    SGSceneSetMask masks[33] = {};
    masks[0].words[0] = 0b0110;
    masks[1].words[2] = 0b1000;
    masks[32].words[0] = ~0ull; // past 32 viewports: never selected
    struct SCase
    {
        u64 word0;
        u64 word2;
        u32 count;
        u32 viewports;
        bool match;
    };
    // Bit v of the viewports column picks masks[v], and count is the number of shared bits that
    // viewport must reach. For example 0b0110 against masks[0] shares two bits, which meets count
    // 2, while 0b0010 shares one and fails it.
    const SCase cases[] = {
        {0b0110, 0, 0, ~0u, false},  // count 0 never matches
        {0b0010, 0, 1, 1u, true},    // one shared bit
        {0b0010, 0, 2, 1u, false},   // count 2 needs two
        {0b0110, 0, 2, 1u, true},
        {0b0110, 0, 2, 2u, false},   // viewport 1 shares none
        {0, 0b1000, 1, 2u, true},    // a shared bit in word 2 of viewport 1
        {0b1 << 20, 0, 1, ~0u, false}, // only viewport 32 would match
    };
    for (const SCase& c : cases)
    {
        SGObjectSetMask object;
        object.words[0] = c.word0;
        object.words[2] = c.word2;
        object.matchCount = c.count;
        EXPECT_EQ(SceneSetMatch(masks, 33, object, c.viewports), c.match) << c.word0 << " " << c.count;
    }
    SGObjectSetMask object;
    object.words[0] = 1;
    object.matchCount = 1;
    // Entry 32 holds every bit of word 0, so only the limit on the viewport index can make this
    // false.
    EXPECT_FALSE(SceneSetMatchViewport(masks, 33, object, 32));
    // Here the index is valid, but bit 0 of the object is not among bits 1 and 2 of masks[0].
    EXPECT_FALSE(SceneSetMatchViewport(masks, 33, object, 0));
}

TEST(MeshFades, RampsAndHardSwitches)
{
    struct SCase
    {
        f32 d, ns, ne, fs, fe, fade;
    };
    // The fade rises from ns to ne and falls from fs to fe: 5 gives 5/10, and 55 gives (60 -
    // 55)/10. When both ends of a ramp are equal it becomes a switch with no division by zero, and
    // the limit itself still counts as visible: 4.0 and 60.0 give 1, 3.99 and 60.01 give 0.
    const SCase cases[] = {
        {5.0f, 0.0f, 10.0f, 50.0f, 60.0f, 0.5f},  {30.0f, 0.0f, 10.0f, 50.0f, 60.0f, 1.0f},
        {55.0f, 0.0f, 10.0f, 50.0f, 60.0f, 0.5f}, {70.0f, 0.0f, 10.0f, 50.0f, 60.0f, 0.0f},
        {4.0f, 4.0f, 4.0f, 50.0f, 60.0f, 1.0f},   {3.99f, 4.0f, 4.0f, 50.0f, 60.0f, 0.0f},
        {60.0f, 0.0f, 10.0f, 60.0f, 60.0f, 1.0f}, {60.01f, 0.0f, 10.0f, 60.0f, 60.0f, 0.0f},
    };
    for (const SCase& c : cases)
        EXPECT_NEAR(MeshDistanceFade(c.d, c.ns, c.ne, c.fs, c.fe), c.fade, 1e-6f) << c.d << " " << c.ns;
}

CFrustum ForwardFrustum()
{
    // 90° both ways, near 1, far 101, looking along +z (row vectors).
    CMatrix44 p{};
    // With row vectors, depth is z * 1.01 - 1.01 and w is z. At z = 1 that gives 0, and at z = 101
    // it gives 101/101 = 1, so the depth range is 0 to 1.
    p.m[0] = 1.0f;
    p.m[5] = 1.0f;
    p.m[10] = 101.0f / 100.0f;
    p.m[11] = 1.0f;
    p.m[14] = -101.0f / 100.0f;
    CFrustum f;
    f.SetFromMatrix(p, false);
    return f;
}

// The same actor is culled again after each change of the viewport mask, because a bit is only
// updated by the next cull for that viewport.
TEST(SceneVisibility, AViewportOutsideTheMaskSeesNothingAndActorsLoseItsBit)
{
    CGSceneVisibility visibility;
    visibility.Init(2, 64, 0);
    const CFrustum frustum = ForwardFrustum();
    auto light = MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 20.0f}, 2.0f);
    light->instance.flags |= kLightInstanceVisible;
    const CSphere ahead{{0.0f, 0.0f, 30.0f}, 1.0f};
    visibility.CullActor(1, frustum, ahead, &light->instance, 1, Identity44());
    // The mask is 1 << viewport, so viewport 1 shows as 2.
    EXPECT_EQ(visibility.GetViewportVisibleMask(), 2u);
    EXPECT_TRUE(visibility.IsInFrustum(1, 0));

    // Mask 1 admits viewport 0 only. The sphere is still ahead, so the cleared bit comes from the
    // mask and not from the frustum.
    visibility.SetViewportMask(1);
    visibility.CullActor(1, frustum, ahead, &light->instance, 1, Identity44());
    EXPECT_EQ(visibility.GetViewportVisibleMask(), 0u);
    EXPECT_FALSE(visibility.IsInFrustum(1, 0));

    // Both viewports are admitted again, so viewport 0 gets no bit purely because the sphere at z
    // = -30 is behind the near plane. Viewport 1 is not culled again and its bit stays clear,
    // which keeps the whole mask at 0.
    visibility.SetViewportMask(3);
    const CSphere behind{{0.0f, 0.0f, -30.0f}, 1.0f};
    visibility.CullActor(0, frustum, behind, &light->instance, 1, Identity44());
    EXPECT_EQ(visibility.GetViewportVisibleMask(), 0u);
}

// Eight threads update their own bits of one shared mask. An update that read the word and wrote
// it back without synchronisation could drop a neighbour's bit.
TEST(SceneVisibility, ParallelViewportsKeepEachOthersBits)
{
    CGSceneVisibility visibility;
    visibility.Init(8, 32, 0);
    const CFrustum frustum = ForwardFrustum();
    const CSphere ahead{{0.0f, 0.0f, 30.0f}, 1.0f};
    const CSphere behind{{0.0f, 0.0f, -30.0f}, 1.0f};
    std::vector<std::thread> threads;
    // The viewport index is captured by value because the loop variable changes while the threads
    // run.
    for (u32 v = 0; v < 8; ++v)
        threads.emplace_back(
            [&, v]
            {
                // Alternating the spheres makes each thread set and clear its bit over and over,
                // which gives the threads many chances to collide.
                for (u32 i = 0; i < 500; ++i)
                    visibility.CullActor(v, frustum, (v + i) % 2 == 0 ? ahead : behind, nullptr, 0, Identity44());
                // This last call fixes the end state whatever the interleaving. In the loop's
                // final pass, i = 499, the odd viewports saw the sphere ahead, so every bit flips
                // once more and the even viewports 0, 2, 4 and 6 remain, giving 0b01010101.
                visibility.CullActor(v, frustum, v % 2 == 0 ? ahead : behind, nullptr, 0, Identity44());
            });
    // The mask is final only once all the threads have joined.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(visibility.GetViewportVisibleMask(), 0b01010101u);
}

// Each light is queried by its instance together with its index in the culled array, so the two
// must agree.
TEST(SceneVisibility, LightsNeedPotentialAndFrustumBitsAndColour)
{
    CGSceneVisibility visibility;
    visibility.Init(2, 64, 10);
    const CFrustum frustum = ForwardFrustum();
    auto lights = std::vector<std::unique_ptr<STestLight>>{};
    lights.push_back(MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, 20.0f}, 2.0f));
    lights.push_back(MakeTestLight(0x20, kLightPoint, {0.0f, 0.0f, -20.0f}, 2.0f));
    lights.push_back(MakeTestLight(0x20, kLightDirectional, {0.0f, 0.0f, -20.0f}, 2.0f));
    // A spot behind the camera pointing away: its sphere is out of view.
    lights.push_back(MakeTestLight(0x20, kLightSpot, {0.0f, 0.0f, -5.0f}, 3.0f, {0.0f, 0.0f, -1.0f}));
    // The scene keeps its lights in one array: four instances over the records.
    visibility.ComputeLevelVisibility(0);
    std::unique_ptr<CGLightInstance[]> array(new CGLightInstance[4]);
    for (u32 i = 0; i < 4; ++i)
    {
        // The instance refers to record bytes owned by the lights vector, so that vector has to
        // outlive the attachment. It also means later writes to the record are seen through the
        // instance.
        array[i].Attach(lights[i]->record.data());
        array[i].flags |= kLightInstanceVisible;
    }
    visibility.CullLights(0, frustum, array.get(), 4, Identity44());
    EXPECT_EQ(visibility.LightViewportMask(array[0], 0), 1u);
    EXPECT_EQ(visibility.LightViewportMask(array[1], 1), 0u) << "behind the camera";
    EXPECT_EQ(visibility.LightViewportMask(array[2], 2), 1u) << "directional lights are always in view";
    EXPECT_EQ(visibility.LightViewportMask(array[3], 3), 0u);
    // The colour is zeroed after the cull and no new cull follows, so the query must read the
    // colour from the record each time it is asked.
    WriteAt<f32>(lights[0]->record.data(), kLightColour, 0.0f);
    WriteAt<f32>(lights[0]->record.data(), kLightColour + 4, 0.0f);
    WriteAt<f32>(lights[0]->record.data(), kLightColour + 8, 0.0f);
    EXPECT_EQ(visibility.LightViewportMask(array[0], 0), 0u) << "a black light lights nothing";
    // Viewport 0 is now outside the mask and viewport 1 was never culled, so even the directional
    // light has no viewport left.
    visibility.SetViewportMask(2);
    EXPECT_EQ(visibility.LightViewportMask(array[2], 2), 0u);
    for (u32 i = 0; i < 4; ++i)
        array[i].Detach();
}

// The return value tells whether a volume lookup is still needed. With false the answer is known
// at once, the active viewports; with true the mask starts at 0.
TEST(SceneVisibility, AnActorWithoutDrawDataSetsIsInEveryViewport)
{
    CGSceneVisibility visibility;
    EXPECT_FALSE(visibility.ResolveActorViewports(false));
    EXPECT_EQ(visibility.GetViewportVisibility(), ActiveViewportMask());
    EXPECT_TRUE(visibility.ResolveActorViewports(true));
    EXPECT_EQ(visibility.GetViewportVisibility(), 0u);
}

TEST(LightFrame, FadesEndAtFullStrength)
{
    struct SCase
    {
        f32 fade, speed, dt, expected, expectedSpeed;
        bool fading;
    };
    // Each step adds speed * dt: 0.2 - 0.5 and 0.9 + 0.5 both leave the range 0 to 1, so the fade
    // ends at 1 with speed 0. The steps 0.2 + 0.5 = 0.7 and 0.8 - 0.5 = 0.3 stay inside and keep
    // fading.
    const SCase cases[] = {
        {0.2f, -1.0f, 0.5f, 1.0f, 0.0f, false}, // ran out downwards
        {0.9f, 1.0f, 0.5f, 1.0f, 0.0f, false},  // ran past 1 upwards
        {0.2f, 1.0f, 0.5f, 0.7f, 1.0f, true},
        {0.8f, -1.0f, 0.5f, 0.3f, -1.0f, true},
    };
    for (const SCase& c : cases)
    {
        f32 fade = c.fade;
        f32 speed = c.speed;
        bool fading = true;
        EXPECT_NEAR(StepLightFade(&fade, &speed, &fading, c.dt), c.expected, 1e-6f);
        EXPECT_EQ(speed, c.expectedSpeed);
        EXPECT_EQ(fading, c.fading);
    }
}

TEST(LightFrame, SpotShadowFadeAndSegments)
{
    // Halfway between near 10 and far 20 the fade is (20 - 15)/10 = 0.5.
    EXPECT_NEAR(SpotShadowFade(15.0f, 10.0f, 20.0f), 0.5f, 1e-6f);
    EXPECT_EQ(SpotShadowFade(5.0f, 10.0f, 20.0f), 1.0f);
    EXPECT_EQ(SpotShadowFade(9.99f, 10.0f, 10.0f), 1.0f) << "equal distances switch at near";
    // With near equal to far the ramp would be 0/0, so the distance is compared instead, and near
    // itself already counts as faded out.
    EXPECT_EQ(SpotShadowFade(10.0f, 10.0f, 10.0f), 0.0f);
    EXPECT_FALSE(std::isnan(SpotShadowFade(10.0f, 10.0f, 10.0f)));

    CVector3 start;
    CVector3 end;
    // The segment starts 2 along the direction from the position, at z = 3 + 2 = 5. In this mode
    // the end is only nudged by 0.0001 in y, so the segment keeps a length above zero. The
    // tolerance allows for float rounding near 2.
    LightFadeSegment(true, 1, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 1.0f}, 2.0f, 8.0f, &start, &end);
    EXPECT_EQ(start.z, 5.0f);
    EXPECT_EQ(end.z, 5.0f);
    EXPECT_NEAR(end.y - start.y, 0.0001f, 3e-7f);
    // The end lies half the span past the start: 5 + 8/2 = 9.
    LightFadeSegment(true, 0, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 1.0f}, 2.0f, 8.0f, &start, &end);
    EXPECT_EQ(end.z, 9.0f) << "the span's middle";
    LightFadeSegment(true, 0, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 1.0f}, 2.0f, -4.0f, &start, &end);
    EXPECT_EQ(end.z, 5.0f) << "a negative span is empty";
}

// A capsule list holds 128 entries per viewport. A full list refuses further capsules but leaves
// the other viewport's list open, and ResetFrame makes room again.
TEST(LightFrame, The129thCapsuleIsDropped)
{
    CGLightingManager manager;
    manager.Resize(2, 64, 64);
    SGAOCapsule capsule{};
    for (u32 i = 0; i < 128; ++i)
        ASSERT_TRUE(manager.AddCapsule(capsule, 1));
    EXPECT_FALSE(manager.AddCapsule(capsule, 1));
    EXPECT_TRUE(manager.IsCapsuleListFull(1));
    EXPECT_TRUE(manager.AddCapsule(capsule, 0));
    manager.ResetFrame();
    EXPECT_FALSE(manager.IsCapsuleListFull(1));
}

// A capsule record: end points, base radius, radius factor, attachment index and scene-set mask.
std::vector<u8> Capsule(CVector3 a, CVector3 b, f32 radius, u32 attachment = ~0u, u64 setWord = 0, u64 match = 0)
{
    // Bytes not written below stay zero. A match count of zero here means that no set limits the
    // capsule, unlike in SceneSetMatch, where a count of zero matches nothing.
    std::vector<u8> r(kSceneCapsuleBytes, 0);
    WriteAt<f32>(r.data(), 0, a.x);
    WriteAt<f32>(r.data(), 4, a.y);
    WriteAt<f32>(r.data(), 8, a.z);
    WriteAt<f32>(r.data(), 12, radius);
    WriteAt<f32>(r.data(), 16, b.x);
    WriteAt<f32>(r.data(), 20, b.y);
    WriteAt<f32>(r.data(), 24, b.z);
    WriteAt<f32>(r.data(), 32, 1.0f / 24.0f); // the frustum test then uses the radius itself
    WriteAt<u32>(r.data(), 44, attachment);
    // A marker value that the test later expects unchanged in the capsule handed to the manager.
    WriteAt<u32>(r.data(), 60, 0xC0DEu);
    WriteAt<u64>(r.data(), 64, setWord);
    WriteAt<u64>(r.data(), 96, match);
    return r;
}

TEST(AOCapsules, ViewportsSetsAttachmentsAndTheFrustumChooseTheCapsules)
{
    CGLightingManager manager;
    manager.Resize(2, 64, 64);
    const CFrustum frustum = ForwardFrustum();
    SGSceneSetMask masks[2] = {};
    // Viewport 1 holds set bit 2 and viewport 0 holds none, so the fifth record can pass in
    // viewport 1 only, and the sixth, with bits 0 and 1, in neither.
    masks[1].words[0] = 0b100;
    CTransform lift;
    lift.translation = {0.0f, 0.0f, 40.0f};
    lift.scale = 2.0f;
    std::vector<u8> records;
    for (const std::vector<u8>& r :
         {Capsule({0, 0, 10}, {0, 1, 10}, 0.5f),                    // ahead
          Capsule({0, 0, -10}, {0, 1, -10}, 0.5f),                  // behind: culled
          Capsule({0, 0, -10}, {0, 1, -10}, 0.5f, 0),               // behind, but attachment 0 moves it ahead
          Capsule({0, 0, 10}, {0, 1, 10}, 0.5f, 7),                 // attachment past the transforms: kept as is
          Capsule({0, 0, 10}, {0, 1, 10}, 0.5f, ~0u, 0b100, 1),     // in viewport 1's set only
          Capsule({0, 0, 10}, {0, 1, 10}, 0.5f, ~0u, 0b011, 1)})    // in no viewport's set
        records.insert(records.end(), r.begin(), r.end());
    SGCapsuleView view;
    view.world = Identity44();
    view.frustum = &frustum;
    view.setMasks = masks;
    view.setMaskCount = 2;
    view.attachments = &lift;
    view.attachmentCount = 1;
    view.viewport = 1;
    // The first, third, fourth and fifth records pass. Accepted capsules are packed in record
    // order, so the attached third record ends up at index 1.
    EXPECT_EQ(RenderAOCapsules(records.data(), 6, view, &manager), 4u);
    const SLightingViewLists& lists = manager.GetLists(1);
    ASSERT_EQ(lists.capsuleCount, 4u);
    EXPECT_NEAR(lists.capsules[1].a.z, 20.0f, 1e-5f) << "(−10 · 2) + 40";
    EXPECT_NEAR(lists.capsules[1].radius, 1.0f, 1e-6f) << "scaled by the attachment";
    EXPECT_EQ(lists.capsules[0].word, 0xC0DEu);
    view.viewport = 0;
    EXPECT_EQ(RenderAOCapsules(records.data(), 6, view, &manager), 3u) << "the set-limited one is not in viewport 0";
    // Mask 2 admits viewport 1 only, so nothing is handed out for viewport 0, whatever its frustum
    // and sets would allow.
    view.viewportMask = 2;
    EXPECT_EQ(RenderAOCapsules(records.data(), 6, view, &manager), 0u) << "viewport 0 is not the scene's";
}

TEST(AOCapsules, HandingStopsAtTheViewportsHundredTwentyEighth)
{
    CGLightingManager manager;
    manager.Resize(1, 64, 64);
    const CFrustum frustum = ForwardFrustum();
    std::vector<u8> records;
    for (u32 i = 0; i < 130; ++i)
    {
        const std::vector<u8> r = Capsule({0, 0, 10}, {0, 1, 10}, 0.5f);
        records.insert(records.end(), r.begin(), r.end());
    }
    SGCapsuleView view;
    view.world = Identity44();
    view.frustum = &frustum;
    // All 130 records pass the culling, and the return value counts only those the manager
    // accepted.
    EXPECT_EQ(RenderAOCapsules(records.data(), 130, view, &manager), 128u);
    EXPECT_EQ(manager.GetLists(0).capsuleCount, 128u);
}

TEST(ActorCulling, EachViewportsBitFollowsTheSphereAndTheScenesViewportMask)
{
    CGScene actor;
    actor.SetActor(true);
    actor.SetLocalBounds(CSphere{{0.0f, 0.0f, 10.0f}, 1.0f});
    // The identity transform leaves the sphere at z = 10 in world space.
    actor.SetTransform(CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}, true);
    actor.CullActor(0, ViewDown(false));
    actor.CullActor(1, ViewDown(true));
    actor.CullActor(2, ViewDown(false));
    EXPECT_EQ(actor.GetViewportVisibleMask(), 0x5u) << "viewport 1 looks away";
    // Outside the scene's viewport mask a viewport sees nothing and the bit goes.
    actor.SetViewportMask(~0x4u);
    actor.CullActor(2, ViewDown(false));
    EXPECT_EQ(actor.GetViewportVisibleMask(), 0x1u);
    // Viewports past 32 name no bit.
    actor.CullActor(40, ViewDown(false));
    EXPECT_EQ(actor.GetViewportVisibleMask(), 0x1u);
    // Hidden everywhere, an actor submits no main draw (and nothing breaks without a queue).
    actor.CullActor(0, ViewDown(true));
    EXPECT_EQ(actor.GetViewportVisibleMask(), 0u);
    actor.RenderMainActor(SGMeshQueueContext{});
}

TEST(ActorCulling, AnActorWithoutMeshesIsInEveryViewportOfTheLayout)
{
    // The layout is global state, so it is saved here and restored at the end to keep other tests
    // independent of this one.
    const u32 layout = GetViewportLayout();
    SetViewportLayout(8);
    CGScene actor;
    actor.SetActor(true);
    EXPECT_FALSE(actor.ResolveActorViewports()) << "no volume lookup is needed";
    EXPECT_EQ(actor.GetViewportVisibility(), 0xFu);
    SetViewportLayout(layout);
}

TEST(ActorCulling, AShadowOfAnActorWithoutShadowsMarksNothing)
{
    CGScene actor;
    actor.SetCastsShadows(false);
    CGLightInstance light;
    light.shadowSlot = 0;
    // The whole flag word is compared afterwards, so a change to any bit fails the test.
    const u32 flags = light.flags;
    actor.RenderActorShadow(SGMeshQueueContext{}, CVector3{0.0f, 0.0f, 0.0f}, &light);
    EXPECT_EQ(light.flags, flags);
}
} // namespace
