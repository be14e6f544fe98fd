/*
 * Holds one borrowed pointer, null until a link is set; the latest call wins.
 */
#include "engine/vr_link.h"

namespace NZyrEngine
{
namespace
{
const SEngineVrLink* g_vrLink = nullptr;
} // namespace

const SEngineVrLink* GetEngineVrLink()
{
    return g_vrLink;
}

void SetEngineVrLink(const SEngineVrLink* link)
{
    g_vrLink = link;
}
} // namespace NZyrEngine
