// Writes graphics asset files for the archive tool: a texture from raw RGBA8 texels (its primary and GPU data and
// its raw packfile), a shader set of our GLSL 4.50 (checked with glslangValidator), a material of one
// permutation, and a mesh list of one textured quad. Each asset goes to <out>.primary and, with GPU data,
// <out>.gpu; the texture's packfile to <out>.packfile.
#include "tools/archive_writer/archive_writer.h"
#include "tools/gfx_writer/engine_pass_assets.h"
#include "tools/gfx_writer/gfx_writer.h"
#include "tools/tool_args/tool_args.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using namespace NZyrEngine;

namespace
{
// Goes to stderr with exit status 2 when the command is unknown or its arguments do not fit.
const char* const kUsage =
    "usage: zyr_gfx_tool texture <texels.rgba> <width> <height> <mips> <initial mips> <out> [bc1]\n"
    "       zyr_gfx_tool shader-set <vertex.glsl> <pixel.glsl> <pixel key> <texture asset> <out>\n"
    "       zyr_gfx_tool material <shader set asset> <out>\n"
    "       zyr_gfx_tool quad <out>\n"
    "       zyr_gfx_tool engine-pass-assets <folder>\n"
    "Texels are width x height RGBA8, rows top to bottom. The vertex stage reads POSITION (location 0) and\n"
    "TEXCOORD (location 1); the pixel stage samples the texture of slot 0 at GL binding 0.\n";

// Replaces out with the file's raw bytes and returns false if the file cannot be opened. An empty
// file gives true and an empty string, so callers that need a certain size check it themselves.
bool ReadFile(const std::string& path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string& path, const CGfxBytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk shows in the test below; left to the destructor,
    // the error would come after the result was chosen.
    out.close();
    if (out)
        return true;
    std::remove(path.c_str());
    std::fprintf(stderr, "zyr_gfx_tool: could not write %s\n", path.c_str());
    return false;
}

// A null gpu means the asset has no GPU data and gets no .gpu file; an empty buffer still makes
// one. The GPU file is tried only after the primary file was written.
bool WriteAsset(const std::string& out, const CGfxBytes& primary, const CGfxBytes* gpu)
{
    return WriteFile(out + ".primary", primary) && (gpu == nullptr || WriteFile(out + ".gpu", *gpu));
}

int Texture(int argc, char** argv)
{
    f64 width = 0, height = 0, mips = 0, initial = 0;
    // The argument count is tested first, so the argv entries read after it exist. The mip count
    // must be parsed before the initial count, whose upper limit it is.
    if ((argc != 8 && argc != 9) || !ParseNumberArgument("zyr_gfx_tool", "width", argv[3], 1, 16384, true, &width) ||
        !ParseNumberArgument("zyr_gfx_tool", "height", argv[4], 1, 16384, true, &height) ||
        !ParseNumberArgument("zyr_gfx_tool", "mip count", argv[5], 1, 15, true, &mips) ||
        !ParseNumberArgument("zyr_gfx_tool", "initial mip count", argv[6], 1, mips, true, &initial) ||
        (argc == 9 && std::strcmp(argv[8], "bc1") != 0))
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const u32 w = static_cast<u32>(width), h = static_cast<u32>(height), count = static_cast<u32>(mips);
    // A full chain halves the longer side down to 1. For 256 x 64, 9 mips pass because 1 << 8 is
    // 256, while 10 give 512 and are refused. The limit of 15 mips fits the largest side, as 1 <<
    // 14 is 16384.
    if ((1u << (count - 1)) > std::max(w, h))
    {
        std::fprintf(stderr, "zyr_gfx_tool: %u mips are more than a %u x %u texture has\n", count, w, h);
        return 2;
    }
    std::string texels;
    // The size must match exactly: 256 x 64 needs 65536 bytes. An unreadable file gets the same
    // message.
    if (!ReadFile(argv[2], &texels) || texels.size() != static_cast<u64>(w) * h * 4)
    {
        std::fprintf(stderr, "zyr_gfx_tool: %s is not %u x %u RGBA8 texels\n", argv[2], w, h);
        return 1;
    }
    SGfxTexture texture = MakeRgba8Texture(reinterpret_cast<const u8*>(texels.data()), w, h, count,
                                           static_cast<u32>(initial));
    if (argc == 9)
    {
        // Each level is encoded from its RGBA8 form.
        u32 mw = w, mh = h;
        // Levels run from the largest down, and the size must be halved in step with them, never
        // below 1: 8 x 2, 4 x 1, 2 x 1, 1 x 1.
        for (CGfxBytes& mip : texture.mips)
        {
            mip = EncodeBc1Solid(mip.data(), mw, mh);
            mw = std::max(1u, mw / 2);
            mh = std::max(1u, mh / 2);
        }
        // The format has to change together with the texel data, or the writer would take BC1
        // blocks for RGBA8 texels.
        texture.format = kGfxFormatBc1;
    }
    CGfxBytes primary, gpu, packfile;
    WriteTexture(texture, &primary, &gpu, &packfile);
    // The conditional applies to the whole && chain, so 0 means that all three files were written.
    return WriteAsset(argv[7], primary, &gpu) && WriteFile(std::string(argv[7]) + ".packfile", packfile) ? 0 : 1;
}

int ShaderSet(int argc, char** argv)
{
    f64 key = 0;
    // A double holds every 32-bit integer exactly, so the key survives the cast to u32 below.
    if (argc != 7 || !ParseNumberArgument("zyr_gfx_tool", "pixel key", argv[4], 0, 4294967295.0, true, &key))
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string vertex, pixel;
    if (!ReadFile(argv[2], &vertex) || !ReadFile(argv[3], &pixel))
    {
        std::fprintf(stderr, "zyr_gfx_tool: cannot read %s or %s\n", argv[2], argv[3]);
        return 1;
    }
    // Ties each source to its stage and its path, so that an error names the file at fault.
    struct SStage
    {
        EGfxStage stage;
        const std::string* text;
        const char* path;
    } const stages[] = {{EGfxStage::Vertex, &vertex, argv[2]}, {EGfxStage::Pixel, &pixel, argv[3]}};
    // Both stages are checked before anything is written; an empty result means the source passed.
    for (const SStage& stage : stages)
        if (const std::string problem = CheckGlsl(stage.stage, *stage.text, true); !problem.empty())
        {
            std::fprintf(stderr, "zyr_gfx_tool: %s is not valid GLSL 4.50:\n%s\n", stage.path, problem.c_str());
            return 1;
        }
    SGfxShaderSet set;
    // The last number of each vertex input is its GLSL location, matching the usage text. The
    // pixel binding joins texture slot 0 to GL binding 0.
    set.stages[0] = WriteShaderBlob(EGfxStage::Vertex, "vertex", vertex, {{"POSITION", 0, 0}, {"TEXCOORD", 0, 1}}, {});
    set.stages[4] = WriteShaderBlob(EGfxStage::Pixel, "pixel", pixel, {}, {{1, 0, 0}});
    // The vertex hash is the low 32 bits of the source text's symbol, while the pixel hash is the
    // key from the command line.
    set.hashes[0] = static_cast<u32>(WriterSymbol(vertex.c_str()));
    set.hashes[4] = static_cast<u32>(key);
    SGfxShaderInput input;
    input.inputName = WriterSymbol("albedo");
    // The texture is referred to by the hash of its asset name, so it need not exist when the set
    // is written.
    input.textureAsset = WriterSymbol(argv[5]);
    set.inputs[4].push_back(input);
    CGfxBytes primary, gpu;
    WriteShaderSet(set, &primary, &gpu);
    return WriteAsset(argv[6], primary, &gpu) ? 0 : 1;
}

int Material(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    SGfxMaterial material;
    // The single permutation has key 0 and names its shader set by hash.
    material.permutations = {{0, WriterSymbol(argv[2])}};
    CGfxBytes primary;
    WriteMaterial(material, &primary);
    return WriteAsset(argv[3], primary, nullptr) ? 0 : 1;
}

int Quad(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    SGfxMeshData mesh;
    SGfxVertexStream stream;
    stream.layout = {{0, 8, 3, 0}, {4, 8, 2, 0}};
    // Each row is x, y, z, u, v. The corners span -1 to 1 at depth 0.5, and v is 0 at the top
    // edge, in line with texel rows stored top to bottom.
    const f32 vertices[4][5] = {{-1, 1, 0.5f, 0, 0}, {1, 1, 0.5f, 1, 0}, {-1, -1, 0.5f, 0, 1}, {1, -1, 0.5f, 1, 1}};
    // Four rows of five floats make 80 bytes.
    stream.vertices.resize(sizeof vertices);
    std::memcpy(stream.vertices.data(), vertices, sizeof vertices);
    mesh.vertexStreams.push_back(stream);
    // Both triangles run clockwise with y up: top left, top right, bottom left, then bottom left,
    // top right, bottom right.
    mesh.indexStreams.push_back({2, {0, 1, 2, 2, 1, 3}});
    mesh.meshes.push_back(SGfxMesh{});
    CGfxBytes primary, gpu;
    WriteMeshList(mesh, &primary, &gpu);
    return WriteAsset(argv[2], primary, &gpu) ? 0 : 1;
}
} // namespace

// The engine's pass assets, each as <folder>/<name>.primary (and .gpu), after every GLSL stage they carry passed
// glslangValidator.
int EnginePassAssets(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // This loop finishes before the first asset is written, so an invalid stage leaves the folder
    // untouched.
    for (const SGfxGlslSource& source : EnginePassGlsl())
        if (const std::string problem = CheckGlsl(source.stage, source.glsl, true); !problem.empty())
        {
            std::fprintf(stderr, "zyr_gfx_tool: %s is not valid GLSL 4.50:\n%s\n", source.name.c_str(), problem.c_str());
            return 1;
        }
    const std::string folder = argv[2];
    // WriterSymbol is passed in so that names hash here as they do in the other commands. The
    // first failed write ends the run, and files already written stay.
    for (const SGfxAssetFiles& asset : WriteEnginePassAssets(WriterSymbol))
        if (!WriteAsset(folder + "/" + asset.name, asset.primary, asset.hasGpu ? &asset.gpu : nullptr))
            return 1;
    return 0;
}

// Each command gets the full argument list, so its own arguments start at argv[2]. Without a
// command the string is empty, matches nothing and leads to the usage text.
int main(int argc, char** argv)
{
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "texture")
        return Texture(argc, argv);
    if (command == "shader-set")
        return ShaderSet(argc, argv);
    if (command == "material")
        return Material(argc, argv);
    if (command == "quad")
        return Quad(argc, argv);
    if (command == "engine-pass-assets")
        return EnginePassAssets(argc, argv);
    std::fputs(kUsage, stderr);
    return 2;
}
