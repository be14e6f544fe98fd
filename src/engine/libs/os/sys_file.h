#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/fixed_string.h"

namespace NZyrEngine
{
// Raw OS file handle; all bits set means no file.
using FileHandle = u64;
constexpr FileHandle kInvalidFileHandle = ~0ull;

// Open-mode bits of CSysFile::Open, stored unchanged by the file streams.
constexpr u32 kOpenRead = 0x01;
constexpr u32 kOpenWrite = 0x02;
constexpr u32 kOpenCreate = 0x04;
constexpr u32 kOpenExclusive = 0x08;
constexpr u32 kOpenAppend = 0x10;
constexpr u32 kOpenUnbuffered = 0x20;

// Seek origins of CSysFile::Seek.
constexpr u32 kSeekBegin = 0;
constexpr u32 kSeekCurrent = 1;
constexpr u32 kSeekEnd = 2;

// Capacity of engine and system paths in bytes, terminator included.
constexpr u64 kSysPathCapacity = 512;

// System error numbers of the file layer. The Linux layer turns errno values
// into these numbers; an errno without an equivalent becomes
// kSysErrorCustomFlag | errno, which the category table treats as unhandled.
constexpr int kSysErrorNone = 0;
constexpr int kSysErrorFileNotFound = 2;
constexpr int kSysErrorPathNotFound = 3;
constexpr int kSysErrorTooManyOpenFiles = 4;
constexpr int kSysErrorAccessDenied = 5;
constexpr int kSysErrorInvalidHandle = 6;
constexpr int kSysErrorNotEnoughMemory = 8;
constexpr int kSysErrorSharingViolation = 32;
constexpr int kSysErrorHandleEof = 38;
constexpr int kSysErrorFileExists = 80;
constexpr int kSysErrorInvalidParameter = 87;
constexpr int kSysErrorBrokenPipe = 109;
constexpr int kSysErrorDiskFull = 112;
constexpr int kSysErrorInsufficientBuffer = 122;
constexpr int kSysErrorNegativeSeek = 131;
constexpr int kSysErrorDirNotEmpty = 145;
constexpr int kSysErrorAlreadyExists = 183;
constexpr int kSysErrorFilenameTooLong = 206;
constexpr int kSysErrorMoreData = 234;
constexpr int kSysErrorOperationAborted = 995;
constexpr int kSysErrorIoPending = 997;
constexpr int kSysErrorInvalidUserBuffer = 1784;
constexpr int kSysErrorCustomFlag = 0x20000000;

// Categories of the file layer's error records.
inline constexpr const char* kFsUnknown = "ER: Unknown";
inline constexpr const char* kFsPathNotFound = "FS: Path not found";
inline constexpr const char* kFsAccessDenied = "FS: Access Denied";
inline constexpr const char* kFsInvalidHandle = "FS: Invalid handle";
inline constexpr const char* kFsNotEnoughMemory = "FS: Not enough memory";
inline constexpr const char* kFsSharingViolation = "FS: Sharing violation";
inline constexpr const char* kFsHandlePastEof = "FS: Handle past EOF";
inline constexpr const char* kFsBrokenPipe = "FS: Broken pipe";
inline constexpr const char* kFsInsufficientBuffer = "FS: Insufficient buffer";
inline constexpr const char* kFsNegativeSeek = "FS: Negative seek";
inline constexpr const char* kFsFileAlreadyExists = "FS: File already exists";
inline constexpr const char* kFsMoreData = "FS: More data";
inline constexpr const char* kFsOperationAborted = "FS: Operation aborted";
inline constexpr const char* kFsIoPending = "FS: IO pending";
inline constexpr const char* kFsInvalidUserBuffer = "FS: Invalid user buffer";
inline constexpr const char* kFsUnhandled = "FS: Unhandled system error";

// The operating-system file layer: stateless free functions that take engine
// paths ('/' or '\' separators, at most 511 characters) and return engine
// error codes whose categories name the OS failure. A path longer than 511
// characters is refused rather than cut, so that no other file is touched.
class CSysFile
{
public:
    // Opens or creates path by the open-mode bits; *outHandle is kInvalidFileHandle unless it succeeds.
    static ErrCode Open(const char* path, u32 mode, FileHandle* outHandle);
    // Opens an existing file for shared reading; a missing path or a directory gives *outFound 0 and success.
    static ErrCode OpenExisting(const char* path, FileHandle* outHandle, i32* outFound,
                                u64* outLastWriteTime = nullptr);
    // Closes a handle; the zero handle is a programming error.
    static ErrCode Close(FileHandle handle);
    // Reads up to byteCount bytes at the current position; reading nothing at the end of the file fails.
    static ErrCode Read(FileHandle handle, void* buffer, u64 byteCount, u64* outBytesRead);
    // Reads up to byteCount bytes at a byte offset without using the handle's position.
    static ErrCode ReadAt(FileHandle handle, u64 offset, void* buffer, u64 byteCount, u64* outBytesRead);
    // Writes byteCount bytes at the current position; writing fewer fails.
    static ErrCode Write(FileHandle handle, const void* buffer, u64 byteCount);
    // The current position in bytes.
    static ErrCode Tell(FileHandle handle, u64* outPosition);
    // Moves the position by distance bytes from kSeekBegin, kSeekCurrent or kSeekEnd.
    static ErrCode Seek(FileHandle handle, i64 distance, u32 origin);
    // The size in bytes; 0 is written on failure.
    static ErrCode GetSize(FileHandle handle, u64* outSize);
    // Sets the end of the file in bytes; the position becomes the smaller of the old position and the size.
    static ErrCode SetSize(FileHandle handle, u64 size);
    // Writes the file's OS buffers to the device.
    static ErrCode Flush(FileHandle handle);
    // Deletes a file.
    static ErrCode Delete(const char* path);
    // Copies a file over any existing destination, which is left writable; copying a file onto itself fails.
    static ErrCode Copy(const char* sourcePath, const char* destinationPath);
    // True when path names an existing file that is not a directory.
    static bool Exists(const char* path);
    // True when path names an existing directory; the empty path counts as one.
    static bool IsDirectory(const char* path);
    // Creates the missing parents and then the directory; an existing directory is success.
    static ErrCode CreateDirectory(const char* path);
    // As CreateDirectory, but paths of two characters or fewer and existing directories succeed at once.
    static ErrCode CreatePath(const char* path);
    // Makes sure every directory above the path's last component exists.
    static ErrCode CreateParentDirectories(const char* path);
    // Writes the path up to its last separator, trailing separators dropped; empty when it has none.
    static void GetParentDirectory(char (&out)[kSysPathCapacity], const char* path);
    // The last-write time in 100-ns ticks since 1601-01-01 UTC.
    static ErrCode GetLastWriteTime(const char* path, u64* outTime);
    // Lists one directory level ('|' separates folders too) into the optional file and directory lists.
    static ErrCode FindInDirectory(const char* directory, CArray<SFixedString512>* files,
                                   CArray<SFixedString512>* directories, const char* pattern);
    // Turns an engine path into the OS form ('/' separators); false when it does not fit in outSize bytes.
    static bool MakeSystemPath(const char* path, char* out, u64 outSize);
    // Raises the error record of a system error number, naming path when given; returns its code.
    static ErrCode MapSystemError(const char* path, int systemError);
    // The system error number of the calling thread's last OS failure (errno).
    static int GetLastSystemError();
    // Converts an errno value into the system error number of the file layer.
    static int SystemErrorFromErrno(int errnoValue);
    // Writes the trimmed message text of a system error number (at most 127 characters).
    static void GetSystemErrorText(int systemError, char (&out)[128]);
    // The category text of a system error number.
    static const char* GetErrorCategory(int systemError);
};
} // namespace NZyrEngine
