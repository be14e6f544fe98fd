/*
 * Keeps each screen viewport's placement and size scale in one file-wide table, which callers
 * write and read back through a bounds-checked lookup. A new scale is stored first and then passed
 * to the graphics link if there is one, while a placement goes no further than the table. The
 * reset restores the table and clears the fades, but sends no scale to the link.
 */
#include "game/qorvale/script_viewports.h"

#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "gs/render_settings.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
struct SViewportRecord
{
    f32 placement[4] = {};
    f32 scale[2] = {1.0f, 1.0f};
};

SViewportRecord g_viewports[kQorScreenViewports];

SViewportRecord* RecordOf(i64 viewport)
{
    // The u32 count widens to i64, so the comparison stays signed: -1 and 4 both give null.
    return viewport >= 0 && viewport < kQorScreenViewports ? &g_viewports[viewport] : nullptr;
}
} // namespace

void SetViewportPlacement(i64 viewport, const f32 (&placement)[4])
{
    if (SViewportRecord* record = RecordOf(viewport))
        std::copy(placement, placement + 4, record->placement);
}

void GetViewportPlacement(i64 viewport, f32 (&placement)[4])
{
    const SViewportRecord* record = RecordOf(viewport);
    for (u32 i = 0; i < 4; ++i)
        placement[i] = record != nullptr ? record->placement[i] : 0.0f;
}

void SetViewportSizeScale(i64 viewport, f32 x, f32 y)
{
    SViewportRecord* record = RecordOf(viewport);
    if (record == nullptr)
        return;
    record->scale[0] = x;
    record->scale[1] = y;
    // Without a link the scale still stays in the record.
    if (CQorGraphicsLink* graphics = CQorvale::GetLinks().graphics)
        graphics->SetViewportScale(static_cast<u32>(viewport), x, y);
}

void GetViewportSizeScale(i64 viewport, f32 (&scale)[2])
{
    const SViewportRecord* record = RecordOf(viewport);
    scale[0] = record != nullptr ? record->scale[0] : 0.0f;
    scale[1] = record != nullptr ? record->scale[1] : 0.0f;
}

void ResetViewportRecords()
{
    for (SViewportRecord& record : g_viewports)
        record = SViewportRecord();
    for (u32 viewport = 0; viewport < kQorScreenViewports; ++viewport)
        SetViewportFade(viewport, 0.0f);
}
} // namespace NZyrEngine
