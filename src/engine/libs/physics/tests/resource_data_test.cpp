/*
 * Checks how a physics asset is read from a memory stream into descriptors that point back into
 * the stream's bytes. Each read case builds an asset with the writer, damages or cuts it where
 * needed, and passes the bytes through ReadImage into the fixture's set. The expected sizes and
 * offsets fix the stored layout, while the failure cases pair each kind of damage with the error
 * it must give. Because descriptors refer to the image, a set must be reset before another image
 * replaces the one it was read from.
 */
#include "physics/resource_data.h"

#include "physics/ph_body.h"

#include "containers/error.h"
#include "containers/testing/test_support.h"
#include "io/mem_stream.h"
#include "tools/physics_writer/physics_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;
namespace W = NZyrEngine::NPhysicsWriter;

namespace
{
// An asset image that stays alive and writable while the set read from it is used.
class CResourceDataTest : public CErrorDbTest
{
protected:
    // Copies the bytes into the fixture first, since the set keeps pointers into them and array
    // pointers are patched inside them. A second call replaces the buffer, which leaves
    // descriptors of the earlier read pointing at old memory; callers that read again reset the
    // set beforehand.
    ErrCode ReadImage(const std::string& bytes, bool persistent = true)
    {
        image = bytes;
        stream.Bind(image.data(), image.size(), persistent);
        return set.Read(&stream);
    }

    // Order matters: members are destroyed last to first, so the set goes before the stream and
    // the image it refers to.
    std::string image;
    CMemStream stream;
    SPhResourceData set;
};

// A descriptor image in which every 4-byte word holds its own offset, 0x5A00_0000 | offset.
std::string PatternedImage()
{
    std::string image = W::SBody::DefaultBodyImage();
    // The first 24 bytes and the last word keep their defaults. Since a word names its own offset,
    // a field that lands in the wrong place shows where it came from.
    for (u32 offset = 24; offset < W::kBodyImageBytes - 4; offset += 4)
        W::PutImageU32(&image, offset, 0x5A000000u | offset);
    return image;
}

u32 WordAt(const void* base, u32 offset)
{
    u32 v;
    // Copied rather than read through a cast pointer, so neither alignment nor the type of the
    // object matters.
    std::memcpy(&v, static_cast<const u8*>(base) + offset, 4);
    return v;
}

TEST_F(CResourceDataTest, AnAssetWithEveryCountZeroIs76BytesAndKeepsItsHeader)
{
    W::SAsset asset;
    asset.word0 = 7;
    asset.word1 = 0xABCDEF01u;
    asset.symbol = 0x1122334455667788ull;
    asset.params = {1, 2, 3, 4, 5, 6};
    const std::string bytes = W::WriteAsset(asset);
    // 40 bytes of header (two words, an 8-byte symbol, six floats) and nine 4-byte counts: 40 + 36
    // = 76.
    ASSERT_EQ(bytes.size(), 76u);
    ASSERT_EQ(ReadImage(bytes), kOk);
    EXPECT_EQ(stream.Tell(), 76u);
    EXPECT_EQ(set.word0, 7u);
    EXPECT_EQ(set.word1, 0xABCDEF01u);
    EXPECT_EQ(set.symbol.Value(), 0x1122334455667788ull);
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(set.params[i], static_cast<f32>(i + 1));
    // Nine unsigned counts are added, one for each count in the file, so a sum of 0 means that all
    // are empty.
    EXPECT_EQ(set.bodies.Count() + set.regions.Count() + set.scripts.Count() + set.spawnTemplates.Count() +
                  set.volumes.Count() + set.skeletons.Count() + set.pins.Count() + set.compounds.Count() +
                  set.forceFields.Count(),
              0u);
    // Reset empties the header words and symbol but keeps the parameters.
    set.Reset();
    EXPECT_EQ(set.word1, 0u);
    EXPECT_TRUE(set.symbol.IsEmpty());
    EXPECT_EQ(set.params[5], 6.0f);
}

TEST_F(CResourceDataTest, ABodyWithoutBlocksIs876BytesAndItsFixedPartLandsAtItsImageOffsets)
{
    W::SAsset asset;
    W::SBody body;
    body.image = PatternedImage();
    body.trailer = 0xDEADBEEFu;
    asset.bodies.push_back(body);
    const std::string bytes = W::WriteAsset(asset);
    // The 876 bytes are 8 ahead of any block, 864 of fixed part and the 4-byte trailer. The fixed
    // part covers the 217 words from offset 24 to 888, less the one at 572 that is not stored: 216
    // * 4 = 864.
    ASSERT_EQ(bytes.size(), 76u + 876u);
    ASSERT_EQ(ReadImage(bytes), kOk);
    ASSERT_EQ(set.bodies.Count(), 1u);
    const SPhBodyDescriptor& d = set.bodies[0];
    EXPECT_EQ(d.params.meshDescriptor, nullptr);
    EXPECT_EQ(d.params.kinematicDescriptor, nullptr);
    // A body without a particle data block comes out with this flag set; the mapping test below
    // finds it clear when the block is present.
    EXPECT_NE(d.params.descriptorFlags & SPhBodyParams::kKinematicParticles, 0u);
    for (u32 offset = 24; offset < 892; offset += 4)
    {
        // 572 is never stored and stays 0.
        const u32 expected = offset == 572 ? 0u : (0x5A000000u | offset);
        EXPECT_EQ(WordAt(&d, offset), expected) << "image offset " << offset;
    }
    // The 4 bytes after the fixed part are skipped, whatever they hold.
    EXPECT_EQ(WordAt(&d, 892), 0u);
}

TEST_F(CResourceDataTest, ANewDescriptorHoldsTheSameDefaultsAsTheWriter)
{
    // The reader's and the writer's defaults are defined separately, so every word from 24 up to
    // 892 is compared. A default changed on one side only fails here with its offset.
    const SPhBodyDescriptor d;
    const std::string defaults = W::SBody::DefaultBodyImage();
    EXPECT_EQ(d.params.stateFlags, 0x000FF830u);
    EXPECT_EQ(d.params.featureFlags, 0x06000010u);
    EXPECT_EQ(WordAt(&d, 352), 0x3F7FFFEFu);
    for (u32 offset = 24; offset < 892; offset += 4)
        EXPECT_EQ(WordAt(&d, offset), WordAt(defaults.data(), offset)) << "image offset " << offset;
}

TEST_F(CResourceDataTest, BlocksAreMappedInPlaceAndTheirArrayPointersPatched)
{
    W::SAsset asset;
    W::SBody body;
    // Both blocks are present: 1 alone announces the particle data, as other cases here use it,
    // and 3 adds the shape.
    body.presence = 3;
    body.data.emplace();
    W::PutImageU32(&body.data->image, 360, 1); // pressure mark, kept as stored
    // Rest positions (ref 0, 12-byte elements): two; the particle index table (ref 7 at 216): three u32.
    body.data->arrays[0] = {2, std::string(24, 'p')};
    // The explicit length is needed because the literal contains zero bytes, which would otherwise
    // end the string after the first one.
    body.data->arrays[7] = {3, std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0", 12)};
    body.shape.emplace();
    W::PutImageF32(&body.shape->image, 176, 0.25f);
    body.shape->arrays[4] = {1, std::string(20, 's')};
    body.shape->arrays[5] = {2, std::string(8, 'b')}; // the grid's buckets
    asset.bodies.push_back(body);
    asset.bodies.push_back(W::SBody());
    ASSERT_EQ(ReadImage(W::WriteAsset(asset)), kOk);
    ASSERT_EQ(set.bodies.Count(), 2u);
    const SPhBodyParams& p = set.bodies[0].params;
    // The stored layout has no padding: the data block starts 52 bytes in, off its 8-byte alignment, so the set
    // uses an aligned copy of it; 4-aligned arrays are used in place.
    const u8* base = reinterpret_cast<const u8*>(image.data());
    // The offsets below decide what is aligned only if the buffer itself starts on 8 bytes, so
    // this is checked before anything is concluded from them.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(base) % 8, 0u);
    // 40 bytes of header, 4 of body count and 8 ahead of the block give 52, and 52 % 8 = 4, hence
    // the copy.
    const u8* data = base + 40 + 4 + 8;
    ASSERT_NE(p.meshDescriptor, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.meshDescriptor) % 8, 0u);
    EXPECT_EQ(p.descriptorFlags & SPhBodyParams::kKinematicParticles, 0u);
    EXPECT_EQ(p.meshDescriptor->surfaceFlags, 1u);
    // The descriptor is a copy, yet its array pointers lead into the image: the arrays start right
    // behind the 632-byte block.
    EXPECT_EQ(static_cast<const void*>(p.meshDescriptor->restPositions.data), static_cast<const void*>(data + 632));
    EXPECT_EQ(p.meshDescriptor->restPositions.count, 2u);
    ASSERT_EQ(p.meshDescriptor->particleIndexTable.count, 3u);
    EXPECT_EQ(static_cast<const void*>(p.meshDescriptor->particleIndexTable.data),
              static_cast<const void*>(data + 632 + 24));
    EXPECT_EQ(p.meshDescriptor->particleIndexTable.data[2], 3u);
    // Arrays without elements keep the stored placeholder pointer: nothing reads them.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.meshDescriptor->triangles.data), 0xCDCDCDCDCDCDCDCDull);
    // The shape follows the block and its two arrays: 52 + 632 + 24 + 12 = 720, a multiple of 8.
    const u8* shape = data + 632 + 24 + 12;
    ASSERT_NE(p.kinematicDescriptor, nullptr);
    EXPECT_EQ(p.kinematicDescriptor->particleRadius, 0.25f);
    const u8* shapeArrays = shape + 320;
    // The shape block lands 720 bytes in, on its alignment: it is used and patched in place.
    ASSERT_EQ(static_cast<const void*>(p.kinematicDescriptor), static_cast<const void*>(shape));
    // Read from the image bytes rather than through the descriptor, which shows that the patched
    // pointers were written there. The second array starts 20 bytes after the first, the length of
    // the first one's single element.
    EXPECT_EQ(*reinterpret_cast<const u8* const*>(shape + 160), shapeArrays);
    EXPECT_EQ(*reinterpret_cast<const u8* const*>(shape + 216), shapeArrays + 20);
    // Only the data block needed a copy; the shape did not.
    EXPECT_EQ(set.alignedCopies.Count(), 1u);
    // The second body starts right after the first one's skipped word.
    EXPECT_EQ(set.bodies[1].params.meshDescriptor, nullptr);
    set.Reset();
    EXPECT_EQ(set.alignedCopies.Count(), 0u);
}

TEST_F(CResourceDataTest, AParticleDataBlockWithEveryCountZeroIs632Bytes)
{
    W::SAsset asset;
    W::SBody body;
    body.presence = 1;
    body.data.emplace();
    asset.bodies.push_back(body);
    const std::string bytes = W::WriteAsset(asset);
    ASSERT_EQ(bytes.size(), 76u + 876u + 632u);
    ASSERT_EQ(ReadImage(bytes), kOk);
    EXPECT_EQ(stream.Tell(), bytes.size());
}

TEST_F(CResourceDataTest, EveryKindOfRecordReadsBackAndRawArraysStayInTheImage)
{
    ASSERT_EQ(ReadImage(W::WriteAsset(W::MakeFullAsset())), kOk);
    EXPECT_EQ(stream.Tell(), image.size());
    ASSERT_EQ(set.regions.Count(), 1u);
    EXPECT_EQ(set.regions[0].name.Value(), 0x1234u);
    EXPECT_EQ(set.regions[0].volumeCount, 2u);
    // The regions are not copied out: their array lies at or beyond the start of the image.
    EXPECT_GE(static_cast<const void*>(set.regions.Data()), static_cast<const void*>(image.data()));
    ASSERT_EQ(set.volumes.Count(), 2u);
    EXPECT_EQ(set.volumes[0].halfExtents.x, 2.0f);
    EXPECT_EQ(set.volumes[1].kind, SPhVolumeDesc::kKindBox);
    ASSERT_EQ(set.scripts.Count(), 1u);
    EXPECT_EQ(set.scripts[0].spawnRegion, 0u);
    EXPECT_EQ(set.scripts[0].waterDensity, 1000.0f);
    ASSERT_EQ(set.skeletons.Count(), 1u);
    EXPECT_EQ(set.skeletons[0].joints.Count(), 2u);
    EXPECT_EQ(set.skeletons[0].joints[1].bodySlot, 2u);
    EXPECT_EQ(set.skeletons[0].order[0], 1u);
    EXPECT_EQ(set.skeletons[0].word, 99u);
    ASSERT_EQ(set.pins.Count(), 1u);
    EXPECT_EQ(set.pins[0].word, 3u);
    EXPECT_EQ(set.pins[0].anchorsA.words[0], 0xFFFFFFFFu);
    EXPECT_EQ(set.pins[0].anchorsB.listA.Count(), 1u);
    EXPECT_EQ(set.pins[0].wordB, 17u);
    ASSERT_EQ(set.compounds.Count(), 2u);
    EXPECT_EQ(set.compounds[0].rootBody, 2u);
    EXPECT_EQ(set.compounds[0].stiffness, 0.5f);
    EXPECT_EQ(set.compounds[0].flags, SPhCompoundDesc::kDefaultFlags);
    EXPECT_EQ(set.compounds[0].children.Count(), 1u);
    EXPECT_EQ(set.compounds[1].welds.Count(), 1u);
    ASSERT_EQ(set.forceFields.Count(), 1u);
    EXPECT_EQ(set.forceFields[0].params.flags, 14u | 0x2000u);
    EXPECT_EQ(set.forceFields[0].params.values32[1], 2.0f);
    EXPECT_EQ(set.forceFields[0].attachB, 1u);

    // Read again after a reset: the same descriptors.
    set.Reset();
    EXPECT_EQ(set.compounds.Count(), 0u);
    stream.Bind(image.data(), image.size(), true);
    const std::string again = W::WriteAsset(W::MakeFullAsset());
    ASSERT_EQ(ReadImage(again), kOk);
    EXPECT_EQ(set.skeletons[0].joints[1].bodySlot, 2u);
}

TEST_F(CResourceDataTest, EveryTruncationFailsAndACutCountReportsTheStreamEnd)
{
    const std::string full = W::WriteAsset(W::MakeFullAsset());
    // Every proper prefix is tried, from no bytes up to one byte short, so a cut falls inside each
    // field and on each boundary between fields.
    for (u64 size = 0; size < full.size(); ++size)
    {
        ErrCode code = ReadImage(full.substr(0, size));
        EXPECT_NE(code, kOk) << "truncated to " << size;
        // A failed read may leave descriptors of the records before the cut, so the set is emptied
        // while their image still exists.
        set.Reset();
        ReleaseError(&code);
    }
    const std::string empty = W::WriteAsset(W::SAsset());
    // 70 bytes end inside the eighth of the nine counts, which occupies bytes 68 to 71.
    EXPECT_TRUE(IsError(ReadImage(empty.substr(0, 70)), kCodeError, "Offset is past the end of the stream"));
}

TEST_F(CResourceDataTest, HugeCountsFailBeforeAnythingGrows)
{
    struct SCase
    {
        const char* name;
        void (*damage)(W::SAsset*);
    };
    // Each row raises one stored count and leaves the bytes as they are. The count of 0x40000000
    // matters for the width of the check: times any record size that is a multiple of 4 it is 0 in
    // 32 bits, so a 32-bit product would appear to fit.
    const SCase cases[] = {
        {"bodies", [](W::SAsset* a) { a->bodyCount = 0xFFFFFFFFu; }},
        {"skeletons", [](W::SAsset* a) { a->skeletonCount = 0xFFFFFFFFu; }},
        {"pins", [](W::SAsset* a) { a->pinCount = 0xFFFFFFFFu; }},
        {"compounds", [](W::SAsset* a) { a->compoundCount = 0xFFFFFFFFu; }},
        {"regions", [](W::SAsset* a) { a->regions.count = 0xFFFFFFFFu; }},
        {"force fields", [](W::SAsset* a) { a->forceFields.count = 0x40000000u; }},
        {"compound bodies", [](W::SAsset* a) { a->compounds[1].bodyCount = 0xFFFFFFFFu; }},
        {"block array", [](W::SAsset* a) { a->bodies[0].data->arrays[9].count = 0xFFFFFFFFu; }},
    };
    for (const SCase& c : cases)
    {
        W::SAsset asset = W::MakeFullAsset();
        c.damage(&asset);
        ErrCode code = ReadImage(W::WriteAsset(asset));
        EXPECT_TRUE(IsError(code, kDataError, "left")) << c.name;
        // The limits lie far below the damaged counts but leave room for the records that are
        // really there. A reader that reserved by the stored count before comparing it with the
        // bytes left would exceed them.
        EXPECT_LT(set.bodies.Capacity(), 64u) << c.name;
        EXPECT_LT(set.skeletons.Capacity() + set.pins.Capacity() + set.compounds.Capacity(), 100u) << c.name;
        set.Reset();
        ReleaseError(&code);
    }
}

TEST_F(CResourceDataTest, StoredIndexesOutOfRangeOrCyclicChildrenRefuseTheAsset)
{
    struct SCase
    {
        const char* name;
        const char* fragment;
        void (*damage)(W::SAsset*);
    };
    // Each row breaks one rule of the full asset, and its fragment tells which check must refuse
    // it. The valid indexes there are 0 to 2 for bodies and 0 to 1 for volumes, compounds and the
    // skeleton's joints, so 3 or 2 is the first one out of range.
    const SCase cases[] = {
        {"region volumes", "region volume range",
         [](W::SAsset* a)
         {
             // The range ends at 1 + 2 = 3, one past the two volumes, although its first index is
             // valid.
             W::SRegion r;
             r.firstVolume = 1;
             r.volumeCount = 2;
             a->regions = W::Counted({W::RegionRecord(r)});
         }},
        {"region volumes wrapping", "region volume range",
         [](W::SAsset* a)
         {
             // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so comparing a 32-bit end with the volume
             // count would let this range through.
             W::SRegion r;
             r.firstVolume = 0xFFFFFFFFu;
             r.volumeCount = 2;
             a->regions = W::Counted({W::RegionRecord(r)});
         }},
        {"script region", "script region",
         [](W::SAsset* a)
         {
             W::SScript s;
             s.turbulenceRegion = 1;
             a->scripts = W::Counted({W::ScriptRecord(s)});
         }},
        {"script templates", "template range",
         [](W::SAsset* a)
         {
             W::SScript s;
             s.templateCount = 2;
             a->scripts = W::Counted({W::ScriptRecord(s)});
         }},
        {"compound body", "compound body",
         [](W::SAsset* a) {
             a->compounds[0].bodies = {0, 3};
         }},
        {"compound body twice", "twice",
         [](W::SAsset* a) {
             // Both entries are in range; the refusal is for listing body 1 a second time.
             a->compounds[0].bodies = {1, 1};
         }},
        {"compound root", "compound root body", [](W::SAsset* a) { a->compounds[0].rootBody = 3; }},
        {"compound parent", "compound parent body", [](W::SAsset* a) { a->compounds[1].parentBody = 7; }},
        {"compound child", "compound child", [](W::SAsset* a) { a->compounds[0].children = {2}; }},
        {"own child", "own ancestor",
         [](W::SAsset* a)
         {
             // The first compound already has compound 1 as its child. Without clearing that,
             // compound 1 would have two parents and the self reference would not be the only
             // fault.
             a->compounds[0].children = {};
             a->compounds[1].children = {1};
         }},
        {"cycle of two", "own ancestor", [](W::SAsset* a) { a->compounds[1].children = {0}; }},
        {"child of two", "child twice",
         [](W::SAsset* a)
         {
             // The added compound claims compound 1, which is already a child of the first: no
             // cycle, but two parents.
             a->compounds.push_back(a->compounds[1]);
             a->compounds[2].children = {1};
         }},
        {"joint body", "skeleton joint body",
         [](W::SAsset* a)
         {
             std::string joint(184, '\0');
             // Offset 8 holds the parent, and all ones marks a joint without one. Left at 0, the
             // only joint would be its own parent and fail that check instead of the one for the
             // body at offset 16.
             W::PutImageU32(&joint, 8, 0xFFFFFFFFu);
             W::PutImageU32(&joint, 16, 3);
             a->skeletons[0].joints = W::Counted({joint});
             // The full asset's order was made for its two joints and no longer suits a skeleton
             // with one.
             a->skeletons[0].order = {};
         }},
        // The skeleton's indexes: joint parents and blend joints, attachment ranges and bodies, the set-up order.
        {"joint parent", "skeleton joint parent",
         [](W::SAsset* a) { W::PutImageU32(&a->skeletons[0].joints.bytes, 184 + 8, 2); }},
        {"joint own parent", "skeleton joint parent",
         [](W::SAsset* a) { W::PutImageU32(&a->skeletons[0].joints.bytes, 184 + 8, 1); }},
        {"blend joint", "skeleton blend joint",
         [](W::SAsset* a) { W::PutImageU32(&a->skeletons[0].joints.bytes, 12, 2); }},
        {"attachment range", "skeleton joint attachment range",
         [](W::SAsset* a)
         {
             // The start at 24 and the count at 28 wrap to an end of 1 in 32 bits, as in the
             // volume case above.
             W::PutImageU32(&a->skeletons[0].joints.bytes, 24, 0xFFFFFFFFu);
             W::PutImageU32(&a->skeletons[0].joints.bytes, 28, 2);
         }},
        {"attachment body", "skeleton attachment body",
         [](W::SAsset* a)
         {
             std::string attachment(56, '\0');
             // The body index is the first word of a 56-byte attachment record; 3 is one past the
             // last body.
             W::PutImageU32(&attachment, 0, 3);
             a->skeletons[0].links = W::Counted({attachment});
         }},
        {"order short", "skeleton set-up order length",
         [](W::SAsset* a) { a->skeletons[0].order = W::Counted({std::string(4, '\0')}); }},
        {"order twice", "skeleton set-up order",
         [](W::SAsset* a) { a->skeletons[0].order = W::Counted({std::string(4, '\0'), std::string(4, '\0')}); }},
        {"child first", "child before parent",
         [](W::SAsset* a)
         {
             // Joint 0 becomes a child of joint 1 while the order sets up 0 first. Both indexes
             // are valid and each joint appears once, so only the sequence is wrong.
             W::PutImageU32(&a->skeletons[0].joints.bytes, 8, 1);
             a->skeletons[0].order = W::Counted({std::string(4, '\0'), std::string("\x01\0\0\0", 4)});
         }},
        {"field body", "force-field body attachment",
         [](W::SAsset* a)
         {
             W::SForceField f;
             f.attachA = 3;
             a->forceFields = W::Counted({W::ForceFieldRecord(f)});
         }},
        {"field joint", "force-field joint attachment",
         [](W::SAsset* a)
         {
             W::SForceField f;
             // With this flag the attachments index joints instead of bodies. The value 2 would
             // pass as a body but is one past the last joint.
             f.paramFlags = 0x1000;
             f.attachA = 2;
             a->forceFields = W::Counted({W::ForceFieldRecord(f)});
         }},
    };
    for (const SCase& c : cases)
    {
        // Built anew for every row, so the damage of one cannot cause the failure of the next.
        W::SAsset asset = W::MakeFullAsset();
        c.damage(&asset);
        ErrCode code = ReadImage(W::WriteAsset(asset));
        EXPECT_TRUE(IsError(code, kDataError, c.fragment)) << c.name;
        set.Reset();
        ReleaseError(&code);
    }
}

TEST_F(CResourceDataTest, AJointAttachmentWithoutAJointSkeletonIsLeftToTheInstance)
{
    W::SAsset asset = W::MakeFullAsset();
    // The flag is the one that had joint 2 refused above. With the skeleton in mode 2 the asset
    // offers no joints to check against, so even 40 is accepted and the range remains to be
    // checked later.
    asset.skeletons[0].mode = 2;
    W::SForceField f;
    f.paramFlags = 0x1000;
    f.attachA = 40;
    asset.forceFields = W::Counted({W::ForceFieldRecord(f)});
    EXPECT_EQ(ReadImage(W::WriteAsset(asset)), kOk);
}

TEST_F(CResourceDataTest, AStreamThatCannotLendItsMemoryIsRefused)
{
    W::SAsset asset;
    asset.bodies.push_back(W::SBody());
    // Descriptors keep pointing into the stream's memory after the read, so a stream that does not
    // promise to keep it cannot be used.
    EXPECT_TRUE(IsError(ReadImage(W::WriteAsset(asset), false), "IO: Stream is not persistent - can't attach"));
}

// A triangle index goes straight to the final table, while particle and edge indexes pass through
// their own table first; the final table then gives the position in the value list. Any step out
// of range, an unknown kind or a missing list ends in the body's own value.
TEST_F(CResourceDataTest, FeatureValuesResolveThroughTheTablesAndFallBackOutOfRange)
{
    W::SAsset asset;
    W::SBody body;
    body.presence = 1;
    body.data.emplace();
    auto u32s = [](std::initializer_list<u32> values)
    {
        std::string bytes;
        for (u32 v : values)
            bytes.append(reinterpret_cast<const char*>(&v), 4);
        return W::SCounted{static_cast<u32>(values.size()), bytes};
    };
    body.data->arrays[7] = u32s({2, 0});     // kind 0 table at 216
    body.data->arrays[8] = u32s({1});        // kind 2 table at 232
    body.data->arrays[30] = u32s({1, 0, 5}); // final table at 600
    // Offset 32 holds the body's name, which is the value given back whenever a lookup fails.
    W::PutImageU64(&body.image, 32, 0x77);
    asset.bodies.push_back(body);
    ASSERT_EQ(ReadImage(W::WriteAsset(asset)), kOk);
    // Two values at positions 0 and 1, so the 5 stored in the final table points past them.
    CArray<u64> values(4);
    values.Add(100);
    values.Add(200);
    const SPhBodyDescriptor& d = set.bodies[0];
    struct SCase
    {
        u32 kind;
        u32 index;
        u64 expected;
    };
    const SCase cases[] = {
        {SPhFeatureRef::kKindTriangle, 0, 200},  // final[0] = 1
        {SPhFeatureRef::kKindTriangle, 1, 100},  // final[1] = 0
        {SPhFeatureRef::kKindTriangle, 2, 0x77}, // final[2] = 5: past the values
        {SPhFeatureRef::kKindTriangle, 3, 0x77}, // past the final table
        {SPhFeatureRef::kKindParticle, 1, 200},  // table[1] = 0, final[0] = 1
        {SPhFeatureRef::kKindParticle, 2, 0x77}, // past the kind-0 table
        {SPhFeatureRef::kKindEdge, 0, 100},      // table[0] = 1, final[1] = 0
        {SPhFeatureRef::kKindEdge, 1, 0x77},     // past the kind-2 table
        {SPhFeatureRef::kKindNone, 0, 0x77},     {7, 0, 0x77},
    };
    for (const SCase& c : cases)
    {
        SPhFeatureRef ref;
        ref.kind = c.kind;
        ref.index = c.index;
        EXPECT_EQ(ResolveFeatureValue(d, ref, &values), c.expected) << c.kind << " " << c.index;
    }
    SPhFeatureRef ref;
    ref.kind = SPhFeatureRef::kKindTriangle;
    ref.index = 0;
    EXPECT_EQ(ResolveFeatureValue(d, ref, nullptr), 0x77u);
}

// Little-endian words as a counted array of records of `perRecord` words each.
W::SCounted Words(std::initializer_list<u32> words, u32 perRecord)
{
    std::string bytes;
    for (u32 v : words)
        for (u32 shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>(v >> shift));
    return W::SCounted{static_cast<u32>(words.size() / perRecord), bytes};
}

TEST_F(CResourceDataTest, EdgeRecordsAreMappedWholeAndWhatFollowsThemReadsBack)
{
    // A square of two triangles: four edges of {particle, particle, triangle, triangle}, the diagonal shared.
    constexpr u32 kNone = SPhMeshEdge::kNoTriangle;
    // Edge 1, between particles 1 and 2, is the diagonal and the only one with two triangles; the
    // outer edges carry the no-triangle mark in their second slot.
    const u32 expected[4][4] = {{0, 1, 0, kNone}, {1, 2, 0, 1}, {2, 0, 1, kNone}, {2, 3, 1, kNone}};
    W::SAsset asset;
    W::SBody body;
    body.presence = 1;
    body.data.emplace();
    body.data->arrays[10] = Words({0, 1, 0, kNone, 1, 2, 0, 1, 2, 0, 1, kNone, 2, 3, 1, kNone}, 4); // edges at 264
    // Each binding is two words, low one first, so it reads back as a single value of 0xB1 or
    // 0xB2. The four edges take 4 * 16 = 64 bytes; with any other record size the bindings would
    // be read from the wrong place.
    body.data->arrays[11] = Words({0xB1, 0, 0xB2, 0}, 2); // skin bindings at 280, right after the edges
    W::PutImageU64(&body.image, 32, 0x1111);
    asset.bodies.push_back(body);
    // Comes after all arrays of the first body, so an error in their total length would shift this
    // body and change its name.
    W::SBody second;
    W::PutImageU64(&second.image, 32, 0x2222);
    asset.bodies.push_back(second);
    ASSERT_EQ(ReadImage(W::WriteAsset(asset)), kOk);
    EXPECT_EQ(stream.Tell(), image.size());
    ASSERT_EQ(set.bodies.Count(), 2u);
    const SPhMeshDesc* mesh = set.bodies[0].params.meshDescriptor;
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->edges.count, 4u);
    for (u32 e = 0; e < 4; ++e)
    {
        const SPhMeshEdge& edge = mesh->edges.data[e];
        EXPECT_EQ(edge.particle[0], expected[e][0]) << "edge " << e;
        EXPECT_EQ(edge.particle[1], expected[e][1]) << "edge " << e;
        EXPECT_EQ(edge.triangle[0], expected[e][2]) << "edge " << e;
        EXPECT_EQ(edge.triangle[1], expected[e][3]) << "edge " << e;
    }
    // The bindings are read from where the last edge ends.
    ASSERT_EQ(mesh->skinBindings.count, 2u);
    EXPECT_EQ(mesh->skinBindings.data[0], 0xB1u);
    EXPECT_EQ(mesh->skinBindings.data[1], 0xB2u);
    EXPECT_EQ(set.bodies[0].params.name.Value(), 0x1111u);
    EXPECT_EQ(set.bodies[1].params.name.Value(), 0x2222u);
}
} // namespace
