/*
 * Forwards element mapping to the stream attach helper and writes asset symbols as text for
 * messages.
 */
#include "animation/loader_support.h"

#include "io/binary_stream_attach.h"
#include "io/stream.h"

#include <cinttypes>
#include <cstdio>

namespace NZyrEngine
{
ErrCode MapElements(CStream* stream, u64 count, u64 elementBytes, u8** out)
{
    return MapAttachElements(stream, count, elementBytes, out);
}

void FormatAssetName(CSymbol64 asset, char (&out)[40])
{
    const char* text = CSymbol64::ToString(asset);
    // snprintf cuts a longer name to 39 characters and the terminator; the hexadecimal form needs
    // 17 bytes.
    if (text != nullptr && text[0] != '\0')
        std::snprintf(out, sizeof(out), "%s", text);
    else
        std::snprintf(out, sizeof(out), "%016" PRIx64, asset.Value());
}
} // namespace NZyrEngine
