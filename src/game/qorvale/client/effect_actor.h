// Effect actors (effect_actor.cpp): short-lived client entities that only carry an event and its script.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CJson;
class CQorClient;

// Makes an effect actor at position and rotation and plays event on it from its event database: the player entity
// of slot's event configuration when that player exists, else the common configuration (useCommon) or the client
// configuration. "<event>|script_asset" of the database names a script the actor gets first. Category
// "actor|effect", name "EFFECT", a client id; the per-entity update condemns it unless kept. Its id, -1 when there
// is no database or the table is full.
u64 CreateEffectActor(CQorClient* client, const char* event, const CVector3& position, const CVector4& rotation,
                      bool useCommon, u64 slot);
} // namespace NZyrEngine
