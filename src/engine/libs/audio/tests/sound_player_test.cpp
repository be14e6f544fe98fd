/*
 * Exercises the player and its pooled emitters, sounds, listeners and locators over the stub
 * back-end. The usual path is to take an object from the player, start a sound, let the emitter's
 * Tick end it and let the player's Update return finished objects to their pools. Nothing advances
 * by itself, so each test makes those calls by hand and checks the state between them. The later
 * tests take sounds from several threads at once and run the audio nodes through the scene's
 * tables.
 */
#include "audio_test_support.h"

#include "audio/sound_constants.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
using SoundPlayerTest = CAudioTest;

TEST_F(SoundPlayerTest, StubBackEndMakesTheStubClasses)
{
    EXPECT_TRUE(m_player->IsKindOf(CStubSoundPlayer::kTypeSymbol, CStubSoundPlayer::kTypeSymbol));
    // The generic class is asked for and the stub's class comes back, which shows that the
    // override is in effect.
    CPresence* sound = m_registry.Create(CPresenceTagged::kTypeSymbol, CSound::kTypeSymbol);
    ASSERT_NE(sound, nullptr);
    EXPECT_TRUE(sound->IsKindOf(CPresenceTagged::kTypeSymbol, CStubSound::kTypeSymbol));
    DestroyPresence(sound);
    CPresence* listener = m_registry.Create(CNode3D::kTypeSymbol, CSoundListener::kTypeSymbol);
    ASSERT_NE(listener, nullptr);
    // The stub brings no listener of its own, so the generic class itself is made.
    EXPECT_EQ(listener->GetClass(), CSoundListener::kTypeSymbol);
    DestroyPresence(listener);
    // The pools hold the most derived classes registered.
    EXPECT_TRUE(m_player->SoundPool().Entries()[0].object->IsKindOf(CPresenceTagged::kTypeSymbol,
                                                                     CStubSound::kTypeSymbol));
    EXPECT_EQ(m_player->EmitterPool().Entries().Count(), CSoundPlayer::kEmitterPoolSize);
    // The fixture's override lies over the stub's emitter, so the pool holds the recording class
    // and not just the stub's.
    EXPECT_EQ(m_player->EmitterPool().Entries()[0].object->GetClass(), CRecordingEmitter::kTypeSymbol);
}

// Works without the fixture, on a registry of its own, so that no other installer can keep a class
// registered.
TEST(SoundBackEnd, UninstallLeavesNoSoundClass)
{
    CFactoryRegistry registry;
    SetFactoryRegistry(&registry);
    InstallStubBackEnd();
    UninstallStubBackEnd();
    EXPECT_EQ(registry.Create(CPresenceTagged::kTypeSymbol, CSound::kTypeSymbol), nullptr);
    EXPECT_EQ(registry.Create(CSoundPlayer::kTypeSymbol, CSoundPlayer::kTypeSymbol), nullptr);
    // The registry is a local object, so the global pointer must be cleared before it goes out of
    // scope.
    SetFactoryRegistry(nullptr);
}

TEST(SoundConstants, NamesHashToTheirIds)
{
    // Pins the constants to exact 32-bit values, so a change in how they are made shows up here.
    EXPECT_EQ(kSoundMasterVolume, 0xADED51D5u);
    EXPECT_EQ(kSoundMusicVolume, 0x959FAD93u);
    EXPECT_EQ(kSoundMasterPause, 0x0468C858u);
}

TEST_F(SoundPlayerTest, AFullEmitterPoolGivesUpTheFirstAmbientEmitter)
{
    ASSERT_EQ(m_player->CreateAmbientEmitters(), kOk);
    SEmitterEntry* firstAmbient = m_player->AmbientEmitters()[0];
    // The ambient emitters already hold their share, so starting at their count takes exactly the
    // entries that are left.
    for (u64 i = CSoundPlayer::kAmbientEmitterCount; i < CSoundPlayer::kEmitterPoolSize; ++i)
        ASSERT_NE(m_player->AcquireEmitter(), nullptr);
    EXPECT_EQ(m_player->EmitterPool().FreeHead(), nullptr);
    CSoundEmitter* ambient = firstAmbient->object;
    // A sound on the emitter makes its deactivation visible later: the list must be empty again.
    ambient->CreateSound(7, 0);
    // The tail of the active list is the entry held longest, and that is the one a full pool gives
    // up.
    EXPECT_EQ(m_player->EmitterPool().ActiveTail(), firstAmbient);

    SEmitterEntry* entry = m_player->AcquireEmitter();
    EXPECT_EQ(entry, firstAmbient);
    EXPECT_TRUE(ambient->Sounds().IsEmpty()) << "the emitter was deactivated before it was handed on";
    // The entry is reused, so the number of active emitters stays the same; the emitter moves to
    // the end of the list as the latest one taken.
    EXPECT_EQ(m_player->ActiveEmitters().Count(), CSoundPlayer::kEmitterPoolSize);
    EXPECT_EQ(m_player->ActiveEmitters().Last(), ambient);
}

TEST_F(SoundPlayerTest, ReleaseAllPutsTheActiveEntriesFirstMostRecentFirst)
{
    auto& pool = m_player->EmitterPool();
    SEmitterEntry* a = m_player->AcquireEmitter();
    SEmitterEntry* b = m_player->AcquireEmitter();
    SEmitterEntry* c = m_player->AcquireEmitter();
    SEmitterEntry* firstFree = pool.FreeHead();
    m_player->ReleaseAllEmitters();
    std::vector<SEmitterEntry*> order;
    // Four steps are enough: the three released entries and the one that headed the free list
    // before.
    for (SEmitterEntry* e = pool.FreeHead(); e != nullptr && order.size() < 4; e = e->next)
        order.push_back(e);
    // The active list has its latest entry at the head and is put in front of the free list as a
    // whole, hence c, b, a and then the old head.
    EXPECT_EQ(order, (std::vector<SEmitterEntry*>{c, b, a, firstFree}));
    EXPECT_EQ(pool.ActiveHead(), nullptr);
    EXPECT_EQ(a->inUse + b->inUse + c->inUse, 0u);
    EXPECT_TRUE(m_player->ActiveEmitters().IsEmpty());
}

TEST_F(SoundPlayerTest, InitFlagsChooseThePanning)
{
    struct SCase
    {
        u32 before;
        u32 flags;
        u32 speakers;
    };
    // Bit 0x8 turns the flag off and bit 0x4 turns it on. With both set, as in 0xC, 0x4 wins; with
    // neither, as in 0 and 0x3, the earlier value stays.
    const SCase cases[] = {{1, 0x8, 0}, {0, 0xC, 1}, {0, 0x4, 1}, {1, 0, 1}, {0, 0x3, 0}};
    for (const SCase& c : cases)
    {
        // Brings the flag to the case's starting value: Init with 0x8 leaves 0, and the reset
        // leaves 1.
        if (c.before == 0)
            EXPECT_EQ(m_player->Init(SSoundPlayerSettings{0x8}), kOk);
        else
            m_player->ResetAudioSettings();
        EXPECT_EQ(m_player->Init(SSoundPlayerSettings{c.flags}), kOk);
        EXPECT_EQ(m_player->GetSpeakerFlag(), c.speakers) << "flags " << c.flags;
    }
}

TEST_F(SoundPlayerTest, NeutralDefaults)
{
    m_player->SetMasterVolume(0.5f);
    // The stub ignores the volume it was given and reads 1.0.
    EXPECT_EQ(m_player->GetMasterVolume(), 1.0f);
    EXPECT_EQ(m_player->GetVolumeScale(), 1.0f);
    // Starts with values other than the expected ones, so the call must have written both fields:
    // no slot (all bits set) and serial 0.
    SParameterWatch watch{3, 3};
    m_player->WatchParameter(&watch, 1, 2);
    EXPECT_EQ(watch.slot, ~0u);
    EXPECT_EQ(watch.serial, 0u);
    m_player->Pause(kSoundMasterPause);
    EXPECT_EQ(m_player->GetStateWord() & CSoundPlayer::kStatePaused, CSoundPlayer::kStatePaused);
    m_player->Resume(kSoundMasterResume);
    // The whole word is compared, so no other state bit may be left behind after the resume.
    EXPECT_EQ(m_player->GetStateWord(), 0u);
}

TEST_F(SoundPlayerTest, PlayAtNeedsAParent)
{
    CSoundEmitter* out = nullptr;
    // Without a parent nothing is started, and no emitter may stay behind in the active list.
    EXPECT_EQ(m_player->PlayAt(5, SSoundPlacement{}, nullptr, &out, 1), nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(m_player->ActiveEmitters().IsEmpty());
}

TEST_F(SoundPlayerTest, PlayAtPlaysOnAnAutoDetachingEmitterThatComesBack)
{
    CNode3D* parent = NewPresence<CNode3D>();
    CSoundEmitter* emitter = nullptr;
    SSoundPlacement placement;
    placement.position = {1.0f, 2.0f, 3.0f};
    SSoundEntry* sound = m_player->PlayAt(5, placement, parent, &emitter, 1);
    ASSERT_NE(sound, nullptr);
    ASSERT_NE(emitter, nullptr);
    EXPECT_EQ(sound->object->GetState(), CSound::kStatePlaying);
    EXPECT_EQ(emitter->GetParent(), parent);

    // The tick stops the sound. With no sound left the emitter detaches from its parent and marks
    // itself finished, but it keeps its pool entry.
    emitter->Tick(0.016f);
    EXPECT_EQ(sound->object->GetState(), CSound::kStateStopped);
    EXPECT_EQ(emitter->GetParent(), nullptr);
    EXPECT_NE(emitter->GetSoundFlags() & CSoundObject::kSoundFinished, 0u);
    EXPECT_EQ(emitter->GetPoolEntry()->inUse, 1u);
    // Only the player's Update hands the entries back, the emitter's and its sound's.
    EXPECT_EQ(m_player->Update(0.016f), kOk);
    EXPECT_EQ(emitter->GetPoolEntry()->inUse, 0u);
    EXPECT_EQ(sound->inUse, 0u);
    DestroyPresence(parent);

    // Event 0 makes no sound; the emitter is reclaimed by a later update all the same.
    CNode3D* other = NewPresence<CNode3D>();
    EXPECT_EQ(m_player->PlayAt(0, placement, other, &emitter, 1), nullptr);
    emitter->Tick(0.016f);
    EXPECT_EQ(m_player->Update(0.016f), kOk);
    EXPECT_EQ(emitter->GetPoolEntry()->inUse, 0u);
    DestroyPresence(other);
}

// The end callback is a plain function with a number as context, so the calls are collected in a
// global; a test clears it before use.
std::vector<u64> g_ended;
void NoteEnd(CSound*, u64 context)
{
    g_ended.push_back(context);
}

TEST_F(SoundPlayerTest, StubSoundEndsAtTheNextTickOnce)
{
    CRecordingEmitter* emitter = TakeEmitter();
    SSoundEntry* entry = emitter->CreateSound(11, 0);
    ASSERT_NE(entry, nullptr);
    CSound* sound = entry->object;
    EXPECT_EQ(sound->Start(0.0f, 0, 0, 0), 1);
    EXPECT_EQ(sound->GetState(), CSound::kStatePlaying);
    g_ended.clear();
    sound->AddEndCallback({&NoteEnd, 1});
    sound->AddEndCallback({&NoteEnd, 2});
    emitter->Tick(0.016f);
    EXPECT_EQ(sound->GetState(), CSound::kStateStopped);
    // Callbacks run last added first, so contexts 1 and 2 arrive as 2, 1.
    EXPECT_EQ(g_ended, (std::vector<u64>{2, 1}));
    // The sound is already stopped, so a second tick must not run the callbacks again.
    emitter->Tick(0.016f);
    EXPECT_EQ(g_ended.size(), 2u);
    // Not auto-released: the stopped sound stays listed.
    EXPECT_EQ(emitter->Sounds().Count(), 1u);
}

TEST_F(SoundPlayerTest, AutoReleasedSoundsLeaveOnlyOnceStartedAndStopped)
{
    CRecordingEmitter* emitter = TakeEmitter();
    SSoundEntry* started = emitter->CreateSound(1, 1);
    // Auto-released too, but never started; it must not be mistaken for a sound that has finished.
    SSoundEntry* idle = emitter->CreateSound(2, 1);
    started->object->Start(0.0f, 0, 0, 0);
    // Neither sound may leave yet: one is still playing and the other has not been started.
    emitter->UpdateSounds();
    ASSERT_EQ(emitter->Sounds().Count(), 2u) << "a playing sound stays";
    // The stub ends the playing sound, and the same tick's sound update gives it back.
    emitter->Tick(0.016f);
    ASSERT_EQ(emitter->Sounds().Count(), 1u);
    EXPECT_EQ(emitter->Sounds()[0], idle);
    EXPECT_EQ(started->inUse, 0u);
}

TEST_F(SoundPlayerTest, EmitterBookkeeping)
{
    CRecordingEmitter* emitter = TakeEmitter();
    // Six positions are offered and five are kept; the one with x = 5 is dropped, so the last
    // entry has x = 4.
    for (int i = 0; i < 6; ++i)
        emitter->AddPosition(CVector3{static_cast<f32>(i), 0.0f, 0.0f});
    ASSERT_EQ(emitter->ExtraPositions().Count(), 5u);
    EXPECT_EQ(emitter->ExtraPositions()[4].x, 4.0f);
    emitter->SetMultiPosition(1);
    // Leaving the structure also drops the extra positions and turns multi-position off.
    emitter->LeaveStructure(1);
    EXPECT_TRUE(emitter->ExtraPositions().IsEmpty());
    EXPECT_EQ(emitter->GetMultiPosition(), 0);

    emitter->Setup("Named", 0, 1);
    const CSymbol64 name = emitter->GetNameSymbol();
    EXPECT_EQ(name, ZYR_SYM("Named"));
    // A null name means no change, so the symbol from the earlier call stays.
    emitter->Setup(nullptr, 0, 1);
    EXPECT_EQ(emitter->GetNameSymbol(), name);

    SSoundEntry* first = emitter->CreateSound(9, 0);
    SSoundEntry* second = emitter->CreateSound(9, 0);
    first->object->Start(0.0f, 0, 0, 0);
    second->object->Start(0.0f, 0, 0, 0);
    // Two sounds play the same event, and one call stops only the first of them.
    EXPECT_TRUE(emitter->StopEvent(9, 0.0f));
    EXPECT_EQ(first->object->GetState(), CSound::kStateStopped);
    EXPECT_EQ(second->object->GetState(), CSound::kStatePlaying);
    // No sound of event 10 exists, so there is nothing to stop and the result is false.
    EXPECT_FALSE(emitter->StopEvent(10, 0.0f));
    EXPECT_EQ(emitter->CreateSound(0, 1), nullptr);
}

TEST_F(SoundPlayerTest, FinishedEmitterMidListIsReleasedAndTheNextIsStillExamined)
{
    CRecordingEmitter* a = TakeEmitter();
    CRecordingEmitter* b = TakeEmitter();
    CRecordingEmitter* c = TakeEmitter();
    // The two finished emitters are neighbours: releasing b moves c into its place, so a loop that
    // stepped on at once would miss c.
    b->SetSoundFlags(CSoundObject::kSoundFinished);
    c->SetSoundFlags(CSoundObject::kSoundFinished);
    m_player->ReleaseFinishedObjects();
    ASSERT_EQ(m_player->ActiveEmitters().Count(), 1u);
    EXPECT_EQ(m_player->ActiveEmitters()[0], a);
    EXPECT_EQ(b->GetPoolEntry()->inUse, 0u);
    EXPECT_EQ(c->GetPoolEntry()->inUse, 0u);
}

TEST_F(SoundPlayerTest, ListenersAndLocators)
{
    SListenerEntry* entry = m_player->AcquireListener();
    ASSERT_NE(entry, nullptr);
    CSoundListener* listener = entry->object;
    // The flag keeps a parent node from destroying a pooled listener along with itself.
    EXPECT_NE(listener->GetFlags() & CNode::kFlagNotOwned, 0u);
    listener->SetSoundFlags(CSoundObject::kSoundUseOverride);
    listener->SetOverridePosition(CVector3{1.0f, 2.0f, 3.0f});
    // The override is returned at once, while the stored copy stays at its old value until
    // UpdateListener runs.
    EXPECT_EQ(listener->GetPosition()->y, 2.0f);
    EXPECT_EQ(listener->GetPositionCopy().y, 0.0f);
    listener->UpdateListener(0.016f);
    EXPECT_EQ(listener->GetPositionCopy().z, 3.0f);
    listener->Activate();
    // Activate leaves a listener's override flag alone; the locator below loses all its flags in
    // the same call.
    EXPECT_NE(listener->GetSoundFlags() & CSoundObject::kSoundUseOverride, 0u);

    SLocatorEntry* locatorEntry = m_player->AcquireLocator();
    ASSERT_NE(locatorEntry, nullptr);
    EXPECT_EQ(locatorEntry->object->GetNameSymbol(), ZYR_SYM("ListenerLocator"));
    locatorEntry->object->SetSoundFlags(CSoundObject::kSoundUseOverride);
    locatorEntry->object->Activate();
    EXPECT_EQ(locatorEntry->object->GetSoundFlags(), 0u);

    listener->SetSoundFlags(CSoundObject::kSoundFinished);
    EXPECT_EQ(m_player->Update(0.016f), kOk);
    EXPECT_EQ(entry->inUse, 0u);
    EXPECT_TRUE(m_player->ActiveListeners().IsEmpty());
    // The locator was not marked finished, so the update that returned the listener leaves it
    // active.
    EXPECT_EQ(m_player->ActiveLocators().Count(), 1u);
}

// Threads that keep taking emitters from a full pool each make the owner of the longest-held entry give it up;
// an entry freed by one thread and taken by another before the first takes the lock again must not be taken twice
// or unlinked from an empty free list.
TEST_F(SoundPlayerTest, ConcurrentTakesFromAFullPoolKeepThePoolWhole)
{
    for (u64 i = 0; i < CSoundPlayer::kEmitterPoolSize; ++i)
        ASSERT_NE(m_player->AcquireEmitter(), nullptr);
    // Shared by all the threads, so it has to be atomic.
    std::atomic<int> nulls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        // Each thread takes 300 sounds and gives none back, 1200 takes in all, so once the free
        // list is empty a take has to reuse an entry in use.
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i)
            {
                if (m_player->AcquireSound() == nullptr)
                    nulls.fetch_add(1);
            }
        });
    }
    // The lists are walked below without a lock, so every thread must have ended first.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nulls.load(), 0);
    u64 active = 0;
    for (SSoundEntry* e = m_player->SoundPool().ActiveHead(); e != nullptr; e = e->next)
        ++active;
    u64 free = 0;
    for (SSoundEntry* e = m_player->SoundPool().FreeHead(); e != nullptr; e = e->next)
        ++free;
    // A lost entry would make this count too small, and one linked twice would make it too large.
    EXPECT_EQ(active, CSoundPlayer::kSoundPoolSize);
    EXPECT_EQ(free, 0u);
}
} // namespace

namespace
{
// Audio nodes under an enabled parent take their slots in the scene's audio tables, and the scene's phases run
// them: the emitter ticks after the simulation (the stub ends its playing sound), the listener follows its node.
TEST_F(SoundPlayerTest, AudioNodesRunAsSceneNodes)
{
    CNode3D* parent = NewPresence<CNode3D>();
    // The audio nodes get no offset of their own, so the 5 on y can only reach them through the
    // parent.
    parent->SetPosition(CVector3{0, 5, 0});
    CRecordingEmitter* emitter = TakeEmitter();
    // Taking an enabled parent is what registers the emitter with the scene; the slot's kind tells
    // which table it went into.
    emitter->SetParent(parent);
    ASSERT_TRUE(emitter->IsRegistered());
    EXPECT_EQ(emitter->GetSceneSlot().kind, static_cast<u32>(kSceneKindSoundEmitter));
    SSoundEntry* sound = emitter->CreateSound(3, 0);
    sound->object->Start(0.0f, 0, 0, 0);

    CSoundListener* listener = m_player->AcquireListener()->object;
    listener->SetParent(parent);
    EXPECT_EQ(listener->GetSceneSlot().kind, static_cast<u32>(kSceneKindSoundListener));
    CSoundListenerLocator* locator = m_player->AcquireLocator()->object;
    locator->SetParent(parent);
    EXPECT_EQ(locator->GetSceneSlot().kind, static_cast<u32>(kSceneKindListenerLocator));

    // One call of the phase replaces the manual Tick and listener update of the other tests.
    m_container.GetNodeTables()->SimulationAfter(0.016f);
    EXPECT_EQ(sound->object->GetState(), CSound::kStateStopped);
    EXPECT_EQ(listener->GetPositionCopy().y, 5.0f);
    EXPECT_EQ(locator->GetPositionCopy().y, 5.0f);

    // Destroying the parent only detaches the pooled nodes, which are not owned by it.
    DestroyPresence(parent);
    // The pooled nodes must survive their parent: they lose the parent and their scene slot, and
    // the player still holds them.
    EXPECT_EQ(emitter->GetParent(), nullptr);
    EXPECT_FALSE(emitter->IsRegistered());
    EXPECT_EQ(listener->GetParent(), nullptr);
}
} // namespace
