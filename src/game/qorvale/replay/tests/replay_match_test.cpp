// A match over loopback recorded by the client's recorder hook: the server runs its rounds with the client's peer,
// a second human peer and a bot; every rendered frame in play is offered to the recorder; the saved replay is then
// opened by path in a viewer and stepped frame by frame, and every recorded body shows as it was captured.
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "game/qorvale/frame_stats.h"
#include "game/qorvale/replay/replay_client_link.h"
#include "game/qorvale/replay/replay_particles.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "physics/ph_body.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace NZyrQorTest
{
namespace
{
constexpr const char* kLoadout = R"({"form": "brawler", "resource": {"scene": "brawler_scene"}})";

// A slot's alliance is its own number: for "slotalliances[1]" atoi reads from after the bracket,
// stops at "]" and gives 1, so the players land in different alliances. Round count and length
// read as 0, the first number of the single entries Build writes for them.
i64 MatchGameData(CQorServer*, const char* path, i64 def)
{
    if (const char* index = std::strstr(path, "slotalliances["); index != nullptr)
        return std::atoi(index + std::strlen("slotalliances["));
    if (std::strstr(path, "roundcountidx") != nullptr || std::strstr(path, "roundlengthidx") != nullptr)
        return 0;
    return def;
}

// A body as it was captured: its pose, particles and the cell size its record got.
struct SCapturedBody
{
    // The body's own index, by which PlayBack finds it again in the viewer.
    u64 index;
    bool particles;
    CVector3 centre;
    std::vector<CVector3> positions;
    // Stays 0 for bodies without particles; for the others it sets how far a replayed particle may
    // be from the captured one.
    f32 cell;
};

// The shapes of the recorded bodies, taken from the client while it recorded.
class CCapturedShapes : public IQorViewerShapes
{
public:
    // The viewer needs the undeformed shape to rebuild particles from a record. A pair of archive
    // and body index that was not met while recording gives false and leaves reference as it was.
    bool GetBodyShape(u64 archive, u64 index, std::vector<CVector3>* reference) override
    {
        auto found = shapes.find({archive, index});
        if (found == shapes.end())
            return false;
        *reference = found->second;
        return true;
    }
    std::map<std::pair<u64, u64>, std::vector<CVector3>> shapes;
};

class CReplayMatchTest : public CServerTest
{
protected:
    void Build(u32 rounds)
    {
        std::string config = kTestCommonConfig;
        // Inserted just behind the opening brace of the test configuration, so the text must end
        // in a comma for the members that follow. The short waits keep a match within the frame
        // limit in Play.
        config.insert(1, "\"match_length\": [[0, " + std::to_string(rounds) +
                             "]], \"round_length\": [[0, 1]], \"first_preround_time\": 0.5, \"preround_time\": 0.5,"
                             " \"postround_time\": 0.1, \"awards\": {\"calculation_time\": 0.1, \"idle_time\": 0.1},");
        WriteJson(m_json, "common_config.json", config);
        WriteJson(m_json, "client_config.json", R"({"hud": {"update_lag": 500}})");
        MakeServer(false);
        GetServerHooks().gameDataInt = &MatchGameData;
        GetServerHooks().hasGameData = [](CQorServer*) { return true; };
        // The pointer is global and outlives the fixture, so TearDown sets it back to null before
        // data goes away.
        SetQorGameData(&data);
        u64 ids[2] = {};
        peers[0] = AddPeer("guest", 0, &ids[0]);
        peers[1] = AddPeer("other", 1, &ids[1]);
        for (u32 slot = 0; slot < 2; ++slot)
        {
            lobby.entrants[slot].ints["guest"] = 1;
            server->AddPlayer(slot, slot, ids[slot], false);
            server->match.lobbySlots[slot].words[0] = 2;
        }
        SQorClientSetup setup;
        // The client shares the first test peer's connection, so what the server sends to that
        // peer also drives the client under test.
        setup.broadcaster = peers[0]->Broadcaster();
        setup.serverPeer = peers[0]->serverPeer;
        setup.userDevices = {&device};
        client = std::make_unique<CQorClient>(setup);
        // Each object holds a pointer to the ones made before it: the source reads the client, the
        // recorder reads the source, and the link joins client and recorder. TearDown therefore
        // frees them in reverse.
        source = std::make_unique<CQorClientReplaySource>(client.get());
        recorder = std::make_unique<CQorRecorder>(source.get());
        link = std::make_unique<CQorClientRecorderLink>(client.get(), recorder.get());
        client->recorder = link.get();
        recorder->BeginRecording();
    }
    void TearDown() override
    {
        // The client must drop its hook before the link is freed, or it would keep a dangling
        // pointer.
        client->recorder = nullptr;
        link.reset();
        recorder.reset();
        source.reset();
        client.reset();
        SetQorGameData(nullptr);
        std::remove(path.c_str());
        CServerTest::TearDown();
    }
    // One frame of both programs, then the render step's offer to the recorder; a captured frame's bodies are kept.
    void Step()
    {
        Frame();
        // Deferred events are drained before the client's own stages run, so these work on the
        // state after this frame's messages. The stages below keep their order from early
        // processing to the final sync, and the capture comes after all of them.
        while (client->PerformNextDeferredEvent())
        {
        }
        client->ProcessEarly(kStep);
        client->Process(kStep);
        client->AdvancePhysics(kStep);
        client->PostClientPlayers(kStep);
        client->PostSync();
        for (u32 i = 0; i < 2; ++i)
        {
            // Counts the pre-round messages a peer has received so far. A count above the last one
            // answered means a new round is waiting, so each round is answered once and not again
            // on every frame.
            const u64 preRounds = peers[i]->Of("SQorPreRound").size();
            if (preRounds > answered[i])
            {
                answered[i] = preRounds;
                // Only the second peer has to report ready by hand here; both peers send their
                // loadout.
                if (i == 1)
                    peers[i]->SendClientReady();
                // The byte is 0xA0 for peer 0 and 0xA1 for peer 1.
                peers[i]->SendPreRoundClient(static_cast<u8>(i | 0x80 | (2 << 4)), kLoadout);
            }
        }
        // The awards state makes the client forget its match ids: keep the first local player's id of the match.
        if (matchPlayerId == ~0ull)
            matchPlayerId = client->playerIds[0];
        // The match's assets are not on this machine: the players get a falling cube each once they exist.
        for (u64 slot = 0; slot < 2; ++slot)
            if (SQorEntity* player = client->FindEntity(client->playerIds[slot]))
                if (player->bodySet == nullptr && std::strcmp(player->name, "") != 0)
                {
                    // The cubes start 5 units up and 3 apart (x = 0 and x = 3), so they fall
                    // without touching each other. The check for a missing body set gives an
                    // entity its cube once; a new entity in a later round gets its own.
                    const SPhItemHandle body = cubes.Make(client->GetZone(), {3.0f * slot, 5.0f, 0.0f}, true);
                    player->bodySet = NewFromCurrent<SQorBodySet>();
                    player->bodySet->bodies.Add(body);
                    player->bodySet->rootBody = body;
                }
        // Taken before the capture, which clears the teleport marks.
        std::map<u64, std::vector<SCapturedBody>> frame;
        Collect(&frame);
        // Count and clip are read before the offer. The frame is kept only if the count then
        // rises, because the recorder may refuse a frame; captured[clip] thus has one entry for
        // each recorded frame, in the same order, as PlayBack expects.
        const u64 before = recorder->GetSubmittedFrames();
        const i64 clip = recorder->GetClipIndex();
        client->CaptureRecorderFrame(SQorFrameStatsSample{});
        if (recorder->GetSubmittedFrames() > before)
            captured[clip].push_back(std::move(frame));
    }
    // Asks the replay source for its snapshots, so the test sees the same entities and bodies as
    // the recorder. Entities the source turns down are left out of the frame.
    void Collect(std::map<u64, std::vector<SCapturedBody>>* frame)
    {
        client->GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) {
            SQorReplayEntitySnapshot snapshot;
            std::vector<SQorReplayBodyView> bodies;
            if (!source->Snapshot(&entity, &snapshot, &bodies))
                return;
            // Made before the bodies are looked at, so an entity with only fixed bodies keeps an
            // empty list and PlayBack still checks that the viewer has it.
            std::vector<SCapturedBody>& list = (*frame)[entity.id];
            for (const SQorReplayBodyView& body : bodies)
            {
                if (body.kind == EQorReplayBodyKind::kFixed)
                    continue;
                SCapturedBody held = {body.index, body.kind == EQorReplayBodyKind::kParticles, body.centre, {}, 0.0f};
                if (held.particles)
                {
                    // Copied, because the view points to live memory that the next physics step
                    // changes.
                    held.positions.assign(body.positions, body.positions + body.particleCount);
                    // The record is written a second time into a scratch buffer just to learn its
                    // cell size, which depends on this frame's particles. Units are 8 bytes each.
                    std::vector<u8> record(8 * GetParticleRecordUnits(body.particleCount));
                    WriteParticleRecord(record.data(), {body.scale, body.centre, body.orientation}, body.positions,
                                        body.reference, body.particleCount);
                    // The cell size is the float at bytes 4-7 of the record; memcpy reads it
                    // without relying on the buffer's alignment.
                    std::memcpy(&held.cell, record.data() + 4, 4);
                    // emplace keeps the first shape stored for a key, so later captures of the
                    // same body change nothing.
                    shapes.shapes.emplace(std::make_pair(snapshot.archive, body.index),
                                          std::vector<CVector3>(body.reference, body.reference + body.particleCount));
                }
                list.push_back(std::move(held));
            }
        });
    }

    // Steps the saved replay's clips frame by frame and compares every recorded body; the bodies compared.
    u64 PlayBack()
    {
        CQorViewer viewer(path.c_str(), 0, 0.0f, std::numeric_limits<f32>::infinity(), 1.0f, &shapes);
        // With playing off, the time moves only through SetTime, so every comparison knows which
        // frame it is looking at.
        viewer.viewerFlags &= ~CQorViewer::kPlaying;
        // Loading goes on over several updates. The limit of 2000 turns a replay that never
        // becomes ready into a failed check instead of an endless loop.
        for (u32 i = 0; i < 2000 && !(viewer.IsReady() && viewer.currentClip == 0); ++i)
            viewer.Update(kStep);
        EXPECT_TRUE(viewer.IsReady());
        u64 compared = 0;
        for (i64 clip = 0; clip < static_cast<i64>(captured.size()); ++clip)
        {
            if (clip != viewer.currentClip)
            {
                // Changing the clip is only a request: the viewer must be updated until
                // currentClip follows before its frame list is read.
                viewer.requestedClip = clip;
                for (u32 i = 0; i < 2000 && !(viewer.IsReady() && viewer.currentClip == clip); ++i)
                    viewer.Update(kStep);
            }
            const std::vector<u64>& frames = viewer.GetClipFrames();
            EXPECT_EQ(frames.size(), captured[clip].size()) << clip;
            viewer.viewerFlags |= CQorViewer::kRawFrames;
            // The last frame of a clip is not stepped to: with 100 frames k runs from 0 to 98. The
            // second condition guards the captured list should the counts differ, which has
            // already been reported above.
            for (u64 k = 0; k + 1 < frames.size() && k < captured[clip].size(); ++k)
            {
                SQorReplayFrameView frame;
                EXPECT_TRUE(viewer.GetRecording().ReadFrame(frames[k], &frame));
                // Twice: entities new in this frame are created by the first update and posed by the second.
                for (u32 pass = 0; pass < 2; ++pass)
                {
                    viewer.SetTime(frame.header.time);
                    viewer.Update(kStep);
                }
                // Frames of equal times show the first of them.
                u64 shown = k;
                // Example: if frames 4 and 5 have the same time, then at k = 5 the viewer shows
                // frame 4, so shown goes back to 4 and the captured bodies of frame 4 are
                // compared. The test on shown comes first, so the index never drops below 0.
                while (shown > 0 && viewer.GetRecording().ReadFrame(frames[shown - 1], &frame) &&
                       frame.header.time == viewer.currentTime)
                    --shown;
                // Goes from the captured side to the viewer: a missing entity fails, but an extra
                // one in the viewer would go unnoticed.
                for (const auto& [id, bodies] : captured[clip][shown])
                {
                    const SQorViewerEntity* entity = viewer.FindEntity(id);
                    EXPECT_NE(entity, nullptr) << clip << " " << k << " " << id;
                    if (entity == nullptr)
                        continue;
                    for (const SCapturedBody& body : bodies)
                    {
                        const SQorViewerBody* shownBody = nullptr;
                        // Matched by body index, since fixed bodies were left out when capturing
                        // and list positions need not agree.
                        for (const SQorViewerBody& candidate : entity->bodies)
                            if (candidate.index == body.index)
                                shownBody = &candidate;
                        EXPECT_NE(shownBody, nullptr) << k << " " << id << " " << body.index;
                        if (shownBody == nullptr)
                            continue;
                        // Centres must come back exactly, without a tolerance; only particles go
                        // through the coarser cells.
                        EXPECT_EQ(shownBody->centre.x, body.centre.x) << k << " " << id;
                        EXPECT_EQ(shownBody->centre.y, body.centre.y) << k << " " << id;
                        EXPECT_EQ(shownBody->centre.z, body.centre.z) << k << " " << id;
                        for (u64 i = 0; i < body.positions.size() && i < shownBody->particles.size(); ++i)
                        {
                            // One and a half cells allow for rounding to the grid, and the small
                            // constant for float error: a cell of 0.01 gives 0.01501.
                            const f32 tolerance = 1.5f * body.cell + 1e-5f;
                            EXPECT_NEAR(shownBody->particles[i].x, body.positions[i].x, tolerance) << k << " " << id;
                            EXPECT_NEAR(shownBody->particles[i].y, body.positions[i].y, tolerance) << k << " " << id;
                            EXPECT_NEAR(shownBody->particles[i].z, body.positions[i].z, tolerance) << k << " " << id;
                        }
                        if (body.particles)
                        {
                            // The loop above stops at the shorter list, so a wrong particle count
                            // is caught only here.
                            EXPECT_EQ(shownBody->particles.size(), body.positions.size()) << k << " " << id;
                        }
                        // Counts bodies that were found, even if their values failed. The tests
                        // check the total so that a playback showing nothing cannot pass.
                        ++compared;
                    }
                }
            }
        }
        return compared;
    }

    void Play(u32 rounds)
    {
        Build(rounds);
        const u8 start = 0;
        DeliverServerMessage(server, 3, kPeerIdSelf, &start, 1);
        // Runs until the server is idle again, for at most 900 frames a round, which is 15 s of
        // game time at 60 frames a second.
        for (int frame = 0; frame < 900 * static_cast<int>(rounds) && server->matchState != kMatchStateIdle; ++frame)
            Step();
        // Ten more frames let the client handle what is still on its way while the recorder is
        // running.
        for (int frame = 0; frame < 10; ++frame)
            Step();
        recorder->StopRecording();
        // A failed ASSERT leaves only this method; the calling test goes on, and its own checks
        // must catch the missing file.
        ASSERT_EQ(recorder->SaveAs(path.c_str(), "Game #1"), kOk);
    }

    static constexpr f32 kStep = 1.0f / 60.0f;
    CMapGameData data;
    CTimelineDevice device;
    CTestPeer* peers[2] = {};
    u64 answered[2] = {};
    std::unique_ptr<CQorClient> client;
    std::unique_ptr<CQorClientReplaySource> source;
    std::unique_ptr<CQorRecorder> recorder;
    std::unique_ptr<CQorClientRecorderLink> link;
    CCapturedShapes shapes;
    CCubeMaker cubes;
    // Per clip, per captured frame: the recorded entities' bodies.
    std::map<i64, std::vector<std::map<u64, std::vector<SCapturedBody>>>> captured;
    // All bits set stands for no id seen yet; Step fills it once and then leaves it alone.
    u64 matchPlayerId = ~0ull;
    // The process id keeps test runs side by side from writing the same file; TearDown removes it.
    std::string path = ::testing::TempDir() + "replay_match_" + std::to_string(getpid()) + ".qrpl";
};

TEST_F(CReplayMatchTest, ARecordedRoundPlaysBackAsCaptured)
{
    Play(1);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_GT(captured[0].size(), 10u);
    CQorRecording recording;
    ASSERT_EQ(recording.ReadFile(path.c_str(), true, true), kOk);
    EXPECT_EQ(recording.GetInfo().GetInt("clips[0]|frames", 0), static_cast<i64>(captured[0].size()));
    EXPECT_EQ(recording.GetInfo().GetInt("clips[0]|player[0]", 0), static_cast<i64>(matchPlayerId));
    EXPECT_STREQ(recording.GetInfo().GetString("name", ""), "Game #1");
    // The players' cubes fell while the round was recorded, as particle bodies.
    const u64 player = matchPlayerId;
    const auto& first = captured[0].front();
    const auto& last = captured[0].back();
    ASSERT_TRUE(first.count(player) != 0 && last.count(player) != 0);
    ASSERT_FALSE(first.at(player).empty());
    EXPECT_TRUE(first.at(player)[0].particles);
    // One particle for each corner of the cube.
    EXPECT_EQ(first.at(player)[0].positions.size(), 8u);
    EXPECT_LT(last.at(player)[0].centre.y, first.at(player)[0].centre.y - 0.1f);
    const u64 compared = PlayBack();
    // More than one body per frame is needed to pass: with 100 frames, 99 are stepped to, and two
    // cubes in each would give 198.
    EXPECT_GT(compared, captured[0].size());
}

using CReplayLongMatchTest = CReplayMatchTest;

// Each round must end up as a clip of its own, so playback also goes through the change of clip
// that a single round never needs.
TEST_F(CReplayLongMatchTest, TwoRecordedRoundsPlayBackAsCaptured)
{
    Play(2);
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_GT(PlayBack(), captured[0].size() + captured[1].size());
}
} // namespace
} // namespace NZyrQorTest
