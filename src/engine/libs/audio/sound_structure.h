#pragma once

#include "audio/sound_object.h"
#include "base/types.h"
#include "containers/array.h"
#include "nodes/node3d.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CLevel;
class CSoundPortal;

// An entry of a structure's member list or of a portal list: the presence's handle and pointer.
using SStructureMember = TPresenceLink<CSoundObject>;
using SPortalEntry = TPresenceLink<CSoundPortal>;

// The base of the acoustic structures of a level (volumes and portals): a
// scene node that knows its owning level, its name, its position (the level's
// world position, refreshed each frame) and the emitters and listener locators
// that stand inside it this frame. The sound player empties and refills the
// member lists every frame.
class CSoundStructure : public CNode3D
{
    ZYR_PRESENCE_TYPE(CSoundStructure, CNode3D, false, "CSoundStructure")

    explicit CSoundStructure(const CPresenceInit& init = GetInit());
    ~CSoundStructure() override;

    // Undoes the structure's links: every member that still exists loses its current-structure link.
    virtual void Disconnect();
    // Takes the first member entry of object out of the list; nothing when it is not a member.
    virtual void RemoveMember(CSoundObject* object);

    // Position := the owning level's world translation (unchanged without a level).
    void UpdatePosition();
    // Appends the object (a null object appends the none entry).
    void AddMember(CSoundObject* object);
    // Empties the member list and gives its storage back.
    void ClearMembers();
    // Sets the owning level.
    void SetLevel(CLevel* level);

    CLevel* GetLevel() const { return m_level.pointer; }
    const CVector3& GetStructurePosition() const { return m_position; }
    CSymbol64 GetNameSymbol() const { return m_nameSymbol; }
    void SetNameSymbol(CSymbol64 name) { m_nameSymbol = name; }
    CArray<SStructureMember>& Members() { return m_members; }

protected:
    // Removes the member entry at index i; true when one was removed.
    bool RemoveMemberEntry(CSoundObject* object);

    CVector3 m_position = {0.0f, 0.0f, 0.0f};
    CSymbol64 m_nameSymbol;
    TPresenceLink<CLevel> m_level;
    CArray<SStructureMember> m_members;
};
} // namespace NZyrEngine
