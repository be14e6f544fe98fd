/*
 * Steps the credits' orbiting camera together with the scene's entities and physics. Setup reads
 * the screen's values once and creates m_camera; without them it stays null, and Step and Sync do
 * nothing. Each Step advances the random motions, turns their current values into a pose with
 * MakeCreditsViewerPose and publishes the address of m_pose before the entities and physics run.
 * Sync then derives m_view from the same camera.
 */
#include "game/qorvale/frontend/credits_scene.h"

#include "game/qorvale/config_values.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "game/qorvale/frontend/screen_values.h"
#include "json/json.h"

namespace NZyrEngine
{
namespace
{
constexpr const char* kScreen = "credits";
constexpr f32 kDegrees = 3.14159265f / 180.0f;
// The animations' move profile: accelerate, cruise, decelerate.
constexpr i32 kOrbitMotionProfile = CRandomMotion::kTrapezoid;

f32 Read(const CJson* values, const char* path)
{
    // Scripts write whole numbers as integers.
    return ReadJsonNumber(values, path, 0.0f);
}

// Takes a two-element array as minimum and maximum: anim_velocity is read from anim_velocity[0]
// and anim_velocity[1].
SFloatRange ReadRange(const CJson* values, const char* name)
{
    const std::string base(name);
    return {Read(values, (base + "[0]").c_str()), Read(values, (base + "[1]").c_str())};
}
} // namespace

// The rotation is finished first because the position is derived from it. With focus (0, 0, 0),
// distance 10 and both angles 0, forward stays (0, 0, 1) and the position is (0, 0, -10).
void MakeCreditsViewerPose(const CVector3& focus, f32 distance, f32 yawDegrees, f32 pitchDegrees, CVector3* position,
                           CVector4* rotation)
{
    CVector4 yaw;
    CVector4 pitch;
    (void)QuatFromAxisAngle(&yaw, yawDegrees * kDegrees, {0.0f, 1.0f, 0.0f});
    (void)QuatFromAxisAngle(&pitch, pitchDegrees * kDegrees, {1.0f, 0.0f, 0.0f});
    (void)QuatMultiply(rotation, yaw, pitch);
    CVector3 forward;
    (void)QuatRotateVector(&forward, {0.0f, 0.0f, 1.0f}, *rotation);
    *position = focus - forward * distance;
}

CQorCreditsScene::CQorCreditsScene(CQorvale* engine, CQorScreenValues* screens, const CJson& clientConfig)
    : SQorEnvironment(engine, 1, CSymbol64(CSymbol64::HashString("qor_credits")), ~0u, nullptr), m_screens(screens)
{
    flags |= kQorEnvCredits;
    Setup(clientConfig);
}

CQorCreditsScene::~CQorCreditsScene()
{
    // The published pointer refers to a member and would dangle after destruction. The comparison
    // leaves a pose published by another scene in place.
    if (GetCreditsCameraPose() == &m_pose)
        SetCreditsCameraPose(nullptr);
}

void CQorCreditsScene::Setup(const CJson& clientConfig)
{
    const CJson* values = m_screens != nullptr ? m_screens->Find(kScreen) : nullptr;
    if (values == nullptr)
        return;
    (void)StartStagePhysics(this, Read(values, "gravity"));

    m_camera = std::make_unique<SQorCamera>(nullptr, 0, clientConfig);
    // The scene places the viewer camera itself: the camera holds the pose and draws no input.
    m_camera->flags = SQorCamera::kFreeCamera | SQorCamera::kFrozen;
    m_focus = {Read(values, "cam_focus[0]"), Read(values, "cam_focus[1]"), Read(values, "cam_focus[2]")};
    const f32 distance = Read(values, "cam_distance");
    const f32 yaw = Read(values, "cam_orient");
    const f32 pitch = Read(values, "cam_pitch");
    // Uses the same three values the motions start from, so the first Step carries on from this
    // pose.
    MakeCreditsViewerPose(m_focus, distance, yaw, pitch, &m_camera->freePosition, &m_camera->freeRotation);
    viewPosition[0] = m_focus;
    viewDirection[0] = {0.0f, 0.0f, 1.0f};

    const SFloatRange speeds = ReadRange(values, "anim_velocity");
    const SFloatRange accels = ReadRange(values, "anim_acceleration");
    const SFloatRange still = {0.0f, 0.0f};
    // Pairs each motion with its start and range: anim_orbitr bounds the distance, anim_polarr the
    // yaw and anim_azimtr the pitch. Speeds and accelerations are shared by all three.
    const struct
    {
        CRandomMotion* motion;
        f32 start;
        const char* range;
    } motions[] = {{&m_camera->radiusMotion, distance, "anim_orbitr"},
                   {&m_camera->azimuthMotion, yaw, "anim_polarr"},
                   {&m_camera->elevationMotion, pitch, "anim_azimtr"}};
    for (const auto& m : motions)
    {
        const SFloatRange range = ReadRange(values, m.range);
        m.motion->Init(m.start, range, still, range, speeds, accels, kOrbitMotionProfile, 0);
    }
}

// A motion advances only when its maximum speed is strictly above its minimum, so anim_velocity of
// [0, 0] holds the opening pose. The entities, physics and post update still run then.
void CQorCreditsScene::Step(f32 seconds)
{
    if (m_camera == nullptr)
        return;
    // Animations without a speed range stand still at their start.
    for (CRandomMotion* motion : {&m_camera->radiusMotion, &m_camera->azimuthMotion, &m_camera->elevationMotion})
        if (motion->speedRange.max > motion->speedRange.min)
            motion->Update();
    MakeCreditsViewerPose(m_focus, m_camera->radiusMotion.current, m_camera->azimuthMotion.current,
                          m_camera->elevationMotion.current, &m_camera->freePosition, &m_camera->freeRotation);
    const CVector3& p = m_camera->freePosition;
    const CVector4& q = m_camera->freeRotation;
    const f32 position[3] = {p.x, p.y, p.z};
    const f32 rotation[4] = {q.x, q.y, q.z, q.w};
    m_pose = MakeCreditsCameraPose(position, rotation);
    // Published before UpdateEntities, so anything reading the pose during this step gets the new
    // one.
    SetCreditsCameraPose(&m_pose);
    UpdateEntities(seconds);
    AdvancePhysics(seconds);
    UpdateEntitiesPost(seconds);
}

void CQorCreditsScene::Sync(f32 seconds)
{
    // The two zeros go in where no input is to act, as the scene alone moves the camera.
    if (m_camera != nullptr)
        m_camera->ApplyView(seconds, 0.0f, 0.0f, &m_view);
}
} // namespace NZyrEngine
