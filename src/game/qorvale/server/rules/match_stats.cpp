// The match statistics the server sends: the scoreboard (one slot's counters at a time, every second call) and
// the summaries, and the value a statistic reads as.
#include "containers/fixed_string.h"
#include "containers/text_string.h"
#include "game/qorvale/server/qor_server.h"
#include "json/json.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Sends the counters of player slots to the match group and reads single counters as whole
// numbers. BroadcastStats turns a configured list of names into a sorted array, then passes either
// the next occupied slot to the binary update or each occupied slot to the JSON summary.
// statsToggle and statsRotation live on the server between calls and spread the updates over time;
// summaries leave both alone.
constexpr u64 kStatListRoom = 256;

// The counter names listed under list of the screen statistics, sorted, without repeats; their count.
u64 ReadStatList(const CJson& screenStats, const char* list, CSymbol64 (&out)[kStatListRoom])
{
    // Names past the 256th are ignored, which keeps the writes inside out.
    const u64 n = std::min<u64>(screenStats.GetCount(list), kStatListRoom);
    for (u64 i = 0; i < n; ++i)
    {
        char path[512];
        FormatString512(path, "%s[%llu]", list, static_cast<unsigned long long>(i));
        out[i] = screenStats.GetSymbol(path, CSymbol64());
    }
    // std::unique drops just neighbouring repeats, so the sort has to come first.
    std::sort(out, out + n, [](CSymbol64 a, CSymbol64 b) { return a.Value() < b.Value(); });
    return static_cast<u64>(std::unique(out, out + n) - out);
}

// The packed value of a counter: integers as they are; reals as (x * 64, -6) with a fraction, else the whole
// value with its trailing zero bits moved into the exponent.
void PackStatValue(const CQorStatCounter& counter, i64* mantissa, i32* exponent)
{
    *exponent = 0;
    if (counter.kind == kStatKindInteger)
    {
        *mantissa = counter.GetInt();
        return;
    }
    const f32 x = counter.GetFloat();
    const i64 t = static_cast<i64>(x);
    // 2.5 truncates to 2, which differs, so it packs as 160 with exponent -6, since 160 / 64 =
    // 2.5. Anything finer than 1/64 is cut off towards zero.
    if (static_cast<f32>(t) != x)
    {
        *mantissa = static_cast<i64>(x * 64.0f);
        *exponent = -6;
        return;
    }
    // Zero has to leave here because __builtin_ctzll is undefined for it.
    if (t == 0)
    {
        *mantissa = 0;
        return;
    }
    // 96 has five trailing zero bits and packs as 3 with exponent 5; -96 gives -3 with the same
    // exponent.
    const i32 zeros = __builtin_ctzll(static_cast<u64>(t));
    *mantissa = t >> zeros;
    *exponent = zeros;
}
} // namespace

i64 CQorServer::GetStatInt(u32 slot, CSymbol64 name) const
{
    if (slot >= 8)
        return 0;
    const CQorStatCounter* counter = slotStats[slot].Find(name);
    if (counter == nullptr)
        return 0;
    if (counter->mode == kStatModeAverage)
    {
        // An average without samples reads as 0 and avoids the division below, which truncates: a
        // sum of 7 over 2 samples reads as 3.
        if (counter->count == 0)
            return 0;
        return counter->kind == kStatKindInteger
                   ? counter->GetInt() / static_cast<i64>(counter->count)
                   : static_cast<i64>(counter->GetFloat() / static_cast<f32>(counter->count));
    }
    return counter->kind == kStatKindInteger ? counter->GetInt() : static_cast<i64>(counter->GetFloat());
}

void CQorServer::BroadcastStats(const char* list, bool summary)
{
    if (!summary)
    {
        // The call that flips the toggle to 1 sends nothing, the one that flips it back to 0
        // sends.
        statsToggle ^= 1;
        if (statsToggle != 0)
            return;
    }
    CSymbol64 symbols[kStatListRoom];
    const u64 count = ReadStatList(screenStatsConfig, list, symbols);
    if (!summary)
    {
        for (u32 k = 0; k < 8; ++k)
        {
            // Starts after the slot sent last and wraps at 8. With the rotation at 6 and slots 1
            // and 7 taken, this call sends 7 and stores 0, and the next sending call reaches 1.
            const u32 slot = (statsRotation + k) & 7;
            if (players[slot] == nullptr)
                continue;
            SendGameStatsUpdate(kQorMatchGroup, slot, slotStats[slot], symbols, count);
            statsRotation = (slot + 1) & 7;
            return;
        }
        return;
    }
    for (u32 slot = 0; slot < 8; ++slot)
        if (players[slot] != nullptr)
            SendGameStatsEvent(slot, kQorMatchGroup, slotStats[slot], symbols, count);
}

void CQorServer::SendGameStatsUpdate(u64 target, u32 slot, const CQorStatSet& set, const CSymbol64* symbols, u64 count)
{
    if (count == 0)
        return;
    u8 records[kStatListRoom * kStatRecordSize];
    u64 length = 0;
    for (u64 i = 0; i < count && i < kStatListRoom; ++i)
    {
        const CQorStatCounter* counter = set.Find(symbols[i]);
        if (counter == nullptr || (counter->kind != kStatKindInteger && counter->kind != kStatKindFloat))
            continue;
        i64 mantissa;
        i32 exponent;
        PackStatValue(*counter, &mantissa, &exponent);
        // Record layout: symbol at byte 0, mantissa at 8, exponent at 16, count at 20. Averages go
        // out undivided, with their count beside them.
        const u64 symbol = counter->symbol.Value();
        std::memcpy(records + length, &symbol, 8);
        std::memcpy(records + length + 8, &mantissa, 8);
        std::memcpy(records + length + 16, &exponent, 4);
        std::memcpy(records + length + 20, &counter->count, 4);
        length += kStatRecordSize;
    }
    // The slot replaces the low three bits of the event's symbol, giving each of the eight slots
    // its own key; a slot of 8 or more would spill into the other bits.
    const u64 key = (ZYR_SYM("SQorGameStatsUpdate").Value() & ~7ull) | slot;
    SendEvent(ZYR_SYM("SQorGameStatsUpdate"), nullptr, 0, records, length, target, key);
}

void CQorServer::SendGameStatsEvent(u32 slot, u64 target, const CQorStatSet& set, const CSymbol64* symbols, u64 count)
{
    CJson document;
    if (set.WriteJsonSelected(&document, symbols, count, "") != kOk)
        return;
    CString text;
    if (document.Dump(&text, 0, 0, 1) != kOk)
        return;
    const u32 fixed = slot;
    // The length includes the terminating zero.
    SendEvent(ZYR_SYM("SQorGameStatsEvent"), &fixed, sizeof(fixed), text.CStr(), text.GetLength() + 1, target);
}
} // namespace NZyrEngine
