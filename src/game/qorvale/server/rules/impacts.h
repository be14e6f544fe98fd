// Things striking compounds, shots striking the ball, actors and the level, and objects striking the ball.
//
// A compound takes damage by what struck it, each kind with a speed threshold in common_config.json
// ("compounddamage|<type>|<kind>|minspeed", the type from "assets|<asset>|compound|damage|type"): a shot (its trib
// count, only from a weapon with "break_objects"), a rampaging, spawning, thrown or charging player (its
// "compounds|damage"), a platform or a loose object (1; a loose object only when a player threw it or owns the
// compound). An impact below its threshold, or a shot of a weapon that cannot break objects, lets the dispatch go on
// (answers 1). A shot's weapon then says what becomes of it ("onhit|<target>": "none", "destroy", "bounce" or
// "stop"; a single trib is first released as a loose trib), told with SQorTribImpact (kind 1 a compound, 2
// anything else). Stale contacts and missing bodies skip the event.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorCollisionRules;
struct SQorCollisionEvent;

// A striking, B the compound; 0, or 1 below the threshold.
int OnCompoundImpact(CQorCollisionRules* rules, SQorCollisionEvent* event);
// A compound on a platform: the compound impact with the platform as the striker.
int OnNpcCompoundPlatform(CQorCollisionRules* rules, SQorCollisionEvent* event);
// Two compounds; neither is hurt while either is carried or carries.
int OnCompoundPair(CQorCollisionRules* rules, SQorCollisionEvent* event);
// The ball (A) struck by a loose or compound object.
int OnBallObject(CQorCollisionRules* rules, SQorCollisionEvent* event);
// A shot (A) striking the ball, and any other actor or the level.
int OnProjectileBall(CQorCollisionRules* rules, SQorCollisionEvent* event);
int OnProjectileImpact(CQorCollisionRules* rules, SQorCollisionEvent* event);
// The on-hit behaviour of the shot (the event's A for index 0, B for 1) against target ("breakable", "other",
// "player", "shield").
void ApplyOnHit(CQorCollisionRules* rules, SQorCollisionEvent* event, const char* target, u32 index);
} // namespace NZyrEngine
