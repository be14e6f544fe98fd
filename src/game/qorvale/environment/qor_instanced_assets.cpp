// The environment's dynamic-instance slots, one per member of the common configuration's "instanced" object.
#include "containers/error.h"
#include "containers/sort.h"
#include "game/qorvale/environment/qor_environment.h"
#include "gs/dynamic_instance_manager.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace NZyrEngine
{
// Registers one slot per configuration member, whose value is a pair of asset and instance count,
// and remembers the accepted ones in instanceSlots for ReleaseInstancedAssets.
void SQorEnvironment::CreateInstancedAssets()
{
    CGDynInstanceManager* manager = GetDynInstanceManager();
    if (manager == nullptr)
        return;
    bool added = false;
    for (void* it = commonConfig.IterateMembers("instanced", nullptr); it != nullptr;
         it = commonConfig.IterateMembers("instanced", it))
    {
        const char* key = CJson::GetMemberKey(it);
        char path[512];
        std::snprintf(path, sizeof path, "instanced|%s[0]", key);
        const CSymbol64 asset = commonConfig.GetSymbol(path, CSymbol64());
        std::snprintf(path, sizeof path, "instanced|%s[1]", key);
        // The clamp keeps the cast to 32 bits lossless: -5 becomes 0 and 5000000000 becomes
        // 4294967295.
        const i64 count = std::clamp<i64>(commonConfig.GetInt(path, 0), 0, 0xFFFFFFFF);
        // A slot that was there before is someone else's: a refusal must not remove it.
        const bool existed = manager->FindSlotIndex(name, asset) != ~0u;
        if (const ErrCode code = manager->AddSlot(name, asset, static_cast<u32>(count)); code != kOk)
        {
            ReportError(code, kLogError);
            // A slot registered whose asset did not load would stay in the manager with nobody to remove it.
            if (!existed && manager->FindSlotIndex(name, asset) != ~0u)
                if (const ErrCode removed = manager->RemoveSlot(name, asset); removed != kOk)
                    ReportError(removed, kLogError);
            continue;
        }
        manager->SetSlotViewMask(name, asset, static_cast<i32>(viewportMask));
        // Two entries per slot, key hash then asset; the sort below and the release both rely on
        // this layout.
        instanceSlots.Add(CSymbol64(CSymbol64::HashString(key)).Value());
        instanceSlots.Add(asset.Value());
        added = true;
    }
    if (!added)
        return;
    // The flat list is regrouped into pairs so that each asset moves along with its key, then
    // written back. The casts to and from i64 keep all 64 bits.
    std::vector<SKeyValuePair> pairs(instanceSlots.Count() / 2);
    for (u64 i = 0; i < pairs.size(); ++i)
        pairs[i] = {static_cast<i64>(instanceSlots[2 * i]), instanceSlots[2 * i + 1]};
    SortKeyValuePairs(pairs.data(), pairs.size());
    for (u64 i = 0; i < pairs.size(); ++i)
    {
        instanceSlots[2 * i] = static_cast<u64>(pairs[i].key);
        instanceSlots[2 * i + 1] = pairs[i].value;
    }
}

void SQorEnvironment::ReleaseInstancedAssets()
{
    // Steps through the pairs and removes by asset, the second entry. A failed removal is reported
    // and the rest still go.
    if (CGDynInstanceManager* manager = GetDynInstanceManager(); manager != nullptr)
        for (u64 i = 0; i + 1 < instanceSlots.Count(); i += 2)
            if (const ErrCode code = manager->RemoveSlot(name, CSymbol64(instanceSlots[i + 1])); code != kOk)
                ReportError(code, kLogError);
    // Cleared even without a manager, so a second call has nothing left to remove.
    instanceSlots.Clear();
}
} // namespace NZyrEngine
