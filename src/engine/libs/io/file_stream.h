#pragma once

#include "base/types.h"
#include "containers/mem_block.h"
#include "containers/text_string.h"
#include "io/stream.h"
#include "memory/allocator.h"
#include "os/sys_file.h"

namespace NZyrEngine
{
// Category of an Open without a usable path.
inline constexpr const char* kIoInvalidFilePath = "IO: Invalid file path";
// Category of a text load that got no file handle.
inline constexpr const char* kIoStreamIsEmpty = "IO: Stream is empty";

// A stream over an operating-system file, forwarding to CSysFile. It owns its
// path (at most 511 characters) and its handle unless the handle was attached.
// Paths are used as given: aliases are expanded by the caller.
class CFile : public CStream
{
public:
    static constexpr u64 kPathCapacity = kSysPathCapacity;

    // The open file; kInvalidFileHandle when none.
    FileHandle handle = kInvalidFileHandle;
    // The file's path, NUL-terminated and zero-filled behind the text.
    char path[kPathCapacity];
    // Open-mode bits of the last Open that got past the path check.
    u32 mode = 0;
    // 1 when the handle came from Attach: Close and destruction forget it instead of closing it.
    u32 attached = 0;

    // A closed file without a path.
    CFile();
    // A closed file for filePath; a path of 512 characters or more is not kept (Open then fails).
    explicit CFile(const char* filePath);
    // Closes an owned handle (a failed close is released) or forgets an attached one.
    ~CFile() override;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Forgets an attached file (path, handle, mode cleared) or closes an owned handle; the handle stays on failure.
    ErrCode Close() override;
    // Writes the file's OS buffers to the device.
    ErrCode Flush() override;
    // The file's size in bytes; 0 on failure (the error is released).
    u64 GetSize() override;
    // Cuts or extends the file to size bytes; the position becomes min(old position, size).
    ErrCode SetSize(u64 size) override;
    // The position in bytes; 0 on failure (the error is released).
    u64 Tell() override;
    // Origin 1 seeks from the end, 2 from the current position (offset signed), 0 and others from the start.
    ErrCode Seek(u32 origin, u64 offset) override;
    // Reads up to *size bytes; *size gets the count. A short read succeeds, reading at the end fails.
    ErrCode ReadSome(u64* size, void* destination) override;
    // Writes all size bytes or fails.
    ErrCode Write(u64 size, const void* source) override;

    // Closes, then opens again with the stored mode.
    virtual ErrCode Reopen();
    // Deletes the file at the stored path; the handle is not touched.
    virtual ErrCode DeleteFile();
    // Stores filePath (one of 512 characters or more is refused as an empty path) and opens it with *openMode.
    virtual ErrCode OpenPath(const char* filePath, const u32* openMode);
    // The same as OpenPath.
    virtual ErrCode OpenPathAlt(const char* filePath, const u32* openMode);
    // Closes, then opens the stored path with *openMode; an empty path fails with "IO: Invalid file path".
    virtual ErrCode Open(const u32* openMode);

    // Closes, then takes over a handle that this file does not own, with its path.
    ErrCode Attach(FileHandle foreignHandle, const char* filePath);
    // Forgets the handle (neither closed nor returned) and the path; returns 0.
    ErrCode Detach();
    // True while a handle is open, else whether the stored path names a file.
    bool Exists() const;

private:
    void StorePath(const char* filePath);
};

// Reads a whole file into an empty text: its size plus a NUL. An unreadable size or an empty file gives "" and 0.
ErrCode LoadTextFile(CString* text, const char* filePath);
// Writes a text without its NUL as a whole file: through a file beside it ("<path>.tmp") that then replaces it,
// so a failed write keeps the old file as it was; a read-only file is refused. Where no file can be made beside
// it, the text is written in place, and a failed write there leaves no file behind.
ErrCode SaveTextFile(const CString& text, const char* filePath);
// Reads a whole file into the start of a block; resize makes the block exactly the file's size,
// otherwise a block smaller than the file fails and a larger one keeps its size.
ErrCode LoadFileToMemBlock(CMemBlock* block, const char* filePath, int resize);
// The same for a 16-byte-aligned block; resizing takes fresh storage without copying the old bytes.
ErrCode LoadFileToMemBlock(CAlignedMemBlock* block, const char* filePath, int resize);
} // namespace NZyrEngine
