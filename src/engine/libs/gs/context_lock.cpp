#include "gs/context_lock.h"

namespace NZyrEngine
{
std::mutex& GetGsContextLock()
{
    static std::mutex lock;
    return lock;
}
} // namespace NZyrEngine
