// The look-at camera against a small configuration of our own: presets blended by mode and growth and eased,
// pitch limits, dead zone, reset, first-spawn hold, the swept-sphere pull-in against a wall of two triangles,
// shakes; and the player's feedback: field of view, rumbles by pad kind, direct rumbles.
#include "engine/input_controls.h"
#include "engine/input_devices.h"
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/look_at_camera.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/server/tests/rules_test_support.h"
#include "physics/tests/test_mesh.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace NZyrQorTest
{
namespace
{
constexpr f32 kFrame = 1.0f / 60.0f;
// This is pi / 180, so the 60 degree limit is 1.0472 rad. The configuration gives angles in
// degrees, while the camera's yaw, pitch and angle limits are compared in radians.
constexpr f32 kRadians = 0.017453292f;

// Profile "p": presets "near" and "far" on the ground, "air" in the air, "float" without gravity, "seat" while
// spawning. Pitch limits [-30, 60] degrees, yaw and pitch speed 2 rad/s per unit.
std::string CameraConfig(f32 blendTime, f32 zoomTime, const char* extra = "")
{
    // The three distances are equal, so a test can expect one number whichever of them the camera
    // takes. The zero offset keeps the eye straight behind the target.
    auto preset = [](f32 distance, f32 radius)
    {
        return "{\"distance\": [" + std::to_string(distance) + ", " + std::to_string(distance) + ", " +
               std::to_string(distance) + "], \"radius\": " + std::to_string(radius) +
               ", \"angle\": [-30, 60], \"speed\": [2, 2], \"offset\": [0, 0]}";
    };
    // A non-empty extra is spliced in before "camera" and must end with its own comma. Only
    // "ground" names two different presets; the other modes repeat one name, so growth cannot
    // change them.
    return std::string("{") + extra + R"("camera": {"fov_base": 60, "follow_near_plane": 0.5, "look_at_camera": {
        "p": {"deadzone": 0.2, "blendtime": )" +
           std::to_string(blendTime) + R"(, "zoomtime": )" + std::to_string(zoomTime) + R"(,
              "firstspawn": {"blend": 0, "angle": 20, "distance": 9, "offset": [1, 2], "delay": 0.5},
              "ground": ["near", "far"], "airnav": ["air", "air"], "nograv": ["float", "float"],
              "spawn": ["seat", "seat"]},
        "near": )" +
           preset(4.0f, 0.5f) + R"(, "far": )" + preset(8.0f, 1.5f) + R"(, "air": )" + preset(6.0f, 0.75f) +
           R"(, "float": )" + preset(10.0f, 0.25f) + R"(, "seat": )" + preset(12.0f, 2.0f) + "}}}";
}

std::unique_ptr<CJson> Parse(const std::string& text)
{
    auto db = std::make_unique<CJson>();
    EXPECT_EQ(db->ParseText(text.c_str(), text.size()), kOk);
    return db;
}

// A camera of profile "p" whose seven actions read a bot device.
struct SCamera
{
    // Members are built in declaration order and destroyed in reverse, so the camera goes before
    // the device and the configuration it was given.
    explicit SCamera(const std::string& text) : config(Parse(text))
    {
        camera.AttachDevice(&device);
        camera.SetProfileName("p");
        camera.flags |= SQorLookAtCamera::kActive;
    }
    // The ramp starts and ends at the same value with length zero, so the action holds that value
    // over the following frames until it is set again.
    void Set(const char* action, f32 value) { device.SetControlRamp(ZYR_SYM_DYN(action), value, value, 0.0f); }
    // The defaults describe a small player standing on the ground under gravity. Without a zone
    // there is no wall to sweep against, so the eye keeps its full distance.
    void Frame(f32 dt = kFrame, f32 blend = 0.0f, bool spawning = false, bool gravity = true, bool ground = true,
               CPhZone* zone = nullptr)
    {
        camera.Update(dt, zone, *config, blend, spawning, gravity, ground);
    }
    static CSymbol64 ZYR_SYM_DYN(const char* text) { return CSymbol64(CSymbol64::HashString(text)); }

    std::unique_ptr<CJson> config;
    CQorBotInputDevice device{0};
    SQorLookAtCamera camera;
};

TEST(LookAtCamera, PresetsFollowModeAndGrowthAndEaseByTheBlendTime)
{
    // The last two rows also fix the precedence: no gravity and spawning both win although ground
    // is true. Half grown gives 0.5 + 0.5 x (1.5 - 0.5) = 1.0.
    const struct
    {
        const char* name;
        f32 blend;
        bool spawning, gravity, ground;
        f32 radius;
    } cases[] = {
        {"ground, small", 0.0f, false, true, true, 0.5f}, {"ground, grown", 1.0f, false, true, true, 1.5f},
        {"ground, half", 0.5f, false, true, true, 1.0f},  {"in the air", 0.3f, false, true, false, 0.75f},
        {"no gravity", 0.0f, false, false, true, 0.25f},  {"spawning", 0.0f, true, true, true, 2.0f},
    };
    for (const auto& c : cases)
    {
        // A new camera for each row keeps one mode's values from leaking into the next.
        SCamera cam(CameraConfig(0.0f, 0.0f));
        cam.Frame(kFrame, c.blend, c.spawning, c.gravity, c.ground);
        EXPECT_FLOAT_EQ(cam.camera.current[kLookRadius], c.radius) << c.name << ": blendtime 0 jumps";
        EXPECT_FLOAT_EQ(cam.camera.current[kLookAngleHigh], 60.0f * kRadians) << c.name;
    }
    // A landing with blendtime 0.5 eases from the air preset to the ground one.
    SCamera cam(CameraConfig(0.5f, 0.0f));
    // 600 frames are 10 seconds, twenty times the blend time, so the eased distance has settled on
    // the air preset before the landing.
    for (int i = 0; i < 600; ++i)
        cam.Frame(kFrame, 0.0f, false, true, false);
    EXPECT_NEAR(cam.camera.distance, 6.0f, 1e-3f);
    // The first grounded frame covers 1/60 s of a 0.5 s blend from 6 to 4, so the distance must
    // have left 6 without passing 5.5.
    cam.Frame(kFrame, 0.0f, false, true, true);
    EXPECT_LT(cam.camera.distance, 6.0f);
    EXPECT_GT(cam.camera.distance, 5.5f) << "one frame moves only a little of the way";
    for (int i = 0; i < 600; ++i)
        cam.Frame(kFrame, 0.0f, false, true, true);
    EXPECT_NEAR(cam.camera.distance, 4.0f, 1e-3f);
    // The eye sits distance behind the target along the forward axis.
    EXPECT_NEAR(cam.camera.eye[2], -4.0f * std::cos(cam.camera.pitch), 1e-3f);
}

TEST(LookAtCamera, PitchKeepsItsLimitsAndTheResetClampsZeroIntoThem)
{
    SCamera cam(CameraConfig(0.0f, 0.0f));
    cam.Set("AltFB", 1.0f);
    // The maximum over all frames is kept, not just the last pitch, so a single frame of overshoot
    // would show. At 2 rad/s the two seconds allow 4 rad, far past the limit of 1.05.
    f32 highest = -10.0f;
    for (int i = 0; i < 120; ++i)
    {
        cam.Frame();
        highest = std::fmax(highest, cam.camera.pitch);
    }
    EXPECT_FLOAT_EQ(highest, 60.0f * kRadians);
    // The way down from 60 to -30 degrees is 1.57 rad, which takes under one second of the two run
    // here.
    cam.Set("AltFB", -1.0f);
    for (int i = 0; i < 120; ++i)
        cam.Frame();
    EXPECT_FLOAT_EQ(cam.camera.pitch, -30.0f * kRadians);
    // The stick is released first so that it cannot move the pitch in the frame of the reset. Zero
    // lies inside [-30, 60] degrees, so the clamp leaves it exactly zero.
    cam.Set("AltFB", 0.0f);
    cam.Set("CamReset", 1.0f);
    cam.Frame();
    EXPECT_EQ(cam.camera.pitch, 0.0f);
}

TEST(LookAtCamera, AStickInsideTheDeadZoneTurnsNothingAndJustOutsideStartsFromZero)
{
    // Outside the dead zone the rest of the travel is stretched back to 0..1: 0.28 gives (0.28 -
    // 0.2) / 0.8 = 0.1, times 2 rad/s is 0.2. The sign flips, a positive stick lowering the yaw.
    // Exactly 0.2 still counts as inside.
    const struct
    {
        f32 stick;
        f32 rate; // yaw change per second (radians)
    } cases[] = {{0.1f, 0.0f}, {0.2f, 0.0f}, {-0.2f, 0.0f}, {0.28f, -0.2f}, {1.0f, -2.0f}, {-0.6f, 1.0f}};
    for (const auto& c : cases)
    {
        SCamera cam(CameraConfig(0.0f, 0.0f));
        // One frame without input lets the camera take its preset, so the difference measured
        // below comes from the stick alone.
        cam.Frame();
        const f32 before = cam.camera.yaw;
        cam.Set("RotCamYawGP", c.stick);
        cam.Frame(0.1f);
        EXPECT_NEAR(cam.camera.yaw - before, c.rate * 0.1f, 1e-5f) << c.stick;
    }
}

TEST(LookAtCamera, TheFirstSpawnDelayHoldsTheParameters)
{
    SCamera cam(CameraConfig(0.0f, 0.0f));
    // The spawn lies on +z and the centre is the origin, so the camera faces -z. That is yaw pi or
    // -pi, the same direction, hence the absolute value below.
    cam.camera.SeatFirstSpawn(*cam.config, {0.0f, 0.0f, 10.0f});
    EXPECT_NEAR(std::fabs(cam.camera.yaw), 3.1415927f, 1e-5f) << "looks from the spawn toward the centre";
    EXPECT_FLOAT_EQ(cam.camera.pitch, 20.0f * kRadians);
    EXPECT_EQ(cam.camera.distance, 9.0f);
    // A quarter second is inside the 0.5 s delay, so the "firstspawn" distance and side offset
    // stay although the spawn preset is already asked for.
    cam.Frame(0.25f, 0.0f, true);
    EXPECT_EQ(cam.camera.distance, 9.0f) << "held during the delay";
    EXPECT_EQ(cam.camera.current[kLookOffsetSide], 1.0f);
    // The total is now 0.75 s, past the delay, and with blendtime 0 the distance goes straight
    // from 9 to the "seat" preset's 12.
    cam.Frame(0.5f, 0.0f, true);
    EXPECT_NEAR(cam.camera.distance, 12.0f, 1e-4f) << "after it the spawn preset applies";
}

TEST(LookAtCamera, ShakeEnvelopes)
{
    // With a second argument of 0 the curve is the straight line. At 0.5 the points fit a cubic on
    // both sides: 0.25^3 / 0.5^2 = 0.0625 below, and 1 - 0.0625 = 0.9375 above.
    const struct
    {
        f32 t, s, want;
    } cases[] = {
        {0.0f, 0.0f, 0.0f},
        {0.5f, 0.0f, 0.5f},
        {1.0f, 0.0f, 1.0f},
        {0.25f, 0.5f, 0.0625f},
        {0.75f, 0.5f, 0.9375f},
        {0.5f, 0.5f, 0.5f},
        {0.0f, 0.9999f, 0.0f},
        {1.0f, 0.9999f, 1.0f},
        // A steep shape: its plain divisor (1 - s)^(k - 1) underflows, yet the curve still ends at 1.
        {0.99995f, 0.9999f, 1.0f},
        {0.5f, 0.9999f, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(QorShakeEnvelope(c.t, c.s), c.want, 1e-5f) << c.t << " " << c.s;
}

TEST(LookAtCamera, AShakeOfAttackShapeZeroStartsAtFullAmplitudeAndGoes)
{
    SCamera cam(CameraConfig(0.0f, 0.0f));
    // The first frame places the camera; its position without a shake is the base for both
    // differences below.
    cam.Frame();
    const CVector3 rest = cam.camera.worldPosition;
    SQorCameraShake shake;
    // Only the side amplitude is set, and equal begin and end frequencies keep the wave at one
    // cycle per second, so a quarter second falls on the peak of the sine.
    shake.amplitude[0] = 1.0f;
    shake.frequencyBegin = shake.frequencyEnd = 1.0f;
    shake.duration = 1.0f;
    cam.camera.shakes.push_back(shake);
    cam.Frame(0.25f);
    // sin(2 pi x 0.25) x (1 - 0.25) along the side axis, which is +x at yaw 0.
    EXPECT_NEAR(cam.camera.worldPosition.x - rest.x, 0.75f, 1e-4f);
    // 0.25 + 0.75 reaches the duration of 1 exactly. The entry must go in that same frame and
    // leave no offset behind.
    cam.Frame(0.75f);
    EXPECT_TRUE(cam.camera.shakes.empty()) << "gone at its duration";
    EXPECT_NEAR(cam.camera.worldPosition.x, rest.x, 1e-5f);
}

TEST(LookAtCamera, TheNearPlaneBlendsWithTheEyeHeightWithoutDividingByZero)
{
    SCamera cam(CameraConfig(0.0f, 0.0f));
    cam.Frame();
    // Between start and end the near plane mixes the configured 0.5 with the 3.0 passed in: height
    // 4 is half way from 2 to 6, giving 1.75. With start equal to end it becomes a step, and the
    // height at the step already reads 3.0.
    const struct
    {
        f32 start, end, height, want;
    } cases[] = {
        {2.0f, 6.0f, 4.0f, 0.5f * 0.5f + 0.5f * 3.0f},
        {2.0f, 6.0f, 1.0f, 0.5f},
        {2.0f, 6.0f, 9.0f, 3.0f},
        {4.0f, 4.0f, 3.9f, 0.5f},
        {4.0f, 4.0f, 4.0f, 3.0f},
    };
    for (const auto& c : cases)
    {
        cam.camera.SetNearBlend({0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, c.start, c.end, 3.0f);
        // The height is written straight into the camera with no Update in between, which could
        // move it again before NearPlane reads it.
        cam.camera.worldPosition.y = c.height;
        EXPECT_FLOAT_EQ(cam.camera.NearPlane(), c.want) << c.start << " " << c.end << " " << c.height;
    }
}

// A server zone with a wall of two triangles across the z axis at z = -5, x and y in [-3, 3].
class LookAtSweepTest : public CRulesTest
{
protected:
    void SetUp() override
    {
        CRulesTest::SetUp();
        m_wall.rest = {{-3, -3, -5}, {3, -3, -5}, {3, 3, -5}, {-3, 3, -5}};
    }
    // A fixed wall wound so that its normal points toward -z (toward) or +z.
    void Wall(bool normalTowardMinusZ)
    {
        // Both triangles share the diagonal from corner 0 to corner 2 and must wind the same way.
        // For (0, 2, 1) the cross product of the edges, (6, 6, 0) x (6, 0, 0), points along -z.
        if (normalTowardMinusZ)
        {
            m_wall.AddTriangle(0, 2, 1);
            m_wall.AddTriangle(0, 3, 2);
        }
        else
        {
            m_wall.AddTriangle(0, 1, 2);
            m_wall.AddTriangle(0, 2, 3);
        }
        m_wall.Finish(0);
        // The descriptor keeps a pointer into m_wall, so both are fixture members and outlive this
        // call. The mesh is finished before its descriptor is used.
        m_desc.params.meshDescriptor = &m_wall.desc;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        m_desc.params.stateFlags = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed |
                                   CPhZone::kFilterAcceptsOrdinary | 0x80000 | CPhBody::kStateFixed |
                                   CPhBody::kStateTrianglesCollide;
        CPhZone* zone = server->GetZone();
        CPhBody* body = zone->bodies.At(zone->CreateBody());
        // The assertion returns from the function on failure, which is why Wall returns void. The
        // steps after it need a created body.
        ASSERT_EQ(body->Create(&m_desc), kOk);
        SPhPlacement place;
        // The default placement leaves the corners at their rest coordinates, so the wall stands
        // at z = -5 in the world. The body goes into the grid last, after its cells are built.
        body->Place(&m_desc, place, false);
        body->Activate(false);
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();
    }

    STestMesh m_wall;
    SPhBodyDescriptor m_desc;
};

TEST_F(LookAtSweepTest, AWallBetweenPivotAndEyePullsTheEyeToTheFirstContact)
{
    Wall(true);
    CPhZone* zone = server->GetZone();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // The result is the fraction of the path the sphere's centre may travel. A radius of 0.5
    // touches z = -5 at 4.5 of 10, so 0.45, while a point gets 0.5. The first two paths cross the
    // diagonal the triangles share, so a gap there would show. Unusable input gives 1, no pull-in.
    const struct
    {
        const char* name;
        CVector3 from, to;
        f32 radius;
        f32 want;
    } cases[] = {
        {"through the wall", {0, 0, 0}, {0, 0, -10}, 0.5f, 0.45f},
        {"a point sweep", {1, 1, 0}, {1, 1, -10}, 0.0f, 0.5f},
        {"short of the wall", {0, 0, 0}, {0, 0, -4}, 0.5f, 1.0f},
        {"beside the wall", {5, 0, 0}, {5, 0, -10}, 0.5f, 1.0f},
        {"grazing its edge", {3.25f, 0, 0}, {3.25f, 0, -10}, 0.5f, -1.0f},
        {"coming from behind it", {0, 0, -10}, {0, 0, 0}, 0.5f, 1.0f},
        {"a NaN eye", {0, 0, 0}, {0, 0, nan}, 0.5f, 1.0f},
        {"a huge sweep", {0, 0, 0}, {0, 0, -1e30f}, 0.5f, 1.0f},
        {"a huge sphere", {0, 0, 0}, {0, 0, -10}, 1e30f, 1.0f},
    };
    for (const auto& c : cases)
    {
        const f32 t = SQorLookAtCamera::SweepPullIn(zone, c.from, c.to, c.radius, 1u, 0u);
        // A negative want marks the edge case, checked as a range. The path passes 0.25 beside the
        // edge, so the contact comes at 5 - sqrt(0.25 - 0.0625) = 4.567 of 10, about 0.457.
        if (c.want < 0.0f)
        {
            EXPECT_TRUE(t > 0.45f && t < 0.5f) << c.name << ": " << t;
        }
        else
        {
            EXPECT_NEAR(t, c.want, 1e-4f) << c.name;
        }
    }
}

TEST_F(LookAtSweepTest, AWallFacingThePivotLetsTheEyeThrough)
{
    Wall(false);
    // A triangle stops the sweep when its normal points along the direction of travel; here it
    // points back at the pivot. An untouched path gives exactly 1.
    EXPECT_EQ(SQorLookAtCamera::SweepPullIn(server->GetZone(), {0, 0, 0}, {0, 0, -10}, 0.5f, 1u, 0u), 1.0f);
}

TEST_F(LookAtSweepTest, ThePullInIsEasedByTheZoomTime)
{
    Wall(true);
    for (const f32 zoom : {0.0f, 0.3f})
    {
        // The raw contact is the same for both zoom times: the centre stops 5 - 1.5 = 3.5 behind
        // the pivot, or 0.4375 of the distance 8. Only the eye's way to it differs.
        SCamera cam(CameraConfig(0.0f, zoom));
        cam.camera.targetPosition = {0.0f, 0.0f, 0.0f};
        cam.Frame(kFrame, 1.0f, false, true, true, server->GetZone()); // "far": distance 8, radius 1.5
        EXPECT_NEAR(cam.camera.pullInRaw, 3.5f / 8.0f, 1e-3f);
        if (zoom == 0.0f)
        {
            EXPECT_NEAR(cam.camera.eye[2], -3.5f, 1e-3f) << "zoomtime 0: at the contact at once";
        }
        else
        {
            EXPECT_LT(cam.camera.eye[2], -3.6f) << "eased: still beyond the contact";
            // 300 frames are 5 seconds, more than sixteen zoom times, so the eased eye has arrived
            // at the contact.
            for (int i = 0; i < 300; ++i)
                cam.Frame(kFrame, 1.0f, false, true, true, server->GetZone());
            EXPECT_NEAR(cam.camera.eye[2], -3.5f, 1e-3f);
        }
    }
}

// A client-style record (with a user) over a hosted server's environment, for the feedback.
class CameraFeedbackTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        // The smoothing times are zero so that the field of view can be checked after one update.
        // "tap" exists in the common set alone, which exercises the fallback for an XInput pad.
        WriteJson(m_json, "client_config.json", R"({
            "camera": {"fov_base": 60, "fov_shield": 80, "fov_accel": 90, "fov_smooth": 0, "fov_cooldown_smooth": 0},
            "rumbles": {"xinput": {"hit": {"duration": {"base": 1}, "heavy": {"base": 0.9}, "light": {"base": 0.1}}},
                        "common": {"hit": {"duration": {"base": 2}, "heavy": {"base": 0.3}, "light": {"base": 0.2}},
                                   "tap": {"duration": {"base": 0}, "heavy": {"base": 0.5}, "light": {"base": 0.5}}}}
        })");
        MakeServer(true);
        ASSERT_NE(server->AddPlayer(2, 1, ~0ull, true), nullptr);
        player = std::make_unique<SQorLocalPlayer>(server, &host, &user, 2, SQorPlayerLink{});
        user.slot = 2;
    }
    void TearDown() override
    {
        // The player holds a pointer to the server, so it goes before the base class takes the
        // server down. The backends are reset because a test's pads live on its stack and are
        // already gone.
        player.reset();
        SetInputBackends(nullptr);
        CServerTest::TearDown();
    }
    // All 64 bits are overwritten, so every call replaces the earlier flags instead of adding to
    // them.
    void SetFlags(u64 flags) { std::memcpy(server->GetPlayerState(2)->words, &flags, sizeof(flags)); }

    // Both are handed to the player by address and declared before it, so they outlive it.
    CFakePlayerHost host;
    SQorUserEntry user;
    std::unique_ptr<SQorLocalPlayer> player;
};

TEST_F(CameraFeedbackTest, TheFieldOfViewJumpsWhileShieldingOnlyWhenFollowingItself)
{
    constexpr u64 kShielding = 1ull << 17;
    constexpr u64 kCharging = 1ull << 2;
    EXPECT_FLOAT_EQ(player->fovCurrent, 60.0f * kRadians);
    SetFlags(kShielding);
    player->UpdateFieldOfView(kFrame);
    EXPECT_FLOAT_EQ(player->fovCurrent, 80.0f * kRadians) << "fov_smooth 0 jumps";
    SetFlags(kCharging);
    player->UpdateFieldOfView(kFrame);
    EXPECT_FLOAT_EQ(player->fovCurrent, 90.0f * kRadians);
    SetFlags(0);
    player->UpdateFieldOfView(kFrame);
    EXPECT_FLOAT_EQ(player->fovCurrent, 60.0f * kRadians);
    // The flag stays set, but the followed entity is no longer slot 2, so the shield's 80 degrees
    // must not apply and the base of 60 remains.
    player->followedEntity = 77; // another player
    SetFlags(kShielding);
    player->UpdateFieldOfView(kFrame);
    EXPECT_FLOAT_EQ(player->fovCurrent, 60.0f * kRadians) << "shielding while following someone else";
}

// Pads of a fixed family that record their last vibration.
class CRecordingPads : public CInputBackends
{
public:
    void RefreshGamepads() override {}
    void RefreshTouchPads() override {}
    i32 Update(i32, i64, void*) override { return 0; }
    i32 UpdateKeyboard(i64, u64 (&)[2], void*) override { return 0; }
    void SetCooperativeWindow(i32, i64, void*, bool) override {}
    void SetGamepadVibration(i64, f32 low, f32 high) override
    {
        levels[0] = low;
        levels[1] = high;
        ++calls;
    }
    bool IsGamepadPresent(i64) override { return true; }
    u32 GetGamepadFamily(i64) override { return family; }
    void SetGamepadConnectionCallback(GamepadConnectionCallback, void*) override {}
    u32 family = 0;
    // -1 is no valid level, so a pad that was never written to cannot pass for one that was set to
    // 0.
    f32 levels[2] = {-1.0f, -1.0f};
    int calls = 0;
};

TEST_F(CameraFeedbackTest, NamedRumblesFollowThePadKindAndPlayOverTheirDuration)
{
    CRecordingPads pads;
    // Bit 0 marks pad 0 as connected for each of the 32 kinds, so the device made below finds its
    // pad whichever kind it asks for.
    for (i32 kind = 0; kind < 32; ++kind)
        pads.SetConnectedMask(kind, 1u);
    SetInputBackends(&pads);
    CGamepadInputDevice pad(0);
    player->inputMap.AddDevice(&pad, true);
    const struct
    {
        u32 family;
        const char* name;
        bool played;
        f32 heavy;
    } cases[] = {
        {0, "hit", true, 0.9f}, // an XInput pad has its own set
        {2, "hit", true, 0.3f}, // any other always the common one
        {0, "tap", true, 0.5f}, // XInput without its own: the common one
        {0, "none", false, 0.0f},
    };
    for (const auto& c : cases)
    {
        pads.family = c.family;
        player->rumbles.clear();
        EXPECT_EQ(player->AddRumble(c.name, 1.0f, 1.0f), c.played) << c.name;
        player->UpdateRumble(kFrame, 5);
        EXPECT_FLOAT_EQ(pads.levels[0], 0.0f) << c.name << ": no curve named, the curve reads 0";
        if (c.played)
        {
            EXPECT_FLOAT_EQ(player->rumbles[0].heavy, c.heavy) << c.name;
        }
    }
    // A duration-0 rumble plays once at w = 0 and is free the next frame.
    player->rumbles.clear();
    // The last row left the family at 0, so "tap" comes from the common set by fallback. One
    // update takes its elapsed time past the duration of 0, and that marks the entry as free.
    ASSERT_TRUE(player->AddRumble("tap", 1.0f, 1.0f));
    player->UpdateRumble(kFrame, 5);
    EXPECT_GT(player->rumbles[0].elapsed, player->rumbles[0].duration);
    ASSERT_TRUE(player->AddRumble("hit", 1.0f, 1.0f));
    EXPECT_EQ(player->rumbles.size(), 1u) << "the free entry is reused";

    // Direct rumbles: the larger of each level this frame, nothing the next; post-round silences the pads.
    player->rumbles.clear();
    // The two levels are merged separately: max(0.2, 0.6) = 0.6 for the first and max(0.7, 0.1) =
    // 0.7 for the second.
    player->AddDirectRumble(0.2f, 0.7f);
    player->AddDirectRumble(0.6f, 0.1f);
    player->UpdateRumble(kFrame, 5);
    EXPECT_FLOAT_EQ(pads.levels[0], 0.6f);
    EXPECT_FLOAT_EQ(pads.levels[1], 0.7f);
    player->UpdateRumble(kFrame, 5);
    EXPECT_FLOAT_EQ(pads.levels[0], 0.0f);
    // A direct and a named rumble are both pending, so the post-round update must drop both kinds
    // and still write zeros to the pad.
    player->AddDirectRumble(1.0f, 1.0f);
    ASSERT_TRUE(player->AddRumble("hit", 1.0f, 1.0f));
    player->UpdateRumble(kFrame, SQorLocalPlayer::kPhasePostRound);
    EXPECT_FLOAT_EQ(pads.levels[0], 0.0f);
    EXPECT_FLOAT_EQ(pads.levels[1], 0.0f);
    EXPECT_TRUE(player->rumbles.empty());
    // The pad is a local variable while the player lives on until TearDown, so it has to leave the
    // input map here.
    player->inputMap.RemoveDevice(&pad, true);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(CameraFeedbackTest, ThePlatformsCameraHeightsReachBothCameras)
{
    // The point sits at bytes 4 to 15 and the two extra floats at 92 to 99, the end of the
    // message. memcpy avoids any demand on the buffer's alignment.
    u8 message[100] = {};
    const f32 point[3] = {1.0f, 2.0f, 3.0f};
    const f32 extra[2] = {0.5f, 0.25f};
    std::memcpy(message + 4, point, sizeof(point));
    std::memcpy(message + 92, extra, sizeof(extra));
    player->OnSetPlatformData(message, sizeof(message));
    EXPECT_EQ(player->lookAtCamera->nearBlend[2], 0.0f) << "no game data: nothing changes";

    CScriptHostScope scripts;
    // No level is loaded: the level symbol is the empty one, the integer key -1.
    ASSERT_NE(scripts.Load("game_data", "platforms <- {}; platforms[-1] <- {cameraz = [2.0, 6.0, 3.0]};"), nullptr);
    player->OnSetPlatformData(message, sizeof(message));
    const SQorLookAtCamera& look = *player->lookAtCamera;
    EXPECT_EQ(look.nearBlend[0], 2.0f);
    EXPECT_EQ(look.nearBlend[1], 6.0f);
    EXPECT_EQ(look.nearBlend[2], 3.0f);
    EXPECT_EQ(look.nearBlendPoint.z, 3.0f);
    EXPECT_EQ(look.nearBlendExtra[1], 0.25f);
    ASSERT_NE(player->camera, nullptr);
    EXPECT_EQ(player->camera->nearBlend[1], 6.0f);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(CameraFeedbackTest, ARevivedPlayersCameraTurnsTowardTheLevelsCentre)
{
    SQorLookAtCamera& look = *player->lookAtCamera;
    // No frame has run that would take limits from a preset, so the test sets them itself; the
    // turn clamps its pitch to them.
    look.current[kLookAngleLow] = -1.0f;
    look.current[kLookAngleHigh] = 1.0f;
    player->TurnLookAtCamera({10.0f, 5.0f, 0.0f});
    EXPECT_NEAR(look.yaw, -1.5707963f, 1e-5f) << "facing -x, toward the centre";
    EXPECT_NEAR(look.pitch, std::atan2(5.0f, 10.0f), 1e-5f) << "looking down onto it";
    // The angle down to the centre is pi / 2 = 1.571 here, above the limit of 1, so the clamped
    // value comes out exactly.
    player->TurnLookAtCamera({0.0f, 30.0f, 0.0f});
    EXPECT_EQ(look.pitch, 1.0f) << "straight above: the pitch stops at its limit";
}
} // namespace
} // namespace NZyrQorTest
