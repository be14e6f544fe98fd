/*
 * Turns a profile's loadouts into the set of archives they need and keeps one reference on each of
 * those archives. Refresh marks old queue entries, trims the held set and queues what is wanted,
 * while repeated calls of Update work the queue off from its front. Both add a reference only when
 * the held set lacks the archive, so the single release per element on removal or destruction
 * balances it.
 */
#include "game/qorvale/frontend/loadout_preloader.h"

#include "json/json.h"

#include <algorithm>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
void AddSymbol(const CJson& profile, const char* path, std::set<u64>* out)
{
    // The empty symbol is the default, so a missing path and a stored empty symbol are skipped
    // alike.
    const CSymbol64 symbol = profile.GetSymbol(path, CSymbol64());
    if (symbol != CSymbol64())
        out->insert(symbol.Value());
}
} // namespace

std::set<u64> CollectLoadoutResources(const CJson& profile)
{
    std::set<u64> resources;
    char path[256];
    const u64 loadouts = profile.GetCount("loadout");
    for (u64 i = 0; i < loadouts; ++i)
    {
        std::snprintf(path, sizeof(path), "loadout[%llu]|resource|scene", static_cast<unsigned long long>(i));
        AddSymbol(profile, path, &resources);
        for (const char* list : {"floating", "tumbling"})
        {
            std::snprintf(path, sizeof(path), "loadout[%llu]|resource|attachments|%s",
                          static_cast<unsigned long long>(i), list);
            const u64 count = profile.GetCount(path);
            for (u64 k = 0; k < count; ++k)
            {
                // The path has at most 255 characters and the index part at most 22, so 300 bytes
                // always fit.
                char element[300];
                std::snprintf(element, sizeof(element), "%s[%llu]", path, static_cast<unsigned long long>(k));
                AddSymbol(profile, element, &resources);
            }
        }
    }
    return resources;
}

CQorLoadoutPreloader::CQorLoadoutPreloader(CQorArchiveSource* source) : m_source(source) {}

CQorLoadoutPreloader::~CQorLoadoutPreloader()
{
    for (u64 archive : m_held)
        m_source->Release(CSymbol64(archive));
}

void CQorLoadoutPreloader::Queue(u64 archive)
{
    for (SEntry& entry : m_queue)
        if (entry.archive == archive)
        {
            // The requested flag stays as it was, so a load already running is waited for and not
            // asked for twice.
            entry.cancelled = false;
            return;
        }
    m_queue.push_back({archive, false, false});
}

void CQorLoadoutPreloader::Refresh(const CJson* profile)
{
    // Cancelling comes before the null check, which is how a null profile still stops queued work.
    for (SEntry& entry : m_queue)
        entry.cancelled = true;
    if (profile == nullptr || m_source == nullptr)
        return;
    std::set<u64> archives;
    for (u64 resource : CollectLoadoutResources(*profile))
    {
        const CSymbol64 archive = m_source->ArchiveOf(CSymbol64(resource));
        if (archive != CSymbol64())
            archives.insert(archive.Value());
    }
    for (auto it = m_held.begin(); it != m_held.end();)
    {
        if (archives.count(*it) != 0)
        {
            ++it;
            continue;
        }
        m_source->Release(CSymbol64(*it));
        it = m_held.erase(it);
    }
    for (u64 archive : archives)
        Queue(archive);
    // An archive held here also sits in the queue; Update finds it held and merely drops the
    // entry.
    for (u64 archive : archives)
        if (m_held.count(archive) == 0 && m_source->IsReady(CSymbol64(archive)))
        {
            m_source->AddReference(CSymbol64(archive));
            m_held.insert(archive);
        }
}

void CQorLoadoutPreloader::Update()
{
    if (m_queue.empty())
        return;
    SEntry& head = m_queue.front();
    const CSymbol64 archive(head.archive);
    const bool held = m_held.count(head.archive) != 0;
    if (!held && !head.requested && !head.cancelled)
    {
        m_source->Request(archive);
        head.requested = true;
    }
    // A running load keeps its place at the head even when cancelled, so the next load waits for
    // it.
    if (!held && head.requested && !m_source->IsReady(archive))
        return;
    // The load ended (or there was nothing to load): hold the archive unless the work was cancelled meanwhile.
    if (!held && head.requested && !head.cancelled)
    {
        m_source->AddReference(archive);
        m_held.insert(head.archive);
    }
    // The head is a reference into the vector and must not be used after this erase.
    m_queue.erase(m_queue.begin());
}
} // namespace NZyrEngine
