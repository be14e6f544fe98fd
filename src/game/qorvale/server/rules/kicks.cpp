// Kicks of loose objects (see kicks.h).
#include "game/qorvale/server/rules/kicks.h"

#include "containers/fixed_string.h"
#include "game/qorvale/server/qor_server.h"
#include "json/json.h"
#include "physics/ph_body.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Sets a loose object's velocity when a body runs into it and reports the result as an event. The
// speed at which the two bodies close decides whether there is a kick and gives a weight from 0 to
// 1, which scales three direction terms read from the settings. Both bodies must be live, and
// their previous velocities must still be the ones from before the contact.
constexpr f32 kTiny = 1.1920929e-7f;

CVector3 NormalOrZero(const CVector3& v)
{
    // Lengths up to kTiny give the zero vector, which avoids dividing by zero; bodies with
    // coincident centres thus get no outward term.
    const f32 length = Length(v);
    return length > kTiny ? v * (1.0f / length) : CVector3{0.0f, 0.0f, 0.0f};
}

// The object's kick setting, with the default object's as its default.
f32 KickReal(const CJson& config, const char* asset, const char* key)
{
    char path[512];
    FormatString512(path, "assets|default|kick|%s", key);
    const f32 fallback = config.GetFloat(path, 0.0f);
    FormatString512(path, "assets|%s|kick|%s", asset, key);
    return config.GetFloat(path, fallback);
}
} // namespace

void KickLooseObject(CQorServer* server, const char* asset, CPhBody* kicked, CPhBody* kicking)
{
    if (server == nullptr || kicked == nullptr || kicking == nullptr)
        return;
    const CJson& config = server->commonConfig;
    const char* name = asset != nullptr ? asset : "";
    char path[512];
    FormatString512(path, "assets|%s|kick|enabled", name);
    if (config.GetBool(path, config.GetBool("assets|default|kick|enabled", 0)) == 0)
        return;
    const CVector3 out = NormalOrZero(kicked->centre - kicking->centre);
    // Positive while the kicker gains on the object along the line from kicker to object.
    const f32 closing = Dot(kicking->previousLinearVelocity - kicked->previousLinearVelocity, out);
    const f32 low = KickReal(config, name, "threshold[0]");
    // Written as a negation so that a NaN speed is rejected too.
    if (!(closing >= low))
        return;
    const f32 high = KickReal(config, name, "threshold[1]");
    const f32 forward = KickReal(config, name, "fwd");
    const f32 up = KickReal(config, name, "up");
    const f32 outward = KickReal(config, name, "out");
    const CVector3 upAxis = server->GetUp();
    CVector3 horizontal = kicking->previousLinearVelocity;
    if (Dot(upAxis, upAxis) >= kTiny)
        horizontal = horizontal - upAxis * Dot(horizontal, upAxis);
    horizontal = NormalOrZero(horizontal);
    // Equal thresholds make the kick all or nothing.
    const f32 span = high - low;
    // With thresholds 2 and 6, a closing speed of 3 gives (3 - 2) / 4 = 0.25.
    const f32 weight = span != 0.0f ? std::clamp((closing - low) / span, 0.0f, 1.0f) : (closing > low ? 1.0f : 0.0f);
    const CVector3 velocity = (out * outward + upAxis * up + horizontal * forward) * weight;
    // Adding the difference replaces the object's velocity instead of building on it.
    kicked->AddLinearVelocity(velocity - kicked->linearVelocity, false);

    u8 message[28] = {};
    const u64 kicker = kicking->ownerWord;
    const u64 object = kicked->ownerWord;
    std::memcpy(message, &velocity, 12);
    std::memcpy(message + 12, &kicker, 8);
    std::memcpy(message + 20, &object, 8);
    server->SendEvent(ZYR_SYM("SQorEntityKick"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
}
} // namespace NZyrEngine
