#include "animation/loader_support.h"

#include "io/stream.h"

#include <cinttypes>
#include <cstdio>

namespace NZyrEngine
{
ErrCode MapElements(CStream* stream, u64 count, u64 elementBytes, u8** out)
{
    *out = nullptr;
    if (count == 0)
        return kOk;
    const u64 size = stream->GetSize();
    const u64 position = stream->Tell();
    const u64 left = position < size ? size - position : 0;
    const u64 bytes = count <= left / elementBytes ? count * elementBytes : left + 1;
    void* mapped = nullptr;
    const ErrCode code = stream->Map(&mapped, bytes);
    if (code == kOk)
        *out = static_cast<u8*>(mapped);
    return code;
}

void FormatAssetName(CSymbol64 asset, char (&out)[40])
{
    const char* text = CSymbol64::ToString(asset);
    if (text != nullptr && text[0] != '\0')
        std::snprintf(out, sizeof(out), "%s", text);
    else
        std::snprintf(out, sizeof(out), "%016" PRIx64, asset.Value());
}
} // namespace NZyrEngine
