/*
 * Builds whole sound banks in memory from the payload helpers and the chainable CBankBuilder, and
 * pairs each one with a file name. Some are well formed; others carry counts, offsets or lengths
 * that disagree with the bytes behind them. Within a bank, items refer to each other by plain
 * numbers, so an id has to be repeated exactly wherever it is used. The lists of banks and of
 * items keep the order in which they are written here.
 */
#include "tools/bank_writer/bank_fixtures.h"

#include "tools/bank_writer/container_writer.h"
#include "tools/bank_writer/fx_writer.h"
#include "tools/bank_writer/settings_writer.h"

namespace NZyrEngine::BankWriter
{
// Media writes two chunks, so the bank holds five: header, media index, data, hierarchy and names.
// The chained calls return a reference to the local builder; returning the local itself avoids a
// copy through that reference.
CBankBuilder MinimalBank(u32 bankId)
{
    CBankBuilder bank;
    bank.Header(bankId).Media({{kMinimalToneMedia, ToneWave(440.0f, 10)}}).Hierarchy({}).Names({{{bankId, "Minimal"}}});
    return bank;
}

// Each bank is finished within a single add call. The longer payload structures are filled in just
// before the call that uses them, so a new bank can go between two calls without touching the
// others.
std::vector<SNamedBank> CorpusBanks()
{
    std::vector<SNamedBank> banks;
    // The const reference accepts both a named builder and the reference returned by a chain on a
    // temporary. The temporary lives until the end of the add call, and by then its bytes are
    // stored in the record.
    auto add = [&](const char* name, const CBankBuilder& bank) { banks.push_back({name, bank.Bytes()}); };
    add("minimal.bnk", MinimalBank(NameId("Minimal")));
    // The header chunk alone: 8 bytes of tag and size plus a 20-byte payload, 28 bytes in all,
    // with no hierarchy after it.
    add("header_only.bnk", CBankBuilder().Header(1));
    add("version_112.bnk", CBankBuilder().Header(1, 112).Hierarchy({}));
    // The four extra bytes make the header payload 24 bytes instead of 20, so a reader has to step
    // by the chunk's size, not by the fields it knows.
    add("long_header.bnk", CBankBuilder().Header(1, kBankVersion, 1, 4).Hierarchy({}));
    // A 16-byte payload is 4 bytes less than Header writes, so the last field is absent although
    // the chunk's size is truthful.
    add("short_header.bnk", CBankBuilder().ShortHeader(1, 16).Hierarchy({}));
    // The media ids are out of order and include 0, one wave has two channels, and bank id 2 is
    // named in both groups. The three-byte chunk is not padded, so the names chunk after it starts
    // at an offset that is not a multiple of four.
    add("two_tones.bnk", CBankBuilder()
                             .Header(2)
                             .Media({{1, ToneWave(220.0f, 5)}, {0, SilenceWave(1)}, {2, SilenceWave(3, 2)}})
                             .Chunk(0x4B4E554A, {1, 2, 3})
                             .Names({{{2, "Two"}, {3, "Three"}}, {{2, "Again"}}}));
    // Three bytes after the last whole chunk are too few for the 8-byte tag and size that begin a
    // chunk.
    add("cut_header.bnk", MinimalBank(3).Raw({0x48, 0x49, 0x52}));

    // One index entry: id 5, offset 0xFFFFFFF0, size 0x20. In 32 bits offset plus size wraps to
    // 0x10, which lies inside the 64 data bytes, so a bounds check on the wrapped sum would accept
    // it.
    CByteWriter pastData;
    for (u32 field : {5u, 0xFFFFFFF0u, 0x20u})
        pastData.U32(field);
    add("media_past_data.bnk",
        CBankBuilder().Header(4).Chunk(kTagMediaIndex, pastData.Data()).Chunk(kTagData, std::vector<u8>(64, 1)));

    // The chunk's own size is right (4 bytes), but the item count in it promises 0x7FFFFFFF items
    // and none follow.
    CByteWriter hugeItems;
    hugeItems.U32(0x7FFFFFFF);
    add("item_count_past_chunk.bnk", CBankBuilder().Header(5).Chunk(kTagHierarchy, hugeItems.Data()));

    // One item that claims 1000 bytes while only its 4-byte id follows. The chunk added behind it
    // means the claimed range runs over another chunk, not just past the end of the bank.
    CByteWriter longItem;
    longItem.U32(1);
    longItem.U8(4);
    longItem.U32(1000);
    longItem.U32(7);
    add("item_past_chunk.bnk", CBankBuilder().Header(6).Chunk(kTagHierarchy, longItem.Data()).Chunk(0x4B4E554A, {9}));

    // The first event has an empty action list; the second names action 0x99, which no item in
    // this bank defines.
    add("event_items.bnk", CBankBuilder().Header(7).Hierarchy(
                               {{4, EventPayload(NameId("Play_Nothing"), {})}, {4, EventPayload(8, {0x99})}}));

    // Actions of several kinds and the events that name them.
    const u32 tone = NameId("Play_Tone");
    // Property values are raw 32-bit words, so a float such as 50.0f goes through FloatBits while
    // 500 is stored as it is. Action 12 lists id 5 twice, once as a bus and once not. Action 15
    // targets the id of the first event, and actions 15 and 16 have no part of their own, so their
    // payloads end after the two property counts.
    std::vector<SItem> items = {
        {kItemAction, ActionPayload({11, 0x0403, 0x50, 0, {{14, 500}, {16, FloatBits(50.0f)}}, {{14, 0, 20}}, PlayPart(9)})},
        {kItemAction, ActionPayload({12, 0x0108, 0, 0, {{15, 100}}, {}, ExceptionsPart({{5, 0}, {5, 1}})})},
        {kItemAction, ActionPayload({13, 0x0204, 0, 0, {}, {}, PausePart(1, {})})},
        {kItemAction, ActionPayload({14, 0x1202, 0, 0, {}, {}, StatePart(1, 2)})},
        {kItemAction, ActionPayload({15, 0x2103, tone, 0, {}, {}, {}})},
        {kItemAction, ActionPayload({16, 0x0403, 0x50, 0, {}, {}, {}})},
        {kItemEvent, EventPayload(tone, {11, 12, 13, 14})},
        {kItemEvent, EventPayload(NameId("Loop_Back"), {15, 16})},
    };
    // The ids form a chain: event Play_Tone names action 60, which targets sound 50, whose source
    // is the tone in the media chunk. Sound 51 fills the optional parts of the node block:
    // effects, a path and, because auxFlags has bit 8 set, the four auxiliary buses.
    add("play_tone.bnk",
        CBankBuilder()
            .Header(10)
            .Media({{kMinimalToneMedia, ToneWave(440.0f, 10)}})
            .Hierarchy({{kItemSound, SoundPayload({.id = 50, .sourceId = kMinimalToneMedia, .mediaSize = 1000})},
                        {kItemSound, SoundPayload({.id = 51,
                                                   .sourceId = 2,
                                                   .pluginId = 0,
                                                   .effects = {{0, 3, 1, 0}, {1, 4, 0, 1}},
                                                   .parent = 50,
                                                   .properties = {{0, FloatBits(-3.0f)}},
                                                   .positioning = PathPositioning(0x09, 2, 8, {{0, 0, 0}, {1, 1, 1}}, {{0, 2}}),
                                                   .auxFlags = 8,
                                                   .auxBuses = {1, 2, 3, 4}})},
                        {kItemAction, ActionPayload({60, 0x0403, 50, 0, {}, {}, PlayPart(10)})},
                        {kItemEvent, EventPayload(NameId("Play_Tone"), {60})}}));
    // Read as signed 32-bit numbers, the first action has 0x7FFFFFFF plus a range up to
    // 0x7FFFFFFF, a sum that no longer fits in 32 bits. The second action's 0xFFFFFFFB is -5.
    add("huge_delays.bnk", CBankBuilder().Header(9).Hierarchy(
                               {{kItemAction, ActionPayload({1, 0x1202, 0, 0, {{14, 0x7FFFFFFF}}, {{14, 0x80000000u, 0x7FFFFFFF}},
                                                              StatePart(1, 2)})},
                                {kItemAction, ActionPayload({2, 0x1202, 0, 0, {{14, 0xFFFFFFFBu}}, {}, StatePart(1, 2)})}}));
    add("actions.bnk", CBankBuilder().Header(8).Media({{0x50, SilenceWave(2)}}).Hierarchy(items));
    // A tree: sounds, a mixer over them, a mixer over that and a sound that joins the top through its own record.
    SActorMixer top{.id = 71, .children = {70}};
    top.node.properties = {{0, FloatBits(-6.0f)}};
    // Children are tied to parents in two ways: mixers 70 and 71 list theirs, while sound 53 names
    // parent 71 and is missing from that mixer's list. Mixer 70 lists 52 before 51, so list order
    // differs from id order. Mixer 72 lists child 99, which is not in the bank.
    add("actor_mixers.bnk",
        CBankBuilder()
            .Header(11)
            .Media({{kMinimalToneMedia, ToneWave(440.0f, 10)}})
            .Hierarchy({{kItemSound, SoundPayload({.id = 52, .sourceId = kMinimalToneMedia, .mediaSize = 1000})},
                        {kItemSound, SoundPayload({.id = 51, .sourceId = kMinimalToneMedia, .mediaSize = 1000})},
                        {kItemActorMixer, ActorMixerPayload({.id = 70, .children = {52, 51}})},
                        {kItemActorMixer, ActorMixerPayload(top)},
                        {kItemSound, SoundPayload({.id = 53, .sourceId = kMinimalToneMedia, .parent = 71})},
                        {kItemActorMixer, ActorMixerPayload({.id = 72, .children = {99}})}}));
    // Masters, a child bus that ducks, a muted auxiliary bus and a sound routed into the child bus.
    add("buses.bnk",
        CBankBuilder()
            .Header(12)
            .Media({{kMinimalToneMedia, ToneWave(440.0f, 10)}})
            .Hierarchy({{kItemBus, BusPayload({.id = 80, .properties = {{0, FloatBits(-6.0f)}}})},
                        {kItemBus, BusPayload({.id = 81})},
                        {kItemBus, BusPayload({.id = 82,
                                               .parent = 80,
                                               .channelConfig = (0xFFFFFu << 12) | 0x100 | 2,
                                               .recoveryMs = 500,
                                               .ducks = {{83, -10.0f, 100, 300, 4, 0}},
                                               .effects = {{0, 5, 1, 0}}})},
                        {kItemAuxBus, BusPayload({.id = 83, .parent = 80, .flagsB = 8})},
                        {kItemSound, SoundPayload({.id = 54, .sourceId = kMinimalToneMedia, .outputBus = 82})},
                        {kItemBus, BusPayload({.id = 84, .parent = 99})}}));

    // Engine settings: state groups, a driven switch group, game parameters, environment curves and a platform;
    // then the same chunks cut short.
    SSettings settings;
    settings.groups = {{0x600, 500, {{1, 2, 2000}, {2, 1, 100}}}};
    // Both mappings name 0x800, the id of the first game parameter below. The second mapping has
    // no entries, and the second parameter has 0.5 in both of its neighbouring float fields.
    settings.mappings = {{0x700, 0x800, 0, {{0, 0xA, 9}, {50, 0xB, 9}}}, {0x701, 0x800, 0, {}}};
    settings.params = {{0x800, 25.0f, 1, 10.0f, 20.0f, 0}, {0x801, 0, 2, 0.5f, 0.5f, 3}};
    // Kept in a variable, like the environment bytes, because the whole bank and the cut one are
    // made from the same payload.
    const std::vector<u8> globals = SettingsPayload(settings);
    const std::vector<u8> environment =
        EnvironmentPayload({{1, 2, {ValuePoint(0, -1), ValuePoint(100, 0)}}, {1, 0, {}}, {0, 3, {ValuePoint(0, 2)}}});
    add("settings.bnk", CBankBuilder()
                            .Header(20)
                            .Chunk(kTagGlobals, globals)
                            .Chunk(kTagEnvironment, environment)
                            .Chunk(kTagPlatform, PlatformPayload("Linux")));
    // Chunk measures the shortened vectors, so the chunk sizes are right and the cut falls inside
    // the payload's own structure. The sources must keep at least 30 and 9 bytes for these ranges
    // to be valid. The platform chunk starts with the number 200 and has one byte behind it.
    add("settings_cut.bnk",
        CBankBuilder()
            .Header(21)
            .Chunk(kTagGlobals, std::vector<u8>(globals.begin(), globals.begin() + 30))
            .Chunk(kTagEnvironment, std::vector<u8>(environment.begin(), environment.begin() + 9))
            .Chunk(kTagPlatform, {200, 0, 0, 0, 'L'}));

    // Shared data items: state objects and attenuations (one with a cone, level curves and game-parameter curves).
    SAttenuation attenuation;
    attenuation.id = 0x61;
    attenuation.cone = true;
    attenuation.inside = 90.0f;
    attenuation.outside = 180.0f;
    // The values 0 and 1 match the two positions in the curves vector below; keep them in step
    // when a curve is added or removed.
    attenuation.curveOf[0] = 0;
    attenuation.curveOf[3] = 1;
    attenuation.curves = {{0, {ValuePoint(0, 0), ValuePoint(100, -96)}}, {2, {ValuePoint(0, -0.5f)}}};
    attenuation.paramCurves = {{7, 1, 2, 3, 10, 0, {ValuePoint(0, 1)}}, {9, 0, 0, 4, 11, 0, {}}};
    add("shared_items.bnk",
        CBankBuilder().Header(22).Hierarchy({{kItemState, StatePayload(0x51, {{0, FloatBits(-6.0f)}, {2, 7}})},
                                             {kItemState, StatePayload(0x52, {})},
                                             {kItemAttenuation, AttenuationPayload(attenuation)}}));
    // The last two arguments of Inner fit a first child position and a child count: node 0 covers
    // nodes 1 and 2, node 1 covers leaf 3 and node 2 covers leaf 4. Inserting a node shifts these
    // positions.
    const std::vector<u8> tree =
        TreeBytes({Inner(0, 1, 2), Inner(0, 3, 1), Inner(3, 4, 1), Leaf(4, 0x62, 100), Leaf(0, 0x61, 30, 50)});
    add("dialogue_events.bnk",
        CBankBuilder().Header(23).Hierarchy({{kItemDialogueEvent, DialogueEventPayload(0x71, 100, {1, 2}, 0, tree)},
                                             {kItemDialogueEvent, DialogueEventPayload(0x72, 40, {1, 2}, 1, tree)}}));
    SRandomSequence random;
    random.id = 0x90;
    random.avoidRepeat = 2;
    random.loopCount = 3;
    random.loopMin = -1;
    random.loopMax = 1;
    random.transitionMode = 1;
    random.transitionMs = 250.0f;
    random.children = {0x91, 0x92};
    // The playlist repeats the ids in children, and its second entry carries 0 to cover that edge
    // value.
    random.playlist = {{0x91, 10}, {0x92, 0}};
    add("random_sequence.bnk",
        CBankBuilder().Header(24).Hierarchy({{kItemActorMixer, ActorMixerPayload({0x91})},
                                             {kItemActorMixer, ActorMixerPayload({0x92})},
                                             {kItemRandomSequence, RandomSequencePayload(random)}}));
    SFx fx;
    fx.id = 0xA0;
    fx.pluginId = (0x77u << 16) + 3;
    fx.block = {1, 2, 3, 4};
    fx.media = {{0, 0x501}, {0, 0x502}};
    // Curve points are written as float bits: 0x3F800000 is 1.0, 0x40000000 is 2.0 and 0x42C80000
    // is 100.0. The second curve has no points.
    fx.curves = {{7, 0, 0, 3, 0x900, 0, {{0, 0x3F800000, 4}, {0x42C80000, 0x40000000, 4}}}, {8, 2, 0, 4, 0x901, 0, {}}};
    fx.properties = {{2, 0.5f}};
    // Shares id 0xA0 with the effect above but goes in under another item type, so the id alone
    // does not tell the two items apart.
    SFx none;
    none.id = 0xA0;
    add("effects.bnk", CBankBuilder().Header(25).Hierarchy({{kItemFxShareSet, FxPayload(fx)},
                                                            {kItemCustomFx, FxPayload(none)}}));
    SSound deviceSource;
    deviceSource.sourceId = 0x61;
    SBus feedbackBus;
    feedbackBus.id = 0xB1;
    add("feedback.bnk",
        CBankBuilder().Header(26).Hierarchy(
            {{kItemFeedbackBus, BusPayload(feedbackBus)},
             {kItemFeedbackNode, FeedbackNodePayload(0xB2, {{1, 2, -3.0f, deviceSource}, {1, 3, 0.0f, deviceSource}})}}));
    // A sound whose volume follows the LFO (-96 dB at 0, 0 dB at 1) and whose pitch follows the envelope.
    SSound modulated;
    modulated.id = 0xC3;
    modulated.sourceId = 0x62;
    // The last two bytes are the curve count, 2, low byte first. It has to equal the number of
    // passes of the loop below, since the node block copies these bytes without checking them.
    modulated.statesAndCurves = {0, 0, 0, 0, 2, 0};
    // Each row gives the modulator id, the property and the curve's y values as float bits:
    // 0xC2C00000 is -96.0 and 0x44960000 is 1200.0. The explicit u8 gives both tuples one type,
    // which the braced list needs.
    for (const auto& [source, property, y0, y1] :
         {std::tuple{0xC1u, u8{0}, 0xC2C00000u, 0u}, std::tuple{0xC2u, u8{2}, 0u, 0x44960000u}})
    {
        CByteWriter curve;
        curve.U32(source);
        curve.U8(2); // source kind: a modulator
        curve.U8(0);
        curve.U8(property);
        // Makes the ids of the two curves differ: 1 for property 0 and 3 for property 2.
        curve.U32(property + 1u);
        curve.U8(0);
        // The number of points, which must match the list in the loop below. A curve is then 14
        // bytes of head and two points of 12 bytes, 38 in all.
        curve.U16(2);
        for (const auto& point : {std::array<u32, 3>{0, y0, 4}, std::array<u32, 3>{0x3F800000, y1, 4}})
            for (u32 field : point)
                curve.U32(field);
        modulated.statesAndCurves.insert(modulated.statesAndCurves.end(), curve.Data().begin(), curve.Data().end());
    }
    // Ids 0xC1 and 0xC2 are the sources named by the sound's two curves, so changing one here
    // means changing it in the loop above as well.
    add("modulators.bnk",
        CBankBuilder().Header(27).Hierarchy(
            {{kItemLfo, ModulatorPayload(0xC1, {{0, 2}, {4, 0x40000000}, {5, 2}}, {{4, 0.0f, 1.0f}},
                                         {{7, 0, 0, 44, 0x900, 0, {{0, 0x3F800000, 4}}}})},
             {kItemEnvelope, ModulatorPayload(0xC2, {{13, 0xBF800000}, {15, 2}})},
             {kItemSound, SoundPayload(modulated)}}));
    // Child 0xD1 belongs to both switch values, and the default 0x35 is one of the listed values.
    // Only 0xD1 has a settings record; 0xD2 goes without one.
    SSwitchContainer switches{.id = 0xD0, .group = 0x33, .defaultValue = 0x35, .follow = 1, .children = {0xD1, 0xD2},
                              .entries = {{0x34, {0xD1}}, {0x35, {0xD1, 0xD2}}},
                              .settings = {{.id = 0xD1, .firstOnly = true, .onChange = 1, .fadeOutMs = 500}}};
    // The first child's curve falls from 1 at 0 to 0 at 100; the second child is associated with
    // an empty curve.
    SLayerContainer layers{.id = 0xE0,
                           .children = {0xE1, 0xE2},
                           .layers = {{.id = 0xE5,
                                       .crossfadeParameter = 0x36,
                                       .associations = {{0xE1, {{0.0f, 1.0f}, {100.0f, 0.0f}}}, {0xE2, {}}}}}};
    // Each container comes after the childless mixers it names, so every child id resolves to an
    // item already listed.
    add("containers.bnk",
        CBankBuilder().Header(28).Hierarchy({{kItemActorMixer, ActorMixerPayload({0xD1})},
                                             {kItemActorMixer, ActorMixerPayload({0xD2})},
                                             {kItemSwitch, SwitchPayload(switches)},
                                             {kItemActorMixer, ActorMixerPayload({0xE1})},
                                             {kItemActorMixer, ActorMixerPayload({0xE2})},
                                             {kItemLayer, LayerPayload(layers)}}));
    return banks;
}
} // namespace NZyrEngine::BankWriter
