/*
 * Checks which sound parameters a contact name sends to an entity, and in what order. Each test
 * fills a table with entries made of a name, a base name and pairs of id and value, applies one
 * name to an entity and compares the ids its emitter recorded. A base is applied before the entry
 * that names it, so the entry's own value is the last one written. The emitter belongs to the
 * fixture and is only lent to the entity.
 */
#include "game/qorvale/client/contact_parms.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/game_links.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace NZyrQorTest
{
namespace
{
using namespace NZyrEngine;

// An emitter that records the sound parameters it is given, in order.
class CRecordingEmitter : public CQorSoundEmitter
{
public:
    void Initialise(const char*, u32, u32) override {}
    void SetParent(CNode3D*) override {}
    void SetPosition(const CVector3&) override {}
    void SetRotation(const CVector4&) override {}
    void SetScale(const CVector3&) override {}
    ErrCode SetActiveListeners(u32) override { return kOk; }
    bool IsPlaying() override { return false; }
    i64 GetGameObjectId() override { return -1; }
    void PostEvent(u32) override {}
    // Appends instead of overwriting, so two writes to one id both stay visible and their order
    // can be checked.
    void SetParameter(u32 id, f32 value) override { set.emplace_back(id, value); }
    void SetSwitch(u32, u32) override {}
    CNode3D* GetNode() override { return nullptr; }
    void Release() override {}
    std::vector<std::pair<u32, f32>> set;
};

struct SContactFixture
{
    SContactFixture() { entity.soundEmitter = &emitter; }
    // The entity is destroyed before the emitter, as the later member, and by then it no longer
    // points at an emitter it does not own.
    ~SContactFixture() { entity.soundEmitter = nullptr; }
    // The sound parameter ids applied, in order.
    std::vector<u32> Ids() const
    {
        std::vector<u32> ids;
        for (const auto& p : emitter.set)
            ids.push_back(p.first);
        return ids;
    }
    CQorContactParmTable table;
    CRecordingEmitter emitter;
    SQorEntity entity;
};

TEST(QorContactParms, ABaseAppliesFirstSoTheEntrysOwnValuesWin)
{
    SContactFixture f;
    f.table.AddEntry(ZYR_SYM("stone"), CSymbol64(), {}, {{7, 0.25f}});
    f.table.AddEntry(ZYR_SYM("wet_stone"), ZYR_SYM("stone"), {}, {{7, 0.75f}, {0, 9.0f}, {8, 1.0f}});
    f.table.Apply(&f.entity, ZYR_SYM("wet_stone"));
    EXPECT_EQ(f.Ids(), (std::vector<u32>{7, 7, 8})) << "base first; id 0 skipped";
    EXPECT_EQ(f.emitter.set[1].second, 0.75f);
}

TEST(QorContactParms, AChainThatComesBackEndsAfterEachEntryOnce)
{
    SContactFixture f;
    // Applying a goes to its base b, whose base is a again, and the chain stops there. The base
    // comes first, so the ids are 2 and then 1.
    f.table.AddEntry(ZYR_SYM("a"), ZYR_SYM("b"), {}, {{1, 1.0f}});
    f.table.AddEntry(ZYR_SYM("b"), ZYR_SYM("a"), {}, {{2, 2.0f}});
    f.table.AddEntry(ZYR_SYM("self"), ZYR_SYM("self"), {}, {{3, 3.0f}});
    f.table.Apply(&f.entity, ZYR_SYM("a"));
    EXPECT_EQ(f.Ids(), (std::vector<u32>{2, 1}));
    f.emitter.set.clear();
    f.table.Apply(&f.entity, ZYR_SYM("self"));
    EXPECT_EQ(f.Ids(), (std::vector<u32>{3}));
    f.emitter.set.clear();
    f.table.Apply(&f.entity, ZYR_SYM("a"));
    EXPECT_EQ(f.Ids(), (std::vector<u32>{2, 1})) << "each call applies the chain again";
}

TEST(QorContactParms, MissingNamesFallBackToDefaultAndTheEmptyNameFollowsContact)
{
    struct SCase
    {
        bool withDefault;
        bool withNoContact;
        CSymbol64 symbol;
        bool inContact;
        std::vector<u32> ids;
    };
    // The default entry names no_contact as its base, yet 10 never comes with 20: that base is not
    // applied, even when default is asked for by name. Without a no_contact entry, an empty name
    // out of contact applies nothing instead of falling back to default.
    const SCase cases[] = {
        {true, true, ZYR_SYM("unknown"), false, {10}},
        {false, true, ZYR_SYM("unknown"), false, {}},
        {true, true, CSymbol64(), true, {10}},
        {true, true, CSymbol64(), false, {20}},
        {true, false, CSymbol64(), false, {}},
        {true, true, ZYR_SYM("default"), false, {10}},
    };
    for (const SCase& c : cases)
    {
        SContactFixture f;
        if (c.withDefault)
            f.table.AddEntry(ZYR_SYM("default"), ZYR_SYM("no_contact"), {}, {{10, 1.0f}});
        if (c.withNoContact)
            f.table.AddEntry(ZYR_SYM("no_contact"), CSymbol64(), {}, {{20, 1.0f}});
        // The flag is set or cleared explicitly, so the case does not depend on how a new entity
        // starts.
        f.entity.flags = c.inContact ? (f.entity.flags | SQorEntity::kFlagInContact)
                                     : (f.entity.flags & ~SQorEntity::kFlagInContact);
        f.table.Apply(&f.entity, c.symbol);
        EXPECT_EQ(f.Ids(), c.ids) << c.withDefault << c.withNoContact << c.inContact;
    }
}
} // namespace
} // namespace NZyrQorTest
