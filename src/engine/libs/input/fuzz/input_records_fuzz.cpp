// Fuzz target for the raw pad records: the first byte picks the family (XInput, DualShock with its touch pad,
// DirectInput, hand controllers), the rest fills the record byte by byte. Every record converts into finite
// values in range, and a second report of the same values sends nothing.
#include "containers/testing/fuzz_error_db.h"
#include "input/input_report.h"
#include "input/pad_records.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace NZyrEngine;

namespace
{
template <typename TRecord> TRecord Fill(const std::uint8_t* data, std::size_t size)
{
    TRecord record;
    std::memset(&record, 0, sizeof(record));
    std::memcpy(&record, data, size < sizeof(record) ? size : sizeof(record));
    return record;
}

// Sticks at 0-7 and 8-15: axes in [-1, 1], angle in [0, 2 pi), magnitude in [0, sqrt 2], directions >= 0.
void CheckGamepad(const f32 (&v)[kGamepadControlCount])
{
    for (u32 stick = 0; stick < 16; stick += 8)
    {
        FuzzCheck(v[stick] >= -1.0f && v[stick] <= 1.0f && v[stick + 1] >= -1.0f && v[stick + 1] <= 1.0f);
        FuzzCheck(v[stick + 2] >= 0.0f && v[stick + 2] < 6.2832f);
        FuzzCheck(v[stick + 3] >= 0.0f && v[stick + 3] <= 1.4143f);
        for (u32 i = 4; i < 8; ++i)
            FuzzCheck(v[stick + i] >= 0.0f && v[stick + i] <= 1.0f);
    }
    for (u32 i = 16; i < kGamepadControlCount; ++i)
        FuzzCheck(v[i] >= 0.0f && v[i] <= 1.0f);
}

// Reports values against a zero cache: one change per value above the threshold, none the second time.
template <u32 N> void CheckReports(const f32 (&values)[N])
{
    f32 cache[N] = {};
    u32 moved = 0;
    for (f32 v : values)
    {
        FuzzCheck(std::isfinite(v));
        moved += std::fabs(v) > kInputChangeThreshold ? 1u : 0u;
    }
    FuzzCheck(ReportInputChanges(0, 0, values, cache, N) == moved);
    FuzzCheck(ReportInputChanges(0, 0, values, cache, N) == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t family = data[0] % 4;
    ++data;
    --size;
    if (family == 0)
    {
        f32 v[kGamepadControlCount];
        ConvertXInputRecord(Fill<SXInputRecord>(data, size), v);
        CheckGamepad(v);
        CheckReports(v);
    }
    else if (family == 1)
    {
        const SDualShockRecord record = Fill<SDualShockRecord>(data, size);
        f32 v[kGamepadControlCount];
        ConvertDualShockRecord(record, v);
        CheckGamepad(v);
        CheckReports(v);
        // The resolution and the previous positions come after the record.
        const SDualShockRecord extra = Fill<SDualShockRecord>(size > sizeof(record) ? data + sizeof(record) : data,
                                                              size > sizeof(record) ? size - sizeof(record) : 0);
        const u32 resolution = extra.buttons;
        const f32 previous[4] = {static_cast<f32>(extra.leftX), static_cast<f32>(extra.leftY),
                                 static_cast<f32>(extra.rightX), static_cast<f32>(extra.rightY)};
        f32 touch[kTouchPadControlCount];
        ConvertDualShockTouch(record, resolution, previous, touch);
        for (u32 k = 0; k < kTouchPadTouchCount; ++k)
        {
            const f32 pressure = touch[k * kTouchPadControlsPerTouch + 5];
            FuzzCheck(pressure == 0.0f || pressure == 1.0f);
            FuzzCheck((pressure == 1.0f) == (touch[k * kTouchPadControlsPerTouch] > 0.0f));
        }
        CheckReports(touch);
    }
    else if (family == 2)
    {
        f32 v[kGamepadControlCount];
        ConvertDirectInputRecord(Fill<SDirectInputRecord>(data, size), v);
        CheckGamepad(v);
        CheckReports(v);
    }
    else
    {
        f32 v[kMotionControllerControlCount];
        ConvertHandControllerRecord(Fill<SHandControllerRecord>(data, size), v);
        for (f32 value : v)
            FuzzCheck(value >= -1.0f && value <= 1.0f);
        CheckReports(v);
    }
    return 0;
}
