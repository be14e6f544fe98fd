/*
 * Turns attached shader-set and standalone-shader records into shader objects. A set's Load
 * attaches the record in place, maps the GPU block, then makes a stage for every non-zero size
 * through the device object cache, which shares shaders by key; Unload gives each stage back under
 * the key it was taken with. The getters read the attached record directly and answer with
 * defaults while there is none. A standalone shader only keeps its record and GPU block; separate
 * functions make a device object from its code block, and the caller releases it. Stages have to
 * be unloaded while the device object cache still exists, since without one nothing is given back.
 */
#include "gs/shader_set.h"

#include "containers/error.h"
#include "gs/device_object_cache.h"
#include "gs/graphics_context.h"
#include "io/binary_stream_attach.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"

namespace NZyrEngine
{
namespace
{

constexpr u64 kShaderSetArrayBytes = kAttachArrayHeaderBytes;
constexpr u64 kShaderSetBlockBytes = kAttachBlockHeaderBytes;

// Each entry pairs a header's offset with its element size: 0 for a memory block, 32 for input and
// sampler entries, 4 for the u32 usage table. The offsets leave 24 bytes per block header and 56
// per array header: the blocks end at 5 * 24 = 120, where the hashes start, and the inputs at 208
// + 5 * 56 = 488, where the samplers start.
constexpr SAttachField kShaderSetFields[] = {
    {NShaderSetRecord::kHeaders + 0 * kShaderSetBlockBytes, 0, nullptr},  {NShaderSetRecord::kHeaders + 1 * kShaderSetBlockBytes, 0, nullptr},
    {NShaderSetRecord::kHeaders + 2 * kShaderSetBlockBytes, 0, nullptr},  {NShaderSetRecord::kHeaders + 3 * kShaderSetBlockBytes, 0, nullptr},
    {NShaderSetRecord::kHeaders + 4 * kShaderSetBlockBytes, 0, nullptr},  {NShaderSetRecord::kInputs + 0 * kShaderSetArrayBytes, 32, nullptr},
    {NShaderSetRecord::kInputs + 1 * kShaderSetArrayBytes, 32, nullptr},  {NShaderSetRecord::kInputs + 2 * kShaderSetArrayBytes, 32, nullptr},
    {NShaderSetRecord::kInputs + 3 * kShaderSetArrayBytes, 32, nullptr},  {NShaderSetRecord::kInputs + 4 * kShaderSetArrayBytes, 32, nullptr},
    {NShaderSetRecord::kSamplers + 0 * kShaderSetArrayBytes, 32, nullptr}, {NShaderSetRecord::kSamplers + 1 * kShaderSetArrayBytes, 32, nullptr},
    {NShaderSetRecord::kSamplers + 2 * kShaderSetArrayBytes, 32, nullptr}, {NShaderSetRecord::kSamplers + 3 * kShaderSetArrayBytes, 32, nullptr},
    {NShaderSetRecord::kSamplers + 4 * kShaderSetArrayBytes, 32, nullptr}, {NShaderSetRecord::kPsUsageTable, 4, nullptr},
    {NShaderSetRecord::kTextureSrtBuffer, 0, nullptr},
};
constexpr SAttachLayout kShaderSetLayout = {NShaderSetRecord::kBytes, kShaderSetFields, std::size(kShaderSetFields)};

// Two memory blocks, the code at 0 and a second one at 32, whose 24 header bytes end at 56, the
// record's size.
constexpr SAttachField kStandaloneFields[] = {{0, 0, nullptr}, {32, 0, nullptr}};
constexpr SAttachLayout kStandaloneLayout = {kStandaloneShaderRecordBytes, kStandaloneFields,
                                             std::size(kStandaloneFields)};
constexpr u64 kStandaloneBytecodeSize = 28;

const char* const kStageNames[kShaderSetStageCount] = {"vertex", "hull", "domain", "geometry", "pixel"};
} // namespace

// The shader is made from bytecode alone. The GPU part, the shader type and the asset are accepted
// but not read, and size only feeds stageSize.
ErrCode CreateShaderSetStage(SGShaderSetStage* stage, CGDeviceObjectCache* cache, u32 kind, const void* bytecode,
                             u64 bytecodeSize, const void*, u32 size, u32, u32 permutationKey, CSymbol64, u32 key)
{
    // A missing device or cache counts as success with the stage untouched, so a fresh stage keeps
    // kind none and its later release does nothing.
    if (gContext.device == nullptr || cache == nullptr || kind >= kShaderSetStageCount)
        return kOk;
    stage->hash = key;
    stage->permutationKey = permutationKey;
    stage->kind = kind;
    u32 created = 0;
    ErrCode result = kOk;
    if (kind == static_cast<u32>(EGsStage::Vertex))
        result = cache->GetVertexShader(bytecode, bytecodeSize, &stage->vertex, key, &created);
    else
        result = cache->GetStageShader(static_cast<EGsStage>(kind), bytecode, bytecodeSize, key, &stage->shader,
                                       &created);
    if (result != kOk)
    {
        // Nothing was taken from the cache: the stage holds no shader.
        stage->kind = kShaderStageNone;
        return result;
    }
    // Only the set that caused the shader to be made carries its bytes, so adding up stageSize
    // over several sets counts a shared shader once.
    stage->stageSize = created != 0 ? size : 0;
    stage->created = 1;
    return kOk;
}

void ReleaseShaderSetStage(SGShaderSetStage* stage, CGDeviceObjectCache* cache, CSymbol64)
{
    // Kind none is 6, outside the valid 0 to 4, so releasing a stage a second time gives nothing
    // back twice. Unload relies on this, as it can run from Fail, from the resource and again from
    // the destructor.
    if (stage->kind < kShaderSetStageCount && cache != nullptr)
    {
        if (stage->kind == static_cast<u32>(EGsStage::Vertex))
            cache->ReleaseVertexShader(stage->hash, &stage->vertex);
        else
            cache->ReleaseShader(static_cast<EGsStage>(stage->kind), stage->hash, &stage->shader);
    }
    stage->kind = kShaderStageNone;
    stage->stageSize = 0;
}

ErrCode CGShaderSetData::Load(CStream& primary, CStream& gpu, CSymbol64 asset)
{
    m_asset = asset;
    if (const ErrCode code = AttachRecordBytes(&primary, kShaderSetLayout, &m_record); code != kOk)
    {
        m_record = nullptr;
        return code;
    }
    const u32 gpuSize = LoadStored<u32>(m_record, NShaderSetRecord::kGpuMemSize);
    void* block = nullptr;
    // A failed map drops the record again so that the getters return their defaults. No stage has
    // been made yet, which is why this path can return without going through Fail.
    if (const ErrCode code = gpu.Map(&block, gpuSize); code != kOk)
    {
        m_record = nullptr;
        return code;
    }
    m_gpu = static_cast<u8*>(block);
    for (u32 k = 0; k < kShaderSetStageCount; ++k)
    {
        const u32 size = LoadStored<u32>(m_record, NShaderSetRecord::kBytecodeSizes + 4 * k);
        const u32 offset = LoadStored<u32>(m_record, NShaderSetRecord::kBytecodeOffsets + 4 * k);
        if (size == 0)
            continue;
        // Subtracting after the first test avoids the wrap that offset + size could have in 32
        // bits. With a block of 100 bytes, offset 90 and size 20, 20 > 100 - 90 fails the load;
        // offset 80 with size 20 just fits.
        if (offset > gpuSize || size > gpuSize - offset)
            return Fail(ZYR_RAISE(kDataError,
                             "Shader set %016llx: the %s stage's bytecodeoffsets/bytecodesizes (%u + %u bytes) run "
                             "past its GPU block of %u bytes",
                             static_cast<unsigned long long>(asset.Value()), kStageNames[k], offset, size, gpuSize));
        // The code handed to the cache comes from the record's header block; the checked range of
        // the GPU block is passed beside it. Each per-stage u32 table is indexed by 4 * k.
        const SStoredBlock header = LoadStoredBlock(m_record, NShaderSetRecord::kHeaders + k * kShaderSetBlockBytes);
        const ErrCode code =
            CreateShaderSetStage(&m_stages[k], gContext.objectcache, k, header.mem, header.size, m_gpu + offset, size,
                                 LoadStored<u32>(m_record, NShaderSetRecord::kShaderTypes + 4 * k),
                                 LoadStored<u32>(m_record, NShaderSetRecord::kPermutationKey), CSymbol64(GetAssetId()),
                                 LoadStored<u32>(m_record, NShaderSetRecord::kHashes + 4 * k));
        if (code != kOk)
            return Fail(code);
    }
    return kOk;
}

ErrCode CGShaderSetData::Fail(ErrCode code)
{
    // Nothing of a damaged set is used: the stages made before the failure go back to the cache.
    static_cast<void>(Unload());
    return code;
}

ErrCode CGShaderSetData::Unload()
{
    // Release works from the kind and key kept in each stage, not from the record, and absent
    // stages are skipped, so this is valid after a partial load and when nothing was loaded.
    for (SGShaderSetStage& stage : m_stages)
        ReleaseShaderSetStage(&stage, gContext.objectcache, m_asset);
    m_record = nullptr;
    m_gpu = nullptr;
    return kOk;
}

SStoredArray CGShaderSetData::GetInputs(u32 k) const
{
    return m_record != nullptr ? LoadStoredArray(m_record, NShaderSetRecord::kInputs + k * kShaderSetArrayBytes) : SStoredArray{};
}

SStoredArray CGShaderSetData::GetSamplers(u32 k) const
{
    return m_record != nullptr ? LoadStoredArray(m_record, NShaderSetRecord::kSamplers + k * kShaderSetArrayBytes) : SStoredArray{};
}

bool CGShaderSetData::IsVertexSkinned() const
{
    // Word 0 of the shader-type table belongs to stage 0, the vertex stage; the other stages'
    // words are not looked at.
    return m_record != nullptr && (LoadStored<u32>(m_record, NShaderSetRecord::kShaderTypes) & kShaderTypeSkinned) != 0;
}

bool CGShaderSetData::RequiresSrt() const
{
    return m_record != nullptr && LoadStored<u32>(m_record, NShaderSetRecord::kSrt) != 0;
}

u32 CGShaderSetData::GetPermutationKey() const
{
    // Without a record the answer is all ones, the same value a stage holds before it is made.
    return m_record != nullptr ? LoadStored<u32>(m_record, NShaderSetRecord::kPermutationKey) : ~0u;
}

u64 CGShaderSetData::GetAssetId() const
{
    return m_record != nullptr ? LoadStored<u64>(m_record, NShaderSetRecord::kAssetId) : CSymbol64::kEmpty;
}

ZYR_PRESENCE_TYPE_DEFINE(CGShaderSetResource)

CGShaderSetResource::~CGShaderSetResource()
{
    // Inside a destructor a virtual call resolves to this class's own Unload. The member's
    // destructor unloads once more afterwards, which finds every stage at kind none.
    Unload();
}

void CGShaderSetResource::Unload()
{
    static_cast<void>(m_data.Unload());
}

ErrCode CGShaderSetResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return m_data.Load(streams[kAssetVariantPrimary], streams[kAssetVariantGpu], GetAssetSymbol());
}

ZYR_PRESENCE_TYPE_DEFINE(CGStandaloneShaderResource)

CGStandaloneShaderResource::CGStandaloneShaderResource(const CPresenceInit& init)
    : CResource(init), m_gpuAllocator(GetCurrentAllocator())
{
}

CGStandaloneShaderResource::~CGStandaloneShaderResource()
{
    Unload();
}

void CGStandaloneShaderResource::Unload()
{
    // Both block headers are emptied while the record can still be reached, so this has to come
    // before the pointer is cleared. A second call finds no record and only resets the members.
    if (m_record != nullptr)
        for (const u64 block : {u64{0}, u64{32}})
        {
            StoreStored<u64>(m_record, block + kAttachBlockMem, 0);
            StoreStored<u64>(m_record, block + kAttachBlockSize, 0);
        }
    m_record = nullptr;
    // Back to the address the member starts with: "no GPU block" is ~0 here, not null, so a null
    // test on GetGpuBlock does not detect it.
    m_gpu = reinterpret_cast<u8*>(~0ull);
    m_gpuSize = 0;
}

ErrCode CGStandaloneShaderResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    u8* record = nullptr;
    if (const ErrCode code = AttachRecordBytes(&streams[kAssetVariantPrimary], kStandaloneLayout, &record);
        code != kOk)
        return code;
    const u32 size = LoadStored<u32>(record, kStandaloneBytecodeSize);
    // A size of 0 is valid: the GPU stream is not touched and the block address stays as it was,
    // ~0 on a fresh resource.
    if (size != 0)
    {
        void* block = nullptr;
        if (const ErrCode code = streams[kAssetVariantGpu].Map(&block, size); code != kOk)
            return code;
        m_gpu = static_cast<u8*>(block);
        m_gpuSize = size;
        m_gpuAllocator = GetCurrentAllocator();
    }
    // Stored last, so a failed attach or map returns with the member unchanged, and GetCode on a
    // fresh resource still gives an empty block.
    m_record = record;
    return kOk;
}

SStoredBlock CGStandaloneShaderResource::GetCode() const
{
    return m_record != nullptr ? LoadStoredBlock(m_record, 0) : SStoredBlock{};
}

// This and the four functions below ignore the name and bypass the device object cache, so each
// successful call yields an object the caller has to release. A shader that is not loaded passes
// an empty block on to the raw interface.
ErrCode CreateStandaloneVertexShader(const CGStandaloneShaderResource& shader, const char*, SGVertexShaderObject* out)
{
    const SStoredBlock code = shader.GetCode();
    return CGRawInterface::CreateVertexShader(code.mem, code.size, out);
}

ErrCode CreateStandaloneHullShader(const CGStandaloneShaderResource& shader, const char*, IGsShader** out)
{
    const SStoredBlock code = shader.GetCode();
    return CGRawInterface::CreateHullShader(code.mem, code.size, out);
}

ErrCode CreateStandaloneDomainShader(const CGStandaloneShaderResource& shader, const char*, IGsShader** out)
{
    const SStoredBlock code = shader.GetCode();
    return CGRawInterface::CreateDomainShader(code.mem, code.size, out);
}

ErrCode CreateStandalonePixelShader(const CGStandaloneShaderResource& shader, const char*, IGsShader** out)
{
    const SStoredBlock code = shader.GetCode();
    return CGRawInterface::CreatePixelShader(code.mem, code.size, out);
}

ErrCode CreateStandaloneComputeShader(const CGStandaloneShaderResource& shader, const char*, IGsShader** out)
{
    const SStoredBlock code = shader.GetCode();
    return CGRawInterface::CreateComputeShader(code.mem, code.size, out);
}

void ReleaseShaderObject(IGsShader** shader)
{
    SafeRelease(shader);
}
} // namespace NZyrEngine
