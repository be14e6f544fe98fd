/*
 * Draws name tags above targets' heads and markers near the viewport edge for targets that are off
 * screen. Draw runs the whole frame: it reads settings, gathers candidates, refreshes the two maps
 * of records, places the tags, pushes them apart and paints them. The maps outlive the frame, so a
 * target that drops out of sight fades instead of vanishing. Placement hands on through the tag
 * itself: LayoutTags stores the wished spot in draw and drawBefore, SeparateTags moves draw, and
 * AbsorbSeparation turns the difference into spring motion for the next frame. These three must
 * therefore run in that order.
 */
#include "game/qorvale/client/smart_tags.h"

#include "json/json.h"
#include "numerics/vector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTiny = 1.1920929e-7f;       // 2^-23
constexpr f32 kSmallValue = 4.7683716e-7f; // 2^-21

f32 Dot(const f32 (&a)[3], const f32 (&b)[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// draw is the centre of the tag and half its half extents, so a box made here goes stale as soon
// as draw changes.
void Box(const SQorSmartTag& tag, f32 (&lo)[2], f32 (&hi)[2])
{
    for (i32 k = 0; k < 2; ++k)
    {
        lo[k] = tag.draw[k] - tag.half[k];
        hi[k] = tag.draw[k] + tag.half[k];
    }
}

// Ages every record of a map: those with fade <= dt go, the others lose dt.
template <typename T> void Age(CSymbolHashTable<T>& map, f32 dt)
{
    for (auto it = map.begin(); it != map.end(); ++it)
    {
        T& record = *it->Value();
        if (record.fade <= dt)
            map.Remove(it->key);
        else
            record.fade -= dt;
    }
}

// small is a timer that runs between 0 (fully wide) and st (fully small), and a tag counts as
// small only at the very end of it. With st at 0 every laid out tag is small, since its timer is
// then never below 0.
bool IsSmall(const SQorSmartTag& tag, f32 st)
{
    return tag.small >= st;
}

// False only where BoxCircleOverlap is sure to be false: the box's nearest point lies farther than the radius (with
// a margin over the rounding of its distance) along one axis. Cheaper than the overlap, and most pairs end here.
bool MayTouchCircle(const f32 (&lo)[2], const f32 (&hi)[2], const f32 (&centre)[2], f32 radius)
{
    const f32 reach = radius * 1.0001f + 1e-5f;
    for (i32 k = 0; k < 2; ++k)
    {
        const f32 d = std::clamp(centre[k], lo[k], hi[k]) - centre[k];
        if (d > reach || -d > reach)
            return false;
    }
    return true;
}
} // namespace

// Finds the shift that takes the box out of the circle, along the line from the centre to the
// box's nearest point. For a box from (3, -1) to (5, 1) and a circle of radius 4 at the origin,
// the nearest point is (3, 0), 3 away, so push is about (1, 0). Exact contact counts as an
// overlap, and push is left unwritten when the result is false.
bool BoxCircleOverlap(const f32 (&lo)[2], const f32 (&hi)[2], const f32 (&centre)[2], f32 radius, f32 push[2])
{
    const f32 c[2] = {std::clamp(centre[0], lo[0], hi[0]), std::clamp(centre[1], lo[1], hi[1])};
    const f32 d[2] = {c[0] - centre[0], c[1] - centre[1]};
    const f32 length = std::sqrt(d[0] * d[0] + d[1] * d[1]);
    if (length > kTiny)
    {
        if (radius - length < 0.0f)
            return false;
        const f32 k = (radius - length + kTiny) / length;
        push[0] = d[0] * k;
        push[1] = d[1] * k;
        return true;
    }
    // The centre lies in the box, so the nearest point gives no direction. The box leaves by the
    // side closest to the centre instead. With a box from 0 to 10 on both axes, centre (2, 5) and
    // radius 3, the left side is 2 away, so the box moves right by 2 + 3 and its left side ends 3
    // beyond the centre.
    const f32 right = hi[0] - c[0];
    const f32 left = c[0] - lo[0];
    const f32 top = c[1] - lo[1];
    const f32 bottom = hi[1] - c[1];
    const f32 m = std::min(std::min(right, left), std::min(top, bottom));
    const f32 p = m + radius + kTiny;
    push[0] = push[1] = 0.0f;
    if (m == left)
        push[0] = p;
    else if (m == top)
        push[1] = p;
    else if (m == right)
        push[0] = -p;
    else
        push[1] = -p;
    return true;
}

// Gives half of the smallest shift that parts two boxes: the caller adds s to the first and
// subtracts it from the second. If the first spans 0 to 10 in x, the second 8 to 20, and both 0 to
// 10 in y, the overlap of 2 in x is the smallest and s is (-1, 0). Boxes that merely touch do not
// overlap.
bool BoxOverlap(const f32 (&aLo)[2], const f32 (&aHi)[2], const f32 (&bLo)[2], const f32 (&bHi)[2], f32 s[2])
{
    if (std::max(aLo[0], bLo[0]) >= std::min(aHi[0], bHi[0]) || std::max(aLo[1], bLo[1]) >= std::min(aHi[1], bHi[1]))
        return false;
    const f32 a = std::fabs(bHi[0] - aLo[0]);
    const f32 b = std::fabs(bHi[1] - aLo[1]);
    const f32 c = std::fabs(aHi[0] - bLo[0]);
    const f32 e = std::fabs(aHi[1] - bLo[1]);
    const f32 m = std::min(std::min(c, a), std::min(b, e));
    s[0] = s[1] = 0.0f;
    // Ties go to +x, then +y, then -x. Two equal boxes in the same place thus still get a definite
    // direction and come apart.
    if (m == a)
        s[0] = a / 2.0f;
    else if (m == b)
        s[1] = b / 2.0f;
    else if (m == c)
        s[0] = -c / 2.0f;
    else
        s[1] = -e / 2.0f;
    return true;
}

// A frame gathers at most 16 candidates, but tags that are still fading stay in the map as well.
// The reserved room spares the frame lists from growing until there are more than 64 entries.
SQorSmartTagSet::SQorSmartTagSet() : tags(SSymbolHashTableSettings{0, 256}), markers(SSymbolHashTableSettings{0, 256})
{
    m_candidates.reserve(64);
    m_order.reserve(64);
    m_boxes.reserve(64);
}

// Forgets the records but not the settings, which stay valid for their configuration generation.
// The candidate, order and box lists need no clearing here, as each is emptied before it is
// filled.
void SQorSmartTagSet::Clear()
{
    tags.Clear();
    markers.Clear();
}

// The size is read once and handed to the steps, so that offsets, clamping and marker placement
// agree on one W and H. Font, sub-window and viewport are released in the reverse order of their
// opening.
void SQorSmartTagSet::Draw(IQorHudCanvas& canvas, const SQorTagView& view, const u64 (&slotEntities)[8])
{
    canvas.PushViewport(view.viewport);
    f32 size[2];
    canvas.GetViewportSize(size);
    canvas.BeginSubWindow("smart_tags", {0.0f, 0.0f}, {size[0], size[1]});
    canvas.PushFont(ZYR_SYM("sansbold16"));
    ReadSettings(view);
    CollectTargets(view, slotEntities);
    UpdateTargets(view, size[0], size[1]);
    LayoutTags(canvas, view, size[0], size[1]);
    SeparateTags(view, size[0], size[1]);
    AbsorbSeparation(view);
    DrawTags(canvas, view, size[0], size[1]);
    canvas.PopFont();
    canvas.EndSubWindow();
    canvas.PopViewport();
}

void SQorSmartTagSet::ReadSettings(const SQorTagView& view)
{
    // A configuration still in the cached state the settings were read in cannot have changed since.
    const u64 generation = view.config != nullptr ? view.config->CacheGeneration() : 0;
    // Generation 0 never counts as unchanged. Without a configuration the settings are therefore
    // set to 0 each frame, and the fade time of 0 makes UpdateTargets return at once.
    if (generation != 0 && generation == m_settingsGeneration)
        return;
    m_settingsGeneration = generation;
    // Read by path symbol from the cached configuration, so that a frame hashes no path text.
    const auto read = [&](CSymbol64 symbol)
    { return view.config != nullptr ? view.config->GetCachedFloat(symbol, 0.0f) : 0.0f; };
    SSettings& k = m_settings;
    k.fadeTime = read(ZYR_SYM("smarttags|fadetime"));
    k.smallTransit = read(ZYR_SYM("smarttags|small_transit"));
    k.smallDistance = read(ZYR_SYM("smarttags|small_tag_dist"));
    k.recoverTime = read(ZYR_SYM("smarttags|recover_time"));
    k.absOffset[0] = read(ZYR_SYM("smarttags|abs_offset[0]"));
    k.absOffset[1] = read(ZYR_SYM("smarttags|abs_offset[1]"));
    k.absOffsetSmall[0] = read(ZYR_SYM("smarttags|abs_offset_sm[0]"));
    k.absOffsetSmall[1] = read(ZYR_SYM("smarttags|abs_offset_sm[1]"));
    k.relOffset[0] = read(ZYR_SYM("smarttags|rel_offset[0]"));
    k.relOffset[1] = read(ZYR_SYM("smarttags|rel_offset[1]"));
    k.logicalBox[0] = read(ZYR_SYM("smarttags|logical_box[0]"));
    k.logicalBox[1] = read(ZYR_SYM("smarttags|logical_box[1]"));
    // The four clamp values are insets from the low y, low x, high y and high x sides, in that
    // order; SeparateTags relies on it.
    k.clamp[0] = read(ZYR_SYM("smarttags|clamp_offset[0]"));
    k.clamp[1] = read(ZYR_SYM("smarttags|clamp_offset[1]"));
    k.clamp[2] = read(ZYR_SYM("smarttags|clamp_offset[2]"));
    k.clamp[3] = read(ZYR_SYM("smarttags|clamp_offset[3]"));
    k.nearDistance = read(ZYR_SYM("awaremarkers|near_dist"));
    k.farDistance = read(ZYR_SYM("awaremarkers|far_dist"));
    k.minScale = read(ZYR_SYM("awaremarkers|min_scale"));
    k.maxScale = read(ZYR_SYM("awaremarkers|max_scale"));
    k.minAlpha = read(ZYR_SYM("awaremarkers|min_alpha"));
    k.maxAlpha = read(ZYR_SYM("awaremarkers|max_alpha"));
    k.markerFadeTime = read(ZYR_SYM("awaremarkers|fade_time"));
    k.shadowOffset = read(ZYR_SYM("awaremarkers|shadow_offset"));
    k.shadowAlpha = read(ZYR_SYM("awaremarkers|shadow_alpha"));
    k.iconRadius = read(ZYR_SYM("awaremarkers|icon_radius"));
    k.iconOffset = read(ZYR_SYM("awaremarkers|icon_offset"));
    // Same side order as clamp: low y, low x, high y, high x. PlaceMarker reads them so.
    k.edge[0] = read(ZYR_SYM("awaremarkers|edge_offset[0]"));
    k.edge[1] = read(ZYR_SYM("awaremarkers|edge_offset[1]"));
    k.edge[2] = read(ZYR_SYM("awaremarkers|edge_offset[2]"));
    k.edge[3] = read(ZYR_SYM("awaremarkers|edge_offset[3]"));
    k.pointerOffset = read(ZYR_SYM("awaremarkers|pointer_offset"));
    k.pointerLength = read(ZYR_SYM("awaremarkers|pointer_length"));
    // In degrees, and half of the opening at the pointer's tip, not the whole of it.
    k.pointerAngle = read(ZYR_SYM("awaremarkers|pointer_angle"));
}

// Fills the candidate list with players and extra targets under one signed slot number. Players
// keep their index 0 to 7, while extra target j is stored as ~j, so 0 becomes -1 and 1 becomes -2.
// A reader gets the index back with ~slot, and the sign alone tells the two kinds apart.
void SQorSmartTagSet::CollectTargets(const SQorTagView& view, const u64 (&slotEntities)[8])
{
    m_candidates.clear();
    if (view.world == nullptr)
        return;
    for (u64 i = 0; i < 8; ++i)
    {
        if (static_cast<i64>(i) == view.localSlot)
            continue;
        // A player needs the flag of their side to be set, must be taggable and must not be
        // cloaked. Extra targets below are checked for being taggable alone.
        const u32 bit =
            view.players[i].team == view.localTeam ? SQorTagView::kTagTeamMates : SQorTagView::kTagOpponents;
        if ((view.flags & bit) == 0 || !view.world->IsTaggable(slotEntities[i]) || view.world->IsCloaked(i))
            continue;
        m_candidates.push_back({slotEntities[i], static_cast<i64>(i)});
    }
    for (u32 j = 0; j < view.extraTargetCount && j < 8; ++j)
        if (view.world->IsTaggable(view.extraTargets[j].id))
            m_candidates.push_back({view.extraTargets[j].id, ~static_cast<i64>(j)});
}

// Refreshes the records of the candidates and then ages both maps. A target that cannot be probed
// gets no refresh, so its records keep their last position and run down their fade.
void SQorSmartTagSet::UpdateTargets(const SQorTagView& view, f32 W, f32 H)
{
    const f32 ft = m_settings.fadeTime;
    // Below this fade time nothing is added, refreshed or aged.
    if (ft < 0.01f)
        return;
    const f32 st = m_settings.smallTransit;
    const f32 dt = view.frameTime;
    // Compares squared lengths, so an axis shorter than about 0.32 counts as missing. Without
    // three usable axes no marker is made or refreshed.
    const bool markersValid = Dot(view.sideAxis, view.sideAxis) >= 0.1f && Dot(view.upAxis, view.upAxis) >= 0.1f &&
                              Dot(view.forwardAxis, view.forwardAxis) >= 0.1f;
    for (const STarget& candidate : m_candidates)
    {
        SQorTagProbe probe;
        if (view.world == nullptr || !view.world->Probe(candidate.id, &probe))
            continue;
        const bool onScreen = (probe.visibility & SQorTagProbe::kOnScreen) != 0;
        const bool occluded = (probe.visibility & SQorTagProbe::kOccluded) != 0;
        // Runs from the target to the eye, not the other way. The dot products with the side and
        // up axes below depend on this sign.
        const f32 d[3] = {view.eyePosition[0] - probe.bodyCentre[0], view.eyePosition[1] - probe.bodyCentre[1],
                          view.eyePosition[2] - probe.bodyCentre[2]};
        const f32 distance2 = Dot(d, d);
        // Being off screen is what creates a marker. One that already exists is also refreshed
        // while its target is on screen, so that it keeps following during its fade.
        if ((view.flags & SQorTagView::kMarkers) != 0 && markersValid &&
            (!onScreen || markers.Find(candidate.id) != nullptr))
        {
            // A target at the eye itself has no direction to point in. The whole candidate is
            // skipped for this frame, its tag included.
            if (distance2 < kTiny)
                continue;
            SQorAwareMarker* marker = markers.FindOrAdd(candidate.id);
            if (marker != nullptr)
            {
                marker->id = candidate.id;
                marker->slot = candidate.slot;
                marker->distance = std::sqrt(distance2);
                marker->screenX = Dot(d, view.sideAxis);
                marker->screenY = Dot(d, view.upAxis);
                // An angle of 0 means motion along the forward axis, and DrawAwareMarker draws
                // that as a pointer towards low y. Motion against the side axis gives a quarter
                // turn, which points towards high x. This matches screenX, which is positive for a
                // target on that same side.
                marker->angle = std::atan2(-Dot(probe.motion, view.sideAxis), Dot(probe.motion, view.forwardAxis));
                if (!onScreen)
                    marker->fade = std::min(marker->fade + 2.0f * dt, ft + dt);
            }
        }
        if (!probe.headProjected)
            continue;
        int existed = 0;
        SQorSmartTag* tag = tags.FindOrAdd(candidate.id, &existed);
        if (tag == nullptr)
            continue;
        tag->id = candidate.id;
        tag->head[0] = probe.head[0];
        tag->head[1] = probe.head[1];
        tag->slot = candidate.slot;
        tag->distance = std::sqrt(distance2);
        // A new tag starts fully small and opens over st seconds if its target is near enough.
        if (existed == 0)
            tag->small = st;
        // The radius is the screen distance from body centre to head, so the circle that other
        // tags must avoid grows as the target comes closer. Head (100, 50) and body (100, 80) give
        // 30.
        tag->bodyRadius = 0.0f;
        if (probe.bodyProjected)
        {
            tag->body[0] = probe.body[0];
            tag->body[1] = probe.body[1];
            tag->bodyRadius = std::hypot(tag->head[0] - tag->body[0], tag->head[1] - tag->body[1]);
        }
        // Gaining 2 * dt and then losing dt to Age leaves a net gain of dt for a visible target.
        // The cap of ft + dt makes it settle at exactly ft after ageing: with ft 0.5 and dt 0.02
        // it is capped at 0.52 and aged to 0.5.
        if (tag->head[0] >= 0.0f && tag->head[0] < W && tag->head[1] >= 0.0f && tag->head[1] < H && !occluded)
            tag->fade = std::min(tag->fade + 2.0f * dt, ft + dt);
    }
    // Ageing has to follow the refresh. A new record whose target is not visible still has the
    // fade it was created with, and goes here if that is no more than dt.
    Age(tags, dt);
    if ((view.flags & SQorTagView::kMarkers) != 0)
        Age(markers, dt);
}

// Works out size, anchor and spring for the tags and leaves the wished centre in draw. Measuring
// needs the same fonts that DrawTag uses, or the names would not fit their plates.
void SQorSmartTagSet::LayoutTags(IQorHudCanvas& canvas, const SQorTagView& view, f32 W, f32 H)
{
    const f32(&absOffset)[2] = m_settings.absOffset;
    const f32(&absOffsetSmall)[2] = m_settings.absOffsetSmall;
    const f32(&relOffset)[2] = m_settings.relOffset;
    const f32(&logicalBox)[2] = m_settings.logicalBox;
    const f32 rt = m_settings.recoverTime;
    const f32 smallDistance = m_settings.smallDistance;
    const f32 st = m_settings.smallTransit;
    const f32 dt = view.frameTime;
    const bool compact = (view.flags & SQorTagView::kCompact) != 0;
    for (auto it = tags.begin(); it != tags.end(); ++it)
    {
        SQorSmartTag& tag = *it->Value();
        // Moves the timer by dt towards wide for near targets and towards small for distant ones.
        // Compact tags head for wide at any distance.
        if (tag.distance <= smallDistance || compact)
            tag.small = std::max(0.0f, tag.small - dt);
        else
            tag.small = std::min(st, tag.small + dt);
        const bool isSmall = IsSmall(tag, st);
        // u and v run from -1 to 1 across the viewport, so relOffset is added in full at the high
        // edge, subtracted in full at the low edge and has no effect in the middle.
        const f32 u = (tag.head[0] - W / 2.0f) / (W / 2.0f);
        const f32 v = (tag.head[1] - H / 2.0f) / (H / 2.0f);
        f32 size[2] = {compact ? 0.0f : 32.0f, compact ? 72.0f : 42.0f};
        if (!isSmall && tag.slot >= 0 && tag.slot < 8)
        {
            canvas.PushFont(compact ? ZYR_SYM("sansbold48") : ZYR_SYM("sansbold16"));
            f32 text[2];
            canvas.CalcTextSize(view.players[tag.slot].name, text);
            canvas.PopFont();
            size[0] += text[0] + (compact ? 24.0f : 11.0f);
            // A name 60 wide gives 32 + 60 + 11 = 103, which is raised to 112. That width also
            // holds the longest row of five health pips, whose last one ends 27 + 4 * 17 + 16 =
            // 111 from the left.
            if (!compact)
                size[0] = std::max(size[0], 112.0f);
        }
        tag.half[0] = size[0] / 2.0f;
        tag.half[1] = size[1] / 2.0f;
        const f32(&offset)[2] = isSmall ? absOffsetSmall : absOffset;
        tag.target[0] = tag.head[0] + offset[0] + u * relOffset[0];
        tag.target[1] = tag.head[1] + offset[1] + v * relOffset[1];
        for (i32 k = 0; k < 2; ++k)
        {
            // The anchor has slack: it follows the target only by what exceeds logicalBox, so
            // small head movements do not shake the tag. With a slack of 10, an anchor at 100 and
            // a target at 125, the anchor moves by 15 to 115.
            const f32 e = tag.target[k] - tag.logical[k];
            if (std::fabs(e) > logicalBox[k])
                tag.logical[k] += e >= 0.0f ? e - logicalBox[k] : e + logicalBox[k];
        }
        f32* o = tag.springOffset;
        f32* w = tag.springVelocity;
        const f32 oo = o[0] * o[0] + o[1] * o[1];
        const f32 ow = o[0] * w[0] + o[1] * w[1];
        // Takes away the part of the velocity that leads further from rest and keeps the sideways
        // part. Offset (2, 0) with velocity (3, 4) leaves (0, 4). AbsorbSeparation adds a velocity
        // along each push, and without this step the tag would fly on past the place it was pushed
        // to. The test on oo keeps the division off zero.
        if (ow > 0.0f && oo >= kTiny)
        {
            w[0] -= o[0] * ow / oo;
            w[1] -= o[1] * ow / oo;
        }
        // A recovery time of 0 switches the spring off, and also keeps 2 / rt below finite.
        if (std::fabs(rt) <= kSmallValue)
        {
            o[0] = o[1] = w[0] = w[1] = 0.0f;
        }
        else if (std::fabs(dt) > kSmallValue)
        {
            // Closed form step of a critically damped spring, which returns to 0 without swinging
            // and does not blow up on long frames. With rt 0.2, dt 0.1, offset 8 and velocity 0, k
            // is 10, e about 2.72 and t 8, so the offset falls to about 5.9. t must be taken from
            // the old offset and old velocity before either is overwritten.
            const f32 k = 2.0f / rt;
            const f32 e = std::exp(k * dt);
            for (i32 axis = 0; axis < 2; ++axis)
            {
                const f32 t = (w[axis] + k * o[axis]) * dt;
                w[axis] = (w[axis] - k * t) / e;
                o[axis] = (o[axis] + t) / e;
            }
        }
        // Puts the left side 16 before the anchor, so the centre of the icon circle sits on the
        // anchor and stays there while the tag widens. A compact tag starts at the anchor itself.
        // drawBefore keeps the spot for AbsorbSeparation to compare with.
        tag.draw[0] = tag.drawBefore[0] = tag.logical[0] + o[0] + tag.half[0] - (compact ? 0.0f : 16.0f);
        tag.draw[1] = tag.drawBefore[1] = tag.logical[1] + o[1];
    }
}

// Moves tags off other targets' bodies, then off each other, then into the clamped area. Each step
// can undo an earlier one, hence the repeated rounds; after the third, whatever overlap is left
// stays. Clamping comes last in a round, so staying inside the viewport wins over staying apart.
void SQorSmartTagSet::SeparateTags(const SQorTagView& view, f32 W, f32 H)
{
    (void)view;
    const f32(&clamp)[4] = m_settings.clamp;
    // The tags in live-list order with their boxes, walked as arrays in every pass; a tag's box is made again
    // whenever the tag moves. A round that moves no tag leaves the next one nothing to do: the passes stop there.
    m_order.clear();
    m_boxes.clear();
    for (auto it = tags.begin(); it != tags.end(); ++it)
    {
        m_order.push_back(it->Value());
        STagBox box;
        Box(*it->Value(), box.lo, box.hi);
        m_boxes.push_back(box);
    }
    // Taken once both lists are full, since growing them could move their storage. The tag
    // pointers rely on the map gaining and losing no record during the passes.
    SQorSmartTag* const* const order = m_order.data();
    STagBox* const boxes = m_boxes.data();
    const u64 count = m_order.size();
    for (i32 round = 0; round < 3; ++round)
    {
        bool moved = false;
        for (u64 i = 0; i < count; ++i)
        {
            SQorSmartTag& tag = *order[i];
            STagBox& box = boxes[i];
            for (u64 j = 0; j < count; ++j)
            {
                const SQorSmartTag& o = *order[j];
                f32 push[2];
                // A tag may cover its own target's body, so j == i is left out.
                if (j == i || !MayTouchCircle(box.lo, box.hi, o.body, o.bodyRadius) ||
                    !BoxCircleOverlap(box.lo, box.hi, o.body, o.bodyRadius, push))
                    continue;
                tag.draw[0] += push[0];
                tag.draw[1] += push[1];
                Box(tag, box.lo, box.hi);
                moved = true;
            }
        }
        for (u64 i = 0; i < count; ++i)
        {
            SQorSmartTag& tag = *order[i];
            STagBox& box = boxes[i];
            // Starts at 0 rather than i + 1, so a pair is met twice in a round, the second time
            // with the boxes as earlier moves left them.
            for (u64 j = 0; j < count; ++j)
            {
                f32 s[2];
                if (j == i || !BoxOverlap(box.lo, box.hi, boxes[j].lo, boxes[j].hi, s))
                    continue;
                SQorSmartTag& o = *order[j];
                tag.draw[0] += s[0];
                tag.draw[1] += s[1];
                o.draw[0] -= s[0];
                o.draw[1] -= s[1];
                Box(tag, box.lo, box.hi);
                Box(o, boxes[j].lo, boxes[j].hi);
                moved = true;
            }
        }
        for (u64 i = 0; i < count; ++i)
        {
            SQorSmartTag& tag = *order[i];
            // References to the stored box, which keeps its old values through the four tests and
            // is remade after them. A tag whose low y is 5 with an inset of 20 moves by 15.
            const f32(&lo)[2] = boxes[i].lo;
            const f32(&hi)[2] = boxes[i].hi;
            const f32 before[2] = {tag.draw[0], tag.draw[1]};
            if (lo[1] < clamp[0])
                tag.draw[1] += clamp[0] - lo[1];
            if (lo[0] < clamp[1])
                tag.draw[0] += clamp[1] - lo[0];
            if (hi[1] > H - clamp[2])
                tag.draw[1] -= hi[1] - (H - clamp[2]);
            if (hi[0] > W - clamp[3])
                tag.draw[0] -= hi[0] - (W - clamp[3]);
            if (tag.draw[0] != before[0] || tag.draw[1] != before[1])
            {
                Box(tag, boxes[i].lo, boxes[i].hi);
                moved = true;
            }
        }
        if (!moved)
            break;
    }
}

// Turns this frame's separation into spring offset and velocity, so the next layout starts from
// where the tag was drawn and eases back instead of jumping. A shift of 4 in a frame of 0.02 adds
// 4 to the offset and 200 to the velocity.
void SQorSmartTagSet::AbsorbSeparation(const SQorTagView& view)
{
    const f32 dt = view.frameTime;
    for (auto it = tags.begin(); it != tags.end(); ++it)
    {
        SQorSmartTag& tag = *it->Value();
        for (i32 k = 0; k < 2; ++k)
        {
            const f32 s = tag.draw[k] - tag.drawBefore[k];
            // A frame time of 0 moves the tag without giving it an endless velocity.
            if (std::fabs(dt) > kTiny)
                tag.springVelocity[k] += s / dt;
            tag.springOffset[k] += s;
        }
    }
}

void SQorSmartTagSet::DrawTags(IQorHudCanvas& canvas, const SQorTagView& view, f32 W, f32 H)
{
    // The nearest kMaxDrawn tags, drawn farthest first.
    const SQorSmartTag* list[kMaxDrawn];
    u32 count = 0;
    for (auto it = tags.begin(); it != tags.end(); ++it)
    {
        const SQorSmartTag* tag = it->Value();
        if (count < kMaxDrawn)
        {
            list[count++] = tag;
            continue;
        }
        // The list is full, so a nearer tag takes the place of the farthest one in it. The list
        // needs no order until the sort below.
        const auto farthest =
            std::max_element(list, list + count, [](auto* a, auto* b) { return a->distance < b->distance; });
        if (tag->distance < (*farthest)->distance)
            *farthest = tag;
    }
    std::sort(list, list + count, [](auto* a, auto* b) { return a->distance > b->distance; });
    const SQorSpriteSheet icons = canvas.GetSpriteSheet("ui_hud_icons_03");
    for (u32 i = 0; i < count; ++i)
        DrawTag(canvas, view, *list[i], icons);
    // Markers come after the tags and so lie over them. The limit of kMaxDrawn does not apply to
    // them.
    if ((view.flags & SQorTagView::kMarkers) == 0)
        return;
    for (auto it = markers.begin(); it != markers.end(); ++it)
        DrawAwareMarker(canvas, view, *it->Value(), W / 2.0f, H / 2.0f, icons);
}

void SQorSmartTagSet::DrawTag(IQorHudCanvas& canvas, const SQorTagView& view, const SQorSmartTag& tag,
                              const SQorSpriteSheet& icons)
{
    const f32 ft = m_settings.fadeTime;
    const f32 st = m_settings.smallTransit;
    const f32 a = ft > 0.0f ? std::clamp(tag.fade / ft, 0.0f, 1.0f) : 0.0f;
    // Dims the tag while it changes between small and wide: with st 0.4 and small at 0.3 the
    // factor is 0.25. Both end states give 1, so the change of shape at the small end happens
    // while the wide form is almost invisible.
    const f32 k = tag.small > 0.0f && tag.small < st ? 1.0f - tag.small / st : 1.0f;
    const f32 f = a * k;
    const bool isPlayer = tag.slot >= 0 && tag.slot < 8;
    // A tag may outlive its extra target, whose index can then be past the count. It falls back to
    // black and no icon instead of reading beyond the list.
    const bool isExtra = !isPlayer && ~tag.slot >= 0 && ~tag.slot < static_cast<i64>(view.extraTargetCount);
    const u32 colour =
        isPlayer ? view.players[tag.slot].colour : (isExtra ? view.extraTargets[~tag.slot].colour : 0xFF000000u);
    const i64 icon =
        isPlayer ? view.players[tag.slot].iconCell : (isExtra ? view.extraTargets[~tag.slot].iconCell : -1);
    const f32 x = tag.draw[0];
    const f32 y = tag.draw[1];
    const f32 hw = tag.half[0];
    const f32 hh = tag.half[1];
    const f32 left = x - hw;
    const f32 top = y - hh;
    const f32 width = 2.0f * hw;
    const bool isSmall = IsSmall(tag, st);
    // The compact form is a plate, a pointer to the head and a name. It uses the plain fade a, as
    // it has no small shape to change into.
    if ((view.flags & SQorTagView::kCompact) != 0)
    {
        const SQorRgba8 plate = HudColourWithAlpha(view.compactColour, a);
        canvas.DrawTriangle({left + 28.0f, y + hh - 2.0f}, {left + 52.0f, y + hh - 2.0f}, {tag.head[0], tag.head[1]},
                            plate);
        canvas.PushFont(ZYR_SYM("sansbold48"));
        canvas.DrawRect({left, top}, {width, 2.0f * hh}, 4.0f, plate);
        if (isPlayer)
        {
            f32 size[2];
            canvas.CalcTextSize(view.players[tag.slot].name, size);
            canvas.SetCursorPos({x - size[0] / 2.0f, y - size[1] / 2.0f + 2.0f});
            SQorRgba8 text = HudColourWithAlpha(view.compactTextColour, 1.0f);
            text.a = plate.a;
            canvas.Text(view.players[tag.slot].name, text);
        }
        canvas.PopFont();
        return;
    }
    canvas.DrawTriangle({left + 10.0f, y + 13.0f}, {left + 22.0f, y + 13.0f}, {tag.head[0], tag.head[1]},
                        HudColourWithAlpha(colour, 0.75f * a));
    canvas.PushFont(ZYR_SYM("sansbold16"));
    canvas.DrawCircle({left + 16.0f, top + 21.0f}, 16.0f, 16, HudColourWithAlpha(colour, f));
    // The bar begins at the circle's centre, so the circle forms its rounded left end. It is 24
    // high from top + 9, which centres it on the circle at top + 21.
    if (!isSmall)
        canvas.DrawRect({left + 16.0f, top + 9.0f}, {width - 16.0f, 24.0f}, 4.0f, HudColourWithAlpha(colour, f));
    // Cells are numbered row by row, 16 to a row: 35 is column 3, row 2. The icon fades with a
    // rather than f and so stays steady while the tag changes size.
    if (icon >= 0 && icon < 256)
        DrawHudCell(canvas, icons, static_cast<i32>(icon % 16), static_cast<i32>(icon / 16), left + 16.0f, top + 21.0f,
                    0.4f, a);
    if (isPlayer && !isSmall)
    {
        const SQorTagViewPlayer& player = view.players[tag.slot];
        f32 size[2];
        canvas.CalcTextSize(player.name, size);
        canvas.SetCursorPos({left + 34.0f, top + hh - size[1] / 2.0f - 1.0f});
        canvas.PushTextShadow(true, {0.0f, 1.0f}, SQorRgba8{26, 26, 26, static_cast<u8>(f / 2.0f * 255.0f + 0.5f)});
        canvas.Text(player.name, HudColourWithAlpha(0xFFFFFFFFu, f));
        canvas.PopTextShadow();
        // Health pips.
        if ((view.flags & SQorTagView::kHealthPips) != 0)
        {
            const i32 n = player.pipKind == 4 ? 3 : (player.pipKind == 0 ? 5 : 4);
            const f32 h = std::clamp(player.health, 0.0f, 1.0f);
            const f32 nf = static_cast<f32>(n);
            // The colour depends on how many pips are left: more than two, more than one, or
            // fewer. With four pips the steps lie at 0.5 and 0.25 of full health.
            const u32 fill = h > 2.0f / nf ? 0xFF00DABBu : (h > 1.0f / nf ? 0xFF2265F1u : 0xFF2733D7u);
            const SQorRgba8 fillColour = HudColourWithAlpha(fill, static_cast<f32>(fill >> 24) / 255.0f * f);
            const SQorRgba8 background = HudColourWithAlpha(0xFFFFFFFFu, 128.0f / 255.0f * f);
            for (i32 i = 0; i < n; ++i)
            {
                const f32 at[2] = {left + 27.0f + 17.0f * static_cast<f32>(i), top + 2.0f};
                canvas.DrawRect(at, {16.0f, 6.0f}, 3.0f, background);
                // The share of pip i that is filled. Health 0.6 on four pips fills the first two,
                // gives the third (0.6 - 0.5) * 4 = 0.4 or a width of 6.4, and leaves the fourth
                // as bare background.
                const f32 q = std::clamp((h - static_cast<f32>(i) / nf) * nf, 0.0f, 1.0f);
                if (q > 0.0f)
                    canvas.DrawRect(at, {16.0f * q, 6.0f}, 3.0f, fillColour);
            }
        }
        // Platform badge: 1-3 named, 0 none, any other value an empty box.
        if (player.platform != 0)
        {
            const f32 anchor[2] = {left + width, top + 33.0f};
            const f32 corner[2] = {anchor[0] - 28.0f, anchor[1] - 3.0f};
            canvas.DrawRect(corner, {24.0f, 12.0f}, 3.0f, HudColourWithAlpha(0xFF000000u, 128.0f / 255.0f * f));
            const char* const names[3] = {"PC", "PS4", "XB1"};
            if (player.platform >= 1 && player.platform <= 3)
            {
                canvas.PushFont(ZYR_SYM("sansbold12"));
                const char* text = names[player.platform - 1];
                f32 textSize[2];
                canvas.CalcTextSize(text, textSize);
                canvas.SetCursorPos(
                    {corner[0] + (24.0f - textSize[0]) / 2.0f, corner[1] + (12.0f - textSize[1]) / 2.0f - 1.0f});
                canvas.Text(text, HudColourWithAlpha(0xFFFFFFFFu, f));
                canvas.PopFont();
            }
        }
    }
    canvas.PopFont();
}

// Follows the direction (screenX, screenY) from the viewport centre to the border of a rectangle
// inset by the edge offsets and R. The result is relative to the centre, so the caller adds hw and
// hh. The insets must leave room, because std::clamp needs ymin to be no greater than ymax.
void SQorSmartTagSet::PlaceMarker(const f32 (&edge)[4], const SQorAwareMarker& marker, f32 R, f32 hw, f32 hh,
                                  f32 out[2])
{
    const f32 xmax = hw - edge[3] - R;
    const f32 xmin = edge[1] - hw + R;
    const f32 ymax = hh - edge[2] - R;
    const f32 ymin = edge[0] - hh + R;
    const f32 x = marker.screenX;
    const f32 y = marker.screenY;
    // The two axis cases come first because the general case divides by both x and y. A direction
    // of (0, 0) ends at ymin.
    if (std::fabs(x) <= kSmallValue)
    {
        out[0] = 0.0f;
        out[1] = y > 0.0f ? ymax : ymin;
        return;
    }
    if (std::fabs(y) <= kSmallValue)
    {
        out[0] = x > 0.0f ? xmax : xmin;
        out[1] = 0.0f;
        return;
    }
    // Meets the vertical side first, then clamps y and recomputes x from it, which slides the
    // point along the ray to the horizontal side if that is nearer. With limits of 100 and 50,
    // direction (4, 1) gives (100, 25), while (1, 1) gives y 100, clamped to 50, and so (50, 50).
    const f32 X = x > 0.0f ? xmax : xmin;
    const f32 Y = std::clamp(X * y / x, ymin, ymax);
    out[0] = Y * x / y;
    out[1] = Y;
}

// Scale and opacity fall with distance, and s multiplies all lengths of the marker, so its parts
// keep their proportions.
void SQorSmartTagSet::DrawAwareMarker(IQorHudCanvas& canvas, const SQorTagView& view, const SQorAwareMarker& marker,
                                      f32 hw, f32 hh, const SQorSpriteSheet& icons)
{
    const SSettings& k = m_settings;
    f32 s = k.maxScale;
    f32 A = k.maxAlpha;
    if (marker.distance >= k.farDistance)
    {
        s = k.minScale;
        A = k.minAlpha;
    }
    else if (marker.distance > k.nearDistance)
    {
        // Reached only for distances strictly between near and far, so the divisor is positive.
        // With near 10, far 50 and distance 20, t is 0.75, three quarters of the way to the
        // maximum values.
        const f32 t = 1.0f - (marker.distance - k.nearDistance) / (k.farDistance - k.nearDistance);
        s = k.minScale + (k.maxScale - k.minScale) * t;
        A = k.minAlpha + (k.maxAlpha - k.minAlpha) * t;
    }
    // A fade time of 0 skips this and its division for a positive fade. The marker's fade settles
    // at the tags' fadeTime, so a larger markerFadeTime keeps it below full opacity.
    if (marker.fade < k.markerFadeTime)
        A *= std::clamp(marker.fade / k.markerFadeTime, 0.0f, 1.0f);
    const f32 so = k.shadowOffset * s;
    const f32 sa = k.shadowAlpha * A;
    const f32 r = k.iconRadius * s;
    const f32 R = r + k.iconOffset * s;
    f32 p[2];
    PlaceMarker(k.edge, marker, R, hw, hh, p);
    p[0] += hw;
    p[1] += hh;
    const f32 po = k.pointerOffset * s;
    const f32 pl = k.pointerLength * s;
    const f32 pa = k.pointerAngle * kPi / 180.0f;
    const f32 theta = marker.angle;
    // A half angle of 90 degrees or more has no finite corners: no pointer then.
    if (std::cos(pa) > kSmallValue)
    {
        // T is the tip, and the base lies pl behind it, at po + r from the icon's centre. L is the
        // slanted side that gives this depth: with pl 10 and a half angle of 60 degrees it is 20.
        const f32 T[2] = {p[0] + std::sin(theta) * (po + r + pl), p[1] - std::cos(theta) * (po + r + pl)};
        const f32 L = pl / std::cos(pa);
        const f32 b1[2] = {T[0] + std::sin(kPi - pa + theta) * L, T[1] - std::cos(kPi - pa + theta) * L};
        const f32 b2[2] = {T[0] + std::sin(theta + pa + kPi) * L, T[1] - std::cos(theta + pa + kPi) * L};
        canvas.DrawTriangle({T[0] + so, T[1] + so}, {b1[0] + so, b1[1] + so}, {b2[0] + so, b2[1] + so},
                            HudColourWithAlpha(0xFF000000u, sa));
        canvas.DrawTriangle(T, b1, b2, HudColourWithAlpha(0xFFFFFFFFu, A));
    }
    const bool isPlayer = marker.slot >= 0 && marker.slot < 8;
    const bool isExtra = !isPlayer && ~marker.slot >= 0 && ~marker.slot < static_cast<i64>(view.extraTargetCount);
    const u32 colour =
        isPlayer ? view.players[marker.slot].colour : (isExtra ? view.extraTargets[~marker.slot].colour : 0xFF000000u);
    const i64 icon =
        isPlayer ? view.players[marker.slot].iconCell : (isExtra ? view.extraTargets[~marker.slot].iconCell : -1);
    // The coloured backing goes down first and the icon over it at the same scale, so swapping the
    // two calls would hide the icon.
    DrawHudCell(canvas, icons, 14, 6, p[0], p[1], r * 2.0f / 74.0f, A, HudColourWithAlpha(colour, 1.0f));
    if (icon >= 0 && icon < 256)
        DrawHudCell(canvas, icons, static_cast<i32>(icon % 16), static_cast<i32>(icon / 16), p[0], p[1],
                    r * 2.0f / 74.0f, A);
}
} // namespace NZyrEngine
