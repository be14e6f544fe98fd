/*
 * Holds the pointer through which the core reaches the lower engine's entry points, and that
 * engine's pool id.
 */
#include "engine/soundengine/core/lower_engine.h"

namespace NZyrEngine
{
namespace
{
const SAuLowerEngineTable* g_lowerEngine = nullptr;
} // namespace

AuPoolId g_auLowerEnginePool = kAuNoPool;

void AuInstallLowerEngine(const SAuLowerEngineTable* table) { g_lowerEngine = table; }
const SAuLowerEngineTable* AuLowerEngine() { return g_lowerEngine; }
} // namespace NZyrEngine
