#pragma once

#include "base/types.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/streaming/stream_types.h"

namespace NZyrEngine
{
class CAuIODevice;
class CAuStandardStream;
class CAuAutomaticStream;
class CAuStreamTask;

// The stream manager: file access with deadlines for the engine. It never touches files itself: the file location
// resolver turns a file id or name into an open descriptor on a device, and each device reads through its
// low-level hook on its own I/O thread. It keeps the device table and the files pinned in I/O memory (one
// cache-pinning stream per file, at the highest priority any pin asked for). One instance, in a pool of its own;
// the device table and the resolver change only while the engine starts and stops.
class CAuStreamManager
{
public:
    // The singleton (created with its pool on first call); null without the memory manager or memory.
    static CAuStreamManager* Create(const AuStreamManagerSettings* settings = nullptr);
    static CAuStreamManager* Instance();
    // Clears the resolver, destroys pinned streams and devices (each waits for its streams), frees everything.
    void Destroy();
    AuPoolId Pool() const { return m_pool; }

    // Opens a standard stream on a file by id or name: 1; 2 (no resolver, open or device failure); 66 when the
    // file is not found; 31 for a null name. openMode 0 reads.
    AuResult CreateStandardStream(u32 fileId, AuFileOpenFlags* flags, u32 openMode, CAuStandardStream** out,
                                  bool synchronousOpen);
    AuResult CreateStandardStreamByName(const wchar_t* name, AuFileOpenFlags* flags, u32 openMode,
                                        CAuStandardStream** out, bool synchronousOpen);
    // Opens an automatic stream: as above, and 31 for a negative throughput or a priority above 100.
    AuResult CreateAutomaticStream(u32 fileId, AuFileOpenFlags* flags, const AuAutoStreamHeuristics& heuristics,
                                   const AuAutoStreamBufferSettings* buffers, CAuAutomaticStream** out,
                                   bool synchronousOpen);
    AuResult CreateAutomaticStreamByName(const wchar_t* name, AuFileOpenFlags* flags,
                                         const AuAutoStreamHeuristics& heuristics,
                                         const AuAutoStreamBufferSettings* buffers, CAuAutomaticStream** out,
                                         bool synchronousOpen);

    // Pins flags->bytesToPin bytes of a file in I/O memory at a priority (a known file gets one more pin): 1; 2
    // when its stream can't be made; 31 without bytes to pin.
    AuResult PinFileInCache(u32 fileId, AuFileOpenFlags* flags, u8 priority);
    // Removes one pin of that priority: 1 when it was the last (the stream goes), 2 otherwise or for an unknown file.
    AuResult UnpinFileInCache(u32 fileId, u8 priority);
    // Replaces one pin's priority: 1; 2 for an unknown file or priority.
    AuResult UpdateCachingPriority(u32 fileId, u8 newPriority, u8 oldPriority);
    // Percent of the pinned bytes buffered, and whether the device's pinning budget can't hold the rest: 1, or 2.
    AuResult GetBufferStatusForPinnedFile(u32 fileId, f32* percent, bool* cacheFull);
    // The priority a pinned file's stream runs at (-1 for an unknown file).
    i32 PinnedPriority(u32 fileId) const;

    // Devices: the new device's id, or -1.
    i32 CreateDevice(const AuIODeviceSettings& settings, AU::StreamMgr::IAuLowLevelIOHook* hook);
    // 1, or 31 for an id outside the table or a free entry.
    AuResult DestroyDevice(u32 id);
    CAuIODevice* Device(u32 id) const { return id < m_deviceCount ? m_devices[id] : nullptr; }

private:
    struct SPinned;
    struct SPinEntry
    {
        u32 fileId;
        SPinned* record;
    };

    AuResult CreateStream(u32 fileId, const wchar_t* name, AuFileOpenFlags* flags, u32 openMode,
                          const AuAutoStreamHeuristics* heuristics, const AuAutoStreamBufferSettings* buffers,
                          bool synchronousOpen, bool pinning, CAuStreamTask** out);
    AuResult CreatePinningStream(u32 fileId, AuFileOpenFlags* flags, u8 priority, CAuAutomaticStream** out);
    u32 FindPin(u32 fileId) const;
    void RemovePin(u32 index);
    void ApplyHighestPriority(SPinned& record);

    AuPoolId m_pool = kAuNoPool;
    CAuIODevice** m_devices = nullptr;
    u32 m_deviceCount = 0;
    SPinEntry* m_pins = nullptr;
    u32 m_pinCount = 0;
};

// Existing name of the stream manager.
using CAuStreamMgr = CAuStreamManager;

// The stream manager's pool (streams, descriptors, views, devices); kAuNoPool without a stream manager.
AuPoolId AuStreamPool();

namespace AU::StreamMgr
{
// The singleton, created when needed.
CAuStreamManager* Create(const AuStreamManagerSettings& settings);
void GetDefaultSettings(AuStreamManagerSettings* settings);
void GetDefaultDeviceSettings(AuIODeviceSettings* settings);
// A device of the stream manager: its id, or -1 (no stream manager, bad settings, no memory, no thread).
i32 CreateDevice(const AuIODeviceSettings& settings, IAuLowLevelIOHook* hook);
AuResult DestroyDevice(u32 id);
IAuFileLocationResolver* GetFileLocationResolver();
void SetFileLocationResolver(IAuFileLocationResolver* resolver);
} // namespace AU::StreamMgr
} // namespace NZyrEngine
