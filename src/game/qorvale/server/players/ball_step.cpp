// The ball's step.
#include "game/qorvale/server/players/ball_step.h"

#include "containers/fixed_string.h"
#include "containers/text.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/players/mechanics_math.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr u64 kBallCarryable = 1ull << 19;
constexpr u32 kEmptyTouch = 0x88;

// The fallback is returned as given, not normalised, so a zero vector can be passed to mean no
// direction.
CVector3 NormalOr(const CVector3& v, const CVector3& fallback)
{
    const f32 length = Length(v);
    return length > 1.1920929e-7f ? v * (1.0f / length) : fallback;
}

// The two ends may come in either order, and equal ends give a fixed value.
f32 Between(f32 a, f32 b)
{
    return a + (b - a) * RandomFloat(1.0f);
}

struct SBallLaunch
{
    CVector3 position = {0.0f, 0.0f, 0.0f};
    CVector3 direction = {0.0f, 0.0f, 1.0f};
    CVector3 velocity = {0.0f, 0.0f, 0.0f};
    CVector3 spin = {0.0f, 0.0f, 0.0f};
};

// A random entry of the platform's spawn list, or the level's centre at rest when it has none; the respawn delay of
// the game type follows a listed spawn.
SBallLaunch PickLaunch(CQorServer& server, IQorGameData& data, const char* gameType)
{
    SBallLaunch launch;
    char list[512];
    FormatString512(list, "platforms|#%llu|ballspawn", static_cast<unsigned long long>(server.match.platform.Value()));
    const i64 count = data.GetLength(list);
    // Returning here leaves the respawn delay untouched. StepBall spawns only while it is 0, so a
    // ball from an empty list goes into play at once.
    if (count <= 0)
        return launch;
    // The cap keeps the conversion to i32 from overflowing.
    const u64 u = static_cast<u64>(RandomInt(0, static_cast<i32>(count > 0x7FFFFFFF ? 0x7FFFFFFF : count)));
    char path[512];
    // A missing or non-finite entry reads as 0, so an incomplete spawn still gives usable numbers.
    const auto real = [&](const char* key, u32 index)
    {
        FormatString512(path, "%s[%llu]|%s[%u]", list, static_cast<unsigned long long>(u), key, index);
        f64 value = 0.0;
        return data.GetReal(path, &value) && std::isfinite(value) ? static_cast<f32>(value) : 0.0f;
    };
    launch.position = {real("position", 0), real("position", 1), real("position", 2)};
    const CVector3 up = server.GetUp();
    const CVector3 d = NormalOr({real("direction", 0), real("direction", 1), real("direction", 2)}, {0, 0, 1});
    const f32 speed = Between(real("speed", 0), real("speed", 1));
    const f32 spin = Between(real("spin", 0), real("spin", 1));
    const f32 ax = Between(real("angle_x", 0), real("angle_x", 1)) * kMechanicsRadiansPerDegree;
    const f32 ay = Between(real("angle_y", 0), real("angle_y", 1)) * kMechanicsRadiansPerDegree;
    // When the direction runs along up, the cross product vanishes and the x axis stands in as the
    // side.
    const CVector3 a = NormalOr(Cross(up, d), {1, 0, 0});
    launch.direction = d;
    // The first angle swings the direction toward the side axis, the second tilts it toward
    // Cross(d, a). With up on y, direction on z, angles 0 and 30 degrees and speed 10, the
    // velocity is (0, 5, 8.66).
    launch.velocity = ((d * std::cos(ax) + a * std::sin(ax)) * std::cos(ay) + Cross(d, a) * std::sin(ay)) * speed;
    // The axis lies across up and the velocity, so a positive spin rolls the ball forward; a
    // launch straight along up gets none.
    launch.spin = NormalOr(Cross(up, launch.velocity), {0, 0, 0}) * spin;
    FormatString512(path, "game_type|%s|spawn_delay", gameType);
    server.ballRespawnDelay = server.commonConfig.GetFloat(path, 0.0f);
    return launch;
}

void SpawnBall(CQorServer& server, const char* gameType)
{
    IQorGameData* data = GetQorGameData();
    if (data == nullptr)
        return;
    const SBallLaunch launch = PickLaunch(server, *data, gameType);
    char path[512];
    FormatString512(path, "game_type|%s|ball", gameType);
    const CSymbol64 asset(CSymbol64::HashString(server.commonConfig.GetString(path, "")));
    const u64 id = GetServerHooks().createEntityLocal(&server, "The Ball", asset, "actor|npc|ball", launch.position,
                                                      {0.0f, 0.0f, 0.0f, 1.0f});
    SQorEntity* ball = id != ~0ull ? server.FindEntity(id) : nullptr;
    // On failure ballId is not replaced, so StepBall tries again in a later step, once the respawn
    // delay is 0.
    if (ball == nullptr)
        return;
    server.ballId = id;
    ball->flags |= kBallCarryable;
    FormatString512(path, "game_type|%s|height_query", gameType);
    ball->groundProbeLength = server.commonConfig.GetFloat(path, 0.0f);
    if (CPhBody* body = PhGetBody(ball->GetRootBodyHandle()))
    {
        body->AddLinearVelocity(launch.velocity, true);
        body->AddAngularVelocity(launch.spin);
    }
    // A delayed ball already exists but its bodies stay out of the world; StepBall puts them back
    // and sends the activation event when the delay runs out.
    server.ballWaiting = server.ballRespawnDelay > 0.0f;
    if (server.ballWaiting)
        ball->RemoveBodiesFromWorld();
    else
        server.SendEvent(ZYR_SYM("SQorBallActivate"), nullptr, 0, nullptr, 0, kQorMatchGroup);
}
} // namespace

// The four limits are start age, start speed, end age and end speed. For {2, 10, 6, 30} an age of
// 3 gives 10 + 20 * 1 / 4 = 15. The division is reached only with the end age above the start age,
// so it cannot be by zero.
f32 BallSpeedLimit(f32 age, const f32 limits[4])
{
    if (age <= limits[0])
        return limits[1];
    if (age >= limits[2])
        return limits[3];
    return limits[1] + (limits[3] - limits[1]) * (age - limits[0]) / (limits[2] - limits[0]);
}

void StepBall(CQorServer& server, f32 dt)
{
    char gameType[32];
    FormatString(gameType, sizeof(gameType), "%016llx", static_cast<unsigned long long>(server.match.gameType.Value()));
    CountDownTimer(&server.ballRespawnDelay, dt);
    // An id whose entity is gone counts as no ball, which leads to a new spawn below once the
    // delay is 0.
    SQorEntity* ball = server.ballId != ~0ull ? server.FindEntity(server.ballId) : nullptr;
    if (server.ballRespawnDelay == 0.0f)
    {
        if (ball != nullptr)
        {
            if (server.ballWaiting)
            {
                server.ballWaiting = false;
                ball->AddBodiesToWorld();
                server.SendEvent(ZYR_SYM("SQorBallActivate"), nullptr, 0, nullptr, 0, kQorMatchGroup);
            }
        }
        else
        {
            SpawnBall(server, gameType);
            ball = server.ballId != ~0ull ? server.FindEntity(server.ballId) : nullptr;
        }
    }
    if (CPhBody* body = ball != nullptr ? PhGetBody(ball->GetRootBodyHandle()) : nullptr)
    {
        f32 limits[4];
        char path[512];
        for (u32 i = 0; i < 4; ++i)
        {
            FormatString512(path, "game_type|%s|max_speed[%u]", gameType, i);
            // Absent settings become infinity; if all four are absent the limit is infinite and
            // the ball is never slowed.
            limits[i] = server.commonConfig.GetFloat(path, std::numeric_limits<f32>::infinity());
        }
        const f32 age = static_cast<f32>(ClockDelta(ball->createdTime, server.clockMicros)) * 1.0e-6f;
        const f32 limit = BallSpeedLimit(age, limits);
        body->UpdateLinearVelocity();
        const f32 speed = Length(body->linearVelocity);
        // Adds the difference that scales the velocity down to the limit: at speed 20 and limit 15
        // it adds -0.25 of the velocity. A negative limit switches the cap off, and a limit of 0
        // stops the ball.
        if (speed > limit && limit >= 0.0f)
            body->AddLinearVelocity(body->linearVelocity * (limit / speed - 1.0f), false);
    }
    // The recent touches still running move to the front in order; the others empty.
    SQorBallSlot kept[4];
    u32 count = 0;
    for (SQorBallSlot& touch : server.ballSlots)
    {
        f32 left;
        // The touch's remaining time is an f32 at byte 12 of its raw bytes, so it is copied out,
        // counted down and copied back before the slot is kept.
        std::memcpy(&left, touch.bytes + 12, 4);
        CountDownTimer(&left, dt);
        std::memcpy(touch.bytes + 12, &left, 4);
        if (touch.word != kEmptyTouch && left > 0.0f)
            kept[count++] = touch;
    }
    for (u32 i = 0; i < 4; ++i)
        server.ballSlots[i] = i < count ? kept[i] : SQorBallSlot();
    if (server.ballTimer > 0.0f)
    {
        CountDownTimer(&server.ballTimer, dt);
        // Reached only in the step in which the timer runs out, since the outer test needs it
        // above 0; later steps leave the entry alone.
        if (server.ballTimer == 0.0f)
            server.ballPlayers[0] = -1;
    }
}
} // namespace NZyrEngine
