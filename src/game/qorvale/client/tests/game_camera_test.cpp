// The game camera following a cube of a hosted server's zone: zoom and its reset, elevation limits and the poles,
// smoothing, a frozen target, a moving zone, the orbit animation's wrap, and the view it writes.
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/game_camera.h"
#include "game/qorvale/server/tests/rules_test_support.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace NZyrQorTest
{
namespace
{
// The tests build a camera from a short JSON text, run it in fixed frames of a sixtieth of a
// second and compare its public state with values worked out by hand. Control values go into one
// bot input device held by the fixture, the camera's input reads them, and the camera's update
// then moves it. The device outlives the cameras within a test, so a control stays held until the
// test sets it back to zero. Server, seated player and body are shared in the same way, and the
// zone or player state is changed directly to move what the camera follows.
constexpr f32 kCameraStep = 1.0f / 60.0f;
constexpr f32 kCameraRadians = 0.017453292f;

class GameCameraTest : public CRulesTest
{
protected:
    void SetUp() override
    {
        // The base set-up runs first because seating the player and finding its body both go
        // through the server.
        CRulesTest::SetUp();
        Seat(0, 1, "{}", {0.0f, 0.0f, 0.0f});
        body = Body(server->GetPlayerEntity(0));
        body->UpdateCentre();
    }
    // A camera following the seated player's cube with the given "camera" settings (JSON object text).
    std::unique_ptr<SQorCamera> Camera(const std::string& settings)
    {
        const std::string text = "{\"camera\": " + settings + "}";
        m_config = std::make_unique<CJson>();
        EXPECT_EQ(m_config->ParseText(text.c_str(), text.size()), kOk);
        auto camera = std::make_unique<SQorCamera>(server, 0, *m_config);
        camera->AttachDevice(&device);
        camera->target = body->self;
        camera->Snap();
        return camera;
    }
    void Set(const char* action, f32 value)
    {
        // The same value is given twice with a zero time, so the control holds it at once instead
        // of ramping.
        device.SetControlRamp(CSymbol64(CSymbol64::HashString(action)), value, value, 0.0f);
    }
    void Step(SQorCamera* camera, int frames = 1, f32 dt = kCameraStep)
    {
        for (int i = 0; i < frames; ++i)
        {
            // The input is updated before the camera so that the camera moves on this frame's
            // controls. Time is passed in whole microseconds: 1/60 s becomes 16666, the fraction
            // being cut off, which is one reason the checks after many frames need a tolerance.
            camera->input.Update(static_cast<u64>(dt * 1.0e6f));
            camera->Update(static_cast<u64>(dt * 1.0e6f), 0.0f);
        }
    }
    // The eye's angle above the plane through the look point (degrees).
    static f32 Elevation(const SQorCamera& camera)
    {
        const CVector3 d = camera.eye - camera.look;
        // The horizontal length is not negative, so the result lies between -90 and 90 and is
        // positive when the eye is above the look point.
        return std::atan2(d.y, std::sqrt(d.x * d.x + d.z * d.z)) / kCameraRadians;
    }

    CQorBotInputDevice device{0};
    CPhBody* body = nullptr;
    std::unique_ptr<CJson> m_config;
};

constexpr const char* kFollow = R"({"distance": [4, 10], "elevation": [-30, 60], "spin_speed": 2,
    "elevation_speed": 2, "distance_scale_range": [0.5, 2], "distance_scale_speed": 1})";

TEST_F(GameCameraTest, WithZoomTheDistanceIsTheNearDistanceTimesTheScaleAndTheResetRestoresIt)
{
    auto camera = Camera(kFollow);
    camera->flags |= SQorCamera::kZoom;
    Step(camera.get());
    EXPECT_NEAR(Length(camera->eye - camera->look), 4.0f, 1e-4f) << "the middle distance 7 becomes 4";
    Set("MoveCamZoomOut", 1.0f);
    // Thirty frames are about half a second, so at speed 1 the scale goes from 1 to 1.5 and the
    // distance from 4 to 6. Sixty more would bring it to 2.5, but the range ends at 2.
    Step(camera.get(), 30);
    EXPECT_NEAR(camera->distanceScale, 1.5f, 1e-3f);
    EXPECT_NEAR(Length(camera->eye - camera->look), 4.0f * camera->distanceScale, 1e-3f);
    Step(camera.get(), 60);
    EXPECT_FLOAT_EQ(camera->distanceScale, 2.0f) << "held at the top of its range";
    // Zooming out is released before the reset, so that nothing else moves the scale in the frame
    // where it must be exactly 1.
    Set("MoveCamZoomOut", 0.0f);
    Set("ResetCamZoom", 1.0f);
    Step(camera.get());
    EXPECT_EQ(camera->distanceScale, 1.0f);
    EXPECT_NEAR(Length(camera->eye - camera->look), 4.0f, 1e-4f);
    // Without zoom the distance only stays inside [4, 10].
    auto free = Camera(kFollow);
    Step(free.get());
    EXPECT_NEAR(Length(free->eye - free->look), 7.0f, 1e-4f);
}

TEST_F(GameCameraTest, ElevationLimitsClampToEightyNineDegreesAndThePitchNeverPassesThePole)
{
    // A negative stick raises the eye and a positive one lowers it. The wide range of -150 to 150
    // is there to reach the 89 degree cap, which the narrower range stops short of.
    const struct
    {
        const char* settings;
        f32 input;
        f32 limit;
    } cases[] = {
        {R"({"distance": [5, 5], "elevation": [-30, 60], "elevation_speed": 3})", -1.0f, 60.0f},
        {R"({"distance": [5, 5], "elevation": [-30, 60], "elevation_speed": 3})", 1.0f, -30.0f},
        {R"({"distance": [5, 5], "elevation": [-150, 150], "elevation_speed": 3})", -1.0f, 89.0f},
        {R"({"distance": [5, 5], "elevation": [-150, 150], "elevation_speed": 3})", 1.0f, -89.0f},
    };
    for (const auto& c : cases)
    {
        auto camera = Camera(c.settings);
        Set("RotCamPitchGP", c.input);
        f32 extreme = 0.0f;
        for (int i = 0; i < 240; ++i)
        {
            Step(camera.get());
            const f32 e = Elevation(*camera);
            // The farthest angle of all frames is kept, not just the last one, so a single frame
            // of overshoot past the limit also fails the test.
            extreme = c.limit > 0.0f ? std::fmax(extreme, e) : std::fmin(extreme, e);
        }
        EXPECT_NEAR(extreme, c.limit, 0.01f) << c.settings << " " << c.input;
        EXPECT_LT(std::fabs(camera->forward.y), 1.0f) << "never straight along the up axis";
        Set("RotCamPitchGP", 0.0f);
    }
    // The level's tilt lowers both limits' floor.
    auto tilted = Camera(R"({"distance": [5, 5], "elevation": [0, 60], "elevation_speed": 3})");
    // The offset is added to the lower limit: 0 plus -20 lets the eye sink to -20 degrees, where
    // it would otherwise stop at 0.
    tilted->elevationOffset[0] = -20.0f;
    Set("RotCamPitchGP", 1.0f);
    Step(tilted.get(), 240);
    EXPECT_NEAR(Elevation(*tilted), -20.0f, 0.01f);
    Set("RotCamPitchGP", 0.0f);
}

TEST_F(GameCameraTest, SmoothingZeroFollowsTheStickAtOnceAndAPositiveOneCoasts)
{
    // Yaw is in radians, 0 along +z and growing towards +x. Differences are not unwrapped at plus
    // or minus pi.
    auto yawOf = [](const SQorCamera& camera) { return std::atan2(camera.forward.x, camera.forward.z); };
    auto sharp = Camera(R"({"distance": [5, 5], "elevation": [-30, 60], "spin_speed": 2})");
    const f32 before = yawOf(*sharp);
    Set("RotCamYawGP", -1.0f);
    Step(sharp.get());
    EXPECT_NEAR(yawOf(*sharp) - before, 2.0f * kCameraStep, 1e-4f) << "at once: spin speed x dt (the stick negated)";
    Set("RotCamYawGP", 0.0f);
    const f32 held = yawOf(*sharp);
    Step(sharp.get());
    EXPECT_NEAR(yawOf(*sharp), held, 1e-6f) << "and stops with the stick";

    auto smooth = Camera(R"({"distance": [5, 5], "elevation": [-30, 60], "spin_speed": 2, "smoothing": 0.2})");
    const f32 start = yawOf(*smooth);
    Set("RotCamYawGP", -1.0f);
    Step(smooth.get());
    const f32 first = std::fabs(yawOf(*smooth) - start);
    EXPECT_GT(first, 0.0f);
    // The bound is half of what the camera without smoothing turns in one frame, about 0.0167 of
    // 0.0333 radians.
    EXPECT_LT(first, 2.0f * kCameraStep * 0.5f) << "eases in";
    Step(smooth.get(), 30);
    Set("RotCamYawGP", 0.0f);
    const f32 released = yawOf(*smooth);
    Step(smooth.get(), 3);
    EXPECT_GT(std::fabs(yawOf(*smooth) - released), 1e-3f) << "coasts after the release";
    Step(smooth.get(), 240);
    const f32 settled = yawOf(*smooth);
    Step(smooth.get());
    EXPECT_NEAR(yawOf(*smooth), settled, 1e-5f) << "and comes to a stop";
}

TEST_F(GameCameraTest, AFollowedPlayerWithTheHoldBitFreezesTheTargetPoint)
{
    auto camera = Camera(kFollow);
    Step(camera.get());
    const CVector3 held = camera->pivot;
    constexpr u64 kHold = 1ull << 19;
    // The copy overwrites the first eight bytes of the state words, so it sets bit 19 and clears
    // the other bits there.
    std::memcpy(server->GetPlayerState(0)->words, &kHold, sizeof(kHold));
    body->Teleport({3.0f, 0.0f, 0.0f}, false, true, false);
    body->UpdateCentre();
    Step(camera.get());
    EXPECT_NEAR(camera->pivot.x, held.x, 1e-5f) << "frozen";
    const u64 none = 0;
    std::memcpy(server->GetPlayerState(0)->words, &none, sizeof(none));
    Step(camera.get());
    EXPECT_NEAR(camera->pivot.x, held.x + 3.0f, 1e-4f) << "follows again";
}

TEST_F(GameCameraTest, ATurningZoneDoesNotTurnTheView)
{
    auto camera = Camera(R"({"distance": [2, 50], "elevation": [-80, 80]})");
    Step(camera.get());
    // This gives the view direction in the world, whereas camera->forward is in the zone's axes.
    // The test needs both, since one must stay and the other must change.
    auto worldForward = [&]
    {
        CVector3 f;
        QuatRotateVector(&f, CVector3{0.0f, 0.0f, 1.0f}, camera->followRotation);
        return f;
    };
    const CVector3 before = worldForward();
    const CVector3 zoneBefore = camera->forward;
    // The zone (a turntable) turns 30 degrees about y; the body rides along at its centre.
    CVector4 turn;
    QuatFromAxisAngle(&turn, 30.0f * kCameraRadians, {0.0f, 1.0f, 0.0f});
    server->GetZone()->transform.transform.rotation = turn;
    Step(camera.get());
    const CVector3 after = worldForward();
    EXPECT_NEAR(after.x, before.x, 1e-4f);
    EXPECT_NEAR(after.z, before.z, 1e-4f);
    // An unchanged direction would give 1. For a level view, turning back by 30 degrees gives cos
    // 30, about 0.866, which is under 0.9.
    EXPECT_LT(Dot(camera->forward, zoneBefore), 0.9f) << "in the zone's own axes it turned back";
    // And a zone that slides carries the followed body, which the camera follows.
    server->GetZone()->transform.transform.rotation = kQuatIdentity;
    Step(camera.get());
    server->GetZone()->transform.transform.translation = {2.0f, 0.0f, 0.0f};
    // The offset is taken after the zone is moved but before the camera steps, so both positions
    // still belong to the previous frame. After the step, followPosition includes the slide of 2
    // and pivot, being relative to the zone, does not.
    const CVector3 offset = camera->followPosition - camera->pivot;
    Step(camera.get());
    EXPECT_NEAR(camera->followPosition.x - (camera->pivot.x + 2.0f), offset.x, 1e-4f);
    server->GetZone()->transform.transform.translation = {0.0f, 0.0f, 0.0f};
}

TEST_F(GameCameraTest, TheOrbitAnimationWrapsItsHorizontalAngleInsideItsRanges)
{
    // In these settings anim_polarr bounds the horizontal angle and anim_azimtr the elevation.
    // Starting at 170 leaves only 10 degrees to go before the wrap.
    auto camera = Camera(R"({"spin_speed": 6, "elevation_speed": 1, "distance_scale_speed": 1,
        "anim_orbitr": [-70, -60], "anim_polarr": [-180, 180], "anim_azimtr": [10, 40], "anim_polarr_start": 170,
        "fov": 50, "near_plane": 0.25, "far_plane": 900})");
    camera->target = kPhNullHandle; // the credits' camera follows nothing
    camera->flags |= SQorCamera::kOrbitAnimation | SQorCamera::kInputDriven;
    Set("RotCamYawGP", -1.0f); // increasing horizontal angle
    // Here a positive pitch stick raises the elevation, the opposite of the following camera.
    Set("RotCamPitchGP", 1.0f);
    Set("MoveCamZoomOut", 1.0f);
    f32 lastAngle = camera->azimuthMotion.current;
    bool wrapped = false;
    for (int i = 0; i < 120; ++i)
    {
        Step(camera.get());
        const f32 angle = camera->azimuthMotion.current;
        EXPECT_GE(angle, -180.0f);
        EXPECT_LE(angle, 180.0f);
        // The stick only pushes the angle up, so a smaller value than in the frame before means it
        // came round.
        wrapped |= angle < lastAngle;
        lastAngle = angle;
        EXPECT_LE(camera->elevationMotion.current, 40.0f);
        EXPECT_LE(camera->radiusMotion.current, 20.0f) << "80 + [-70, -60]";
    }
    EXPECT_TRUE(wrapped) << "passed +180 and came round at -180";
    EXPECT_FLOAT_EQ(camera->elevationMotion.current, 40.0f);
    // The view looks from the orbit at its pivot, with the camera's own lens and planes.
    SQorCameraView view;
    camera->ApplyView(0.0f, 1.0f, 0.0f, &view);
    CVector3 forward;
    QuatRotateVector(&forward, CVector3{0.0f, 0.0f, 1.0f}, view.rotation);
    const CVector3 toPivot = camera->orbitPivot - view.position;
    EXPECT_NEAR(Dot(forward, toPivot * (1.0f / Length(toPivot))), 1.0f, 1e-4f);
    // The configured 50 degrees are vertical and the view holds the horizontal angle at 16:9, in
    // radians: tan 25 is 0.466, times 16/9 is 0.829, whose arctangent doubled is about 79.3
    // degrees.
    EXPECT_NEAR(view.fieldOfView, 2.0f * std::atan(std::tan(25.0f * kCameraRadians) * 16.0f / 9.0f), 1e-5f);
    EXPECT_EQ(view.nearPlane, 0.25f);
    EXPECT_EQ(view.farPlane, 900.0f);
    EXPECT_EQ(view.applied, 1u);
    Set("RotCamYawGP", 0.0f);
    Set("RotCamPitchGP", 0.0f);
    Set("MoveCamZoomOut", 0.0f);
}

TEST_F(GameCameraTest, AFixedPoseHoldsWhileNothingIsFollowed)
{
    auto camera = Camera(R"({"fov": 40})");
    camera->target = kPhNullHandle;
    camera->flags |= SQorCamera::kFixedPose;
    camera->orbitPosition = {1.0f, 2.0f, 3.0f};
    // This is a quarter turn about y, as 0.7071 is the sine and cosine of half of 90 degrees.
    camera->orbitRotation = {0.0f, 0.70710677f, 0.0f, 0.70710677f};
    SQorCameraView view;
    // The same view is passed three times, so its applied count must reach 3 while the pose stays
    // exactly equal, without drift.
    for (int i = 0; i < 3; ++i)
        camera->ApplyView(kCameraStep, 1.0f, 0.0f, &view);
    EXPECT_EQ(view.position.y, 2.0f);
    EXPECT_EQ(view.rotation.y, 0.70710677f);
    EXPECT_EQ(view.applied, 3u);
}
} // namespace
} // namespace NZyrQorTest
