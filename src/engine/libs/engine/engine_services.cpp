#include "engine/engine_services.h"

namespace NZyrEngine
{
} // namespace NZyrEngine
