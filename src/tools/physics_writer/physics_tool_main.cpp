// Writes the physics assets of the program's default data into a folder, for the archive tool to pack:
//   zyr_physics_tool arena-assets <folder>
// gives <folder>/t_arena.physics (the test level) and <folder>/t_player.physics (the player's form).
#include "tools/physics_writer/arena_assets.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace NZyrEngine::NPhysicsWriter;

namespace
{
bool Put(const std::string& folder, const char* name, const std::string& bytes)
{
    const std::string path = folder + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (out)
        return true;
    std::remove(path.c_str());
    std::fprintf(stderr, "zyr_physics_tool: cannot write %s\n", path.c_str());
    return false;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "arena-assets") != 0)
    {
        std::fputs("Usage: zyr_physics_tool arena-assets <folder>\n", stderr);
        return 2;
    }
    const std::string folder = argv[2];
    const bool written = Put(folder, "t_arena.physics", WriteAsset(ArenaAsset())) &&
                         Put(folder, "t_player.physics", WriteAsset(PlayerAsset()));
    return written ? 0 : 1;
}
