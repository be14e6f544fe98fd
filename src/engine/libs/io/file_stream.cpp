#include "io/file_stream.h"

#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/fixed_string.h"
#include "containers/text.h"
#include "memory/allocator_set.h"
#include "os/sys_file.h"

#include <cstdio>

namespace NZyrEngine
{
namespace
{
constexpr u64 kAlignedBlockAlignment = 16;

// Closes a helper's file after a failure, dropping any error of the close.
void CloseReleasingError(CFile& file)
{
    ErrCode code = file.Close();
    ReleaseError(&code);
}

// Writes text over filePath in place; a failed write deletes the cut-short file.
ErrCode WriteTextInPlace(const CString& text, const char* filePath)
{
    CFile file(filePath);
    const u32 openMode = kOpenWrite | kOpenCreate;
    if (const ErrCode code = file.Open(&openMode); code != kOk)
        return code;
    const ErrCode written = file.Write(text.GetLength(), text.CStr());
    if (written != kOk)
    {
        CloseReleasingError(file);
        ErrCode deleted = file.DeleteFile();
        ReleaseError(&deleted);
        return written;
    }
    return file.Close();
}

ErrCode BlockTooSmall()
{
    return ZYR_RAISE(kCodeError, "Supplied memblock is too small to load file into");
}

u64 BlockBytes(const CMemBlock& block)
{
    return block.HasStorage() ? block.size : 0;
}

u64 BlockBytes(const CAlignedMemBlock& block)
{
    return block.data != nullptr ? block.size : 0;
}

void* BlockData(CMemBlock& block)
{
    return block.mem;
}

void* BlockData(CAlignedMemBlock& block)
{
    return block.data;
}

// Resizes keeping the leading bytes and zero-filling growth; false (block unchanged) on failure.
bool ResizeBlock(CMemBlock& block, u64 bytes)
{
    return block.Resize(bytes);
}

// Replaces the storage by fresh zero-filled aligned storage of bytes bytes; false (block unchanged) on failure.
bool ResizeBlock(CAlignedMemBlock& block, u64 bytes)
{
    if (bytes == block.size && (bytes == 0 || block.data != nullptr))
        return true;
    CAllocator* owner = block.allocator != nullptr ? block.allocator : GetCurrentAllocator();
    void* fresh = nullptr;
    if (bytes != 0)
    {
        if (owner == nullptr)
            return false;
        fresh = owner->AllocateAligned(kAlignedBlockAlignment, bytes);
        if (fresh == nullptr)
            return false;
        MemFill(fresh, 0, bytes);
    }
    if (block.data != nullptr && block.size != 0 && block.allocator != nullptr)
        block.allocator->FreeAligned(block.data);
    block.data = fresh;
    block.size = bytes;
    block.allocator = owner;
    return true;
}

template <class TBlock> ErrCode LoadFileToBlock(TBlock& block, const char* filePath, int resize)
{
    CFile file;
    const u32 openMode = kOpenRead;
    if (const ErrCode code = file.OpenPath(filePath, &openMode); code != kOk)
        return code;
    const u64 size = file.GetSize();
    // A block that cannot be made large enough is as good as one that is too small.
    if (resize != 0 && !ResizeBlock(block, size))
        return BlockTooSmall();
    if (BlockBytes(block) < size)
        return BlockTooSmall();
    if (size == 0)
        return file.Close();
    u64 count = size;
    if (const ErrCode code = file.ReadSome(&count, BlockData(block)); code != kOk)
    {
        CloseReleasingError(file);
        return code;
    }
    if (count < size)
        return ZYR_RAISE(kCodeError, "Failed to read entire contents of the file %s", file.path);
    return file.Close();
}
} // namespace

CFile::CFile()
{
    MemFill(path, 0, sizeof(path));
}

CFile::CFile(const char* filePath)
{
    StorePath(filePath);
}

CFile::~CFile()
{
    CErrorScope scope;
    ErrCode code = Close();
    ReleaseError(&code);
}

void CFile::StorePath(const char* filePath)
{
    // A path that does not fit is not cut (that could name another file): it is kept as no path at all.
    if (filePath == nullptr || StrLengthN(filePath, kPathCapacity) >= kPathCapacity)
        MemFill(path, 0, sizeof(path));
    else
        CopyFixedString(path, sizeof(path), filePath);
}

ErrCode CFile::Close()
{
    if (attached != 0)
    {
        MemFill(path, 0, sizeof(path));
        handle = kInvalidFileHandle;
        mode = 0;
        attached = 0;
        return kOk;
    }
    if (handle == kInvalidFileHandle)
        return kOk;
    const ErrCode code = CSysFile::Close(handle);
    if (code == kOk)
        handle = kInvalidFileHandle;
    return code;
}

ErrCode CFile::Flush()
{
    return CSysFile::Flush(handle);
}

u64 CFile::GetSize()
{
    u64 size = 0;
    ErrCode code = CSysFile::GetSize(handle, &size);
    if (code != kOk)
    {
        ReleaseError(&code);
        return 0;
    }
    return size;
}

ErrCode CFile::SetSize(u64 size)
{
    return CSysFile::SetSize(handle, size);
}

u64 CFile::Tell()
{
    u64 position = 0;
    ErrCode code = CSysFile::Tell(handle, &position);
    if (code != kOk)
    {
        ReleaseError(&code);
        return 0;
    }
    return position;
}

ErrCode CFile::Seek(u32 origin, u64 offset)
{
    u32 sysOrigin = kSeekBegin;
    if (origin == kStreamSeekEnd)
        sysOrigin = kSeekEnd;
    else if (origin == kStreamSeekCurrent)
        sysOrigin = kSeekCurrent;
    return CSysFile::Seek(handle, static_cast<i64>(offset), sysOrigin);
}

ErrCode CFile::ReadSome(u64* size, void* destination)
{
    u64 count = 0;
    const ErrCode code = CSysFile::Read(handle, destination, *size, &count);
    *size = count;
    return code;
}

ErrCode CFile::Write(u64 size, const void* source)
{
    return CSysFile::Write(handle, source, size);
}

ErrCode CFile::Reopen()
{
    if (const ErrCode code = Close(); code != kOk)
        return code;
    const u32 storedMode = mode;
    return Open(&storedMode);
}

ErrCode CFile::DeleteFile()
{
    return CSysFile::Delete(path);
}

ErrCode CFile::OpenPath(const char* filePath, const u32* openMode)
{
    StorePath(filePath);
    return Open(openMode);
}

ErrCode CFile::OpenPathAlt(const char* filePath, const u32* openMode)
{
    return OpenPath(filePath, openMode);
}

ErrCode CFile::Open(const u32* openMode)
{
    if (const ErrCode code = Close(); code != kOk)
        return code;
    if (path[0] == '\0')
        return ZYR_RAISE_BASIC(kIoInvalidFilePath);
    mode = *openMode;
    return CSysFile::Open(path, mode, &handle);
}

ErrCode CFile::Attach(FileHandle foreignHandle, const char* filePath)
{
    if (const ErrCode code = Close(); code != kOk)
        return code;
    if (foreignHandle == kInvalidFileHandle)
        return ZYR_RAISE(kCodeError, "Invalid file handle passed to Attach");
    handle = foreignHandle;
    StorePath(filePath);
    mode = 0;
    attached = 1;
    return kOk;
}

ErrCode CFile::Detach()
{
    MemFill(path, 0, sizeof(path));
    handle = kInvalidFileHandle;
    mode = 0;
    attached = 0;
    return kOk;
}

bool CFile::Exists() const
{
    if (handle != kInvalidFileHandle)
        return true;
    return CSysFile::Exists(path);
}

ErrCode LoadTextFile(CString* text, const char* filePath)
{
    CFile file(filePath);
    const u32 openMode = kOpenRead;
    if (const ErrCode code = file.Open(&openMode); code != kOk)
        return code;
    if (file.handle == kInvalidFileHandle)
        return ZYR_RAISE(kIoStreamIsEmpty, "File '%s' could not be read", file.path);
    text->Assign("");
    u64 size = 0;
    if (ErrCode code = CSysFile::GetSize(file.handle, &size); code != kOk)
    {
        ReleaseError(&code);
        return kOk;
    }
    if (size == 0)
        return kOk;
    if (!text->Reserve(size + 1))
        return ZYR_RAISE(kCodeError, "Not enough memory to load the file %s", file.path);
    MemFill(text->Data(), 0, size + 1);
    u64 count = size;
    if (const ErrCode code = file.ReadSome(&count, text->Data()); code != kOk)
        return code;
    text->iused = size + 1;
    text->Data()[size] = '\0';
    return file.Close();
}

ErrCode SaveTextFile(const CString& text, const char* filePath)
{
    // The text is written whole beside the file and then takes its place, so that a write that fails part-way
    // (a full disk) leaves the old file as it was instead of truncated or deleted. Where no file can be made
    // beside it (a path with no room for the suffix, a folder that may not be written), it is written in place.
    static constexpr char kSuffix[] = ".tmp";
    if (StrLengthN(filePath, kSysPathCapacity) + sizeof(kSuffix) > kSysPathCapacity)
        return WriteTextInPlace(text, filePath);
    // A file that may not be written (read-only) must not be replaced either: opening it for appending tells,
    // and changes nothing.
    if (CSysFile::Exists(filePath))
    {
        FileHandle handle = kInvalidFileHandle;
        if (const ErrCode code = CSysFile::Open(filePath, kOpenAppend, &handle); code != kOk)
            return code;
        if (const ErrCode code = CSysFile::Close(handle); code != kOk)
            return code;
    }
    char temporary[kSysPathCapacity];
    FormatString(temporary, sizeof(temporary), "%s%s", filePath, kSuffix);
    CFile file(temporary);
    const u32 openMode = kOpenWrite | kOpenCreate;
    if (ErrCode opened = file.Open(&openMode); opened != kOk)
    {
        ReleaseError(&opened);
        return WriteTextInPlace(text, filePath);
    }
    ErrCode code = file.Write(text.GetLength(), text.CStr());
    if (code == kOk)
        code = file.Close();
    else
        CloseReleasingError(file);
    if (code == kOk)
    {
        char from[kSysPathCapacity];
        char to[kSysPathCapacity];
        if (CSysFile::MakeSystemPath(temporary, from, sizeof(from)) &&
            CSysFile::MakeSystemPath(filePath, to, sizeof(to)) && std::rename(from, to) == 0)
            return kOk;
        code = CSysFile::MapSystemError(filePath, CSysFile::GetLastSystemError());
    }
    ErrCode deleted = CSysFile::Delete(temporary);
    ReleaseError(&deleted);
    return code;
}

ErrCode LoadFileToMemBlock(CMemBlock* block, const char* filePath, int resize)
{
    return LoadFileToBlock(*block, filePath, resize);
}

ErrCode LoadFileToMemBlock(CAlignedMemBlock* block, const char* filePath, int resize)
{
    return LoadFileToBlock(*block, filePath, resize);
}
} // namespace NZyrEngine
