// Writes the scene asset fuzz corpus into a folder: an empty scene, the sample scene, the sample with irradiance
// volumes, the sample cut inside a few sections, and the sample with huge counts at its nested and counted lists.
// With a second folder, also the irradiance volume section corpus: sound sections (none, one of each slot rule,
// nested boxes) and broken ones (a bad type, textures past the list, a short texture list, a cut section).
#include "tools/gfx_writer/scene_data_writer.h"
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

SGfxIrradianceVolume Volume(f32 x, f32 half, u32 type, u64 first, i32 mode, u32 value)
{
    SGfxIrradianceVolume v;
    v.position[0] = x;
    v.halfExtents[0] = v.halfExtents[1] = v.halfExtents[2] = half;
    v.type = type;
    v.firstTexture = first;
    v.slotMode = mode;
    v.slotValue = value;
    v.secondTexture = 0x5EC0 + first;
    return v;
}

// Two nested boxes and a rotated far one: a mask rule, a fixed slot and none.
SGfxRecordBlock SampleVolumes()
{
    SGfxIrradianceVolume rotated = Volume(40, 2, 3, 4, 0, 0);
    rotated.orientation[2] = 0.38268343f;
    rotated.orientation[3] = 0.92387953f;
    rotated.thirdTexture = 0x7E;
    std::vector<u64> textures(16);
    for (u64 i = 0; i < textures.size(); ++i)
        textures[i] = 0x7E00 + i;
    return IrradianceVolumeSection({Volume(0, 10, 0, 0, 1, 0x15), Volume(3, 1, 1, 1, 2, 4), rotated}, textures);
}

bool PutVolumeCorpus(const std::string& folder)
{
    bool ok = Put(folder + "none", WriteRecordBlock(IrradianceVolumeSection({}, {1})));
    const SGfxRecordBlock sample = SampleVolumes();
    ok = Put(folder + "sample", WriteRecordBlock(sample)) && ok;
    SGfxRecordBlock badType = sample;
    badType.recordBytes[64] = 7;
    ok = Put(folder + "bad_type", WriteRecordBlock(badType)) && ok;
    SGfxRecordBlock pastList = sample;
    pastList.recordBytes[112 + 24] = 15;
    ok = Put(folder + "past_list", WriteRecordBlock(pastList)) && ok;
    SGfxRecordBlock shortList = sample;
    shortList.lists[2].pop_back();
    ok = Put(folder + "short_third", WriteRecordBlock(shortList)) && ok;
    CGfxBytes cut = WriteRecordBlock(sample);
    cut.resize(cut.size() / 2);
    return Put(folder + "cut", cut) && ok;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
    {
        std::fputs("usage: zyr_scene_corpus <folder> [<volume section folder>]\n", stderr);
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    bool ok = Put(folder + "sample", WriteScene(SampleScene()).bytes);
    ok = Put(folder + "empty", WriteScene(SGfxScene{}).bytes) && ok;
    SGfxScene withVolumes = SampleScene();
    withVolumes.volumeSet = SampleVolumes();
    ok = Put(folder + "volumes", WriteScene(withVolumes).bytes) && ok;
    const SGfxSceneImage sample = WriteScene(SampleScene());
    for (u32 section : {8u, 16u, 19u, 28u, 38u})
        ok = Put(folder + "cut_" + std::to_string(section), CutInsideSection(sample, section, 5)) && ok;
    for (u32 section : {4u, 19u, 21u, 38u})
        ok = Put(folder + "huge_" + std::to_string(section), WithSectionCount(sample, section, 0xFFFFFFF0u)) && ok;
    if (argc == 3)
        ok = PutVolumeCorpus(std::string(argv[2]) + "/") && ok;
    return ok ? 0 : 1;
}
