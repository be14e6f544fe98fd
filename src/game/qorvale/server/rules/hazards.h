// The hazard of an enemy's thrown object striking a player. The object counts as an enemy's when its owner slot is
// another player of another alliance (a compound holding a power never does when thrown as a compound). A player
// whose shield is up (unless "thrown_breaks_shield"), or who is charging in rampage or spawning, shrugs it off and
// is credited instead; otherwise the shield ends, the player takes the "thrown_object|..." damage from the owner,
// and SQorHazard is sent. Then a thrown compound breaks (mode 1) or a loose object bounces back along the line
// between the two (mode 2).
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorCollisionEvent;

// The event's A is the struck player's form, B the object; mode 1 compound, 2 loose object.
void ApplyThrownHazard(CQorServer* server, SQorCollisionEvent* event, u32 mode);
} // namespace NZyrEngine
