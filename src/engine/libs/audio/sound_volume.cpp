// Volumes and portals: their data, member lists and the links between them that level registration makes and
// Disconnect undoes. The per-frame steps are in sound_propagation.cpp.
#include "audio/sound_volume.h"

#include "audio/sound_casts.h"
#include "containers/error.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CSoundVolume)
ZYR_PRESENCE_TYPE_DEFINE(CSoundPortal)

CSoundVolume::CSoundVolume(const CPresenceInit& init) : CSoundStructure(init) {}

CSoundVolume::~CSoundVolume() = default;

// Works outwards from the neighbour records: each neighbour that still exists drops its record of
// this volume, then each portal in the record lets go of the side that points here. This volume's
// own neighbour list is not emptied.
void CSoundVolume::Disconnect()
{
    CSoundStructure::Disconnect();
    StopAmbience();
    for (SVolumeNeighbour& neighbour : neighbours)
    {
        if (CSoundVolume* other = neighbour.volume.Resolve())
            other->RemoveNeighbour(this);
        for (SPortalEntry& entry : neighbour.portals)
        {
            CSoundPortal* portal = entry.Resolve();
            if (portal == nullptr)
                continue;
            if (portal->front.pointer == this)
                portal->SetFront(nullptr);
            else if (portal->back.pointer == this)
                portal->SetBack(nullptr);
        }
    }
}

void CSoundVolume::RemoveMember(CSoundObject* object)
{
    // The order of the test matters: a locator that was not in the list leaves the ambience
    // playing.
    if (RemoveMemberEntry(object) && IsLocator(object))
        StopAmbience();
}

i64 CSoundVolume::FindNeighbour(const CSoundVolume* volume) const
{
    for (u64 i = 0; i < neighbours.Count(); ++i)
    {
        if (neighbours[i].volume.pointer == volume)
            return static_cast<i64>(i);
    }
    return -1;
}

void CSoundVolume::AddNeighbour(const SVolumeNeighbour& neighbour)
{
    neighbours.Add(neighbour);
}

void CSoundVolume::RemoveNeighbour(const CSoundVolume* volume)
{
    for (u64 i = 0; i < neighbours.Count(); ++i)
    {
        if (neighbours[i].volume.Resolve() == volume)
        {
            // Returns at once because the removal changes the array being walked. One call takes
            // out one record, so a duplicate would stay.
            neighbours.RemoveAt(i);
            return;
        }
    }
}

CSoundPortal::CSoundPortal(const CPresenceInit& init) : CSoundStructure(init) {}

CSoundPortal::~CSoundPortal() = default;

void CSoundPortal::Disconnect()
{
    CSoundStructure::Disconnect();
    // Each volume's record names the volume on the other side, so both pointers are read before
    // the links are cleared. With A in front and B behind, A drops its record of B, and B its
    // record of A.
    CSoundVolume* heldFront = front.pointer;
    CSoundVolume* heldBack = back.pointer;
    if (CSoundVolume* volume = front.Resolve())
        volume->RemoveNeighbour(heldBack);
    if (CSoundVolume* volume = back.Resolve())
        volume->RemoveNeighbour(heldFront);
    front.Clear();
    back.Clear();
    for (u64 i = 0; i < group.Count(); ++i)
    {
        CSoundPortal* other = group[i].Resolve();
        // The group also holds this portal, and calling RemoveFromGroup on it would shrink the
        // list this loop is walking.
        if (other != nullptr && other != this)
            other->RemoveFromGroup(this);
    }
    for (CQuantizerInstance& curve : curves)
        ReportError(curve.DeactivateAndUnload(), kLogError);
}

void CSoundPortal::RemoveMember(CSoundObject* object)
{
    if (!RemoveMemberEntry(object) || !IsLocator(object))
        return;
    if (CSoundVolume* volume = front.Resolve())
        volume->StopAmbience();
    if (CSoundVolume* volume = back.Resolve())
        volume->StopAmbience();
}

void CSoundPortal::ConnectGroupTo(CSoundVolume* volume)
{
    const CSymbol64 name = volume->GetNameSymbol();
    for (SPortalEntry& entry : group)
    {
        CSoundPortal* portal = entry.pointer;
        if (portal == nullptr)
            continue;
        // Only an empty side is filled, and one call fills at most one side of each portal. If
        // both names match the volume, the first call sets the front and a second call sets the
        // back.
        if (portal->front.pointer == nullptr && portal->frontName == name)
            portal->SetFront(volume);
        else if (portal->back.pointer == nullptr && portal->backName == name)
            portal->SetBack(volume);
    }
}

void CSoundPortal::CollectGroup(CArray<SPortalEntry>* out) const
{
    for (const SPortalEntry& entry : group)
        out->Add(entry);
}

void CSoundPortal::RemoveFromGroup(const CSoundPortal* portal)
{
    for (u64 i = 0; i < group.Count(); ++i)
    {
        if (group[i].Resolve() == portal)
        {
            group.RemoveAt(i);
            return;
        }
    }
}

f32 CSoundPortal::ApplyCurve(u32 k, f32 x) const
{
    const CQuantizerInstance& curve = curves[k];
    // Either of the two low flag bits is enough, but the resource pointer must be set as well;
    // otherwise x passes through, so 0.25 comes back as 0.25.
    if ((curve.GetFlags() & 0x3u) == 0 || curve.Get() == nullptr)
        return x;
    return curve.Get()->GetQuantizer()->Evaluate(x);
}
} // namespace NZyrEngine
