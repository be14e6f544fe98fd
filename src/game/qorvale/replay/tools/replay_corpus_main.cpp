// Writes the replay fuzzer's seed corpus into the folder given (with --fixture instead the fixture rounds of 120 and
// 60 captures with a teleport at capture 60, as "fixture_rounds", for the independent reader): replays recorded by the match recorder from the
// test scene (two short rounds with a teleport, effects and particle bodies), and damaged copies of one of them
// (another signature, trailer offset 0, a next-block offset that points back, a huge time span, a particle record
// with a cell index outside its grid).
#include "containers/error_db.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/tests/replay_fixture_source.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorReplayTest;

namespace
{
std::vector<u8> Record(const std::vector<u64>& rounds, const char* folder, u64 teleport = 3)
{
    CFixtureSource source;
    source.teleportFrame = teleport;
    const std::string path = std::string(folder) + "/.recording.tmp";
    {
        CQorRecorder recorder(&source);
        recorder.BeginRecording();
        for (u64 round = 0; round < rounds.size(); ++round)
        {
            source.Step(0);
            recorder.WriteClipHeader("ROUND", static_cast<i64>(round));
            recorder.WritePlayerInfo();
            for (u64 k = 0; k < rounds[round]; ++k)
            {
                source.Step(k);
                (void)recorder.CaptureFrame({}, static_cast<f32>(k) / 60.0f);
            }
            recorder.EndClip();
        }
        recorder.StopRecording();
        if (recorder.SaveAs(path.c_str(), "Seed") != kOk)
            return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return bytes;
}

bool Write(const char* folder, const char* name, const std::vector<u8>& bytes)
{
    std::ofstream out(std::string(folder) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

void PatchU32(std::vector<u8>* bytes, u64 at, u32 value)
{
    std::memcpy(bytes->data() + at, &value, 4);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "--fixture") == 0))
    {
        std::fprintf(stderr, "usage: %s <corpus folder> [--fixture]\n", argv[0]);
        return 2;
    }
    CreateThreadErrorDb();
    const char* folder = argv[1];
    if (argc == 3)
    {
        const std::vector<u8> rounds = Record({120, 60}, folder, 60);
        const bool written = !rounds.empty() && Write(folder, "fixture_rounds", rounds);
        ReleaseThreadErrorDb();
        return written ? 0 : 1;
    }
    const std::vector<u8> two = Record({6, 4}, folder);
    const std::vector<u8> one = Record({2}, folder);
    if (two.size() < 16 + 336 || one.empty())
        return 1;
    bool ok = Write(folder, "two_rounds", two) && Write(folder, "one_round", one);

    std::vector<u8> bad = two;
    bad[7] = 'b';
    ok = ok && Write(folder, "bad_signature", bad);
    bad = two;
    std::memset(bad.data() + 8, 0, 8);
    ok = ok && Write(folder, "trailer_offset_0", bad);
    // The second frame's next-block offset points back at the first frame.
    u32 first = 0;
    std::memcpy(&first, two.data() + 16 + 4, 4);
    bad = two;
    PatchU32(&bad, first + 4, 16);
    ok = ok && Write(folder, "next_offset_loop", bad);
    // A clip claiming a time span of 10^9 s.
    u64 trailer = 0;
    std::memcpy(&trailer, two.data() + 8, 8);
    std::string text(two.begin() + static_cast<long>(trailer), two.end());
    const size_t span = text.find("\"time_span\": [");
    if (span != std::string::npos)
    {
        const size_t close = text.find(']', span);
        text.replace(span, close - span + 1, "\"time_span\": [0.0, 1000000000.0]");
    }
    bad.assign(two.begin(), two.begin() + static_cast<long>(trailer));
    bad.insert(bad.end(), text.begin(), text.end());
    ok = ok && Write(folder, "huge_span", bad);
    // The player's first particle index (after the level's and the player's record heads and its body pose) set
    // past any grid.
    bad = two;
    const u64 particle = 16 + 336 + 64 + 64 + 24 + 20;
    PatchU32(&bad, particle, 0xFFFFFFFFu);
    ok = ok && Write(folder, "particle_outside_grid", bad);
    ReleaseThreadErrorDb();
    return ok ? 0 : 1;
}
