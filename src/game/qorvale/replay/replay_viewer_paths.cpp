#include "game/qorvale/replay/replay_viewer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
CVector4 GetReplayAllianceColour(i64 alliance)
{
    static const CVector4 colours[8] = {{0.9f, 0.2f, 0.2f, 1.0f}, {0.2f, 0.4f, 0.95f, 1.0f},
                                        {0.2f, 0.8f, 0.3f, 1.0f}, {0.95f, 0.85f, 0.2f, 1.0f},
                                        {0.7f, 0.3f, 0.9f, 1.0f}, {0.2f, 0.85f, 0.85f, 1.0f},
                                        {0.95f, 0.55f, 0.15f, 1.0f}, {0.6f, 0.6f, 0.6f, 1.0f}};
    return alliance >= 0 && alliance < 8 ? colours[alliance] : CVector4{1.0f, 1.0f, 1.0f, 1.0f};
}

namespace
{
constexpr f32 kGap = std::numeric_limits<f32>::infinity();

u8 ColourByte(f32 c)
{
    const f32 v = c * 255.5f + 0.5f;
    return !(v > 0.0f) ? 0 : (v >= 255.0f ? 255 : static_cast<u8>(v));
}

// One segment of a cardinal spline through finite keys, from keys[i] to keys[i + 1]: its ends, tangents (tension x
// the neighbour difference, the neighbours clamped at the ends of the run) and time span, formed once per segment.
struct SSplineSegment
{
    // The ends are read where they lie: copies of them would be stored and at once reloaded.
    const SQorPathKey& a;
    const SQorPathKey& b;
    CVector3 m1;
    CVector3 m2;
    f32 span;

    SSplineSegment(const std::vector<SQorPathKey>& keys, u64 runBegin, u64 runEnd, u64 i, f32 tension)
        : a(keys[i]), b(keys[i + 1])
    {
        const CVector3 p0 = keys[i > runBegin ? i - 1 : i].position;
        const CVector3 p3 = keys[i + 2 < runEnd ? i + 2 : i + 1].position;
        m1 = (b.position - p0) * tension;
        m2 = (p3 - a.position) * tension;
        span = b.time - a.time;
    }

    // The point of the segment at time t.
    CVector3 At(f32 t) const
    {
        const f32 s = span > 0.0f ? (t - a.time) / span : 0.0f;
        const f32 s2 = s * s, s3 = s2 * s;
        return a.position * (2.0f * s3 - 3.0f * s2 + 1.0f) + m1 * (s3 - 2.0f * s2 + s) +
               b.position * (-2.0f * s3 + 3.0f * s2) + m2 * (s3 - s2);
    }
};

// The tessellation's settings: midpoint threshold, longest chord.
struct SRibbonLimits
{
    f32 threshold;
    f32 tessellation;
};

// Adds the samples strictly between a and b of the segment until the curve's midpoint lies within threshold of the
// chord's and the chord is at most tessellation long (0 or less: no length limit); depth bounds the halving.
void Tessellate(const SSplineSegment& segment, const SQorPathKey& a, const SQorPathKey& b, const SRibbonLimits& limits,
                u32 depth, std::vector<SQorPathKey>* out)
{
    if (depth == 0)
        return;
    const f32 mid = 0.5f * (a.time + b.time);
    const CVector3 curve = segment.At(mid);
    const CVector3 chordMid = (a.position + b.position) * 0.5f;
    const bool flat = Length(curve - chordMid) <= limits.threshold;
    const bool short_ = limits.tessellation <= 0.0f || Length(b.position - a.position) <= limits.tessellation;
    if (flat && short_)
        return;
    const SQorPathKey m = {mid, curve};
    Tessellate(segment, a, m, limits, depth - 1, out);
    out->push_back(m);
    Tessellate(segment, m, b, limits, depth - 1, out);
}
} // namespace

void CQorViewer::CollectPlayerPaths(std::vector<SQorPathKey> (&paths)[8], const u64 (&playerIds)[8], f32 fromTime,
                                    f32 toTime) const
{
    const i64 first = FindFrame(fromTime, false, false);
    if (first < 0 || recorder != nullptr)
        return;
    const u64 n = clipFrames.size();
    for (u64 pos = static_cast<u64>(FramePosition(static_cast<u64>(first))); pos < n; ++pos)
    {
        if (!(toTime > clipTimes[pos]) || pos == n - 1)
            break;
        SQorReplayFrameView frame;
        if (!ReadFrameAt(clipFrames[pos], &frame))
            break;
        CVector4 rotation;
        QuatFromRotationVector(&rotation, {frame.header.zoneRotation[0], frame.header.zoneRotation[1],
                                           frame.header.zoneRotation[2]});
        const CVector4 inverse = QuatConjugate(rotation);
        const CVector3 translation = {frame.header.zoneTranslation[0], frame.header.zoneTranslation[1],
                                      frame.header.zoneTranslation[2]};
        u64 cursor = frame.offset + kQorReplayFrameFixedBytes;
        SQorReplayEntityView record;
        while (recording.ReadEntity(frame, cursor, &record))
        {
            cursor = record.end;
            for (u64 slot = 0; slot < 8; ++slot)
            {
                if (record.record.id != playerIds[slot])
                    continue;
                if ((frame.players[slot].bits & kReplayPlayerActive) != 0)
                {
                    if ((record.record.flags & kReplayEntityTeleported) != 0)
                        paths[slot].push_back({kGap, {kGap, kGap, kGap}});
                    CVector3 local;
                    const CVector3 position = {record.record.position[0], record.record.position[1],
                                               record.record.position[2]};
                    QuatRotateVector(&local, position - translation, inverse);
                    paths[slot].push_back({frame.header.time, local});
                }
                break;
            }
        }
    }
}

bool CQorViewer::HasTeleport(u64 id, f32 fromTime, f32 toTime) const
{
    const i64 first = FindFrame(fromTime, false, false);
    if (first < 0 || recorder != nullptr)
        return false;
    const u64 n = clipFrames.size();
    for (u64 pos = static_cast<u64>(FramePosition(static_cast<u64>(first))); pos < n; ++pos)
    {
        if (!(toTime > clipTimes[pos]) || pos == n - 1)
            break;
        SQorReplayFrameView frame;
        if (!ReadFrameAt(clipFrames[pos], &frame))
            break;
        u64 cursor = frame.offset + kQorReplayFrameFixedBytes;
        SQorReplayEntityView record;
        while (recording.ReadEntity(frame, cursor, &record))
        {
            cursor = record.end;
            if (record.record.id == id && (record.record.flags & kReplayEntityTeleported) != 0)
                return true;
        }
    }
    return false;
}

void CQorViewer::UpdatePathRibbons()
{
    if ((viewerFlags & kPaths) == 0 || (pathsBefore < 0.001f && pathsAfter < 0.001f) || currentClip == -1)
        return;
    const f32 t = currentTime;
    const f32 start = GetClipStart(), end = GetClipEnd();
    const f32 from = t - pathsBefore > start ? t - pathsBefore : start;
    const f32 to = t + pathsAfter < end ? t + pathsAfter : end;
    if (!(to - from > 0x1p-23f))
        return;
    u64 ids[8];
    bool anyPlayer = false;
    for (u64 slot = 0; slot < 8; ++slot)
    {
        ids[slot] = static_cast<u64>(ReadPlayer(currentClip, slot));
        anyPlayer = anyPlayer || IsPlayerPresent(currentClip, slot);
    }
    if (!anyPlayer)
        return;
    std::vector<SQorPathKey> paths[8];
    CollectPlayerPaths(paths, ids, from, to);
    bool anyKey = false;
    for (const auto& path : paths)
        anyKey = anyKey || !path.empty();
    if (anyKey)
        BuildPathRibbonMesh(paths, from, to, t);
}

void CQorViewer::BuildPathRibbonMesh(const std::vector<SQorPathKey> (&paths)[8], f32 windowStart, f32 windowEnd,
                                     f32 now)
{
    // The mesh's vectors keep their old elements until the end, where they are cut to what was written: a build no
    // larger than the last one writes every element once and never fills one first.
    u64 usedVertices = 0, usedIndices = 0;
    const SRibbonLimits limits = {ribbonSettings.threshold > 0.01f ? ribbonSettings.threshold : 0.01f,
                                  ribbonSettings.tessellation};
    const f32 h = ribbonSettings.height;
    // Samples of one slot's tessellated curve; gap keys stay in, so no quad spans a gap. One buffer serves all slots.
    std::vector<SQorPathKey> samples;
    for (u64 slot = 0; slot < 8; ++slot)
    {
        const std::vector<SQorPathKey>& keys = paths[slot];
        samples.clear();
        // Quads: pairs of neighbouring finite samples, counted as the samples are added.
        u64 quads = 0;
        samples.reserve(keys.size() * 2);
        u64 runBegin = 0;
        // The end of the run of finite keys that holds i, found once per run (not once per key).
        u64 runEnd = 0;
        for (u64 i = 0; i < keys.size(); ++i)
        {
            const bool previousFinite = !samples.empty() && std::isfinite(samples.back().time);
            samples.push_back(keys[i]);
            if (!std::isfinite(keys[i].time))
            {
                runBegin = i + 1;
                continue;
            }
            quads += previousFinite ? 1 : 0;
            if (runEnd <= i)
            {
                runEnd = i + 1;
                while (runEnd < keys.size() && std::isfinite(keys[runEnd].time))
                    ++runEnd;
            }
            if (i + 1 < runEnd)
            {
                const SSplineSegment segment(keys, runBegin, runEnd, i, ribbonSettings.tension);
                const u64 before = samples.size();
                Tessellate(segment, keys[i], keys[i + 1], limits, 12, &samples);
                quads += samples.size() - before;
            }
        }
        if (samples.size() < 2)
            continue;
        // One quad per pair of finite samples, as many as the mesh's capacity holds; the mesh grows at most once per
        // slot.
        const u64 firstVertex = usedVertices, firstIndex = usedIndices;
        const u64 room = std::min((kPathVertexCapacity - firstVertex) / 4, (kPathIndexCapacity - firstIndex) / 12);
        const u64 fitting = std::min(quads, room);
        char key[128];
        std::snprintf(key, sizeof(key), "clips[%llu]|player_alliance[%llu]",
                      static_cast<unsigned long long>(currentClip), static_cast<unsigned long long>(slot));
        const CVector4 colour = GetReplayAllianceColour(recording.GetInfo().GetInt(key, -1));
        u8 rgba[4] = {ColourByte(colour.x), ColourByte(colour.y), ColourByte(colour.z), 0};
        // The placement is linear: each sample and the half height are placed once, the corners are their sums.
        CVector3 up;
        QuatRotateVector(&up, CVector3{0.0f, h, 0.0f}, worldRotation);
        usedVertices = firstVertex + 4 * fitting;
        usedIndices = firstIndex + 12 * fitting;
        if (pathVertices.size() < usedVertices)
            pathVertices.resize(usedVertices);
        if (pathIndices.size() < usedIndices)
            pathIndices.resize(usedIndices);
        SQorRibbonVertex* written = pathVertices.data() + firstVertex;
        u16* index = pathIndices.data() + firstIndex;
        u16 base = static_cast<u16>(firstVertex);
        CVector3 placed[2] = {};
        u64 placedSample = ~0ull;
        for (u64 i = 0, done = 0; done < fitting; ++i)
        {
            const SQorPathKey& a = samples[i];
            const SQorPathKey& b = samples[i + 1];
            if (!std::isfinite(a.time) || !std::isfinite(b.time))
                continue;
            f32 alpha = a.time < now ? (a.time - windowStart) / (now - windowStart)
                                     : (windowEnd - a.time) / (windowEnd - now);
            alpha = !(alpha >= 0.0f) ? (std::isnan(alpha) ? 1.0f : 0.0f) : (alpha > 1.0f ? 1.0f : alpha);
            // b of the last quad is a of this one.
            if (placedSample == i)
                placed[0] = placed[1];
            else
            {
                QuatRotateVector(&placed[0], a.position, worldRotation);
                placed[0] = placed[0] + worldTranslation;
            }
            QuatRotateVector(&placed[1], b.position, worldRotation);
            placed[1] = placed[1] + worldTranslation;
            placedSample = i + 1;
            const CVector3 corners[4] = {placed[0] + up, placed[0] - up, placed[1] + up, placed[1] - up};
            rgba[3] = ColourByte(alpha);
            // Field by field into the mesh: a whole vertex built on the stack and copied costs a stalled reload.
            for (const CVector3& corner : corners)
            {
                written->position[0] = corner.x;
                written->position[1] = corner.y;
                written->position[2] = corner.z;
                std::memset(written->zero, 0, sizeof(written->zero));
                std::memcpy(written->colour, rgba, sizeof(rgba));
                ++written;
            }
            static constexpr u16 kQuad[12] = {0, 1, 2, 1, 3, 2, 2, 1, 0, 2, 3, 1};
            for (u16 k : kQuad)
                *index++ = static_cast<u16>(base + k);
            base = static_cast<u16>(base + 4);
            ++done;
        }
        if (fitting < quads)
            break;
    }
    pathVertices.resize(usedVertices);
    pathIndices.resize(usedIndices);
}
} // namespace NZyrEngine
