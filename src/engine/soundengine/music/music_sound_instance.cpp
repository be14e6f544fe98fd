#include "engine/soundengine/music/music_sound_instance.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/music/music_scheduler.h"

#include <cmath>

namespace NZyrEngine
{
CAuMusicSoundInstance::~CAuMusicSoundInstance()
{
    if (m_owner)
        m_owner->Forget(this);
}

f32 CAuMusicSoundInstance::ExtraPitchCents() const
{
    return m_rate > 0.0f && m_rate != 1.0f ? 1200.0f * std::log2(m_rate) : 0.0f;
}

CAuSoundInstance* CAuMusicSoundInstance::Make(CAuHierarchyNode* node, u64 gameObject, u32 playingId, f32 priority,
                                              IAuVoiceCommandSink* sink, void* context)
{
    (void)context;
    return AuNew<CAuMusicSoundInstance>(node, gameObject, playingId, priority, sink);
}
} // namespace NZyrEngine
