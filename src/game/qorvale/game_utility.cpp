/*
 * Supplies the game's rules and front end with helpers that keep no state between calls: seeded
 * display names, slot conversion between lobby and team order, bounded text copies, a sorted id
 * set and typed reads from JSON databases. The slot conversions exist in two layers: the lobby
 * overloads check the session, fetch the game type and slot count, and hand over to the arithmetic
 * versions. The database readers build an indexed path as text for each element and look it up.
 * Failures come back as -1, an empty text or a default.
 */
#include "game/qorvale/game_utility.h"

#include "json/json.h"
#include "netservice/ns_lobby.h"

#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Our own word list: the Greek letter names, then short nature and material words.
constexpr const char* kNameWords[kRandomNameWordCount] = {
    "Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Zeta", "Eta", "Theta", "Iota", "Kappa", "Lambda", "Mu", "Nu",
    "Xi", "Omicron", "Pi", "Rho", "Sigma", "Tau", "Upsilon", "Phi", "Chi", "Psi", "Omega", "Amber", "Anchor", "Apex",
    "Arch", "Arrow", "Ash", "Aspen", "Atlas", "Aurora", "Autumn", "Badger", "Banner", "Basalt", "Bay", "Beacon",
    "Bear", "Birch", "Blaze", "Bloom", "Bolt", "Boulder", "Bramble", "Breeze", "Brick", "Bridge", "Brook", "Bronze",
    "Buckle", "Cactus", "Canyon", "Cape", "Cedar", "Chalk", "Cherry", "Cinder", "Citadel", "Clay", "Cliff", "Cloud",
    "Clover", "Cobalt", "Comet", "Copper", "Coral", "Cove", "Crane", "Crater", "Crest", "Crow", "Crystal", "Cypress",
    "Dagger", "Dawn", "Drift", "Dune", "Dusk", "Eagle", "Echo", "Elm", "Ember", "Falcon", "Fern", "Fig", "Flame",
    "Flint", "Forge", "Fox", "Frost", "Gale", "Garnet", "Geyser", "Glacier", "Glade", "Glen", "Granite", "Grove",
    "Gull", "Harbor", "Hare", "Hawk", "Hazel", "Heath", "Heron", "Hickory", "Hill", "Hollow", "Horizon", "Hornet",
    "Ice", "Indigo", "Iris", "Iron", "Ivory", "Ivy", "Jade", "Jasper", "Jay", "Juniper", "Kestrel", "Kettle",
    "Lagoon", "Lake", "Lantern", "Lark", "Laurel", "Lava", "Leaf", "Ledge", "Lemon", "Lichen", "Lily", "Linden",
    "Lion", "Lotus", "Lumen", "Lynx", "Magma", "Maple", "Marble", "Marsh", "Meadow", "Mesa", "Meteor", "Mint",
    "Mist", "Moon", "Moor", "Moss", "Moth", "Nebula", "Needle", "Nettle", "Nimbus", "Noble", "Nova", "Oak", "Oasis",
    "Ocean", "Olive", "Onyx", "Opal", "Orbit", "Orchid", "Otter", "Owl", "Palm", "Panther", "Pearl", "Pebble",
    "Pepper", "Pike", "Pine", "Plains", "Plume", "Poppy", "Prairie", "Prism", "Puma", "Quail", "Quartz", "Quill",
    "Rain", "Rapid", "Raven", "Reed", "Reef", "Ridge", "River", "Robin", "Rock", "Rose", "Ruby", "Rust", "Saffron",
    "Sage", "Salt", "Sand", "Sapphire", "Scarlet", "Shade", "Shadow", "Shale", "Shell", "Shore", "Silver", "Sky",
    "Slate", "Sleet", "Smoke", "Snow", "Sparrow", "Spark", "Spire", "Spring", "Spruce", "Star", "Steel", "Stone",
    "Storm", "Stream", "Summit", "Sun", "Swan", "Swift", "Talon", "Thistle", "Thorn", "Thunder", "Tide", "Tiger",
    "Timber", "Topaz", "Torch", "Tower", "Trail", "Tundra", "Twilight", "Umber", "Valley", "Vapor", "Velvet",
    "Violet", "Viper", "Vista", "Volcano", "Walnut", "Wave", "Willow", "Wind", "Wing", "Winter", "Wisp", "Wolf",
    "Wren", "Yarrow", "Yew", "Zenith", "Zephyr", "Acorn", "Alder", "Amethyst", "Antler", "Bison", "Blossom", "Bluff",
    "Briar", "Cairn", "Canopy", "Cavern", "Chasm", "Cinnamon", "Cobble", "Condor", "Cougar", "Creek", "Cricket",
    "Dew", "Dolphin", "Dragon", "Ebony", "Egret", "Elk", "Emerald", "Estuary", "Feather", "Ferret", "Field", "Finch",
    "Fjord", "Flicker", "Fog", "Fountain", "Gecko", "Ginger", "Goldfinch", "Gorge", "Gravel", "Hail", "Harvest",
    "Hedge", "Hemlock", "Hound", "Husk", "Inlet", "Island", "Jackal", "Jetty", "Kelp", "Knoll", "Larch", "Loam",
    "Magpie", "Mallard", "Mango", "Mantis", "Marten", "Mirage", "Mole", "Mongoose", "Mustang", "Narwhal", "Nectar",
    "Newt",
};

constexpr CSymbol64 kDeathmatch = ZYR_SYM("deathmatch");
// Player slots per team.
constexpr i64 kTeamSlots = 4;
constexpr u64 kLoadoutTextCapacity = 2048;

// The real at "<path>[index]"; 0 when it is not a real.
f64 CurvePoint(const CJson& database, const char* path, u32 index)
{
    // The path and its index must fit in 319 characters together; snprintf cuts anything longer,
    // and the lookup would then use a different path.
    char element[320];
    std::snprintf(element, sizeof(element), "%s[%u]", path, index);
    return database.GetReal(element, 0.0);
}
} // namespace

const char* GetRandomNameWord(u64 i)
{
    return i < kRandomNameWordCount ? kNameWords[i] : "";
}

// Each step (adding a constant, xor with a right shift, multiplying by an odd number) is
// reversible modulo 2^64, so different seeds give different results. Overflow is intended and well
// defined on u64.
u64 MixNameSeed(u64 seed)
{
    u64 x = seed + 0x9E3779B97F4A7C15ull;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

char* MakeRandomName(u64 seed, char (&out)[32])
{
    // One number below 327² = 106,929 picks both words, the quotient the first and the remainder
    // the second, so both indices stay inside the table. For c = 330 the quotient is 1 and the
    // remainder 3, which gives "BetaDelta". The same word may come twice: c = 0 gives
    // "AlphaAlpha".
    const u64 c = MixNameSeed(seed) % (kRandomNameWordCount * kRandomNameWordCount);
    std::snprintf(out, sizeof(out), "%s%s", kNameWords[c / kRandomNameWordCount], kNameWords[c % kRandomNameWordCount]);
    return out;
}

i64 LobbySlotToPlayerSlot(CSymbol64 gameType, u64 slotCount, i64 lobbySlot)
{
    if (slotCount == 0)
        return -1;
    if (gameType == kDeathmatch)
        return lobbySlot;
    // A lobby of one slot has empty halves: no player slot (the division below would be by zero).
    const i64 half = static_cast<i64>(slotCount / 2);
    if (half == 0 || lobbySlot < 0)
        return -1;
    // The remainder is the place within the team and the quotient is the team, moved to its block
    // of four. With 6 slots half is 3, so lobby slot 4 becomes 1 + 1 * 4 = player slot 5. The slot
    // is not checked against slotCount; that is up to the caller.
    return lobbySlot % half + lobbySlot / half * kTeamSlots;
}

i64 PlayerSlotToLobbySlot(CSymbol64 gameType, u64 slotCount, i64 playerSlot)
{
    if (slotCount == 0)
        return -1;
    if (gameType == kDeathmatch)
        return playerSlot;
    const i64 half = static_cast<i64>(slotCount / 2);
    // The low two bits are the place within a team of four. With 6 slots player slot 3 has place
    // 3, which a half of 3 does not hold, so it has no lobby slot. A half of 0 rejects every
    // place, which covers the lobby of one slot.
    if (playerSlot < 0 || (playerSlot & 3) >= half)
        return -1;
    // Reverses the mapping above: with 6 slots player slot 5 gives 1 + 3 * 1 = lobby slot 4.
    return (playerSlot & 3) + half * (playerSlot / kTeamSlots);
}

CSymbol64 GetLobbyGameType(const CNSLobby* lobby)
{
    if (lobby == nullptr)
        return CSymbol64();
    // The lobby settings' own "gametype" first; two different defaults tell an absent setting from a present one.
    const CSymbol64 first = lobby->ReadSettingSymbol("gametype", CSymbol64(0));
    // A single read could not tell a stored value from a default equal to it. A present setting
    // ignores both defaults and reads the same twice; an absent one reads 0 and then 1.
    const CSymbol64 second = lobby->ReadSettingSymbol("gametype", CSymbol64(1));
    return first == second ? first : lobby->GetSettingSymbol(ZYR_SYM("gametype"));
}

i64 LobbySlotToPlayerSlot(const CNSLobby* lobby, i64 lobbySlot)
{
    if (lobby == nullptr || !lobby->HasSession())
        return -1;
    // The type and slot count are read afresh on each call, so a returned slot holds only until
    // either of them changes.
    return LobbySlotToPlayerSlot(GetLobbyGameType(lobby), lobby->GetSlotCount(), lobbySlot);
}

i64 PlayerSlotToLobbySlot(const CNSLobby* lobby, i64 playerSlot)
{
    if (lobby == nullptr || !lobby->HasSession())
        return -1;
    return PlayerSlotToLobbySlot(GetLobbyGameType(lobby), lobby->GetSlotCount(), playerSlot);
}

char* CopyString4096(char (&out)[4096], const char* text)
{
    // Clearing first leaves the last byte zero, which terminates even a text that fills the other
    // 4,095. It also means that text must not point into out, as it would be wiped before the
    // copy.
    std::memset(out, 0, sizeof(out));
    if (text != nullptr)
        std::memcpy(out, text, strnlen(text, sizeof(out) - 1));
    return out;
}

bool InsertSortedUnique(CArray<u64>* set, u64 id)
{
    // Binary search for the first element not below id, which is also where id belongs. In {3, 7,
    // 9} the search for 8 ends at index 2, before the 9. An empty set skips the loop and inserts
    // at 0.
    u64 low = 0;
    u64 high = set->Count();
    while (low < high)
    {
        const u64 middle = low + (high - low) / 2;
        if ((*set)[middle] < id)
            low = middle + 1;
        else
            high = middle;
    }
    // When id is above every element low equals the count, so the bound must be tested before the
    // element is read.
    if (low < set->Count() && (*set)[low] == id)
        return false;
    return set->InsertAt(low, id);
}

std::vector<std::string> LoadLoadoutList(const CJson& database)
{
    std::vector<std::string> list;
    const u64 count = database.GetCount("loadout");
    list.reserve(count);
    for (u64 i = 0; i < count; ++i)
    {
        char path[48];
        std::snprintf(path, sizeof(path), "loadout[%llu]", static_cast<unsigned long long>(i));
        std::string text;
        if (json_t* element = database.Lookup(path))
        {
            // JSON_ENCODE_ANY is needed for elements that are plain strings, numbers or booleans;
            // without it json_dumps accepts only objects and arrays. The dump is allocated by
            // jansson and belongs to this function, hence the free below.
            char* dump = json_dumps(element, JSON_SORT_KEYS | JSON_INDENT(4) | JSON_REAL_PRECISION(8) | JSON_ENCODE_ANY);
            if (dump != nullptr)
            {
                text.assign(dump, strnlen(dump, kLoadoutTextCapacity - 1));
                std::free(dump);
            }
        }
        // An element that cannot be found or dumped still adds an empty text, so list index i
        // keeps matching loadout[i].
        list.push_back(std::move(text));
    }
    return list;
}

f32 GetCurveValue(const CJson& database, const char* path, f32 x)
{
    const f64 x0 = CurvePoint(database, path, 0);
    const f64 y0 = CurvePoint(database, path, 1);
    const f64 x1 = CurvePoint(database, path, 2);
    const f64 y1 = CurvePoint(database, path, 3);
    // A curve without width steps from y0 to y1 at x0 (the ratio below would divide by zero).
    const f64 t = x1 == x0 ? (x < x0 ? 0.0 : 1.0) : std::clamp((x - x0) / (x1 - x0), 0.0, 1.0);
    // For the curve {10, 2, 20, 6}, x = 15 gives t = 0.5 and the result 4, while x = 25 is clamped
    // to t = 1 and gives 6. A curve with x1 below x0 works too, since both differences change
    // sign.
    return static_cast<f32>((1.0 - t) * y0 + t * y1);
}

void ReadInt4(const CJson& database, const char* path, const i64 (&defaults)[4], i64 (&out)[4])
{
    for (u32 i = 0; i < 4; ++i)
    {
        char element[320];
        std::snprintf(element, sizeof(element), "%s[%u]", path, i);
        out[i] = database.GetInt(element, defaults[i]);
    }
}

f32 CountDown(f32 value, f32 dt)
{
    // A step past the end stops at zero: 0.1 less 0.25 gives 0, so callers can test for exactly 0.
    return std::max(value - dt, 0.0f);
}

bool TextEquals(const char* a, const char* b)
{
    // strcmp must not be given a null, so nulls are settled here by comparing the pointers.
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}
} // namespace NZyrEngine
