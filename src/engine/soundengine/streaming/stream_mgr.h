#pragma once

#include "base/types.h"
#include "engine/soundengine/core/memory_mgr.h"

namespace NZyrEngine
{
// The stream manager's singleton, as far as start-up needs it: the sound engine refuses to start without one.
// Until the streaming side is built this stand-in holds only its own pool.
class CAuStreamMgr
{
public:
    // Creates the singleton with its pool; null when the memory manager isn't initialised, the singleton exists
    // already, or memory runs out.
    static CAuStreamMgr* Create();
    // Destroys the singleton and its pool.
    void Destroy();
    // The singleton, or null.
    static CAuStreamMgr* Instance();
    AuPoolId Pool() const { return m_pool; }

private:
    AuPoolId m_pool = kAuNoPool;
};
} // namespace NZyrEngine
