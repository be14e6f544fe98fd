/*
 * Checks raw light records, their packing into 48-byte GPU records, and the light instance that
 * works on top of a record. Fields are read and written in plain byte buffers at literal offsets,
 * so the tests also pin the layout. An instance keeps pointing at the caller's bytes: tests change
 * the buffer after Attach or Create and expect the next call to notice, so the buffer must outlive
 * the instance. Attach is enough for geometry, packing and submission, while Create also makes the
 * shaft and air light objects that Release gives back. The effect counters, the error database and
 * the random generator are shared beyond a single test, so tests compare differences or restore
 * what they set.
 */
#include "containers/error.h"
#include "containers/error_db.h"
#include "gs/light_instance.h"
#include "gs/lighting_manager.h"
#include "numerics/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Copies the bytes out instead of casting the pointer, so the offset needs no alignment. T must be
// trivially copyable, and the caller keeps offset + sizeof(T) inside the buffer.
template <class T> T At(const u8* bytes, u64 offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}
// The type is usually spelled out at the call, because it decides how many bytes are overwritten.
template <class T> void Put(u8* bytes, u64 offset, T value)
{
    std::memcpy(bytes + offset, &value, sizeof value);
}

// A record copy (352 bytes) of the given type, zero elsewhere but for a unit range.
std::vector<u8> Record(u32 type)
{
    // The flags at offset 0 stay 0, so each test switches on just the bits it is about. The range
    // at offset 52 is 10, which the expected sizes below build on.
    std::vector<u8> r(kLightRecordCopyBytes, 0);
    Put<u32>(r.data(), 4, type);
    Put<f32>(r.data(), 52, 10.0f);
    return r;
}

TEST(LightRecord, DefaultRecordValues)
{
    // Filled with 0xAB so that a byte the function fails to write cannot pass for a 0.
    std::vector<u8> r(kLightRecordBytes, 0xAB);
    InitDefaultLightRecord(r.data());
    EXPECT_EQ(At<u32>(r.data(), 0), 251u);
    EXPECT_EQ(At<f32>(r.data(), 84), 40.0f);
    EXPECT_EQ(At<f32>(r.data(), 168), 0.5f);
    EXPECT_EQ(At<f32>(r.data(), 52), 1.0f);
    EXPECT_EQ(At<f32>(r.data(), 108), 0.5f);
    EXPECT_EQ(At<u64>(r.data(), 232), ~0ull);
    EXPECT_EQ(At<u32>(r.data(), 220), 0xFFFFu);
    EXPECT_EQ(At<u64>(r.data(), 336), ~0ull);
    EXPECT_EQ(At<u64>(r.data(), 296), 0u);
    EXPECT_EQ(At<f32>(r.data(), 284), 1.0f);
    EXPECT_EQ(r[340], 0xFF);
    EXPECT_EQ(r[4], 0) << "unlisted bytes are 0";
}

// The second call adjusts the record the first one made, so the order is fixed. The flags go from
// 0xFB to 0x15B, which clears bits 5 and 7 and sets bit 8, and the value at 84 goes from 40 to 21.
TEST(LightRecord, AnAppendedRecordCarriesTheDrawDefaults)
{
    std::vector<u8> r(kLightRecordBytes, 0);
    InitDefaultLightRecord(r.data());
    ApplyLightRecordDefaults(r.data());
    EXPECT_EQ(At<u32>(r.data(), 0), 0x15Bu);
    EXPECT_EQ(At<f32>(r.data(), 84), 21.0f);
    EXPECT_EQ(At<f32>(r.data(), 168), 0.5f) << "the rest stays the default light's";
}

TEST(LightRecord, RecordBitsMoveToTheirGpuPlaces)
{
    // The position in the list is the GPU bit and the value is the record bit it comes from.
    // Record bit 11 becomes GPU bit 2, so with 0xBEEF at offset 220 the packed word is 0xBEEF0004.
    const u32 sources[8] = {0, 1, 11, 6, 5, 7, 22, 2};
    for (u32 gpuBit = 0; gpuBit < 8; ++gpuBit)
    {
        std::vector<u8> r = Record(kLightPoint);
        // One bit at a time, so a bit that also leaked into a second place would be caught.
        Put<u32>(r.data(), 0, 1u << sources[gpuBit]);
        Put<u16>(r.data(), 220, 0xBEEF);
        u8 out[48] = {};
        PackLight(out, r.data(), 1.0f, 0.0f, -1);
        EXPECT_EQ(At<u32>(out, 12), (1u << gpuBit) | 0xBEEF0000u) << gpuBit;
    }
    // Bits that have no place (3, 4, 9) stay out.
    std::vector<u8> r = Record(kLightPoint);
    Put<u32>(r.data(), 0, (1u << 3) | (1u << 4) | (1u << 9));
    u8 out[48] = {};
    PackLight(out, r.data(), 1.0f, 0.0f, -1);
    EXPECT_EQ(At<u32>(out, 12), 0u);
}

// Packs a spot light with values whose half-float forms are exact: 1.0 is 0x3C00, 2.0 is 0x4000,
// and 10 = 1.25 × 8 is 0x4900. The position stays a full float. The factor 2 passed to PackLight
// scales the colour but not the exponent stored next to it.
TEST(LightRecord, ValuesPackAsHalves)
{
    std::vector<u8> r = Record(kLightSpot);
    Put<f32>(r.data(), 8, 5.0f);
    Put<f32>(r.data(), 20, 1.0f); // colour
    Put<f32>(r.data(), 24, 0.5f);
    Put<f32>(r.data(), 56, 2.0f);  // falloff base
    Put<f32>(r.data(), 116, 2.0f); // exponent
    Put<f32>(r.data(), 100, 1.0f); // direction z
    Put<f32>(r.data(), 108, 0.5f);
    u8 out[48] = {};
    PackLight(out, r.data(), 2.0f, 0.25f, 3);
    EXPECT_EQ(At<f32>(out, 0), 5.0f);
    EXPECT_EQ(At<u16>(out, 16), 0x4000u) << "1.0 × 2";
    EXPECT_EQ(At<u16>(out, 18), 0x3C00u) << "0.5 × 2";
    EXPECT_EQ(At<u16>(out, 22), 0x4000u) << "the exponent";
    EXPECT_EQ(At<u16>(out, 28), 0x4900u) << "range 10";
    EXPECT_EQ(At<u16>(out, 30), 0x3400u) << "1 / 2^2";
    EXPECT_EQ(At<u16>(out, 36), 0xBC00u) << "negated direction z";
    EXPECT_EQ(At<u16>(out, 38), 0x3400u) << "shadow fade 0.25";
    EXPECT_EQ(At<u16>(out, 42), 3u);
    EXPECT_EQ(At<u16>(out, 46), 0x3800u) << "cosine 0.5";
    // With exponent 2 the falloff was 1 / 2^2 = 0.25. Exponent 0 takes a separate path that stores
    // the base 2.0 unchanged, where the formula would have given 1.
    Put<f32>(r.data(), 116, 0.0f);
    PackLight(out, r.data(), 1.0f, 0.0f, -1);
    EXPECT_EQ(At<u16>(out, 30), 0x4000u) << "no exponent: the base itself";
    // Clears the flag word and the eight bytes with colour and exponent, and leaves range and the
    // others as packed.
    ResetLightRecord(out);
    EXPECT_EQ(At<u32>(out, 12), 0u);
    EXPECT_EQ(At<u64>(out, 16), 0u);
    EXPECT_EQ(At<u16>(out, 28), 0x4900u) << "the rest is kept";
}

// A directional light reaches everywhere, so its sphere radius is the largest float and its frame
// scale is 1, whatever the range of 10 in the record says.
TEST(LightInstance, DirectionalLightsCarryTheirSlotAndHaveNoBounds)
{
    std::vector<u8> r = Record(kLightDirectional);
    CGLightInstance light;
    light.Attach(r.data());
    EXPECT_EQ(light.localSphere.w, std::numeric_limits<f32>::max());
    SGLightFrame frame;
    light.ComputeLocalFrame(&frame);
    EXPECT_EQ(frame.scale.x, 1.0f);
    EXPECT_EQ(frame.scale.z, 1.0f);
    light.lightSlot = 3;
    u8 out[48] = {};
    light.PackLightRecord(out, 1.0f);
    // The slot takes all four bytes at 44, including the two at 46 where a spot light stores its
    // cosine.
    EXPECT_EQ(At<u32>(out, 44), 3u);
}

TEST(LightInstance, SpotCosinesOutsideTheRangeAreClampedAndCached)
{
    // The first two are no valid cosines. Without clamping, 1.5 would lead to the square root of 1
    // - 2.25, which is NaN and would spread into the sphere, the end radius and the scale.
    for (f32 cosine : {1.5f, -3.0f, 0.5f})
    {
        std::vector<u8> r = Record(kLightSpot);
        Put<f32>(r.data(), 100, 1.0f);
        Put<f32>(r.data(), 108, cosine);
        CGLightInstance light;
        light.Attach(r.data());
        EXPECT_TRUE(std::isfinite(light.localSphere.w)) << cosine;
        EXPECT_TRUE(std::isfinite(light.spotEndRadius)) << cosine;
        SGLightFrame frame;
        light.ComputeLocalFrame(&frame);
        EXPECT_TRUE(std::isfinite(frame.scale.x)) << cosine;
    }
    std::vector<u8> r = Record(kLightSpot);
    Put<f32>(r.data(), 108, 0.5f);
    CGLightInstance light;
    light.Attach(r.data());
    SGLightFrame frame;
    light.ComputeLocalFrame(&frame);
    // A cosine of 0.5 has the tangent sqrt(0.75) / 0.5 = sqrt(3), multiplied by the range of 10.
    EXPECT_NEAR(frame.scale.x, 10.0f * std::sqrt(3.0f), 1e-4f);
    // Planting a wrong tangent makes the cache visible: 10 × 2.0 = 20 can only come from the
    // cached value.
    light.cachedTangent = 2.0f; // the same cosine keeps what was cached
    light.ComputeLocalFrame(&frame);
    EXPECT_EQ(frame.scale.x, 20.0f);
    // Even a change this small must count as a new cosine. The tangent moves by about 5e-6, so the
    // result is back near 17.32 instead of the planted 20.
    Put<f32>(r.data(), 108, 0.5f + 1e-6f);
    light.ComputeLocalFrame(&frame);
    EXPECT_NEAR(frame.scale.x, 10.0f * std::sqrt(3.0f), 1e-3f);
}

// A shadow matrix needs a far distance beyond the 1.0 stored at offset 80. The test first builds a
// usable matrix with 20 and then checks that unusable distances leave it untouched.
TEST(LightInstance, AShadowProjectionWithoutDepthKeepsThePreviousMatrix)
{
    std::vector<u8> r = Record(kLightSpot);
    Put<f32>(r.data(), 60 + 12, 1.0f); // identity rotation
    Put<f32>(r.data(), 76, 1.5f);
    Put<f32>(r.data(), 80, 1.0f);
    Put<f32>(r.data(), 84, 20.0f);
    CGLightInstance light;
    light.Attach(r.data());
    CMatrix44 world{};
    world.m[0] = world.m[5] = world.m[10] = world.m[15] = 1.0f;
    light.UpdateShadowMatrix(world);
    const CMatrix44 good = light.viewProjection;
    EXPECT_TRUE(std::isfinite(good.m[10]));
    // A non-zero element here is what makes w depend on depth, so the saved matrix is a real
    // perspective one and not just the initial value.
    EXPECT_NE(good.m[11], 0.0f);
    // Equal to the near value, below it, and NaN. NaN fails every comparison, so a check that only
    // rejects far <= near would let it through.
    for (f32 farDistance : {1.0f, 0.5f, std::numeric_limits<f32>::quiet_NaN()})
    {
        Put<f32>(r.data(), 84, farDistance);
        light.UpdateShadowMatrix(world);
        EXPECT_EQ(std::memcmp(light.viewProjection.m, good.m, sizeof good.m), 0) << farDistance;
    }
}

// The usual 0.5 is multiplied by the scale 0.5, so x from -1 to 1 maps to 0 to 0.5: -1 × 0.25 +
// 0.25 = 0 and 1 × 0.25 + 0.25 = 0.5. The y scale is negative, and the depth bias is subtracted.
TEST(LightInstance, ShadowScaleBias)
{
    CMatrix44 m;
    MakeShadowScaleBias(&m, 0.01f, true, 0.5f);
    EXPECT_EQ(m.m[0], 0.25f);
    EXPECT_EQ(m.m[5], -0.25f);
    EXPECT_EQ(m.m[12], 0.25f);
    EXPECT_EQ(m.m[14], -0.01f);
    EXPECT_EQ(m.m[15], 1.0f);
}
} // namespace

namespace
{
TEST(LightInstance, ShaftsAndAirLightsAreMadeByFlagAndReleasedOnce)
{
    SGLightEffectStats& shafts = CGLightShaft::Stats();
    SGLightEffectStats& airs = CGAirLight::Stats();
    // The counters are static and other tests move them too, so only differences from these
    // starting values are checked.
    const i64 shaftsBefore = shafts.created, airsBefore = airs.created;
    const i64 shaftsReleased = shafts.released, airsReleased = airs.released;
    std::vector<u8> r = Record(kLightPoint);
    Put<u32>(r.data(), 0, kLightFlagShaft | kLightFlagAirLight);
    // The default record has all ones here, but Record leaves 0, so the tests that call Create set
    // it themselves.
    Put<u64>(r.data(), 232, ~0ull);
    // With the counter at 1, Create makes the shaft, counts down to 0 and clears the shaft flag in
    // the caller's record. The flag's earlier state is kept at offset 344.
    Put<i32>(r.data(), 348, 1);
    CGLightInstance light;
    ASSERT_EQ(light.Create(r.data()), kOk);
    EXPECT_NE(light.GetLightShaft(), nullptr);
    EXPECT_NE(light.GetAirLight(), nullptr);
    EXPECT_EQ(shafts.created - shaftsBefore, 1);
    EXPECT_EQ(airs.created - airsBefore, 1);
    EXPECT_EQ(At<u32>(r.data(), 344), 1u) << "the shaft flag as it was at creation";
    EXPECT_EQ(At<i32>(r.data(), 348), 0) << "the counter went down";
    EXPECT_EQ(At<u32>(r.data(), 0) & kLightFlagShaft, 0u) << "and with it the flag";
    ASSERT_EQ(light.Release(), kOk);
    EXPECT_EQ(shafts.released - shaftsReleased, 1);
    EXPECT_EQ(airs.released - airsReleased, 1);
    EXPECT_EQ(light.record, nullptr);
    ASSERT_EQ(light.Release(), kOk) << "a second release finds nothing";
    EXPECT_EQ(shafts.released - shaftsReleased, 1);
}

// The shaft is made before the air light, so when the air light fails the shaft already exists.
// Create does not undo it; the caller has to call Release even after an error.
TEST(LightInstance, AFailedObjectIsReturnedAndWhatWasMadeStaysUntilRelease)
{
    // Gives this thread a place to record the error. It is released at the very end, after
    // ReleaseError has given the code back.
    CErrorDb* db = CreateThreadErrorDb();
    SGLightEffectStats& airs = CGAirLight::Stats();
    airs.failCreate = true;
    std::vector<u8> r = Record(kLightPoint);
    Put<u32>(r.data(), 0, kLightFlagShaft | kLightFlagShaftHeld | kLightFlagAirLight);
    Put<u64>(r.data(), 232, ~0ull);
    CGLightInstance light;
    ErrCode code = light.Create(r.data());
    // Reset before any check, because the switch is static and would make later tests fail to
    // create air lights.
    airs.failCreate = false;
    EXPECT_NE(code, kOk);
    ReleaseError(&code);
    EXPECT_NE(light.GetLightShaft(), nullptr);
    EXPECT_EQ(At<u32>(r.data(), 0) & kLightFlagShaft, kLightFlagShaft) << "a held shaft keeps its flag";
    ASSERT_EQ(light.Release(), kOk);
    EXPECT_EQ(light.GetLightShaft(), nullptr);
    (void)db;
    ReleaseThreadErrorDb();
}

// The phase is drawn at random from the range stored at offsets 256 and 260, here 0.25 up to but
// not including 0.75. An empty symbol loads no quantizer but still draws a new phase.
TEST(LightInstance, AnEmptyQuantizerChangesOnlyThePhase)
{
    CRandom random;
    random.Seed(7);
    ASSERT_TRUE(SetThreadRandom(&random));
    std::vector<u8> r = Record(kLightPoint);
    Put<u64>(r.data(), 232, ~0ull);
    Put<f32>(r.data(), 256, 0.25f);
    Put<f32>(r.data(), 260, 0.75f);
    Put<f32>(r.data(), 20, 0.5f);
    CGLightInstance light;
    ASSERT_EQ(light.Create(r.data()), kOk);
    // Lies outside the range, so an unchanged phase cannot pass the checks below.
    Put<f32>(r.data(), 272, 9.0f);
    const std::vector<u8> before = r;
    light.SetQuantizer(CSymbol64(~0ull));
    const f32 phase = At<f32>(r.data(), 272);
    EXPECT_GE(phase, 0.25f);
    EXPECT_LT(phase, 0.75f);
    std::vector<u8> after = r;
    // Puts the old phase back so that the whole record can be compared at once.
    std::memcpy(after.data() + 272, before.data() + 272, 4);
    EXPECT_EQ(after, before) << "nothing but the phase";
    EXPECT_FALSE(light.GetQuantizer().IsLoaded());
    ASSERT_EQ(light.Release(), kOk);
    // The generator is a local variable, so the thread must stop pointing at it before the test
    // returns.
    SetThreadRandom(nullptr);
}
} // namespace

namespace
{
// One frame's submission of a light: what reached the manager, which constant elements were written, and the
// light's flags and fade afterwards.
TEST(LightInstance, SubmitFrameFollowsVisibilityTypeAndSlot)
{
    // Bits of the instance flags, not of the record flags: the first is read by SubmitFrame, the
    // second is its result.
    constexpr u32 kVisible = 1u << 2;
    constexpr u32 kSubmitted = 1u << 1;
    struct SCase
    {
        const char* name;
        u32 type;
        u32 recordFlags;
        u32 instanceFlags;
        u32 viewportBits;
        i32 lightSlot;
        bool skip;
        u32 clusteredInSlot[2]; // point lights in each viewport's clustered list
        u32 particleInSlot[2];  // directional lights in each viewport's particle list
        i32 packedElement;      // -1: no element written
        bool submitted;
    };
    // The frame mask is 0x3. A point light needs a viewport in common with it: 0x1 reaches only
    // viewport 0, and 0x4 reaches none and is not submitted. Record bit 0 decides about the
    // clustered lists, not about submission. Directional lights ignore the viewport bits; 0x80
    // alone puts them in both particle lists, while 0xA0 with slot -1 writes element 0 instead.
    const SCase cases[] = {
        {"a visible point light keeps only its own viewports", kLightPoint, 0x21, kVisible, 0x1, 7, false, {1, 0},
         {0, 0}, -1, true},
        {"a point light that asks for no lighting", kLightPoint, 0x20, kVisible, 0x3, 7, false, {0, 0}, {0, 0}, -1,
         true},
        {"an invisible light", kLightPoint, 0x21, 0, 0x3, 7, false, {0, 0}, {0, 0}, -1, false},
        {"a point light seen by no viewport of the mask", kLightPoint, 0x21, kVisible, 0x4, 7, false, {0, 0}, {0, 0},
         -1, false},
        {"a skipped light", kLightPoint, 0x21, kVisible, 0x3, 7, true, {0, 0}, {0, 0}, -1, false},
        {"a particle-lighting directional light", kLightDirectional, 0x80, kVisible, 0, 3, false, {0, 0}, {1, 1}, -1,
         true},
        {"a directional light in slot 3", kLightDirectional, 0x01, kVisible, 0, 3, false, {0, 0}, {0, 0}, 3, true},
        {"a directional light in slot -1", kLightDirectional, 0xA0, kVisible, 0, -1, false, {0, 0}, {0, 0}, 0, true},
        {"a directional light in no slot", kLightDirectional, 0x01, kVisible, 0, 7, false, {0, 0}, {0, 0}, -1, true},
    };
    for (const SCase& c : cases)
    {
        std::vector<u8> r = Record(c.type);
        Put<u32>(r.data(), 0, c.recordFlags);
        CGLightInstance light;
        light.Attach(r.data());
        light.flags = c.instanceFlags;
        light.viewportBits = c.viewportBits;
        light.lightSlot = c.lightSlot;
        // A valid shadow slot, so a fade of 0 afterwards can only mean that the light was not
        // submitted.
        light.shadowSlot = 2;
        light.shadowFade = 0.5f;
        CGLightingManager manager;
        manager.Resize(2, 64, 64);
        // Seven elements of 48 bytes, filled with a pattern that shows which of them were written.
        // Slot 7 is the first one past the end and must write nothing.
        std::vector<u8> constants(7 * 48, 0xCD);
        light.SubmitFrame(nullptr, nullptr, constants.data(), false, 0x3, c.skip, &manager);
        for (u32 v = 0; v < 2; ++v)
        {
            EXPECT_EQ(manager.GetLists(v).clusteredCount[kLightPoint], c.clusteredInSlot[v]) << c.name << " " << v;
            EXPECT_EQ(manager.GetLists(v).particleCount[kLightDirectional], c.particleInSlot[v]) << c.name << " " << v;
        }
        for (i32 e = 0; e < 7; ++e)
        {
            const bool untouched = std::all_of(constants.begin() + e * 48, constants.begin() + e * 48 + 48,
                                               [](u8 b) { return b == 0xCD; });
            EXPECT_EQ(untouched, e != c.packedElement) << c.name << " element " << e;
        }
        if (c.packedElement >= 0)
        {
            // The record stores the slot itself and not the element number: the light with slot -1
            // sits in element 0 but still carries -1.
            EXPECT_EQ(At<i32>(constants.data() + c.packedElement * 48, 44), c.lightSlot) << c.name;
        }
        EXPECT_EQ((light.flags & kSubmitted) != 0, c.submitted) << c.name;
        EXPECT_EQ(light.shadowFade, c.submitted ? 0.5f : 0.0f) << c.name;
    }
}

// Bit 14 (0x4000) of the record asks for the list, and only submission decides whether the request
// counts. Lighting bit 0 and the light slot play no part, as the second and third cases show.
TEST(LightInstance, SubmittedLightsWhoseRecordAsksJoinTheFrameLightListUntilTheFrameIsReset)
{
    struct SCase
    {
        const char* name;
        u32 type;
        u32 recordFlags;
        u32 instanceFlags;
        bool skip;
        bool listed;
    };
    const SCase cases[] = {
        {"a lit point light with bit 14", kLightPoint, 0x4001, 1u << 2, false, true},
        {"an unlit point light with bit 14", kLightPoint, 0x4000, 1u << 2, false, true},
        {"a directional light in no slot with bit 14", kLightDirectional, 0x4001, 1u << 2, false, true},
        {"a lit point light without it", kLightPoint, 0x0001, 1u << 2, false, false},
        {"an invisible light with bit 14", kLightPoint, 0x4001, 0, false, false},
        {"a skipped light with bit 14", kLightPoint, 0x4001, 1u << 2, true, false},
    };
    for (const SCase& c : cases)
    {
        std::vector<u8> r = Record(c.type);
        Put<u32>(r.data(), 0, c.recordFlags);
        CGLightInstance light;
        light.Attach(r.data());
        light.flags = c.instanceFlags;
        light.viewportBits = 1;
        CGLightingManager manager;
        manager.Resize(1, 64, 64);
        // No constants buffer is passed. That works for the directional case because the instance
        // keeps its default slot, for which no element is written.
        light.SubmitFrame(nullptr, nullptr, nullptr, false, 1, c.skip, &manager);
        ASSERT_EQ(manager.GetFrameLights().size(), c.listed ? 1u : 0u) << c.name;
        if (c.listed)
        {
            // The list holds the address of the instance, so a listed light has to stay alive
            // until ResetFrame.
            EXPECT_EQ(manager.GetFrameLights()[0], &light) << c.name;
        }
        manager.ResetFrame();
        EXPECT_TRUE(manager.GetFrameLights().empty()) << c.name;
    }
}

// The counterpart to the table above, where slot 2 kept the fade. Here the light is submitted as
// well, but with shadow slot -1 its fade drops from 0.75 to 0. The record asks for no lighting, so
// a null manager is enough.
TEST(LightInstance, SubmitFrameClearsAFadeWithoutAShadowSlot)
{
    std::vector<u8> r = Record(kLightPoint);
    CGLightInstance light;
    light.Attach(r.data());
    light.flags = 1u << 2;
    light.viewportBits = 1;
    light.shadowFade = 0.75f;
    light.shadowSlot = -1;
    light.SubmitFrame(nullptr, nullptr, nullptr, false, 1, false, nullptr);
    EXPECT_EQ(light.shadowFade, 0.0f);
    EXPECT_NE(light.flags & 2u, 0u);
}
} // namespace
