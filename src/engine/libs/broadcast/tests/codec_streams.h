#pragma once

// Seeded message streams shared by the codec tests and benchmarks: keyed 84-byte body updates with small
// changes, lobby-like messages, 1 KB states and a mixed stream of lengths 0 to 4 KiB.

#include "base/types.h"
#include "broadcast/message_codec.h"

#include <cstring>
#include <random>
#include <vector>

namespace NZyrEngine::NCodecStreams
{
struct SMessage
{
    u64 message;
    u64 key;
    std::vector<u8> body;
};

using TBatch = std::vector<SMessage>;

// A key symbol far from the message symbols, so that no two (message, key) pairs share a sum.
inline u64 KeySymbol(u64 n) { return n << 32; }

inline void PutU32(std::vector<u8>& body, size_t at, u32 v) { std::memcpy(body.data() + at, &v, 4); }

// Encodes one batch with encoder; the batch bytes (empty when there was nothing to send).
inline std::vector<u8> EncodeBatch(CMessageEncoder& encoder, const TBatch& batch)
{
    encoder.Reset();
    for (const SMessage& m : batch)
        encoder.AddMessage(m.message, m.key, m.body.data(), m.body.size());
    if (!encoder.Finish())
        return {};
    return std::vector<u8>(encoder.Output(), encoder.Output() + encoder.OutputBytes());
}

// Body updates: 32 keys each carrying 84 bytes (21 words: positions, velocities, flags) that drift a little
// every batch; 24 messages per batch.
inline std::vector<TBatch> BodyUpdates(u32 seed, u32 batches, bool keyed = true)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<u8>> states(32, std::vector<u8>(84, 0));
    for (auto& s : states)
        for (size_t w = 0; w < 21; ++w)
            PutU32(s, w * 4, rng() & 0xFFFFu);
    std::vector<TBatch> out(batches);
    for (TBatch& batch : out)
        for (u32 m = 0; m < 24; ++m)
        {
            const u32 key = rng() % 32;
            std::vector<u8>& s = states[key];
            for (u32 changes = rng() % 6; changes-- != 0;)
            {
                const size_t w = rng() % 21;
                u32 v;
                std::memcpy(&v, s.data() + w * 4, 4);
                PutU32(s, w * 4, v + (rng() % 64) - 32);
            }
            batch.push_back({0x1000, keyed ? KeySymbol(0x500 + key) : ~0ull, s});
        }
    return out;
}

// Lobby-like traffic: a few message types with short text-like bodies that repeat with small edits.
inline std::vector<TBatch> Lobby(u32 seed, u32 batches, bool keyed = true)
{
    std::mt19937 rng(seed);
    const char* names[] = {"player joined: alice", "ready state: 1 of 8 ready", "chat: gl hf", "map vote: arena"};
    std::vector<TBatch> out(batches);
    for (TBatch& batch : out)
        for (u32 m = 0; m < 8; ++m)
        {
            const u32 type = rng() % 4;
            std::string text = names[type];
            text += " #" + std::to_string(rng() % 10);
            batch.push_back({0x2000 + type, keyed ? KeySymbol(0x900 + rng() % 4) : ~0ull,
                             std::vector<u8>(text.begin(), text.end())});
        }
    return out;
}

// 1 KB states: 4 keys, a few words changed each time.
inline std::vector<TBatch> States(u32 seed, u32 batches, bool keyed = true)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<u8>> states(4, std::vector<u8>(1024));
    for (auto& s : states)
        for (auto& b : s)
            b = static_cast<u8>(rng());
    std::vector<TBatch> out(batches);
    for (TBatch& batch : out)
        for (u32 m = 0; m < 4; ++m)
        {
            std::vector<u8>& s = states[m];
            for (u32 changes = rng() % 8; changes-- != 0;)
                s[rng() % s.size()] ^= static_cast<u8>(1u << (rng() % 8));
            batch.push_back({0x3000, keyed ? KeySymbol(0x700 + m) : ~0ull, s});
        }
    return out;
}

// Everything at once: lengths 0 to 4 KiB, all-zero bodies, repeated keys, random and slowly changing bodies.
inline std::vector<TBatch> Mixed(u32 seed, u32 batches, bool keyed = true)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<u8>> last(16);
    std::vector<TBatch> out(batches);
    for (TBatch& batch : out)
        for (u32 m = rng() % 12; m-- != 0;)
        {
            const u32 pair = rng() % 16;
            std::vector<u8> body = last[pair];
            switch (rng() % 5)
            {
            case 0:
                body.assign(rng() % 4097, 0);
                break;
            case 1:
                body.resize(rng() % 4097);
                for (auto& b : body)
                    b = static_cast<u8>(rng());
                break;
            case 2:
                body.resize(rng() % 3 == 0 ? rng() % 64 : body.size());
                [[fallthrough]];
            default:
                for (u32 changes = rng() % 5; changes-- != 0 && !body.empty();)
                    body[rng() % body.size()] += static_cast<u8>(rng());
                break;
            }
            last[pair] = body;
            batch.push_back({0x4000 + pair % 5, keyed ? KeySymbol(0x800 + pair) : ~0ull, body});
        }
    return out;
}
} // namespace NZyrEngine::NCodecStreams
