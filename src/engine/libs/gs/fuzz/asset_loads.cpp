/*
 * Feeds two byte vectors to one graphics resource class after another on a null graphics platform,
 * so arbitrary input reaches their loaders without a real GPU. A shared template binds the bytes
 * as streams, loads one class and calls a small reader only when the load succeeds. The readers
 * either check a condition or add fields into volatile sums, which keeps the compiler from
 * dropping reads whose result nobody uses. Graphics is started by the first call and stays up
 * between inputs, so those inputs share one device.
 */
#include "gs/fuzz/asset_loads.h"

#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "gs/graphics_resources.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "io/mem_stream.h"

namespace NZyrEngine
{
namespace
{
ErrCode CountingBuilder(SGDrawRecord* out, const SGMeshDrawRequest& request)
{
    // Both instance fields go into the stored byte, so building a draw has to read them from the
    // request.
    out->bytes[0] = static_cast<u8>(request.instanceValue + request.instanceFlag);
    return kOk;
}

// Binds fresh streams over the bytes and loads a resource of class T from them; unloads it at the end.
template <class T, class TUse> void LoadAs(std::vector<u8>& primary, std::vector<u8>& gpu, TUse use)
{
    // Declared ahead of the resource and therefore destroyed after it, while the vectors belong to
    // the caller and outlive both.
    CMemStream streams[kAssetVariantCount];
    // An empty vector may return a null data pointer, so its stream stays unbound instead.
    if (!primary.empty())
        streams[kAssetVariantPrimary].Bind(primary.data(), primary.size(), true);
    if (!gpu.empty())
        streams[kAssetVariantGpu].Bind(gpu.data(), gpu.size(), true);
    T resource;
    resource.SetAssetSymbol(CSymbol64(0xF022));
    ErrCode code = resource.Load(streams);
    if (code == kOk)
        use(resource);
    else
        ReleaseError(&code);
    // Runs after a failed load too, so every class used here must accept Unload in that state.
    resource.Unload();
}

void TouchMeshes(u64 count, const auto& getMesh)
{
    for (u64 i = 0; i < count; ++i)
    {
        // A new view for each mesh keeps pointers from the previous one from carrying over.
        SGMeshView view;
        getMesh(i, &view);
        // These three must be set for every mesh; the sub-mesh and morph pointers below may be
        // null and are tested before use.
        FuzzCheck(view.mesh != nullptr && view.vertexStream != nullptr && view.indexStream != nullptr);
        volatile u32 sum = view.vertexStream->U32(0) + view.indexStream->U32(0);
        if (view.firstSubMesh != nullptr)
            sum = sum + view.firstSubMesh->U32(0);
        if (view.morphStream != nullptr)
            sum = sum + view.morphStream->U32(0);
        if (view.morphIndexStream != nullptr)
            sum = sum + view.morphIndexStream->U32(0);
        (void)sum;
    }
}
} // namespace

void StartFuzzGraphics()
{
    // Made after the fuzzing thread's error database, so destroyed before it: graphics shuts down (the GPU memory
    // pool gives its block back) before the memory system goes.
    struct SFuzzGraphics
    {
        // As a member, the platform outlives the destructor body, which still needs it while
        // graphics shuts down.
        CGsNullPlatform platform;
        SFuzzGraphics()
        {
            platform.AddAdapter("Fuzz GPU", 0x10DE, 0x2000);
            platform.AddMode(0, 0, 1280, 720, 60, 1);
            // The platform gets its adapter and mode first, and it and the memory size are set
            // before InitGraphicsSystem runs.
            SetGraphicsPlatform(&platform);
            SetGraphicsMemory(8ull << 20, nullptr, nullptr);
            ErrCode code = InitGraphicsSystem();
            ReleaseError(&code);
            SetTextureStreaming(0, 1);
            SetStaticInstanceDrawBuilder(&CountingBuilder);
        }
        ~SFuzzGraphics()
        {
            // Teardown mirrors the constructor: the builder goes first, and the platform is
            // detached only after shutdown.
            SetStaticInstanceDrawBuilder(nullptr);
            ErrCode code = ShutdownGraphicsSystem();
            ReleaseError(&code);
            SetGraphicsPlatform(nullptr);
        }
    };
    FuzzThreadErrorDb();
    // Constructed on the first call only; later calls pass straight through.
    static SFuzzGraphics graphics;
}

void FuzzGraphicsAssetLoads(std::vector<u8>& primary, std::vector<u8>& gpu)
{
    FuzzThreadErrorDb();
    StartFuzzGraphics();
    LoadAs<CGTextureResource>(primary, gpu, [](CGTextureResource& texture) {
        FuzzCheck(texture.GetView() != nullptr && texture.GetResidentMips() <= texture.GetHeader()->mipCount);
    });
    LoadAs<CGShaderSetResource>(primary, gpu, [](CGShaderSetResource& set) {
        volatile u64 sum = set.GetData().GetAssetId();
        for (u32 k = 0; k < kShaderSetStageCount; ++k)
        {
            const SStoredArray inputs = set.GetData().GetInputs(k);
            for (u64 j = 0; j < inputs.count; ++j)
                sum = sum + LoadStored<u64>(inputs.At(j, 32), 8) + LoadStored<u16>(inputs.At(j, 32), 22);
            const SStoredArray samplers = set.GetData().GetSamplers(k);
            // Offset 31 is the last byte of a 32-byte entry, so an array cut short by even one
            // byte is noticed.
            for (u64 j = 0; j < samplers.count; ++j)
                sum = sum + LoadStored<u8>(samplers.At(j, 32), 31);
        }
        (void)sum;
    });
    LoadAs<CGStandaloneShaderResource>(primary, gpu, [](CGStandaloneShaderResource& shader) {
        // Starts null so that the release below has a defined pointer even when creation fails.
        IGsShader* made = nullptr;
        ErrCode code = CreateStandalonePixelShader(shader, "fuzz", &made);
        ReleaseError(&code);
        ReleaseShaderObject(&made);
    });
    LoadAs<CGMaterialResource>(primary, gpu, [](CGMaterialResource& material) {
        const SStoredArray props = material.GetMaterialProps();
        const SStoredArray permutations = material.GetPermutations();
        volatile u32 sum = material.GetType() + material.GetFlags();
        // Properties are packed 4-byte words: i = 3 reads bytes 12 to 15.
        for (u64 i = 0; i < props.count; ++i)
            sum = sum + LoadStored<u32>(props.data, 4 * i);
        for (u64 i = 0; i < permutations.count; ++i)
            sum = sum + LoadStored<u32>(permutations.At(i, 16), 0);
        (void)sum;
    });
    LoadAs<CGMaterialFXResource>(primary, gpu, [](CGMaterialFXResource& fx) {
        volatile u64 sum = 0;
        const SStoredArray damage = fx.GetArray(NMaterialFXRecord::kDamage);
        // An 8-byte read at 24 ends exactly at the 32-byte record's end, as the read at 16 does
        // for the 24-byte records below.
        for (u64 i = 0; i < damage.count; ++i)
            sum = sum + LoadStored<u64>(damage.At(i, 32), 24);
        const SStoredArray assets = fx.GetArray(NMaterialFXRecord::kAssets);
        for (u64 i = 0; i < assets.count; ++i)
            sum = sum + LoadStored<u64>(assets.At(i, 24), 16);
        (void)sum;
    });
    LoadAs<CGLensFlareResource>(primary, gpu, [](CGLensFlareResource& flare) {
        FuzzCheck(flare.GetRecord() != nullptr);
    });
    LoadAs<CGMeshListResource>(primary, gpu, [](CGMeshListResource& list) {
        TouchMeshes(list.GetData().meshes.Count(), [&list](u64 i, SGMeshView* v) { list.GetMesh(i, v); });
    });
    LoadAs<CGDynamicInstanceResource>(primary, gpu, [](CGDynamicInstanceResource& dynamic) {
        TouchMeshes(dynamic.GetData().meshes.Count(), [&dynamic](u64 i, SGMeshView* v) { dynamic.GetMesh(i, v); });
    });
    LoadAs<CGStaticInstanceResource>(primary, gpu, [](CGStaticInstanceResource& instances) {
        TouchMeshes(instances.GetMeshData().meshes.Count(),
                    [&instances](u64 i, SGMeshView* v) { instances.GetMesh(i, v); });
        // The context holds only a pointer to this array, so it must live until the build returns.
        CArray<SGDrawRecord> draws;
        SGStaticInstanceDrawContext context;
        context.draws = &draws;
        ErrCode code = instances.BuildInstanceDraws(context, 0, ~0ull, nullptr, 0);
        ReleaseError(&code);
    });
    LoadAs<CGReflectionProbeResource>(primary, gpu, [](CGReflectionProbeResource& probes) {
        f32 best = 1e30f;
        const u32 found = probes.GetMetadata().FindProbe({0.5f, 0.5f, 0.5f, 1.0f}, &best);
        (void)found;
        volatile bool valid = probes.GetMetadata().AreProbesValid();
        (void)valid;
    });
    LoadAs<CGLightMapResource>(primary, gpu, [](CGLightMapResource& maps) {
        // The count must fit in 32 bits: 4294967295 passes, 4294967296 fails.
        FuzzCheck(maps.GetRecords().Count() < (1ull << 32));
    });
}
} // namespace NZyrEngine
