#pragma once

#include "base/types.h"
#include "containers/presence_type.h"
#include "gs/raw_interface.h"
#include "gs/stored_fields.h"
#include "resource/resource.h"

namespace NZyrEngine
{
class CGDeviceObjectCache;

// Stage kinds of a shader set, in stage order; none in a stage record that holds no shader.
constexpr u32 kShaderSetStageCount = 5;
constexpr u32 kShaderStageNone = 6;
// Bit of a stage's shader-type word: the vertex shader reads the skinning source's bone caches.
constexpr u32 kShaderTypeSkinned = 0x100;

// The stored shader-set record (1,184 bytes, attached in place): offsets of its fields.
namespace NShaderSetRecord
{
constexpr u64 kHeaders = 0;          // 5 memory blocks: each stage's code
constexpr u64 kHashes = 120;         // 5 × u32: each stage's key in the device object cache
constexpr u64 kShaderTypes = 140;    // 5 × u32
constexpr u64 kBytecodeOffsets = 160; // 5 × u32 into the GPU block
constexpr u64 kBytecodeSizes = 180;  // 5 × u32; 0: the stage is absent
constexpr u64 kPermutationKey = 200; // u32
constexpr u64 kGpuMemSize = 204;     // u32
constexpr u64 kInputs = 208;         // 5 arrays of 32-byte input entries
constexpr u64 kSamplers = 488;       // 5 arrays of 32-byte sampler entries
constexpr u64 kAssetId = 768;        // u64
constexpr u64 kMaterialAssetId = 776; // u64
constexpr u64 kInputFormat = 784;    // SGVertexLayout, 296 bytes
constexpr u64 kCodeHash = 1080;      // 2 × u64
constexpr u64 kSrt = 1096;           // u32
constexpr u64 kPsUsageTable = 1104;  // array of u32
constexpr u64 kTextureSrtBuffer = 1160; // memory block
constexpr u64 kBytes = 1184;
} // namespace NShaderSetRecord

// An input entry of a shader stage or of a material's extra inputs (32 bytes): the input's name, the texture
// asset loaded for it, its kind (up to 8 textures, 9-11 engine resources), layer, engine-resource flag and slot,
// and two scales.
struct SGShaderInputEntry
{
    u64 inputName;
    u64 textureAssetId;
    u16 type;
    u16 layer;
    u16 engineResource;
    u16 slot;
    f32 uScale;
    f32 vScale;
};
static_assert(sizeof(SGShaderInputEntry) == 32);

// One stage of a loaded shader set: the shader taken from the device object cache (the vertex stage's with its
// code), the kind (none until made), permutation key, created flag, the bytes of code when the cache made the
// shader for this set (0 when it was shared) and the cache key.
struct SGShaderSetStage
{
    SGVertexShaderObject vertex{};
    IGsShader* shader = nullptr;
    u32 kind = kShaderStageNone;
    u32 permutationKey = ~0u;
    u32 created = 0;
    u32 stageSize = 0;
    u32 hash = ~0u;
};

// Makes a stage from its code through the device object cache (shared by key). Without a device (or cache)
// nothing changes and the answer is 0; otherwise the stage takes kind, keys and its shader, stage size := size
// when the cache made the shader anew, else 0, and created := 1. 0 or the cache's error.
ErrCode CreateShaderSetStage(SGShaderSetStage* stage, CGDeviceObjectCache* cache, u32 kind, const void* code,
                             u64 codeSize, const void* gpuPart, u32 size, u32 type, u32 permutationKey,
                             CSymbol64 asset, u32 key);
// Gives the stage's shader back to the cache by kind and key (nothing for kind none); kind none, stage size 0.
void ReleaseShaderSetStage(SGShaderSetStage* stage, CGDeviceObjectCache* cache, CSymbol64 asset);

// A loaded shader set: five stages and the attached record with its GPU block.
class CGShaderSetData
{
public:
    CGShaderSetData() = default;
    ~CGShaderSetData() { static_cast<void>(Unload()); }
    CGShaderSetData(const CGShaderSetData&) = delete;
    CGShaderSetData& operator=(const CGShaderSetData&) = delete;

    // Attaches the record (size check included), maps gpumemsize bytes of the GPU stream and makes every stage
    // whose bytecodesizes entry is not 0. A stage's range of the GPU block past the block fails with a data error
    // naming the stage. 0 or the first error; after an error nothing of the set is kept (stages made before it
    // are released).
    ErrCode Load(CStream& primary, CStream& gpu, CSymbol64 asset);
    // Releases the five stages and forgets the record. 0.
    ErrCode Unload();

    const u8* GetRecord() const { return m_record; }
    const SGShaderSetStage& GetStage(u32 k) const { return m_stages[k]; }
    // The input entries of stage k (none before loading).
    SStoredArray GetInputs(u32 k) const;
    // The sampler entries (SGSamplerDesc, 32 bytes each) of stage k.
    SStoredArray GetSamplers(u32 k) const;
    u32 GetPermutationKey() const;
    u64 GetAssetId() const;
    // True when the vertex stage's shader-type word carries kShaderTypeSkinned (it reads the bone caches).
    bool IsVertexSkinned() const;
    // True when the set draws SRT draw data only (the record's srt word is not 0).
    bool RequiresSrt() const;
    const u8* GetGpuBlock() const { return m_gpu; }

private:
    // Releases what the load made and answers code.
    ErrCode Fail(ErrCode code);

    SGShaderSetStage m_stages[kShaderSetStageCount];
    u8* m_record = nullptr;
    u8* m_gpu = nullptr;
    CSymbol64 m_asset;
};

// A shader-set asset: one compiled permutation of a material's or effect's shader.
class CGShaderSetResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGShaderSetResource, CResource, false, "CGShaderSetResource")
    ZYR_RESOURCE_ASSET_TYPES(5865511717ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGShaderSetResource(const CPresenceInit& init = GetInit()) : CResource(init) {}
    ~CGShaderSetResource() override;

    // Releases the stages and forgets the record.
    void Unload() override;
    // Loads the shader-set data from the stream pair; 0 or an error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    CGShaderSetData& GetData() { return m_data; }

private:
    CGShaderSetData m_data;
};

// The stored standalone-shader record (56 bytes): the code block, shader type, SRT flag, API type, the bytes of
// its GPU block and a semantics block.
constexpr u64 kStandaloneShaderRecordBytes = 56;

// A single shader used directly by render passes and effects.
class CGStandaloneShaderResource : public CResource
{
    ZYR_PRESENCE_TYPE(CGStandaloneShaderResource, CResource, false, "CGStandaloneShaderResource")
    ZYR_RESOURCE_ASSET_TYPES(4447512878ull, kAssetMaskPrimary | kAssetMaskGpu)

public:
    explicit CGStandaloneShaderResource(const CPresenceInit& init = GetInit());
    ~CGStandaloneShaderResource() override;

    // Clears both blocks' address and size words in the record, then forgets the record and the GPU block.
    void Unload() override;
    // Attaches the record and, when bytecodesize is not 0, maps that many bytes of the GPU stream. 0 or an error.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    const u8* GetRecord() const { return m_record; }
    // The shader's code (the record's header block).
    SStoredBlock GetCode() const;
    // The GPU block (address ~0 before loading).
    const u8* GetGpuBlock() const { return m_gpu; }
    u64 GetGpuSize() const { return m_gpuSize; }

private:
    u8* m_record = nullptr;
    u8* m_gpu = reinterpret_cast<u8*>(~0ull);
    u64 m_gpuSize = 0;
    CAllocator* m_gpuAllocator = nullptr;
};

// Shader objects of a standalone shader, one function per stage kind: made by the raw interface from the
// record's code block (the vertex form keeps the code for input layouts). 0 or the device's reported failure.
ErrCode CreateStandaloneVertexShader(const CGStandaloneShaderResource& shader, const char* name,
                                     SGVertexShaderObject* out);
ErrCode CreateStandaloneHullShader(const CGStandaloneShaderResource& shader, const char* name, IGsShader** out);
ErrCode CreateStandaloneDomainShader(const CGStandaloneShaderResource& shader, const char* name, IGsShader** out);
ErrCode CreateStandalonePixelShader(const CGStandaloneShaderResource& shader, const char* name, IGsShader** out);
ErrCode CreateStandaloneComputeShader(const CGStandaloneShaderResource& shader, const char* name, IGsShader** out);
// Releases a shader object and clears the pointer.
void ReleaseShaderObject(IGsShader** shader);
} // namespace NZyrEngine
