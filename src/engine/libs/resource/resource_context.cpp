/*
 * Holds the process-wide default table and archive lookup, and implements the scopes that switch a
 * thread's selection and put it back. Both pointers are stored with release and loaded with
 * acquire, so a thread that sees one also sees what was written before it was published.
 */
#include "resource/resource_context.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<CResourceTable*> g_defaultTable{nullptr};
std::atomic<ArchiveLookupFn> g_archiveLookup{nullptr};
} // namespace

void SetArchiveLookup(ArchiveLookupFn lookup)
{
    g_archiveLookup.store(lookup, std::memory_order_release);
}

CResourceLookupTable* GetArchiveLookup(CArchive* archive)
{
    const ArchiveLookupFn lookup = g_archiveLookup.load(std::memory_order_acquire);
    // The single load above makes the null test and the call use the same pointer, even if
    // SetArchiveLookup runs in between.
    return archive != nullptr && lookup != nullptr ? lookup(archive) : nullptr;
}

CResourceTable* GetDefaultResourceTable()
{
    return g_defaultTable.load(std::memory_order_acquire);
}

void SetDefaultResourceTable(CResourceTable* table)
{
    g_defaultTable.store(table, std::memory_order_release);
}

CResourceTableSelect::CResourceTableSelect() : m_saved(GetCurrentResourceTable()) {}

CResourceTableSelect::~CResourceTableSelect()
{
    SetCurrentResourceTable(m_saved);
}

CDefaultResourceTableSelect::CDefaultResourceTableSelect()
{
    // The base constructor has already saved the previous table, so its destructor undoes this.
    SetCurrentResourceTable(GetDefaultResourceTable());
}

CAssetContext::CAssetContext() : m_archive(GetCurrentArchive()), m_table(GetCurrentResourceTable()) {}

CAssetContext::CAssetContext(const CAssetContext& source)
    : CEntity(), m_archive(GetCurrentArchive()), m_table(GetCurrentResourceTable())
{
    // With either half missing m_restores stays false, and the destructor leaves the thread's
    // selection alone.
    if (source.m_archive == nullptr || source.m_table == nullptr)
        return;
    SetCurrentAssetSelection({source.m_archive, source.m_table});
    m_restores = true;
}

CAssetContext::~CAssetContext()
{
    if (m_restores)
        SetCurrentAssetSelection({m_archive, m_table});
}
} // namespace NZyrEngine
