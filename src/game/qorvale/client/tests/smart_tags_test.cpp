/*
 * Draws name tags and off-screen markers for a made-up row of players and checks the tag state and
 * the recorded canvas calls. The fixture joins a parsed configuration, a fake world and a view;
 * each call of Frames passes them to one tag set, which keeps its tags from frame to frame, so the
 * results depend on how many frames ran and on the frame time of 0.05. Tests steer a case by
 * changing the world's sets and maps or the view between frames. The box, circle, marker placement
 * and separation steps are also called directly with hand-made numbers.
 */
#include "game/qorvale/client/smart_tags.h"

#include "game/qorvale/client/tests/hud_recording_canvas.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace NZyrEngine
{
namespace
{
// At the fixture's frame time of 0.05 a fade of 0.5 takes ten frames; the tests' frame counts rest
// on this. The clamp offsets of 10 are the margins that the clamp test expects.
constexpr const char* kTagConfig = R"({
  "smarttags": {"fadetime": 0.5, "small_transit": 0.25, "small_tag_dist": 1000.0, "recover_time": 0.3,
                "abs_offset": [0.0, -40.0], "abs_offset_sm": [0.0, -30.0], "rel_offset": [0.0, 0.0],
                "logical_box": [0.0, 0.0], "clamp_offset": [10.0, 10.0, 10.0, 10.0]},
  "awaremarkers": {"near_dist": 10.0, "far_dist": 50.0, "min_scale": 0.5, "max_scale": 1.0, "min_alpha": 0.5,
                   "max_alpha": 1.0, "fade_time": 0.2, "icon_radius": 20.0, "icon_offset": 5.0,
                   "edge_offset": [40.0, 30.0, 40.0, 30.0], "pointer_offset": 2.0, "pointer_length": 8.0,
                   "pointer_angle": 30.0, "shadow_offset": 1.0, "shadow_alpha": 0.5}
})";

// A failed parse or cache build is reported but does not stop the test, and the document is still
// returned. The caller must keep the pointer alive for as long as a view refers to the document.
std::unique_ptr<CJson> Config(const char* text)
{
    auto json = std::make_unique<CJson>();
    EXPECT_EQ(json->ParseText(text, std::strlen(text)), kOk);
    EXPECT_EQ(json->BuildCache(), kOk);
    return json;
}

// Entities 100 + slot stand in a row in front of the camera, their heads projected at (200 + 150 slot, 300).
class CFakeTagWorld : public IQorTagWorld
{
public:
    // The keys differ: hidden, visibility and heads go by entity id, cloaked by player slot, so
    // cloaking slot 2 concerns entity 102.
    std::set<u64> hidden;
    std::set<u64> cloaked;
    std::map<u64, u32> visibility;
    std::map<u64, std::pair<f32, f32>> heads;

    // The range reaches past the eight players so that extra targets such as 110 or 150 can be
    // tagged too.
    bool IsTaggable(u64 id) const override { return id >= 100 && id < 200 && hidden.count(id) == 0; }
    bool IsCloaked(u64 slot) const override { return cloaked.count(slot) != 0; }
    bool Probe(u64 id, SQorTagProbe* out) const override
    {
        // The place in the row gives the defaults: entity 103 has i = 3, its body at depth 23 and
        // its head at (650, 300). Higher ids are therefore farther away. An entry in heads or
        // visibility replaces the default for that id alone.
        const f32 i = static_cast<f32>(id - 100);
        out->bodyCentre[0] = i;
        out->bodyCentre[2] = 20.0f + i;
        out->headProjected = true;
        const auto head = heads.find(id);
        out->head[0] = head != heads.end() ? head->second.first : 200.0f + 150.0f * i;
        out->head[1] = head != heads.end() ? head->second.second : 300.0f;
        out->bodyProjected = false;
        const auto seen = visibility.find(id);
        out->visibility = seen != visibility.end() ? seen->second : SQorTagProbe::kOnScreen;
        out->motion[2] = 1.0f;
        return true;
    }
};

class CSmartTagTest : public ::testing::Test
{
protected:
    CSmartTagTest()
    {
        // The view holds plain pointers to the fixture's world and configuration, so a test that
        // swaps the configuration must also set view.config.
        view.world = &world;
        view.config = config.get();
        view.frameTime = 0.05f;
        view.localSlot = 0;
        view.localTeam = 0;
        view.sideAxis[0] = 1.0f;
        view.upAxis[1] = 1.0f;
        view.forwardAxis[2] = 1.0f;
        for (u64 i = 0; i < 8; ++i)
        {
            // Teams alternate, so with the local player in slot 0 of team 0 the odd slots are
            // opponents and the even ones team mates.
            HudFormat(view.players[i].name, "P%llu", static_cast<unsigned long long>(i));
            view.players[i].team = static_cast<i64>(i % 2);
            view.players[i].colour = 0xFF0000FFu;
            ids[i] = 100 + i;
        }
    }

    void Frames(i32 n)
    {
        for (i32 i = 0; i < n; ++i)
        {
            // Cleared before every draw, so that after the loop the canvas holds the calls of the
            // last frame only and counts do not add up over frames.
            canvas.calls.clear();
            set.Draw(canvas, view, ids);
        }
    }

    std::unique_ptr<CJson> config = Config(kTagConfig);
    CFakeTagWorld world;
    SQorTagView view;
    u64 ids[8];
    SQorSmartTagSet set;
    CRecordingHudCanvas canvas;
};

TEST_F(CSmartTagTest, FadeTimeBelowOneHundredthCreatesAndAgesNothing)
{
    // Eight ids are passed in and the viewer's own is left out, hence seven tags.
    Frames(3);
    const u32 live = set.tags.Count();
    EXPECT_EQ(live, 7u);
    const auto zero = Config(R"({"smarttags": {"fadetime": 0.005}})");
    view.config = zero.get();
    const f32 fade = set.tags.Find(101)->fade;
    // Thirty frames are 1.5 seconds, three times the former fade time, so a tag that still aged
    // would show it clearly.
    Frames(30);
    EXPECT_EQ(set.tags.Count(), live);
    EXPECT_FLOAT_EQ(set.tags.Find(101)->fade, fade);
    // An empty set under the same configuration shows the other half: no tag is created either.
    SQorSmartTagSet fresh;
    fresh.Draw(canvas, view, ids);
    EXPECT_EQ(fresh.tags.Count(), 0u);
}

// The settings are kept while the configuration stays cached; a change made between frames (the cache dropped,
// a value written, the cache built again) is read on the very next frame, also when it is changed back.
TEST_F(CSmartTagTest, ASettingsChangeIsSeenOnTheNextFrame)
{
    Frames(3);
    const f32 fade = set.tags.Find(101)->fade;
    EXPECT_NEAR(fade, 0.15f, 1e-5f);
    // An ASSERT inside the lambda leaves only the lambda; the test body goes on after a failure
    // there.
    const auto setFadeTime = [&](f32 value)
    {
        config->DropCache();
        ASSERT_EQ(config->SetFloat("smarttags|fadetime", value), kOk);
        ASSERT_EQ(config->BuildCache(), kOk);
    };
    setFadeTime(0.005f);
    Frames(1);
    EXPECT_FLOAT_EQ(set.tags.Find(101)->fade, fade) << "a fade time below 0.01 ages nothing";
    setFadeTime(0.5f);
    Frames(1);
    EXPECT_NEAR(set.tags.Find(101)->fade, fade + 0.05f, 1e-5f);
    // Another document in the same place (a new cached state) is read too.
    config = Config(R"({"smarttags": {"fadetime": 0.005}})");
    // The assignment above destroyed the old document, so the view must be pointed at the new one
    // before the next draw.
    view.config = config.get();
    Frames(1);
    EXPECT_NEAR(set.tags.Find(101)->fade, fade + 0.05f, 1e-5f);
}

TEST_F(CSmartTagTest, OwnSlotNeverTaggedAndTeamFlagsChooseTheRest)
{
    Frames(1);
    EXPECT_EQ(set.tags.Find(100), nullptr);
    EXPECT_NE(set.tags.Find(101), nullptr);
    // Each choice of flags gets a new set, because tags made under the earlier flags would still
    // be there, fading out.
    view.flags = SQorTagView::kTagOpponents;
    view.extraTargetCount = 1;
    view.extraTargets[0].id = 150;
    // By its id alone the head of 150 would be at x = 200 + 150 * 50 = 7700, so it is given a
    // place by hand.
    world.heads[150] = {640.0f, 200.0f};
    SQorSmartTagSet opponents;
    opponents.Draw(canvas, view, ids);
    for (u64 slot = 1; slot < 8; ++slot)
        EXPECT_EQ(opponents.tags.Find(100 + slot) != nullptr, slot % 2 == 1) << slot;
    view.flags = 0;
    SQorSmartTagSet none;
    none.Draw(canvas, view, ids);
    EXPECT_EQ(none.tags.Count(), 1u);
    ASSERT_NE(none.tags.Find(150), nullptr);
    // An extra target belongs to no player; the first one carries slot -1.
    EXPECT_EQ(none.tags.Find(150)->slot, ~0ll);
}

TEST_F(CSmartTagTest, HiddenCloakedAndOccludedTagsFadeOutOverFadeTime)
{
    // Twenty frames add up to 1.0, yet the fade stops at the fade time of 0.5.
    Frames(20);
    EXPECT_NEAR(set.tags.Find(103)->fade, 0.5f, 1e-4f);
    world.hidden.insert(101);
    world.cloaked.insert(2);
    world.visibility[103] = SQorTagProbe::kOnScreen | SQorTagProbe::kOccluded;
    // Five frames take 5 * 0.05 = 0.25 off the full 0.5, at the same rate for the three reasons to
    // fade.
    Frames(5);
    for (u64 id : {101u, 102u, 103u})
        EXPECT_NEAR(set.tags.Find(id)->fade, 0.25f, 1e-4f) << id;
    // The occluded tag still follows its head.
    world.heads[103] = {640.0f, 100.0f};
    Frames(1);
    EXPECT_FLOAT_EQ(set.tags.Find(103)->head[1], 100.0f);
    // One frame brought the fade to 0.2 and these five use up the rest; a tag that has run out
    // leaves the set, while 104, which stayed visible, is kept.
    Frames(5);
    EXPECT_EQ(set.tags.Find(101), nullptr);
    EXPECT_EQ(set.tags.Find(102), nullptr);
    EXPECT_EQ(set.tags.Find(103), nullptr);
    EXPECT_NE(set.tags.Find(104), nullptr);
}

TEST_F(CSmartTagTest, BoxOverlapPushesHalfAlongTheLeastAxis)
{
    // B is a 10 by 10 box at (bx, by) and A one at the origin; sx and sy are the move expected for
    // A. For (1, 6) the boxes share 9 in x and 4 in y, so y is the lesser and A moves by -2,
    // leaving the other half to B.
    const struct
    {
        f32 bx;
        f32 by;
        bool overlap;
        f32 sx;
        f32 sy;
    } cases[] = {
        {10.0f, 0.0f, false, 0.0f, 0.0f}, // touching edges do not overlap
        {8.0f, 1.0f, true, -1.0f, 0.0f},  // B to the right by 8 of 10: A moves left by half the overlap
        {-8.0f, 1.0f, true, 1.0f, 0.0f},  {1.0f, 6.0f, true, 0.0f, -2.0f}, {1.0f, -6.0f, true, 0.0f, 2.0f},
    };
    for (const auto& c : cases)
    {
        const f32 aLo[2] = {0.0f, 0.0f};
        const f32 aHi[2] = {10.0f, 10.0f};
        const f32 bLo[2] = {c.bx, c.by};
        const f32 bHi[2] = {c.bx + 10.0f, c.by + 10.0f};
        f32 s[2] = {};
        EXPECT_EQ(BoxOverlap(aLo, aHi, bLo, bHi, s), c.overlap) << c.bx << " " << c.by;
        if (c.overlap)
        {
            EXPECT_FLOAT_EQ(s[0], c.sx);
            EXPECT_FLOAT_EQ(s[1], c.sy);
        }
    }
    // A circle centre inside the box leaves by the nearest edge; one outside pushes along its direction.
    const f32 lo[2] = {0.0f, 0.0f};
    const f32 hi[2] = {100.0f, 20.0f};
    f32 push[2];
    // The push is the box's move, not the circle's. The centre is 5 below the edge at 0, so the
    // box moves 5 + 3 = 8 to clear the radius as well.
    ASSERT_TRUE(BoxCircleOverlap(lo, hi, {50.0f, 5.0f}, 3.0f, push));
    EXPECT_FLOAT_EQ(push[0], 0.0f);
    EXPECT_NEAR(push[1], 8.0f, 1e-5f);
    // The centre is 2 outside the edge at 20 and the radius is 3, so they overlap by 1 and the box
    // backs off by that.
    ASSERT_TRUE(BoxCircleOverlap(lo, hi, {50.0f, 22.0f}, 3.0f, push));
    EXPECT_NEAR(push[1], -1.0f, 1e-5f);
    EXPECT_FALSE(BoxCircleOverlap(lo, hi, {50.0f, 30.0f}, 3.0f, push));
}

TEST_F(CSmartTagTest, OverlappingTagsPartAndStayInsideTheClamp)
{
    // Two players whose heads project to nearly the same point.
    for (u64 slot = 3; slot < 8; ++slot)
        world.hidden.insert(100 + slot);
    world.heads[101] = {400.0f, 300.0f};
    world.heads[102] = {405.0f, 302.0f};
    Frames(5);
    // Time is stopped for one more draw, so that the positions compared below come from a frame
    // that adds no time.
    view.frameTime = 0.0f;
    Frames(1);
    const SQorSmartTag& a = *set.tags.Find(101);
    const SQorSmartTag& b = *set.tags.Find(102);
    // New tags are small (32 x 42): after three rounds the boxes no longer overlap.
    f32 aLo[2], aHi[2], bLo[2], bHi[2], s[2];
    for (i32 k = 0; k < 2; ++k)
    {
        aLo[k] = a.draw[k] - a.half[k];
        aHi[k] = a.draw[k] + a.half[k];
        bLo[k] = b.draw[k] - b.half[k];
        bHi[k] = b.draw[k] + b.half[k];
    }
    EXPECT_FALSE(BoxOverlap(aLo, aHi, bLo, bHi, s));
    // A frame time of 0: the separation moves the spring offset, not its velocity.
    SQorSmartTag* pushed = set.tags.Find(101);
    // Known values replace the tag's state: separation has moved it from 10 to 13 in x. The shift
    // of 3 must go to the offset, since turning it into a velocity would divide by a frame time of
    // 0; the finite check on the other axis guards against the same division.
    pushed->springVelocity[0] = 2.0f;
    pushed->springOffset[0] = 0.0f;
    pushed->drawBefore[0] = 10.0f;
    pushed->draw[0] = 13.0f;
    set.AbsorbSeparation(view);
    EXPECT_FLOAT_EQ(pushed->springVelocity[0], 2.0f);
    EXPECT_FLOAT_EQ(pushed->springOffset[0], 3.0f);
    EXPECT_TRUE(std::isfinite(pushed->springVelocity[1]));
    // A head at the top-left corner: the tag stops at the clamp margins.
    world.heads[101] = {-50.0f, -50.0f};
    view.frameTime = 0.05f;
    Frames(1);
    // The margin applies to the box's edge, not its centre, hence the half size; the small
    // tolerance allows for rounding.
    EXPECT_GE(set.tags.Find(101)->draw[0] - set.tags.Find(101)->half[0], 10.0f - 1e-3f);
    EXPECT_GE(set.tags.Find(101)->draw[1] - set.tags.Find(101)->half[1], 10.0f - 1e-3f);
}

TEST_F(CSmartTagTest, MarkerBehindTheCameraSitsAtTopOrBottomCentre)
{
    SQorAwareMarker marker;
    const f32 hw = 640.0f;
    const f32 hh = 360.0f;
    const f32 R = 25.0f;
    const f32 edge[4] = {40.0f, 30.0f, 40.0f, 30.0f};
    f32 at[2];
    // Positions are measured from the screen centre. With screenX left at its default only the
    // sign of screenY picks the side: 360 - 40 - 25 = 295, or -295 for the other.
    marker.screenY = 5.0f;
    SQorSmartTagSet::PlaceMarker(edge, marker, R, hw, hh, at);
    EXPECT_FLOAT_EQ(at[0], 0.0f);
    EXPECT_FLOAT_EQ(at[1], hh - 40.0f - R);
    marker.screenY = -5.0f;
    SQorSmartTagSet::PlaceMarker(edge, marker, R, hw, hh, at);
    EXPECT_FLOAT_EQ(at[1], 40.0f - hh + R);
    // To the side: on the right edge, at the height of the line through the centre.
    marker.screenX = 10.0f;
    marker.screenY = 1.0f;
    SQorSmartTagSet::PlaceMarker(edge, marker, R, hw, hh, at);
    // The x limit is 640 - 30 - 25 = 585; the direction (10, 1) then gives a height of 58.5.
    EXPECT_FLOAT_EQ(at[0], hw - 30.0f - R);
    EXPECT_NEAR(at[1], (hw - 30.0f - R) / 10.0f, 1e-3f);
}

TEST_F(CSmartTagTest, OffScreenPlayersGetMarkersWithPointers)
{
    world.visibility[103] = 0;
    Frames(4);
    ASSERT_NE(set.markers.Find(103), nullptr);
    EXPECT_EQ(set.markers.Find(102), nullptr);
    // Seven triangles come from the tags and two from the marker's pointer, as the count without a
    // pointer shows below.
    EXPECT_EQ(canvas.Find("triangle").size(), 7u + 2u);
    EXPECT_TRUE(canvas.Has("cell 14 6 "));
    // A pointer half angle of 90 degrees has no corners: the icon stays, the pointer goes.
    const auto wide = Config(R"({"smarttags": {"fadetime": 0.5},
                                  "awaremarkers": {"pointer_angle": 90.0, "icon_radius": 20.0, "max_alpha": 1.0}})");
    view.config = wide.get();
    Frames(1);
    EXPECT_EQ(canvas.Find("triangle").size(), 7u);
    EXPECT_TRUE(canvas.Has("cell 14 6 "));
    // Back on screen: no refresh, the marker fades away.
    world.visibility[103] = SQorTagProbe::kOnScreen;
    Frames(20);
    EXPECT_EQ(set.markers.Find(103), nullptr);
}

TEST_F(CSmartTagTest, PlatformBadgeAndPips)
{
    // Leaves entity 101 as the only tag, so that the rectangle counts below belong to one player.
    for (u64 slot = 2; slot < 8; ++slot)
        world.hidden.insert(100 + slot);
    view.flags |= SQorTagView::kHealthPips;
    const struct
    {
        i64 platform;
        u64 badgeBoxes;
        const char* text;
    } cases[] = {{0, 0, nullptr}, {1, 1, "text PC"}, {3, 1, "text XB1"}, {4, 1, nullptr}};
    for (const auto& c : cases)
    {
        view.players[1].platform = c.platform;
        view.players[1].pipKind = 4;
        view.players[1].health = 0.5f;
        // Twelve frames are 0.6 seconds, enough for the first case's tag to fade in fully before
        // its calls are counted.
        Frames(12);
        // Plate, 3 pip backgrounds, 2 pip fills (0.5 of 3 segments) and the badge box.
        EXPECT_EQ(canvas.Find("rect").size(), 1u + 3u + 2u + c.badgeBoxes) << c.platform;
        // Platform 4 gets a badge box but none of these three texts, platform 0 neither.
        EXPECT_EQ(canvas.Has("text PC") || canvas.Has("text PS4") || canvas.Has("text XB1"), c.text != nullptr);
        if (c.text != nullptr)
        {
            EXPECT_TRUE(canvas.Has(c.text));
        }
    }
}

TEST_F(CSmartTagTest, OnlyTheSixteenNearestAreDrawn)
{
    // Eight extra targets and seven players make 15 live tags, one short of the limit.
    view.extraTargetCount = 8;
    for (u32 j = 0; j < 8; ++j)
    {
        view.extraTargets[j].id = 110 + j;
        world.heads[110 + j] = {100.0f + 50.0f * static_cast<f32>(j), 360.0f};
    }
    Frames(1);
    // A tag of a departed target still fading while others are live.
    for (u64 id = 120; id < 123; ++id)
    {
        // Three tags put in by hand bring the set to 18. Their distances of 1120 and more lie far
        // beyond the live ones, which stand within about 45 units.
        SQorSmartTag* tag = set.tags.FindOrAdd(id);
        tag->id = id;
        tag->slot = ~7ll;
        tag->fade = 0.4f;
        tag->distance = 1000.0f + static_cast<f32>(id);
    }
    ASSERT_EQ(set.tags.Count(), 18u);
    // DrawTags is called directly here, so the calls of the last frame must be cleared by hand or
    // its circles would be counted too.
    canvas.calls.clear();
    set.DrawTags(canvas, view, 1280.0f, 720.0f);
    EXPECT_EQ(canvas.Find("circle").size(), 16u);
}
} // namespace
} // namespace NZyrEngine
