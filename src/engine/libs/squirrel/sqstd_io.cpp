// I/O library (thin): the `file` stream class over C files, and dofile/loadfile to run or compile
// script files. Every failed open, read, write or seek is a script error.
#include "squirrel/sq_native.h"
#include "squirrel/sqstd_numbers.h"
#include "squirrel/sqstdlib.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
using namespace NSqNative;

// Limits one readblob request and also the total size of a script that CompileFile loads.
constexpr SQInteger kMaxRead = SQInteger(1) << 28; // bytes one read may ask for

// Besides closing the stream, this function's address marks an instance as a file, which OpenSelf
// tests. The result of fclose is dropped here; FileClose is the path that reports it.
void CloseFile(void* handle) { std::fclose(static_cast<std::FILE*>(handle)); }

// The open file a method runs on; false (with an error) otherwise.
bool OpenSelf(CSqVm* v, SSqInstance*& self, std::FILE*& file)
{
    SSqValue o = Arg(v, 0);
    // The marker must match before m_handle is cast, because other native instances could keep
    // something else in that field.
    if (o.m_type != OT_INSTANCE || o.m_instance->m_releaseHandle != CloseFile)
    {
        v->Raise("the file method needs an open file");
        return false;
    }
    self = o.m_instance;
    file = static_cast<std::FILE*>(self->m_handle);
    // FileClose clears the handle but leaves the marker, so a closed file gets its own message,
    // distinct from an instance that was not opened.
    if (!file)
    {
        v->Raise("the file is closed");
        return false;
    }
    return true;
}

// file(path, mode): mode as fopen's ("r", "w", "a", with "b" or "+").
SQInteger FileConstructor(HSQUIRRELVM v)
{
    SSqString* path;
    SSqString* mode;
    if (!Arity(v, 2, 2) || !StringArg(v, 1, path) || !StringArg(v, 2, mode))
        return SQ_ERROR;
    SSqValue self = Arg(v, 0);
    if (self.m_type != OT_INSTANCE)
        return Error(v, "the file constructor needs an instance");
    // strspn stops at the first character outside the set, including a zero byte, so its count
    // equals the length just when the whole mode is valid characters. "rb+" passes; "b" fails
    // because the first letter must be r, w or a.
    if (mode->m_length == 0 || mode->m_length > 3 || std::strspn(mode->m_chars, "rwab+") != static_cast<std::size_t>(mode->m_length) ||
        std::strchr("rwa", mode->m_chars[0]) == nullptr)
        return Error(v, "invalid file mode");
    // fopen stops at the first zero byte, so a path containing one would open a different, shorter
    // name.
    if (std::strlen(path->m_chars) != static_cast<std::size_t>(path->m_length))
        return Error(v, "invalid file name");
    std::FILE* f = std::fopen(path->m_chars, mode->m_chars);
    if (!f)
        return Error(v, "cannot open file");
    // The new file is already open at this point, so a second constructor call that fails leaves
    // the instance with the file it had.
    self.m_instance->ReleaseHandle();
    self.m_instance->m_handle = f;
    self.m_instance->m_releaseHandle = CloseFile;
    return 0;
}

SQInteger FileClose(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    if (!Arity(v, 0, 0) || !OpenSelf(v, self, f))
        return SQ_ERROR;
    // Buffered data that cannot be written fails here: the file is closed either way.
    self->m_handle = nullptr;
    // With the handle cleared beforehand, a failed fclose cannot lead to a second one on the same
    // stream, which C does not allow.
    return std::fclose(f) == 0 ? 0 : Error(v, "io error");
}

SQInteger FileFlush(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    if (!Arity(v, 0, 0) || !OpenSelf(v, self, f))
        return SQ_ERROR;
    // Hands buffered output to the system, so a write that could not be completed earlier shows up
    // here.
    return std::fflush(f) == 0 ? 0 : Error(v, "io error");
}

SQInteger FileTell(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    if (!Arity(v, 0, 0) || !OpenSelf(v, self, f))
        return SQ_ERROR;
    long at = std::ftell(f);
    return at < 0 ? Error(v, "io error") : Return(v, SSqValue::Integer(at));
}

// Measures by seeking to the end and back, so it needs a seekable stream and leaves the position
// where it was on success.
SQInteger FileLen(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    if (!Arity(v, 0, 0) || !OpenSelf(v, self, f))
        return SQ_ERROR;
    long at = std::ftell(f);
    if (at < 0 || std::fseek(f, 0, SEEK_END) != 0)
        return Error(v, "io error");
    long size = std::ftell(f);
    // The seek back comes first in the test, so the old position is restored even when reading the
    // size failed.
    if (std::fseek(f, at, SEEK_SET) != 0 || size < 0)
        return Error(v, "io error");
    return Return(v, SSqValue::Integer(size));
}

SQInteger FileEos(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    if (!Arity(v, 0, 0) || !OpenSelf(v, self, f))
        return SQ_ERROR;
    // Tries to read a byte because feof turns true just after a read has already hit the end. A
    // read error also gives EOF, so it is reported as the end.
    int c = std::fgetc(f);
    // Puts the byte back so that the next read sees it; C guarantees room for one such byte.
    if (c != EOF)
        std::ungetc(c, f);
    return Return(v, SSqValue::Bool(c == EOF));
}

// seek(offset [, origin]): origin 'b', 'c' or 'e' as for blobs.
SQInteger FileSeek(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    SQInteger offset, origin = 'b';
    if (!Arity(v, 1, 2) || !OpenSelf(v, self, f) || !IntegerArg(v, 1, offset) ||
        (ArgCount(v) > 2 && !IntegerArg(v, 2, origin)))
        return SQ_ERROR;
    // The -1 marks an unknown origin and relies on the SEEK constants not being negative.
    int whence = origin == 'b' ? SEEK_SET : origin == 'c' ? SEEK_CUR : origin == 'e' ? SEEK_END : -1;
    if (whence < 0)
        return Error(v, "invalid origin");
    // fseek decides what is in range, so a position past the end may be accepted here, whereas the
    // blob's seek refuses it.
    return std::fseek(f, static_cast<long>(offset), whence) == 0 ? 0 : Error(v, "seek failed");
}

SQInteger FileReadN(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    SQInteger letter;
    if (!Arity(v, 1, 1) || !OpenSelf(v, self, f) || !IntegerArg(v, 1, letter))
        return SQ_ERROR;
    int width = SqNumberWidth(letter);
    if (width == 0)
        return Error(v, "invalid format");
    std::uint8_t raw[8];
    // A short read is an error but has still consumed the bytes it got, so the position moves,
    // unlike a failed readn on a blob.
    if (std::fread(raw, 1, static_cast<std::size_t>(width), f) != static_cast<std::size_t>(width))
        return Error(v, "io error, read past the end of the file");
    return Return(v, SqDecodeNumber(letter, raw));
}

SQInteger FileWriteN(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    SQInteger letter;
    if (!Arity(v, 2, 2) || !OpenSelf(v, self, f) || !IntegerArg(v, 2, letter))
        return SQ_ERROR;
    if (!Arg(v, 1).IsNumeric())
        return Error(v, "writen needs a number");
    int width = SqNumberWidth(letter);
    if (width == 0)
        return Error(v, "invalid format");
    std::uint8_t raw[8];
    SqEncodeNumber(Arg(v, 1), letter, raw);
    // Success may mean that the bytes reached the stream's buffer; a later failure to write them
    // out appears at flush or close.
    return std::fwrite(raw, 1, static_cast<std::size_t>(width), f) == static_cast<std::size_t>(width)
               ? 0
               : Error(v, "io error");
}

// readblob(size): the next size bytes as a blob (fewer at the end of the file; none is an error).
SQInteger FileReadBlob(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    SQInteger size;
    if (!Arity(v, 1, 1) || !OpenSelf(v, self, f) || !IntegerArg(v, 1, size))
        return SQ_ERROR;
    if (size < 0 || size > kMaxRead)
        return Error(v, "invalid size");
    // Checked before reading, so this failure consumes nothing from the file. The lookup happens
    // at call time, so the blob library may be registered after this one.
    if (v->m_shared->m_blobClass.IsNull())
        return Error(v, "the blob library is not registered");
    SSqValue made(SSqInstance::Make(v->m_shared, v->m_shared->m_blobClass.m_class));
    SqVec<std::uint8_t>& bytes = made.m_instance->m_bytes;
    // Memory for the full request is taken up front, however little the file still holds.
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    // A request for 0 bytes is not an error, even at the end, and gives an empty blob.
    if (got == 0 && size > 0)
        return Error(v, "io error, read past the end of the file");
    // Cuts the blob to what was read: asking for 100 bytes with 30 left returns a blob of 30.
    bytes.resize(got);
    return Return(v, made);
}

SQInteger FileWriteBlob(HSQUIRRELVM v)
{
    SSqInstance* self;
    std::FILE* f;
    if (!Arity(v, 1, 1) || !OpenSelf(v, self, f))
        return SQ_ERROR;
    SSqValue b = Arg(v, 1);
    // Tests the class by descent from the registered blob class. The null test must come before
    // m_class is used.
    if (b.m_type != OT_INSTANCE || v->m_shared->m_blobClass.IsNull() ||
        !b.m_instance->Class()->InstanceOf(v->m_shared->m_blobClass.m_class))
        return Error(v, "writeblob needs a blob");
    const SqVec<std::uint8_t>& bytes = b.m_instance->m_bytes;
    // Writes the whole blob regardless of its cursor. An empty blob succeeds, as 0 items written
    // equals its size.
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() ? 0 : Error(v, "io error");
}

// Reads a whole script file and compiles it; false with the error set.
bool CompileFile(CSqVm* v, bool raise, SSqValue& closure)
{
    SSqString* path;
    if (!StringArg(v, 1, path))
        return false;
    // A path with a zero byte inside is treated like a file that cannot be opened. Binary mode
    // passes the bytes on without newline translation.
    std::FILE* f = std::strlen(path->m_chars) == static_cast<std::size_t>(path->m_length)
                       ? std::fopen(path->m_chars, "rb")
                       : nullptr;
    if (!f)
        return v->Raise("cannot open the file");
    SqVec<char> text;
    char buffer[4096];
    std::size_t n;
    bool ok = true;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    {
        // Tested before the insert, so the collected text stays within the limit; a file of
        // exactly that size is accepted.
        if (text.size() + n > static_cast<std::size_t>(kMaxRead))
        {
            ok = false;
            break;
        }
        text.insert(text.end(), buffer, buffer + n);
    }
    // fread returns 0 both at the end and on an error, and ferror tells them apart. It must be
    // asked before fclose, after which the stream is invalid.
    ok = ok && !std::ferror(f);
    std::fclose(f);
    if (!ok)
        return v->Raise("cannot read the file");
    // The path is handed over with the text. An empty file reaches the compiler too, with length
    // 0.
    return v->Compile(text.data(), static_cast<SQInteger>(text.size()), path->m_chars, raise, closure);
}

// loadfile(path [, raiseerror]): the compiled main function of the file.
SQInteger IoLoadFile(HSQUIRRELVM v)
{
    SSqValue closure;
    // Arg(v, 2) is read even when the caller left the flag out, so this relies on Arg accepting an
    // index past the last argument.
    if (!Arity(v, 1, 2) || !CompileFile(v, Arg(v, 2).IsTrue(), closure))
        return SQ_ERROR;
    return Return(v, closure);
}

// dofile(path [, raiseerror]): compiles the file and runs it with the caller's `this`.
SQInteger IoDoFile(HSQUIRRELVM v)
{
    SSqValue closure;
    if (!Arity(v, 1, 2) || !CompileFile(v, Arg(v, 2).IsTrue(), closure))
        return SQ_ERROR;
    // Makes room for the one value pushed below, before the stack top is recorded.
    if (!v->Reserve(1))
        return SQ_ERROR;
    // The script's arguments start at this slot: just `this`, hence the count of 1 passed to
    // Invoke.
    SQInteger base = v->m_top;
    v->Push(Arg(v, 0));
    SSqValue result;
    // A failure inside the script makes dofile fail as well; otherwise the script's return value
    // becomes its result.
    if (!v->Invoke(closure, base, 1, false, result))
        return SQ_ERROR;
    return Return(v, result);
}
} // namespace
} // namespace NZyrEngine

SQRESULT sqstd_register_iolib(HSQUIRRELVM v)
{
    using namespace NZyrEngine;
    using namespace NZyrEngine::NSqNative;
    SSqTable* target = LibraryTarget(v, "io");
    if (!target)
        return SQ_ERROR;
    // No class hook is set here as the blob library does, because the file marker is stored on
    // each instance by the constructor once fopen succeeds.
    SSqValue cls = MakeNativeClass(v, {{"constructor", FileConstructor},
                                     {"close", FileClose},
                                     {"flush", FileFlush},
                                     {"tell", FileTell},
                                     {"len", FileLen},
                                     {"eos", FileEos},
                                     {"seek", FileSeek},
                                     {"readn", FileReadN},
                                     {"writen", FileWriteN},
                                     {"readblob", FileReadBlob},
                                     {"writeblob", FileWriteBlob}});
    target->Insert(v->m_shared->String("file"), cls);
    MakeTable(v, {{"loadfile", IoLoadFile}, {"dofile", IoDoFile}}, target);
    return SQ_OK;
}
