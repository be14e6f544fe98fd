// The state streams of the network step: clock and simulation, entity body updates under the scheduler's
// budgets, the game state with the player states, each player's own state and the four interaction lists.
#include "broadcast/broadcaster.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Entities with this bit are removed by SendEntityUpdates once their movable root body is beyond
// the kill radius.
constexpr u64 kOutOfBoundsFlag = 1ull << 17;
// Interaction records as the streams carry them: a charge collision as 44 bytes, a carry 56, an exception 24.
constexpr u64 kPendingAttackBytes = 44;
constexpr u64 kAttachPairBytes = 56;

template <class T> void Put(u8* out, u64 offset, const T& value)
{
    std::memcpy(out + offset, &value, sizeof(T));
}

// floor(x + 0.5) as i32; 0x80000000 when out of range or not a number.
i32 RoundToI32(f64 x)
{
    // Halves round upwards: 2.5 gives 3 and −2.5 gives −2. The range test is written as a negation
    // so that not-a-number, which fails both comparisons, takes the error branch too.
    const f64 r = std::floor(x + 0.5);
    if (!(r >= -2147483648.0 && r <= 2147483647.0))
        return std::numeric_limits<i32>::min();
    return static_cast<i32>(r);
}

void AppendBytes(CArray<u8>* out, const void* data, u64 length)
{
    const u8* bytes = static_cast<const u8*>(data);
    for (u64 i = 0; i < length; ++i)
        out->Add(bytes[i]);
}

bool SimulatedBody(const CPhBody* body)
{
    return body != nullptr && body->IsSimulated() && !body->IsFixed();
}

// One simulated body is enough to make the entity a candidate for updates.
bool HasSimulatedBody(const SQorEntity* entity)
{
    for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
        if (SimulatedBody(it.Body()))
            return true;
    return false;
}

// A heap entry: the entity and its priority (not-a-number already ranked lowest).
struct SRanked
{
    SQorEntity* entity;
    f32 priority;
};

// The array is a binary heap with the highest priority at index 0 and the children of i at 2i + 1
// and 2i + 2. The new entry climbs while its parent is strictly lower.
void HeapPush(CArray<SRanked>* heap, const SRanked& entry)
{
    heap->Add(entry);
    u64 i = heap->Count() - 1;
    while (i > 0)
    {
        const u64 parent = (i - 1) / 2;
        if (!((*heap)[parent].priority < (*heap)[i].priority))
            break;
        const SRanked t = (*heap)[parent];
        (*heap)[parent] = (*heap)[i];
        (*heap)[i] = t;
        i = parent;
    }
}

// The heap must not be empty, since the first entry is read unchecked. The last entry takes the
// root's place and sinks below higher children: from 9, 5, 7 the 9 is returned, 7 becomes the root
// and stays above 5.
SRanked HeapPop(CArray<SRanked>* heap)
{
    const SRanked top = (*heap)[0];
    const u64 last = heap->Count() - 1;
    (*heap)[0] = (*heap)[last];
    heap->RemoveAt(last);
    const u64 n = heap->Count();
    u64 i = 0;
    for (;;)
    {
        const u64 left = 2 * i + 1;
        if (left >= n)
            break;
        u64 child = left;
        if (left + 1 < n && (*heap)[left + 1].priority > (*heap)[left].priority)
            child = left + 1;
        // An equal child is swapped as well. The loop still ends, because i grows with each swap.
        if ((*heap)[i].priority > (*heap)[child].priority)
            break;
        const SRanked t = (*heap)[child];
        (*heap)[child] = (*heap)[i];
        (*heap)[i] = t;
        i = child;
    }
    return top;
}

// A statistic's value as the player state message sends it: low 16 bits.
u32 Stat16(const CQorServer& server, u32 slot, CSymbol64 name)
{
    // Values outside 16 bits wrap: −1 is sent as 65535 and 70000 as 4464.
    return static_cast<u32>(server.GetStatInt(slot, name)) & 0xFFFF;
}
} // namespace

i32 CQorServer::GameStateTick() const
{
    // The tick counts 120ths of a second of round time, so 1.5 seconds give 180.
    return RoundToI32(static_cast<f64>(match.roundTime) * 120.0);
}

// Without a zone neither message goes out. The timestamp and the simulation record carry the same
// clock value.
void CQorServer::SendSimulation()
{
    const CPhZone* zone = GetZone();
    if (zone == nullptr)
        return;
    const u32 clock = clockMicros;
    SendEvent(ZYR_SYM("SQorUpdateTimestamp"), &clock, sizeof(clock), nullptr, 0, kQorMatchGroup,
              ZYR_SYM("SQorUpdateTimestamp").Value());
    u8 sim[164] = {};
    Put(sim, 0, clock);
    // The first two tilt parameters go out in swapped order, element 1 before element 0. A reader
    // of the message has to undo this.
    Put(sim, 4, tiltParameters[1]);
    Put(sim, 8, tiltParameters[0]);
    Put(sim, 12, tiltParameters[2]);
    Put(sim, 16, tiltParameters[3]);
    // The matrix has the 72 bytes from offset 20 up to the zone's translation at 92. A larger one
    // would be partly overwritten by the fields that follow.
    std::memcpy(sim + 20, platformMotion.matrix, sizeof(platformMotion.matrix));
    Put(sim, 92, zone->transform.transform.translation);
    Put(sim, 104, zone->transform.transform.rotation);
    Put(sim, 120, platformMotion.vectorA);
    Put(sim, 132, platformMotion.vectorB);
    Put(sim, 144, timeScale);
    Put(sim, 148, zone->stepScale);
    const CVector3 gravity = {commonConfig.GetFloat("gravity[0]", 0.0f), commonConfig.GetFloat("gravity[1]", -9.80665f),
                              commonConfig.GetFloat("gravity[2]", 0.0f)};
    Put(sim, 152, gravity);
    SendEvent(ZYR_SYM("SQorUpdateSim"), sim, sizeof(sim), nullptr, 0, kQorMatchGroup, ZYR_SYM("simulation").Value());
}

void CQorServer::SendPlayerStates()
{
    u64 slotMask = 0;
    u64 allianceMask = 0;
    for (u32 slot = 0; slot < 8; ++slot)
        if (const SQorPlayerRecord* record = players[slot]; record != nullptr)
        {
            slotMask |= 1ull << slot;
            allianceMask |= 1ull << record->Alliance();
        }
    // Room for the fullest case, eight player states and eight alliance scores of 4 bytes each.
    u8 tail[8 * (sizeof(SQorPlayerState) + 4)];
    u64 length = 0;
    // States and scores are interleaved by index. Players in slots 0 and 2, both of alliance 1,
    // give the order state 0, score 1, state 2.
    for (u32 n = 0; n < 8; ++n)
    {
        if ((slotMask & (1ull << n)) != 0)
        {
            std::memcpy(tail + length, &match.playerStates[n], sizeof(SQorPlayerState));
            length += sizeof(SQorPlayerState);
        }
        if ((allianceMask & (1ull << n)) != 0)
        {
            std::memcpy(tail + length, &match.allianceScores[n], 4);
            length += 4;
        }
    }
    const i32 tick = GameStateTick();
    // The tail does not say which slots and alliances it holds, only the key does. In the example
    // above the slot mask is 5 and the alliance mask 2, so the key is the symbol XOR 0x200000005.
    // A change in who is present changes the key.
    const u64 key = ZYR_SYM("gamestate").Value() ^ (allianceMask << 32) ^ slotMask;
    SendEvent(ZYR_SYM("SQorGameStateUpdate"), &tick, sizeof(tick), tail, length, kQorMatchGroup, key);

    for (u32 slot = 0; slot < 8; ++slot)
    {
        const SQorPlayerRecord* record = players[slot];
        // A record without a peer has nobody to receive its own state, though it is still part of
        // the shared game state above.
        if (record == nullptr || record->connection.peerId == ~0ull)
            continue;
        // The fields end at byte 40, and the last four bytes stay zero.
        u8 state[44] = {};
        Put(state, 0, slot);
        // The scale turns 6.3 into 1000, so a countdown of 6.3 is sent as 1000. The active
        // fraction below has its own scale, by which 0.5 becomes 167.
        Put(state, 4, RoundToI32(static_cast<f64>(record->respawnCountdown * 158.73016f)));
        Put(state, 8, RoundToI32(static_cast<f64>(record->navDeceleration * 158.73016f)));
        const f32 active = QorPowerActiveFraction(record->powerSlot);
        Put(state, 12, RoundToI32(static_cast<f64>(active * 333.33334f)));
        Put(state, 16, static_cast<u32>(record->powerSlot.charges));
        Put(state, 20, static_cast<u32>(record->powerSlot.chargesLeft));
        Put(state, 24, Stat16(*this, slot, ZYR_SYM("Kills")));
        Put(state, 28, Stat16(*this, slot, ZYR_SYM("Deaths")));
        Put(state, 32, static_cast<u32>(record->tribsSinceRevive));
        Put(state, 36, Stat16(*this, slot, ZYR_SYM("PlayScore")));
        // The slot is added to the key so that two local players behind one peer have separate
        // streams.
        SendEvent(ZYR_SYM("SQorClientPlayerStateUpdate"), state, sizeof(state), nullptr, 0, record->connection.peerId,
                  ZYR_SYM("playerstate").Value() + slot);
    }
}

// Each message holds its complete list, not the changes since the last one. An empty list is sent
// as well, which tells the receiver that no entries are left.
void CQorServer::SendInteractionStreams()
{
    CArray<u8> bytes{256};
    for (const SQorChargeCollision& attack : chargeCollisions)
    {
        if (attack.startTime == SQorChargeCollision::kOver)
            continue;
        // The entry is the start time cut to 32 bits, two 8-byte ids and two centres of 12 bytes
        // each, 44 bytes together.
        u8 entry[kPendingAttackBytes] = {};
        Put(entry, 0, static_cast<i32>(attack.startTime));
        Put(entry, 4, attack.idA);
        Put(entry, 12, attack.idB);
        Put(entry, 20, attack.centreA.x);
        Put(entry, 24, attack.centreA.y);
        Put(entry, 28, attack.centreA.z);
        Put(entry, 32, attack.centreB.x);
        Put(entry, 36, attack.centreB.y);
        Put(entry, 40, attack.centreB.z);
        AppendBytes(&bytes, entry, sizeof(entry));
    }
    SendEvent(ZYR_SYM("SQorUpdatePendingAttacks"), nullptr, 0, bytes.Data(), bytes.Count(), kQorMatchGroup,
              ZYR_SYM("pendingattacks").Value());
    // This path calls the broadcaster directly and so tests it for null itself. The list travels
    // as the tail, with no fixed part before it.
    auto sendKeyed = [this](CSymbol64 message, const void* data, u64 length, CSymbol64 key)
    {
        if (broadcaster != nullptr)
            broadcaster->Send(message.Value(), 7, nullptr, 0, data, length, kQorMatchGroup, key.Value(), 1.0f, ~0ull);
    };
    // The buffer is shared with the attack list, whose entries would otherwise stand before the
    // attach pairs.
    bytes.Clear();
    if (!IsOffline())
    {
        // The leading bytes of each pair are copied as they lie in memory, so the field order of
        // SQorAttachPair is part of the message format.
        for (const SQorAttachPair& pair : attachPairs)
            AppendBytes(&bytes, &pair, kAttachPairBytes);
        sendKeyed(ZYR_SYM("SQorUpdateAttachPairs"), bytes.Data(), bytes.Count(), ZYR_SYM("attachpairs"));
    }
    // Carries and exceptions are sent straight from their arrays. A change to either struct
    // changes the message.
    sendKeyed(ZYR_SYM("SQorUpdateCarries"), carries.Data(), carries.Count() * sizeof(SQorCarry), ZYR_SYM("carries"));
    sendKeyed(ZYR_SYM("SQorUpdateExceptions"), collisionExceptions.Data(),
              collisionExceptions.Count() * sizeof(SQorCollisionException), ZYR_SYM("exceptions"));
}

// One walk marks bodies and collects ids, then the removals run, then each recipient gets updates
// in order of priority, and a last walk resets the collectables. Offline, or without a
// broadcaster, the work ends after the removals.
void CQorServer::SendEntityUpdates()
{
    // Removals are collected first: the walk must not change the table it walks.
    CArray<u64> candidates{256};
    CArray<u64> removals{32};
    candidates.Reserve(entities.UsedCount());
    const f32 killRadius = killVolume[3];
    const bool offline = IsOffline();
    entities.ForEach(
        [&](u64 id, SQorEntity& entity)
        {
            // Inactive and client-only entities are left out of everything in this walk: they are
            // neither removed, marked nor sent.
            if ((entity.flags & SQorEntity::kFlagActive) == 0 || (entity.flags & SQorEntity::kFlagClientOnly) != 0)
                return;
            const CPhBody* root = PhGetBody(entity.GetRootBodyHandle());
            if ((entity.flags & kOutOfBoundsFlag) != 0 && root != nullptr && !root->IsFixed())
            {
                const CVector3 c = root->centre;
                // The distance is measured from the origin, not from a centre held in the kill
                // volume. A body at (30, 40, 0) is 50 away and stays with a kill radius of 50.
                if (std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z) > killRadius)
                {
                    removals.Add(id);
                    return;
                }
            }
            entity.SetBodiesMarked((entity.flags & SQorEntity::kFlagSpawned) != 0 ||
                                   (flags & kQorEnvSimulationActive) != 0);
            if (!offline && HasSimulatedBody(&entity))
                candidates.Add(id);
        });
    for (u64 id : removals)
        RemoveEntity(id);
    if (offline || broadcaster == nullptr)
        return;

    // Recipients: one per peer, carrying the slots of its local players.
    struct SRecipient
    {
        u64 peer;
        u8 viewers;
        bool detail;
    };
    // Eight entries are enough, because each slot adds at most one.
    SRecipient recipients[8];
    u32 recipientCount = 0;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        const SQorPlayerRecord* record = players[slot];
        if (record == nullptr || IsBotSlot(slot))
            continue;
        const bool detail = (record->latestInput.Flags() & SQorInputRecord::kFlagDetail) != 0;
        u32 r = 0;
        // Local players of one peer share an entry: slots 0 and 3 together give viewers 0x09.
        // Detail is on for the peer as soon as one of its players asks for it.
        while (r < recipientCount && recipients[r].peer != record->connection.peerId)
            ++r;
        if (r == recipientCount)
            recipients[recipientCount++] = {record->connection.peerId, 0, false};
        recipients[r].viewers |= static_cast<u8>(1u << slot);
        recipients[r].detail = recipients[r].detail || detail;
    }

    CArray<SRanked> heap{256};
    heap.Reserve(candidates.Count());
    for (u32 r = 0; r < recipientCount; ++r)
    {
        SQorViewerSet viewers;
        viewers.slots = recipients[r].viewers;
        viewers.clock = clockMicros;
        // Body data is filled in for every slot that has a body, while viewers.slots alone says
        // which of them belong to this recipient.
        for (u32 slot = 0; slot < 8; ++slot)
            if (const CPhBody* body = GetPlayerBody(slot); body != nullptr)
            {
                viewers.hasBody[slot] = true;
                viewers.bodyCentre[slot] = body->centre;
                const SPhDop18& b = body->bounds;
                const CVector3 e = {b.max[0] - b.min[0], b.max[1] - b.min[1], b.max[2] - b.min[2]};
                // The radius is half the diagonal of the box spanned by the first three bound
                // axes: extents of 2, 2 and 1 give 1.5. Bounds without a finite size count as
                // radius 0.
                const f32 radius = 0.5f * std::sqrt(e.x * e.x + e.y * e.y + e.z * e.z);
                viewers.bodyRadius[slot] = std::isfinite(radius) ? radius : 0.0f;
            }
        updateScheduler.SetViewers(viewers);
        // The heap is built anew for each recipient, after SetViewers, because the ranking is made
        // for the current viewers. Ids are looked up again since the removals ran after they were
        // collected.
        for (u64 id : candidates)
            if (SQorEntity* entity = FindEntity(id); entity != nullptr && HasSimulatedBody(entity))
                HeapPush(&heap, {entity, updateScheduler.SortPriority(entity)});
        // Entities still in the heap when the round is full are dropped by the Clear below. They
        // and the ones not selected keep their old stamps for these viewers.
        while (updateScheduler.HasRoomThisRound() && heap.Count() != 0)
        {
            SQorEntity* entity = HeapPop(&heap).entity;
            const SQorUpdateSelection selection = updateScheduler.SelectPool(entity);
            if ((selection.flags & SQorUpdateSelection::kSelected) == 0)
                continue;
            const bool neverRelative = (selection.flags & SQorUpdateSelection::kNeverRelative) != 0;
            auto sendBody = [&](u64 part)
            {
                SQorEntityBodyUpdate update;
                if (!PackEntityBodyUpdate(&update, entity, recipients[r].detail, selection.fidelity,
                                          selection.speedFactor, part))
                    return;
                const u64 message = ZYR_SYM("SQorUpdateEntity").Value();
                // The exclusion must be in place before the send and is lifted right after it with
                // the same peer, message and header, so it covers this one update.
                if (neverRelative)
                    broadcaster->AddPeerExclusion(recipients[r].peer, message, update.header);
                broadcaster->Send(message, 0, nullptr, 0, update.values, update.TailBytes(), recipients[r].peer,
                                  update.header, 1.0f, ~0ull);
                if (neverRelative)
                    broadcaster->RemovePeerExclusion(recipients[r].peer, message, update.header);
            };
            // The root body goes first, and the loop below skips it so that it is not sent twice.
            const SPhItemHandle rootHandle = entity->GetRootBodyHandle();
            if (SimulatedBody(PhGetBody(rootHandle)))
                sendBody(SQorEntityBodyUpdate::kRootPart);
            u64 index = 0;
            for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next(), ++index)
            {
                const CPhBody* body = it.Body();
                if (body == nullptr || body->self.IsSameItem(rootHandle) || !SimulatedBody(body))
                    continue;
                sendBody(static_cast<u64>(entity->FindBodyIndex(body->self)));
            }
            // All the recipient's local players are stamped, since the one message serves them
            // together.
            for (u32 slot = 0; slot < 8; ++slot)
                if ((recipients[r].viewers & (1u << slot)) != 0)
                    entity->playerStamps[slot] = clockMicros;
        }
        // The round is closed for each recipient, even when nothing was sent, before the next
        // viewers are set.
        updateScheduler.EndViewerRound();
        heap.Clear();
    }

    entities.ForEach(
        [](u64, SQorEntity& entity)
        {
            if ((entity.flags & SQorEntity::kFlagClientOnly) != 0 || (entity.flags & SQorEntity::kFlagCollectable) == 0)
                return;
            // The vacuumed flag protects the client values for one pass. An entity flagged before
            // this walk keeps them and loses both flags; if the flag is not set again before the
            // next walk, its values drop to zero there.
            if ((entity.flags & SQorEntity::kFlagVacuumed) != 0)
                entity.flags &= ~(SQorEntity::kFlagVacuumed | SQorEntity::kFlagMagnetised);
            else
                entity.clientValues[0] = entity.clientValues[1] = 0.0f;
        });
}
} // namespace NZyrEngine
