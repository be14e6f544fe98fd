// Fuzz target for a player's form text: parsed as the per-player configuration build parses it (cut to 2,047
// characters) and overlaid with its "derived_from" chain onto an empty database. A chain may name forms of the
// text itself, in any cycle, and pack files that do not exist; every input must end without a fault, and the
// destination must stay a database that a cache can be built over.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/form_pack_overlay.h"
#include "json/json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace NZyrEngine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    char text[2048] = {};
    std::memcpy(text, data, size < sizeof(text) - 1 ? size : sizeof(text) - 1);
    CJson form;
    ErrCode parsed = form.ParseText(text, std::strlen(text));
    if (parsed != kOk)
    {
        ReleaseError(&parsed);
        return 0;
    }
    CJson destination;
    LoadFormPackOverlay(&destination, &form, "", nullptr, nullptr, false);
    ErrCode cached = destination.BuildCache();
    ReleaseError(&cached);
    return 0;
}
