/*
 * Builds small skeletons and one-clip animation sets with known contents, and serialised variants
 * of them that each carry damage. A skeleton is filled joints first, then its links, its shared
 * layout and its joint table, since the later steps read the joints. A clip gets its channel
 * records in one of three encodings (key curves, quantised byte streams, raw frames), then symbol
 * channels and rigs that index those records, and is finally moved into a set. Each maker that
 * draws random values owns its generator, so no state passes between calls. The damaged lists
 * rebuild a sound fixture for every case, change it and write it out.
 */
#include "tools/anim_writer/anim_fixtures.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine::NAnimWriter
{
namespace
{
// Marks a slot in a channel index list that has no channel record behind it, a gap.
constexpr u32 kNone16 = 0xFFFF;

// A small deterministic generator.
class CRandom
{
public:
    explicit CRandom(u32 seed) : m_state(seed * 2654435761u + 12345u) {}
    // Uniform in [lo, hi).
    f32 Range(f32 lo, f32 hi)
    {
        // The u32 arithmetic wraps on overflow, which the generator relies on to stay within 32
        // bits.
        m_state = m_state * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which an f32 holds exactly; dividing by 2^24 gives a
        // fraction from 0 up to but not including 1.
        return lo + (hi - lo) * static_cast<f32>(m_state >> 8) / 16777216.0f;
    }
    // Gives a value from 0 to n - 1; n must not be 0, because it is the divisor of the remainder.
    u32 Below(u32 n)
    {
        m_state = m_state * 1664525u + 1013904223u;
        return (m_state >> 8) % n;
    }

private:
    u32 m_state;
};

// Returns a unit quaternion in x, y, z, w order. The axis may have any length but zero, since the
// sine is divided by that length.
std::array<f32, 4> AxisAngle(f32 x, f32 y, f32 z, f32 degrees)
{
    const f32 n = std::sqrt(x * x + y * y + z * z);
    // Half the angle in radians: degrees * pi / 180 / 2. For 30 degrees about z this is 0.2618,
    // giving {0, 0, 0.2588, 0.9659}.
    const f32 h = degrees * 3.14159265358979f / 360.0f;
    const f32 s = std::sin(h) / n;
    return {x * s, y * s, z * s, std::cos(h)};
}

std::array<f32, 4> RandomRotation(CRandom& r)
{
    // The z part of the axis starts at 0.1, so the axis can never have zero length in AxisAngle.
    return AxisAngle(r.Range(-1, 1), r.Range(-1, 1), r.Range(0.1f, 1), r.Range(-170, 170));
}

// The usage layout shared by the fixture skeletons: joints, two reals (blend shape, material) and a camera symbol.
void AddLayout(SSkeleton* s, u32 joints, bool nonUniform)
{
    // One offset per usage, 0 to 12. The blend shape and the material (usages 2 and 3) both live
    // in the reals, so usage 3 starts at real 1, behind the blend shape's real 0.
    s->usageOffsets.assign(13, 0);
    s->usageOffsets[3] = 1;
    SSkeletonRig part{0x51, {}};
    // The smaller rig covers at most the first joint; the second rig covers all of them. Joints
    // count under usage 1 when the scale is per axis and under usage 0 otherwise.
    part.usageCounts[nonUniform ? 1 : 0] = joints > 1 ? 1 : joints;
    SSkeletonRig whole{0x52, {}};
    whole.usageCounts[nonUniform ? 1 : 0] = joints;
    whole.usageCounts[2] = 1;
    whole.usageCounts[3] = 1;
    whole.usageCounts[7] = 1;
    s->rigs = {part, whole};
    s->reals = {0.25f, 0.5f};
    s->symbols = {0x7777};
    s->nonUniform = nonUniform ? 1 : 0;
    // The bind block is sized per joint, 48 bytes with per-axis scale and 32 without, so three
    // uniform joints take 96 bytes of zeros.
    s->bind.assign(size_t{joints} * (nonUniform ? 48 : 32), '\0');
    s->tables[5].entries = {{0x500, 0}, {0x501, 1}};
    s->tables[6].entries = {{0x600, 0}};
    // The alias entry above names range 0, and that range spans both members listed next, so these
    // three tables must change together.
    s->aliasRanges = {{0, 2}};
    s->aliasMembers = {0, 1};
    // The first link targets the last joint, so a layout needs at least one joint. It uses curve
    // 0, the single curve below, while the second link has -1 for no curve.
    s->links = {{{0, 0, 0}, {1, joints - 1, 4}, 0, 0}, {{2, 0, 0}, {0, 1, 0}, -1, 1}};
    s->curves = {{{{0.0f, 0.0f}, {1.0f, 90.0f}}, 0.0f, 1.0f, 0, 1}};
    s->namedLists = {{0x700, {0, 1}}};
    s->opaqueCounts = {1, 0, 0, 0, 2, 0, 1};
    s->rootMotionJoint = 0;
    s->word = 5;
}

// The joint table of the joints' keys, sorted by signed symbol.
void AddJointTable(SSkeleton* s)
{
    // Each entry pairs a joint's key with its index, so the joints must be complete before this
    // runs.
    std::vector<std::pair<u64, i32>> entries;
    for (size_t i = 0; i < s->joints.size(); ++i)
        entries.push_back({s->joints[i].key, static_cast<i32>(i)});
    // An insertion sort. The cast to i64 makes a key with its top bit set negative, so it lands
    // before a key such as 0x1001; an unsigned compare would put it last. Equal keys stay in joint
    // order.
    for (size_t i = 1; i < entries.size(); ++i)
        for (size_t j = i; j > 0 && static_cast<i64>(entries[j - 1].first) > static_cast<i64>(entries[j].first); --j)
            std::swap(entries[j - 1], entries[j]);
    s->tables[0].entries = entries;
}
} // namespace

SSkeleton MakeChain3()
{
    SSkeleton s;
    s.symbol = kChain3Symbol;
    // Each joint hangs below the one before it. The two zeros are only placeholders for the child
    // and sibling links that LinkJoints sets.
    s.joints = {{kTopBitSymbol, -1, 0, 0}, {0x1001, 0, 0, 0}, {0x1002, 1, 0, 0}};
    LinkJoints(&s.joints);
    const std::array<f32, 4> r[3] = {AxisAngle(0, 0, 1, 30), AxisAngle(0, 1, 0, 45), AxisAngle(1, 0, 0, 60)};
    const f32 tx[3] = {0.0f, 1.0f, 1.0f};
    // Eight values per joint: rotation x, y, z, w, then translation, then one scale.
    for (int i = 0; i < 3; ++i)
        s.transforms.push_back({r[i][0], r[i][1], r[i][2], r[i][3], tx[i], 0.0f, 0.0f, 1.0f});
    AddLayout(&s, 3, false);
    AddJointTable(&s);
    return s;
}

// Makes a random tree of the given size. Only one of the two transform lists is filled, with 8
// values per joint or, for per-axis scale, 10. The symbol comes from the joint count alone, so 29
// joints give 0x5E00001D whatever the seed.
SSkeleton MakeSkeleton(u32 joints, u32 seed, bool nonUniform)
{
    CRandom random(seed);
    SSkeleton s;
    s.symbol = 0x5E000000ull + joints;
    for (u32 i = 0; i < joints; ++i)
    {
        // Drawing below i keeps every parent earlier than its child; joint 1 can only get parent
        // 0. The root skips the draw, as Below(0) would divide by zero.
        const i32 parent = i == 0 ? -1 : static_cast<i32>(random.Below(i));
        s.joints.push_back({0x2000ull + i, parent, 0, 0});
        const std::array<f32, 4> q = RandomRotation(random);
        const f32 t[3] = {random.Range(-1, 1), random.Range(0.2f, 1), random.Range(-1, 1)};
        if (nonUniform)
            s.transformNUs.push_back({q[0], q[1], q[2], q[3], t[0], t[1], t[2], random.Range(0.5f, 2),
                                      random.Range(0.5f, 2), random.Range(0.5f, 2)});
        else
            s.transforms.push_back({q[0], q[1], q[2], q[3], t[0], t[1], t[2], random.Range(0.8f, 1.25f)});
    }
    LinkJoints(&s.joints);
    AddLayout(&s, joints, nonUniform);
    AddJointTable(&s);
    return s;
}

SSkeleton MakeJ40()
{
    return MakeSkeleton(40, 40, false);
}

SSkeleton MakeJ29()
{
    return MakeSkeleton(29, 29, false);
}

// Four joints with per-axis scale, turned from the random tree into a plain chain with parents -1,
// 0, 1, 2.
SSkeleton MakeNu4()
{
    SSkeleton s = MakeSkeleton(4, 4, true);
    for (u32 i = 0; i < 4; ++i)
        s.joints[i].parent = static_cast<i32>(i) - 1;
    // The links were made from the random parents and must be made again. The joint table holds
    // only keys and indices, so it stays valid.
    LinkJoints(&s.joints);
    // Values 7 to 9 are the scale per axis; joint 1 gets 1, 2, 3, so a mixed-up axis changes the
    // result.
    s.transformNUs[1][7] = 1.0f;
    s.transformNUs[1][8] = 2.0f;
    s.transformNUs[1][9] = 3.0f;
    return s;
}

namespace
{
// Builds a clip's curve tables.
class CCurveBuilder
{
public:
    // Keeps a pointer to the clip, which must outlive the builder and must not be moved while
    // curves are still being added.
    explicit CCurveBuilder(SClip* clip) : c(clip) {}
    // A curve of 32-bit keys {time, value, tangent}; its index.
    u16 Curve32(const std::vector<std::array<f32, 3>>& keys)
    {
        const u32 start = static_cast<u32>(c->keys32.size());
        // The input order is time, value, tangent, but a stored key is value, tangent, time. Times
        // are cut to u16.
        for (const auto& k : keys)
            c->keys32.push_back({k[1], k[2], static_cast<u16>(k[0])});
        // A curve is a start and a count in the key list. Its index must fit a u16, which limits a
        // clip to 65536 curves.
        c->vreals.push_back({start, static_cast<u32>(keys.size())});
        return static_cast<u16>(c->vreals.size() - 1);
    }
    // A curve of 16-bit keys; its index.
    u16 Curve16(const std::vector<std::array<f32, 3>>& keys)
    {
        const u32 start = static_cast<u32>(c->keys16.size());
        for (const auto& k : keys)
            c->keys16.push_back({ToHalf(k[1]), ToHalf(k[2]), static_cast<u16>(k[0])});
        // 16-bit curves share this list with the 32-bit ones although their start counts in
        // keys16. The index does not tell them apart; the channel's flag 0x8000 does.
        c->vreals.push_back({start, static_cast<u32>(keys.size())});
        return static_cast<u16>(c->vreals.size() - 1);
    }
    // A constant; its index.
    u16 Constant(f32 v)
    {
        // Constants are numbered on their own, so a curve and a constant can both have index 0;
        // the channel's flags decide which list is meant.
        c->constReals.push_back(v);
        return static_cast<u16>(c->constReals.size() - 1);
    }
    SClip* c;
};

// The rig layout of the fixture clips over channel records 0.. of each type. Rig 0: reals in a blend-shape
// group {0, gap} and a material group {1}; transforms in a joint group {0, gap, 1} and a camera group {2}; a
// transformnu group {0}; a symbol group {0}. Rig 1: a joint group {gap, 3}, a real group {2}, a transformnu
// group {gap, 1} and a symbol group {1}.
void AddRigs(SClip* c)
{
    // The slots of all groups laid end to end. A group is {first slot, slot count, usage}: {3, 3,
    // 0} takes slots 3 to 5, which hold 0, gap, 1.
    c->chnlIndices = {0, kNone16, 1, 0, kNone16, 1, 2, 0, 0, kNone16, 3, 2, kNone16, 1, 1};
    c->usageGroups = {{0, 2, 2}, {2, 1, 3}, {3, 3, 0}, {6, 1, 5}, {7, 1, 1}, {8, 1, 7},
                      {9, 2, 0}, {11, 1, 2}, {12, 2, 1}, {14, 1, 7}};
    c->usageOffsets.assign(13, 0);
    // The two lists of four are the first group and the group count for reals, transforms,
    // transformnus and symbols in turn. Here the reals take groups 0 and 1 and the transforms
    // groups 2 and 3.
    SClipRig rig0{0xA0, {0, 2, 4, 5}, {2, 2, 1, 1}, {}};
    // Slots per usage, gaps included: usage 0 has the three slots {0, gap, 1}. These must agree
    // with the groups the rig names.
    rig0.usageCounts = {3, 1, 2, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0};
    SClipRig rig1{0xA1, {7, 6, 8, 9}, {1, 1, 1, 1}, {}};
    rig1.usageCounts = {2, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    c->rigs = {rig0, rig1};
}

// Raw symbol channels shared by the fixtures: a constant one and one read from frame data at offset.
void AddSymbols(SClip* c, u32 offset)
{
    c->symbolChannels = {{2, 0, 0x5151515151ull}, {0, offset, 0}};
}

// Writes a u64 into a frame of the data block.
void PutU64(std::string* data, size_t at, u64 v)
{
    // Copies the bytes in the machine's own order; at + 8 must not exceed the size of data. The
    // copy also works where the position is not aligned for a u64.
    std::memcpy(data->data() + at, &v, 8);
}
void PutF32(std::string* data, size_t at, f32 v)
{
    std::memcpy(data->data() + at, &v, 4);
}

// Frame data for symbols only: frameCount frames of one u64.
void SymbolFrames(SClip* c)
{
    // Reads frameCount, so that must be set first. Frame 3, for example, starts at byte 24 and
    // holds 0x1003.
    c->frameSize = 8;
    c->data.assign(size_t{c->frameCount} * 8, '\0');
    for (u32 f = 0; f < c->frameCount; ++f)
        PutU64(&c->data, size_t{f} * 8, 0x1000ull + f);
    AddSymbols(c, 0);
}

// Wraps the clip as clip 0 of a set with one tree and placeholder tree and trigger bytes. It takes
// the clip over, so it comes last in each maker.
SAnimSet OneClipSet(SClip clip)
{
    SAnimSet set;
    // The name must be read before the clip is moved away on the next line.
    set.lookup = {{clip.name, 0}};
    set.clips = {std::move(clip)};
    set.trees = {0x77};
    set.treeSizes = {{}};
    set.treeSizes[0][1] = 1;
    set.treeOffsets = {0};
    set.treeMem = "tree";
    set.triggers = "trig";
    return set;
}

// One key per given time with a random value in the range and a small random tangent. The times
// are kept as given, so the caller passes them in rising order; repeats are allowed.
std::vector<std::array<f32, 3>> Wave(CRandom& r, std::vector<u16> times, f32 lo, f32 hi)
{
    std::vector<std::array<f32, 3>> keys;
    for (u16 t : times)
        keys.push_back({static_cast<f32>(t), r.Range(lo, hi), r.Range(-0.1f, 0.1f)});
    return keys;
}

// Four rotation curves sharing times: unit quaternions at the keys with tangents of about their slope.
std::array<u16, 4> RotationCurves(CCurveBuilder& b, CRandom& r, const std::vector<u16>& times, bool keys16)
{
    // Turns a list of quaternions into four curves, one per component. Each key has tangent 0, and
    // a repeated time gets its own quaternion like any other.
    std::vector<std::array<f32, 3>> curves[4];
    for (u16 t : times)
    {
        const std::array<f32, 4> q = RandomRotation(r);
        for (int i = 0; i < 4; ++i)
            curves[i].push_back({static_cast<f32>(t), q[size_t(i)], 0.0f});
    }
    // Keep successive keys on the same side so that the interpolation stays between them.
    for (size_t k = 1; k < times.size(); ++k)
    {
        // A quaternion and its negation are the same rotation. A negative dot product means the
        // key lies on the far side, so it is negated; going in order compares it with a neighbour
        // already corrected.
        f32 d = 0;
        for (int i = 0; i < 4; ++i)
            d += curves[i][k][1] * curves[i][k - 1][1];
        if (d < 0)
            for (int i = 0; i < 4; ++i)
                curves[i][k][1] = -curves[i][k][1];
    }
    std::array<u16, 4> index;
    for (int i = 0; i < 4; ++i)
        index[size_t(i)] = keys16 ? b.Curve16(curves[i]) : b.Curve32(curves[i]);
    return index;
}
} // namespace

SAnimSet MakeCurvesSet()
{
    SClip c;
    c.name = 0xC0C0;
    c.frameCount = 20;
    c.duration = 20 * 33333;
    c.skeleton = kChain3Symbol;
    c.flags = 4;
    CCurveBuilder b(&c);
    CRandom r(7);
    // Real channels: a 32-bit curve with a repeated key time, a constant, a 16-bit curve.
    const u16 real0 = b.Curve32({{2, 1, 0.5f}, {8, 3, -0.2f}, {8, 5, 0}, {15, 2, 0.1f}});
    const u16 real1 = b.Constant(4.5f);
    const u16 real2 = b.Curve16(Wave(r, {0, 4, 9, 19}, -2, 2));
    c.channels = {{0, real0}, {0x20000, real1}, {0x8000, real2}};
    // Transform 0: every component a 32-bit curve, rotation keys 3 frames apart and one repeated time.
    const std::vector<u16> times = {1, 4, 4, 7, 10, 13, 16};
    // The index slots are translation in 0 to 2, rotation in 3 to 6 and scale in 7 to 9. With no
    // flags set, all ten name 32-bit curves.
    STransformSource s0{0, {}};
    s0.index[0] = b.Curve32(Wave(r, times, -1, 1));
    s0.index[1] = b.Curve32(Wave(r, times, -1, 1));
    s0.index[2] = b.Curve32(Wave(r, times, -1, 1));
    const auto rot0 = RotationCurves(b, r, times, false);
    for (int i = 0; i < 4; ++i)
        s0.index[3 + size_t(i)] = rot0[size_t(i)];
    s0.index[7] = b.Curve32(Wave(r, times, 0.5f, 1.5f));
    s0.index[8] = b.Curve32(Wave(r, times, 0.5f, 1.5f));
    s0.index[9] = b.Curve32(Wave(r, times, 0.5f, 1.5f));
    // Transform 1: 16-bit keys, uniform constant translation and scale, rotation keys one frame apart (slerp).
    STransformSource s1{0x8000 | 0x400 | 0x800 | 0x1 | 0x80, {}};
    s1.index[0] = b.Constant(0.75f);
    std::vector<u16> steps;
    for (u16 t = 3; t <= 17; ++t)
        steps.push_back(t);
    const auto rot1 = RotationCurves(b, r, steps, true);
    for (int i = 0; i < 4; ++i)
        s1.index[3 + size_t(i)] = rot1[size_t(i)];
    s1.index[7] = b.Constant(1.25f);
    // Transform 2: all constant, rotation of length 2 (normalised on decode).
    STransformSource s2{0x78 | 0x7 | 0x380, {}};
    // The rotation is {0, 0, 1.2, 1.6}, whose squares add up to 4; normalised it becomes {0, 0,
    // 0.6, 0.8}.
    const f32 constants[10] = {1, 2, 3, 0, 0, 2 * 0.6f, 2 * 0.8f, 2, 2, 2};
    for (int i = 0; i < 10; ++i)
        s2.index[size_t(i)] = b.Constant(constants[i]);
    // Transform 3: rotation with only some constant bits (decoded as curves), per-axis scale curves.
    STransformSource s3{0x8 | 0x10 | 0x2, {}};
    s3.index[0] = b.Curve32(Wave(r, {0, 19}, -3, 3));
    s3.index[1] = b.Constant(-1.5f);
    s3.index[2] = b.Curve32(Wave(r, {5}, -3, 3));
    const auto rot3 = RotationCurves(b, r, {0, 6, 12, 18}, false);
    for (int i = 0; i < 4; ++i)
        s3.index[3 + size_t(i)] = rot3[size_t(i)];
    s3.index[7] = b.Curve32(Wave(r, {0, 10}, 0.5f, 2));
    s3.index[8] = b.Curve32(Wave(r, {3, 11}, 0.5f, 2));
    s3.index[9] = b.Curve32(Wave(r, {1, 2, 18}, 0.5f, 2));
    c.transforms = {s0, s1, s2, s3};
    SymbolFrames(&c);
    AddRigs(&c);
    return OneClipSet(std::move(c));
}

SAnimSet MakeQuantSet()
{
    SClip c;
    c.name = 0xC0C1;
    c.frameCount = 12;
    c.skeleton = kChain3Symbol;
    c.flags = 8;
    CRandom r(11);
    std::string& q = c.qdata;
    // Appends random bytes and returns where they start. A component needs one byte per stored
    // frame, so 12 for a plain one in this clip.
    auto stream = [&](u32 bytes) {
        const u32 at = static_cast<u32>(q.size());
        for (u32 i = 0; i < bytes; ++i)
            q.push_back(static_cast<char>(r.Below(256)));
        return at;
    };
    // Block lists of 4 frames: the middle block constant (entry -128), the outer two stored.
    auto blockList = [&]() {
        // Three blocks of 4 frames cover the 12 frames. As the middle one is constant, a blocked
        // stream stores 8 bytes instead of 12, the 8 given in the list.
        const u32 first = static_cast<u32>(c.qblocks.size());
        c.qblocks.insert(c.qblocks.end(), {4, -128, 0});
        c.qblockLists.push_back({4, first, 8});
        return static_cast<u32>(c.qblockLists.size() - 1);
    };
    // Reals: a plain stream, a constant, a blocked stream.
    c.qreals.push_back({0, stream(12), 0, {2.0f}, {3.0f}});
    // A constant takes no bytes, so the offset is just the current end of the streams and its
    // value is the 7.5.
    c.qreals.push_back({1, static_cast<u32>(q.size()), 0, {7.5f}, {1.0f}});
    const u32 list0 = blockList();
    c.qreals.push_back({1u << 9, stream(8), list0, {-1.0f}, {2.0f}});
    // Transforms: all plain; then constant translation with blocked rotation y and scale.
    const std::vector<f32> rotBase = {-0.5f, -0.5f, -0.5f};
    auto comps = [](std::vector<f32> rot, std::vector<f32> rest) {
        rot.insert(rot.end(), rest.begin(), rest.end());
        return rot;
    };
    // Seven streams of 12 bytes: rotation x, y, z, translation x, y, z and scale. Rotation w is
    // not stored.
    c.qtransforms.push_back({0, stream(7 * 12), 0, comps(rotBase, {-1, -1, -1, 0.5f}), comps({1, 1, 1}, {2, 2, 2, 1})});
    // Two components are blocked, rotation y and scale. The record names only the first list, so
    // the second must follow it directly.
    const u32 list1 = blockList();
    blockList();
    const u32 t1 = static_cast<u32>(q.size());
    stream(12);     // rotation x
    stream(8);      // rotation y, blocked
    stream(12);     // rotation z
    stream(8);      // scale, blocked
    // The low bits mark constant components, and the same component's bit 9 places higher marks a
    // blocked one. Bits 3 to 5 make the translation constant, so it has no stream between rotation
    // z and scale.
    c.qtransforms.push_back({(1u << 3) | (1u << 4) | (1u << 5) | (1u << (9 + 1)) | (1u << (9 + 6)), t1, list1,
                             comps(rotBase, {0.25f, -0.5f, 3, 0.75f}), comps({1, 1, 1}, {0, 0, 0, 0.5f})});
    // Constant rotation components of 0.8 each (squared sum above 1): normalised with w 0.
    c.qtransforms.push_back({0x7F, static_cast<u32>(q.size()), 0, {0.8f, 0.8f, 0.8f, 1, 2, 3, 1}, {0, 0, 0, 0, 0, 0, 0}});
    // Transformnus: all plain; then uniform scale with a blocked scale x.
    c.qnuTransforms.push_back({0, stream(9 * 12), 0, comps(rotBase, {-1, -1, -1, 0.5f, 0.5f, 0.5f}),
                               comps({1, 1, 1}, {2, 2, 2, 1, 2, 3})});
    const u32 list2 = blockList();
    const u32 n1 = static_cast<u32>(q.size());
    // Six plain streams for rotation and translation, then the blocked scale x. Scale y and z have
    // no stream, since 0x40000 makes the scale uniform.
    stream(12 * 6);
    stream(8);
    c.qnuTransforms.push_back({0x40000u | (1u << (9 + 6)), n1, list2, comps(rotBase, {0, 0, 0, 1, 9, 9}),
                               comps({1, 1, 1}, {1, 1, 1, 1, 9, 9})});
    SymbolFrames(&c);
    AddRigs(&c);
    // Rig 1 reads transform record 3 and transformnu record 1: add a fourth transform.
    c.qtransforms.push_back(c.qtransforms[0]);
    return OneClipSet(std::move(c));
}

SAnimSet MakeRawSet()
{
    SClip c;
    c.name = 0xC0C2;
    c.frameCount = 10;
    c.skeleton = kChain3Symbol;
    c.flags = 0;
    CRandom r(13);
    // Frame layout: real 0 (4), transform 0 full (32), transform 1 without scale (28), transform 2 scale only (4),
    // transform 3 rotation only (16), transformnu 0 full (40), transformnu 1 translation only (12), symbol (8).
    const u32 offsets[] = {0, 4, 36, 64, 68, 84, 124, 136};
    // The last part, the symbol, starts at 136 and takes 8 bytes, so a frame is 144 bytes. A new
    // part changes the offsets, this size and the fill below.
    c.frameSize = 144;
    c.data.assign(size_t{c.frameCount} * c.frameSize, '\0');
    for (u32 f = 0; f < c.frameCount; ++f)
    {
        const size_t base = size_t{f} * c.frameSize;
        // Fills the 34 floats before the symbol with noise. This must come first, because the
        // rotations are then written over part of it.
        for (u32 i = 0; i < 136 / 4; ++i)
            PutF32(&c.data, base + 4 * i, r.Range(-2, 2));
        // Rotations stored at (offset + 12) of transforms 0, 1 and transformnu 0, and at transform 3's offset.
        for (size_t at : {size_t{offsets[1] + 12}, size_t{offsets[2] + 12}, size_t{offsets[4]}, size_t{offsets[5] + 12}})
        {
            // The angle depends on frame and position, so each rotation differs: at position 16 it
            // is 16 degrees in frame 0 and 36 in frame 1.
            const std::array<f32, 4> q = AxisAngle(1, 2, 3, 20.0f * static_cast<f32>(f) + static_cast<f32>(at));
            for (int i = 0; i < 4; ++i)
                PutF32(&c.data, base + at + 4 * size_t(i), q[size_t(i)]);
        }
        PutU64(&c.data, base + offsets[7], 0x2000ull + f);
    }
    // Real 0 reads the frame, real 1 is the constant 6.5, and real 2 reads the same four bytes as
    // the scale of transform 2.
    c.realChannels = {{0, offsets[0], 0}, {2, 0, 6.5f}, {1, offsets[3], 0}};
    const std::vector<f32> identity8 = {0, 0, 0, 1, 0.5f, 0.25f, 0.125f, 3};
    const std::vector<f32> identity10 = {0, 0, 0, 1, 0.5f, 0.25f, 0.125f, 3, 4, 5};
    // 0x4, 0x8 and 0x10 mean that translation, rotation and scale are absent from the frame. The
    // lists run rotation, translation, scale, while the frame stores translation first.
    c.transformChannels = {{0, offsets[1], identity8},
                           {0x10 | 0x1, offsets[2], identity8},
                           {0x4 | 0x8, offsets[3], identity8},
                           {0x4 | 0x10, offsets[4], identity8}};
    c.transformNUChannels = {{0, offsets[5], identity10}, {0x8 | 0x10, offsets[6], identity10}};
    AddSymbols(&c, offsets[7]);
    AddRigs(&c);
    return OneClipSet(std::move(c));
}

// Makes a clip of any size with one key per frame and every joint animated. Encoding 4 gives
// curves, 8 quantised streams and anything else raw frames; the value is also stored as the clip's
// flags.
SAnimSet MakeBenchSet(u32 joints, u32 keys, u32 encoding, u32 seed)
{
    SClip c;
    c.name = 0xBE00 + encoding;
    c.frameCount = keys;
    c.flags = encoding;
    CRandom r(seed);
    CCurveBuilder b(&c);
    std::vector<u16> times;
    for (u32 k = 0; k < keys; ++k)
        times.push_back(static_cast<u16>(k));
    if (encoding == 4)
    {
        for (u32 j = 0; j < joints; ++j)
        {
            // 0x800 makes the scale uniform, so each joint adds eight curves: three for
            // translation, four for rotation and one for scale. Their indices are u16, which
            // bounds the joint count.
            STransformSource s{0x800, {}};
            for (int i = 0; i < 3; ++i)
                s.index[size_t(i)] = b.Curve32(Wave(r, times, -1, 1));
            const auto rot = RotationCurves(b, r, times, false);
            for (int i = 0; i < 4; ++i)
                s.index[3 + size_t(i)] = rot[size_t(i)];
            s.index[7] = b.Curve32(Wave(r, times, 0.9f, 1.1f));
            c.transforms.push_back(s);
        }
    }
    else if (encoding == 8)
    {
        for (u32 j = 0; j < joints; ++j)
        {
            const u32 at = static_cast<u32>(c.qdata.size());
            // Seven components with one byte per frame each; 10 keys take 70 bytes per joint.
            for (u32 i = 0; i < 7 * keys; ++i)
                c.qdata.push_back(static_cast<char>(r.Below(256)));
            c.qtransforms.push_back({0, at, 0, {-0.5f, -0.5f, -0.5f, -1, -1, -1, 0.9f}, {1, 1, 1, 2, 2, 2, 0.2f}});
        }
    }
    else
    {
        c.frameSize = 32 * joints;
        c.data.assign(size_t{keys} * c.frameSize, '\0');
        for (u32 f = 0; f < keys; ++f)
            for (u32 j = 0; j < joints; ++j)
            {
                // Frames follow each other and hold 32 bytes per joint. With 10 joints, joint 2 of
                // frame 1 starts at 320 + 64 = 384.
                const size_t at = size_t{f} * c.frameSize + 32 * size_t{j};
                const std::array<f32, 4> q = RandomRotation(r);
                const f32 v[8] = {r.Range(-1, 1), r.Range(-1, 1), r.Range(-1, 1), q[0], q[1], q[2], q[3], 1.0f};
                for (int i = 0; i < 8; ++i)
                    PutF32(&c.data, at + 4 * size_t(i), v[i]);
            }
        for (u32 j = 0; j < joints; ++j)
            c.transformChannels.push_back({0, 32 * j, {0, 0, 0, 1, 0, 0, 0, 1}});
    }
    for (u32 j = 0; j < joints; ++j)
        c.chnlIndices.push_back(static_cast<u16>(j));
    c.usageGroups = {{0, joints, 0}};
    c.usageOffsets.assign(13, 0);
    // Only the transform count is 1; the rig has no groups of reals, transformnus or symbols.
    SClipRig rig{0xB0, {0, 0, 1, 1}, {0, 1, 0, 0}, {}};
    rig.usageCounts[0] = joints;
    c.rigs = {rig};
    return OneClipSet(std::move(c));
}

// Returns pairs of a case name and the bytes of a set. Apart from the two cases made directly from
// bytes, each block changes a fresh fixture, so no damage carries over to the next case.
std::vector<std::pair<std::string, std::string>> DamagedSets()
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::string curves = WriteAnimSet(MakeCurvesSet());
    out.push_back({"truncated", curves.substr(0, curves.size() - 3)});
    out.push_back({"one byte", std::string(1, '\0')});
    auto damage = [&](const char* name, SAnimSet set) { out.push_back({name, WriteAnimSet(set)}); };
    {
        SAnimSet s = MakeCurvesSet();
        // The clip has ten groups, 0 to 9, so group 10 is the first that does not exist.
        s.clips[0].rigs[1].first[1] = 10;
        damage("rig groups out of range", s);
    }
    {
        SAnimSet s = MakeCurvesSet();
        // The group starts at slot 3 and would need 43 slots; the list has 15.
        s.clips[0].usageGroups[2].count = 40;
        damage("group slots out of range", s);
    }
    {
        SAnimSet s = MakeCurvesSet();
        s.clips[0].usageGroups[1].usage = 13;
        damage("group usage out of range", s);
    }
    {
        SAnimSet s = MakeCurvesSet();
        // Slot 2 belongs to a group of reals, and the clip has only real records 0 to 2.
        s.clips[0].chnlIndices[2] = 3;
        damage("channel index out of range", s);
    }
    {
        SAnimSet s = MakeCurvesSet();
        // The clip has 100 32-bit keys in all, so 200 from key 0 run past the end.
        s.clips[0].vreals[0].second = 200;
        damage("key range out of range", s);
    }
    {
        SAnimSet s = MakeCurvesSet();
        s.clips[0].vreals[0].second = 0;
        damage("curve without keys", s);
    }
    {
        SAnimSet s = MakeCurvesSet();
        // The first curve's times become 2, 1, 8, 15.
        s.clips[0].keys32[1].time = 1;
        damage("unsorted times", s);
    }
    {
        SAnimSet s = MakeCurvesSet();
        // Rotation y now names the translation x curve, which is cut from 7 keys to 2, while the
        // other rotation curves keep 7.
        s.clips[0].transforms[0].index[4] = s.clips[0].transforms[0].index[0];
        s.clips[0].vreals[s.clips[0].transforms[0].index[0]].second = 2;
        damage("short rotation curve", s);
    }
    {
        SAnimSet s = MakeCurvesSet();
        s.clips[0].transforms[2].index[5] = 999;
        damage("constant out of range", s);
    }
    {
        SAnimSet s = MakeRawSet();
        // A full transform takes 32 bytes, so it ends at 172 in a 144-byte frame. Only in the
        // later frames does this leave the data, not in the first.
        s.clips[0].transformChannels[0].offset = 140;
        damage("raw frame past data", s);
    }
    {
        SAnimSet s = MakeRawSet();
        s.clips[0].symbolChannels[1].offset = 140;
        damage("symbol frame past data", s);
    }
    {
        SAnimSet s = MakeQuantSet();
        s.clips[0].qblockLists[0].blockSize = 0;
        damage("blocksize 0", s);
    }
    {
        SAnimSet s = MakeQuantSet();
        // The stream needs 12 bytes but only 4 are left.
        s.clips[0].qreals[0].offset = static_cast<u32>(s.clips[0].qdata.size()) - 4;
        damage("stream past qdata", s);
    }
    {
        SAnimSet s = MakeQuantSet();
        s.clips[0].qblocks[0] = 6;
        damage("block past its stream", s);
    }
    {
        SAnimSet s = MakeQuantSet();
        s.clips[0].qreals[2].blockStart = 50;
        damage("block list out of range", s);
    }
    {
        SAnimSet s = MakeQuantSet();
        // The list needs three blocks but starts at the last one.
        s.clips[0].qblockLists[0].firstBlock = static_cast<u32>(s.clips[0].qblocks.size()) - 1;
        damage("blocks out of range", s);
    }
    {
        SAnimSet s = MakeCurvesSet();
        s.lookup[0].second = 1;
        damage("lookup out of range", s);
    }
    return out;
}

// Works like the damaged sets, mostly on the three-joint chain, whose small tables make each wrong
// index easy to see.
std::vector<std::pair<std::string, std::string>> DamagedSkeletons()
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::string chain = WriteSkeleton(MakeChain3());
    out.push_back({"truncated", chain.substr(0, chain.size() / 2)});
    out.push_back({"one byte", std::string(1, '\0')});
    auto damage = [&](const char* name, const SSkeleton& s) { out.push_back({name, WriteSkeleton(s)}); };
    {
        SSkeleton s = MakeChain3();
        s.joints[1].parent = 1;
        damage("parent not earlier", s);
    }
    {
        // The chain has no siblings, so this case needs the larger tree.
        SSkeleton s = MakeJ29();
        // A sibling link back to an earlier joint: a cycle for any walk over the links.
        for (SJoint& j : s.joints)
            if (j.nextSibling != -1)
            {
                // Joint j points to its sibling, and that sibling now points back to j. The loop
                // ends after the first such pair.
                s.joints[static_cast<size_t>(j.nextSibling)].nextSibling =
                    static_cast<i32>(&j - s.joints.data());
                break;
            }
        damage("link cycle", s);
    }
    {
        SSkeleton s = MakeChain3();
        // Joint 2 exists, but its parent is joint 1.
        s.joints[0].firstChild = 2;
        damage("child of another parent", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.joints[0].firstChild = -1;
        damage("child not linked", s);
    }
    {
        SSkeleton s = MakeChain3();
        // The material's one real would be real 2, and only 0 and 1 exist.
        s.usageOffsets[3] = 2;
        damage("usage past its channels", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.usageOffsets.resize(12);
        damage("twelve usage offsets", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.rigs.clear();
        damage("no rig", s);
    }
    {
        SSkeleton s = MakeChain3();
        // The transforms and the rig's count both become 4, so they agree with each other but not
        // with the three joints.
        s.transforms.push_back(s.transforms[0]);
        s.rigs.back().usageCounts[0] = 4;
        damage("joint channels not the joint count", s);
    }
    {
        SSkeleton s = MakeChain3();
        // The block shrinks from 96 to 92 bytes, no longer 32 per joint.
        s.bind.resize(s.bind.size() - 4);
        damage("bind block size", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.tables[0].entries[1].second = 3;
        damage("joint table out of range", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.tables[5].entries[0].second = 2;
        damage("real table out of range", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.tables[6].entries[0].second = 1;
        damage("alias table out of range", s);
    }
    {
        SSkeleton s = MakeChain3();
        // The range asks for three members where two are stored.
        s.aliasRanges[0].second = 3;
        damage("alias range out of range", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.aliasMembers[1] = 2;
        damage("alias member out of range", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.links[0].target[2] = 7;
        damage("link component out of range", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.links[0].source[0] = 3;
        damage("link kind out of range", s);
    }
    {
        SSkeleton s = MakeChain3();
        s.links[0].curve = 1;
        damage("link curve out of range", s);
    }
    {
        SSkeleton s = MakeChain3();
        // Valid joints are 0 to 2, so 3 is the first index past them.
        s.rootMotionJoint = 3;
        damage("root motion out of range", s);
    }
    return out;
}
} // namespace NZyrEngine::NAnimWriter
