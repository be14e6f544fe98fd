// The server's record of one player slot: its connection, the three input records the input handler keeps, the
// player's flag word and the timers, amounts and clocks that the player state refresh reads. The player mechanics
// own most fields; this header defines the record once for all of them.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "game/qorvale/creatures/power_state.h"
#include "game/qorvale/server/players/charge_state.h"
#include "game/qorvale/server/players/grab_state.h"
#include "game/qorvale/server/players/shield_state.h"
#include "numerics/vector.h"

#include <cstring>

namespace NZyrEngine
{
// A client's 152-byte input record, kept as it arrived: f32 move axes at bytes 0 and 4, a u64 word at 64, two
// f32 vectors at 72 and 84, the u64 flags word at 96; the rest is the player mechanics' business.
struct SQorInputRecord
{
    static constexpr u64 kBytes = 152;
    static constexpr u64 kWordOffset = 64;
    static constexpr u64 kVectorAOffset = 72;
    static constexpr u64 kVectorBOffset = 84;
    static constexpr u64 kFlagsOffset = 96;
    // Flag bits the server reads.
    static constexpr u64 kFlagShootControl = 1ull << 3;
    static constexpr u64 kFlagChargeControl = 1ull << 4;
    static constexpr u64 kFlagJumpRequest = 1ull << 19;
    // The jump request's 4-bit sequence number at flag bits 25-28.
    static constexpr u32 kJumpSequenceShift = 25;
    static constexpr u64 kFlagDetail = 1ull << 41;
    // The action bits a player that cannot act loses: bits 1 and 3-12.
    static constexpr u64 kActionBits = 0x1FFA;

    u8 bytes[kBytes] = {};

    f32 Axis(u32 index) const { return Read<f32>(index * 4); }
    u64 Word() const { return Read<u64>(kWordOffset); }
    f32 VectorA(u32 index) const { return Read<f32>(kVectorAOffset + index * 4); }
    f32 VectorB(u32 index) const { return Read<f32>(kVectorBOffset + index * 4); }
    u64 Flags() const { return Read<u64>(kFlagsOffset); }
    void SetFlags(u64 flags) { Write(kFlagsOffset, flags); }
    // True when the two axes and the six vector components are all finite.
    bool IsFinite() const;

    template <class T> T Read(u64 offset) const
    {
        T value;
        std::memcpy(&value, bytes + offset, sizeof(T));
        return value;
    }
    template <class T> void Write(u64 offset, T value) { std::memcpy(bytes + offset, &value, sizeof(T)); }
};
static_assert(sizeof(SQorInputRecord) == 152);

// The network side of a player: its peer on the match broadcaster (invalid for a bot) and whether it has gone.
struct SQorPlayerConnection
{
    u64 peerId = ~0ull;
    // The connection is marked dropped (disconnection handled) or the client quit.
    bool dropped = false;
    bool quit = false;
};

// The idle check's sampler of a player's input (a 2-D value): every sample period it takes the input at that moment
// (interpolated between the last two updates), keeps the last window + delay samples in a ring and one activity
// level per lag (window of them, each the smoothed distance between the newest sample and the one that lag back);
// the activity level is the smallest of them, and the idle time grows by a period for every sample at which the
// activity level does not exceed the threshold.
struct SQorActivityTracker
{
    struct SSample
    {
        f32 x = 0.0f;
        f32 y = 0.0f;
    };

    f32 threshold = 0.0f;
    // Sample period (s).
    f32 period = 0.0f;
    SSample lastInput;
    // Seconds to the next sample, idle seconds and the activity level.
    f32 nextSample = 0.0f;
    f32 idleTime = 0.0f;
    f32 activityLevel = 0.0f;
    u32 ringIndex = 0;
    CArray<SSample> ring{32};
    CArray<f32> levels{32};

    // Sizes the ring (window + delay samples) and the levels (window) and zeroes everything else.
    void Configure(f32 thresholdValue, f32 periodValue, u64 delay, u64 windowSize);
    // Advances by dt seconds with the input u: the samples that fell due meanwhile are taken. A period that is not
    // positive takes one sample (of u) per update instead of looping without end.
    void Update(f32 ux, f32 uy, f32 dt);
    // Takes one sample: the lag levels and the activity level, then the sample into the ring (nothing kept with an
    // empty ring).
    void AddSample(SSample s);
};

// A collectable in reach of the player's vacuum: its entity id and its distance from the vacuum's start point.
struct SQorVacuumCandidate
{
    u64 id;
    f32 distance;
};

struct SQorPlayerRecord : IQorPowerOwner
{
    // Bits of flags.
    static constexpr u32 kSlotMask = 0x7;
    static constexpr u32 kAllianceShift = 3;
    static constexpr u64 kAllianceMask = 0x7ull << kAllianceShift;
    static constexpr u64 kThrown = 1ull << 8;
    static constexpr u64 kCondemned = 1ull << 9;
    static constexpr u64 kOutOfPlay = 1ull << 10;
    static constexpr u64 kSpawning = 1ull << 11;
    static constexpr u64 kRampaging = 1ull << 13;
    static constexpr u64 kCloaked = 1ull << 14;
    static constexpr u64 kLastHitByCloaked = 1ull << 15;
    // Jump: ready (17); the last answered jump request's 4-bit sequence at bits 27-30.
    static constexpr u64 kJumpReady = 1ull << 17;
    static constexpr u32 kJumpSequenceShift = 27;
    static constexpr u64 kShieldRaised = 1ull << 18;
    static constexpr u64 kVacuuming = 1ull << 19;
    // The grab: grabbing (20), cleared at a grab start (21), slamming (22), slam falling (23), grab pending (24).
    static constexpr u64 kGrabbing = 1ull << 20;
    static constexpr u64 kGrabStartCleared = 1ull << 21;
    static constexpr u64 kSlamming = 1ull << 22;
    static constexpr u64 kSlamFalling = 1ull << 23;
    static constexpr u64 kGrabPending = 1ull << 24;
    // In a pending attack with an enemy: no movement, jump, fire or struggle.
    static constexpr u64 kSquished = 1ull << 25;
    // Held by a carrier.
    static constexpr u64 kCarried = 1ull << 35;
    static constexpr u64 kChargeReady = 1ull << 36;
    static constexpr u64 kHitByPlayer = 1ull << 37;
    // Bit 21: the landing of a drop-in (or of the post-match) was played. Bit 26: tribs are collected without
    // vacuuming. Bit 38: knocked (the last damage took tribs or stunned).
    static constexpr u64 kLandingPlayed = 1ull << 21;
    static constexpr u64 kCollectsTribs = 1ull << 26;
    // The magnet power holds bit 26.
    static constexpr u64 kMagnet = kCollectsTribs;
    static constexpr u64 kKnocked = 1ull << 38;
    // Bit 39: the shoot release; a shield that blocks firing clears it when it ends.
    static constexpr u64 kShootReleased = 1ull << 39;
    // Bits 41-44: a nibble that picks the small post-match blast when non-zero.
    static constexpr u32 kPostMatchBlastShift = 41;
    static constexpr u64 kChargeReleased = 1ull << 40;
    // The post-match sequence: activated, landed (held inside the constraint radius), kicked, kicked and held.
    static constexpr u64 kPostMatchActivated = 1ull << 45;
    static constexpr u64 kPostMatchLanded = 1ull << 46;
    static constexpr u64 kPostMatchKicked = 1ull << 47;
    static constexpr u64 kPostMatchHeld = 1ull << 48;
    static constexpr u64 kHasEntity = 1ull << 63;

    // A record for slot and alliance with the given connection; the activity trackers are sized later.
    SQorPlayerRecord(u32 slot, u32 alliance, const SQorPlayerConnection& given);

    u32 Slot() const { return static_cast<u32>(flags & kSlotMask); }
    u32 Alliance() const { return static_cast<u32>((flags & kAllianceMask) >> kAllianceShift); }

    // The power slot acts on the record's entity.
    u64 GetPowerEntityId() const override { return entityId; }

    SQorPlayerConnection connection;
    // The power slot (its environment is set by the server's power rules before every operation).
    SQorPowerState powerSlot{nullptr, this};
    u64 entityId = ~0ull;
    SQorInputRecord previousInput;
    SQorInputRecord currentInput;
    SQorInputRecord latestInput;
    // Environment clock of the tick whose input latestInput holds; -1 before the first input.
    u32 inputStamp = ~0u;
    CSymbol64 throwKind;
    CSymbol64 lastKillKind;
    SQorActivityTracker activity[2];
    u64 flags = 0;
    // Amounts.
    u16 tribs = 0;
    u16 tribsSinceRevive = 0;
    f32 fragments = 0.0f;
    f32 debris = 0.0f;
    f32 damageTotal = 0.0f;
    f32 dazeTotal = 0.0f;
    f32 shieldStrength = 1.0f;
    // The speed power's factor: 0 without the power, ramping to 1 while it runs.
    f32 speedFactor = 0.0f;
    f32 fireCharge = 0.0f;
    f32 fireBuildup = 0.0f;
    // Timers and clocks (s unless stated).
    f32 sinceHit = 0.0f;
    f32 jumpTime = 0.0f;
    f32 damageCooldown = 0.0f;
    // The action, motion and nav cooldowns, in this order.
    f32 actionCooldown = 0.0f;
    f32 motionCooldown = 0.0f;
    f32 navCooldown = 0.0f;
    // The daze recovery timer, the delay before contact damage counts again and the one between ripple messages.
    f32 dazeRecovery = 0.0f;
    f32 contactDelay = 0.0f;
    f32 rippleDelay = 0.0f;
    // Condemnations by rampage (0-15).
    u8 rampageCount = 0;
    f32 stunTime = 0.0f;
    f32 stunSpinTime = 0.0f;
    f32 chargeRecovery = 0.0f;
    f32 shieldCooldown = 0.0f;
    f32 vacuumDelay = 0.0f;
    f32 respawnCountdown = 0.0f;
    f32 navDeceleration = 0.0f;
    f32 condemnCountdown = 0.0f;
    // The two timers that keep a player from acting while above 0.
    f32 blockTimers[2] = {};
    // The real compared with 0.5 for the state's bit 18, and the one that must be 0 for its bit 31.
    f32 shieldBlend = 0.0f;
    f32 chargeLock = 0.0f;
    // Environment clocks (microseconds).
    u32 grabStart = 0;
    u32 impactTime = 0;
    u32 rampageStart = 0;
    u64 carriedId = ~0ull;
    u64 carrierId = ~0ull;
    // The grab step's state word, and what an air grab's spin leaves for it: time (s), angular velocity (radians
    // per second) and the two curve values.
    u32 grabState = 0;
    // The vacuum's collectables in reach (filled by the query, drained by the collectables step) and how many the
    // step gave to this player.
    CArray<SQorVacuumCandidate> vacuumCandidates{8};
    u32 assignedCollectables = 0;
    f32 airSpinTime = 0.0f;
    CVector3 airSpin = {0.0f, 0.0f, 0.0f};
    f32 airSpinCurve[2] = {};
    // The form's forward and side axes, and what the charge began with: the cooldowns a charge hit sets (action,
    // motion, nav), the overkill limit, multiplier and angle (radians), and the value a hit copies to the victim.
    CVector3 facing = {0.0f, 0.0f, 1.0f};
    CVector3 sideAxis = {1.0f, 0.0f, 0.0f};
    f32 chargeHitCooldowns[3] = {};
    f32 overkillLimit = 0.0f;
    f32 overkillMultiplier = 0.0f;
    f32 overkillAngle = 0.0f;
    f32 chargeHitValue = 0.0f;
    // Where the post-match constraint holds the player (x and z matter).
    CVector3 postMatchAnchor = {0.0f, 0.0f, 0.0f};
    // Seconds a post-match kick keeps the player's contact flag (state bit 27).
    f32 kickContactTimer = 0.0f;
    // Current shape values eased toward their targets ("shape|scale", "shape|pressure") by springs with these
    // velocities.
    f32 shapeScale = 1.0f;
    f32 shapePressure = 1.0f;
    f32 shapeScaleTarget = 1.0f;
    f32 shapePressureTarget = 1.0f;
    f32 shapeScaleVelocity = 0.0f;
    f32 shapePressureVelocity = 0.0f;
    u32 killStreak = 0;
    // Damage credit: the last credited damage kind, the last and the previous damager slots (8: none), the time
    // since the previous damager's hit (s; sinceHit is the last one's) and the match clock (s) of the last spawn.
    CSymbol64 lastDamageKind;
    u32 lastDamager = 8;
    u32 previousDamager = 8;
    f32 sincePreviousHit = 0.0f;
    f32 spawnTime = 0.0f;
    // The round time (s) of the player's last revival; 0 after a death.
    f32 reviveRoundTime = 0.0f;
    // Seconds the player has been below the kill height.
    f32 belowKillHeight = 0.0f;
    // The pre-round: the player's client has reported ready, and has chosen its form (bots always have).
    bool ready = false;
    bool chosen = false;
    // The charge: its buildup, launch values and countdowns.
    SQorChargeState charge;
    // The shield's use and delays (its energy is shieldStrength).
    SQorShieldState shield;
    // The jump is re-armed: the player touched ground within "jump|recover_slope" since its last jump.
    bool jumpLanded = true;
    // When the player may grab again.
    SQorGrabLockout grabLockout;
    // The smaller idle time of the two activity trackers at the last idle check (s).
    f32 lastIdleTime = 0.0f;
    // The last throw request answered.
    SQorThrowAnswer throwAnswered;
    // The grab's resolution, the slam and a carried player's struggle.
    SQorCarryState carry;
    // Repeat and buildup fire, and the throw buildup (the hold time of the fire button is fireBuildup).
    SQorFireState fire;
    // Seconds the player's entity has stood grounded (the bounds check's second accumulator).
    f32 groundedTotal = 0.0f;
    // The fall check's time below the fall height while not rising is belowKillHeight.
};
} // namespace NZyrEngine
