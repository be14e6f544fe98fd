// Writes the physics asset reader's fuzz corpus into a folder: one file per
// fixture and damaged variant.
#include "tools/physics_writer/physics_fixtures.h"

#include <cstdio>
#include <fstream>
#include <string>

using namespace NZyrEngine::NPhysicsWriter;

namespace
{
bool Put(const std::string& folder, const std::string& name, const std::string& bytes)
{
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fputs("usage: zyr_physics_corpus <folder>\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    SAsset blocks;
    SBody body;
    body.presence = 3;
    body.data.emplace();
    body.data->arrays[0] = {2, std::string(24, '\x01')};
    body.shape.emplace();
    body.shape->arrays[5] = {1, std::string(4, '\x02')};
    blocks.bodies = {body, SBody()};
    bool ok = Put(folder, "empty", WriteAsset(SAsset())) && Put(folder, "bodies_with_blocks", WriteAsset(blocks)) &&
              Put(folder, "full", WriteAsset(MakeFullAsset())) &&
              Put(folder, "skeleton_chain3", WriteAsset(MakeSkeletonAsset(ChainParents3()))) &&
              Put(folder, "skeleton_ragdoll11", WriteAsset(MakeSkeletonAsset(RagdollParents11())));
    for (const auto& [name, bytes] : DamagedAssets())
        ok = ok && Put(folder, "bad_" + name, bytes);
    if (!ok)
    {
        std::fputs("zyr_physics_corpus: could not write the corpus\n", stderr);
        return 1;
    }
    return 0;
}
