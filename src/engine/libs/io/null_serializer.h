#pragma once

#include "base/types.h"
#include "io/serializer.h"

namespace NZyrEngine
{
// Accepts every value but flags and does nothing: runs inspectors for their side effects only.
class CNullSerializer : public CSerializer
{
public:
    // A null serializer of a mode, without raw blocks.
    explicit CNullSerializer(u32 serializerMode) : CSerializer(serializerMode, 0) {}

    // Returns 0.
    ErrCode SerializeString(CString*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeReal(f32*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeUInt8(u8*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeInt8(i8*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeUInt16(u16*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeInt16(i16*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeUInt24(u8 (*)[3]) override { return kOk; }
    // Returns 0.
    ErrCode SerializeUInt32(u32*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeInt32(i32*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeUInt64(u64*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeInt64(i64*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeSoundSymbol(CSoundSymbol*) override { return kOk; }
    // Returns 0.
    ErrCode SerializeSymbol(CSymbol64*) override { return kOk; }
    // Returns 0 and leaves the pointer as it is.
    ErrCode SerializePointer(u64, void**) override { return kOk; }
};

// The null serializer in write mode.
class CNullSerializerWrite : public CNullSerializer
{
public:
    CNullSerializerWrite() : CNullSerializer(kSerializeWrite) {}
};
} // namespace NZyrEngine
