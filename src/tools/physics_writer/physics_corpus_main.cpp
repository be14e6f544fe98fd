// Writes the physics asset reader's fuzz corpus into a folder: one file per
// fixture and damaged variant.
#include "tools/physics_writer/arena_assets.h"
#include "tools/physics_writer/physics_fixtures.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <fstream>
#include <string>

using namespace NZyrEngine::NPhysicsWriter;
using NZyrEngine::u32;

namespace
{
bool Put(const std::string& folder, const std::string& name, const std::string& bytes)
{
    const std::string path = folder + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The bytes may still sit in the stream's buffer: only a closed stream tells whether they reached the file.
    out.close();
    if (out)
        return true;
    // A cut-short file would pass for a whole one in the corpus.
    std::remove(path.c_str());
    return false;
}
template <class T> void Store(std::string* image, u32 offset, const T& value)
{
    std::memcpy(image->data() + offset, &value, sizeof(T));
}

template <class T> std::string Bytes(std::initializer_list<T> values)
{
    std::string out(values.size() * sizeof(T), '\0');
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// Two kinematic bodies of two particles with a radius, a one-node sphere tree and a 2 x 2 x 2 distance grid, both
// placed at the origin: the sphere-effect pair of the two overlaps.
SAsset SphereEffectPair()
{
    SBody body;
    body.presence = 2;
    body.shape.emplace();
    SBodyShape& shape = *body.shape;
    const std::string particles = Bytes<float>({-0.2f, 0.0f, 0.0f, 0.2f, 0.0f, 0.0f});
    shape.arrays[0] = {2, particles};
    shape.arrays[1] = {2, particles};
    // Tree node: particle children 0 and 1, centre 0, radius 0.6.
    std::string node(20, '\0');
    Store(&node, 0, 0x80000000u | (2u << 16));
    Store(&node, 16, 0.6f);
    shape.arrays[4] = {1, node};
    // Distances rising along x from -0.45 at x = -0.5 to 0.05 at x = 0.5 (the lattice spans [-0.5, 0.5]).
    shape.arrays[5] = {8, Bytes<float>({-0.45f, 0.05f, -0.45f, 0.05f, -0.45f, 0.05f, -0.45f, 0.05f})};
    Store(&shape.image, 176, 0.25f);
    for (u32 axis = 0; axis < 3; ++axis)
    {
        Store(&shape.image, 200 + 4 * axis, 2);
        Store(&shape.image, 232 + 4 * axis, -0.5f);
        Store(&shape.image, 244 + 4 * axis, 0.5f);
        Store(&shape.image, 268 + 4 * axis, 1.0f);
        Store(&shape.image, 280 + 4 * axis, 1.0f);
    }
    // Kinematic, with the default search and acceptance flags.
    Store(&body.image, 136, 0x000FF830u | 0x8u);
    SAsset asset;
    asset.bodies = {body, body};
    return asset;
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
              Put(folder, "sphere_effect_pair", WriteAsset(SphereEffectPair())) &&
              Put(folder, "skeleton_chain3", WriteAsset(MakeSkeletonAsset(ChainParents3()))) &&
              Put(folder, "skeleton_ragdoll11", WriteAsset(MakeSkeletonAsset(RagdollParents11()))) &&
              Put(folder, "arena", WriteAsset(ArenaAsset())) && Put(folder, "player", WriteAsset(PlayerAsset()));
    for (const auto& [name, bytes] : DamagedAssets())
        ok = ok && Put(folder, "bad_" + name, bytes);
    if (!ok)
    {
        std::fputs("zyr_physics_corpus: could not write the corpus\n", stderr);
        return 1;
    }
    return 0;
}
