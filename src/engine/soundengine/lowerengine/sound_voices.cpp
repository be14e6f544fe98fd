#include "engine/soundengine/lowerengine/sound_voices.h"

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/banks/loaded_bank.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/hierarchy/sound_node.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/lowerengine/plugin_source.h"

#include <new>

namespace NZyrEngine
{
CAuSoundVoiceInstance::CAuSoundVoiceInstance(CAuSoundInstance* instance) : m_instance(instance)
{
    m_playback.loopCount = instance->LoopCount();
}

CAuSoundVoiceInstance::~CAuSoundVoiceInstance()
{
    // A prepared copy comes without a bank; its table entry is held all the same.
    if (m_bank || m_mediaId != 0)
    {
        CCriticalSectionScope hold(AuBankTableLock());
        if (g_auBankManager)
            g_auBankManager->Media().ReleaseMedia(m_mediaId);
        if (m_bank)
            m_bank->Release(false);
    }
}

bool CAuSoundVoiceInstance::FindMedia()
{
    const CAuHierarchyNode* node = m_instance->Node();
    if (!node || node->Category() != AuNodeCategory_Sound)
        return false;
    const AuMediaSource& source = static_cast<const CAuSound*>(node)->Source();
    if (source.data && source.inMemorySize)
    {
        m_playback.media = source.data;
        m_playback.mediaSize = source.inMemorySize;
        return true;
    }
    if (!g_auBankManager)
        return false;
    CCriticalSectionScope hold(AuBankTableLock());
    const u8* data = nullptr;
    u32 size = 0;
    if (!g_auBankManager->Media().GetMedia(source.sourceId, &data, &size, &m_bank))
        return false;
    m_mediaId = source.sourceId;
    m_playback.media = data;
    m_playback.mediaSize = size;
    return true;
}

CAuMediaSource* CAuSoundVoiceInstance::CreateSource()
{
    const EAuSourceKind kind = m_instance->SourceKind();
    if (kind == EAuSourceKind::Plugin)
    {
        // A source plug-in with its default parameters.
        const CAuHierarchyNode* node = m_instance->Node();
        if (!node || node->Category() != AuNodeCategory_Sound)
            return nullptr;
        m_playback.loopCount = m_instance->LoopCount();
        const u32 key = static_cast<const CAuSound*>(node)->Source().pluginId;
        void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuPluginSource));
        return memory ? new (memory) CAuPluginSource(&m_playback, key, nullptr, m_instance->PlayingId(), 0) : nullptr;
    }
    if ((kind != EAuSourceKind::MemoryPcm && kind != EAuSourceKind::MemoryAdpcm) || (!m_playback.media && !FindMedia()))
        return nullptr;
    m_playback.loopCount = m_instance->LoopCount();
    if (kind == EAuSourceKind::MemoryPcm)
    {
        void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuPcmMemorySource));
        return memory ? new (memory) CAuPcmMemorySource(&m_playback) : nullptr;
    }
    void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuAdpcmMemorySource));
    return memory ? new (memory) CAuAdpcmMemorySource(&m_playback) : nullptr;
}

f32 CAuSoundVoiceInstance::VolumeDb() const
{
    m_instance->ComputeParameters();
    return m_instance->Parameters().Volume();
}

f32 CAuSoundVoiceInstance::PitchCents() const { return m_instance->Parameters().Block().pitch; }

f32 CAuSoundVoiceInstance::LowPass() const { return m_instance->Parameters().Block().lowPass; }

f32 CAuSoundVoiceInstance::HighPass() const { return m_instance->Parameters().Block().highPass; }

void CAuSoundVoiceInstance::OnPlayFailed()
{
    if (m_ended)
        return;
    m_ended = true;
    m_instance->QueueDestroy(1);
}

void CAuSoundVoiceInstance::OnStarted() { m_instance->MarkVoiceRunning(); }

void CAuSoundVoiceInstance::OnEnded(bool /*failed*/)
{
    if (m_ended)
        return;
    m_ended = true;
    const bool stopped = m_instance->IsStopped();
    m_instance->MarkVoiceStopped();
    m_instance->QueueDestroy(stopped ? 0 : 1);
}

CAuSoundVoices::~CAuSoundVoices()
{
    while (m_records)
        Free(m_records, nullptr);
}

CAuSoundVoiceInstance* CAuSoundVoices::Find(CAuSoundInstance* instance, CAuSoundVoiceInstance** previous)
{
    *previous = nullptr;
    for (CAuSoundVoiceInstance* record = m_records; record; *previous = record, record = record->nextRecord)
    {
        if (record->SoundInstance() == instance)
            return record;
    }
    return nullptr;
}

void CAuSoundVoices::Free(CAuSoundVoiceInstance* record, CAuSoundVoiceInstance* previous)
{
    (previous ? previous->nextRecord : m_records) = record->nextRecord;
    --m_count;
    AuVoiceLists::Commands().RemoveInstance(record);
    if (record->voice)
        CAuLowerEngine::RemoveVoice(record->voice);
    record->~CAuSoundVoiceInstance();
    AU::MemoryMgr::Free(AuDefaultPool(), record);
}

AuResult CAuSoundVoices::PostVoiceCommand(CAuSoundInstance* instance, AuVoiceCommand command, u32 /*batch*/)
{
    if (command > AuVoiceCommand_Seek)
        return kAuFail;
    CAuSoundVoiceInstance* previous = nullptr;
    CAuSoundVoiceInstance* record = Find(instance, &previous);
    if (!record)
    {
        void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuSoundVoiceInstance));
        if (!memory)
            return kAuInsufficientMemory;
        record = new (memory) CAuSoundVoiceInstance(instance);
        record->nextRecord = m_records;
        m_records = record;
        ++m_count;
    }
    return AuVoiceLists::Commands().Enqueue(static_cast<EAuVoiceCommand>(command), record);
}

void CAuSoundVoices::DropInstance(CAuSoundInstance* instance)
{
    CAuSoundVoiceInstance* previous = nullptr;
    if (CAuSoundVoiceInstance* record = Find(instance, &previous))
        Free(record, previous);
}
} // namespace NZyrEngine
