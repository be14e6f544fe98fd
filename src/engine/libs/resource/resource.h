#pragma once

#include "base/types.h"
#include "containers/presence.h"
#include "containers/presence_type.h"
#include "resource/asset_types.h"

#include <atomic>

namespace NZyrEngine
{
class CArchive;
class CMemStream;
class CResourceTable;

// State flag of a resource: an archive made it and holds one reference of its own.
constexpr u32 kResourcePreloaded = 1u << 0;

// One loaded asset, shared by every user and kept alive by an atomic
// reference count. Resources are made through the factory registry by a
// resource table (or preloaded by an archive), filled by Load from two memory
// streams, and destroyed by their table when their last reference goes.
// Subclasses declare their type with ZYR_PRESENCE_TYPE(..., CResource, false,
// ...) and their asset types with ZYR_RESOURCE_ASSET_TYPES.
class CResource : public CPresence
{
    ZYR_PRESENCE_TYPE(CResource, CPresence, true, "CResource")

public:
    // A resource with no asset (the empty symbol), no table, no archive, state 0 and no reference.
    explicit CResource(const CPresenceInit& init = GetInit());
    ~CResource() override;

    // Drops the loaded data: frees what Load allocated and forgets what it mapped.
    virtual void Unload() = 0;
    // Reads the asset from streams[kAssetVariantPrimary] and streams[kAssetVariantGpu], either of which may be
    // empty; the primary stream may lend its memory (Map) for the resource's whole life. 0 or an error code.
    virtual ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) = 0;
    // Runs once after a successful Load; nothing in the base.
    virtual void PostLoad();
    // The class's asset type of a variant; the empty symbol in the base.
    virtual CSymbol64 GetFileType(u32 variant) const;
    // The data version of the class's assets; 0 in the base.
    virtual u64 GetVersion() const;
    // Stores the asset symbol.
    virtual void SetAssetSymbol(CSymbol64 asset);

    // The static forms of GetFileType and GetVersion of the base: no asset type, version 0.
    static CSymbol64 GetFileTypeOf(u32) { return CSymbol64(); }
    static u64 GetVersionOf() { return 0; }

    // The asset symbol, the empty symbol until set.
    CSymbol64 GetAssetSymbol() const { return m_asset; }
    // State flags (kResourcePreloaded).
    u32 GetStateFlags() const { return m_state; }
    void SetStateFlags(u32 flags) { m_state = flags; }
    // The table told when the last reference goes; null for a resource that no table owns.
    CResourceTable* GetTable() const { return m_table; }
    void SetTable(CResourceTable* table) { m_table = table; }
    // The archive that preloaded the resource, null for resources made from loose files.
    CArchive* GetArchive() const { return m_archive; }
    void SetArchive(CArchive* archive) { m_archive = archive; }

    // References held now.
    i32 GetReferenceCount() const { return m_references.load(std::memory_order_acquire); }
    // Sets the count outright (an archive that preloads a resource sets its own hold of 1).
    void SetReferenceCount(i32 count) { m_references.store(count, std::memory_order_release); }
    // Adds one reference atomically; returns the new count.
    i32 AddReference() { return m_references.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // Removes one reference atomically; returns the count before.
    i32 DropReference() { return m_references.fetch_sub(1, std::memory_order_acq_rel); }
    // Removes one reference only while another one remains; false (nothing changed) when the count is 1 or less.
    bool DropSharedReference();

private:
    u32 m_state = 0;
    std::atomic<i32> m_references{0};
    CSymbol64 m_asset;
    CArchive* m_archive = nullptr;
    CResourceTable* m_table = nullptr;
};
} // namespace NZyrEngine

// Declares, inside the body of a resource class, its asset types and version: the constants kAssetVersion and
// kAssetVariantMask (kAssetMaskPrimary, kAssetMaskGpu), the statics GetFileTypeOf (the types are computed once
// from the class symbol) and GetVersionOf, and the overrides of GetFileType and GetVersion. Place it after
// ZYR_PRESENCE_TYPE; it leaves the class body in a public section.
#define ZYR_RESOURCE_ASSET_TYPES(version, variantMask)                                                                 \
public:                                                                                                                \
    static constexpr ::NZyrEngine::u64 kAssetVersion = (version);                                                      \
    static constexpr ::NZyrEngine::u32 kAssetVariantMask = (variantMask);                                              \
    /* The class's asset type of a variant, the empty symbol where it has none. */                                     \
    static ::NZyrEngine::CSymbol64 GetFileTypeOf(::NZyrEngine::u32 variant)                                            \
    {                                                                                                                  \
        static const ::NZyrEngine::SAssetTypes types = ::NZyrEngine::MakeAssetTypes(kTypeSymbol, kAssetVariantMask);   \
        return variant < ::NZyrEngine::kAssetVariantCount ? types.types[variant] : ::NZyrEngine::CSymbol64();          \
    }                                                                                                                  \
    /* The data version of the class's assets. */                                                                      \
    static ::NZyrEngine::u64 GetVersionOf()                                                                            \
    {                                                                                                                  \
        return kAssetVersion;                                                                                          \
    }                                                                                                                  \
    ::NZyrEngine::CSymbol64 GetFileType(::NZyrEngine::u32 variant) const override                                      \
    {                                                                                                                  \
        return GetFileTypeOf(variant);                                                                                 \
    }                                                                                                                  \
    ::NZyrEngine::u64 GetVersion() const override                                                                      \
    {                                                                                                                  \
        return GetVersionOf();                                                                                         \
    }
