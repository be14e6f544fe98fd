/*
 * Builds sample assets in memory: single bodies, a full asset that uses every section, skeletons
 * over tetrahedron bodies, and damaged images of the full asset. The builders fill images and
 * records at fixed byte offsets, then join the records with Counted so that count and bytes agree.
 * References between parts are list positions, so the order in which bodies, volumes, joints and
 * compounds are added matters. DamagedAssets starts from MakeFullAsset each time, so a change to
 * the full asset changes the damaged images too.
 */
#include "tools/physics_writer/physics_fixtures.h"

#include <array>
#include <initializer_list>
#include <cstring>

namespace NZyrEngine::NPhysicsWriter
{
namespace
{
// Packs the floats with no count; the caller states the element count itself, for example 4 for
// twelve floats of positions.
std::string Floats(std::initializer_list<f32> values)
{
    std::string bytes;
    for (f32 v : values)
    {
        char raw[4];
        std::memcpy(raw, &v, 4);
        bytes.append(raw, 4);
    }
    return bytes;
}
} // namespace

SBody TetraBody(const std::array<f32, 3>& position, f32 h, u32 extraStateFlags)
{
    SBody body;
    body.presence = 1;
    body.data.emplace();
    const std::string rest = Floats({h, h, h, -h, -h, h, -h, h, -h, h, -h, -h});
    // Rest, fitting rest and initial positions; the particle count and the bounds radius of the data block.
    body.data->arrays[0] = {4, rest};
    body.data->arrays[5] = {4, rest};
    body.data->arrays[6] = {4, rest};
    PutImageU32(&body.data->image, 64, 4);
    // The bound must cover the corners, which lie at h√3, about 1.732h; 1.8h leaves a small
    // margin.
    PutImageF32(&body.data->image, 88, 1.8f * h);
    PutImageU32(&body.image, kBodyStateFlagsOffset, kBodyDefaultStateFlags | extraStateFlags);
    PutImageF32(&body.image, 848, position[0]);
    PutImageF32(&body.image, 852, position[1]);
    PutImageF32(&body.image, 856, position[2]);
    return body;
}

SAsset MakeFullAsset()
{
    SAsset asset;
    SBody body;
    body.presence = 1;
    body.data.emplace();
    // One element of 12 bytes, the element size of array 0. Count and bytes have to agree here, or
    // the asset would not be whole.
    body.data->arrays[0] = {1, std::string(12, 'x')};
    asset.bodies = {body, SBody(), SBody()};
    SVolume sphere;
    sphere.halfExtents = {2, 0, 0};
    SVolume box;
    box.kind = 0;
    // The region, the script and their counts below refer to these lists by position, so adding or
    // removing an entry means adjusting them.
    asset.volumes = Counted({VolumeRecord(sphere), VolumeRecord(box)});
    SRegion region;
    region.name = 0x1234;
    region.volumeCount = 2;
    asset.regions = Counted({RegionRecord(region)});
    SScript script;
    script.spawnRegion = 0;
    script.templateCount = 1;
    script.spawnVolumeCount = 1;
    asset.scripts = Counted({ScriptRecord(script)});
    asset.spawnTemplates = Counted({SpawnTemplateRecord(5, 6, 7)});
    SSkeleton skeleton;
    skeleton.mode = 1;
    std::string joint(184, '\0');
    PutImageU32(&joint, 8, 0xFFFFFFFFu);
    // The value 2 is the highest valid index among the three bodies.
    PutImageU32(&joint, 16, 2);
    skeleton.joints = Counted({joint, joint});
    // The explicit length is needed because the literal contains zero bytes, at which the string
    // would otherwise end. The order lists joint 1 before joint 0.
    skeleton.order = Counted({std::string("\x01\0\0\0", 4), std::string(4, '\0')});
    skeleton.word = 99;
    asset.skeletons = {skeleton};
    SPin pin;
    pin.word = 3;
    pin.anchorsB.listA = Counted({std::string(12, 'a')});
    pin.wordB = 17;
    asset.pins = {pin};
    SCompound outer;
    outer.bodies = {0, 1};
    outer.rootBody = 2;
    // Children are positions in the compound list: 1 is the inner compound, so outer has to be
    // stored first.
    outer.children = {1};
    outer.stiffness = 0.5f;
    SCompound inner;
    inner.bodies = {2};
    inner.welds = Counted({std::string(52, 'w')});
    asset.compounds = {outer, inner};
    SForceField field;
    field.attachA = 1;
    field.attachB = 1;
    field.paramFlags = 14 | 0x2000;
    asset.forceFields = Counted({ForceFieldRecord(field)});
    return asset;
}

namespace
{
// Copies the word in the machine's own byte order, while PutImageU32 stores the low byte first;
// the two agree on a little-endian machine.
std::string U32Bytes(u32 v)
{
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// A body a joint holds: four particles at centre + (±half, ±half, ±half) (rest positions in asset space, fitting
// rest positions about the centre), bounds radius extent, joint feature flag 0x40 with pin response 1, its state
// flags the defaults with extraStateFlags.
SBody HeldBody(const std::array<f32, 3>& centre, f32 half, f32 extent, u32 extraStateFlags)
{
    const f32 x = centre[0], y = centre[1], z = centre[2], h = half;
    SBody body;
    body.presence = 1;
    body.data.emplace();
    const std::string rest =
        Floats({x + h, y + h, z + h, x - h, y - h, z + h, x - h, y + h, z - h, x + h, y - h, z - h});
    // These are the same corners as rest, less the centre. The centre stored at 76 to 84 has to
    // match, or the two sets would describe different places.
    const std::string fit = Floats({h, h, h, -h, -h, h, -h, h, -h, h, -h, -h});
    body.data->arrays[0] = {4, rest};
    body.data->arrays[5] = {4, fit};
    body.data->arrays[6] = {4, fit};
    PutImageU32(&body.data->image, 64, 4);
    PutImageF32(&body.data->image, 76, x);
    PutImageF32(&body.data->image, 80, y);
    PutImageF32(&body.data->image, 84, z);
    PutImageF32(&body.data->image, 88, extent);
    PutImageU32(&body.image, kBodyStateFlagsOffset, kBodyDefaultStateFlags | extraStateFlags);
    // The default feature word 0x06000010 with the joint flag 0x40 added.
    PutImageU32(&body.image, 140, 0x06000050u);
    PutImageF32(&body.image, 164, 1.0f);
    return body;
}

// The 184-byte record of joint index: its parent, no blend joint and no own body, attachment index alone, bound
// at bind with identity rotation and scale 1, identity body and limit frames, axis limits 0.6.
std::string JointRecord(u32 index, u32 parent, const std::array<f32, 3>& bind)
{
    // Starts from zeros, so only nonzero fields are written. For an identity rotation that is just
    // the last of its four floats, as at 44 after the zeros at 32 to 40.
    std::string joint(184, '\0');
    PutImageU32(&joint, 8, parent);
    PutImageU32(&joint, 12, 0xFFFFFFFFu);
    PutImageU32(&joint, 16, 0xFFFFFFFFu);
    // The first attachment and the number of attachments. HoldingSkeleton adds attachment i at
    // position i, which makes the joint's own index right here.
    PutImageU32(&joint, 24, index);
    PutImageU32(&joint, 28, 1);
    PutImageF32(&joint, 44, 1.0f);
    PutImageF32(&joint, 48, bind[0]);
    PutImageF32(&joint, 52, bind[1]);
    PutImageF32(&joint, 56, bind[2]);
    PutImageF32(&joint, 60, 1.0f);
    PutImageF32(&joint, 76, 1.0f);
    PutImageF32(&joint, 92, 1.0f);
    PutImageF32(&joint, 108, 1.0f);
    PutImageF32(&joint, 124, 1.0f);
    for (u32 k = 0; k < 3; ++k)
        PutImageF32(&joint, 128 + 4 * k, 0.6f);
    return joint;
}

// The 56-byte record of an attachment of every particle of body slot body, its point at point.
std::string AttachmentRecord(u32 body, const std::array<f32, 3>& point)
{
    std::string attachment(56, '\0');
    PutImageU32(&attachment, 0, body);
    PutImageF32(&attachment, 12, point[0]);
    PutImageF32(&attachment, 16, point[1]);
    PutImageF32(&attachment, 20, point[2]);
    return attachment;
}

// One plain skeleton over bodies 0..n-1: joint i holds body i through attachment i, bound at binds[i], its parent
// parents[i]; joints in index order.
SSkeleton HoldingSkeleton(const std::vector<u32>& parents, const std::vector<std::array<f32, 3>>& binds,
                          const std::vector<std::array<f32, 3>>& centres)
{
    SSkeleton skeleton;
    std::vector<std::string> joints, attachments, order;
    // Both binds and centres need at least as many entries as parents, because one index runs
    // through all three.
    for (u32 i = 0; i < parents.size(); ++i)
    {
        joints.push_back(JointRecord(i, parents[i], binds[i]));
        attachments.push_back(AttachmentRecord(i, centres[i]));
        order.push_back(U32Bytes(i));
    }
    skeleton.joints = Counted(joints);
    skeleton.links = Counted(attachments);
    skeleton.order = Counted(order);
    return skeleton;
}
} // namespace

std::vector<u32> ChainParents3()
{
    return {0xFFFFFFFEu, 0, 1};
}

std::vector<u32> RagdollParents11()
{
    // Joints 1, 7 and 9 hang from joint 0, and joints 2, 3 and 5 from joint 1. Each parent comes
    // before its children, as MakeSkeletonAsset requires.
    return {0xFFFFFFFEu, 0, 1, 1, 3, 1, 5, 0, 7, 0, 9};
}

// A parent must have a lower index than its children, because a body's place is computed from the
// finished place of its parent. A parent value not below n, such as 0xFFFFFFFE, leaves the body at
// the origin.
SAsset MakeSkeletonAsset(const std::vector<u32>& parents)
{
    const u32 n = static_cast<u32>(parents.size());
    // Each body's place: below its parent, aside of its earlier siblings.
    std::vector<std::array<f32, 3>> at(n, {0, 0, 0});
    std::vector<u32> children(n, 0);
    for (u32 i = 0; i < n; ++i)
        if (parents[i] < n)
        {
            const u32 p = parents[i];
            // The counter rises after use, so the first child is straight below. For the ragdoll,
            // bodies 1, 7 and 9 land at x = 0, 2 and 4, all at y = -2.
            at[i] = {at[p][0] + 2.0f * static_cast<f32>(children[p]++), at[p][1] - 2.0f, at[p][2]};
        }
    SAsset asset;
    std::vector<std::array<f32, 3>> binds;
    for (const std::array<f32, 3>& centre : at)
    {
        // The extent 0.9 covers the corner distance 0.5√3, about 0.866.
        asset.bodies.push_back(HeldBody(centre, 0.5f, 0.9f, 0));
        // The joint at the top of its body.
        binds.push_back({centre[0], centre[1] + 1.0f, centre[2]});
    }
    asset.skeletons = {HoldingSkeleton(parents, binds, at)};
    return asset;
}

SAsset MakeChain3Asset()
{
    const std::vector<std::array<f32, 3>> centres = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}};
    SAsset asset;
    asset.bodies = {HeldBody(centres[0], 0.1f, 0.18f, 1u << 27), HeldBody(centres[1], 0.1f, 0.18f, 0),
                    HeldBody(centres[2], 0.1f, 0.18f, 1u << 28)};
    // Passing centres twice binds each joint at the middle of its body, not above it as in
    // MakeSkeletonAsset.
    asset.skeletons = {HoldingSkeleton(ChainParents3(), centres, centres)};
    return asset;
}

std::vector<std::pair<std::string, std::string>> DamagedAssets()
{
    std::vector<std::pair<std::string, std::string>> out;
    const std::string full = WriteAsset(MakeFullAsset());
    // The size test drops any cut that would not shorten the image; the last entry removes just
    // one byte.
    for (u64 size : {u64{0}, u64{39}, u64{70}, u64{100}, u64{700}, u64{1600}, u64{full.size() - 1}})
        if (size < full.size())
            out.emplace_back("truncated_" + std::to_string(size), full.substr(0, size));
    // Every case damages a fresh asset, so damage does not add up from one case to the next.
    auto damaged = [&](const char* name, auto damage)
    {
        SAsset asset = MakeFullAsset();
        damage(asset);
        out.emplace_back(name, WriteAsset(asset));
    };
    // Only the written number changes; the three real bodies still follow it.
    damaged("huge_bodies", [](SAsset& a) { a.bodyCount = 0xFFFFFFFFu; });
    damaged("huge_compounds", [](SAsset& a) { a.compoundCount = 0xFFFFFFFFu; });
    damaged("huge_regions", [](SAsset& a) { a.regions.count = 0xFFFFFFFFu; });
    // The count lands in the block image beside the array's reference, and no bytes back it. At 40
    // bytes an element the size does not fit in 32 bits.
    damaged("huge_block_array", [](SAsset& a) { a.bodies[0].data->arrays[3].count = 0x7FFFFFFFu; });
    damaged("region_volumes",
            [](SAsset& a)
            {
                SRegion r;
                // In 32-bit arithmetic 0xFFFFFFFF + 2 wraps to 1, so a range check that simply
                // adds first and count would pass.
                r.firstVolume = 0xFFFFFFFFu;
                r.volumeCount = 2;
                a.regions = Counted({RegionRecord(r)});
            });
    damaged("compound_body", [](SAsset& a) { a.compounds[0].bodies = {0, 40}; });
    damaged("field_attachment",
            [](SAsset& a)
            {
                SForceField f;
                f.attachA = 9;
                a.forceFields = Counted({ForceFieldRecord(f)});
            });
    // The outer compound already has child 1, so this closes the loop 0, 1, 0.
    damaged("cyclic_compounds", [](SAsset& a) { a.compounds[1].children = {0}; });
    damaged("repeated_child",
            [](SAsset& a)
            {
                // The copy becomes compound 2 and also claims child 1, which gives that compound
                // two parents without a cycle.
                a.compounds.push_back(a.compounds[1]);
                a.compounds[2].children = {1};
            });
    return out;
}
} // namespace NZyrEngine::NPhysicsWriter
