// Fuzz target for the scene-set table file: any bytes are read into a table that already holds one set, shown and
// locked. A refused file must leave that table whole; an accepted one must be written back to the same bytes, and
// every set and viewport it names must answer within its limits.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/scene_set_table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    SQorSceneSetTableDesc kept;
    kept.sets = {{42, -1, true}};
    const std::vector<u8> keptBytes = WriteQorSceneSetTable(kept);
    CQorSceneSetTable table;
    if (table.Read(keptBytes.data(), keptBytes.size()) != kOk)
        std::abort();
    table.Locks().Set(0);
    ErrCode code = table.Read(data, size);
    if (code != kOk)
    {
        ReleaseError(&code);
        if (table.FindSet(42) != 0 || !table.Locks().Test(0) || !table.Visible(0).Test(0) ||
            table.GetViewportCount() != 1)
            std::abort();
        return 0;
    }
    const std::vector<u8> written = WriteQorSceneSetTable(table.GetDesc());
    if (written.size() != size || std::memcmp(written.data(), data, size) != 0)
        std::abort();
    const SQorSceneSetTableDesc& desc = table.GetDesc();
    if (table.Locks().words[0] != 0 || desc.viewports == 0 || desc.viewports > kQorMaxSceneSetViewports)
        std::abort();
    for (u32 s = 0; s < desc.sets.size(); ++s)
    {
        if (table.FindSet(desc.sets[s].name) != static_cast<i32>(s))
            std::abort();
        SQorSceneSetMask group;
        if (table.GetGroupOfSet(s, &group) != (desc.sets[s].group >= 0) || (desc.sets[s].group >= 0 && !group.Test(s)))
            std::abort();
        for (u32 v = 0; v < desc.viewports; ++v)
            if (table.Visible(v).Test(s) != desc.sets[s].shown)
                std::abort();
    }
    return 0;
}
