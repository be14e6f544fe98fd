#pragma once

#include "containers/array.h"
#include "containers/error.h"
#include "gs/raw_interface.h"
#include "gs/state_descs.h"
#include "gs/vertex_layout.h"
#include "os/sync.h"

#include <atomic>

namespace NZyrEngine
{
// Shares the device objects that shader sets, materials and draw set-up ask for again and again. Shaders of the
// five graphics stages are shared by a caller's 32-bit key and counted: the last release lets the interface go.
// Input layouts (by layout key and vertex-shader key), rasterizer states and sampler states (by the keys of their
// descriptions) live until ReleaseAll; a failed creation of one of them is remembered as null for its key. Every
// table is sorted by key and searched by bisection. The shader and input-layout tables are used under the cache's
// spin lock, held across a creation so that two threads asking for one key get one object. The rasterizer and
// sampler tables, asked for at every draw set-up from several threads, are read without the lock: each is an
// immutable snapshot published with a release store; a miss takes the lock, looks again, creates the state and
// publishes a copy with the new entry (old snapshots are kept until ReleaseAll, so a reader never sees freed
// memory). ReleaseAll and destruction run when no other thread uses the cache. It also holds the comparison
// sampler of shadow lookups. Objects are made on gContext's device.
class CGDeviceObjectCache
{
public:
    // Empty tables; the lock word and the tables come from bookkeeping (null: the engine's default allocator).
    explicit CGDeviceObjectCache(CAllocator* bookkeeping = nullptr);
    // Frees the tables and the lock; the objects are expected to be released before (ReleaseAll, ReleaseShader).
    ~CGDeviceObjectCache();
    CGDeviceObjectCache(const CGDeviceObjectCache&) = delete;
    CGDeviceObjectCache& operator=(const CGDeviceObjectCache&) = delete;

    // False when the lock word could not be allocated (the cache is then unusable).
    bool IsValid() const { return m_lock.GetWord() != nullptr; }

    // Makes the shadow sampler: comparison point filtering, less-equal, U and V border (1, 1, 1, 1), W clamp.
    // 0 or the device's failure code (nothing made).
    GsResult CreateShadowSampler();
    IGsState* GetShadowSampler() const { return m_shadowSampler; }

    // The vertex shader of a key, made from the code when the key is new (*created 1, else 0); the record gets
    // the interface, the code it was made from and the key. 0, or the code of the reported creation failure.
    ErrCode GetVertexShader(const void* bytecode, u64 size, SGVertexShaderObject* shader, u32 key, u32* created);
    // The same for the hull, domain, geometry and pixel stages.
    ErrCode GetStageShader(EGsStage stage, const void* bytecode, u64 size, u32 key, IGsShader** shader, u32* created);
    ErrCode GetHullShader(const void* bytecode, u64 size, u32 key, IGsShader** shader, u32* created)
    {
        return GetStageShader(EGsStage::Hull, bytecode, size, key, shader, created);
    }
    ErrCode GetDomainShader(const void* bytecode, u64 size, u32 key, IGsShader** shader, u32* created)
    {
        return GetStageShader(EGsStage::Domain, bytecode, size, key, shader, created);
    }
    ErrCode GetGeometryShader(const void* bytecode, u64 size, u32 key, IGsShader** shader, u32* created)
    {
        return GetStageShader(EGsStage::Geometry, bytecode, size, key, shader, created);
    }
    ErrCode GetPixelShader(const void* bytecode, u64 size, u32 key, IGsShader** shader, u32* created)
    {
        return GetStageShader(EGsStage::Pixel, bytecode, size, key, shader, created);
    }
    // Drops one use of a stage's shader key; at the last the interface is released and *shader cleared. A key
    // the stage does not hold changes nothing.
    void ReleaseShader(EGsStage stage, u32 key, IGsShader** shader);
    void ReleaseVertexShader(u32 key, SGVertexShaderObject* shader) { ReleaseShader(EGsStage::Vertex, key, &shader->data); }

    // The input layout of a vertex layout for a vertex shader's code and key (null when the device refused it).
    IGsState* GetInputLayout(const SGVertexLayout& layout, const void* bytecode, u64 size, u32 shaderKey);
    // The rasterizer state of a description; its key into *key when given.
    IGsState* GetRasterizerState(const SGRasterizerDesc& desc, u64* key);
    // The sampler state of a description; its key into *key when given.
    IGsState* GetSamplerState(const SGSamplerDesc& desc, u64* key);
    // Stores the sampler state of a description into a slot.
    void GetSamplerForDesc(IGsState** slot, const SGSamplerDesc& desc) { *slot = GetSamplerState(desc, nullptr); }

    // Releases every input layout, rasterizer and sampler state and the shadow sampler and empties their tables;
    // shaders are left to their counts.
    void ReleaseAll();

    // Entries of a stage's shader table, and of the state tables (for checks).
    u64 CountShaders(EGsStage stage);
    u64 CountInputLayouts();
    u64 CountRasterizerStates();
    u64 CountSamplerStates();

private:
    struct SShaderEntry
    {
        u32 key;
        SGVertexShaderObject shader;
        u64 refs;
    };
    struct SLayoutEntry
    {
        u64 layoutKey;
        u64 shaderKey;
        IGsState* layout;
    };
    struct SStateEntry
    {
        u64 key;
        IGsState* state;
    };
    // An immutable sorted table of states.
    struct SStateSnapshot
    {
        u64 count;
        SStateEntry entries[1];
    };
    // The published snapshot and the ones it replaced.
    struct SStateTable
    {
        std::atomic<const SStateSnapshot*> current{nullptr};
        CArray<const SStateSnapshot*> retired;
    };
    static constexpr u32 kCachedStages = 5;

    // Under the lock: the shader entry of a key, made from the code when new.
    ErrCode FindOrCreateShader(EGsStage stage, const void* bytecode, u64 size, u32 key, SShaderEntry* out,
                               u32* created);
    // The state of a key in a table, made by make when new (null results are kept too).
    template <typename TMake>
    IGsState* FindOrCreateState(SStateTable& table, u64 key, TMake make);
    // Under the lock: releases a table's states and frees its snapshots.
    void ReleaseStates(SStateTable& table);
    static u64 CountStates(const SStateTable& table);

    CArray<SLayoutEntry> m_inputLayouts;
    SStateTable m_rasterizerStates;
    SStateTable m_samplerStates;
    CArray<SShaderEntry> m_shaders[kCachedStages];
    IGsState* m_shadowSampler = nullptr;
    CAllocator* m_allocator;
    CSpinLock m_lock;
};
} // namespace NZyrEngine
