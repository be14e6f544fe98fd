#include "io/scene_cull_cells.h"

#include "containers/error.h"
#include "io/inspect.h"

namespace NZyrEngine
{
namespace
{
// Reads a u32 count and attaches that many records in place; a count of 0 leaves the array alone.
template <class TRecord> ErrCode AttachCounted(CSerializer* serializer, CArray<TRecord>* array)
{
    u32 count = 0;
    if (const ErrCode code = InspectRawValue(serializer, &count, sizeof(count)); code != kOk)
        return code;
    if (count == 0)
        return kOk;
    // The attach refuses a block that runs past the end of the data, so a lying count fails here.
    void* block = nullptr;
    if (const ErrCode code = serializer->SerializePointer(static_cast<u64>(count) * sizeof(TRecord), &block);
        code != kOk)
        return code;
    if (block == nullptr)
        return serializer->ReportError("can't attach %u culling records of %u bytes", count,
                                       static_cast<u32>(sizeof(TRecord)));
    array->AttachExternal(static_cast<TRecord*>(block), count);
    return kOk;
}
} // namespace

ErrCode SGSceneCullCells::AttachLoad(CSerializer* serializer)
{
    if (serializer->mode != kSerializeAttach)
        return ZYR_RAISE(kCodeError, "culling cells load only in place, from an attaching serializer (mode %u)",
                         serializer->mode);
    ErrCode code = AttachCounted(serializer, &cells);
    if (code == kOk)
        code = AttachCounted(serializer, &firstTable);
    if (code == kOk)
        code = InspectRawValue(serializer, &firstTableValue, sizeof(firstTableValue));
    if (code == kOk)
        code = AttachCounted(serializer, &records);
    if (code == kOk)
        code = AttachCounted(serializer, &secondTable);
    if (code == kOk)
        code = InspectRawValue(serializer, &secondTableValue, sizeof(secondTableValue));
    // Part of a damaged section is never used.
    if (code != kOk)
        Reset();
    return code;
}

void SGSceneCullCells::Reset()
{
    cells.Free();
    firstTable.Free();
    records.Free();
    secondTable.Free();
    firstTableValue = 0;
    secondTableValue = 0;
}
} // namespace NZyrEngine
