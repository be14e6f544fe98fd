// Blob library: a byte buffer class with a cursor, typed reads and writes, byte indexing and
// byte-order helpers. Every position and size is checked: reads past the end, seeks outside the
// buffer and negative or oversized sizes are script errors.
#include "squirrel/sq_native.h"
#include "squirrel/sqstd_numbers.h"
#include "squirrel/sqstdlib.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
using namespace NSqNative;

// The limit also keeps cursor sums small: a cursor and a length are each at most 2^28, so adding
// them cannot overflow.
constexpr SQInteger kMaxBlobSize = SQInteger(1) << 28; // bytes one blob may hold

// Declared ahead of its body because IsBlob recognises a blob by comparing against this function's
// address.
bool BlobIndexGet(CSqVm* v, SSqInstance* blob, const SSqValue& key, SSqValue& out);

// The index hook on the class serves as the type tag, so a class counts as a blob once its
// m_indexGet is BlobIndexGet. The type test must come first, since m_instance is meaningful just
// for instances.
bool IsBlob(const SSqValue& o) { return o.m_type == OT_INSTANCE && o.m_instance->Class()->m_indexGet == BlobIndexGet; }

// The blob a method runs on; false (with an error) when `this` is something else.
bool Self(CSqVm* v, SSqInstance*& blob)
{
    SSqValue self = Arg(v, 0);
    if (!IsBlob(self))
    {
        v->Raise("the blob method needs a blob");
        return false;
    }
    blob = self.m_instance; // kept alive by the argument slot
    return true;
}

// Zero and the limit itself are both accepted. A false return has already raised the error, so
// callers just return SQ_ERROR.
bool CheckSize(CSqVm* v, SQInteger size)
{
    if (size < 0 || size > kMaxBlobSize)
    {
        v->Raise("invalid blob size");
        return false;
    }
    return true;
}

// The byte at an integer key; false when the key is not one.
bool ByteIndex(CSqVm* v, SSqInstance* blob, const SSqValue& key, SQInteger& index)
{
    // A float key is refused even when it is whole, so b[1.0] is an error while b[1] works.
    if (key.m_type != OT_INTEGER)
    {
        char buffer[64];
        v->Raise("the index '%s' does not exist", v->KeyText(key, buffer, sizeof buffer));
        return false;
    }
    index = key.m_int;
    // Negative keys do not count back from the end, and an index equal to the size is refused, so
    // assigning to b[len] cannot grow the blob.
    if (index < 0 || index >= static_cast<SQInteger>(blob->m_bytes.size()))
    {
        v->Raise("index out of range");
        return false;
    }
    return true;
}

// Get hook of the blob class. The stored byte is unsigned, so scripts see 0 to 255.
bool BlobIndexGet(CSqVm* v, SSqInstance* blob, const SSqValue& key, SSqValue& out)
{
    SQInteger index;
    if (!ByteIndex(v, blob, key, index))
        return false;
    out = SSqValue::Integer(blob->m_bytes[index]);
    return true;
}

// Set hook of the blob class. It changes a byte in place and leaves the size and the cursor alone.
bool BlobIndexSet(CSqVm* v, SSqInstance* blob, const SSqValue& key, const SSqValue& value)
{
    SQInteger index;
    if (!ByteIndex(v, blob, key, index))
        return false;
    if (!value.IsNumeric())
        return v->Raise("a blob byte must be a number");
    // Just the low eight bits are kept: 256 stores 0 and -1 stores 255, with no error for values
    // out of range.
    blob->m_bytes[index] = static_cast<std::uint8_t>(value.ToInteger());
    return true;
}

// Copies n bytes at the cursor out and moves past them.
bool ReadBytes(CSqVm* v, SSqInstance* blob, void* out, SQInteger n)
{
    // Compares against the bytes left, which relies on the cursor lying between 0 and the size.
    // With 10 bytes and the cursor at 8, n may be at most 2. On failure nothing is copied and the
    // cursor stays.
    if (n > static_cast<SQInteger>(blob->m_bytes.size()) - blob->m_cursor)
        return v->Raise("io error, read past the end of the blob");
    std::memcpy(out, blob->m_bytes.data() + blob->m_cursor, static_cast<std::size_t>(n));
    blob->m_cursor += n;
    return true;
}

// Writes n bytes at the cursor, growing the blob where they pass its end.
bool WriteBytes(CSqVm* v, SSqInstance* blob, const void* in, SQInteger n)
{
    // Checks the position after the write before touching anything, so a refused write leaves
    // bytes and cursor as they were.
    if (!CheckSize(v, blob->m_cursor + n))
        return false;
    // Grows when needed but does not shrink: 10 bytes with the cursor at 8 and n of 4 become 12,
    // while a write inside the blob keeps the bytes after it.
    if (blob->m_cursor + n > static_cast<SQInteger>(blob->m_bytes.size()))
        blob->m_bytes.resize(static_cast<std::size_t>(blob->m_cursor + n));
    // An empty source may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0)
        std::memcpy(blob->m_bytes.data() + blob->m_cursor, in, static_cast<std::size_t>(n));
    blob->m_cursor += n;
    return true;
}

// Calling it again on an existing blob discards the contents and rewinds the cursor. Without a
// size the blob starts empty.
SQInteger BlobConstructor(HSQUIRRELVM v)
{
    SSqInstance* blob;
    SQInteger size = 0;
    // ArgCount includes `this`, so more than 1 means a size was passed. The tests run left to
    // right, and a missing size keeps the 0 set above.
    if (!Arity(v, 0, 1) || !Self(v, blob) || (ArgCount(v) > 1 && !IntegerArg(v, 1, size)) || !CheckSize(v, size))
        return SQ_ERROR;
    blob->m_bytes.assign(static_cast<std::size_t>(size), 0);
    blob->m_cursor = 0;
    return 0;
}

SQInteger BlobLen(HSQUIRRELVM v)
{
    SSqInstance* blob;
    if (!Arity(v, 0, 0) || !Self(v, blob))
        return SQ_ERROR;
    return Return(v, SSqValue::Integer(static_cast<SQInteger>(blob->m_bytes.size())));
}

SQInteger BlobTell(HSQUIRRELVM v)
{
    SSqInstance* blob;
    if (!Arity(v, 0, 0) || !Self(v, blob))
        return SQ_ERROR;
    return Return(v, SSqValue::Integer(blob->m_cursor));
}

// True once the cursor reaches the size, so an empty blob is at its end from the start.
SQInteger BlobEos(HSQUIRRELVM v)
{
    SSqInstance* blob;
    if (!Arity(v, 0, 0) || !Self(v, blob))
        return SQ_ERROR;
    return Return(v, SSqValue::Bool(blob->m_cursor >= static_cast<SQInteger>(blob->m_bytes.size())));
}

// seek(offset [, origin]): origin 'b' (start, the default), 'c' (cursor) or 'e' (end).
SQInteger BlobSeek(HSQUIRRELVM v)
{
    SSqInstance* blob;
    // The origin is a character code held in an integer, as a script's 'e' literal gives.
    SQInteger offset, origin = 'b';
    if (!Arity(v, 1, 2) || !Self(v, blob) || !IntegerArg(v, 1, offset) ||
        (ArgCount(v) > 2 && !IntegerArg(v, 2, origin)))
        return SQ_ERROR;
    SQInteger size = static_cast<SQInteger>(blob->m_bytes.size());
    SQInteger from;
    switch (origin)
    {
    case 'b': from = 0; break;
    case 'c': from = blob->m_cursor; break;
    case 'e': from = size; break;
    default: return Error(v, "invalid origin");
    }
    // The first two tests bound the offset by the size so that the sums after them cannot
    // overflow. With 10 bytes, seek(-4, 'e') lands on 6 and seek(1, 'e') is refused. Landing
    // exactly on the size is allowed, which is where appending starts.
    if (offset < -size - 1 || offset > size || from + offset < 0 || from + offset > size)
        return Error(v, "seek outside the blob");
    blob->m_cursor = from + offset;
    return 0;
}

SQInteger BlobResize(HSQUIRRELVM v)
{
    SSqInstance* blob;
    SQInteger size;
    if (!Arity(v, 1, 1) || !Self(v, blob) || !IntegerArg(v, 1, size) || !CheckSize(v, size))
        return SQ_ERROR;
    // Added bytes are zero, and shrinking drops bytes from the end.
    blob->m_bytes.resize(static_cast<std::size_t>(size), 0);
    // ReadBytes and WriteBytes depend on the cursor not lying past the end, so shrinking to 5
    // bytes pulls a cursor at 8 back to 5.
    if (blob->m_cursor > size)
        blob->m_cursor = size;
    return 0;
}

// Reverses the bytes of every whole unit of the given width.
void SwapUnits(SqVec<std::uint8_t>& bytes, std::size_t width)
{
    // A tail shorter than one unit stays as it is: with width 4 and 7 bytes, 1 2 3 4 becomes 4 3 2
    // 1 and the last three bytes are unchanged.
    for (std::size_t at = 0; at + width <= bytes.size(); at += width)
        for (std::size_t i = 0; i < width / 2; ++i)
            std::swap(bytes[at + i], bytes[at + width - 1 - i]);
}

// Works on the whole blob from its first byte, whatever the cursor is, and does not move the
// cursor.
SQInteger BlobSwap(HSQUIRRELVM v, std::size_t width)
{
    SSqInstance* blob;
    if (!Arity(v, 0, 0) || !Self(v, blob))
        return SQ_ERROR;
    SwapUnits(blob->m_bytes, width);
    return 0;
}
SQInteger BlobSwap2(HSQUIRRELVM v) { return BlobSwap(v, 2); }
SQInteger BlobSwap4(HSQUIRRELVM v) { return BlobSwap(v, 4); }

// readn(type): one number of the type letter at the cursor.
SQInteger BlobReadN(HSQUIRRELVM v)
{
    SSqInstance* blob;
    SQInteger letter;
    if (!Arity(v, 1, 1) || !Self(v, blob) || !IntegerArg(v, 1, letter))
        return SQ_ERROR;
    // An unknown letter has to be stopped here, because SqDecodeNumber treats letters it does not
    // know as an eight-byte double.
    int width = SqNumberWidth(letter);
    if (width == 0)
        return Error(v, "invalid format");
    // Eight bytes is the largest width SqNumberWidth returns.
    std::uint8_t raw[8];
    if (!ReadBytes(v, blob, raw, width))
        return SQ_ERROR;
    SSqValue out = SqDecodeNumber(letter, raw);
    return Return(v, out);
}

// writen(value, type): the number as the type letter at the cursor.
SQInteger BlobWriteN(HSQUIRRELVM v)
{
    SSqInstance* blob;
    SQInteger letter;
    if (!Arity(v, 2, 2) || !Self(v, blob) || !IntegerArg(v, 2, letter))
        return SQ_ERROR;
    SSqValue value = Arg(v, 1);
    if (!value.IsNumeric())
        return Error(v, "writen needs a number");
    // Checked before encoding, since SqEncodeNumber would write eight bytes for an unknown letter.
    int width = SqNumberWidth(letter);
    if (width == 0)
        return Error(v, "invalid format");
    std::uint8_t raw[8];
    SqEncodeNumber(value, letter, raw);
    return WriteBytes(v, blob, raw, width) ? 0 : SQ_ERROR;
}

SQInteger BlobReadBlob(HSQUIRRELVM v)
{
    SSqInstance* blob;
    SQInteger size;
    if (!Arity(v, 1, 1) || !Self(v, blob) || !IntegerArg(v, 1, size) || !CheckSize(v, size))
        return SQ_ERROR;
    // All or nothing, unlike the file version, which may return fewer bytes. A size of 0 passes
    // and gives an empty blob, even at the end.
    if (size > static_cast<SQInteger>(blob->m_bytes.size()) - blob->m_cursor)
        return Error(v, "io error, read past the end of the blob");
    // The new blob takes the source's class, so it carries the same index hooks and passes IsBlob.
    SSqValue made(SSqInstance::Make(v->m_shared, blob->Class()));
    made.m_instance->m_bytes.assign(blob->m_bytes.begin() + blob->m_cursor,
                                    blob->m_bytes.begin() + blob->m_cursor + size);
    blob->m_cursor += size;
    return Return(v, made);
}

SQInteger BlobWriteBlob(HSQUIRRELVM v)
{
    SSqInstance* blob;
    if (!Arity(v, 1, 1) || !Self(v, blob))
        return SQ_ERROR;
    SSqValue other = Arg(v, 1);
    if (!IsBlob(other))
        return Error(v, "writeblob needs a blob");
    // Writing may resize the target and move its storage, which would leave a pointer into the
    // same blob dangling. The other blob's whole contents are taken, regardless of its cursor.
    SqVec<std::uint8_t> copy = other.m_instance->m_bytes; // the same blob may be both
    return WriteBytes(v, blob, copy.data(), static_cast<SQInteger>(copy.size())) ? 0 : SQ_ERROR;
}

// ---- globals

SQInteger CastI2F(HSQUIRRELVM v)
{
    SQInteger i;
    if (!Arity(v, 1, 1) || !IntegerArg(v, 1, i))
        return SQ_ERROR;
    // Reinterprets the low 32 bits as a float instead of converting the value: 1065353216
    // (0x3F800000) becomes 1.0.
    std::uint32_t bits = static_cast<std::uint32_t>(i);
    float f;
    std::memcpy(&f, &bits, 4);
    return Return(v, SSqValue::Float(f));
}

SQInteger CastF2I(HSQUIRRELVM v)
{
    SQFloat f;
    if (!Arity(v, 1, 1) || !FloatArg(v, 1, f))
        return SQ_ERROR;
    // Signed, so floats with the sign bit set give negative integers: -1.0 is 0xBF800000 and
    // returns -1082130432. The four-byte copy relies on SQFloat being 32 bits wide.
    std::int32_t bits;
    std::memcpy(&bits, &f, 4);
    return Return(v, SSqValue::Integer(bits));
}

SQInteger Swap2(HSQUIRRELVM v)
{
    SQInteger i;
    if (!Arity(v, 1, 1) || !IntegerArg(v, 1, i))
        return SQ_ERROR;
    std::uint16_t x = static_cast<std::uint16_t>(i);
    // The shifts are done in int, and the cast drops what lies above 16 bits and extends the sign:
    // 0x1234 gives 0x3412, while 0x0080 gives 0x8000, returned as -32768.
    return Return(v, SSqValue::Integer(static_cast<std::int16_t>((x >> 8) | (x << 8))));
}

SQInteger Swap4(HSQUIRRELVM v)
{
    SQInteger i;
    if (!Arity(v, 1, 1) || !IntegerArg(v, 1, i))
        return SQ_ERROR;
    // Works on the low 32 bits and returns them signed: 1 gives 16777216 and 0x80 gives
    // -2147483648.
    return Return(v, SSqValue::Integer(static_cast<std::int32_t>(__builtin_bswap32(static_cast<std::uint32_t>(i)))));
}

SQInteger SwapFloat(HSQUIRRELVM v)
{
    SQFloat f;
    if (!Arity(v, 1, 1) || !FloatArg(v, 1, f))
        return SQ_ERROR;
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // Swapped through an integer, as the reversed pattern is generally an unrelated float and may
    // be a NaN. The result is useful as bytes to store, not as a number.
    bits = __builtin_bswap32(bits);
    std::memcpy(&f, &bits, 4);
    return Return(v, SSqValue::Float(f));
}
} // namespace
} // namespace NZyrEngine

SQRESULT sqstd_register_bloblib(HSQUIRRELVM v)
{
    using namespace NZyrEngine;
    using namespace NZyrEngine::NSqNative;
    SSqTable* target = LibraryTarget(v, "blob");
    if (!target)
        return SQ_ERROR;
    SSqValue cls = MakeNativeClass(v, {{"constructor", BlobConstructor},
                                     {"len", BlobLen},
                                     {"tell", BlobTell},
                                     {"eos", BlobEos},
                                     {"seek", BlobSeek},
                                     {"resize", BlobResize},
                                     {"swap2", BlobSwap2},
                                     {"swap4", BlobSwap4},
                                     {"readn", BlobReadN},
                                     {"writen", BlobWriteN},
                                     {"readblob", BlobReadBlob},
                                     {"writeblob", BlobWriteBlob}});
    // IsBlob depends on this hook: without it Self would refuse instances of this class, starting
    // with their constructor.
    cls.m_class->m_indexGet = BlobIndexGet;
    cls.m_class->m_indexSet = BlobIndexSet;
    // The file class's readblob and writeblob find the blob class through this shared slot and
    // fail while it is null.
    v->m_shared->m_blobClass = cls;
    SSqValue name = v->m_shared->String("blob");
    target->Insert(name, cls);
    // These swap2 and swap4 take an integer and return the swapped value, unlike the class methods
    // of the same names, which change a blob in place.
    MakeTable(v, {{"casti2f", CastI2F}, {"castf2i", CastF2I}, {"swap2", Swap2}, {"swap4", Swap4}, {"swapfloat", SwapFloat}},
              target);
    return SQ_OK;
}

// Hands out a pointer straight into the blob's storage. It goes stale when the blob is resized,
// grows through a write or is freed, and it may be null for an empty blob. On error *ptr is not
// set.
SQRESULT sqstd_getblob(HSQUIRRELVM v, SQInteger idx, SQUserPointer* ptr)
{
    using namespace NZyrEngine;
    SSqValue& o = v->At(idx);
    if (!IsBlob(o))
    {
        v->Raise("not a blob");
        return SQ_ERROR;
    }
    *ptr = o.m_instance->m_bytes.data();
    return SQ_OK;
}

// A return of 0 is a valid size, that of an empty blob; a value that is not a blob gives SQ_ERROR
// with the error raised.
SQInteger sqstd_getblobsize(HSQUIRRELVM v, SQInteger idx)
{
    using namespace NZyrEngine;
    SSqValue& o = v->At(idx);
    if (!IsBlob(o))
    {
        v->Raise("not a blob");
        return SQ_ERROR;
    }
    return static_cast<SQInteger>(o.m_instance->m_bytes.size());
}
