#pragma once

#include "audio/sound_emitter.h"
#include "audio/sound_structure.h"
#include "base/types.h"
#include "containers/array.h"
#include "numerics/vector.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_instance.h"

namespace NZyrEngine
{
class CSoundEmitter;
class CSoundVolume;

// A portal's curve: an instance of a quantizer curve resource.
using CQuantizerInstance = CResourceInstanceT<CQuantizerResource>;

// A sound a volume plays while the listener locator is inside: the ambient emitter playing it (null when none),
// the event, the level sent as Quad_Ambient_Volume and the switch groups the playing emitter takes from the
// listener's volume.
struct SVolumeAmbienceGroup
{
    u32 group = 0;
    u32 reserved = 0;
};
struct SVolumeAmbience
{
    CSoundEmitter* emitter = nullptr;
    u32 eventId = 0;
    f32 ambientVolume = 1.0f;
    CArray<SVolumeAmbienceGroup> groups;
};

// A switch state the volume gives the emitters inside.
struct SVolumeSwitch
{
    u32 group = 0;
    u32 state = 0;
};

// One box or sphere of a volume: offset from the structure position (not rotated), half extents (a sphere's
// radius is the third component), rotation and kind.
struct SVolumeShape
{
    static constexpr u32 kBox = 0;
    static constexpr u32 kSphere = 1;

    CVector3 offset = {0.0f, 0.0f, 0.0f};
    CVector3 halfExtents = {0.0f, 0.0f, 0.0f};
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    u32 kind = kBox;
};

// A volume reachable through the portals of one portal group.
struct SVolumeNeighbour
{
    TPresenceLink<CSoundVolume> volume;
    CArray<SPortalEntry> portals;
};

// A room of a level: boxes and spheres that make up its space, a priority
// that decides between overlapping volumes, the ambience played while the
// listener locator is inside, the switch states, auxiliary sends and portal
// progression given to the emitters inside, and its neighbours through
// portals (filled when its level registers with the sound player).
class CSoundVolume : public CSoundStructure
{
    ZYR_PRESENCE_TYPE(CSoundVolume, CSoundStructure, false, "CSoundVolume")

    explicit CSoundVolume(const CPresenceInit& init = GetInit());
    ~CSoundVolume() override;

    // Clears the members' links, stops the ambience, and takes this volume out of its neighbours and portals.
    void Disconnect() override;
    // Removing a listener locator also stops the ambience.
    void RemoveMember(CSoundObject* object) override;

    // The index of the first neighbour record of volume, -1 when none.
    i64 FindNeighbour(const CSoundVolume* volume) const;
    // Appends a copy of a neighbour record.
    void AddNeighbour(const SVolumeNeighbour& neighbour);
    // Removes the first neighbour record that resolves to volume.
    void RemoveNeighbour(const CSoundVolume* volume);

    // The volume's ambience on the player's ambient emitters: start, stop, set the level of those not held.
    void StartAmbience();
    void StopAmbience();
    void SetAmbienceLevels(f32 level);
    // Portal_Volume on every emitter member, with a fade in seconds.
    void SetPortalVolume(f32 value, f32 fadeSeconds);
    // The volume's switches on an emitter: the groups it follows (listenerGroups) or the others.
    void ApplySwitches(CSoundEmitter* emitter, i32 listenerGroups);
    // The volume's sends on an emitter; crossfaded sends write send x (1 - level) as the alternate value.
    void ApplyAuxSends(CSoundEmitter* emitter, i32 crossfade, f32 level);
    // Extra positions for the propagating emitter members beyond a portal centre along a direction; the plain
    // form normalises direction in place and uses weight 0.
    void PlaceThroughPortal(const CVector3& centre, CVector3* direction);
    void PlaceThroughPortalWeighted(const CVector3& centre, const CVector3& direction, f32 weight);
    // The per-frame step.
    void UpdateStructure();

    i32 priority = -1;
    f32 portalProgression = 0.0f;
    CArray<SVolumeAmbience> ambiences;
    CArray<SAuxSend> auxSends;
    CArray<SVolumeSwitch> switches;
    CArray<SVolumeShape> shapes;
    CArray<SVolumeNeighbour> neighbours;
};

// An opening between two volumes: an oriented box whose local z axis runs
// from the front volume (+z) to the back volume (-z), four curves that shape
// the crossfade across its depth, and its group (the portals between the same
// two volumes, itself included).
class CSoundPortal : public CSoundStructure
{
    ZYR_PRESENCE_TYPE(CSoundPortal, CSoundStructure, false, "CSoundPortal")

    // The curves: front level, back level, front blend, back blend.
    static constexpr u32 kCurveFrontLevel = 0;
    static constexpr u32 kCurveBackLevel = 1;
    static constexpr u32 kCurveFrontBlend = 2;
    static constexpr u32 kCurveBackBlend = 3;
    static constexpr u32 kCurveCount = 4;

    explicit CSoundPortal(const CPresenceInit& init = GetInit());
    ~CSoundPortal() override;

    // Clears the members' links, unlinks the two volumes from each other, leaves the group and unloads the curves.
    void Disconnect() override;
    // Removing a listener locator also stops the ambience of both volumes.
    void RemoveMember(CSoundObject* object) override;

    // Each portal of the group without a front that names the volume as front takes it; else as back.
    void ConnectGroupTo(CSoundVolume* volume);
    // Appends the group's entries to out.
    void CollectGroup(CArray<SPortalEntry>* out) const;
    // Removes the first group entry that resolves to portal.
    void RemoveFromGroup(const CSoundPortal* portal);
    void SetFront(CSoundVolume* volume) { front.Set(volume); }
    void SetBack(CSoundVolume* volume) { back.Set(volume); }

    // Curve k at x: the curve's value when loaded, else x.
    f32 ApplyCurve(u32 k, f32 x) const;
    // The volumes' Portal_Volume for the locator's progress t through the portal.
    void ApplyPortalVolume(f32 t);
    // The per-frame step.
    void UpdateStructure();

    CVector3 offset = {0.0f, 0.0f, 0.0f};
    CVector4 orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 halfExtents = {0.0f, 0.0f, 0.0f};
    f32 frontFarVolume = 0.0f;
    f32 backFarVolume = 0.0f;
    CSymbol64 frontName;
    CSymbol64 backName;
    CQuantizerInstance curves[kCurveCount];
    TPresenceLink<CSoundVolume> front;
    TPresenceLink<CSoundVolume> back;
    CArray<SPortalEntry> group;
};
} // namespace NZyrEngine
