// Writes the game's data script from its source: zyr_game_data_keys <source> <script>; every "#{name}" key becomes
// the symbol of name.
#include "game/qorvale/server/game_data_keys.h"

#include <cstdio>
#include <vector>

using namespace NZyrEngine;

// Reads the whole source into memory, expands the keys and writes the result. It returns 2 for
// wrong arguments, 1 for a file or key error and 0 on success. The script is opened only after the
// expansion has succeeded, so a bad key leaves an existing script as it was.
int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <source> <script>\n", argv[0]);
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr)
    {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<char> text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), in)) > 0;)
        text.insert(text.end(), buffer, buffer + n);
    std::fclose(in);
    // The expansion gets a bare pointer without a length, so the text must end in a zero.
    text.push_back('\0');
    CArray<char> out{4096};
    if (!ExpandGameDataKeys(text.data(), &out))
    {
        std::fprintf(stderr, "%s: a #{name} key is unterminated, empty or longer than 127 characters\n", argv[1]);
        return 1;
    }
    FILE* file = std::fopen(argv[2], "wb");
    // The close is checked too, since buffered bytes may fail to reach the disk only then.
    if (file == nullptr || std::fwrite(out.Data(), 1, out.Count(), file) != out.Count() || std::fclose(file) != 0)
    {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
