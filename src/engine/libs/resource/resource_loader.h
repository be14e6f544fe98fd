#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "os/path_db.h"
#include "resource/asset_types.h"
#include "resource/resource_table.h"

namespace NZyrEngine
{
class CPresenceInit;
class CResource;

// Category of the loader's errors about the thread's selection.
inline constexpr const char* kResourceError = "ResourceError:";

// Asset data handed to a new resource: a pointer and a size in bytes; a null pointer stands for no data.
struct SAssetData
{
    void* data = nullptr;
    u64 size = 0;
};

// Turns a request for an asset of a resource class into a shared, counted
// resource, working on the calling thread's resource context: the current
// archive is searched first, then the current resource table makes the
// resource. Every operation may run on any thread.
class CResourceLoader
{
public:
    // The resource of key {class symbol, asset symbol} in *out with one more reference that belongs to the caller.
    // types are the class's asset types; init is the type record to build a new resource with (null for the
    // class's own). When the current archive lists {types[primary], asset} its resource is used, else the current
    // table's. Errors ("No resource table selected", an archive entry that was not preloaded, the table's own)
    // leave *out null and take no reference.
    static ErrCode Acquire(CResource** out, const SResourceKey& key, const SAssetTypes& types,
                           const CPresenceInit* init);
    // Gives back one reference taken by Acquire; the owning table destroys the resource with its last one.
    // Always 0; null is ignored.
    static ErrCode Release(CResource* resource);
    // The path of the file of an asset under its asset type's folder alias (16 lowercase hex digits, no extension).
    // An unregistered type gives "Asset type %s wasn't registered with CFileTypes" and leaves out empty.
    static ErrCode ResolveAssetPath(CSymbol64 type, CSymbol64 asset, char (&out)[kPathCapacity]);
};

// A resource of key.first made through the process's factory registry from init (or its class's own record),
// given key.asset and owner as its asset symbol and owning table, loaded from two mappable memory streams over
// primary and gpu, and post-loaded; its reference count is 0. Null when no factory makes a resource of that class
// or Load fails (its error is reported at the error level first); nothing of the attempt remains.
CResource* CreateLoadedResource(const SResourceKey& key, const SAssetData& primary, const SAssetData& gpu,
                                const CPresenceInit* init, CResourceTable* owner);
// Unloads, destroys and frees a resource through the allocator it captured; null is ignored.
void DestroyResource(CResource* resource);
} // namespace NZyrEngine
