/*
 * Compares a device's fresh values with those last sent and dispatches a record per moved control;
 * without a registry the cache and the returned count still advance.
 */
#include "input/input_report.h"

#include "engine/input_change_registry.h"

#include <cmath>

namespace NZyrEngine
{
u32 ReportInputChanges(i32 code, u64 deviceIndex, const f32* values, f32* cache, u32 count)
{
    const CInputChangeRegistry* registry = GetInputChangeRegistry();
    u32 sent = 0;
    for (u32 control = 0; control < count; ++control)
    {
        // The negated test also skips NaN, which thus never enters the cache. Small drifts add up
        // against the last sent value until they pass the threshold.
        if (!(std::fabs(values[control] - cache[control]) > kInputChangeThreshold))
            continue;
        cache[control] = values[control];
        ++sent;
        if (registry != nullptr)
            registry->Dispatch(SInputChange{code, values[control], deviceIndex, control, nullptr});
    }
    return sent;
}
} // namespace NZyrEngine
