// Configured bounces (see bounces.h).
#include "game/qorvale/server/rules/bounces.h"

#include "game/qorvale/server/qor_server.h"
#include "json/json.h"
#include "physics/ph_body.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
// Measures the approach and the slide on the body's previousLinearVelocity, builds the target from
// configured shares of them, and applies only the weighted difference from the present
// linearVelocity. It returns that difference, or zero when there is no server, no root body or too
// slow an approach, and then no event is sent either.
CVector3 BounceEntity(CQorServer* server, SQorEntity* entity, const CJson& config, CSymbol64 prefix,
                      const CVector3& point, const CVector3& normal)
{
    const CVector3 none = {0.0f, 0.0f, 0.0f};
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (server == nullptr || body == nullptr)
        return none;
    const CSymbol64 base = CSymbol64::Extend(prefix, "|bounce|");
    auto setting = [&](const char* name) { return config.GetCachedFloat(CSymbol64::Extend(base, name), 0.0f); };

    const CVector3 before = body->previousLinearVelocity;
    const CVector3 current = body->linearVelocity;
    // Positive when the body moves against the normal, which must have length 1: normal (0, 1, 0)
    // and velocity (3, -4, 0) give h = 4, and the tangent below becomes (3, 0, 0).
    const f32 h = -Dot(normal, before);
    const CVector3 tangent = before + normal * h;
    const f32 low = setting("threshold[0]");
    const f32 high = setting("threshold[1]");
    // Written as a negated test so that a NaN speed also ends here instead of reaching the body.
    if (!(h >= low))
        return none;
    const f32 slide = Length(tangent);
    // With almost no slide the tiny tangent is kept as it is, which avoids a division by zero and
    // leaves a minimum forward speed with next to no effect.
    const CVector3 direction = slide > 1.1920929e-7f ? tangent * (1.0f / slide) : tangent;
    const f32 f = slide * setting("fwd_pct");
    const f32 q = h * setting("nrm_pct");
    const f32 fwdLow = setting("fwd[0]");
    const f32 nrmLow = setting("nrm[0]");
    const f32 forward = f < fwdLow ? fwdLow : std::fmin(setting("fwd[1]"), f);
    const f32 normalSpeed = q < nrmLow ? nrmLow : std::fmin(setting("nrm[1]"), q);
    f32 weight = 0.0f;
    // The weight follows the held normal speed, not h: thresholds 2 and 6 with a normalSpeed of 5
    // give 0.75.
    if (high != low)
    {
        const f32 ratio = (normalSpeed - low) / (high - low);
        weight = std::isnan(ratio) ? 0.0f : std::clamp(ratio, 0.0f, 1.0f);
    }
    else
        weight = normalSpeed > low ? 1.0f : 0.0f;
    const CVector3 target = current * setting("cur_pct") + direction * forward + normal * normalSpeed +
                            server->GetUp() * setting("up");
    const CVector3 change = (target - current) * weight;
    body->AddLinearVelocity(change, false);

    // Packed without gaps: the id at 0, then point at 8, normal at 20 and change at 32, 44 bytes
    // in all.
    u8 message[44] = {};
    const u64 id = entity->id;
    std::memcpy(message, &id, 8);
    std::memcpy(message + 8, &point, 12);
    std::memcpy(message + 20, &normal, 12);
    std::memcpy(message + 32, &change, 12);
    server->SendEvent(ZYR_SYM("SQorEntityBounce"), message, sizeof(message), nullptr, 0, kQorMatchGroup);
    return change;
}
} // namespace NZyrEngine
