#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/symbol64.h"
#include "io/serializer.h"
#include "memory/allocator_set.h"

#include <type_traits>

// The parts of the inspector protocol that every inspector shares: fields
// visited in a fixed order under the symbols of their names, fixed
// character arrays, raw plain-data blocks, arrays of elements and engine
// arrays attached in place from a memory image.

namespace NZyrEngine
{
// Visits one field: opens a scope named name, runs visit() (which returns an error code), closes the scope.
template <class TVisit> ErrCode InspectField(CSerializer* serializer, CSymbol64 name, TVisit&& visit)
{
    CSerializerScope scope(serializer);
    scope.Open(name);
    return visit();
}

// Moves a fixed character array of capacity bytes as one block. Attach mode copies the mapped bytes into
// the array; after a read or an attach the array is NUL-terminated and zero-filled behind its text.
ErrCode InspectFixedString(CSerializer* serializer, char* text, u64 capacity);

// Moves size bytes of plain data as one raw block: attach mode maps the bytes and copies them into value,
// the other modes hand the serializer value's own address.
ErrCode InspectRawValue(CSerializer* serializer, void* value, u64 size);

// Moves count plain elements: one raw block while raw blocks are enabled, otherwise each element through
// inspectElement(serializer, element) inside an "ArrayElement" scope, followed by BeginElement. The first
// failing element ends the walk with its code.
template <class T, class TInspect>
ErrCode InspectArrayElements(CSerializer* serializer, T* elements, u64 count, TInspect&& inspectElement)
{
    if constexpr (std::is_trivially_copyable_v<T>)
    {
        if ((serializer->flags & kSerializerRawBlocks) != 0)
        {
            u64 bytes = 0;
            if (__builtin_mul_overflow(count, sizeof(T), &bytes))
                return serializer->ReportError("can't serialize an array of %llu elements",
                                               static_cast<unsigned long long>(count));
            return count != 0 ? InspectRawValue(serializer, elements, bytes) : kOk;
        }
    }
    CSerializerScope scope(serializer);
    scope.Open(ZYR_SYM("ArrayElement"));
    for (u64 i = 0; i < count; ++i)
    {
        if (const ErrCode code = inspectElement(serializer, &elements[i]); code != kOk)
            return code;
        serializer->BeginElement();
    }
    return kOk;
}

namespace NInspectDetail
{
// Visits the eight header names of an engine array without moving anything.
void VisitArrayHeaderNames(CSerializer* serializer);
// The symbol of "table[index]".
CSymbol64 TableElementSymbol(u64 index);
// Raises the error of attached element data that is not aligned for its element type.
ErrCode MisalignedArrayData(CSerializer* serializer, u64 alignment);
} // namespace NInspectDetail

// Repairs an engine array whose header was attached as part of a structure image: the header's grow step
// and used count come from the data, the rest is rebuilt (current allocator, no storage, flags 0). A
// non-empty array then borrows its used count of elements mapped in place at the stream's position (flag
// kArrayExternalView) and each element is visited under "table[i]" by inspectElement(serializer, element).
// A failure to map leaves the array empty.
template <class T, class TInspect>
ErrCode AttachArray(CSerializer* serializer, CArray<T>* array, TInspect&& inspectElement)
{
    static_assert(std::is_trivially_copyable_v<T>, "only plain data is attached in place");
    NInspectDetail::VisitArrayHeaderNames(serializer);
    array->block.allocator = GetCurrentAllocator();
    array->block.mem = nullptr;
    array->block.size = 0;
    array->iallocated = array->iused;
    array->flags = 0;
    if (array->iused == 0)
        return kOk;
    u64 bytes = 0;
    // A count too large for memory asks for more than any stream holds, which the stream refuses.
    if (__builtin_mul_overflow(array->iused, sizeof(T), &bytes))
        bytes = ~0ull;
    void* mapped = nullptr;
    ErrCode code = serializer->SerializePointer(bytes, &mapped);
    if (code == kOk && mapped == nullptr)
        code = serializer->ReportError("can't serialize cpointer \"%p\"", mapped);
    if (code == kOk && reinterpret_cast<uintptr_t>(mapped) % alignof(T) != 0)
        code = NInspectDetail::MisalignedArrayData(serializer, alignof(T));
    if (code != kOk)
    {
        array->iused = 0;
        array->iallocated = 0;
        return code;
    }
    array->block.mem = mapped;
    array->block.size = bytes;
    array->flags |= kArrayExternalView;
    for (u64 i = 0; i < array->iused; ++i)
    {
        CSerializerScope scope(serializer);
        scope.Open(NInspectDetail::TableElementSymbol(i));
        if (const ErrCode elementCode = inspectElement(serializer, &(*array)[i]); elementCode != kOk)
            return elementCode;
    }
    return kOk;
}
} // namespace NZyrEngine
