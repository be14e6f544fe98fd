// A run with the sound engine (mode bit 1, no graphics): the Aural back-end is installed, its player starts the
// sound engine, a bank's tone posted on the global object is heard in the output capture, and shutdown leaves no
// sound engine behind.
#include "audio/aural/aural_engine.h"
#include "audio/aural/aural_sound_player.h"
#include "audio/sound_player.h"
#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/tests/engine_test_support.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/lowerengine/output_device.h"
#include "tools/bank_writer/bank_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

TEST_F(EngineSoundEngineTest, ModeBitOneHearsATwoDimensionalSoundAndShutdownStopsTheSoundEngine)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    const std::string folder = std::filesystem::temp_directory_path().string();
    const std::string disk = folder + "/zyr_engine_sdl_" + std::to_string(static_cast<unsigned long>(::getpid()));
    const std::string capture = disk + ".wav";
    setenv("SDL_DISKAUDIOFILE", disk.c_str(), 1);
    BW::CAlignedBank bank =
        BW::CBankBuilder()
            .Header(0x5151, BW::kBankVersion, 0)
            .Media({{0x6161, BW::ToneWave(440.0f, 300)}})
            .Hierarchy({{BW::kItemBus, BW::BusPayload({.id = 10, .properties = {}})},
                        {BW::kItemSound, BW::SoundPayload({.id = 50, .sourceId = 0x6161, .mediaSize = 28844,
                                                           .outputBus = 10, .properties = {}})},
                        {BW::kItemAction, BW::ActionPayload({60, 0x0403, 50, 0, {}, {}, BW::PlayPart(0x5151)})},
                        {BW::kItemEvent, BW::EventPayload(BW::NameId("Play_Tone"), {60})}})
            .Aligned();
    {
        CEngine engine;
        const SEngineSettings settings = TestSettings(kEngineModeSoundEngine, 0, false);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        CSoundPlayer* player = GetCurrentSoundPlayer();
        ASSERT_NE(player, nullptr);
        EXPECT_TRUE(player->IsKindOf(CAuralSoundPlayer::kTypeCategory, CAuralSoundPlayer::kTypeSymbol));
        ASSERT_NE(GetAuralEngine(), nullptr);
        EXPECT_TRUE(AU::SoundEngine::IsInitialized());
        ASSERT_EQ(GetAuralEngine()->LoadBank(bank.Data(), bank.Size(), 0x5151), kOk);
        CAuOutputDevice::StartCapture(capture.c_str());
        EXPECT_GT(player->PostGlobalEvent(AU::SoundEngine::GetIDFromString("Play_Tone"), 0), 0);
        for (u32 frame = 0; frame < 60; ++frame)
        {
            engine.RunFrames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        CAuOutputDevice::StopCapture();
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
    std::filesystem::remove(capture);
    std::filesystem::remove(disk);
}
} // namespace
