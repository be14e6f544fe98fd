/*
 * Moves fixed texts and plain values through SerializePointer, and holds the helpers that
 * AttachArray's template calls. In attach mode the serializer supplies the address and the bytes
 * are copied out, so the caller's object keeps its own storage; in other modes it is given the
 * caller's address. A serializer error returns before any copy or repair.
 */
#include "io/inspect.h"

#include "containers/text.h"

namespace NZyrEngine
{
ErrCode InspectFixedString(CSerializer* serializer, char* text, u64 capacity)
{
    // For 0, capacity - 1 below would wrap and write outside the array.
    if (capacity == 0)
        return kOk;
    const bool attach = serializer->mode == kSerializeAttach;
    void* block = attach ? nullptr : text;
    if (const ErrCode code = serializer->SerializePointer(capacity, &block); code != kOk)
        return code;
    if (attach && block != nullptr)
        MemCopy(text, block, capacity);
    if (serializer->mode != kSerializeWrite)
    {
        // Data read from outside may lack its terminator: the last byte always ends the text.
        text[capacity - 1] = '\0';
        // With capacity 8 and the bytes 'a', 'b', NUL, 'x', the length is 2 and bytes 2 to 7
        // become zero.
        const u64 length = StrLengthN(text, capacity);
        MemFill(text + length, 0, capacity - length);
    }
    return kOk;
}

ErrCode InspectRawValue(CSerializer* serializer, void* value, u64 size)
{
    if (serializer->mode != kSerializeAttach)
    {
        void* block = value;
        return serializer->SerializePointer(size, &block);
    }
    void* mapped = nullptr;
    if (const ErrCode code = serializer->SerializePointer(size, &mapped); code != kOk)
        return code;
    if (mapped != nullptr)
        MemCopy(value, mapped, size);
    return kOk;
}

namespace NInspectDetail
{
void VisitArrayHeaderNames(CSerializer* serializer)
{
    static constexpr CSymbol64 kNames[] = {ZYR_SYM("mem"),    ZYR_SYM("size"),       ZYR_SYM("allocator"),
                                           ZYR_SYM("expand"), ZYR_SYM("iallocated"), ZYR_SYM("iused"),
                                           ZYR_SYM("flags"),  ZYR_SYM("padding")};
    for (const CSymbol64 name : kNames)
    {
        // The scope ends with each pass, so the names are siblings, not nested.
        CSerializerScope scope(serializer);
        scope.Open(name);
    }
}

CSymbol64 TableElementSymbol(u64 index)
{
    // The longest u64 has 20 digits, so the name needs at most 28 bytes with its NUL.
    char name[64];
    FormatString(name, sizeof(name), "table[%llu]", static_cast<unsigned long long>(index));
    return CSymbol64(CSymbol64::HashString(name));
}

ErrCode MisalignedArrayData(CSerializer* serializer, u64 alignment)
{
    return serializer->ReportError("can't attach array data that is not aligned to %llu bytes",
                                   static_cast<unsigned long long>(alignment));
}
} // namespace NInspectDetail
} // namespace NZyrEngine
