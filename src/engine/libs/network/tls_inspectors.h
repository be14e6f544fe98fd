#pragma once

#include "base/types.h"
#include "containers/error.h"
#include "crypt/crypto.h"
#include "io/mem_stream.h"
#include "network/tls_structures.h"

namespace NZyrEngine
{
// Category of the TLS client's errors.
inline constexpr const char* kTlsError = "tls error";

// Failures shared by the three inspectors (category "ZYR:DATA ERROR").
ErrCode TlsVectorOutOfRange();
ErrCode TlsVectorPastEnd();
ErrCode TlsVectorOverflow();

// Reads a structure in place from a memory stream bound with mapping permitted: integers are converted to host
// order, byte strings become views into the stream's bytes (no copy), byte vectors become borrowed arrays over
// them, other vectors owned arrays of converted elements. The first failing visit ends the walk; the stream's own
// errors (reading past its end) come back unchanged.
class CTlsStreamInspectorAttach
{
public:
    explicit CTlsStreamInspectorAttach(CMemStream& stream) : m_stream(stream) {}

    ErrCode U8(const char*, u8& value) { return Integer(&value, 1); }
    ErrCode U16(const char*, u16& value) { return Integer(&value, 2); }
    ErrCode U24(const char*, u32& value) { return Integer(&value, 3); }
    ErrCode U32(const char*, u32& value) { return Integer(&value, 4); }
    ErrCode U64(const char*, u64& value) { return Integer(&value, 8); }
    // n bytes without prefix: a pointer into the stream.
    ErrCode Fixed(const char*, const u8*& data, u64 n) { return Map(&data, n); }
    // As many bytes as the view's size says on entry: the view then points into the stream.
    ErrCode FixedView(const char*, SByteView& view) { return Map(&view.data, view.size); }
    // A vector of bytes with a prefix of prefix bytes and at most maximum bytes, as a view.
    ErrCode Opaque(const char*, SByteView& view, u32 prefix, u64 maximum);
    // A vector of single bytes, as an array borrowing the stream's bytes.
    ErrCode Bytes(const char*, CArray<u8>& array, u32 prefix, u64 maximum);

    // A vector of elements, each visited by visit(inspector, element). An optional vector is absent when the
    // stream has no byte left; present, it must not be empty.
    template <class T, class V>
    ErrCode Elements(const char*, CArray<T>& array, u32 prefix, u64 maximum, bool optional, V visit)
    {
        if (optional && m_stream.Tell() == m_stream.GetSize())
            return kOk;
        u64 length = 0;
        ZYR_TLS_VISIT(Prefix(&length, prefix));
        if (optional && length == 0)
            return ZYR_RAISE(kDataError, "tls dynamic array is optional but had zero length");
        ZYR_TLS_VISIT(CheckLength(length, maximum));
        const u64 end = m_stream.Tell() + length;
        while (m_stream.Tell() < end)
        {
            T* element = array.Add(T{});
            if (element == nullptr)
                return ZYR_RAISE("allocation failure", "failed to grow a tls array to %llu elements",
                                 static_cast<unsigned long long>(array.Count() + 1));
            ZYR_TLS_VISIT(visit(*this, *element));
        }
        if (m_stream.Tell() > end)
            return TlsVectorOverflow();
        return kOk;
    }

private:
    ErrCode Integer(void* value, u32 width);
    ErrCode Prefix(u64* length, u32 width);
    ErrCode CheckLength(u64 length, u64 maximum);
    ErrCode Map(const u8** data, u64 n);

    CMemStream& m_stream;
};

// Adds a structure's wire size to a counter, checking the bounds of its vectors.
class CTlsStreamInspectorComputeSize
{
public:
    explicit CTlsStreamInspectorComputeSize(u64& counter) : m_counter(counter) {}

    ErrCode U8(const char*, u8&) { return Add(1); }
    ErrCode U16(const char*, u16&) { return Add(2); }
    ErrCode U24(const char*, u32&) { return Add(3); }
    ErrCode U32(const char*, u32&) { return Add(4); }
    ErrCode U64(const char*, u64&) { return Add(8); }
    ErrCode Fixed(const char*, const u8*&, u64 n) { return Add(n); }
    ErrCode FixedView(const char*, SByteView& view) { return Add(view.size); }
    ErrCode Opaque(const char*, SByteView& view, u32 prefix, u64 maximum)
    {
        if (view.size > maximum)
            return TlsVectorOutOfRange();
        return Add(prefix + view.size);
    }
    ErrCode Bytes(const char*, CArray<u8>& array, u32 prefix, u64 maximum)
    {
        if (array.Count() > maximum)
            return TlsVectorOutOfRange();
        return Add(prefix + array.Count());
    }
    template <class T, class V>
    ErrCode Elements(const char*, CArray<T>& array, u32 prefix, u64 maximum, bool optional, V visit)
    {
        if (optional && array.IsEmpty())
            return kOk;
        u64 total = 0;
        ZYR_TLS_VISIT(ContentSize(array, visit, &total));
        if (total > maximum)
            return TlsVectorOutOfRange();
        return Add(prefix + total);
    }

    // The wire bytes of a vector's elements, checking their own bounds.
    template <class T, class V> static ErrCode ContentSize(CArray<T>& array, V visit, u64* total)
    {
        *total = 0;
        CTlsStreamInspectorComputeSize sizer(*total);
        for (T& element : array)
            ZYR_TLS_VISIT(visit(sizer, element));
        return kOk;
    }

private:
    ErrCode Add(u64 n)
    {
        m_counter += n;
        return kOk;
    }

    u64& m_counter;
};

// Writes a structure in wire form to a memory stream; never grows the stream.
class CTlsStreamInspectorWrite
{
public:
    explicit CTlsStreamInspectorWrite(CMemStream& stream) : m_stream(stream) {}

    ErrCode U8(const char*, u8& value) { return Integer(value, 1); }
    ErrCode U16(const char*, u16& value) { return Integer(value, 2); }
    ErrCode U24(const char*, u32& value) { return Integer(value, 3); }
    ErrCode U32(const char*, u32& value) { return Integer(value, 4); }
    ErrCode U64(const char*, u64& value) { return Integer(value, 8); }
    ErrCode Fixed(const char*, const u8*& data, u64 n) { return m_stream.Write(n, data); }
    ErrCode FixedView(const char*, SByteView& view) { return m_stream.Write(view.size, view.data); }
    ErrCode Opaque(const char*, SByteView& view, u32 prefix, u64 maximum)
    {
        return Vector(view.data, view.size, prefix, maximum);
    }
    ErrCode Bytes(const char*, CArray<u8>& array, u32 prefix, u64 maximum)
    {
        return Vector(array.Data(), array.Count(), prefix, maximum);
    }
    template <class T, class V>
    ErrCode Elements(const char*, CArray<T>& array, u32 prefix, u64 maximum, bool optional, V visit)
    {
        if (optional && array.IsEmpty())
            return kOk;
        u64 total = 0;
        ZYR_TLS_VISIT(CTlsStreamInspectorComputeSize::ContentSize(array, visit, &total));
        if (total > maximum)
            return TlsVectorOutOfRange();
        ZYR_TLS_VISIT(CheckRoom(prefix, total));
        ZYR_TLS_VISIT(Integer(total, prefix));
        const u64 end = m_stream.Tell() + total;
        for (T& element : array)
            ZYR_TLS_VISIT(visit(*this, element));
        if (m_stream.Tell() > end)
            return TlsVectorOverflow();
        return kOk;
    }

private:
    ErrCode Integer(u64 value, u32 width);
    ErrCode CheckRoom(u32 prefix, u64 length);
    ErrCode Vector(const void* data, u64 length, u32 prefix, u64 maximum);

    CMemStream& m_stream;
};

// Reads one structure from received bytes (views point into them) and requires that it used every byte, else
// "%s inspection read %tu bytes but %tu bytes were available in decode buffer" with the label.
template <class T> ErrCode TlsReadStruct(const char* label, SByteView received, T* out)
{
    CMemStream stream;
    stream.Bind(const_cast<u8*>(received.data), received.size, true);
    CTlsStreamInspectorAttach inspector(stream);
    ZYR_TLS_VISIT(TlsInspect(inspector, *out));
    if (stream.Tell() != received.size)
        return ZYR_RAISE(kTlsError, "%s inspection read %tu bytes but %tu bytes were available in decode buffer", label,
                         static_cast<size_t>(stream.Tell()), static_cast<size_t>(received.size));
    return kOk;
}

// Writes a fixed-size structure into a buffer of exactly its wire size, else "%s inspection wrote %tu bytes but
// %tu bytes were expected for fixed buffer".
template <class T> ErrCode TlsWriteFixed(const char* label, T value, u8* buffer, u64 size)
{
    CMemStream stream;
    stream.Bind(buffer, size, false);
    CTlsStreamInspectorWrite inspector(stream);
    ZYR_TLS_VISIT(TlsInspect(inspector, value));
    if (stream.Tell() != size)
        return ZYR_RAISE(kTlsError, "%s inspection wrote %tu bytes but %tu bytes were expected for fixed buffer", label,
                         static_cast<size_t>(stream.Tell()), static_cast<size_t>(size));
    return kOk;
}

// Sizes a structure, makes *out exactly that big (from the current allocator; no block for 0 bytes) and writes it,
// else "%s inspection wrote %tu bytes but %tu bytes were expected from size inspection". The caller owns *out.
template <class T> ErrCode TlsWriteSized(const char* label, T& value, CByteBuffer* out)
{
    u64 counted = 0;
    CTlsStreamInspectorComputeSize sizer(counted);
    ZYR_TLS_VISIT(TlsInspect(sizer, value));
    if (!out->Resize(counted))
        return ZYR_RAISE("allocation failure", "failed to allocate %llu bytes for %s",
                         static_cast<unsigned long long>(counted), label);
    CMemStream stream;
    stream.Bind(out->data, counted, false);
    CTlsStreamInspectorWrite inspector(stream);
    ZYR_TLS_VISIT(TlsInspect(inspector, value));
    if (stream.Tell() != counted)
        return ZYR_RAISE(kTlsError, "%s inspection wrote %tu bytes but %tu bytes were expected from size inspection",
                         label, static_cast<size_t>(stream.Tell()), static_cast<size_t>(counted));
    return kOk;
}

// The wire size of a structure into *size.
template <class T> ErrCode TlsComputeSize(T& value, u64* size)
{
    *size = 0;
    CTlsStreamInspectorComputeSize sizer(*size);
    return TlsInspect(sizer, value);
}
} // namespace NZyrEngine
