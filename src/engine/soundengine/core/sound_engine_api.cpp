/*
 * Turns the public sound engine calls into messages for the audio manager's queue. A posting or
 * setting call checks that the engine runs, reserves a message, fills it and finishes it, so
 * kAuSuccess from such a call means queued, not carried out. Events are looked up first, and the
 * reference taken on them travels with the message. Game parameter and state queries instead read
 * the managers at once, under the global lock. The volume threshold, voice limit, platform name
 * and callback list are plain variables here, put back through the AuReset and AuFree functions.
 */
#include "engine/soundengine/core/au_random.h"

#include "containers/sound_symbol.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/core/sound_engine_state.h"
#include "os/thread.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Last playing id handed out. PostEvent adds 1 first, so the first id is 1, and 0 is its failure
// result. Nothing resets the counter, so ids go on rising across Term and a new Init.
std::atomic<u32> g_playingIds{0};
SysEventHandle g_wakeEvent = nullptr;
f32 g_thresholdDb = -96.3f;
f32 g_thresholdLinear = 0.0000152587890625f;
// Priority of the last accepted threshold. A smaller number is stronger: at 3, a call with
// priority 3 or less gets through and one with 4 changes nothing.
i32 g_thresholdPriority = 3;
u16 g_maxVoices = 256;
i32 g_maxVoicesPriority = 3;
char* g_platformName = nullptr;
CAuPtrArray g_globalCallbacks(1);

constexpr u32 kMaxNameBytes = 259;
constexpr u32 kMaxMessageSize = 65535;

// Reserves a message of type T (or of size bytes) on the audio manager's queue.
template <typename T> T* Reserve(u16 type, u32 size = sizeof(T))
{
    // The cast runs no constructor, so callers must write the fields themselves. Each reservation
    // needs its Finish (or Void) on every path, failures included.
    return static_cast<T*>(g_auAudioManager->ReserveMessage(type, size));
}

void Finish() { g_auAudioManager->FinishMessage(); }

// Calls made while the engine is not running (before Init, after Term) do nothing and fail.
bool Ready() { return g_auAudioManager != nullptr; }

// A writer that gives up after reserving turns its message into one the processor skips.
void Void(void* message)
{
    static_cast<AuMsgHeader*>(message)->type = kAuMsgVoid;
    Finish();
}

// The id of the first length bytes of a name (no NUL among them): the sound symbol of those bytes, and for no bytes
// the hash's start value, as hashing nothing leaves it (the sound symbol keeps 0 for that).
u32 HashLowered(const char* bytes, u32 length)
{
    return length == 0 ? 2166136261u : MakeSoundSymbol(bytes, length);
}

f32 Length(const AuVector3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// A zero vector comes back unchanged, which avoids a division by zero, so the result can still
// have length 0.
AuVector3 Normalised(const AuVector3& v)
{
    const f32 length = Length(v);
    return length > 0 ? AuVector3{v.x / length, v.y / length, v.z / length} : v;
}

// On a non-null result the caller owns one reference, which it must release or hand on in a
// message.
CAuEvent* GetEventAndAddRef(u32 event)
{
    return static_cast<CAuEvent*>(g_auObjectIndex->Table(EAuIndexKind::Event).GetAndAddRef(event));
}

// Does not look for duplicates: a callback added twice has two entries and is called twice per
// notification.
AuResult AddCallback(AuGlobalCallback callback)
{
    if (!Ready())
        return kAuFail;
    void** slot = g_globalCallbacks.AddLast();
    if (!slot)
        return kAuInsufficientMemory;
    *slot = reinterpret_cast<void*>(callback);
    return kAuSuccess;
}

AuResult RemoveCallback(AuGlobalCallback callback)
{
    return g_globalCallbacks.Remove(reinterpret_cast<void*>(callback));
}
} // namespace

SysEventHandle& AuWakeEvent() { return g_wakeEvent; }

// The threshold and the limit keep their values until AuResetBankLevelValues runs. With the
// priorities back at 3, an earlier call with priority 0 no longer shuts out those with 1 to 3.
void AuResetBankLevelSettings()
{
    g_thresholdPriority = 3;
    g_maxVoicesPriority = 3;
    // A name stored before lives in a default pool that Term has destroyed since.
    g_platformName = nullptr;
}

void AuResetBankLevelValues()
{
    g_thresholdDb = -96.3f;
    g_thresholdLinear = 0.0000152587890625f;
    g_maxVoices = 256;
}

// Must run while the default pool still exists, since the name was allocated from it.
void AuFreePlatformName()
{
    if (g_platformName)
        AU::MemoryMgr::Free(AuDefaultPool(), g_platformName);
    g_platformName = nullptr;
}

void AuCallGlobalCallbacks(u32 flag)
{
    // The count is read once, so a callback added during the walk is not called until the next
    // one. No lock is taken here.
    for (u32 i = g_globalCallbacks.Count(); i > 0; --i)
        reinterpret_cast<AuGlobalCallback>(g_globalCallbacks[i - 1])(flag);
}

void AuFreeGlobalCallbacks() { g_globalCallbacks.Term(); }

namespace AU::SoundEngine
{
AuResult RenderAudio() { return Ready() ? g_auAudioManager->RenderAudio(true) : kAuFail; }

u32 PostEvent(u32 event, u64 gameObject, u32 callbackFlags, AuEventCallback callback, void* cookie, u32 externalCount,
              const AuExternalSource* externals, u32 targetPlayingId)
{
    if (!Ready())
        return 0;
    // Looked up before anything is reserved, so an unknown event needs no void message. The
    // reference is given back here only on the failure paths.
    CAuEvent* found = GetEventAndAddRef(event);
    if (!found)
        return 0;
    AuPostSourceArray* sources = nullptr;
    if (externalCount != 0)
    {
        sources = externals ? AuPostSourceArray::Create(externals, externalCount) : nullptr;
        if (!sources)
        {
            found->Release();
            return 0;
        }
    }
    auto* message = Reserve<AuMsgPostEvent>(kAuMsgPostEvent);
    // fetch_add returns the old value, hence the + 1: with 7 stored, the counter becomes 8 and
    // this call uses 8.
    const u32 playingId = g_playingIds.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The id is registered before Finish, so the playing manager knows it by the time the message
    // is complete. On failure the reserved message must still be finished, as a void one, and the
    // id is skipped, not reused.
    if (g_auPlayingManager->AddPlayingId(playingId, event, gameObject, callback, cookie, callbackFlags, sources) != kAuSuccess)
    {
        Void(message);
        found->Release();
        if (sources)
            sources->Release();
        return 0;
    }
    message->gameObject = gameObject;
    message->playingId = playingId;
    message->targetPlayingId = targetPlayingId;
    message->custom = AuCustomParams{0, 0, sources};
    message->event = found;
    Finish();
    return playingId;
}

u32 PostEvent(const char* eventName, u64 gameObject) { return PostEvent(GetIDFromString(eventName), gameObject); }

AuResult SetGameParamValue(u32 gameParameter, f32 value, u64 gameObject, i32 transitionMs, u32 curve, u8 bypass)
{
    if (!Ready())
        return kAuFail;
    // A transition time or the bypass flag selects the ramp message. The curve alone does not: 0
    // ms, no bypass and curve 4 send the plain type.
    const bool ramp = transitionMs != 0 || bypass != 0;
    // The struct is assigned as a whole, so the header that came with the reservation is passed
    // back in; without that the assignment would overwrite it. The other whole-struct assignments
    // below follow the same pattern.
    auto* message = Reserve<AuMsgGameParam>(ramp ? kAuMsgSetGameParamRamp : kAuMsgSetGameParam);
    *message = AuMsgGameParam{message->header, gameParameter, value, gameObject, 0, transitionMs, curve, bypass};
    Finish();
    return kAuSuccess;
}

AuResult ResetGameParamValue(u32 gameParameter, u64 gameObject, i32 transitionMs, u32 curve, u8 bypass)
{
    if (!Ready())
        return kAuFail;
    const bool ramp = transitionMs != 0 || bypass != 0;
    auto* message = Reserve<AuMsgGameParam>(ramp ? kAuMsgResetGameParamRamp : kAuMsgResetGameParam);
    *message = AuMsgGameParam{message->header, gameParameter, 0, gameObject, 0, transitionMs, curve, bypass};
    Finish();
    return kAuSuccess;
}

AuResult SetStateInternal(u32 group, u32 state, u8 skipTransition, u8 skipExtraProcessing)
{
    if (!Ready())
        return kAuFail;
    auto* message = Reserve<AuMsgSetState>(kAuMsgSetState);
    *message = AuMsgSetState{message->header, group, state, skipTransition, skipExtraProcessing};
    Finish();
    return kAuSuccess;
}

AuResult SetState(u32 group, u32 state) { return SetStateInternal(group, state, 0, 0); }

AuResult SetState(const char* group, const char* state)
{
    return SetState(GetIDFromString(group), GetIDFromString(state));
}

AuResult SetSwitch(u32 group, u32 value, u64 gameObject)
{
    if (!Ready())
        return kAuFail;
    auto* message = Reserve<AuMsgSetSwitch>(kAuMsgSetSwitch);
    *message = AuMsgSetSwitch{message->header, gameObject, group, value};
    Finish();
    return kAuSuccess;
}

AuResult PostTrigger(u32 trigger, u64 gameObject)
{
    if (!Ready())
        return kAuFail;
    auto* message = Reserve<AuMsgTrigger>(kAuMsgPostTrigger);
    *message = AuMsgTrigger{message->header, gameObject, trigger};
    Finish();
    return kAuSuccess;
}

AuResult RegisterGameObj(u64 gameObject, u32 listenerMask)
{
    if (!Ready())
        return kAuFail;
    // Both reserved ids are refused, and the mask must fit 8 bits: 255 is accepted, 256 is not.
    if (gameObject == kAuEngineGameObject || gameObject == kAuGlobalGameObject || listenerMask >= 256)
        return kAuInvalidParameter;
    auto* message = Reserve<AuMsgGameObject>(kAuMsgRegisterGameObj);
    *message = AuMsgGameObject{message->header, gameObject, listenerMask};
    Finish();
    return kAuSuccess;
}

AuResult UnregisterGameObj(u64 gameObject)
{
    if (!Ready())
        return kAuFail;
    if (gameObject == kAuEngineGameObject)
        return kAuFail;
    auto* message = Reserve<AuMsgGameObject>(kAuMsgUnregisterGameObj);
    *message = AuMsgGameObject{message->header, gameObject, 0};
    Finish();
    return kAuSuccess;
}

AuResult SetPosition(u64 gameObject, const AuEmitterPosition& position)
{
    if (!Ready())
        return kAuFail;
    if (gameObject == kAuEngineGameObject)
        return kAuFail;
    auto* message = Reserve<AuMsgSetPosition>(kAuMsgSetPosition);
    *message = AuMsgSetPosition{message->header, gameObject, position};
    Finish();
    return kAuSuccess;
}

AuResult SetMultiplePositions(u64 gameObject, const AuEmitterPosition* positions, u16 count, u32 type)
{
    if (!Ready())
        return kAuFail;
    // Types 0 to 2 pass, so the cast to u8 below loses nothing. A count of 0 is valid even with a
    // null pointer and queues a message without positions.
    if (type > 2 || (count != 0 && !positions))
        return kAuInvalidParameter;
    const u64 size = AuMultiplePositionsSize(count);
    // Rounds up to a multiple of the message alignment, which must be a power of two. With an
    // alignment of 8, 45 would become (45 + 7) & ~7 = 48.
    const u64 rounded = (size + kAuMessageAlignment - 1) & ~u64{kAuMessageAlignment - 1};
    // The size field holds 16 bits, and a blocked writer's half drain only guarantees a free stretch of a quarter
    // of the queue.
    if (size > kMaxMessageSize || rounded + 4 >= g_auAudioManager->QueueSize() / 4)
        return kAuInvalidParameter;
    auto* message = Reserve<AuMsgMultiplePositions>(kAuMsgMultiplePositions, static_cast<u32>(size));
    message->gameObject = gameObject;
    message->count = count;
    message->type = static_cast<u8>(type);
    if (count)
        std::memcpy(message->positions, positions, u64{count} * sizeof(AuEmitterPosition));
    Finish();
    return kAuSuccess;
}

AuResult SetActiveListeners(u64 gameObject, u32 listenerMask)
{
    if (!Ready())
        return kAuFail;
    if (listenerMask >= 256)
        return kAuInvalidParameter;
    auto* message = Reserve<AuMsgGameObject>(kAuMsgSetActiveListeners);
    *message = AuMsgGameObject{message->header, gameObject, listenerMask};
    Finish();
    return kAuSuccess;
}

AuResult SetListenerPosition(const AuListenerPosition& position, u32 listener)
{
    if (!Ready())
        return kAuFail;
    // Makes front perpendicular to top by subtracting its part along top, then scales it to length
    // 1. With top (0, 2, 0) and front (0, 1, 1), top becomes (0, 1, 0), along is 1 and front ends
    // as (0, 0, 1). If nothing is left, as with front (0, 1, 0), a zero vector is queued.
    const AuVector3 top = Normalised(position.top);
    const AuVector3& f = position.front;
    const f32 along = f.x * top.x + f.y * top.y + f.z * top.z;
    const AuVector3 front = Normalised({f.x - along * top.x, f.y - along * top.y, f.z - along * top.z});
    auto* message = Reserve<AuMsgListenerPosition>(kAuMsgListenerPosition);
    *message = AuMsgListenerPosition{message->header, listener, front, top, position.position};
    Finish();
    return kAuSuccess;
}

AuResult SetListenerSpatialization(u32 listener, u8 spatialized, u32 channelConfig, const f32* volumeOffsets)
{
    if (!Ready())
        return kAuFail;
    auto* message = Reserve<AuMsgListenerSpatialization>(kAuMsgListenerSpatialization);
    f32* copy = nullptr;
    if (volumeOffsets)
    {
        const u32 count = channelConfig & 0xFF;
        // Room is rounded up to whole groups of four floats: 6 offsets take (6 + 3) / 4 = 2
        // groups, or 32 bytes. Only the first count floats are written, not the padding.
        copy = static_cast<f32*>(AU::MemoryMgr::MallocAligned(g_auLowerEnginePool, u64{(count + 3) / 4} * 16, 16));
        if (!copy)
        {
            Void(message);
            return kAuInsufficientMemory;
        }
        std::memcpy(copy, volumeOffsets, u64{count} * sizeof(f32));
    }
    *message = AuMsgListenerSpatialization{message->header, listener, copy, channelConfig, spatialized,
                                           static_cast<u8>(volumeOffsets ? 1 : 0)};
    Finish();
    return kAuSuccess;
}

AuResult SetAuxSends(u64 gameObject, const AuAuxSend* sends, u32 count)
{
    if (!Ready())
        return kAuFail;
    if (count > kAuMaxAuxSends || (count != 0 && !sends))
        return kAuInvalidParameter;
    auto* message = Reserve<AuMsgAuxSends>(kAuMsgSetAuxSends);
    message->gameObject = gameObject;
    message->count = count;
    // Slots past count are zeroed so that the whole fixed-size array is defined: with count 1,
    // slot 0 holds the caller's send and the rest {0, 0}.
    for (u32 i = 0; i < kAuMaxAuxSends; ++i)
        message->sends[i] = i < count ? sends[i] : AuAuxSend{0, 0};
    Finish();
    return kAuSuccess;
}

AuResult SetObstructionOcclusion(u64 gameObject, u32 listener, f32 obstruction, f32 occlusion)
{
    if (!Ready())
        return kAuFail;
    auto* message = Reserve<AuMsgObstructionOcclusion>(kAuMsgObstructionOcclusion);
    *message = AuMsgObstructionOcclusion{message->header, gameObject, listener, obstruction, occlusion};
    Finish();
    return kAuSuccess;
}

void StopAll(u64 gameObject)
{
    if (!Ready())
        return;
    auto* message = Reserve<AuMsgGameObject>(kAuMsgStopAll);
    *message = AuMsgGameObject{message->header, gameObject, 0};
    Finish();
}

AuResult ExecuteActionOnEvent(u32 event, AuActionOnEventType kind, u64 gameObject, i32 transitionMs, u32 curve,
                              u32 playingId)
{
    if (!Ready())
        return kAuFail;
    // The reference passes to the message and is not released here. Looking the event up before
    // reserving leaves the failure path no message to void.
    CAuEvent* found = GetEventAndAddRef(event);
    if (!found)
        return kAuFail;
    auto* message = Reserve<AuMsgActionOnEvent>(kAuMsgActionOnEvent);
    *message = AuMsgActionOnEvent{message->header, found, gameObject, kind, transitionMs, curve, playingId};
    Finish();
    return kAuSuccess;
}

namespace
{
AuResult QueueSeek(u32 event, u64 gameObject, i32 ms, f32 fraction, bool byFraction, u8 nearestMarker, u32 playingId)
{
    if (!Ready())
        return kAuFail;
    CAuEvent* found = GetEventAndAddRef(event);
    if (!found)
        return kAuFail;
    auto* message = Reserve<AuMsgSeekOnEvent>(kAuMsgSeekOnEvent);
    message->event = found;
    message->gameObject = gameObject;
    if (byFraction)
        message->position.fraction = fraction;
    else
        message->position.ms = ms;
    message->playingId = playingId;
    message->byFraction = byFraction ? 1 : 0;
    message->nearestMarker = nearestMarker;
    Finish();
    return kAuSuccess;
}
} // namespace

// The type of the third argument picks the overload: 500 is a time in milliseconds, 0.5f a
// fraction. A plain 0.5 is a double, which converts equally well to both and does not compile.
AuResult SeekOnEvent(u32 event, u64 gameObject, i32 positionMs, u8 nearestMarker, u32 playingId)
{
    return QueueSeek(event, gameObject, positionMs, 0, false, nearestMarker, playingId);
}

AuResult SeekOnEvent(u32 event, u64 gameObject, f32 fraction, u8 nearestMarker, u32 playingId)
{
    return QueueSeek(event, gameObject, 0, fraction, true, nearestMarker, playingId);
}

AuResult SetPanningRule(i32 rule, u32 wordA, u32 wordB)
{
    if (!Ready())
        return kAuFail;
    // wordB comes before wordA in the message, the reverse of the parameter order.
    auto* message = Reserve<AuMsgPanningRule>(kAuMsgPanningRule);
    *message = AuMsgPanningRule{message->header, wordB, wordA, static_cast<u32>(rule)};
    Finish();
    return kAuSuccess;
}

AuResult RegisterGlobalCallback(AuGlobalCallback callback)
{
    CCriticalSectionScope hold(AuGlobalLock());
    return AddCallback(callback);
}

AuResult UnregisterGlobalCallback(AuGlobalCallback callback)
{
    CCriticalSectionScope hold(AuGlobalLock());
    return RemoveCallback(callback);
}

// These two take no lock, so the caller must already hold AuGlobalLock() or otherwise keep other
// threads off the list.
AuResult RegisterGlobalCallbackUnlocked(AuGlobalCallback callback) { return AddCallback(callback); }
AuResult UnregisterGlobalCallbackUnlocked(AuGlobalCallback callback) { return RemoveCallback(callback); }

// kind is both input and output. On entry 1 asks for the global value and 2 for the game object's;
// other numbers go straight to the default. On return 1 and 2 name the scope found, 0 means the
// default of a known parameter, and 3 an unknown parameter with value 0.
AuResult GetGameParamValue(u32 gameParameter, u64 gameObject, f32* value, u32* kind)
{
    if (!Ready())
        return kAuFail;
    CCriticalSectionScope hold(AuGlobalLock());
    bool known = false;
    const f32 defaultValue = g_auGameParameterManager->GetDefaultValue(gameParameter, &known);
    auto giveDefault = [&] {
        *value = known ? defaultValue : 0.0f;
        *kind = known ? 0 : 3;
        return kAuSuccess;
    };
    if (*kind != 1 && *kind != 2)
        return giveDefault();
    const u64 scope = *kind == 1 ? kAuGlobalGameObject : gameObject;
    CAuGameObject* object = scope == kAuGlobalGameObject ? nullptr : g_auGameObjectRegistry->GetObjectAndAddRef(scope);
    // The key goes in by address, and kind is later set from the key as the lookup left it, not
    // from the scope asked for. The object has been released by then, so key.gameObject is only
    // compared with null.
    AuGameParamKey key = AuGameParamKey::ForObject(object);
    const bool found = g_auGameParameterManager->GetStoredValue(gameParameter, &key, value);
    if (object)
        object->Release();
    if (!found)
        return giveDefault();
    *kind = key.gameObject ? 2 : 1;
    return kAuSuccess;
}

AuResult GetState(u32 group, u32* state)
{
    if (!Ready())
        return kAuFail;
    CCriticalSectionScope hold(AuGlobalLock());
    *state = g_auStateManager->GetState(group);
    return kAuSuccess;
}

void CancelEventCallbacks(u32 playingId)
{
    if (!Ready())
        return;
    g_auPlayingManager->CancelCallbacks(playingId);
}

AuResult GetSourcePlayPosition(u32 playingId, u32* positionMs, bool extrapolate)
{
    if (!positionMs)
        return kAuInvalidParameter;
    *positionMs = 0;
    if (!Ready())
        return kAuFail;
    return g_auPositionRepository->GetPosition(playingId, positionMs, extrapolate);
}

// At most 259 bytes are hashed, so names that differ only beyond that share an id. A null name
// gives 0, unlike an empty one.
u32 GetIDFromString(const char* name)
{
    if (!name)
        return 0;
    u32 length = 0;
    while (length < kMaxNameBytes && name[length])
        ++length;
    return HashLowered(name, length);
}

// Hashes the UTF-8 form of the name, so the char overload gives the same id for the same text in
// UTF-8, as long as neither is cut short.
u32 GetIDFromString(const char16_t* name)
{
    if (!name)
        return 0;
    char buffer[kMaxNameBytes];
    u32 length = 0;
    for (u32 i = 0; i < kMaxNameBytes - 1 && name[i]; ++i)
    {
        u32 c = name[i];
        // Reading name[i + 1] stays in bounds because name[i] is not the terminator. 0xD83D 0xDE00
        // combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i skips the second
        // half. A surrogate without its partner takes the three-byte branch as it is.
        if (c >= 0xD800 && c <= 0xDBFF && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF)
        {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00u);
            ++i;
        }
        char encoded[4];
        u32 bytes = 0;
        if (c < 0x80)
            encoded[bytes++] = static_cast<char>(c);
        else if (c < 0x800)
        {
            encoded[bytes++] = static_cast<char>(0xC0 | (c >> 6));
            encoded[bytes++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        else if (c < 0x10000)
        {
            encoded[bytes++] = static_cast<char>(0xE0 | (c >> 12));
            encoded[bytes++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            encoded[bytes++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        else
        {
            // The 21 bits are split 3 + 6 + 6 + 6: 0x1F600 becomes 0xF0 0x9F 0x98 0x80.
            encoded[bytes++] = static_cast<char>(0xF0 | (c >> 18));
            encoded[bytes++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            encoded[bytes++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            encoded[bytes++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        // A character that no longer fits is dropped whole and ends the name. With 258 bytes used,
        // a two-byte character would need 260 and stops the loop.
        if (length + bytes > kMaxNameBytes)
            break;
        std::memcpy(buffer + length, encoded, bytes);
        length += bytes;
    }
    return HashLowered(buffer, length);
}

AuResult SetVolumeThreshold(f32 db, i32 priority)
{
    // The negated range test also refuses NaN, which fails both comparisons.
    if (!(db >= -96.3f && db <= 0.0f))
        return kAuInvalidParameter;
    // A weaker priority is ignored but still reported as success. An equal one overwrites, so the
    // later call wins.
    if (priority > g_thresholdPriority)
        return kAuSuccess;
    g_thresholdPriority = priority;
    g_thresholdDb = db;
    // -20 dB gives 10^-1 = 0.1. The larger of the two conversions is kept, so the stored threshold
    // is not below the pow result.
    const f32 exact = std::pow(10.0f, db / 20.0f);
    const f32 fast = AuDbToLin(db);
    g_thresholdLinear = exact > fast ? exact : fast;
    return kAuSuccess;
}

f32 GetVolumeThresholdDb() { return g_thresholdDb; }
f32 GetVolumeThresholdLinear() { return g_thresholdLinear; }

// Follows the priority rule of SetVolumeThreshold: after a call with priority 1, one with 2 leaves
// the limit alone and returns kAuSuccess. A limit of 0 is refused at any priority.
AuResult SetMaxVoices(u16 limit, i32 priority)
{
    if (limit == 0)
        return kAuInvalidParameter;
    if (priority <= g_maxVoicesPriority)
    {
        g_maxVoicesPriority = priority;
        g_maxVoices = limit;
    }
    return kAuSuccess;
}

u16 GetMaxVoices() { return g_maxVoices; }

// The first name seen becomes the reference, and later ones must match it exactly, case included.
// name must not be null, as strlen reads it.
AuResult CheckPlatformName(const char* name)
{
    if (!Ready())
        return kAuFail;
    const size_t length = std::strlen(name);
    if (!g_platformName)
    {
        g_platformName = static_cast<char*>(AU::MemoryMgr::Malloc(AuDefaultPool(), length + 1));
        if (!g_platformName)
            return kAuInsufficientMemory;
        std::memcpy(g_platformName, name, length + 1);
        return kAuSuccess;
    }
    return std::strcmp(g_platformName, name) == 0 ? kAuSuccess : kAuPlatformMismatch;
}

void SeedRandom(u32 seed) { AuSeedRandom(seed); }

AuResult PostMonitorMessage(const char*) { return 4; }

// Goes straight to the registry on the calling thread, with no message queued; RegisterCodec does
// the same.
AuResult RegisterPlugin(u32 type, u32 companyId, u32 pluginId, void* (*create)(void*), void* (*createParams)(void*))
{
    if (!Ready())
        return kAuFail;
    return AuPluginRegistry::RegisterPlugin(type, companyId, pluginId, create, createParams);
}

AuResult RegisterCodec(u32 companyId, u32 codecId, void* (*createFile)(void*), void* (*createBank)(void*))
{
    if (!Ready())
        return kAuFail;
    return AuPluginRegistry::RegisterCodec(companyId, codecId, createFile, createBank);
}
} // namespace AU::SoundEngine
} // namespace NZyrEngine
