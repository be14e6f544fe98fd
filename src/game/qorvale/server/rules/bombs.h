// Bombs striking things. A bomb's category is "actor|bomb|<kind>"; for each kind and target the powers file names a
// behaviour under "<kind>|impact|<target>": "attach", "bounce", "damage", "detonate" or the combinations
// "attachdamage", "bouncedamage" and "detonatedamage" (anything else does nothing). Attaching fixes the bomb onto
// what it hit (once: an attached bomb does not attach again) and is told with SQorEntityAttach; bouncing uses the
// "<kind>|bounce|..." settings; detonating ends the bomb at its next update (and bounces it off a platform);
// damaging applies the "<kind>|impact|damage|<category>" table to the target. Events whose bomb has no kind, or
// whose contact or bodies have gone, are skipped.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CQorCollisionRules;
struct SQorCollisionEvent;
struct SQorEntity;

// Target kinds of ApplyBombImpact.
enum class EQorBombTarget : u32
{
    Player = 0,
    Object = 1,
    Breakable = 2,
    Platform = 3,
};

// The collision rows of a bomb (the event's A) striking a player, a loose object, a breakable, a platform and
// another bomb; each answers 0.
int OnBombPlayer(CQorCollisionRules* rules, SQorCollisionEvent* event);
int OnBombNpc(CQorCollisionRules* rules, SQorCollisionEvent* event);
int OnBombBreakable(CQorCollisionRules* rules, SQorCollisionEvent* event);
int OnBombPlatform(CQorCollisionRules* rules, SQorCollisionEvent* event);
int OnBombBomb(CQorCollisionRules* rules, SQorCollisionEvent* event);
// Carries out behaviour of the bomb kind on the event's B.
void ApplyBombImpact(CQorCollisionRules* rules, SQorCollisionEvent* event, CSymbol64 kind, CSymbol64 behaviour,
                     EQorBombTarget target);
// Sets a bomb off: its timed end pending with no time left, so the next entity update removes (and detonates) it.
void QorArmBomb(SQorEntity* bomb);
// The kind text of a bomb's category (after "actor|bomb|"); null when the category has no kind.
const char* QorBombKind(const char* category);
} // namespace NZyrEngine
