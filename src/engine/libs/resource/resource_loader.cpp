/*
 * Hands out shared resources by key, takes references back, and builds and destroys the objects
 * themselves. Acquire asks the thread's current archive first, which lends only what it already
 * holds, and otherwise leaves lookup, creation and counting to the current table. Release is its
 * counterpart and leaves a possibly last reference to the owning table. CreateLoadedResource and
 * DestroyResource are the two ends of a resource's life: factory, identity, Load and PostLoad on
 * one side, Unload and destruction on the other.
 */
#include "resource/resource_loader.h"

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/text.h"
#include "io/mem_stream.h"
#include "resource/factory_registry.h"
#include "resource/resource.h"
#include "resource/resource_context.h"

namespace NZyrEngine
{
ErrCode CResourceLoader::Acquire(CResource** out, const SResourceKey& key, const SAssetTypes& types,
                                 const CPresenceInit* init)
{
    *out = nullptr;
    CResourceTable* table = GetCurrentResourceTable();
    if (table == nullptr)
        return ZYR_RAISE(kResourceError, "No resource table selected");
    if (CArchive* selected = GetCurrentArchive(); selected != nullptr)
    {
        CResourceLookupTable* archive = GetArchiveLookup(selected);
        if (archive == nullptr)
            return ZYR_RAISE(kCodeError, "An archive is selected but no archive lookup is installed");
        // An archive files its entries under the primary asset type instead of the class symbol,
        // so the same request needs a second key.
        const SResourceKey archiveKey = {types.types[kAssetVariantPrimary], key.asset};
        if (archive->Contains(archiveKey))
        {
            // A listed but empty entry is an error; it does not fall through to the table.
            CResource* resource = archive->Find(archiveKey);
            if (resource == nullptr)
                return ZYR_RAISE(kCodeError,
                                 "Asset %s/%s being loaded from archive %s wasn't pre-loaded. This can happen for GPU "
                                 "assets when GS isn't initialized.",
                                 CSymbol64::ToString(key.first), CSymbol64::ToString(key.asset),
                                 CSymbol64::ToString(archive->GetTableSymbol()));
            // Find only lends the resource, so the caller's reference is added here;
            // CreateResource takes it itself.
            resource->AddReference();
            *out = resource;
            return kOk;
        }
    }
    // The table takes the caller's reference itself, inside its lock.
    return table->CreateResource(key, types, init, out);
}

ErrCode CResourceLoader::Release(CResource* resource)
{
    if (resource == nullptr)
        return kOk;
    CResourceTable* table = resource->GetTable();
    if (table == nullptr)
    {
        // Without an owning table the count just goes down: nothing here destroys the resource,
        // even at zero.
        resource->DropReference();
        return kOk;
    }
    // Only the table may take the last reference away, inside the lock under which it also hands out references.
    if (!resource->DropSharedReference())
        table->ReleaseResource(resource);
    return kOk;
}

ErrCode CResourceLoader::ResolveAssetPath(CSymbol64 type, CSymbol64 asset, char (&out)[kPathCapacity])
{
    MemFill(out, 0, sizeof(out));
    CPathDb* db = GetPathDb();
    if (db == nullptr || !db->ResolveHashedPath(type, asset.Value(), out))
    {
        // Cleared again so that the caller gets an empty string whatever the lookup wrote before
        // it failed.
        MemFill(out, 0, sizeof(out));
        return ZYR_RAISE(kCodeError, "Asset type %s wasn't registered with CFileTypes", CSymbol64::ToString(type));
    }
    return kOk;
}

CResource* CreateLoadedResource(const SResourceKey& key, const SAssetData& primary, const SAssetData& gpu,
                                const CPresenceInit* init, CResourceTable* owner)
{
    // A variant without data keeps an unbound stream, so Load still receives one stream per
    // variant.
    CMemStream streams[kAssetVariantCount];
    const SAssetData* blocks[kAssetVariantCount] = {&primary, &gpu};
    for (u32 variant = 0; variant < kAssetVariantCount; ++variant)
        if (blocks[variant]->data != nullptr)
            streams[variant].Bind(blocks[variant]->data, blocks[variant]->size, true);

    CFactoryRegistry* registry = GetFactoryRegistry();
    CPresence* presence = registry != nullptr ? registry->Create(CResource::kTypeSymbol, key.first, init) : nullptr;
    if (presence == nullptr)
        return nullptr;
    // The cast below is valid only for a CResource, so any other product is destroyed first.
    if (!presence->IsKindOf(CResource::kTypeCategory, CResource::kTypeSymbol))
    {
        DestroyPresence(presence);
        return nullptr;
    }
    auto* resource = static_cast<CResource*>(presence);
    // Symbol and owner are set before Load, which can therefore already use them.
    resource->SetAssetSymbol(key.asset);
    resource->SetTable(owner);
    const ErrCode code = resource->Load(streams);
    if (code != kOk)
    {
        // The error ends here, as callers see only null. Unload is not called after a failed Load,
        // so the destructor has to cope with a half-loaded object.
        ReportError(code, kLogError);
        DestroyPresence(resource);
        return nullptr;
    }
    resource->PostLoad();
    return resource;
}

void DestroyResource(CResource* resource)
{
    if (resource == nullptr)
        return;
    {
        // Unload runs with the resource's own allocator current, whatever allocator the releasing
        // thread had selected.
        CAllocatorScope scope(resource->GetAllocator());
        resource->Unload();
    }
    DestroyPresence(resource);
}
} // namespace NZyrEngine
