/*
 * Tracks the acoustic structure an object stands in through a current and a previous link.
 * LeaveStructure can move the current link to the previous one, RejoinStructure moves it back, and
 * the change queries compare the two. Deactivate also removes the object from the structure's
 * member list, which LeaveStructure leaves to its caller.
 */
#include "audio/sound_object.h"

#include "audio/sound_casts.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CSoundObject)

CPresenceTagged* ResolvePresenceHandle(SPresenceHandle handle)
{
    if (handle.tag == kNoTag)
        return nullptr;
    CPresenceReg* reg = GetPresenceReg();
    return reg != nullptr ? reg->Resolve(handle) : nullptr;
}

CSoundObject::CSoundObject(const CPresenceInit& init) : CNode3D(init) {}

CSoundObject::~CSoundObject() = default;

void CSoundObject::Activate()
{
    m_soundFlags = 0;
}

void CSoundObject::UpdateSounds() {}

void CSoundObject::Deactivate()
{
    if (CSoundStructure* structure = m_structure.Resolve())
        structure->RemoveMember(this);
    m_structure.Clear();
    m_previous.Clear();
}

void CSoundObject::LeaveStructure(i32 keep)
{
    // With keep 0 an older previous link survives unchanged.
    if (keep != 0)
        m_previous = m_structure;
    m_structure.Clear();
}

void CSoundObject::RejoinStructure(i32 force)
{
    if (force == 0 && m_structure.Resolve() != nullptr)
        return;
    m_structure = m_previous;
    if (CSoundStructure* structure = m_structure.Resolve())
        structure->AddMember(this);
}

const CVector3* CSoundObject::GetPosition() const
{
    return &m_position;
}

void CSoundObject::UpdatePosition()
{
    m_position = CNode3D::GetWorldTransform(this).translation;
}

namespace
{
template <class T> T* ResolveAs(TPresenceLink<CSoundStructure>& link)
{
    return SoundObjectAs<T>(link.Resolve());
}
} // namespace

bool CSoundObject::InPortal()
{
    return ResolveAs<CSoundPortal>(m_structure) != nullptr;
}

bool CSoundObject::WasInPortal()
{
    return ResolveAs<CSoundPortal>(m_previous) != nullptr;
}

bool CSoundObject::PortalChanged()
{
    CSoundPortal* current = ResolveAs<CSoundPortal>(m_structure);
    if (current == nullptr)
        return true;
    return ResolveAs<CSoundPortal>(m_previous) != current;
}

bool CSoundObject::VolumeChanged()
{
    if (InPortal())
        return true;
    CSoundVolume* previous = ResolveAs<CSoundVolume>(m_previous);
    // InPortal has just resolved m_structure, so its cached pointer is current here. The null test
    // matters: without it, two empty links would compare equal and count as unchanged.
    return previous == nullptr || previous != static_cast<CSoundStructure*>(m_structure.pointer);
}
} // namespace NZyrEngine
