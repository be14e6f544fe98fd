#pragma once

#include "base/types.h"
#include "containers/presence_tagged.h"
#include "nodes/node3d.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CSoundStructure;

// A link to a tagged presence: its handle and the pointer it resolved to last.
// The handle decides; the pointer is a cache refreshed at every resolution.
template <class T> struct TPresenceLink
{
    SPresenceHandle handle;
    T* pointer = nullptr;

    // Points the link at presence (none for null).
    void Set(T* presence)
    {
        handle = presence != nullptr ? presence->GetHandle() : SPresenceHandle{};
        pointer = presence;
    }
    // Forgets the presence.
    void Clear() { Set(nullptr); }
    // Resolves the handle through the tag table and refreshes the pointer; null when the presence is gone.
    T* Resolve();
};

// The live tagged presence of a handle; null for the none handle, a stale serial or without a tag table.
CPresenceTagged* ResolvePresenceHandle(SPresenceHandle handle);

template <class T> T* TPresenceLink<T>::Resolve()
{
    pointer = static_cast<T*>(ResolvePresenceHandle(handle));
    return pointer;
}

// The scene-node base of the audio objects that have a place and stand in an
// acoustic structure: emitters, listeners and listener locators. It keeps a
// copy of its world position (refreshed once a frame), a word of sound flags
// shared with its subclasses, a name, and links to the structure it is in now
// and the one it was in the frame before. The sound player re-places it every
// frame; volumes and portals compare the two links to see entries and exits.
class CSoundObject : public CNode3D
{
    ZYR_PRESENCE_TYPE(CSoundObject, CNode3D, false, "CSoundObject")

    // Sound flags: reclaimed by the player at its next update (0x1); the containment pass keeps the links while a
    // previous structure is recorded (0x2); subclass bit 0x4 (emitters: detach when soundless; listeners and
    // locators: use the override position); emitters: ambience level held (0x8).
    static constexpr u32 kSoundFinished = 0x1;
    static constexpr u32 kSoundKeepStructure = 0x2;
    static constexpr u32 kSoundAutoDetach = 0x4;
    static constexpr u32 kSoundUseOverride = 0x4;
    static constexpr u32 kSoundAmbienceHeld = 0x8;

    // A node at the origin with no flags, the empty name and no structure links.
    explicit CSoundObject(const CPresenceInit& init = GetInit());
    ~CSoundObject() override;

    // Prepares an object handed out by a pool: clears the sound flags.
    virtual void Activate();
    // The per-frame update of the object's sounds; nothing here.
    virtual void UpdateSounds();
    // Leaves the current structure's member list and clears both structure links.
    virtual void Deactivate();
    // With keep non-zero the current link becomes the previous one; the current link is cleared either way.
    virtual void LeaveStructure(i32 keep);
    // Unforced: keeps a current link that still resolves. Forced, or when it no longer resolves: the previous link
    // becomes current and, when it resolves, the object joins that structure's members.
    virtual void RejoinStructure(i32 force);
    // The position the audio code uses (world units).
    virtual const CVector3* GetPosition() const;

    // Copies the translation of the node's world transform into the position copy.
    void UpdatePosition();
    // True when the current structure resolves to a portal.
    bool InPortal();
    // True when the previous structure resolves to a portal.
    bool WasInPortal();
    // False only when the object is in a portal now and the previous link resolves to that same portal.
    bool PortalChanged();
    // True when in a portal now; otherwise false only when the previous link resolves to the current volume.
    bool VolumeChanged();

    u32 GetSoundFlags() const { return m_soundFlags; }
    void SetSoundFlags(u32 bits) { m_soundFlags |= bits; }
    void ClearSoundFlags(u32 bits) { m_soundFlags &= ~bits; }
    CSymbol64 GetNameSymbol() const { return m_nameSymbol; }
    const CVector3& GetPositionCopy() const { return m_position; }
    TPresenceLink<CSoundStructure>& CurrentStructure() { return m_structure; }
    TPresenceLink<CSoundStructure>& PreviousStructure() { return m_previous; }

protected:
    CVector3 m_position = {0.0f, 0.0f, 0.0f};
    u32 m_soundFlags = 0;
    CSymbol64 m_nameSymbol;
    TPresenceLink<CSoundStructure> m_structure;
    TPresenceLink<CSoundStructure> m_previous;
};
} // namespace NZyrEngine
