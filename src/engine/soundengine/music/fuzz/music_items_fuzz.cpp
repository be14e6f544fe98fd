// Fuzz target for the music bank reader: the input is a list of hierarchy items {u8 type (taken modulo 4 as types
// 10-13); u16 size; size bytes of payload}, loaded as one bank on an engine with the music engine started. Every
// segment, playlist or switch container that loads is then played for a few frames; the bank is unloaded and nothing
// may stay loaded or playing.
#include "engine/soundengine/banks/bank_api.h"
#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/music/music_engine.h"
#include "engine/soundengine/music/music_nodes.h"
#include "engine/soundengine/music/music_scheduler.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "engine/soundengine/testing/null_lower_engine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Aborts in every build, where assert would vanish under NDEBUG, so a broken rule ends the run as
// a crash.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Runs once per process. The memory manager comes up first, and the lower engine is installed
// before the sound engine's Init; the music engine starts last, on top of a running sound engine.
void StartEngine()
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    AuMemSettings memory{20};
    Check(AU::MemoryMgr::Init(&memory) == kAuSuccess);
    Check(CAuStreamMgr::Create() != nullptr);
    AuInstallLowerEngine(AuNullPipeline());
    AuNullPipelineSetSingleStep(true, false);
    AuNullPipelineSetTimerMode(true);
    AuEngineInitSettings settings{};
    AuEnginePlatformSettings platform{};
    AU::SoundEngine::GetDefaultInitSettings(&settings);
    AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
    // With neither thread, bank calls have to finish on the calling thread: the fuzz target reads
    // g_result as soon as LoadBank or UnloadBank returns.
    settings.bankThread = 0;
    settings.audioThread = 0;
    settings.mainOutputKind = kAuOutputTimer;
    settings.defaultPoolSize = 4 << 20;
    platform.lowerEnginePoolSize = 1 << 20;
    Check(AU::SoundEngine::Init(&settings, &platform) == kAuSuccess);
    Check(AU::MusicEngine::Init(nullptr) == kAuSuccess);
}

// Last result handed to the bank callback; it is cleared before each bank call so that an old
// result can't pass for a new one.
AuResult g_result = 0;
void Record(u32, const void*, AuResult result, AuPoolId, void*) { g_result = result; }

// Appends value low byte first whatever the host's order: 0x4D55 becomes 55 4D 00 00.
void Put32(std::vector<u8>& out, u32 value)
{
    for (u32 i = 0; i < 4; ++i)
        out.push_back(static_cast<u8>(value >> (8 * i)));
}

// Plays a loaded music node for a few frames through its own scheduler.
void PlayBriefly(u32 id)
{
    // Takes a reference that the Release at the end gives back. An id whose item didn't load finds
    // nothing and is passed over.
    CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(id, false);
    if (!found)
        return;
    auto* node = static_cast<CAuHierarchyNode*>(found);
    const u8 category = node->Category();
    // Guards the downcast to CAuMusicNodeBase below, and relies on the order of the category
    // values.
    if (category >= AuNodeCategory_MusicSegment && category <= AuNodeCategory_MusicSwitch)
    {
        // Held from the scheduler's creation to its deletion, and let go before the node's
        // reference is released.
        CCriticalSectionScope hold(AuGlobalLock());
        if (CAuMusicScheduler* play = CAuMusicScheduler::Create(static_cast<CAuMusicNodeBase*>(node), nullptr, 1))
        {
            for (u32 frame = 0; frame < 8 && !play->Finished(); ++frame)
                play->Execute(1024);
            // Reached even when the play finished early, so seeking and executing a finished play
            // is exercised too.
            play->SeekToPercent(0.5f, true);
            play->Execute(1024);
            play->StateSyncDelay(1);
            play->Stop();
            AuDelete(play);
        }
    }
    node->Release();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The engine outlives each input, so whatever one run left behind would show up in the next;
    // hence the empty-state checks at the end.
    static bool started = false;
    if (!started)
    {
        StartEngine();
        started = true;
    }
    // The bank: a header chunk and a hierarchy chunk of the items.
    std::vector<u8> items;
    std::vector<u32> ids;
    u32 count = 0;
    size_t at = 0;
    while (at + 3 <= size && count < 64)
    {
        const u8 type = static_cast<u8>(10 + data[at] % 4);
        const u32 length = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        // Cuts the last item to the bytes present: a stated length of 10 with 4 left gives 4, and
        // the size written to the bank matches its payload.
        const u32 take = static_cast<u32>(length < size - at ? length : size - at);
        items.push_back(type);
        Put32(items, take);
        items.insert(items.end(), data + at, data + at + take);
        // A payload's first four bytes are taken as its node id; memcpy because data + at may be
        // unaligned.
        if (take >= 4)
        {
            u32 id = 0;
            std::memcpy(&id, data + at, 4);
            ids.push_back(id);
        }
        at += take;
        ++count;
    }
    std::vector<u8> bank = {'B', 'K', 'H', 'D', 20, 0, 0, 0, 113, 0, 0, 0, 0x55, 0x4D, 0, 0};
    // Zero-fills the header chunk to its stated size: 8 bytes of tag and size plus 20 of body.
    bank.resize(28, 0);
    const u8 hirc[4] = {'H', 'I', 'R', 'C'};
    bank.insert(bank.end(), hirc, hirc + 4);
    // The chunk size also covers the item count that follows: one item with 5 payload bytes takes
    // 1 + 4 + 5, so 14 is written.
    Put32(bank, static_cast<u32>(items.size() + 4));
    Put32(bank, count);
    bank.insert(bank.end(), items.begin(), items.end());
    // aligned_alloc wants a size that is a multiple of the alignment, so 40 bytes become 48.
    void* memory = std::aligned_alloc(16, (bank.size() + 15) / 16 * 16);
    std::memcpy(memory, bank.data(), bank.size());

    u32 bankId = 0;
    g_result = 0;
    if (AU::SoundEngine::LoadBank(memory, static_cast<u32>(bank.size()), &Record, nullptr, &bankId) == kAuSuccess &&
        g_result == kAuSuccess)
    {
        for (u32 id : ids)
            PlayBriefly(id);
        g_result = 0;
        Check(AU::SoundEngine::UnloadBank(bankId, memory, &Record, nullptr) == kAuSuccess);
        Check(g_result == kAuSuccess);
    }
    // Checked after a refused load as well: a bank that fails halfway must leave no nodes behind.
    Check(g_auBankManager->BankCount() == 0);
    Check(g_auObjectIndex->GetNodeTable(false).Count() == 0);
    Check(CAuMusicDirector::PlayCount() == 0);
    std::free(memory);
    return 0;
}
