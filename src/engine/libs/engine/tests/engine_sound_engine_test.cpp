// A run with the sound engine (mode bit 1, no graphics): the Aural back-end is installed, its player starts the
// sound engine, archives bring their banks in (the init bank first), a bank's tone posted on the global object is
// heard in the output capture, and shutdown leaves no sound engine behind.
#include "archive/archive_loader.h"
#include "audio/aural/aural_bank.h"
#include "audio/aural/aural_engine.h"
#include "audio/aural/aural_low_level_io.h"
#include "audio/aural/aural_sound_player.h"
#include "audio/sound_player.h"
#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/lowerengine/output_device.h"
#include "engine/tests/engine_test_support.h"
#include "memory/allocator_set.h"
#include "tools/archive_writer/archive_script.h"
#include "tools/bank_writer/bank_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
namespace BW = BankWriter;

class EngineSoundEngineTest : public CErrorDbTest
{
};

// A bank asset as the archive holds it: size, reserved words, the bank, flags and id.
std::string BankAsset(const BW::CAlignedBank& bank, u32 flags, u32 id)
{
    std::string out(16, '\0');
    const u32 size = static_cast<u32>(bank.Size());
    std::memcpy(out.data(), &size, 4);
    out.append(reinterpret_cast<const char*>(bank.Data()), bank.Size());
    out.append(reinterpret_cast<const char*>(&flags), 4);
    out.append(reinterpret_cast<const char*>(&id), 4);
    return out;
}

TEST_F(EngineSoundEngineTest, ModeBitOneLoadsArchiveBanksAndHearsATwoDimensionalSound)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    const std::string folder = std::filesystem::temp_directory_path().string();
    const std::string disk = folder + "/zyr_engine_sdl_" + std::to_string(static_cast<unsigned long>(::getpid()));
    const std::string capture = disk + ".wav";
    setenv("SDL_DISKAUDIOFILE", disk.c_str(), 1);
    // Three archives: a tone bank alone, the init bank, and a second init bank.
    const u32 event = BW::NameId("Play_Tone");
    BW::CAlignedBank tone =
        BW::CBankBuilder()
            .Header(0x5151, BW::kBankVersion, 0)
            .Media({{0x6161, BW::ToneWave(440.0f, 3000)}})
            .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {}})},
                        {BW::kItemSound,
                         BW::SoundPayload(
                             {.id = 50, .sourceId = 0x6161, .mediaSize = 288044, .outputBus = 10, .properties = {}})},
                        {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x5151)})},
                        {BW::kItemEvent, BW::EventPayload(event, {60})},
                        // The game's pause of everything.
                        {BW::kItemAction, BW::ActionPayload({70, 0x0204, 0, 0, {}, {}, BW::PausePart(1, {})})},
                        {BW::kItemEvent, BW::EventPayload(BW::NameId("master_pause"), {70})}})
            .Aligned();
    BW::CAlignedBank init = BW::CBankBuilder().Header(0x1001, BW::kBankVersion, 0).Aligned();
    BW::CAlignedBank other = BW::CBankBuilder().Header(0x1002, BW::kBankVersion, 0).Aligned();
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.IsValid());
    const std::pair<const char*, std::string> files[] = {{"tone.bank", BankAsset(tone, 0, 0x5151)},
                                                         {"init.bank", BankAsset(init, 1, 0x1001)},
                                                         {"other.bank", BankAsset(other, 1, 0x1002)}};
    for (const auto& [name, bytes] : files)
        std::ofstream(scratch / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string summary;
    ASSERT_EQ(RunArchiveScript("class CAuralSoundBankResource 1483749133\n"
                               "archive zyr_test_tone_banks\nasset CAuralSoundBankResource zyr_test_tone tone.bank\n"
                               "archive zyr_test_init_banks\nasset CAuralSoundBankResource zyr_test_init init.bank\n"
                               "archive zyr_test_other_banks\n"
                               "asset CAuralSoundBankResource zyr_test_other_init other.bank\n",
                               scratch.Path(), EngineTestData().root, &summary),
              0)
        << summary;
    {
        CEngine engine;
        const SEngineSettings settings = TestSettings(kEngineModeSoundEngine, 0, false);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        CSoundPlayer* player = GetCurrentSoundPlayer();
        ASSERT_NE(player, nullptr);
        ASSERT_TRUE(player->IsKindOf(CAuralSoundPlayer::kTypeCategory, CAuralSoundPlayer::kTypeSymbol));
        CAuralBankList* banks = static_cast<CAuralSoundPlayer*>(player)->Banks();
        ASSERT_NE(banks, nullptr);
        CArchiveLoader* loader = GetArchiveLoader();
        ASSERT_NE(loader, nullptr);
        CArchiveResource* toneArchive = nullptr;
        CArchiveResource* initArchive = nullptr;
        // A bank before the init bank waits, loaded but not in the sound engine.
        ASSERT_EQ(loader->RequestArchiveAndWait(ZYR_SYM("zyr_test_tone_banks"), GetStandardAllocator(0), &toneArchive),
                  0);
        ASSERT_EQ(banks->Count(), 1u);
        EXPECT_FALSE(banks->Find(ZYR_SYM("zyr_test_tone"))->IsActivated());
        EXPECT_EQ(player->PostGlobalEvent(event, 0), 1); // nothing started
        // The init bank goes in, then the waiting bank.
        ASSERT_EQ(loader->RequestArchiveAndWait(ZYR_SYM("zyr_test_init_banks"), GetStandardAllocator(0), &initArchive),
                  0);
        EXPECT_TRUE(banks->InitBankActive());
        EXPECT_TRUE(banks->Find(ZYR_SYM("zyr_test_tone"))->IsActivated());
        // A second init bank is refused while the first is in.
        CArchiveResource* otherArchive = nullptr;
        const ErrCode second =
            loader->RequestArchiveAndWait(ZYR_SYM("zyr_test_other_banks"), GetStandardAllocator(0), &otherArchive);
        EXPECT_TRUE(IsError(second, kDataError, "Attempting to load a second init soundbank named"));
        ReleaseError(const_cast<ErrCode*>(&second));
        // It stays listed, loaded but not in the sound engine, until its archive goes.
        ASSERT_NE(banks->Find(ZYR_SYM("zyr_test_other_init")), nullptr);
        EXPECT_FALSE(banks->Find(ZYR_SYM("zyr_test_other_init"))->IsActivated());
        // The archive loaded without being handed out: its requester gives the reference back.
        ASSERT_TRUE(loader->GetArchive(ZYR_SYM("zyr_test_other_banks"), &otherArchive));
        ASSERT_EQ(loader->CompleteArchiveLoad(ZYR_SYM("zyr_test_other_banks"), &otherArchive), 0);
        ASSERT_EQ(loader->ArchiveUnload(otherArchive, false), 0);
        EXPECT_EQ(banks->Find(ZYR_SYM("zyr_test_other_init")), nullptr);
        EXPECT_TRUE(banks->InitBankActive());

        CAuOutputDevice::StartCapture(capture.c_str());
        EXPECT_EQ(player->PostGlobalEvent(event, 0), 0); // started
        for (u32 frame = 0; frame < 30; ++frame)
        {
            engine.RunFrames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // master_pause silences the tone long before its three seconds are over.
        EXPECT_EQ(player->PostGlobalEvent(AU::SoundEngine::GetIDFromString("master_pause"), 0), 0);
        for (u32 frame = 0; frame < 40; ++frame)
        {
            engine.RunFrames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        CAuOutputDevice::StopCapture();
        // Unloading the init bank's archive takes the other banks out of the sound engine too; they stay listed.
        ASSERT_EQ(loader->ArchiveUnload(initArchive, false), 0);
        EXPECT_FALSE(banks->InitBankActive());
        EXPECT_FALSE(banks->Find(ZYR_SYM("zyr_test_tone"))->IsActivated());
        EXPECT_EQ(GetAuralEngine()->PendingUnloads(), 0);
        ASSERT_EQ(loader->ArchiveUnload(toneArchive, false), 0);
        EXPECT_EQ(banks->Find(ZYR_SYM("zyr_test_tone")), nullptr);
        ASSERT_EQ(engine.Shutdown(), 0);
        EXPECT_EQ(GetAuralEngine(), nullptr);
        EXPECT_FALSE(AU::SoundEngine::IsInitialized());
        EXPECT_FALSE(AU::MemoryMgr::IsInitialized());
    }
    std::ifstream in(capture, std::ios::binary);
    const std::vector<u8> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    i32 peak = 0;
    for (size_t at = 46; at + 1 < file.size(); at += 2)
        peak = std::max(peak, std::abs(static_cast<i32>(static_cast<i16>(file[at] | (file[at + 1] << 8)))));
    EXPECT_GT(peak, 8000); // the tone at half scale
    // The last 100 ms (stereo, 16-bit, 48 kHz) come after the pause: silence.
    ASSERT_GT(file.size(), 46u + 4800u * 4 * 2);
    i32 tail = 0;
    for (size_t at = file.size() - 4800 * 4; at + 1 < file.size(); at += 2)
        tail = std::max(tail, std::abs(static_cast<i32>(static_cast<i16>(file[at] | (file[at + 1] << 8)))));
    EXPECT_LT(tail, 16);
    std::filesystem::remove(capture);
    std::filesystem::remove(disk);
}
} // namespace

namespace
{
std::atomic<int> g_readResult{0};
void NoteRead(AuTransferInfo*, AuResult result)
{
    g_readResult.store(static_cast<int>(result));
}

TEST_F(EngineSoundEngineTest, StreamedFilesAreReadThroughTheEnginesStreamingIO)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    CEngine engine;
    const SEngineSettings settings = TestSettings(kEngineModeSoundEngine, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    char path[kPathCapacity];
    ASSERT_TRUE(CAuralLowLevelIO::ResolveFilePath(77, path));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        out << "PFX!streamed bytes";
    }
    CAuralLowLevelIO& hook = AuralLowLevelIO();
    AuStreamFileDesc desc{};
    AuFileOpenFlags flags{};
    bool synchronous = true;
    ASSERT_EQ(hook.OpenById(77, 0, &flags, &synchronous, &desc), kAuSuccess);
    EXPECT_EQ(desc.fileSize, 14);
    char buffer[16] = {};
    AuTransferInfo transfer{4, buffer, 5, 5, &NoteRead, nullptr};
    g_readResult.store(0);
    ASSERT_EQ(hook.ReadAsync(&desc, AuTransferHeuristics{}, &transfer), kAuSuccess);
    for (u32 tries = 0; tries < 2000 && g_readResult.load() == 0; ++tries)
    {
        engine.RunFrames(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(g_readResult.load(), static_cast<int>(kAuSuccess));
    EXPECT_EQ(std::string(buffer, 5), "amed "); // position 4 of what the sound engine sees
    EXPECT_EQ(hook.CloseFile(&desc), kAuSuccess);
    EXPECT_EQ(hook.FreeSlots(), kAuralReadSlots);
    ASSERT_EQ(engine.Shutdown(), 0);
    std::filesystem::remove(path);
}
} // namespace
