// Entity events named by a configuration path. Each event resolves, once per configuration (or Squirrel script)
// and player slot, to a sound, a script event and a Squirrel message that the environment's event cache keeps;
// the entity's message sender then plays them. Valued events carry a range per target that maps the value into
// [0, 1]. The cache lock guards the lookup and the filling of a new entry only; entries never change once filled.
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_sound_symbol.h"
#include "script/squirrel_script.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Stands for a missing range number. It is the default of the range reads below, and MapValue
// tests the low end against it to tell whether a target has a range.
constexpr f32 kUnbounded = std::numeric_limits<f32>::infinity();

// Key of an entry read from a configuration. The prefix keeps the kinds of event apart, and the
// owner's address plus the slot keeps apart the same event of two configurations or two players.
// The owner counts by its address, not by its contents.
u64 ConfigKey(const char* prefix, CSymbol64 event, const void* owner, u64 slot)
{
    const CSymbol64 kind = AppendDecimalToSymbol(CSymbol64(CSymbol64::HashString(prefix)), event.Value());
    return kind.Value() ^ (reinterpret_cast<u64>(owner) + slot);
}

// Same scheme as ConfigKey, but the event comes as text, because the script reads below need the
// name itself to build their paths.
u64 ScriptKey(const char* prefix, const char* eventName, const void* owner, u64 slot)
{
    const CSymbol64 kind = CSymbol64::Extend(CSymbol64(CSymbol64::HashString(prefix)), eventName);
    return kind.Value() ^ (reinterpret_cast<u64>(owner) + slot);
}

// value mapped by [low, high] into [0, 1]; unchanged for an unbounded low end. A NaN maps to 0.
f32 MapValue(f32 value, f32 low, f32 high)
{
    // Without a range the value goes on as it came, unclamped, so a target may receive numbers
    // outside [0, 1].
    if (low == kUnbounded)
        return value;
    // With low 1000 and high 3000, 1500 gives 0.25 and 4000 gives 1.5, cut to 1. A high end below
    // the low one turns the range round: low 10 and high 0 map 2 to 0.8. If just the high end is
    // missing, the division by infinity gives 0 for a finite value.
    const f32 t = (value - low) / (high - low);
    // The test is written as t > 0 so that a NaN, as from 0 / 0 when value, low and high are
    // equal, fails it and ends as 0.
    return t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
}

// The entry of key, filled by fill when new; under the environment's event lock.
template <class TFill> SQorEventCacheEntry* FindOrFill(SQorEnvironment* environment, u64 key, TFill&& fill)
{
    // Held until the return, so a second thread asking for the same key waits until fill has
    // finished and cannot see a half-filled entry. A fill must not call FindOrFill itself, as that
    // would take this lock again. Callers read the entry after the lock is released.
    CQorSpinLock lock(environment->eventLock);
    int existed = 0;
    // The existed flag tells a new entry from a known one, so fill runs for a key just when it is
    // added. A null entry is handed on, and the callers then send nothing.
    SQorEventCacheEntry* entry = environment->eventCache.FindOrAdd(key, &existed);
    if (entry != nullptr && existed == 0)
        fill(entry);
    return entry;
}

CSymbol64 PathOf(CSymbol64 event, const char* suffix)
{
    // Extends the symbol instead of joining text, since a caller that came in by symbol has no
    // event name left to join.
    return CSymbol64::Extend(event, suffix);
}

// A symbol of the script's data tree at path (string hashed, integer taken as it is).
CSymbol64 ScriptSymbol(CSquirrelScript* script, const char* path)
{
    return script->GetSymbol(path, CSymbol64(), false);
}

// A sound symbol of the script's data tree at path (the string's sound symbol, 0 otherwise).
u32 ScriptSound(CSquirrelScript* script, const char* path)
{
    if (script->GetType(path) != 1)
        return 0;
    return MakeSoundSymbol(script->GetString(path, nullptr, false));
}
} // namespace

// A null path is handled like an empty one. The result is that of PlayEventBySymbol.
bool SQorEntity::PlayEventByName(const char* path)
{
    return PlayEventBySymbol(CSymbol64(CSymbol64::HashString(path != nullptr ? path : "")));
}

// Looks the event up in the entity's own event configuration; without one nothing is sent and the
// result is false.
bool SQorEntity::PlayEventBySymbol(CSymbol64 event)
{
    const CJson* configuration = GetEventConfig();
    return configuration != nullptr && PlayEvent(configuration, event);
}

bool SQorEntity::PlayEvent(const CJson* configuration, CSymbol64 event)
{
    if (environment == nullptr || configuration == nullptr)
        return false;
    // The prefix differs from that of valued events because the two read different members,
    // "|sound" here and "|sound[0]" there. Under a shared key, whichever ran first would decide
    // what the other one plays.
    const u64 key = ConfigKey("$_json_evt_$", event, configuration, playerSlot);
    const SQorEventCacheEntry* entry = FindOrFill(
        environment, key,
        [&](SQorEventCacheEntry* e)
        {
            // This runs for a new entry only, so later calls skip the three lookups. A missing
            // script or squirrel member leaves a default symbol in the entry, and all three are
            // still handed to SendMessage.
            const char* sound = configuration->GetCachedString(PathOf(event, "|sound"), nullptr);
            e->sound = MakeSoundSymbol(sound);
            e->script = configuration->GetCachedSymbol(PathOf(event, "|script"), CSymbol64());
            e->squirrel = configuration->GetCachedSymbol(PathOf(event, "|squirrel"), CSymbol64());
        });
    if (entry == nullptr)
        return false;
    return SendMessage(entry->script, entry->sound, entry->squirrel);
}

void SQorEntity::PlayEventValueByName(const char* path, f32 value)
{
    PlayEventValue(CSymbol64(CSymbol64::HashString(path != nullptr ? path : "")), value);
}

void SQorEntity::PlayEventValue(CSymbol64 event, f32 value)
{
    if (const CJson* configuration = GetEventConfig())
        PlayEventValueCore(configuration, event, value);
}

// Each target is an array of name, low end and high end. With a sound range of 0 to 20 and no
// script range, a value of 5 reaches the sound as 0.25 and the script as 5.
void SQorEntity::PlayEventValueCore(const CJson* configuration, CSymbol64 event, f32 value)
{
    if (environment == nullptr || configuration == nullptr)
        return;
    const u64 key = ConfigKey("$_json_real_$", event, configuration, playerSlot);
    const SQorEventCacheEntry* entry = FindOrFill(
        environment, key,
        [&](SQorEventCacheEntry* e)
        {
            auto real = [&](const char* suffix)
            { return configuration->GetCachedFloat(PathOf(event, suffix), kUnbounded); };
            e->sound = MakeSoundSymbol(configuration->GetCachedString(PathOf(event, "|sound[0]"), nullptr));
            e->soundLow = real("|sound[1]");
            e->soundHigh = real("|sound[2]");
            e->script = configuration->GetCachedSymbol(PathOf(event, "|script[0]"), CSymbol64());
            e->scriptLow = real("|script[1]");
            e->scriptHigh = real("|script[2]");
            e->squirrel = configuration->GetCachedSymbol(PathOf(event, "|squirrel[0]"), CSymbol64());
            e->squirrelLow = real("|squirrel[1]");
            e->squirrelHigh = real("|squirrel[2]");
        });
    if (entry == nullptr)
        return;
    // The mapping is done on every call, outside the cache, because the entry holds the ranges
    // while the value changes from call to call.
    SetParmAndSound(entry->script, MapValue(value, entry->scriptLow, entry->scriptHigh), entry->sound,
                    MapValue(value, entry->soundLow, entry->soundHigh), entry->squirrel,
                    MapValue(value, entry->squirrelLow, entry->squirrelHigh));
}

void SQorEntity::PlayScriptEvent(CSquirrelScript* script, const char* eventName)
{
    if (script == nullptr || environment == nullptr || eventName == nullptr)
        return;
    const u64 key = ScriptKey("$_sq_evt_$", eventName, script, playerSlot);
    const SQorEventCacheEntry* entry = FindOrFill(environment, key,
                                                  [&](SQorEventCacheEntry* e)
                                                  {
                                                      // Holds one path at a time, such as "hit|sound" for
                                                      // the event "hit". Name and suffix must fit in 1023
                                                      // characters; snprintf cuts off the rest but still
                                                      // ends the string.
                                                      char path[1024];
                                                      std::snprintf(path, sizeof(path), "%s|sound", eventName);
                                                      e->sound = ScriptSound(script, path);
                                                      std::snprintf(path, sizeof(path), "%s|script", eventName);
                                                      e->script = ScriptSymbol(script, path);
                                                      std::snprintf(path, sizeof(path), "%s|squirrel", eventName);
                                                      e->squirrel = ScriptSymbol(script, path);
                                                  });
    if (entry != nullptr)
        SendMessage(entry->script, entry->sound, entry->squirrel);
}

// Sends the same text to the script event and to the Squirrel message. The text is no part of the
// key, since the entry keeps the two symbols and not what is sent with them.
void SQorEntity::PlayScriptString(CSquirrelScript* script, const char* eventName, const char* text)
{
    if (script == nullptr || environment == nullptr || eventName == nullptr)
        return;
    // A prefix of its own is needed because this fill leaves the sound unread. If PlayScriptEvent
    // shared the key, an entry first made here would play without its sound.
    const u64 key = ScriptKey("$_sq_str_$", eventName, script, playerSlot);
    const SQorEventCacheEntry* entry = FindOrFill(environment, key,
                                                  [&](SQorEventCacheEntry* e)
                                                  {
                                                      char path[1024];
                                                      std::snprintf(path, sizeof(path), "%s|script", eventName);
                                                      e->script = ScriptSymbol(script, path);
                                                      std::snprintf(path, sizeof(path), "%s|squirrel", eventName);
                                                      e->squirrel = ScriptSymbol(script, path);
                                                  });
    if (entry != nullptr)
        SetStringParmAndReplicate(entry->script, text, entry->squirrel, text);
}

void SQorEntity::PlayScriptValue(CSquirrelScript* script, const char* eventName, f32 value)
{
    if (script == nullptr || environment == nullptr || eventName == nullptr)
        return;
    const u64 key = ScriptKey("$_sq_real_$", eventName, script, playerSlot);
    const SQorEventCacheEntry* entry = FindOrFill(
        environment, key,
        [&](SQorEventCacheEntry* e)
        {
            char path[1024];
            // Writes into the one shared buffer and returns it, so a path is good only until the
            // next call; each statement below therefore uses up its path before another is built.
            // For the event "hit", at("script", 1) gives "hit|script[1]".
            auto at = [&](const char* member, u32 index)
            {
                std::snprintf(path, sizeof(path), "%s|%s[%u]", eventName, member, index);
                return path;
            };
            e->sound = ScriptSound(script, at("sound", 0));
            e->soundLow = script->GetFloat(at("sound", 1), kUnbounded, false);
            e->soundHigh = script->GetFloat(at("sound", 2), kUnbounded, false);
            e->script = ScriptSymbol(script, at("script", 0));
            e->scriptLow = script->GetFloat(at("script", 1), kUnbounded, false);
            e->scriptHigh = script->GetFloat(at("script", 2), kUnbounded, false);
            e->squirrel = ScriptSymbol(script, at("squirrel", 0));
            e->squirrelLow = script->GetFloat(at("squirrel", 1), kUnbounded, false);
            e->squirrelHigh = script->GetFloat(at("squirrel", 2), kUnbounded, false);
        });
    if (entry == nullptr)
        return;
    // Same mapping as in PlayEventValueCore: each target uses its own range, and one without a low
    // end gets the raw value.
    SetParmAndSound(entry->script, MapValue(value, entry->scriptLow, entry->scriptHigh), entry->sound,
                    MapValue(value, entry->soundLow, entry->soundHigh), entry->squirrel,
                    MapValue(value, entry->squirrelLow, entry->squirrelHigh));
}
} // namespace NZyrEngine
