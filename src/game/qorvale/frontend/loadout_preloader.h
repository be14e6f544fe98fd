// Keeps the asset archives of a player's saved loadouts loaded while the player sits in the menus: each loadout's
// form scene and its floating and tumbling attachments. A refresh works out the archives the profile's loadouts
// need (each archive once), lets go of held archives no longer needed, takes archives that are already loaded at
// once and queues the rest; Update loads the queue's head one archive at a time. Work queued before a refresh is
// cancelled by it: an archive whose load was running then is let go when the load ends, unless the new refresh
// queued it again. Main thread only.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <set>
#include <vector>

namespace NZyrEngine
{
class CJson;

// The archives as the preloader reaches them; the game gives the archive loader, a test its own.
class CQorArchiveSource
{
public:
    virtual ~CQorArchiveSource() = default;
    // The archive that holds a resource; the empty symbol when none.
    virtual CSymbol64 ArchiveOf(CSymbol64 resource) = 0;
    // True when the archive is loaded and ready (by anyone).
    virtual bool IsReady(CSymbol64 archive) = 0;
    // Starts loading the archive (nothing when it loads or is loaded already).
    virtual void Request(CSymbol64 archive) = 0;
    // Takes and drops one reference on a ready archive.
    virtual void AddReference(CSymbol64 archive) = 0;
    virtual void Release(CSymbol64 archive) = 0;
};

class CQorLoadoutPreloader
{
public:
    explicit CQorLoadoutPreloader(CQorArchiveSource* source);
    // Lets go of every archive held.
    ~CQorLoadoutPreloader();
    CQorLoadoutPreloader(const CQorLoadoutPreloader&) = delete;
    CQorLoadoutPreloader& operator=(const CQorLoadoutPreloader&) = delete;

    // Works the wanted archives out from the read-write profile's "loadout" array; a null profile only cancels
    // the queued work.
    void Refresh(const CJson* profile);
    // Advances the queue's head: starts its load, or, once it is ready, holds it (or lets it go when cancelled).
    void Update();
    // True while archives are queued.
    bool HasPending() const { return !m_queue.empty(); }
    // The archives held, in symbol order.
    const std::set<u64>& GetHeld() const { return m_held; }

private:
    struct SEntry
    {
        u64 archive;
        bool cancelled;
        bool requested;
    };
    void Queue(u64 archive);

    CQorArchiveSource* m_source;
    std::set<u64> m_held;
    std::vector<SEntry> m_queue;
};

// The resources the loadouts of a profile name: each loadout's "resource|scene" and the elements of
// "resource|attachments|floating" and "resource|attachments|tumbling", each once, the empty symbol left out.
std::set<u64> CollectLoadoutResources(const CJson& profile);
} // namespace NZyrEngine
