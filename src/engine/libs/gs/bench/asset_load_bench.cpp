// Loading graphics assets on the offscreen OpenGL device against raw GL doing the same work: a 2048² BC7 texture
// of 12 mips completed from its raw packfile against reading the file and uploading each mip; a mesh list of
// 100 MB of vertices against glNamedBufferData of the same bytes; and 1,000 shader sets whose pixel stages share
// 10 keys against 1,000 with keys of their own. Both sides of a pair wait for the GPU (glFinish) per iteration.
#include "gs/graphics_resources.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "io/mem_stream.h"
#include "os/path_db.h"
#include "resource/asset_types.h"
#include "resource/resource_loader.h"
#include "tools/gfx_writer/gfx_writer.h"

// The GL header declares its function prototypes only if this is defined before the include, and
// the benchmarks call functions such as glCreateTextures directly.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace NZyrEngine;

namespace
{
constexpr u32 kTextureEdge = 2048;
// The full chain for this edge: 2048 is halved eleven times to reach 1, which makes twelve levels.
constexpr u32 kTextureMips = 12;
constexpr u64 kMeshBytes = 100ull << 20;
constexpr u32 kShaderSets = 1000;

CGsGlPlatform* Offscreen()
{
    // Made on first use and never deleted, so one platform object serves all the benchmarks while
    // each SAssetBench starts and stops graphics on it.
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// Graphics on the offscreen device with a GPU memory pool large enough for the texture, and a data root in a
// temporary folder where the raw packfile lies.
struct SAssetBench
{
    // SetPathDb receives the address of this member, so the bench must not move or end before its
    // destructor clears that pointer.
    CPathDb db;
    std::string root;
    // True only after InitGraphicsSystem succeeded; the destructor shuts graphics down on no other
    // condition.
    bool started = false;

    bool Start()
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char folder[] = "/tmp/zyr_asset_bench_XXXXXX";
        if (mkdtemp(folder) == nullptr)
            return false;
        root = folder;
        db.InitRoots("");
        std::snprintf(db.roots[kRootDataWin7], kPathCapacity, "%s/", folder);
        SetPathDb(&db);
        AddAssetTypePaths(CSymbol64(CSymbol64::HashString("RawTexturePackfile")), kAssetVariantPrimary, 1);
        SetGraphicsPlatform(Offscreen());
        // BC7 stores each block of 4 by 4 texels in 16 bytes, so the top mip takes 512 * 512 * 16
        // bytes, 4 MiB, and the whole chain about 5.3 MiB of these 64 MiB.
        SetGraphicsMemory(64ull << 20, nullptr, nullptr);
        started = InitGraphicsSystem() == kOk;
        SetTextureStreaming(0, 1);
        return started;
    }
    // Graphics shuts down while its platform is still set, and the asset paths are released while
    // the path database is. The folder goes last, and only if it was made, since root stays empty
    // when mkdtemp fails.
    ~SAssetBench()
    {
        if (started)
            (void)ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
        ReleaseAssetTypePaths(CSymbol64(CSymbol64::HashString("RawTexturePackfile")), kAssetVariantPrimary);
        SetPathDb(nullptr);
        if (!root.empty())
            std::system(("rm -rf '" + root + "'").c_str());
    }
    // Writes the packfile of asset under the data root; its path.
    std::string WritePackfile(CSymbol64 asset, const CGfxBytes& bytes)
    {
        char path[kPathCapacity];
        const CSymbol64 type =
            MakeAssetTypeSymbol(CSymbol64(CSymbol64::HashString("RawTexturePackfile")), kAssetVariantPrimary);
        if (CResourceLoader::ResolveAssetPath(type, asset, path) != kOk)
            return "";
        // A backslash is an ordinary character in a Linux file name, so each becomes a slash
        // before the path is split at its last one.
        for (char& c : path)
            c = c == '\\' ? '/' : c;
        const std::string file = path;
        // fopen creates no folders, so everything before the last slash is made first.
        std::system(("mkdir -p '" + file.substr(0, file.rfind('/')) + "'").c_str());
        FILE* out = std::fopen(path, "wb");
        if (out == nullptr)
            return "";
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        return file;
    }
};

// Gives the same bytes at every call, so both texture benchmarks work on equal data. The edges run
// 2048, 1024 and so on down to 2048 >> 11 = 1.
SGfxTexture Bc7Texture()
{
    SGfxTexture texture;
    texture.width = texture.height = kTextureEdge;
    texture.format = kGfxFormatBc7;
    // Only one mip counts as initial, which leaves the load to complete the others from the
    // packfile.
    texture.initialMips = 1;
    for (u32 m = 0; m < kTextureMips; ++m)
    {
        const u32 edge = std::max(1u, kTextureEdge >> m);
        CGfxBytes mip(GfxMipBytes(kGfxFormatBc7, edge, edge));
        // The product is 64-bit because i is, and the cast keeps the low eight bits after the
        // shift: byte 0 is 0, and byte 1 is 2654435761 >> 13 = 324027, which leaves 187.
        for (u64 i = 0; i < mip.size(); ++i)
            mip[i] = static_cast<u8>(i * 2654435761u >> 13);
        texture.mips.push_back(std::move(mip));
    }
    return texture;
}

void BM_LoadAllMips_Bc7(benchmark::State& state)
{
    SAssetBench bench;
    if (!bench.Start())
        return state.SkipWithError("no offscreen GL device");
    CGfxBytes primary, gpu, packfile;
    WriteTexture(Bc7Texture(), &primary, &gpu, &packfile);
    const CSymbol64 asset(0xB7);
    if (bench.WritePackfile(asset, packfile).empty())
        return state.SkipWithError("cannot write the packfile");
    for (auto _ : state)
    {
        // Bound anew in each iteration so that every load begins at the start of the same two
        // buffers.
        CMemStream streams[kAssetVariantCount];
        streams[0].Bind(primary.data(), primary.size(), true);
        streams[1].Bind(gpu.data(), gpu.size(), true);
        CGTextureResource texture;
        // Must be set before Load and equal the symbol the packfile was written under, as the
        // packfile's path is resolved from it.
        texture.SetAssetSymbol(asset);
        // A texture with fewer resident mips would have done less work than the raw upload, so it
        // ends the benchmark instead of counting.
        if (texture.Load(streams) != kOk || texture.GetResidentMips() != kTextureMips)
            return state.SkipWithError("the texture did not load whole");
        glFinish();
        texture.Unload();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * packfile.size()));
}
// Wall time is what counts here, because CPU time would leave out the time the thread sleeps while
// waiting for the file or the GPU.
BENCHMARK(BM_LoadAllMips_Bc7)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawGlUploadMips_Bc7(benchmark::State& state)
{
    SAssetBench bench;
    if (!bench.Start())
        return state.SkipWithError("no offscreen GL device");
    const SGfxTexture source = Bc7Texture();
    CGfxBytes primary, gpu, packfile;
    WriteTexture(source, &primary, &gpu, &packfile);
    const std::string path = bench.WritePackfile(CSymbol64(0xB7), packfile);
    for (auto _ : state)
    {
        // Opened and read inside the timed loop, since the load on the other side of the pair also
        // pays for its file.
        FILE* file = std::fopen(path.c_str(), "rb");
        std::fseek(file, 0, SEEK_END);
        std::vector<u8> bytes(static_cast<u64>(std::ftell(file)));
        std::fseek(file, 0, SEEK_SET);
        if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
            return state.SkipWithError("short read");
        std::fclose(file);
        GLuint texture = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &texture);
        // The storage of all twelve levels has to exist before the sub-image calls can fill any of
        // them.
        glTextureStorage2D(texture, kTextureMips, GL_COMPRESSED_RGBA_BPTC_UNORM, kTextureEdge, kTextureEdge);
        u64 at = 4 + bytes.size() - 4; // the packfile holds the smallest mip first
        // The test looks at the value before the decrement, so the unsigned level runs from 11 to
        // 0 and the loop ends without using a wrapped value.
        for (u32 level = kTextureMips; level-- > 0;)
        {
            const u32 edge = std::max(1u, kTextureEdge >> level);
            // Edges of 2 and 1 still fill one whole 16-byte block. GL raises an error if the size
            // passed does not fit the level's dimensions.
            const u64 size = GfxMipBytes(kGfxFormatBc7, edge, edge);
            at -= size;
            glCompressedTextureSubImage2D(texture, static_cast<GLint>(level), 0, 0, static_cast<GLsizei>(edge),
                                          static_cast<GLsizei>(edge), GL_COMPRESSED_RGBA_BPTC_UNORM,
                                          static_cast<GLsizei>(size), bytes.data() + at);
        }
        glFinish();
        glDeleteTextures(1, &texture);
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * packfile.size()));
}
BENCHMARK(BM_RawGlUploadMips_Bc7)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeshListLoad(benchmark::State& state)
{
    SAssetBench bench;
    if (!bench.Start())
        return state.SkipWithError("no offscreen GL device");
    SGfxMeshData data;
    SGfxVertexStream stream;
    stream.layout = {{0, 8, 3, 0}, {4, 8, 2, 0}};
    stream.vertices.assign(kMeshBytes, 7);
    data.vertexStreams.push_back(std::move(stream));
    // Three indices and a single mesh keep the rest of the asset tiny, so the time measured is
    // that of the vertex bytes.
    data.indexStreams.push_back({2, {0, 1, 2}});
    data.meshes.push_back(SGfxMesh{});
    CGfxBytes primary, gpu;
    WriteMeshList(data, &primary, &gpu);
    for (auto _ : state)
    {
        CMemStream streams[kAssetVariantCount];
        streams[0].Bind(primary.data(), primary.size(), true);
        streams[1].Bind(gpu.data(), gpu.size(), true);
        CGMeshListResource list;
        // Checks that a GPU buffer really exists, because a load that made none would look very
        // fast.
        if (list.Load(streams) != kOk || list.GetBuffers().vertexBuffers.At(0)->buffer == nullptr)
            return state.SkipWithError("the mesh list did not load");
        glFinish();
        // Unloading is timed, just as the raw side times glDeleteBuffers.
        list.Unload();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * kMeshBytes));
}
BENCHMARK(BM_MeshListLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawGlBufferData(benchmark::State& state)
{
    SAssetBench bench;
    if (!bench.Start())
        return state.SkipWithError("no offscreen GL device");
    // The same size and fill value as the mesh list's vertices, prepared outside the timed loop.
    std::vector<u8> bytes(kMeshBytes, 7);
    for (auto _ : state)
    {
        GLuint buffer = 0;
        glCreateBuffers(1, &buffer);
        glNamedBufferData(buffer, static_cast<GLsizeiptr>(bytes.size()), bytes.data(), GL_STATIC_DRAW);
        glFinish();
        glDeleteBuffers(1, &buffer);
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * kMeshBytes));
}
BENCHMARK(BM_RawGlBufferData)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loads 1,000 shader sets of our textured-mesh GLSL whose pixel keys take keyCount values (the vertex stage shares
// one key throughout), then unloads them.
void LoadShaderSets(benchmark::State& state, u32 keyCount)
{
    SAssetBench bench;
    if (!bench.Start())
        return state.SkipWithError("no offscreen GL device");
    // All sets are serialised before the timed loop, so only loading and unloading are measured.
    std::vector<std::pair<CGfxBytes, CGfxBytes>> sets(kShaderSets);
    for (u32 i = 0; i < kShaderSets; ++i)
    {
        SGfxShaderSet set;
        set.stages[0] = WriteTexturedMeshVertexBlob();
        set.stages[4] = WriteTexturedMeshPixelBlob();
        set.hashes[0] = 1;
        // With 10 keys the sets take 100 to 109, each shared by 100 sets; with 1,000 they take 100
        // to 1099, one each. The blobs are identical in both cases, so only the sharing differs.
        set.hashes[4] = 100 + i % keyCount;
        WriteShaderSet(set, &sets[i].first, &sets[i].second);
    }
    for (auto _ : state)
    {
        // Holds every set until all are loaded, so a shader shared by key stays in use by earlier
        // sets while later ones load.
        std::vector<std::unique_ptr<CGShaderSetResource>> loaded;
        loaded.reserve(kShaderSets);
        for (auto& [primary, gpu] : sets)
        {
            CMemStream streams[kAssetVariantCount];
            streams[0].Bind(primary.data(), primary.size(), true);
            streams[1].Bind(gpu.data(), gpu.size(), true);
            loaded.push_back(std::make_unique<CGShaderSetResource>());
            if (loaded.back()->Load(streams) != kOk)
                return state.SkipWithError("a shader set did not load");
        }
        glFinish();
        for (auto& set : loaded)
            set->Unload();
    }
    // Counted in sets, not bytes, so the shared and unshared rates compare directly.
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * kShaderSets));
}

void BM_ShaderSetsShared(benchmark::State& state)
{
    LoadShaderSets(state, 10);
}
BENCHMARK(BM_ShaderSetsShared)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShaderSetsUnshared(benchmark::State& state)
{
    // As many keys as sets, so i % keyCount is i itself and no pixel key repeats.
    LoadShaderSets(state, kShaderSets);
}
BENCHMARK(BM_ShaderSetsUnshared)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
