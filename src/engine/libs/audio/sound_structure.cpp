/*
 * Keeps track of which sound objects stand in a structure and where that structure is. Members are
 * appended, taken out singly or emptied in bulk, and none of these steps touches an object's own
 * link back to the structure. Only Disconnect clears those links, and it leaves the list itself
 * filled.
 */
#include "audio/sound_structure.h"

#include "nodes/level_node.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CSoundStructure)

CSoundStructure::CSoundStructure(const CPresenceInit& init) : CNode3D(init), m_members(kDefaultArrayGrowStep) {}

CSoundStructure::~CSoundStructure() = default;

void CSoundStructure::Disconnect()
{
    for (SStructureMember& member : m_members)
    {
        if (CSoundObject* object = member.Resolve())
            object->CurrentStructure().Clear();
    }
}

bool CSoundStructure::RemoveMemberEntry(CSoundObject* object)
{
    for (u64 i = 0; i < m_members.Count(); ++i)
    {
        // Compares the stored pointer without resolving the handle. One call takes out one entry,
        // so an object added twice stays listed once.
        if (m_members[i].pointer == object)
        {
            m_members.RemoveAt(i);
            return true;
        }
    }
    return false;
}

void CSoundStructure::RemoveMember(CSoundObject* object)
{
    RemoveMemberEntry(object);
}

void CSoundStructure::UpdatePosition()
{
    if (m_level.pointer != nullptr)
        m_position = CNode3D::GetWorldTransform(m_level.pointer).translation;
}

void CSoundStructure::AddMember(CSoundObject* object)
{
    SStructureMember member;
    member.Set(object);
    m_members.Add(member);
}

void CSoundStructure::ClearMembers()
{
    m_members.Clear();
    m_members.ShrinkToFit();
}

void CSoundStructure::SetLevel(CLevel* level)
{
    m_level.Set(level);
}
} // namespace NZyrEngine
