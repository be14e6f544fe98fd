// Writes the scene asset fuzz corpus into a folder: an empty scene, the sample scene, the sample cut inside a few
// sections, and the sample with huge counts at its nested and counted lists.
#include "tools/scene_writer/scene_writer.h"

#include <cstdio>
#include <fstream>
#include <string>

using namespace NZyrEngine;

namespace
{
bool Put(const std::string& path, const CGfxBytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Only a closed stream tells whether the bytes reached the file; a cut-short file would pass for a whole one.
    out.close();
    if (out)
        return true;
    std::remove(path.c_str());
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fputs("usage: zyr_scene_corpus <folder>\n", stderr);
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    bool ok = Put(folder + "sample", WriteScene(SampleScene()).bytes);
    ok = Put(folder + "empty", WriteScene(SGfxScene{}).bytes) && ok;
    const SGfxSceneImage sample = WriteScene(SampleScene());
    for (u32 section : {8u, 16u, 19u, 28u, 38u})
        ok = Put(folder + "cut_" + std::to_string(section), CutInsideSection(sample, section, 5)) && ok;
    for (u32 section : {4u, 19u, 21u, 38u})
        ok = Put(folder + "huge_" + std::to_string(section), WithSectionCount(sample, section, 0xFFFFFFF0u)) && ok;
    return ok ? 0 : 1;
}
