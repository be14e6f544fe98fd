#pragma once

// A resource table over assets held in memory, for benchmarks and fuzz targets that load graphics assets through
// the resource loader without an archive: each (class, asset) has its primary and GPU bytes, made into a resource
// on first request and destroyed with its last reference. Requests may come from several job threads at once (one
// lock, recursive because a load may acquire the assets it depends on through the same table).

#include "containers/error.h"
#include "resource/resource_loader.h"
#include "resource/resource_table.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace NZyrEngine
{
class CMemoryAssetTable : public CResourceTable
{
public:
    ~CMemoryAssetTable() override { ReleaseAll(); }

    // The bytes of an asset of a class (kept while the table lives: resources point into them). Replacing the
    // bytes of a held asset is not allowed.
    void Add(CSymbol64 cls, CSymbol64 asset, std::vector<u8> primary, std::vector<u8> gpu = {})
    {
        m_data[{cls.Value(), asset.Value()}] = {std::move(primary), std::move(gpu)};
    }
    bool Contains(const SResourceKey& key) override
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        return m_held.count({key.first.Value(), key.asset.Value()}) != 0;
    }
    ErrCode CreateResource(const SResourceKey& key, const SAssetTypes&, const CPresenceInit* init,
                           CResource** out) override
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        *out = nullptr;
        const std::pair<u64, u64> id{key.first.Value(), key.asset.Value()};
        ++requests;
        if (auto held = m_held.find(id); held != m_held.end())
        {
            held->second->AddReference();
            *out = held->second;
            return kOk;
        }
        auto data = m_data.find(id);
        if (data == m_data.end())
            return ZYR_RAISE(kDataError, "no test asset %016llx", static_cast<unsigned long long>(id.second));
        // Loading patches its bytes in place, as a file read would be: each load reads a fresh copy, dropped with
        // the resource.
        auto& copy = m_copies[id];
        copy = data->second;
        std::vector<u8>& primary = copy.first;
        std::vector<u8>& gpu = copy.second;
        CResource* resource = CreateLoadedResource(key, {primary.empty() ? nullptr : primary.data(), primary.size()},
                                                   {gpu.empty() ? nullptr : gpu.data(), gpu.size()}, init, this);
        if (resource == nullptr)
            return ZYR_RAISE(kDataError, "asset %016llx did not load", static_cast<unsigned long long>(id.second));
        resource->AddReference();
        m_held[id] = resource;
        *out = resource;
        return kOk;
    }
    void ReleaseResource(CResource* resource) override
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (resource->DropReference() > 1)
            return;
        for (auto it = m_held.begin(); it != m_held.end(); ++it)
            if (it->second == resource)
            {
                const std::pair<u64, u64> id = it->first;
                m_held.erase(it);
                DestroyResource(resource);
                m_copies.erase(id);
                return;
            }
        DestroyResource(resource);
    }
    // Destroys every resource still held.
    void ReleaseAll()
    {
        for (auto& held : m_held)
            DestroyResource(held.second);
        m_held.clear();
        m_copies.clear();
    }
    u64 HeldCount() const { return m_held.size(); }
    // The resource held for an asset of a class, or null.
    CResource* Held(CSymbol64 cls, CSymbol64 asset) const
    {
        auto it = m_held.find({cls.Value(), asset.Value()});
        return it != m_held.end() ? it->second : nullptr;
    }

    // Resource requests made of the table (held ones included).
    u64 requests = 0;

private:
    std::map<std::pair<u64, u64>, std::pair<std::vector<u8>, std::vector<u8>>> m_data;
    std::map<std::pair<u64, u64>, std::pair<std::vector<u8>, std::vector<u8>>> m_copies;
    std::map<std::pair<u64, u64>, CResource*> m_held;
    std::recursive_mutex m_lock;
};
} // namespace NZyrEngine
