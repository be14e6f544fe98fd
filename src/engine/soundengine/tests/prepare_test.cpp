// Event preparation requests on banks written by our tool: prepared media copies are made once and counted.

#include "bounded_wait.h"
#include "container_fixture.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "stream_test_io.h"

namespace NZyrEngine::ContainerTest
{
namespace
{
const u32 kPlayA = BW::NameId("Play_A");
const u32 kPlayB = BW::NameId("Play_B");
const u32 kPlayBoth = BW::NameId("Play_Both");

class EventPreparation : public ContainerPlay
{
protected:
    // The pool is made here because the engine settings need its id before the engine starts. It
    // holds 64 KiB.
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings&) override
    {
        if (WithMediaPool())
        {
            m_mediaPool = AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, kAuPoolMemoryFromAlloc, 0);
            settings.mediaPoolId = m_mediaPool;
        }
    }
    // A derived fixture overrides this to run the same set-up with no pool for the prepared
    // copies.
    virtual bool WithMediaPool() const { return true; }
    void SetUp() override
    {
        ContainerPlay::SetUp();
        // Sounds 60 and 61 share the tone of the container's sounds; Play_Both plays A and B through nested events.
        std::vector<BW::SItem> items;
        u32 action = 0x600;
        // Sound 60 gets action 0x600 and event Play_A, sound 61 gets action 0x601 and event
        // Play_B. Both sounds name the same source, which is why the tests expect one media copy
        // however many of these events are prepared.
        for (const auto& [sound, event] : {std::pair{60u, kPlayA}, std::pair{61u, kPlayB}})
        {
            items.push_back({BW::kItemSound, BW::SoundPayload({.id = sound, .sourceId = kTone, .mediaSize = 1000})});
            // The play part names the bank that holds the target. The nested actions below target
            // an event id instead and carry no such part.
            items.push_back({BW::kItemAction, BW::ActionPayload({action, 0x0403, sound, 0, {}, {}, BW::PlayPart(kBank)})});
            items.push_back({BW::kItemEvent, BW::EventPayload(event, {action})});
            ++action;
        }
        items.push_back({BW::kItemAction, BW::ActionPayload({0x610, 0x2103, kPlayA, 0, {}, {}, {}})});
        items.push_back({BW::kItemAction, BW::ActionPayload({0x611, 0x2103, kPlayB, 0, {}, {}, {}})});
        items.push_back({BW::kItemEvent, BW::EventPayload(kPlayBoth, {0x610, 0x611})});
        ASSERT_EQ(LoadWith(Container(Sequence()), std::move(items)), kAuSuccess);
    }
public:
    // Runs a preparation request (the manager runs it at once without its thread) and returns its callback's result.
    static AuResult Prepare(bool prepare, std::vector<u32> ids)
    {
        // The log of callbacks only grows here, so its present size is the index at which this
        // request's callback will land. With 3 calls logged, the code waits for 4 and reads entry
        // 3. This works for one outstanding request at a time.
        const size_t before = CBankCalls::Instance().Calls().size();
        const AuResult queued = AuQueueEventPreparation(prepare, ids.data(), static_cast<u32>(ids.size()),
                                                        &CBankCalls::Callback, nullptr);
        // A request refused at the queue returns here, before the wait, which counts on a callback
        // being logged.
        if (queued != kAuSuccess)
            return queued;
        return CBankCalls::Instance().WaitFor(before + 1)[before].result;
    }
    AuResult UnloadBank()
    {
        // Pairs the id kBank with the memory of the last entry in m_banks, so it fits only while
        // the fixture's own bank is that last entry. A test that has pushed another bank must not
        // use it.
        const AuResult result = Unload(kBank, m_banks.back().Data());
        Render(2);
        return result;
    }
protected:
    static bool ToneCopied() { return g_auBankManager->Media().HasPreparedCopy(kTone); }
    // Counts media items that have a copy, not preparations: an event prepared twice still gives
    // 1.
    static u32 Copies() { return g_auBankManager->Media().PreparedCount(); }
    static u32 PrepareCount(u32 event)
    {
        // The lookup adds a reference that must be given back, so the count is read first and the
        // event released after. An event that is not loaded gives 0, the same as a loaded one that
        // nobody prepared.
        auto* found = static_cast<CAuEvent*>(g_auObjectIndex->Table(EAuIndexKind::Event).GetAndAddRef(event));
        const u32 count = found ? found->PrepareCount() : 0;
        if (found)
            found->Release();
        return count;
    }

    AuPoolId m_mediaPool = kAuNoPool;
};

// A prepared copy is made once per media item and lives as long as its table entry: while a preparation or a
// loaded bank still holds the media.
TEST_F(EventPreparation, AnEventPreparedTwiceNeedsTwoUnprepares)
{
    EXPECT_EQ(Prepare(true, {kPlayA}), kAuSuccess);
    EXPECT_EQ(Prepare(true, {kPlayA}), kAuSuccess);
    EXPECT_EQ(PrepareCount(kPlayA), 2u);
    EXPECT_EQ(Copies(), 1u);
    // With the bank gone, only the preparations hold the media. Were it still loaded, the copy
    // would outlive the last unprepare and the checks below would fail. The count then goes 2, 1,
    // 0, and the copy goes with the last step.
    ASSERT_EQ(UnloadBank(), kAuSuccess);
    EXPECT_TRUE(ToneCopied()) << "the preparation keeps the media";
    EXPECT_EQ(Prepare(false, {kPlayA}), kAuSuccess);
    EXPECT_TRUE(ToneCopied()) << "one preparation is left";
    EXPECT_EQ(Prepare(false, {kPlayA}), kAuSuccess);
    EXPECT_EQ(Copies(), 0u);
    EXPECT_EQ(g_auBankManager->Media().Count(), 0u);
}

TEST_F(EventPreparation, EventsSharingMediaCopyItOnceAndKeepItUntilTheLastIsUnprepared)
{
    // Three events reach the same tone: two through sounds 60 and 61, the third through the
    // container's children.
    EXPECT_EQ(Prepare(true, {kPlayA, kPlayB, kPlayEvent}), kAuSuccess) << "the container prepares its children";
    EXPECT_EQ(Copies(), 1u);
    ASSERT_EQ(UnloadBank(), kAuSuccess);
    // Two of the three holders let go, and Play_B alone must keep the copy.
    EXPECT_EQ(Prepare(false, {kPlayA, kPlayEvent}), kAuSuccess);
    EXPECT_TRUE(ToneCopied());
    EXPECT_EQ(Prepare(false, {kPlayB}), kAuSuccess);
    EXPECT_EQ(Copies(), 0u);
}

TEST_F(EventPreparation, NestedPlayEventActionsPrepareTheEventsTheyName)
{
    EXPECT_EQ(Prepare(true, {kPlayBoth}), kAuSuccess);
    // The count belongs to the event named in the request. The walk through the nested events
    // still reaches sounds 60 and 61, so their media are held all the same.
    EXPECT_EQ(PrepareCount(kPlayA), 0u) << "the nested events' own counts are not touched";
    ASSERT_EQ(UnloadBank(), kAuSuccess);
    EXPECT_TRUE(ToneCopied());
    EXPECT_EQ(Prepare(false, {kPlayBoth}), kAuSuccess);
    EXPECT_FALSE(ToneCopied());
}

TEST_F(EventPreparation, AnUnknownEventFailsTheRequestAndLeavesNothingPrepared)
{
    // Play_A comes first in the list and is prepared before the unknown id is met, so the failure
    // has to take that step back. The count of 0 and the empty media table after the unload show
    // that it did.
    EXPECT_EQ(Prepare(true, {kPlayA, 0xDEAD}), kAuIdNotFound);
    EXPECT_EQ(PrepareCount(kPlayA), 0u);
    EXPECT_EQ(Prepare(false, {0xDEAD}), kAuIdNotFound);
    ASSERT_EQ(UnloadBank(), kAuSuccess);
    EXPECT_EQ(Copies(), 0u);
    EXPECT_EQ(g_auBankManager->Media().Count(), 0u);
}

TEST_F(EventPreparation, APlayEventCycleFailsThePreparationAndLeavesNothing)
{
    // Two more events that play each other besides sound 60.
    const u32 ping = BW::NameId("Ping");
    const u32 pong = BW::NameId("Pong");
    // The bank's memory is kept in m_banks because it has to outlast this statement while the bank
    // is loaded.
    m_banks.push_back(BW::CBankBuilder()
                          .Header(0x3333)
                          .Hierarchy({{BW::kItemAction, BW::ActionPayload({0x620, 0x0403, 60, 0, {}, {}, BW::PlayPart(0x3333)})},
                                      {BW::kItemAction, BW::ActionPayload({0x621, 0x2103, pong, 0, {}, {}, {}})},
                                      {BW::kItemAction, BW::ActionPayload({0x622, 0x2103, ping, 0, {}, {}, {}})},
                                      {BW::kItemEvent, BW::EventPayload(ping, {0x620, 0x621})},
                                      {BW::kItemEvent, BW::EventPayload(pong, {0x622})}})
                          .Aligned());
    ASSERT_EQ(Load(m_banks.back()), kAuSuccess);
    // The walk goes from Ping to sound 60, on to Pong, and from there back to Ping, where the
    // request fails instead of walking on without end.
    EXPECT_EQ(Prepare(true, {ping}), kAuFail);
    EXPECT_EQ(PrepareCount(ping), 0u);
    EXPECT_EQ(Find<CAuSound>(60)->PreparedCount(), 0u) << "the play walked before the cycle was undone";
}

TEST_F(EventPreparation, UnprepareAllGivesEveryPreparationBack)
{
    EXPECT_EQ(Prepare(true, {kPlayA}), kAuSuccess);
    // Play_A now stands at 2 and Play_B at 1. One request for everything must bring both to 0, not
    // just take one off each.
    EXPECT_EQ(Prepare(true, {kPlayA, kPlayB}), kAuSuccess);
    const size_t before = CBankCalls::Instance().Calls().size();
    ASSERT_EQ(AuQueueUnprepareAllEvents(&CBankCalls::Callback, nullptr), kAuSuccess);
    EXPECT_EQ(CBankCalls::Instance().WaitFor(before + 1)[before].result, kAuSuccess);
    EXPECT_EQ(PrepareCount(kPlayA), 0u);
    EXPECT_EQ(PrepareCount(kPlayB), 0u);
    ASSERT_EQ(UnloadBank(), kAuSuccess);
    EXPECT_EQ(Copies(), 0u);
}

TEST_F(EventPreparation, APreparedEventStillPlays)
{
    EXPECT_EQ(Prepare(true, {kPlayA}), kAuSuccess);
    // PostEvent returns 0 when nothing was posted, so a non-zero id is needed before the render
    // can start sound 60.
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayA, kObjectA), 0u);
    Render();
    EXPECT_EQ(Started(), (std::vector<u32>{60}));
    // Preparations left at the end are given back when the engine terminates (the fixture checks for leftovers).
}

// Preparations on the bank thread while the game posts and the audio side renders.
class EventPreparationOnBankThread : public EventPreparation
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings& platform) override
    {
        // The base call comes first to keep the media pool; without it the preparations would fail
        // for lack of memory.
        EventPreparation::Configure(settings, platform);
        settings.bankThread = 1;
    }
};

TEST_F(EventPreparationOnBankThread, PreparationsRunBesidePlaysAndBalance)
{
    m_voices.SetDefaultLength(2000);
    const u32 events[] = {kPlayA, kPlayB};
    for (int round = 0; round < 40; ++round)
    {
        // Even rounds prepare and odd rounds unprepare, so 40 rounds make 20 of each and the
        // counts must end at 0.
        const bool prepare = round % 2 == 0;
        const size_t before = CBankCalls::Instance().Calls().size();
        ASSERT_EQ(AuQueueEventPreparation(prepare, events, 2, &CBankCalls::Callback, nullptr), kAuSuccess);
        // The second function runs while the first is still false: it posts and renders during the
        // request, which gives the overlap this test is about. The assertion also guards the read
        // of entry "before" below, which exists only once the callback has come.
        ASSERT_TRUE(AuWaitUntil([&] { return CBankCalls::Instance().Calls().size() != before; },
                                [&]
                                {
                                    AU::SoundEngine::PostEvent(kPlayA, kObjectA);
                                    AU::SoundEngine::PostEvent(kPlayBoth, kObjectB);
                                    Render();
                                }))
            << "round " << round;
        EXPECT_EQ(CBankCalls::Instance().Calls()[before].result, kAuSuccess);
    }
    Render(5);
    EXPECT_EQ(PrepareCount(kPlayA), 0u);
    EXPECT_EQ(PrepareCount(kPlayB), 0u);
}

class EventPreparationWithoutPool : public EventPreparation
{
protected:
    // The base Configure then leaves mediaPoolId as it found it.
    bool WithMediaPool() const override { return false; }
};

TEST_F(EventPreparationWithoutPool, CopiesNeedAMediaPool)
{
    // The copy cannot be made, and the whole preparation fails with it: the event's count goes
    // back to 0 instead of staying raised without media.
    EXPECT_EQ(Prepare(true, {kPlayA}), kAuInsufficientMemory);
    EXPECT_EQ(PrepareCount(kPlayA), 0u);
    EXPECT_EQ(Copies(), 0u);
}
// Switch containers under game-sync preparation: only the children of prepared values are prepared.
class SwitchPreparation : public ContainerPlay
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings&) override
    {
        // This class derives from ContainerPlay directly and so does not inherit the pool of
        // EventPreparation. It needs one of its own, since a preparation that copies media fails
        // without it.
        settings.mediaPoolId = AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, kAuPoolMemoryFromAlloc, 0);
        settings.gameSyncPreparation = 1;
    }
    void SetUp() override
    {
        ContainerPlay::SetUp();
        // Grass selects sound 51, stone selects 52 and 53, so the counts show which value had an
        // effect.
        ASSERT_EQ(LoadWith({BW::kItemSwitch,
                            BW::SwitchPayload({.id = kContainer, .group = kGround, .children = {51, 52, 53},
                                               .entries = {{kGrass, {51}}, {kStone, {52, 53}}}})}),
                  kAuSuccess);
    }
    static AuResult Sync(bool prepare, u32 value)
    {
        // Same scheme as EventPreparation::Prepare: the log size before the request is the index
        // of its result. The request carries a list of one value, which stays alive until the
        // callback has been logged.
        const size_t before = CBankCalls::Instance().Calls().size();
        const AuResult queued =
            AuQueueGameSyncPreparation(prepare, 0, kGround, &value, 1, &CBankCalls::Callback, nullptr);
        if (queued != kAuSuccess)
            return queued;
        return CBankCalls::Instance().WaitFor(before + 1)[before].result;
    }
    static std::vector<u32> Prepared()
    {
        // Counts in the order 51, 52, 53. The sounds must be loaded, because the result of Find is
        // used directly.
        std::vector<u32> counts;
        for (u32 id : {51u, 52u, 53u})
            counts.push_back(Find<CAuSound>(id)->PreparedCount());
        return counts;
    }
    static constexpr u32 kGround = 0x60;
    static constexpr u32 kGrass = 0x61;
    static constexpr u32 kStone = 0x62;
};

TEST_F(SwitchPreparation, OnlyTheChildrenOfPreparedValuesArePreparedAndTheyFollowLaterPreparations)
{
    // The value is prepared before the event, so the container finds grass ready and takes sound
    // 51 only.
    EXPECT_EQ(Sync(true, kGrass), kAuSuccess);
    EXPECT_EQ(EventPreparation::Prepare(true, {kPlayEvent}), kAuSuccess);
    EXPECT_EQ(Prepared(), (std::vector<u32>{1, 0, 0}));
    // The event is not asked for again: the container is already prepared and picks up 52 and 53
    // when stone arrives. Giving grass back then drops 51 in the same way.
    EXPECT_EQ(Sync(true, kStone), kAuSuccess);
    EXPECT_EQ(Prepared(), (std::vector<u32>{1, 1, 1}));
    EXPECT_EQ(Sync(false, kGrass), kAuSuccess);
    EXPECT_EQ(Prepared(), (std::vector<u32>{0, 1, 1}));
    // Stone is still prepared at this point, yet its sounds fall to 0, because a child needs both
    // a prepared value and a prepared container.
    EXPECT_EQ(EventPreparation::Prepare(false, {kPlayEvent}), kAuSuccess);
    EXPECT_EQ(Prepared(), (std::vector<u32>{0, 0, 0}));
    EXPECT_EQ(Sync(true, kGrass), kAuSuccess);
    EXPECT_EQ(Prepared(), (std::vector<u32>{0, 0, 0})) << "an unprepared container no longer follows";
}
} // namespace
namespace
{
// Banks prepared by id: bank kPrepared (a sound with media of its own and the event that plays it) is a file of the
// test resolver on a blocking device; the fixture's bank is loaded from memory as usual.
class BankPreparation : public EventPreparation
{
protected:
    // Serves both as the bank id and as the name under which the resolver finds the file.
    static constexpr u32 kPrepared = 0xB0B;
    static constexpr u32 kOwnTone = 0x7701;
    const u32 kPlayC = BW::NameId("Play_C");

    void SetUp() override
    {
        // The engine and the bank in memory come first; the stream device and the resolver build
        // on them.
        EventPreparation::SetUp();
        AuIODeviceSettings settings{};
        AU::StreamMgr::GetDefaultDeviceSettings(&settings);
        // 64 KiB in steps of 4 KiB makes 16 blocks.
        settings.ioMemorySize = 64 * 1024;
        settings.granularity = 4096;
        settings.poolAttributes = kAuPoolMemoryFromAlloc;
        m_device = AU::StreamMgr::CreateDevice(settings, &m_hook);
        // A negative id means that no device was made. It has to be caught before the cast below
        // turns it into a large unsigned number.
        ASSERT_GE(m_device, 0);
        m_resolver.deviceId = static_cast<u32>(m_device);
        AU::StreamMgr::SetFileLocationResolver(&m_resolver);
        BW::CAlignedBank bank =
            BW::CBankBuilder()
                .Header(kPrepared, BW::kBankVersion, 0)
                .Media({{kOwnTone, BW::ToneWave(440.0f, 10)}})
                .Hierarchy({{BW::kItemSound, BW::SoundPayload({.id = 0x90, .sourceId = kOwnTone, .mediaSize = 1004})},
                            {BW::kItemAction, BW::ActionPayload({0x91, 0x0403, 0x90, 0, {}, {}, BW::PlayPart(kPrepared)})},
                            {BW::kItemEvent, BW::EventPayload(kPlayC, {0x91})}})
                .Aligned();
        // The built bank is local to this method, so the resolver is given its own vector of the
        // bytes.
        const u8* bytes = static_cast<const u8*>(bank.Data());
        ASSERT_TRUE(m_resolver.AddFileBytes(kPrepared, std::vector<u8>(bytes, bytes + bank.Size())));
    }
    void TearDown() override
    {
        // The stream manager holds a pointer to a member of this fixture, which must be withdrawn
        // before the fixture is destroyed.
        AU::StreamMgr::SetFileLocationResolver(nullptr);
        EventPreparation::TearDown();
    }
    // With everything false only the bank's structure is loaded; with true its media are copied as
    // well.
    static AuResult PrepareBank(u32 id, bool everything)
    {
        const size_t before = CBankCalls::Instance().Calls().size();
        const AuResult queued = AuQueueBankPreparation(true, id, everything, &CBankCalls::Callback, nullptr);
        return queued != kAuSuccess ? queued : CBankCalls::Instance().WaitFor(before + 1)[before].result;
    }
    // One call gives back one preparation, whether it was made for the structure or for
    // everything.
    static AuResult UnprepareBank(u32 id)
    {
        const size_t before = CBankCalls::Instance().Calls().size();
        const AuResult queued = AuQueueBankPreparation(false, id, false, &CBankCalls::Callback, nullptr);
        return queued != kAuSuccess ? queued : CBankCalls::Instance().WaitFor(before + 1)[before].result;
    }
    static bool EventLoaded(u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->Table(EAuIndexKind::Event).GetAndAddRef(id);
        if (found)
            found->Release();
        // The pointer is only compared with null here, so using it after the release is fine; it
        // must not be followed any more.
        return found != nullptr;
    }

    CTestResolver m_resolver;
    CBlockingHook m_hook;
    i32 m_device = -1;
};

TEST_F(BankPreparation, ABankPreparedByIdHoldsItsStructureAndWithEverythingItsMediaUntilTheLastUnprepare)
{
    // The count runs 1, 2, 1, 0. The event stays loaded through the first unprepare and goes with
    // the second, together with the media copy.
    EXPECT_EQ(PrepareBank(kPrepared, false), kAuSuccess);
    EXPECT_TRUE(EventLoaded(kPlayC));
    EXPECT_FALSE(g_auBankManager->Media().HasPreparedCopy(kOwnTone)) << "the structure only";
    EXPECT_EQ(g_auBankManager->BankPreparations(kPrepared), 1u);
    // Everything: the structure is there already, the media are copied now.
    EXPECT_EQ(PrepareBank(kPrepared, true), kAuSuccess);
    EXPECT_TRUE(g_auBankManager->Media().HasPreparedCopy(kOwnTone));
    EXPECT_EQ(g_auBankManager->BankPreparations(kPrepared), 2u);
    EXPECT_EQ(UnprepareBank(kPrepared), kAuSuccess);
    EXPECT_TRUE(EventLoaded(kPlayC));
    EXPECT_EQ(UnprepareBank(kPrepared), kAuSuccess);
    EXPECT_FALSE(EventLoaded(kPlayC));
    EXPECT_FALSE(g_auBankManager->Media().HasPreparedCopy(kOwnTone));
    EXPECT_EQ(g_auBankManager->BankPreparations(kPrepared), 0u);
    EXPECT_EQ(UnprepareBank(kPrepared), kAuSuccess) << "a bank not prepared: nothing to do";
}

TEST_F(BankPreparation, ABankWithoutAFileOrWithABadOneIsNotPrepared)
{
    EXPECT_EQ(PrepareBank(0xBAD, true), kAuFileNotFound);
    // A file that is not a bank.
    ASSERT_TRUE(m_resolver.AddFileBytes(0xBAE, std::vector<u8>(64, 0x5A)));
    // The file is found and read, but 64 equal bytes do not form a bank. The result differs from
    // that of a missing file, and in both cases no preparation is counted.
    EXPECT_EQ(PrepareBank(0xBAE, false), kAuInvalidFile);
    EXPECT_EQ(g_auBankManager->BankPreparations(0xBAD), 0u);
    EXPECT_EQ(g_auBankManager->BankPreparations(0xBAE), 0u);
}

// Events in memory whose plays name targets of banks that only files hold: Play_D plays sound 0x95 of kTargets (on
// the loaded bank's tone); Play_Empty plays 0x98, which kEmptyTargets lacks; Play_Missing plays 0x99 of kMissing,
// which has no file.
class EventDrivenBankPreparation : public BankPreparation
{
protected:
    static constexpr u32 kTargets = 0xB0C;
    static constexpr u32 kEmptyTargets = 0xB0E;
    static constexpr u32 kMissing = 0xB0F;
    const u32 kPlayD = BW::NameId("Play_D");
    const u32 kPlayEmpty = BW::NameId("Play_Empty");
    const u32 kPlayMissing = BW::NameId("Play_Missing");

    void SetUp() override
    {
        BankPreparation::SetUp();
        AddFileBank(kTargets, {{BW::kItemSound, BW::SoundPayload({.id = 0x95, .sourceId = kTone, .mediaSize = 1000})}});
        // This bank is not empty: it holds sound 0x97, so reading it succeeds and only the search
        // for 0x98 fails.
        AddFileBank(kEmptyTargets,
                    {{BW::kItemSound, BW::SoundPayload({.id = 0x97, .sourceId = kTone, .mediaSize = 1000})}});
        std::vector<BW::SItem> items;
        u32 action = 0x960;
        // Each event gets one action whose play part names the bank to read for the target. No
        // file is added for kMissing, so its event meets the error at the file instead of at the
        // sound.
        for (const auto& [event, target, bank] : {std::tuple{kPlayD, 0x95u, kTargets},
                                                  std::tuple{kPlayEmpty, 0x98u, kEmptyTargets},
                                                  std::tuple{kPlayMissing, 0x99u, kMissing}})
        {
            items.push_back(
                {BW::kItemAction, BW::ActionPayload({action, 0x0403, target, 0, {}, {}, BW::PlayPart(bank)})});
            items.push_back({BW::kItemEvent, BW::EventPayload(event, {action})});
            ++action;
        }
        // From here on the last entry of m_banks is this bank and no longer the fixture's, so
        // UnloadBank does not fit tests of this class.
        m_banks.push_back(BW::CBankBuilder().Header(0xB0D).Hierarchy(items).Aligned());
        ASSERT_EQ(Load(m_banks.back()), kAuSuccess);
    }
    void AddFileBank(u32 id, std::vector<BW::SItem> items)
    {
        const BW::CAlignedBank bank = BW::CBankBuilder().Header(id, BW::kBankVersion, 0).Hierarchy(items).Aligned();
        const u8* bytes = static_cast<const u8*>(bank.Data());
        ASSERT_TRUE(m_resolver.AddFileBytes(id, std::vector<u8>(bytes, bytes + bank.Size())));
    }
    // Sound 0x95 exists only in the file of kTargets, so finding it proves that the bank was read.
    static bool TargetLoaded() { return Find<CAuHierarchyNode>(0x95) != nullptr; }
};

TEST_F(EventDrivenBankPreparation, PreparingAnEventReadsTheBankOfItsTargetAndTheLastUnprepareLetsItGo)
{
    ASSERT_FALSE(TargetLoaded());
    ASSERT_EQ(Prepare(true, {kPlayD}), kAuSuccess);
    EXPECT_TRUE(TargetLoaded()) << "the target's bank was read for its structure";
    EXPECT_TRUE(g_auBankManager->IsBankPrepared(kTargets));
    // BankPreparations counts requests by bank id alone, while IsBankPrepared also sees a bank
    // held through an event.
    EXPECT_EQ(g_auBankManager->BankPreparations(kTargets), 0u) << "not a preparation of the bank by id";
    EXPECT_TRUE(ToneCopied());
    ASSERT_EQ(Prepare(true, {kPlayD}), kAuSuccess);
    // A preparation by id of the same bank adds to the event's and outlives it.
    ASSERT_EQ(PrepareBank(kTargets, false), kAuSuccess);
    EXPECT_EQ(g_auBankManager->BankPreparations(kTargets), 1u);
    // At this point the event holds the bank through two preparations and the request by id
    // through one. After both event preparations are returned, the one by id must be enough to
    // keep sound 0x95.
    ASSERT_EQ(Prepare(false, {kPlayD}), kAuSuccess);
    ASSERT_EQ(Prepare(false, {kPlayD}), kAuSuccess);
    EXPECT_EQ(PrepareCount(kPlayD), 0u);
    EXPECT_TRUE(TargetLoaded()) << "the bank's own preparation still holds it";
    ASSERT_EQ(UnprepareBank(kTargets), kAuSuccess);
    EXPECT_FALSE(TargetLoaded());
    EXPECT_FALSE(g_auBankManager->IsBankPrepared(kTargets));
    // Prepared again from nothing: the file is read again.
    ASSERT_EQ(Prepare(true, {kPlayD}), kAuSuccess);
    EXPECT_TRUE(TargetLoaded());
    ASSERT_EQ(Prepare(false, {kPlayD}), kAuSuccess);
    EXPECT_FALSE(TargetLoaded());
    // One left prepared: the engine's termination gives the bank back with the event (the leak check sees it).
    ASSERT_EQ(Prepare(true, {kPlayD}), kAuSuccess);
}

TEST_F(EventDrivenBankPreparation, ATargetItsBankLacksOrABankWithoutAFileFailsAndKeepsNothing)
{
    struct SCase
    {
        u32 event;
        u32 bank;
        AuResult result;
    };
    // In the first case the bank is read and lacks the sound; in the second there is no file to
    // read. The result code tells the two apart.
    for (const SCase& c : {SCase{kPlayEmpty, kEmptyTargets, kAuFail}, SCase{kPlayMissing, kMissing, kAuFileNotFound}})
    {
        // Play_D first, so that the failure also undoes what the request did before it.
        EXPECT_EQ(Prepare(true, {kPlayD, c.event}), c.result) << std::hex << c.bank;
        EXPECT_EQ(PrepareCount(kPlayD), 0u);
        EXPECT_EQ(PrepareCount(c.event), 0u);
        // Even a bank that was read successfully must be let go after the failure, as must
        // kTargets, which Play_D had brought in.
        EXPECT_FALSE(g_auBankManager->IsBankPrepared(c.bank));
        EXPECT_FALSE(g_auBankManager->IsBankPrepared(kTargets));
        EXPECT_FALSE(TargetLoaded());
    }
}

TEST_F(BankPreparation, ClearingBanksKeepsTheBanksHeldOnlyByPreparations)
{
    // Sets up one bank of each kind: the fixture's, loaded from memory, and kPrepared, held by a
    // preparation.
    ASSERT_EQ(PrepareBank(kPrepared, true), kAuSuccess);
    ASSERT_TRUE(EventLoaded(kPlayA));
    const size_t before = CBankCalls::Instance().Calls().size();
    ASSERT_EQ(AuQueueClearBanks(&CBankCalls::Callback, nullptr), kAuSuccess);
    EXPECT_EQ(CBankCalls::Instance().WaitFor(before + 1)[before].result, kAuSuccess);
    Render(2);
    EXPECT_FALSE(EventLoaded(kPlayA)) << "the loaded bank went";
    EXPECT_TRUE(EventLoaded(kPlayC)) << "the prepared one stays";
    EXPECT_TRUE(g_auBankManager->Media().HasPreparedCopy(kOwnTone));
    // Dropped only after the clear request has finished and two frames were rendered, since a
    // loaded bank may refer to this memory until then.
    m_banks.clear();
}
} // namespace
} // namespace NZyrEngine::ContainerTest
