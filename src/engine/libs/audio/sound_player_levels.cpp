// Level registration: a level's volumes and portals join the player's lists, every portal that lacks a side looks
// for a volume of that name, connected volumes become neighbours through the portal's group, the volumes are kept
// by descending priority, and the level's fixed sound sources play on pooled emitters until the level leaves.
#include "audio/sound.h"
#include "audio/sound_level_source.h"
#include "audio/sound_player.h"
#include "audio/sound_volume.h"
#include "containers/sort.h"
#include "memory/allocator_set.h"
#include "nodes/level_node.h"
#include "os/scoped_handles.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<ISoundLevelSource*> g_levelSource{nullptr};

// Links volumes a and b as neighbours through the group of portal (a copy of the record goes to each).
void LinkNeighbours(CSoundVolume* a, CSoundVolume* b, const CSoundPortal* portal)
{
    SVolumeNeighbour record;
    portal->CollectGroup(&record.portals);
    record.volume.Set(b);
    a->AddNeighbour(record);
    record.volume.Set(a);
    b->AddNeighbour(record);
}
} // namespace

ISoundLevelSource* GetSoundLevelSource()
{
    return g_levelSource.load(std::memory_order_acquire);
}

void SetSoundLevelSource(ISoundLevelSource* source)
{
    g_levelSource.store(source, std::memory_order_release);
}

void CSoundPlayer::SortVolumesByPriority(CSoundVolume** volumes, u64 count)
{
    // Higher priorities first: ascending by the negated priority.
    SortRecordsByKey(volumes, count, [](const CSoundVolume* volume) { return -static_cast<i64>(volume->priority); });
}

void CSoundPlayer::ConnectPortalSide(CSoundPortal* portal, bool front)
{
    const CSymbol64 name = front ? portal->frontName : portal->backName;
    for (u64 i = 0; i < m_volumes.Count(); ++i)
    {
        CSoundVolume* volume = m_volumes[i];
        if (volume->GetNameSymbol() != name)
            continue;
        portal->ConnectGroupTo(volume);
        CSoundVolume* other = front ? portal->back.pointer : portal->front.pointer;
        if (other != nullptr)
            LinkNeighbours(volume, other, portal);
    }
}

void CSoundPlayer::AddLevelStructures(CLevel* level)
{
    ISoundLevelSource* source = GetSoundLevelSource();
    if (level == nullptr || source == nullptr)
        return;
    CAllocatorScope allocatorScope(GetStandardAllocator(0));
    u64 count = 0;
    CSoundVolume* const* volumes = source->GetVolumes(level, &count);
    for (u64 i = 0; volumes != nullptr && i < count; ++i)
    {
        if (volumes[i] != nullptr)
            m_volumes.Add(volumes[i]);
    }
    CSoundPortal* const* portals = source->GetPortals(level, &count);
    for (u64 i = 0; portals != nullptr && i < count; ++i)
    {
        if (portals[i] != nullptr)
            m_portals.Add(portals[i]);
    }
    // Both sides of a portal are looked for in the same registration, the front first, so that a portal between
    // two volumes of one level connects when that level registers (the neighbours are linked once, by the side
    // that completes the portal).
    for (CSoundPortal* portal : m_portals)
    {
        if (portal->front.pointer == nullptr)
            ConnectPortalSide(portal, true);
        if (portal->back.pointer == nullptr)
            ConnectPortalSide(portal, false);
    }
    SortVolumesByPriority(m_volumes.Data(), m_volumes.Count());
}

void CSoundPlayer::RemoveLevelStructures(CLevel* level)
{
    CAllocatorScope allocatorScope(GetStandardAllocator(0));
    for (u64 i = 0; i < m_volumes.Count();)
    {
        if (m_volumes[i]->GetLevel() == level)
            m_volumes.RemoveSwap(i);
        else
            ++i;
    }
    for (u64 i = 0; i < m_portals.Count();)
    {
        if (m_portals[i]->GetLevel() == level)
            m_portals.RemoveSwap(i);
        else
            ++i;
    }
    SortVolumesByPriority(m_volumes.Data(), m_volumes.Count());
}

void CSoundPlayer::StartLevelSounds(SLevelRecord* record)
{
    ISoundLevelSource* source = GetSoundLevelSource();
    if (record->level == nullptr || source == nullptr)
        return;
    u64 count = 0;
    const SLevelSoundSource* sources = source->GetSoundSources(record->level, &count);
    if (sources == nullptr)
        return;
    CAllocatorScope allocatorScope(GetStandardAllocator(0));
    for (u64 i = 0; i < count; ++i)
    {
        SEmitterEntry* entry = AcquireEmitter();
        if (entry == nullptr)
            break;
        CSoundEmitter* emitter = entry->object;
        emitter->Setup(nullptr, 0, 1);
        emitter->SetPosition(sources[i].position);
        emitter->SetRotation(sources[i].rotation);
        emitter->SetParent(record->level);
        if (SSoundEntry* sound = emitter->CreateSound(sources[i].eventId, 1))
            sound->object->Start(0.0f, 1, 0, 0);
        record->emitters.Add(SLevelEmitter{entry, GetAcquisitionCount(entry)});
    }
}

void CSoundPlayer::ReleaseLevelEmitters(SLevelRecord* record)
{
    for (const SLevelEmitter& levelEmitter : record->emitters)
    {
        SEmitterEntry* entry = nullptr;
        {
            CSpinLockScope lock(GetPoolLock());
            // The entry is the level's only while it has not been taken again since the level took it.
            if (levelEmitter.entry->inUse != 0 && GetAcquisitionCount(levelEmitter.entry) == levelEmitter.acquisition)
                entry = m_emitters.FindActive(levelEmitter.entry->object);
        }
        if (entry != nullptr)
            ReleaseEmitterEntry(entry);
    }
}

void CSoundPlayer::AddLevel(CLevel* level)
{
    AddLevelStructures(level);
    CAllocatorScope allocatorScope(GetStandardAllocator(0));
    SLevelRecord record;
    if (level != nullptr)
        record.handle = level->GetHandle();
    record.level = level;
    SLevelRecord* added = m_levels.Add(record);
    if (added != nullptr)
        StartLevelSounds(added);
}

void CSoundPlayer::RemoveLevel(CLevel* level)
{
    for (u64 i = 0; i < m_levels.Count(); ++i)
    {
        if (m_levels[i].level != level)
            continue;
        RemoveLevelStructures(level);
        ReleaseLevelEmitters(&m_levels[i]);
        CAllocatorScope allocatorScope(GetStandardAllocator(0));
        m_levels.RemoveAt(i);
        return;
    }
}
} // namespace NZyrEngine
