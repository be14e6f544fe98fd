// The collision rows that throw things about: the ball bouncing on a platform (once a sub-step, by the "ball"
// object's bounce settings), a bouncer throwing what touches it, and a player struck by a compound (an enemy's
// thrown one is a hazard, anything else a compound impact).
//
// A bouncer's settings live in objects.json under the object data its asset names in common_config.json
// ("assets|<asset>|object_data"), then "|player", "|ball", "|bomb", "|projectile" or "|object" by what touched it
// (the last when the first has no entry): its bounce settings, "entity_pct" (the share of the bounce the touching
// body keeps; 0 when absent, so an entry gives it), "bouncer_pct" (the share of
// the reaction the bouncer takes, told with an SQorPlayRipple of "ripple") and "delay" (s): the pair is not
// bounced again until the delay has passed or the two have parted.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorCollisionRules;
class CQorServer;
struct CPhBody;
struct SQorCollisionEvent;

// The rows; each answers 0 except OnPlayerNpcCompound, which answers what the compound impact does.
int OnBallPlatform(CQorCollisionRules* rules, SQorCollisionEvent* event);
int OnBouncer(CQorCollisionRules* rules, SQorCollisionEvent* event);
int OnPlayerNpcCompound(CQorCollisionRules* rules, SQorCollisionEvent* event);
// The bump of a rampage hit: the part p of the closing velocity (velocityB - velocityA) along direction, raised to
// "min_bounce_speed", is given to body a (mode 1), taken from body b (mode 0) or shared by mass (mode 2), each side
// weighted between its "bounce_scale" pair (a player's own "nav|bounce" pair) by its speed; nothing when the
// bodies are parting. The length of p.
f32 ApplyRampageBounce(CQorServer* server, const CVector3& velocityA, const CVector3& velocityB, CPhBody* a,
                       CPhBody* b, const CVector3& direction, u32 mode, u32 slotA, u32 slotB);
} // namespace NZyrEngine
