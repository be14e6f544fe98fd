// Writes scene asset files for the archive tool:
//   zyr_scene_tool fixture-assets <folder>
// gives <folder>/scene_fixture.txt and, per asset, <folder>/<class>_<name>.primary (and .gpu), '/' in names as '_';
// `zyr_archive_tool <folder>/scene_fixture.txt --root <data root>` then writes the archive "scene_fixture".
//   zyr_scene_tool model-assets <folder>
// gives the default models' scene and companion assets, named the same way, which data/game_assets.txt packs
// (tools/build_default_data.sh runs it).
#include "tools/archive_writer/archive_writer.h"
#include "tools/scene_writer/model_scene_assets.h"
#include "tools/scene_writer/scene_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace NZyrEngine;

namespace
{
bool Put(const std::string& path, const void* bytes, u64 size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    out.close();
    if (out)
        return true;
    std::remove(path.c_str());
    std::fprintf(stderr, "zyr_scene_tool: cannot write %s\n", path.c_str());
    return false;
}

// Each asset's files into folder.
bool PutAssets(const std::string& folder, const std::vector<SGfxAssetFiles>& assets)
{
    for (const SGfxAssetFiles& asset : assets)
    {
        const std::string file = folder + "/" + FixtureFileName(asset);
        if (!Put(file + ".primary", asset.primary.data(), asset.primary.size()) ||
            (asset.hasGpu && !Put(file + ".gpu", asset.gpu.data(), asset.gpu.size())))
            return false;
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    const bool fixture = argc == 3 && std::strcmp(argv[1], "fixture-assets") == 0;
    const bool models = argc == 3 && std::strcmp(argv[1], "model-assets") == 0;
    if (!fixture && !models)
    {
        std::fputs("Usage: zyr_scene_tool fixture-assets <folder>\n       zyr_scene_tool model-assets <folder>\n",
                   stderr);
        return 2;
    }
    const std::string folder = argv[2];
    if (models)
        return PutAssets(folder, WriteModelSceneAssets()) ? 0 : 1;
    const std::vector<SGfxAssetFiles> assets = WriteSceneFixtureAssets(WriterSymbol);
    if (!PutAssets(folder, assets))
        return 1;
    const std::string description = SceneFixtureDescription(assets);
    return Put(folder + "/scene_fixture.txt", description.data(), description.size()) ? 0 : 1;
}
