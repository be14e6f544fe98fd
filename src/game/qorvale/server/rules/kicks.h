// The kick a loose object gets when a moving body runs into it. Settings come from the object's asset under
// "assets|<name>|kick|..." with "assets|default|kick|..." as their defaults: the kick is "enabled", starts at a
// closing speed of "threshold[0]" and is full at "threshold[1]"; the object's new velocity is the weight W times
// "out" along the line between the bodies, "up" against gravity and "fwd" along the kicker's horizontal motion.
#pragma once

namespace NZyrEngine
{
class CQorServer;
struct CPhBody;

// Kicks the object named asset (its body kicked) by the body kicking; told with SQorEntityKick.
void KickLooseObject(CQorServer* server, const char* asset, CPhBody* kicked, CPhBody* kicking);
} // namespace NZyrEngine
