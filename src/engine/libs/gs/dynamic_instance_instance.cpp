/*
 * Loads a dynamic instance resource together with the materials and shader sets it names, and
 * carries unload, activate and deactivate through to them. The base resource is loaded first
 * because its symbol lists say which elements to create. The later operations handle materials,
 * then shader sets, then the base, and stop at the first error.
 */
#include "gs/dynamic_instance_instance.h"

#include "containers/error.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// count fresh instances loaded in order from symbols (flags 1); the first error, the instances kept.
template <class T>
ErrCode LoadAll(std::unique_ptr<T[]>& out, u64* outCount, const CArray<SStoredRecord<8>>& symbols, const char* what)
{
    const u64 count = symbols.Count();
    if (count != 0)
    {
        out.reset(new (std::nothrow) T[count]);
        if (out == nullptr)
            return ZYR_RAISE(kDataError, "No memory for %llu %s", static_cast<unsigned long long>(count), what);
    }
    *outCount = count;
    // The count is stored before loading, so after a failure part way the cleanup still walks the
    // whole array.
    for (u64 i = 0; i < count; ++i)
        if (const ErrCode code = out[i].Load(CSymbol64(symbols[i].U64(0)), 1); code != kOk)
            return code;
    return kOk;
}

// Unloads the loaded instances (the first error stops it), then drops them all.
template <class T> ErrCode UnloadAll(std::unique_ptr<T[]>& instances, u64* count)
{
    // On an error the array and count stay, so a later call can go on, skipping instances no
    // longer loaded.
    for (u64 i = 0; i < *count; ++i)
        if (instances[i].IsLoaded())
            if (const ErrCode code = instances[i].Unload(1); code != kOk)
                return code;
    instances.reset();
    *count = 0;
    return kOk;
}

// T is named at the calls so that a pointer to a member inherited from a base can convert to T's.
// Instances already processed are not rolled back on failure.
template <class T> ErrCode EachOf(std::unique_ptr<T[]>& instances, u64 count, ErrCode (T::*operation)())
{
    for (u64 i = 0; i < count; ++i)
        if (const ErrCode code = (instances[i].*operation)(); code != kOk)
            return code;
    return kOk;
}
} // namespace

ErrCode CGDynamicInstanceInstance::Load(CSymbol64 asset, u32 flags)
{
    if (const ErrCode code = CResourceInstanceT<CGDynamicInstanceResource>::Load(asset, flags); code != kOk)
        return code;
    if (const ErrCode code = LoadElements(); code != kOk)
    {
        (void)UnloadElements();
        (void)CResourceInstance::Unload(0);
        // The cleanup results are dropped so that the caller gets the error that stopped the load.
        return code;
    }
    return kOk;
}

ErrCode CGDynamicInstanceInstance::LoadElements()
{
    if (const ErrCode code = LoadAll(m_materials, &m_materialCount, Get()->GetMaterials(), "materials"); code != kOk)
        return code;
    return LoadAll(m_shaderSets, &m_shaderSetCount, Get()->GetShaderSets(), "shader sets");
}

ErrCode CGDynamicInstanceInstance::UnloadElements()
{
    if (const ErrCode code = UnloadAll(m_materials, &m_materialCount); code != kOk)
        return code;
    return UnloadAll(m_shaderSets, &m_shaderSetCount);
}

ErrCode CGDynamicInstanceInstance::Unload(u32 flags)
{
    // Elements go first; if one refuses, the base is left loaded and its symbol lists stay
    // available.
    if (const ErrCode code = UnloadElements(); code != kOk)
        return code;
    return CResourceInstance::Unload(flags);
}

ErrCode CGDynamicInstanceInstance::Activate()
{
    if (const ErrCode code = EachOf<CGMaterial>(m_materials, m_materialCount, &CGMaterial::Activate); code != kOk)
        return code;
    if (const ErrCode code =
            EachOf<CGShaderSetInstance>(m_shaderSets, m_shaderSetCount, &CGShaderSetInstance::Activate);
        code != kOk)
        return code;
    return CResourceInstance::Activate();
}

ErrCode CGDynamicInstanceInstance::Deactivate()
{
    // Same order as activation, not the reverse.
    if (const ErrCode code = EachOf<CGMaterial>(m_materials, m_materialCount, &CGMaterial::Deactivate); code != kOk)
        return code;
    if (const ErrCode code =
            EachOf<CGShaderSetInstance>(m_shaderSets, m_shaderSetCount, &CGShaderSetInstance::Deactivate);
        code != kOk)
        return code;
    return CResourceInstance::Deactivate();
}
} // namespace NZyrEngine
