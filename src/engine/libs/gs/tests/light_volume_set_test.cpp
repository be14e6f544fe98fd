// Light volume sets over sections written by the test's own writer: validation, world-to-box matrices, the nearest
// volume for a point, draw records, registration as volume lights and texture loading on the null device.
#include "gs_asset_test_support.h"

#include "gs/light_volume_set.h"
#include "gs/stored_fields.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
using namespace NLightVolumeRecord;

// One volume as the test describes it. half and size are stored as separate fields and nothing
// here ties them together; Box sets both so that they agree.
struct SVolume
{
    CVector3 position{0, 0, 0};
    CVector4 orientation{0, 0, 0, 1};
    CVector3 half{1, 1, 1};
    CVector3 size{1, 1, 1};
    u32 type = 1;
    u64 firstTexture = 0;
    i32 slotMode = 0;
    // Read according to slotMode: a bit mask of slots for 1, a single slot number for 2.
    u32 slotValue = 0;
};

// Writes the section: counts, the "no third" symbol 0xEE, the records, textures 1000 + i, seconds 2000 + k and
// thirds 3000 + k (0xEE where third is false).
struct SSection
{
    std::vector<SVolume> volumes;
    u64 textureCount = 9;
    // May be shorter than volumes; a volume past its end gets the 0xEE symbol.
    std::vector<bool> third;
    std::vector<u8> bytes;

    const std::vector<u8>& Write()
    {
        // Three u64 header fields make 24 bytes. Each volume adds its record plus 16 bytes, one
        // u64 for its second and one for its third. The zero fill covers any record bytes not
        // stored below.
        bytes.assign(24 + volumes.size() * kBytes + textureCount * 8 + volumes.size() * 16, 0);
        StoreStored<u64>(bytes.data(), 0, volumes.size());
        StoreStored<u64>(bytes.data(), 8, textureCount);
        StoreStored<u64>(bytes.data(), 16, 0xEE);
        u8* v = bytes.data() + 24;
        for (const SVolume& s : volumes)
        {
            StoreStored<u64>(v, kFirstTexture, s.firstTexture);
            StoreStored<i32>(v, kSlotMode, s.slotMode);
            StoreStored<u32>(v, kSlotValue, s.slotValue);
            std::memcpy(v + kSize, &s.size, 12);
            StoreStored<u32>(v, kType, s.type);
            std::memcpy(v + kPosition, &s.position, 12);
            std::memcpy(v + kOrientation, &s.orientation, 16);
            std::memcpy(v + kHalfExtents, &s.half, 12);
            v += kBytes;
        }
        for (u64 i = 0; i < textureCount; ++i, v += 8)
            StoreStored<u64>(v, 0, 1000 + i);
        for (u64 k = 0; k < volumes.size(); ++k, v += 8)
            StoreStored<u64>(v, 0, 2000 + k);
        for (u64 k = 0; k < volumes.size(); ++k, v += 8)
            StoreStored<u64>(v, 0, k < third.size() && third[k] ? 3000 + k : 0xEE);
        return bytes;
    }
    // Rewrites bytes from the current fields, so a test can edit the section and call this again.
    // The check is an EXPECT because ASSERT needs a function that returns void.
    SGLightVolumeData Data()
    {
        Write();
        SGLightVolumeData data;
        EXPECT_EQ(ParseLightVolumeData(bytes.data(), bytes.size(), &data), kOk);
        return data;
    }
};

SVolume Box(CVector3 position, CVector3 half)
{
    SVolume v;
    v.position = position;
    v.half = half;
    v.size = {half.x * 2, half.y * 2, half.z * 2};
    return v;
}

// Records every registered light.
class CRecordingSink : public ILightVolumeLightSink
{
public:
    // Kept in arrival order, which lets a test match light i to volume i.
    std::vector<SGLightVolumeLight> lights;
    void AddVolumeDirLight(const SGLightVolumeLight& light) override { lights.push_back(light); }
};

class LightVolumeSetTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        m_db = CreateThreadErrorDb();
    }
    std::string Message(ErrCode code)
    {
        // A code without a record gives an empty string, so a search for a message fragment fails
        // instead of reading through null.
        return code > 0 && Record(code) != nullptr ? std::string(Record(code)->GetMessage()) : std::string();
    }
    void AddTexture(u64 symbol)
    {
        std::vector<u8> rgba(4 * 4 * 4, 90);
        CGfxBytes primary, gpu, packfile;
        WriteTexture(MakeRgba8Texture(rgba.data(), 4, 4, 1, 1), &primary, &gpu, &packfile);
        m_table.Add(CGTextureResource::kTypeSymbol, CSymbol64(symbol), primary, gpu);
    }
    CErrorDb* m_db = nullptr;
};

// Distance to the box decides first and is 0 anywhere inside, then the higher priority, then the
// lower index. Priority is one over the box's volume: at (1, 1, 1) both nested boxes are at
// distance 0, and 1/64 beats 1/8000. At (20, 0, 30) the squared distance is 10² + 20² = 500 to the
// big box and 9² + 29² = 922 to the pair.
TEST_F(LightVolumeSetTest, FindPicksTheNearestThenTheSmallestThenTheFirst)
{
    SSection section;
    section.volumes = {Box({0, 0, 0}, {10, 10, 10}), Box({0, 0, 0}, {2, 2, 2}), Box({30, 0, 0}, {1, 1, 1}),
                       Box({30, 0, 0}, {1, 1, 1})};
    CGLightVolumeSet set;
    ASSERT_EQ(set.Attach(section.Data()), kOk);
    const struct
    {
        CVector3 point;
        i64 index;
        f32 distance2;
    } cases[] = {
        {{1, 1, 1}, 1, 0.0f},      // inside both nested boxes: the smaller
        {{5, 0, 0}, 0, 0.0f},      // inside the big one only
        {{0, 0, 13}, 0, 9.0f},     // 3 units above the big box
        {{26, 0, 0}, 2, 9.0f},     // 3 units before the identical pair: the first
        {{20, 0, 0}, 2, 81.0f},    // 10 from the big box, 9 from the pair
        {{20, 0, 30}, 0, 500.0f},  // 20 above and 10 beside the big box; the pair is 30 away
    };
    for (const auto& c : cases)
    {
        // The index -2 and distance -1 are values no case expects, so an output left unwritten
        // fails the checks.
        f32 d2 = -1.0f, priority = 0.0f;
        i64 index = -2;
        set.Find(c.point, &d2, &priority, &index);
        EXPECT_EQ(index, c.index) << c.point.x << " " << c.point.z;
        EXPECT_NEAR(d2, c.distance2, 1e-3f);
        EXPECT_FLOAT_EQ(priority, set.GetPriority(static_cast<u64>(index)));
    }
    EXPECT_FLOAT_EQ(set.GetPriority(1), 1.0f / 64.0f);
}

TEST_F(LightVolumeSetTest, MatrixMapsTheRotatedBoxOntoTheUnitCube)
{
    SSection section;
    SVolume v = Box({10, 0, 0}, {2, 1, 1});
    const f32 s = std::sqrt(0.5f);
    v.orientation = {0, 0, s, s}; // 90 degrees about z: local x runs along world y
    section.volumes = {v};
    CGLightVolumeSet set;
    ASSERT_EQ(set.Attach(section.Data()), kOk);
    CVector3 p;
    // Attach alone has built this matrix, before any parent is given. The point is offset (0, 2,
    // 0) from the centre; undoing the rotation makes that local (2, 0, 0), and dividing by the
    // half extent 2 gives 1, so the box spans -1 to 1.
    CMatrix44::TransformPoint(&p, {10, 2, 0}, set.GetMatrix(0));
    EXPECT_NEAR(p.x, 1.0f, 1e-5f);
    EXPECT_NEAR(p.y, 0.0f, 1e-5f);
    // Offset (-1, 0, 1): world -x is local +y here, and half extents of 1 leave it at (0, 1, 1).
    CMatrix44::TransformPoint(&p, {9, 0, 1}, set.GetMatrix(0));
    EXPECT_NEAR(p.x, 0.0f, 1e-5f);
    EXPECT_NEAR(p.y, 1.0f, 1e-5f);
    EXPECT_NEAR(p.z, 1.0f, 1e-5f);
    // A parent applies first: a parent moving everything by (−10, 0, 0) puts world (20, 2, 0) on the same face.
    CMatrix44 parent{};
    parent.m[0] = parent.m[5] = parent.m[10] = parent.m[15] = 1.0f;
    // Element 12 is the x translation: 20 - 10 brings the point back to the x of 10 used above.
    parent.m[12] = -10.0f;
    set.UpdateMatrices(parent);
    CMatrix44::TransformPoint(&p, {20, 2, 0}, set.GetMatrix(0));
    EXPECT_NEAR(p.x, 1.0f, 1e-5f);
}

// An empty set still yields a complete draw record: Lookup returns 0 but fills in the default
// binding and matrix, with all bits set in slot and volumeIndex because there is no slot or volume
// to name.
TEST_F(LightVolumeSetTest, WithoutVolumesLookupGivesTheDefaultAndOneLightIsRegistered)
{
    SSection section;
    section.textureCount = 0;
    CGLightVolumeSet set;
    ASSERT_EQ(set.Attach(section.Data()), kOk);
    SGLightVolumeDrawInfo info;
    EXPECT_EQ(set.Lookup({1, 2, 3}, &info), 0u);
    EXPECT_EQ(info.textureCount, 9u);
    EXPECT_EQ(info.type, 1u);
    EXPECT_EQ(info.slotMode, 1u);
    EXPECT_EQ(info.slot, ~0u);
    EXPECT_EQ(info.volumeIndex, ~0ull);
    EXPECT_EQ(info.binding, GetDefaultLightVolumeBinding());
    EXPECT_EQ(info.matrix.m[5], 1.0f);

    SGLightSlotParams params[kLightSlotCount] = {};
    params[3].v[0] = {3, 3, 3, 3};
    CRecordingSink sink;
    // This parent is all zeros, so the 1 in the light's transform below cannot have come from it.
    CMatrix44 parent{};
    set.RegisterVolumeLights(parent, params, 3, sink);
    ASSERT_EQ(sink.lights.size(), 1u);
    EXPECT_EQ(sink.lights[0].flagA, 0);
    EXPECT_EQ(sink.lights[0].flagB, 1);
    EXPECT_EQ(sink.lights[0].extent[2], 1.0f);
    EXPECT_EQ(sink.lights[0].transform.m[15], 1.0f);
    EXPECT_EQ(sink.lights[0].parameters[0], 3.0f);
}

TEST_F(LightVolumeSetTest, RegistrationAndDrawRecordsFollowTheSlotRules)
{
    SSection section;
    section.textureCount = 20;
    SVolume maskWithout = Box({0, 0, 0}, {1, 2, 3});
    maskWithout.slotMode = 1;
    maskWithout.slotValue = 0x1; // slot 0 only
    SVolume maskWith = maskWithout;
    maskWith.slotValue = 0x4; // slot 2
    maskWith.type = 4;
    SVolume fixed = Box({0, 0, 0}, {1, 1, 1});
    fixed.slotMode = 2;
    fixed.slotValue = 5;
    fixed.type = 0;
    section.volumes = {maskWithout, maskWith, fixed};
    CGLightVolumeSet set;
    ASSERT_EQ(set.Attach(section.Data()), kOk);
    SGLightSlotParams params[kLightSlotCount] = {};
    // Puts each slot's own number in v[2].x, which lands in parameters[8] at four floats per
    // vector, so the result shows which slot was copied.
    for (u32 s = 0; s < kLightSlotCount; ++s)
        params[s].v[2] = {f32(s), 0, 0, 0};
    // Slot 0 is the one named by the first volume's mask; a 100 in that light would mean its
    // parameters were used although slot 2 was requested.
    params[0].v[0].x = 100.0f;
    CRecordingSink sink;
    CMatrix44 identity{};
    identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0f;
    // Slot 2 is requested. Mask 0x1 lacks bit 2, mask 0x4 has it, and mode 2 uses slot 5 whatever
    // is requested.
    set.RegisterVolumeLights(identity, params, 2, sink);
    ASSERT_EQ(sink.lights.size(), 3u) << "a mask without the slot still registers";
    EXPECT_EQ(sink.lights[0].parameters[0], 0.0f) << "with reset parameters";
    EXPECT_EQ(sink.lights[0].flagB, 1);
    EXPECT_EQ(sink.lights[0].extent[2], 3.0f);
    EXPECT_FLOAT_EQ(sink.lights[0].priority, 1.0f / 48.0f);
    EXPECT_EQ(sink.lights[1].parameters[8], 2.0f);
    EXPECT_EQ(sink.lights[1].flagB, 0);
    EXPECT_EQ(sink.lights[2].parameters[8], 5.0f);
    EXPECT_EQ(sink.lights[2].flagA, 1);

    SGLightVolumeDrawInfo info;
    set.FillDrawInfo(0, params, 2, &info);
    EXPECT_EQ(info.slotMode, 0u);
    set.FillDrawInfo(1, params, 2, &info);
    EXPECT_EQ(info.slotMode, 1u);
    EXPECT_EQ(info.slot, 2u);
    EXPECT_EQ(info.slotParams.v[2].x, 2.0f);
    EXPECT_EQ(info.textureCount, 9u);
    set.FillDrawInfo(2, params, 2, &info);
    EXPECT_EQ(info.slotMode, 2u);
    EXPECT_EQ(info.slot, 5u);
    EXPECT_EQ(info.slotParams.v[2].x, 5.0f);
    EXPECT_EQ(info.textureCount, 4u);
}

TEST_F(LightVolumeSetTest, BadSectionsAreRefusedAndNothingIsKept)
{
    SSection good;
    good.volumes = {Box({0, 0, 0}, {1, 1, 1})};
    CGLightVolumeSet set;
    // A valid section goes in first, so the count of 0 after the first bad one shows that the old
    // content was dropped.
    ASSERT_EQ(set.Attach(good.Data()), kOk);

    // Type 1 takes 9 references, so starting at 4 it would end at 13 of 12. The last row starts 3
    // below 2^64: a plain sum would wrap to 6 and look in range, so the bound must not rest on
    // that sum.
    const struct
    {
        u32 type;
        u64 first;
        u64 textures;
        const char* fragment;
    } cases[] = {
        {7, 0, 12, "has type 7"},
        {1, 4, 12, "pass the 12 references"},
        {5, 1, 12, "pass the 12 references"}, // 12 textures from 1
        {1, ~0ull - 2, 12, "pass the 12 references"},
    };
    for (const auto& c : cases)
    {
        SSection bad;
        SVolume v = Box({0, 0, 0}, {1, 1, 1});
        v.type = c.type;
        v.firstTexture = c.first;
        bad.volumes = {v};
        bad.textureCount = c.textures;
        // Parsing accepts these sections, as Data expects kOk; the type and the texture range are
        // checked in Attach.
        ErrCode code = set.Attach(bad.Data());
        EXPECT_NE(Message(code).find(c.fragment), std::string::npos) << Message(code);
        ReleaseError(&code);
        EXPECT_EQ(set.GetVolumeCount(), 0u);
    }
    // Sizes that do not add up, and counts past the limits.
    std::vector<u8> bytes = good.Write();
    SGLightVolumeData data;
    // No bytes at all, one byte short of the 24-byte header, and one byte short of the whole
    // section.
    for (u64 size : {u64(0), u64(23), bytes.size() - 1})
    {
        ErrCode code = ParseLightVolumeData(bytes.data(), size, &data);
        EXPECT_NE(code, kOk) << size;
        ReleaseError(&code);
    }
    // 2^60 volumes times the 16 bytes of second and third symbols is 2^64, which wraps to 0 in 64
    // bits, so a size computed without first limiting the counts could look far too small.
    StoreStored<u64>(bytes.data(), 0, 1ull << 60);
    ErrCode code = ParseLightVolumeData(bytes.data(), bytes.size(), &data);
    EXPECT_NE(code, kOk);
    ReleaseError(&code);
}

TEST_F(LightVolumeSetTest, LoadBindsTheTexturesAndKeepsThirdsAligned)
{
    SSection section;
    section.textureCount = 12 + 4;
    SVolume big = Box({0, 0, 0}, {1, 1, 1});
    big.type = 5; // names 12 textures; the binding holds 9
    SVolume small = Box({5, 0, 0}, {1, 1, 1});
    small.type = 0;
    small.firstTexture = 12;
    SVolume third = small;
    section.volumes = {big, small, third};
    // Only volume 2 has a third; packing the thirds without gaps would hand it to volume 0.
    section.third = {false, false, true};
    for (u64 i = 0; i < 16; ++i)
        AddTexture(1000 + i);
    for (u64 k = 0; k < 3; ++k)
        AddTexture(2000 + k);
    AddTexture(3002);
    IGsView* defaultView = reinterpret_cast<IGsView*>(0x40);
    SetLightVolumeDefaultTexture(defaultView);
    CGLightVolumeSet set;
    ASSERT_EQ(set.Load(section.Data()), kOk);
    // Volumes 1 and 2 name the same four textures and both are counted, so sharing does not lower
    // the total.
    EXPECT_EQ(set.GetLoadedTextureCount(), 9u + 4u + 4u) << "types 5 and 6 load only 9";
    EXPECT_EQ(set.GetBinding(0).third, nullptr);
    EXPECT_EQ(set.GetBinding(1).third, nullptr) << "a volume without a third takes no neighbour's";
    EXPECT_NE(set.GetBinding(2).third, nullptr);
    EXPECT_NE(set.GetBinding(2).third, defaultView);
    EXPECT_EQ(set.GetBinding(1).slots[4], defaultView) << "slots past the type's count hold the default";
    EXPECT_NE(set.GetBinding(1).slots[3], defaultView);
    EXPECT_NE(set.GetBinding(0).slots[8], defaultView);
    EXPECT_NE(set.GetBinding(0).second, nullptr);
    ASSERT_EQ(set.Release(), kOk);
    EXPECT_EQ(set.GetLoadedTextureCount(), 0u);

    // A missing texture fails the load; nothing stays.
    // References 1013-1016 of the last volume: 1016 is not an asset.
    section.third = {false, false, false};
    section.textureCount = 17;
    // 13 + 4 = 17 stays within the list, so the range check passes and the failure comes from
    // looking up 1016.
    section.volumes[2].firstTexture = 13;
    ErrCode code = set.Load(section.Data());
    EXPECT_NE(code, kOk);
    ReleaseError(&code);
    EXPECT_EQ(set.GetVolumeCount(), 0u);
    EXPECT_EQ(set.GetLoadedTextureCount(), 0u);
    // The default lives outside the set, so it is cleared here to keep the made-up address from
    // later tests.
    SetLightVolumeDefaultTexture(nullptr);
}
} // namespace
} // namespace NZyrEngine
