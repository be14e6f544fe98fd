#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/environment_curves.h"
#include "engine/soundengine/core/game_parameter_manager.h"
#include "engine/soundengine/core/path_manager.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/core/position_repository.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/core/switch_manager.h"

namespace NZyrEngine
{
// The global managers that Init creates besides the object index, the registry and the transition list. Each has
// an Init that returns a result code and a Term. The later parts of the engine (banks, game syncs, playback) fill
// them in; here they keep what the core itself needs.

// Bank requests (banks/bank_manager.h).
class CAuBankManager;

// Modulator outputs and their subscribers (hierarchy/modulator_subscriptions.h).
class CAuModulatorSubscriptions;

extern CAuBankManager* g_auBankManager;
extern CAuModulatorSubscriptions* g_auModulatorSubscriptions;
} // namespace NZyrEngine
