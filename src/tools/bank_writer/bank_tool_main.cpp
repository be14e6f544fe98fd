// Writes the bank reader's fuzz corpus into a folder ("corpus <folder>"), or prints the chunks and items of a bank
// file ("dump <file>").
#include "tools/bank_writer/bank_fixtures.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngine::BankWriter;

namespace
{
bool Put(const std::string& folder, const std::string& name, const std::vector<u8>& bytes)
{
    const std::string path = folder + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Only a closed stream tells whether the bytes reached the file; a cut-short file would pass for a whole one.
    out.close();
    if (out)
        return true;
    std::remove(path.c_str());
    return false;
}

int WriteCorpus(const std::string& folder)
{
    int failures = 0;
    for (const SNamedBank& bank : CorpusBanks())
    {
        if (!Put(folder, bank.name, bank.bytes))
        {
            std::fprintf(stderr, "could not write %s/%s\n", folder.c_str(), bank.name.c_str());
            ++failures;
        }
    }
    return failures ? 1 : 0;
}

u32 At(const std::vector<u8>& bytes, size_t offset)
{
    u32 value = 0;
    if (offset + 4 <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

int Dump(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        std::fprintf(stderr, "could not read %s\n", path.c_str());
        return 1;
    }
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at + 8 <= bytes.size())
    {
        const u32 tag = At(bytes, at);
        const u32 size = At(bytes, at + 4);
        char name[5] = {};
        std::memcpy(name, &tag, 4);
        std::printf("%08zx %s %u bytes\n", at, name, size);
        if (tag == kTagHierarchy && at + 12 <= bytes.size())
        {
            size_t item = at + 12;
            const u32 count = At(bytes, at + 8);
            for (u32 i = 0; i < count && item + 5 <= bytes.size(); ++i)
            {
                const u32 itemSize = At(bytes, item + 1);
                std::printf("  item type %u, %u bytes, id %08x\n", bytes[item], itemSize, At(bytes, item + 5));
                item += 5 + size_t{itemSize};
            }
        }
        at += 8 + size_t{size};
    }
    if (at != bytes.size())
        std::printf("%zu bytes left over\n", bytes.size() - at);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "corpus") == 0)
        return WriteCorpus(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "dump") == 0)
        return Dump(argv[2]);
    // The corpus check of the tools' tests calls the program with the folder alone.
    if (argc == 2)
        return WriteCorpus(argv[1]);
    std::fprintf(stderr, "usage: %s corpus <folder> | dump <bank file>\n", argv[0]);
    return 2;
}
