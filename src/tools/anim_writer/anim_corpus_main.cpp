// Writes the animation loaders' fuzz corpus into a folder: one file per
// fixture and damaged variant, each prefixed with the loader byte (0 skeleton,
// 1 animation set).
#include "tools/anim_writer/anim_fixtures.h"

#include <cstdio>
#include <fstream>
#include <string>

using namespace NZyrEngine::NAnimWriter;

namespace
{
bool Put(const std::string& folder, const std::string& name, char loader, const std::string& bytes)
{
    std::string file;
    for (char c : name)
        file.push_back(c == ' ' ? '_' : c);
    const std::string path = folder + "/" + file;
    std::ofstream out(path, std::ios::binary);
    out.put(loader);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The bytes may still sit in the stream's buffer: only a closed stream tells whether they reached the file.
    out.close();
    if (out)
        return true;
    // A cut-short file would pass for a whole one in the corpus.
    std::remove(path.c_str());
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fputs("usage: zyr_anim_corpus <folder>\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = Put(folder, "skeleton_chain3", 0, WriteSkeleton(MakeChain3())) &&
              Put(folder, "skeleton_j29", 0, WriteSkeleton(MakeJ29())) &&
              Put(folder, "skeleton_nu4", 0, WriteSkeleton(MakeNu4())) &&
              Put(folder, "set_empty", 1, WriteAnimSet(SAnimSet())) &&
              Put(folder, "set_curves", 1, WriteAnimSet(MakeCurvesSet())) &&
              Put(folder, "set_quant", 1, WriteAnimSet(MakeQuantSet())) &&
              Put(folder, "set_raw", 1, WriteAnimSet(MakeRawSet()));
    for (const auto& [name, bytes] : DamagedSets())
        ok = ok && Put(folder, "set_bad_" + name, 1, bytes);
    for (const auto& [name, bytes] : DamagedSkeletons())
        ok = ok && Put(folder, "skeleton_bad_" + name, 0, bytes);
    if (!ok)
    {
        std::fputs("zyr_anim_corpus: could not write the corpus\n", stderr);
        return 1;
    }
    return 0;
}
