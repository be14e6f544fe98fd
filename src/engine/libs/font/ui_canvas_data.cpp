#include "font/ui_canvas_data.h"

#include "containers/error.h"
#include "io/binary_serializer.h"
#include "io/inspect.h"
#include "io/mem_stream.h"

#include <cstdint>

namespace NZyrEngine
{
namespace
{
// Accepts primitives of the six known kinds.
ErrCode CheckPrimitive(CSerializer*, SUICanvasPrimitive* primitive)
{
    if (primitive->type < kUIPrimitiveText || primitive->type > kUIPrimitiveRenderPool)
        return ZYR_RAISE(kDataError, "UI2: Unknown type %u", primitive->type);
    return kOk;
}

// Plain elements need no check of their own.
template <class T> ErrCode AcceptElement(CSerializer*, T*)
{
    return kOk;
}
} // namespace

ErrCode AttachUICanvasData(CMemStream& stream, SUICanvasData** out)
{
    *out = nullptr;
    CBinaryStreamSerializerAttach<1> attach(&stream);
    void* root = nullptr;
    if (const ErrCode code = attach.SerializePointer(sizeof(SUICanvasData), &root); code != kOk)
        return code;
    if (reinterpret_cast<uintptr_t>(root) % alignof(SUICanvasData) != 0)
        return ZYR_RAISE(kDataError, "UI2: canvas data is not aligned to %llu bytes",
                         static_cast<unsigned long long>(alignof(SUICanvasData)));
    auto* canvas = static_cast<SUICanvasData*>(root);
    // A count whose bytes overflow is mapped as more bytes than any stream holds, which the stream refuses.
    ErrCode code = AttachArray(&attach, &canvas->primitives, CheckPrimitive);
    if (code == kOk)
        code = AttachArray(&attach, &canvas->strings.indexmap, AcceptElement<u32>);
    if (code == kOk)
        code = AttachArray(&attach, &canvas->strings.chararray, AcceptElement<char>);
    if (code != kOk)
        return code;
    const u64 position = stream.Tell();
    const u64 size = stream.GetSize();
    if (position != size)
        return ZYR_RAISE(kCodeError, "Attach size (%llu) doesn't match stream size (%llu)",
                         static_cast<unsigned long long>(position), static_cast<unsigned long long>(size));
    *out = canvas;
    return kOk;
}
} // namespace NZyrEngine
