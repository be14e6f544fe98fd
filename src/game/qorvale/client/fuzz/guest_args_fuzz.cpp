// Splits the input at NUL bytes into up to six arguments and parses them as match_guest's command line; an
// accepted line must hold values in their ranges.
#include "game/qorvale/client/tools/match_guest_args.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words(1, "match_guest");
    std::string current;
    for (size_t i = 0; i < size && words.size() < 6; ++i)
    {
        if (data[i] == 0)
        {
            words.push_back(current);
            current.clear();
        }
        else
            current.push_back(static_cast<char>(data[i]));
    }
    if (words.size() < 6)
        words.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    NZyrQorGuest::SMatchGuestArgs args;
    std::string error;
    if (NZyrQorGuest::ParseMatchGuestArgs(static_cast<int>(argv.size()), argv.data(), &args, &error))
    {
        if (args.port == 0 || args.slot > 7 || args.rounds == 0 || args.rounds > NZyrQorGuest::kMatchGuestMaxRounds)
            std::abort();
    }
    else if (error.empty())
        std::abort();
    return 0;
}
