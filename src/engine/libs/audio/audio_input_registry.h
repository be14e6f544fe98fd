#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence.h"
#include "containers/presence_type.h"
#include "os/sync.h"

namespace NZyrEngine
{
// The provider of an audio input's samples: two words of user data and the function called with the address of
// this record, the sample buffer and the frames wanted; it returns the frames written.
struct SAudioInputCallback
{
    u64 userData[2] = {0, 0};
    u32 (*function)(SAudioInputCallback* record, void* buffer, u32 frames) = nullptr;
};

// The sample format of an input, 16 bytes kept as given (a back-end reads the rate and the channel layout).
struct SAudioInputFormat
{
    u8 bytes[16] = {};
};

struct SAudioInputCallbackEntry
{
    u32 id = 0;
    u32 zero = 0;
    SAudioInputCallback callback;
};
struct SAudioInputFormatEntry
{
    u32 id = 0;
    SAudioInputFormat format;
};
struct SAudioInputStateEntry
{
    u32 id = 0;
    u32 formatDelivered = 0;
};

// The program's table of audio inputs (sound produced at run time, such as
// received voice): input id -> the provider of its samples and its format.
// Producers register on game threads; a sound-engine back-end looks the ids
// up from its audio thread. Every access holds the registry's spin lock; a
// provider runs with the lock held and must not register or unregister.
// The three tables are kept sorted by id, in step.
class CAudioInputCallbackRegistry : public CPresence
{
    ZYR_PRESENCE_TYPE(CAudioInputCallbackRegistry, CPresence, false, "CAudioInputCallbackRegistry")

    explicit CAudioInputCallbackRegistry(const CPresenceInit& init = GetInit());
    ~CAudioInputCallbackRegistry() override;

    // Inserts the id in order with its callback, its format and a format-not-delivered state; an id registered
    // twice has two entries.
    virtual void Register(u32 id, const SAudioInputCallback& callback, const SAudioInputFormat& format);
    // Removes one entry of the id; nothing when absent.
    virtual void Unregister(u32 id);

    // Lookups for a back-end, called with the lock held: the callback and format of an id (null when absent),
    // and marking its format delivered.
    SAudioInputCallback* FindCallback(u32 id);
    SAudioInputFormat* FindFormat(u32 id);
    void MarkFormatDelivered(u32 id);

    // The lock word the lookups are called under.
    CSpinLock& GetLock() { return m_lock; }
    const CArray<SAudioInputCallbackEntry>& Callbacks() const { return m_callbacks; }
    const CArray<SAudioInputFormatEntry>& Formats() const { return m_formats; }
    const CArray<SAudioInputStateEntry>& States() const { return m_states; }

private:
    CSpinLock m_lock;
    CArray<SAudioInputCallbackEntry> m_callbacks;
    u64 m_callbacksUnsorted = 0;
    CArray<SAudioInputFormatEntry> m_formats;
    CArray<SAudioInputStateEntry> m_states;
    u64 m_statesUnsorted = 0;
};
} // namespace NZyrEngine
