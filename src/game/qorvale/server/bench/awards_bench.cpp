// The end-of-match work against plain readers of the same documents, each in one run:
// - the awards of 8 players over two lists of 100 awards (prerequisites on two statistics, six content members)
//   through CQorServer::EvaluateAwards (with its messages) against the same prerequisites and contents read
//   straight from jansson values (json_object_get / json_object_foreach) with the same statistics lookups;
//   target within 1.5x;
// - the progression document of about 1 MB: the service reply's reader (length cap, zlib inflate, parse into the
//   database) against zlib's uncompress plus jansson's json_loadb alone; target within 1.2x.
#include "game/qorvale/server/login_service.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <benchmark/benchmark.h>
#include <jansson.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Two lists of 100 awards.
std::string RewardsText()
{
    // The result is one object with the members a and b, each an array of 100 entries. Both award
    // benchmarks read this same text.
    std::string text = "{";
    for (const char* list : {"a", "b"})
    {
        // The comma goes in front of the second list only, since JSON allows no trailing one.
        text += std::string(list[0] == 'a' ? "" : ",") + "\"" + list + "\": [";
        for (int i = 0; i < 100; ++i)
        {
            char entry[512];
            // Kills has integer bounds and TimePlayed real ones, so the jansson walk takes both of
            // its comparison branches. The lower Kills bound cycles through 0 to 7, which makes
            // some entries fail for players with few kills.
            std::snprintf(entry, sizeof(entry),
                          "%s{\"prereqs\": {\"Kills\": [%d, 10], \"TimePlayed\": [0.0, 100.0]}, \"content\": "
                          "{\"player_xp\": %d, \"gold\": 5, \"medal\": \"medal_%d\", \"starcount\": 2, "
                          "\"statname\": \"Kills\", \"prestige_xp\": 1}}",
                          i == 0 ? "" : ",", i % 8, 10 + i, i);
            text += entry;
        }
        text += "]";
    }
    return text + "}";
}

// Uses the test fixture as a plain object. No test runner drives it, so the constructor and
// destructor call SetUp and TearDown themselves, and the empty TestBody is there only so that the
// class can be instantiated.
class CAwardsHarness : public CServerTest
{
public:
    CAwardsHarness()
    {
        CServerTest::SetUp();
        MakeServer();
        // Kills runs from 2 to 9 over the slots and TimePlayed is 50 for each. Slot 0 therefore
        // meets only the entries with i % 8 of 0, 1 or 2, which is 39 of 100 per list, while slots
        // 5 to 7 meet all of them.
        for (u32 slot = 0; slot < 8; ++slot)
        {
            server->AddPlayer(slot, slot, 1000 + slot, false);
            server->slotStats[slot].Find(ZYR_SYM("Kills"))->SetInt(slot + 2);
            server->slotStats[slot].Find(ZYR_SYM("TimePlayed"))->SetFloat(50.0f);
        }
        const std::string text = RewardsText();
        // Stops the run at once, because without the lists both award benchmarks would time an
        // almost empty walk.
        if (server->rewardsData.ParseText(text.c_str(), text.size()) != kOk)
            std::abort();
    }
    ~CAwardsHarness() override { CServerTest::TearDown(); }
    void TestBody() override {}
    using CServerTest::broadcaster;
    using CServerTest::server;
};

void BM_AwardsPass(benchmark::State& state)
{
    CAwardsHarness harness;
    CQorServer* server = harness.server;
    for (auto _ : state)
    {
        // One iteration covers 8 players and two lists of 100, so 1,600 entries are checked.
        for (u32 slot = 0; slot < 8; ++slot)
        {
            // A fresh set for each player keeps one player's gains out of the next one's; the
            // jansson walk pays for the same set-up.
            CQorStatSet changes;
            changes.InitProfileStats();
            server->EvaluateAwards(slot, &changes, "a", 1.0f, 1.5f);
            server->EvaluateAwards(slot, &changes, "b", 1.0f, 1.5f);
            benchmark::DoNotOptimize(changes.First());
        }
        // The broadcaster's update is inside the timed region, so its cost counts towards the
        // awards pass; the jansson walk has no counterpart to it.
        harness.broadcaster->Update();
    }
}

// The same walk straight over jansson values.
void BM_AwardsJansson(benchmark::State& state)
{
    CAwardsHarness harness;
    CQorServer* server = harness.server;
    // A borrowed pointer into the document the server holds, so the harness must outlive the loop.
    // The json_object_get and json_array_get results below are borrowed too and need no
    // json_decref.
    const json_t* root = server->rewardsData.root;
    for (auto _ : state)
    {
        for (u32 slot = 0; slot < 8; ++slot)
        {
            CQorStatSet changes;
            changes.InitProfileStats();
            std::vector<SQorAward> awards;
            for (const char* list : {"a", "b"})
            {
                const json_t* entries = json_object_get(root, list);
                for (size_t t = 0; t < json_array_size(entries); ++t)
                {
                    const json_t* entry = json_array_get(entries, t);
                    // Starts true, so an entry without prerequisites would be granted. A failed
                    // one does not end the loop: the remaining prerequisites are still looked up.
                    bool holds = true;
                    const char* key;
                    json_t* value;
                    json_object_foreach(json_object_get(entry, "prereqs"), key, value)
                    {
                        const CQorStatCounter* counter =
                            server->slotStats[slot].Find(CSymbol64(CSymbol64::HashString(key)));
                        // Each prerequisite is a pair [low, high] with both ends included: [3, 10]
                        // accepts 3 and 10.
                        const json_t* low = json_array_get(value, 0);
                        const json_t* high = json_array_get(value, 1);
                        // A statistic the player lacks fails the entry. Otherwise the JSON type of
                        // low picks the comparison, and high must have the same type, because
                        // jansson's typed getters return 0 for a value of another type.
                        if (counter == nullptr)
                            holds = false;
                        else if (json_is_integer(low))
                            holds = holds && counter->GetInt() >= json_integer_value(low) &&
                                    counter->GetInt() <= json_integer_value(high);
                        else
                            holds = holds && counter->GetFloat() >= json_real_value(low) &&
                                    counter->GetFloat() <= json_real_value(high);
                    }
                    if (!holds)
                        continue;
                    SQorAward award;
                    // Reuses key and value from the prerequisite loop, which has finished by now.
                    json_object_foreach(json_object_get(entry, "content"), key, value)
                    {
                        // Gold is scaled as a float and truncated: 5 * 1.5 is 7.5, stored as 7.
                        // The other numbers are taken unscaled.
                        if (std::strcmp(key, "player_xp") == 0)
                            award.experience = json_integer_value(value);
                        else if (std::strcmp(key, "gold") == 0)
                            award.gold = static_cast<i64>(static_cast<f32>(json_integer_value(value)) * 1.5f);
                        else if (std::strcmp(key, "prestige_xp") == 0)
                            award.prestigeExperience = json_integer_value(value);
                        else if (std::strcmp(key, "medal") == 0)
                            award.medal = CSymbol64(CSymbol64::HashString(json_string_value(value)));
                        else if (std::strcmp(key, "statname") == 0)
                            award.statistic = CSymbol64(CSymbol64::HashString(json_string_value(value)));
                        else if (std::strcmp(key, "starcount") == 0)
                            award.stars = static_cast<i32>(json_integer_value(value));
                    }
                    // Both lookups are used without a null check, so they rely on InitProfileStats
                    // having put these counters into the set.
                    changes.Find(ZYR_SYM("PlayerXP"))->MergeInt(award.experience);
                    changes.Find(ZYR_SYM("Gold"))->MergeInt(award.gold);
                    awards.push_back(award);
                }
            }
            benchmark::DoNotOptimize(awards.data());
        }
    }
}

// About 1 MB of progression: 8,000 level entries.
const std::vector<u8>& ProgressionReply()
{
    // Built on the first call and kept, so both progression benchmarks read identical bytes. The
    // layout is an 8-byte uncompressed length followed by the zlib stream.
    static std::vector<u8> reply;
    if (reply.empty())
    {
        std::string text =
            "{\"prestige_rank_threshold\": {\"xp\": 1000, \"rank_max\": 10}, \"player_level_threshold\": [";
        for (int i = 0; i < 8000; ++i)
        {
            char entry[160];
            std::snprintf(
                entry, sizeof(entry),
                "%s{\"threshold\": %d, \"reward\": {\"gold\": %d, \"strands\": %d}, \"name\": \"level_%06d\"}",
                i == 0 ? "" : ",", 100 + i * 13, i % 50, i % 7, i);
            text += entry;
        }
        text += "]}";
        // compressBound gives the worst-case size, so compress cannot run out of room. The call
        // then overwrites bound with the real size, and the last resize cuts the buffer to it.
        uLongf bound = compressBound(text.size());
        reply.resize(8 + bound);
        const u64 length = text.size();
        // The length is copied in the machine's own byte order, and the baseline copies it back
        // the same way.
        std::memcpy(reply.data(), &length, 8);
        compress(reply.data() + 8, &bound, reinterpret_cast<const Bytef*>(text.data()), text.size());
        reply.resize(8 + bound);
    }
    return reply;
}

void BM_ProgressionReader(benchmark::State& state)
{
    // Fetched before the loop, so building and compressing the text is not timed.
    const std::vector<u8>& reply = ProgressionReply();
    for (auto _ : state)
    {
        // Declared inside the loop, so its destruction is timed as well, matching the json_decref
        // in the baseline.
        CJson document;
        // Takes the length prefix and the stream as separate pointers, so the size passed leaves
        // out the 8 prefix bytes.
        if (ReadServiceDocument(reply.data(), reply.data() + 8, reply.size() - 8, &document) != kOk)
        {
            state.SkipWithError("the reader refused the document");
            return;
        }
        benchmark::DoNotOptimize(document.root);
    }
    // Counts compressed bytes, prefix included. The baseline counts the same size, so the two
    // throughputs compare directly.
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(reply.size()));
}

void BM_ProgressionUncompressLoadb(benchmark::State& state)
{
    const std::vector<u8>& reply = ProgressionReply();
    u64 length;
    std::memcpy(&length, reply.data(), 8);
    for (auto _ : state)
    {
        std::vector<char> text(length);
        // Goes in as the room available and comes back as the bytes written, so it has to be set
        // again in each iteration.
        uLongf produced = length;
        uncompress(reinterpret_cast<Bytef*>(text.data()), &produced, reply.data() + 8, reply.size() - 8);
        json_error_t error;
        // Takes an explicit length, so the text needs no terminating zero.
        json_t* root = json_loadb(text.data(), produced, JSON_REJECT_DUPLICATES, &error);
        if (root == nullptr)
        {
            state.SkipWithError("json_loadb failed");
            return;
        }
        benchmark::DoNotOptimize(root);
        // Releases the whole tree; without it each iteration would leak one parsed document.
        json_decref(root);
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * static_cast<i64>(reply.size()));
}

BENCHMARK(BM_AwardsPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AwardsJansson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressionReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressionUncompressLoadb)->Unit(benchmark::kMillisecond);
} // namespace
