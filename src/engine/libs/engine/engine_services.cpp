#include "engine/engine_services.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CEngineSoundPlayer)
} // namespace NZyrEngine
