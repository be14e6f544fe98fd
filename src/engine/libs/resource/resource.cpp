/*
 * Gives resources their base behaviour: type and version queries that forward to the statics, and
 * a reference drop that refuses the last one.
 */
#include "resource/resource.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CResource)

CResource::CResource(const CPresenceInit& init) : CPresence(init) {}

CResource::~CResource() = default;

void CResource::PostLoad() {}

CSymbol64 CResource::GetFileType(u32 variant) const
{
    return GetFileTypeOf(variant);
}

u64 CResource::GetVersion() const
{
    return GetVersionOf();
}

void CResource::SetAssetSymbol(CSymbol64 asset)
{
    m_asset = asset;
}

bool CResource::DropSharedReference()
{
    i32 count = m_references.load(std::memory_order_acquire);
    // A failed exchange reloads count, so the limit is tested again: of two threads dropping from
    // 2, one gets true, the other false.
    while (count > 1)
    {
        if (m_references.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
    return false;
}
} // namespace NZyrEngine
