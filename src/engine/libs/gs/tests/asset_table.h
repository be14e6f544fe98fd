#pragma once

// Graphics assets held in memory and handed to the resource loader, for tests and benchmarks.
#include "containers/error.h"
#include "gs/graphics_resources.h"
#include "resource/resource_table.h"
#include "tools/gfx_writer/gfx_writer.h"

#include <map>
#include <memory>
#include <utility>

namespace NZyrEngine
{
inline CSymbol64 AssetSym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

// A resource table over assets held in memory: each (class, asset) has its primary and GPU bytes; a resource is
// made from a fresh copy of them on first request (loading patches its bytes in place, as a file read would be)
// and destroyed, with its copy, with its last reference.
class CTestAssetTable : public CResourceTable
{
public:
    ~CTestAssetTable() override { ReleaseAll(); }

    // The bytes of an asset of a class (kept for the table's life: resources point into them).
    void Add(CSymbol64 cls, CSymbol64 asset, CGfxBytes primary, CGfxBytes gpu = {})
    {
        auto& entry = m_data[{cls.Value(), asset.Value()}];
        entry.first = std::make_unique<CGfxBytes>(std::move(primary));
        entry.second = std::make_unique<CGfxBytes>(std::move(gpu));
    }
    bool Contains(const SResourceKey& key) override
    {
        return m_held.count({key.first.Value(), key.asset.Value()}) != 0;
    }
    ErrCode CreateResource(const SResourceKey& key, const SAssetTypes&, const CPresenceInit* init,
                           CResource** out) override
    {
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
        auto& copy = m_copies[id];
        copy.first = std::make_unique<CGfxBytes>(*data->second.first);
        copy.second = std::make_unique<CGfxBytes>(*data->second.second);
        CGfxBytes& primary = *copy.first;
        CGfxBytes& gpu = *copy.second;
        CResource* resource =
            CreateLoadedResource(key, {primary.empty() ? nullptr : primary.data(), primary.size()},
                                 {gpu.empty() ? nullptr : gpu.data(), gpu.size()}, init, this);
        if (resource == nullptr)
            return ZYR_RAISE(kDataError, "Unable to create resource %016llx", static_cast<unsigned long long>(id.second));
        resource->AddReference();
        m_held[id] = resource;
        *out = resource;
        return kOk;
    }
    void ReleaseResource(CResource* resource) override
    {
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
    void ReleaseAll()
    {
        for (auto& held : m_held)
            DestroyResource(held.second);
        m_held.clear();
        m_copies.clear();
    }
    u64 HeldCount() const { return m_held.size(); }
    CResource* Held(CSymbol64 cls, CSymbol64 asset) const
    {
        auto it = m_held.find({cls.Value(), asset.Value()});
        return it != m_held.end() ? it->second : nullptr;
    }

    u64 requests = 0;

private:
    std::map<std::pair<u64, u64>, std::pair<std::unique_ptr<CGfxBytes>, std::unique_ptr<CGfxBytes>>> m_data;
    std::map<std::pair<u64, u64>, CResource*> m_held;
    std::map<std::pair<u64, u64>, std::pair<std::unique_ptr<CGfxBytes>, std::unique_ptr<CGfxBytes>>> m_copies;
};

} // namespace NZyrEngine
