// The binding that holds a vacant slot of a state group's table. Alone in this file: where code that calls bindings
// sees a final class of them, the compiler guesses each call to be that class's own and tests for it every time.
#include "engine/soundengine/core/group_listener.h"

#include <new>

namespace NZyrEngine
{
namespace
{
class CVacantStateBinding final : public CAuStateBinding
{
public:
    bool StateValue(u32, u32, f32*) const override { return false; }
    u32 StateValues(u32, f32*) const override { return 0; }
    bool IncrementActivity() override { return false; }
    void DecrementActivity() override {}
    void NotifyParamsChanged() override {}
};
static_assert(sizeof(CVacantStateBinding) == sizeof(CAuStateBinding));
static_assert(alignof(CVacantStateBinding) == alignof(CAuStateBinding));
} // namespace

CAuStateBinding& AuVacantStateBinding(void* storage) { return *new (storage) CVacantStateBinding; }
} // namespace NZyrEngine
