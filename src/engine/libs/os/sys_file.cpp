/*
 * Carries out the engine's file and directory operations with Linux system calls and reports
 * failures in Windows-style error codes. Paths go through MakeSystemPath, which turns backslashes
 * into slashes, and a file handle is the descriptor's number, with 0 kept out of use. A failed
 * call leaves its reason in errno; that is translated to a kSysError code, then to a category and
 * a text, and MapSystemError raises the result. Nothing between the failing call and that
 * translation may disturb errno. Share modes are imitated with advisory flock locks, which are
 * taken before existing contents are truncated.
 */
#include "os/sys_file.h"

#include "containers/error.h"
#include "containers/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
// Largest byte count that one read or write call moves on Linux.
constexpr u64 kMaxTransfer = 0x7FFFF000ull;
// Seconds between 1601-01-01 and 1970-01-01, the epochs of file times and Unix times.
constexpr u64 kFileTimeEpochOffset = 11644473600ull;

// A path in its OS form, or a failure that has already been turned into an error code.
struct SSystemPath
{
    // The capacity includes the terminating zero, so the longest path that fits has
    // kSysPathCapacity - 1 characters.
    char text[kSysPathCapacity];
};

// Converts path into out; raises the "too long" error for path and returns its code when it does not fit.
ErrCode ToSystemPath(const char* path, SSystemPath& out, const char* reportPath)
{
    if (CSysFile::MakeSystemPath(path, out.text, sizeof(out.text)))
        return kOk;
    // The path did not fit, so the message gets a copy bounded by the same capacity; reportPath,
    // when given, replaces path in the message.
    char shortened[kSysPathCapacity];
    CopyFixedString(shortened, sizeof(shortened), reportPath != nullptr ? reportPath : path);
    return CSysFile::MapSystemError(shortened, kSysErrorFilenameTooLong);
}

// Raises the error for the current errno, so it must run before any other call that could change
// errno. A null path gives a message without a file name.
ErrCode MapErrno(const char* path)
{
    return CSysFile::MapSystemError(path, CSysFile::GetLastSystemError());
}

// The file descriptor behind a handle, or -1 for handles that this layer never hands out.
int ToFd(FileHandle handle)
{
    // A valid handle is the descriptor itself (handle 5 is descriptor 5), so a value above INT_MAX
    // cannot have come from open.
    if (handle == 0 || handle > static_cast<u64>(INT_MAX))
        return -1;
    return static_cast<int>(handle);
}

// Raised when ToFd returns -1; the code is fixed, so errno plays no part.
ErrCode BadHandle()
{
    return CSysFile::MapSystemError(nullptr, kSysErrorInvalidHandle);
}

// Follows symbolic links. The result is false for an empty, overlong, missing or unreachable path
// alike, so callers cannot tell these cases apart.
bool StatPath(const char* path, struct stat* st)
{
    SSystemPath sys;
    if (!CSysFile::MakeSystemPath(path, sys.text, sizeof(sys.text)) || sys.text[0] == '\0')
        return false;
    return ::stat(sys.text, st) == 0;
}

// Moves a descriptor away from 0, so that the zero handle never names an open file.
int AvoidZeroFd(int fd)
{
    if (fd != 0)
        return fd;
    // Asks for the lowest free descriptor from 3 up, which also stays clear of the standard
    // streams. The original is closed even when the duplication fails; the caller then gets -1
    // with the errno of fcntl, kept across close, and has nothing left to close.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// For failure paths that still have to report the errno of an earlier call, which close could
// overwrite.
void CloseKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// Reads the status of a freshly opened descriptor; a directory is refused as access denied.
// On failure the descriptor is closed.
ErrCode StatOpenedFile(int fd, const char* path, struct stat* st)
{
    // The check is needed because Linux lets a directory be opened read-only; without it the
    // failure would only show up at the first read.
    if (::fstat(fd, st) != 0)
    {
        CloseKeepingErrno(fd);
        return MapErrno(path);
    }
    if (S_ISDIR(st->st_mode))
    {
        ::close(fd);
        return CSysFile::MapSystemError(path, kSysErrorAccessDenied);
    }
    return kOk;
}

// Takes the advisory lock that stands in for the share mode; false when another handle's share mode refuses it.
bool LockForSharing(int fd, bool exclusive)
{
    // LOCK_NB makes a conflict fail at once instead of waiting. The lock belongs to the open file,
    // not to the process, so two opens within one process can conflict too, and it ends when the
    // last descriptor of that open file is closed.
    for (;;)
    {
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        // Only a real conflict refuses the open. Other failures, such as a file system without
        // flock support, count as success, and the file is then used without a lock.
        return errno != EWOULDBLOCK;
    }
}

// A plain close is enough here, since the reported code is fixed and errno is not read afterwards.
ErrCode SharingViolation(const char* path, int fd)
{
    ::close(fd);
    return CSysFile::MapSystemError(path, kSysErrorSharingViolation);
}

// Reads or writes byteCount bytes in calls of at most kMaxTransfer bytes until done, the end of the file, or a failure.
template <class Call> bool TransferAll(u64 byteCount, u64* outDone, Call call)
{
    // Bytes moved so far; call receives it as the offset into the buffer. A true result does not
    // promise that byteCount was reached, so callers compare *outDone themselves.
    u64 done = 0;
    while (done < byteCount)
    {
        // A 5 GiB request needs at least three calls: two of 2147479552 bytes and one of
        // 1073750016. The limit is a multiple of 4096, so full chunks keep page alignment.
        const u64 chunk = std::min(byteCount - done, kMaxTransfer);
        const ssize_t moved = call(done, chunk);
        if (moved < 0)
        {
            // A signal arrived before any byte moved, so the same chunk is tried again.
            if (errno == EINTR)
                continue;
            *outDone = done;
            return false;
        }
        // Zero means the end of the file when reading, or no progress when writing; going on would
        // loop forever.
        if (moved == 0)
            break;
        done += static_cast<u64>(moved);
    }
    *outDone = done;
    return true;
}

// Creates one directory; an existing directory is success, an existing file is not.
ErrCode MakeOneDirectory(const char* path)
{
    SSystemPath sys;
    if (ErrCode err = ToSystemPath(path, sys, path); err != kOk)
        return err;
    // The process umask removes bits from 0777. The parent must already exist.
    if (::mkdir(sys.text, 0777) == 0)
        return kOk;
    // EEXIST only says that the name is taken. The stat tells a directory, perhaps just made by
    // another process, from a file that blocks the path.
    if (errno == EEXIST)
    {
        struct stat st;
        if (::stat(sys.text, &st) == 0 && S_ISDIR(st.st_mode))
            return kOk;
        return CSysFile::MapSystemError(path, kSysErrorAlreadyExists);
    }
    return MapErrno(path);
}

// True where the upward search may end: at an existing directory, or at a text shorter than three
// characters such as "/" or "C:", which is taken as given.
bool StopsDirectoryChain(const char* directory)
{
    return StrLengthN(directory, kSysPathCapacity) < 3 || CSysFile::IsDirectory(directory);
}

// Creates directory and every missing directory above it, from the deepest existing one down.
ErrCode CreateDirectoryChain(const char (&directory)[kSysPathCapacity])
{
    if (StopsDirectoryChain(directory))
        return kOk;
    char prefix[kSysPathCapacity];
    CopyFixedString(prefix, sizeof(prefix), directory);
    const u64 length = StrLengthN(prefix, kSysPathCapacity);
    u64 start = 0;
    // Walks back from the end, cutting the text at each slash to test the part before it, then
    // puts the slash back. For "/data/a/b" with only "/data" present, "/data/a" fails the test at
    // index 7 and "/data" passes at index 5, so start becomes 5. Index 0 is never cut, because
    // that would test an empty path. If no prefix passes, start stays 0.
    for (u64 i = length; i-- > 1;)
    {
        if (prefix[i] != '/')
            continue;
        prefix[i] = '\0';
        const bool stops = StopsDirectoryChain(prefix);
        prefix[i] = '/';
        if (stops)
        {
            start = i;
            break;
        }
    }
    // Walks forward from the found prefix and creates each missing level; in the example above
    // this makes "/data/a", and the call after the loop makes "/data/a/b".
    for (u64 i = start + 1; i < length; ++i)
    {
        // The second slash of a pair is skipped, since the level before it was handled at the
        // first one.
        if (prefix[i] != '/' || prefix[i - 1] == '/')
            continue;
        prefix[i] = '\0';
        ErrCode err = MakeOneDirectory(prefix);
        prefix[i] = '/';
        if (err != kOk)
            return err;
    }
    return MakeOneDirectory(directory);
}

// Expects zero-terminated text. Removes every carriage return, then blanks, tabs and newlines at
// both ends: "Busy.\r\n" first becomes "Busy.\n" and then "Busy.".
void TrimErrorText(char (&text)[128])
{
    u64 write = 0;
    for (u64 read = 0; text[read] != '\0'; ++read)
        if (text[read] != '\r')
            text[write++] = text[read];
    text[write] = '\0';
    text[127] = '\0';
    u64 begin = 0;
    while (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\n')
        ++begin;
    u64 end = StrLengthN(text, sizeof(text));
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n'))
        --end;
    MemCopy(text, text + begin, end - begin);
    // Clears the rest of the buffer, so no remains of the longer text stay behind the result.
    MemFill(text + (end - begin), 0, sizeof(text) - (end - begin));
}

// Compares byte values, so case matters and digits are not read as numbers: "map10" comes before
// "map2".
int CompareEntries(const SFixedString512& a, const SFixedString512& b)
{
    return std::strcmp(a.text, b.text);
}

// Lists directory entries in name order, as the engine's original file systems do.
void SortEntries(CArray<SFixedString512>* list, u64 from)
{
    // Entries before index from were in the list before this listing and keep their places; fewer
    // than two new entries need no sorting.
    if (list == nullptr || list->Count() <= from + 1)
        return;
    std::sort(list->Data() + from, list->Data() + list->Count(),
              [](const SFixedString512& a, const SFixedString512& b) { return CompareEntries(a, b) < 0; });
}
} // namespace

// Fails only when outSize is 0 or the path with its terminating zero does not fit. A null path
// becomes the empty path. Where out has any room it is filled completely: with the path and
// trailing zeros on success, with zeros alone on failure. For example, "data\maps\a.bin" becomes
// "data/maps/a.bin".
bool CSysFile::MakeSystemPath(const char* path, char* out, u64 outSize)
{
    if (outSize == 0)
        return false;
    const char* text = path != nullptr ? path : "";
    const u64 length = StrLengthN(text, outSize);
    if (length >= outSize || length >= kSysPathCapacity)
    {
        MemFill(out, 0, outSize);
        return false;
    }
    for (u64 i = 0; i < length; ++i)
        out[i] = text[i] == '\\' ? '/' : text[i];
    MemFill(out + length, 0, outSize - length);
    return true;
}

// Many errno values share one code, so the translation loses detail: EACCES, EPERM, EROFS and
// EISDIR all become kSysErrorAccessDenied.
int CSysFile::SystemErrorFromErrno(int errnoValue)
{
    switch (errnoValue)
    {
    case 0:
        return kSysErrorNone;
    case ENOENT:
        return kSysErrorFileNotFound;
    case ENOTDIR:
        return kSysErrorPathNotFound;
    case EMFILE:
    case ENFILE:
        return kSysErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return kSysErrorAccessDenied;
    case EBADF:
        return kSysErrorInvalidHandle;
    case ENOMEM:
        return kSysErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY:
    // On Linux this is the same number as EAGAIN, so a case for EAGAIN cannot be added beside it.
    case EWOULDBLOCK:
        return kSysErrorSharingViolation;
    case EEXIST:
        return kSysErrorAlreadyExists;
    case EINVAL:
        return kSysErrorInvalidParameter;
    case EPIPE:
        return kSysErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
        return kSysErrorDiskFull;
    case ERANGE:
        return kSysErrorInsufficientBuffer;
    case ENOTEMPTY:
        return kSysErrorDirNotEmpty;
    case ENAMETOOLONG:
        return kSysErrorFilenameTooLong;
    case ECANCELED:
        return kSysErrorOperationAborted;
    case EINPROGRESS:
        return kSysErrorIoPending;
    case EFAULT:
        return kSysErrorInvalidUserBuffer;
    default:
        // An errno without a counterpart travels in the low 16 bits under the custom flag, and
        // GetSystemErrorText takes it out again. ELOOP (40) becomes kSysErrorCustomFlag | 40 and
        // still gets its own text.
        return kSysErrorCustomFlag | (errnoValue & 0xFFFF);
    }
}

int CSysFile::GetLastSystemError()
{
    return SystemErrorFromErrno(errno);
}

// Chooses the category under which MapSystemError raises a code. Codes without a case, such as
// kSysErrorDiskFull and those with the custom flag, fall to kFsUnhandled, where only the number
// and text identify them.
const char* CSysFile::GetErrorCategory(int systemError)
{
    switch (systemError)
    {
    case kSysErrorFileNotFound:
    case kSysErrorPathNotFound:
        return kFsPathNotFound;
    case kSysErrorAccessDenied:
        return kFsAccessDenied;
    case kSysErrorInvalidHandle:
        return kFsInvalidHandle;
    case kSysErrorNotEnoughMemory:
        return kFsNotEnoughMemory;
    case kSysErrorSharingViolation:
        return kFsSharingViolation;
    case kSysErrorHandleEof:
        return kFsHandlePastEof;
    case kSysErrorBrokenPipe:
        return kFsBrokenPipe;
    case kSysErrorInsufficientBuffer:
        return kFsInsufficientBuffer;
    case kSysErrorNegativeSeek:
        return kFsNegativeSeek;
    case kSysErrorAlreadyExists:
        return kFsFileAlreadyExists;
    case kSysErrorMoreData:
        return kFsMoreData;
    case kSysErrorOperationAborted:
        return kFsOperationAborted;
    case kSysErrorIoPending:
        return kFsIoPending;
    case kSysErrorInvalidUserBuffer:
        return kFsInvalidUserBuffer;
    default:
        return kFsUnhandled;
    }
}

// Goes back from the code to one representative errno and asks the C library for its text, so
// errors that share a code share a text: EROFS reads like EACCES. Codes that no errno describes
// well get a fixed sentence.
void CSysFile::GetSystemErrorText(int systemError, char (&out)[128])
{
    const char* fixed = nullptr;
    int errnoValue = 0;
    switch (systemError)
    {
    case kSysErrorFileNotFound:
    case kSysErrorPathNotFound:
        errnoValue = ENOENT;
        break;
    case kSysErrorTooManyOpenFiles:
        errnoValue = EMFILE;
        break;
    case kSysErrorAccessDenied:
        errnoValue = EACCES;
        break;
    case kSysErrorInvalidHandle:
        errnoValue = EBADF;
        break;
    case kSysErrorNotEnoughMemory:
        errnoValue = ENOMEM;
        break;
    case kSysErrorSharingViolation:
        fixed = "The file is in use by another open handle that does not share it.";
        break;
    case kSysErrorHandleEof:
        fixed = "Reached the end of the file.";
        break;
    case kSysErrorFileExists:
    case kSysErrorAlreadyExists:
        errnoValue = EEXIST;
        break;
    case kSysErrorInvalidParameter:
        errnoValue = EINVAL;
        break;
    case kSysErrorBrokenPipe:
        errnoValue = EPIPE;
        break;
    case kSysErrorDiskFull:
        errnoValue = ENOSPC;
        break;
    case kSysErrorInsufficientBuffer:
        errnoValue = ERANGE;
        break;
    case kSysErrorNegativeSeek:
        fixed = "The position would lie before the beginning of the file.";
        break;
    case kSysErrorDirNotEmpty:
        errnoValue = ENOTEMPTY;
        break;
    case kSysErrorFilenameTooLong:
        errnoValue = ENAMETOOLONG;
        break;
    case kSysErrorOperationAborted:
        errnoValue = ECANCELED;
        break;
    case kSysErrorIoPending:
        errnoValue = EINPROGRESS;
        break;
    case kSysErrorInvalidUserBuffer:
        errnoValue = EFAULT;
        break;
    default:
        if (systemError & kSysErrorCustomFlag)
            errnoValue = systemError & 0xFFFF;
        else
            fixed = "Unknown system error.";
        break;
    }
    char scratch[128] = {};
    // This form of strerror_r returns the text and may leave scratch untouched, so the returned
    // pointer must be used, not the buffer.
    if (fixed == nullptr)
        fixed = ::strerror_r(errnoValue, scratch, sizeof(scratch));
    CopyFixedString(out, sizeof(out), fixed);
    TrimErrorText(out);
}

// Every system failure in these methods is raised here. The number in the message is the kSysError
// code, not the errno. A null path selects the shorter message, as used by calls that know only a
// handle.
ErrCode CSysFile::MapSystemError(const char* path, int systemError)
{
    // A caller that reports a failure while errno is 0 ends up here, so it still gets an error
    // instead of kOk.
    if (systemError == kSysErrorNone)
        return ZYR_RAISE_BASIC(kFsUnknown);
    char text[128];
    GetSystemErrorText(systemError, text);
    const char* category = GetErrorCategory(systemError);
    if (path != nullptr)
        return ZYR_RAISE(category, "While operating on file '%s'\n    Windows Error (%d): %s", path, systemError, text);
    return ZYR_RAISE(category, "Windows Error (%d): '%s'", systemError, text);
}

ErrCode CSysFile::Open(const char* path, u32 mode, FileHandle* outHandle)
{
    *outHandle = kInvalidFileHandle;
    char enginePath[kSysPathCapacity];
    CopyFixedString(enginePath, sizeof(enginePath), path);
    SSystemPath sys;
    if (ErrCode err = ToSystemPath(path, sys, enginePath); err != kOk)
        return err;

    // Each flag is read separately because access, lock, creation and truncation depend on
    // different combinations of them.
    const bool read = (mode & kOpenRead) != 0;
    const bool write = (mode & kOpenWrite) != 0;
    const bool create = (mode & kOpenCreate) != 0;
    const bool exclusive = (mode & kOpenExclusive) != 0;
    const bool append = (mode & kOpenAppend) != 0;

    int flags = O_CLOEXEC;
    if (read)
        flags |= write ? O_RDWR : O_RDONLY;
    else
        flags |= (write || append) ? O_WRONLY : O_RDONLY;

    // Share modes become advisory locks: readers that share everything and
    // writers that share reading take a shared lock, the rest an exclusive one.
    bool lockExclusive = true;
    // Only the low five bits of mode are compared, and kOpenRead must be the only one set. A mode
    // with neither write nor append that fails this test keeps the exclusive lock.
    if ((mode & 0x1F) == kOpenRead)
        lockExclusive = false;
    else if (write || append)
        lockExclusive = exclusive;

    // Truncation is done after the lock instead of with O_TRUNC, so an open that is refused for
    // sharing leaves the file's contents alone.
    bool truncate = false;
    bool refuseExisting = false;
    if (create && append)
    {
        struct stat st;
        // An existing file is opened as it is. For a missing one, O_EXCL makes the open fail if
        // another process creates the file after this stat.
        if (!(::stat(sys.text, &st) == 0 && !S_ISDIR(st.st_mode)))
            flags |= O_CREAT | O_EXCL;
    }
    else if (create)
    {
        if (exclusive)
            flags |= O_CREAT | O_EXCL;
        else
        {
            // An existing file is reused and emptied later; a missing one is created.
            flags |= O_CREAT;
            truncate = true;
        }
    }
    else if (write && !append)
        truncate = true;
    else if (exclusive)
    {
        flags |= O_CREAT | O_EXCL;
        refuseExisting = true;
    }

    if (mode & kOpenUnbuffered)
    {
        // With O_DIRECT, Linux usually requires buffer address, offset and size to be aligned to
        // the block size, and callers have to provide that.
        flags |= O_DIRECT;
        if (write)
            flags |= O_DSYNC;
    }

    // Missing parent directories are created only for modes without kOpenRead.
    if (!read)
    {
        if (ErrCode err = CreateParentDirectories(enginePath); err != kOk)
            return err;
    }

    int fd = ::open(sys.text, flags, 0666);
    // Some file systems reject O_DIRECT with EINVAL, so the open is repeated without it; O_DSYNC
    // stays if it was set.
    if (fd < 0 && errno == EINVAL && (flags & O_DIRECT))
        fd = ::open(sys.text, flags & ~O_DIRECT, 0666);
    if (fd < 0)
    {
        // EEXIST can only come from the O_EXCL cases; refuseExisting decides which of the two
        // codes the caller sees.
        if (errno == EEXIST)
            return MapSystemError(enginePath, refuseExisting ? kSysErrorAlreadyExists : kSysErrorFileExists);
        return MapErrno(enginePath);
    }
    fd = AvoidZeroFd(fd);
    if (fd < 0)
        return MapErrno(enginePath);

    struct stat st;
    // StatOpenedFile has already closed the descriptor when it fails.
    if (const ErrCode code = StatOpenedFile(fd, enginePath, &st); code != kOk)
        return code;
    if (!LockForSharing(fd, lockExclusive))
        return SharingViolation(enginePath, fd);
    if (truncate && ::ftruncate(fd, 0) != 0)
    {
        CloseKeepingErrno(fd);
        return MapErrno(enginePath);
    }
    // The position is set to the end once and O_APPEND is not used, so a later Seek also moves
    // where writes go.
    if (append && ::lseek(fd, 0, SEEK_END) < 0)
    {
        CloseKeepingErrno(fd);
        return MapErrno(nullptr);
    }
    *outHandle = static_cast<FileHandle>(fd);
    return kOk;
}

// A missing file is not an error: the result is kOk with *outFound 0 and an invalid handle, so
// callers must test *outFound and not just the code. The file is opened for reading under a shared
// lock.
ErrCode CSysFile::OpenExisting(const char* path, FileHandle* outHandle, i32* outFound, u64* outLastWriteTime)
{
    *outHandle = kInvalidFileHandle;
    *outFound = 0;
    char enginePath[kSysPathCapacity];
    CopyFixedString(enginePath, sizeof(enginePath), path);
    SSystemPath sys;
    if (ErrCode err = ToSystemPath(path, sys, enginePath); err != kOk)
        return err;
    struct stat st;
    // An empty path, a directory and any stat failure, including denied access, all count as not
    // found. A file that disappears after this test makes open fail, and that is reported as an
    // error.
    if (sys.text[0] == '\0' || ::stat(sys.text, &st) != 0 || S_ISDIR(st.st_mode))
        return kOk;
    int fd = ::open(sys.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return MapErrno(enginePath);
    fd = AvoidZeroFd(fd);
    if (fd < 0)
        return MapErrno(enginePath);
    if (!LockForSharing(fd, false))
        return SharingViolation(enginePath, fd);
    if (outLastWriteTime != nullptr)
    {
        // The time is read through the path, not the descriptor. A null outLastWriteTime skips
        // this step.
        if (ErrCode err = GetLastWriteTime(enginePath, outLastWriteTime); err != kOk)
        {
            ::close(fd);
            return err;
        }
    }
    *outHandle = static_cast<FileHandle>(fd);
    *outFound = 1;
    return kOk;
}

// Closing also releases the lock taken at opening. Handle 0 gets its own error, apart from other
// bad handles.
ErrCode CSysFile::Close(FileHandle handle)
{
    if (handle == 0)
        return ZYR_RAISE(kCodeError, "Invalid file for close call.");
    const int fd = ToFd(handle);
    if (fd < 0)
        return BadHandle();
    // On Linux the descriptor is gone even when close reports EINTR. A second close could hit a
    // descriptor that another thread has just received, so EINTR counts as success.
    if (::close(fd) != 0 && errno != EINTR)
        return MapErrno(nullptr);
    return kOk;
}

// Reads from the current position and advances it. A short read is success: at position 60 of a
// 100-byte file, asking for 64 bytes gives kOk with 40, and the next call raises the end-of-file
// error. After a failure *outBytesRead holds the bytes that did arrive. A request for 0 bytes
// succeeds before the handle is checked.
ErrCode CSysFile::Read(FileHandle handle, void* buffer, u64 byteCount, u64* outBytesRead)
{
    *outBytesRead = 0;
    if (byteCount == 0)
        return kOk;
    const int fd = ToFd(handle);
    if (fd < 0)
        return BadHandle();
    u8* bytes = static_cast<u8*>(buffer);
    const bool ok =
        TransferAll(byteCount, outBytesRead, [&](u64 done, u64 chunk) { return ::read(fd, bytes + done, chunk); });
    if (!ok)
        return MapErrno(nullptr);
    if (*outBytesRead == 0)
        return MapSystemError(nullptr, kSysErrorHandleEof);
    return kOk;
}

// Works like Read but takes the position as an argument and leaves the handle's own position
// unchanged, so threads can read different parts through one handle.
ErrCode CSysFile::ReadAt(FileHandle handle, u64 offset, void* buffer, u64 byteCount, u64* outBytesRead)
{
    *outBytesRead = 0;
    if (byteCount == 0)
        return kOk;
    const int fd = ToFd(handle);
    if (fd < 0)
        return BadHandle();
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (offset > static_cast<u64>(INT64_MAX))
        return MapSystemError(nullptr, kSysErrorInvalidParameter);
    u8* bytes = static_cast<u8*>(buffer);
    const bool ok = TransferAll(byteCount, outBytesRead,
                                [&](u64 done, u64 chunk)
                                { return ::pread(fd, bytes + done, chunk, static_cast<off_t>(offset + done)); });
    if (!ok)
        return MapErrno(nullptr);
    if (*outBytesRead == 0)
        return MapSystemError(nullptr, kSysErrorHandleEof);
    return kOk;
}

// Succeeds only when all bytes were written. After a failure part of the data may already be in
// the file and the position has moved past it.
ErrCode CSysFile::Write(FileHandle handle, const void* buffer, u64 byteCount)
{
    if (byteCount == 0)
        return kOk;
    const int fd = ToFd(handle);
    if (fd < 0)
        return BadHandle();
    const u8* bytes = static_cast<const u8*>(buffer);
    u64 written = 0;
    // A write that returns 0 does not set errno. Clearing it first keeps a stale value out of the
    // test below, which reports a full disk when errno is still 0.
    errno = 0;
    const bool ok =
        TransferAll(byteCount, &written, [&](u64 done, u64 chunk) { return ::write(fd, bytes + done, chunk); });
    if (!ok)
        return MapErrno(nullptr);
    if (written < byteCount)
        return MapSystemError(nullptr, errno != 0 ? GetLastSystemError() : kSysErrorDiskFull);
    return kOk;
}

ErrCode CSysFile::Tell(FileHandle handle, u64* outPosition)
{
    *outPosition = 0;
    const int fd = ToFd(handle);
    if (fd < 0)
        return BadHandle();
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0)
        return MapErrno(nullptr);
    *outPosition = static_cast<u64>(position);
    return kOk;
}

// Positions past the end are accepted, and the file grows only when something is written there.
ErrCode CSysFile::Seek(FileHandle handle, i64 distance, u32 origin)
{
    const int fd = ToFd(handle);
    if (fd < 0)
        return BadHandle();
    int whence = SEEK_SET;
    if (origin == kSeekCurrent)
        whence = SEEK_CUR;
    else if (origin == kSeekEnd)
        whence = SEEK_END;
    else if (origin != kSeekBegin)
        return MapSystemError(nullptr, kSysErrorInvalidParameter);
    // The origin is already checked, so EINVAL here means a position before the start, such as
    // moving -10 from position 4.
    if (::lseek(fd, static_cast<off_t>(distance), whence) < 0)
        return MapSystemError(nullptr, errno == EINVAL ? kSysErrorNegativeSeek : GetLastSystemError());
    return kOk;
}

// Asks the descriptor for the size, so the position does not move.
ErrCode CSysFile::GetSize(FileHandle handle, u64* outSize)
{
    *outSize = 0;
    const int fd = ToFd(handle);
    if (fd < 0)
        return BadHandle();
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return MapErrno(nullptr);
    *outSize = static_cast<u64>(st.st_size);
    return kOk;
}

// Growing fills the new part with zeros, and the handle must be open for writing.
ErrCode CSysFile::SetSize(FileHandle handle, u64 size)
{
    const int fd = ToFd(handle);
    if (fd < 0)
        return BadHandle();
    if (size > static_cast<u64>(INT64_MAX))
        return MapSystemError(nullptr, kSysErrorInvalidParameter);
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0)
        return MapErrno(nullptr);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return MapErrno(nullptr);
    // ftruncate leaves the position alone. With position 500 and a new size of 200 it is pulled
    // back to 200; otherwise the next write would leave a zero-filled gap from 200 to 499.
    if (static_cast<u64>(position) > size && ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0)
        return MapErrno(nullptr);
    return kOk;
}

ErrCode CSysFile::Flush(FileHandle handle)
{
    const int fd = ToFd(handle);
    if (fd < 0)
        return BadHandle();
    // Blocks until the kernel has passed the file's data and metadata to the storage device.
    if (::fsync(fd) != 0)
        return MapErrno(nullptr);
    return kOk;
}

ErrCode CSysFile::Delete(const char* path)
{
    char enginePath[kSysPathCapacity];
    CopyFixedString(enginePath, sizeof(enginePath), path);
    SSystemPath sys;
    if (ErrCode err = ToSystemPath(path, sys, enginePath); err != kOk)
        return err;
    // unlink removes a name, not a directory. Handles that are still open keep working on the
    // contents until they are closed.
    if (::unlink(sys.text) != 0)
        return MapErrno(enginePath);
    return kOk;
}

// Copies contents and permission bits, replacing an existing destination. The destination's
// directory must exist. After a failure during the copy, the destination keeps what was written so
// far.
ErrCode CSysFile::Copy(const char* sourcePath, const char* destinationPath)
{
    // Messages name both paths, since either file can be the cause.
    char both[2 * kSysPathCapacity + 8];
    FormatString(both, sizeof(both), "%s or %s", sourcePath != nullptr ? sourcePath : "",
                 destinationPath != nullptr ? destinationPath : "");
    SSystemPath source;
    SSystemPath destination;
    if (!MakeSystemPath(sourcePath, source.text, sizeof(source.text)) ||
        !MakeSystemPath(destinationPath, destination.text, sizeof(destination.text)))
        return MapSystemError(both, kSysErrorFilenameTooLong);

    const int in = ::open(source.text, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return MapErrno(both);
    struct stat sourceStat;
    if (const ErrCode code = StatOpenedFile(in, both, &sourceStat); code != kOk)
        return code;
    // Copying a file onto itself would truncate the only copy of its contents.
    struct stat destinationStat;
    // Comparing device and inode also catches hard links and symbolic links to the source, which a
    // comparison of the paths would miss. If stat fails, no destination was found and the copy
    // goes on.
    if (::stat(destination.text, &destinationStat) == 0 && destinationStat.st_dev == sourceStat.st_dev &&
        destinationStat.st_ino == sourceStat.st_ino)
    {
        ::close(in);
        return MapSystemError(both, kSysErrorSharingViolation);
    }
    // The owner's write bit is added so that the copy can be written later: a source with mode
    // 0444 gives a copy with 0644.
    const mode_t permissions = (sourceStat.st_mode & 07777) | S_IWUSR;
    // Opened without O_TRUNC, because the old contents may go only after the exclusive lock is
    // held.
    const int out = ::open(destination.text, O_WRONLY | O_CREAT | O_CLOEXEC, permissions);
    if (out < 0)
    {
        CloseKeepingErrno(in);
        return MapErrno(both);
    }
    ErrCode result = kOk;
    if (!LockForSharing(out, true))
        result = MapSystemError(both, kSysErrorSharingViolation);
    else if (::ftruncate(out, 0) != 0)
        result = MapErrno(both);
    else
    {
        u8 chunk[64 * 1024];
        for (;;)
        {
            const ssize_t got = ::read(in, chunk, sizeof(chunk));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                result = MapErrno(both);
                break;
            }
            if (got == 0)
                break;
            u64 written = 0;
            errno = 0;
            // A chunk that was only partly written counts as a failure too; errno, cleared above,
            // separates a reported error from a write that made no progress.
            if (!TransferAll(static_cast<u64>(got), &written,
                             [&](u64 done, u64 count) { return ::write(out, chunk + done, count); }) ||
                written < static_cast<u64>(got))
            {
                result = MapSystemError(both, errno != 0 ? GetLastSystemError() : kSysErrorDiskFull);
                break;
            }
        }
        // The mode given to open is reduced by the umask and ignored for an existing file, so the
        // permissions are set again here.
        if (result == kOk && ::fchmod(out, permissions) != 0)
            result = MapErrno(both);
    }
    ::close(in);
    // Some file systems report a failed write only at close. An earlier error takes precedence
    // over this one.
    if (::close(out) != 0 && result == kOk && errno != EINTR)
        result = MapErrno(both);
    return result;
}

// Anything that is not a directory counts, including devices and pipes.
bool CSysFile::Exists(const char* path)
{
    struct stat st;
    return StatPath(path, &st) && !S_ISDIR(st.st_mode);
}

bool CSysFile::IsDirectory(const char* path)
{
    // The empty path stands for the current directory. This test has to come first because
    // StatPath refuses an empty path.
    if (path == nullptr || path[0] == '\0')
        return true;
    struct stat st;
    return StatPath(path, &st) && S_ISDIR(st.st_mode);
}

// Creates missing parents as well and succeeds when the directory already exists.
ErrCode CSysFile::CreateDirectory(const char* path)
{
    char enginePath[kSysPathCapacity];
    CopyFixedString(enginePath, sizeof(enginePath), path);
    SSystemPath sys;
    if (ErrCode err = ToSystemPath(path, sys, enginePath); err != kOk)
        return err;
    if (ErrCode err = CreateParentDirectories(sys.text); err != kOk)
        return err;
    return MakeOneDirectory(sys.text);
}

ErrCode CSysFile::CreatePath(const char* path)
{
    // Paths of up to two characters, such as "/" or "C:", are accepted without creating anything.
    if (StrLengthN(path, kSysPathCapacity) <= 2 || (path != nullptr && IsDirectory(path)))
        return kOk;
    return CreateDirectory(path);
}

// The last component is treated as a file name and not created: "out/logs/a.txt" creates "out" and
// "out/logs".
ErrCode CSysFile::CreateParentDirectories(const char* path)
{
    SSystemPath sys;
    if (ErrCode err = ToSystemPath(path, sys, path); err != kOk)
        return err;
    char parent[kSysPathCapacity];
    GetParentDirectory(parent, sys.text);
    return CreateDirectoryChain(parent);
}

// Gives "a" for "a/b/", "/" for "/a", and an empty text for "a" or "/". An overlong path also
// gives an empty text. The path is copied to work before out is written, so both may be the same
// buffer.
void CSysFile::GetParentDirectory(char (&out)[kSysPathCapacity], const char* path)
{
    char work[kSysPathCapacity];
    if (!MakeSystemPath(path, work, sizeof(work)))
    {
        MemFill(out, 0, sizeof(out));
        return;
    }
    u64 length = StrLengthN(work, sizeof(work));
    // Trailing slashes go first, otherwise "a/b/" would give "a/b" instead of its parent.
    while (length > 0 && work[length - 1] == '/')
        work[--length] = '\0';
    const i64 last = StrFindLastChar(work, '/', 0, length);
    if (last < 0)
        work[0] = '\0';
    else if (last == 0)
        work[1] = '\0';
    else
        work[last] = '\0';
    CopyFixedString(out, sizeof(out), work);
}

ErrCode CSysFile::GetLastWriteTime(const char* path, u64* outTime)
{
    *outTime = 0;
    char enginePath[kSysPathCapacity];
    CopyFixedString(enginePath, sizeof(enginePath), path);
    SSystemPath sys;
    if (ErrCode err = ToSystemPath(path, sys, enginePath); err != kOk)
        return err;
    struct stat st;
    if (::stat(sys.text, &st) != 0)
        return MapErrno(enginePath);
    // File times count 100-nanosecond steps from 1601. A file changed 1 second and 500 nanoseconds
    // after the Unix epoch gives 11644473601 * 10000000 + 5 = 116444736010000005.
    const u64 seconds = static_cast<u64>(st.st_mtim.tv_sec) + kFileTimeEpochOffset;
    *outTime = seconds * 10000000ull + static_cast<u64>(st.st_mtim.tv_nsec) / 100ull;
    return kOk;
}

// Appends the matching entries to the two lists as full paths and sorts only what it added. Either
// list may be null; entries of that kind are then dropped but still count as matches. A null
// pattern matches everything.
ErrCode CSysFile::FindInDirectory(const char* directory, CArray<SFixedString512>* files,
                                  CArray<SFixedString512>* directories, const char* pattern)
{
    char listed[kSysPathCapacity];
    CopyFixedString(listed, sizeof(listed), directory);
    StrReplaceChar(listed, '|', '/', 1);
    SSystemPath sys;
    if (ErrCode err = ToSystemPath(listed, sys, listed); err != kOk)
        return err;
    if (!IsDirectory(sys.text))
        return ZYR_RAISE(kFsPathNotFound, "Path doesn't exist for %s", listed);

    // The empty path lists the current directory by bare names.
    char prefix[kSysPathCapacity];
    CopyFixedString(prefix, sizeof(prefix), sys.text);
    // Entry names are appended directly to this prefix, so "maps" has to become "maps/" to give
    // "maps/a.bin".
    if (prefix[0] != '\0' && !StrEndsWithChar(prefix, '/', 1))
        AppendFixedChar(prefix, sizeof(prefix), '/');
    const u64 prefixLength = StrLengthN(prefix, sizeof(prefix));
    if (prefixLength >= kSysPathCapacity - 1)
        return MapSystemError(listed, kSysErrorFilenameTooLong);

    DIR* dir = ::opendir(sys.text[0] != '\0' ? sys.text : ".");
    if (dir == nullptr)
        return MapErrno(listed);
    const u64 firstFile = files != nullptr ? files->Count() : 0;
    const u64 firstDirectory = directories != nullptr ? directories->Count() : 0;
    const char* match = pattern != nullptr ? pattern : "*";
    bool matchedAny = false;
    ErrCode result = kOk;
    for (;;)
    {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
        {
            if (errno != 0)
                result = MapErrno(listed);
            break;
        }
        if (::fnmatch(match, entry->d_name, 0) != 0)
            continue;
        // Set before "." and ".." are skipped, so listing an empty directory with "*" succeeds
        // with no entries, while "*.bin" without a match ends in the file-not-found error.
        matchedAny = true;
        const bool dots = std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
        if (dots)
            continue;
        SFixedString512 full;
        CopyFixedString(full.text, sizeof(full.text), prefix);
        // Checked before appending, so that a name is never cut short into the path of some other
        // file.
        if (prefixLength + StrLengthN(entry->d_name, sizeof(entry->d_name)) >= kSysPathCapacity)
        {
            result = MapSystemError(listed, kSysErrorFilenameTooLong);
            break;
        }
        AppendFixedString(full.text, sizeof(full.text), entry->d_name, kNoLength);
        bool isDirectory = entry->d_type == DT_DIR;
        // Some file systems do not fill in the type, and a link has to be followed. A link to a
        // directory is listed as a directory, a dangling link as a file.
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK)
        {
            struct stat st;
            isDirectory = ::stat(full.text, &st) == 0 && S_ISDIR(st.st_mode);
        }
        CArray<SFixedString512>* list = isDirectory ? directories : files;
        if (list != nullptr && list->Add(&full) == nullptr)
        {
            result = MapSystemError(listed, kSysErrorNotEnoughMemory);
            break;
        }
    }
    ::closedir(dir);
    if (result == kOk && !matchedAny)
        result = MapSystemError(listed, kSysErrorFileNotFound);
    // After a failure, entries added so far stay in the lists unsorted.
    if (result == kOk)
    {
        SortEntries(files, firstFile);
        SortEntries(directories, firstDirectory);
    }
    return result;
}
} // namespace NZyrEngine
