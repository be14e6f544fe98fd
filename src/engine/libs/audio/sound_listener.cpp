/*
 * Keeps the positions of the listener and of the locator that stands for it in the acoustic
 * structures. The scene's step after the simulation copies the node's world translation, and the
 * override replaces that copy while its flag is set. Each type registers in its own scene table
 * and leaves the player's list on Deactivate and again on destruction.
 */
#include "audio/sound_listener.h"

#include "audio/sound_player.h"
#include "nodes/scene_container.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CSoundListener)
ZYR_PRESENCE_TYPE_DEFINE(CSoundListenerLocator)

namespace
{
CSceneNodeTables* TablesOf(const CNode3D* node)
{
    return node->GetContainer() != nullptr ? node->GetContainer()->GetNodeTables() : nullptr;
}
} // namespace

CSoundListener::CSoundListener(const CPresenceInit& init) : CSoundObject(init) {}

CSoundListener::~CSoundListener()
{
    // Looked up at the time of the call, since a listener stores no owner pointer as an emitter
    // does; it can be null.
    if (CSoundPlayer* player = GetCurrentSoundPlayer())
        player->RemoveActiveListener(this);
}

SSceneSlot CSoundListener::AcquireSceneSlot()
{
    CSceneNodeTables* tables = TablesOf(this);
    return tables != nullptr ? tables->AcquireSoundListener(this) : SSceneSlot{};
}

void CSoundListener::Activate()
{
    SetFlags(kFlagNotOwned);
}

void CSoundListener::Deactivate()
{
    CSoundObject::Deactivate();
    if (CSoundPlayer* player = GetCurrentSoundPlayer())
        player->RemoveActiveListener(this);
}

const CVector3* CSoundListener::GetPosition() const
{
    // Reads the override directly, so a new one counts at once, while GetPositionCopy follows only
    // at the next update.
    return (m_soundFlags & kSoundUseOverride) != 0 ? &m_overridePosition : &m_position;
}

i32 CSoundListener::GetListenerIndex()
{
    return -1;
}

void CSoundListener::UpdateListener(f32)
{
    UpdateListenerPosition();
}

void CSoundListener::UpdateListenerPosition()
{
    UpdatePosition();
    // Must follow UpdatePosition, which would otherwise overwrite the override with the scene
    // position.
    if ((m_soundFlags & kSoundUseOverride) != 0)
        m_position = m_overridePosition;
}

CSoundListenerLocator::CSoundListenerLocator(const CPresenceInit& init) : CSoundObject(init)
{
    m_nameSymbol = ZYR_SYM("ListenerLocator");
}

CSoundListenerLocator::~CSoundListenerLocator()
{
    if (CSoundPlayer* player = GetCurrentSoundPlayer())
        player->RemoveActiveLocator(this);
}

SSceneSlot CSoundListenerLocator::AcquireSceneSlot()
{
    CSceneNodeTables* tables = TablesOf(this);
    return tables != nullptr ? tables->AcquireListenerLocator(this) : SSceneSlot{};
}

void CSoundListenerLocator::Activate()
{
    // Drops an override flag left from earlier use, so set the flag after Activate.
    m_soundFlags = 0;
    SetFlags(kFlagNotOwned);
}

void CSoundListenerLocator::Deactivate()
{
    CSoundObject::Deactivate();
    if (CSoundPlayer* player = GetCurrentSoundPlayer())
        player->RemoveActiveLocator(this);
}

const CVector3* CSoundListenerLocator::GetPosition() const
{
    return (m_soundFlags & kSoundUseOverride) != 0 ? &m_overridePosition : &m_position;
}

void CSoundListenerLocator::UpdateListenerPosition()
{
    UpdatePosition();
    if ((m_soundFlags & kSoundUseOverride) != 0)
        m_position = m_overridePosition;
}
} // namespace NZyrEngine
