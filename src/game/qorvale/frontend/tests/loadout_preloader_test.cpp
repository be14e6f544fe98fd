/*
 * Drives a CQorLoadoutPreloader against an in-memory archive source and checks what it requests,
 * references and lets go. A test maps resources to archives, hands profile JSON to Refresh, then
 * lets Drain alternate Update with finished loads until nothing is pending. The fake's counters,
 * keyed by archive hash, are read next to GetHeld. The fake has to outlive the preloader, which
 * keeps using it and still releases references when it is destroyed.
 */
#include "game/qorvale/frontend/loadout_preloader.h"

#include "json/json.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

using namespace NZyrEngine;

namespace
{
// Archives named "<resource>.zpk" except where the test maps a resource elsewhere; loads finish after a number
// of updates the test chooses.
class CFakeArchives : public CQorArchiveSource
{
public:
    // Only resources entered through Map resolve; one without an entry gives a default-constructed
    // symbol.
    CSymbol64 ArchiveOf(CSymbol64 resource) override
    {
        auto it = archiveOf.find(resource.Value());
        return it != archiveOf.end() ? CSymbol64(it->second) : CSymbol64();
    }
    bool IsReady(CSymbol64 archive) override { return ready.count(archive.Value()) != 0; }
    // Counts the call and nothing more: an archive becomes ready only when Drain or the test puts
    // it into the ready set.
    void Request(CSymbol64 archive) override { ++requests[archive.Value()]; }
    void AddReference(CSymbol64 archive) override { ++references[archive.Value()]; }
    // Shares its counter with AddReference, so the value is the net number held: 0 means balanced,
    // below 0 means released too often.
    void Release(CSymbol64 archive) override { --references[archive.Value()]; }

    void Map(const char* resource, const char* archive)
    {
        archiveOf[CSymbol64::HashString(resource)] = CSymbol64::HashString(archive);
    }
    static u64 Sym(const char* text) { return CSymbol64::HashString(text); }

    std::map<u64, u64> archiveOf;
    std::set<u64> ready;
    std::map<u64, int> requests;
    std::map<u64, int> references;
};

std::unique_ptr<CJson> Profile(const char* text)
{
    auto json = std::make_unique<CJson>();
    EXPECT_EQ(json->ParseText(text, std::char_traits<char>::length(text)), kOk);
    return json;
}

// Plays the loader: an archive requested in one step is ready for the Update of the next. A single
// archive is requested in step 0 and can be taken in step 1. The bound of 32 steps ends the loop
// without a failure even if something stays pending, so the caller's expectations have to catch
// that.
void Drain(CQorLoadoutPreloader& preloader, CFakeArchives& archives)
{
    for (int step = 0; step < 32 && preloader.HasPending(); ++step)
    {
        preloader.Update();
        // Whatever was requested finishes loading before the next step.
        for (const auto& [archive, count] : archives.requests)
            if (count > 0)
                archives.ready.insert(archive);
    }
}
} // namespace

TEST(LoadoutPreloader, SharedSceneIsRequestedOnce)
{
    CFakeArchives archives;
    archives.Map("arena_form", "forms.zpk");
    archives.Map("orb", "props.zpk");
    archives.Map("ring", "props.zpk");
    CQorLoadoutPreloader preloader(&archives);
    const auto profile = Profile(R"({"loadout":[
        {"resource":{"scene":"arena_form","attachments":{"floating":["orb"],"tumbling":["ring"]}}},
        {"resource":{"scene":"arena_form"}}]})");
    preloader.Refresh(profile.get());
    Drain(preloader, archives);
    EXPECT_EQ(archives.requests[CFakeArchives::Sym("forms.zpk")], 1);
    EXPECT_EQ(archives.requests[CFakeArchives::Sym("props.zpk")], 1);
    // Four mentions of three resources come down to two archives, and the scene named by both
    // loadouts holds one reference, not two.
    EXPECT_EQ(preloader.GetHeld().size(), 2u);
    EXPECT_EQ(archives.references[CFakeArchives::Sym("forms.zpk")], 1);
}

TEST(LoadoutPreloader, NoLoadoutsReleasesEverything)
{
    CFakeArchives archives;
    archives.Map("arena_form", "forms.zpk");
    CQorLoadoutPreloader preloader(&archives);
    const auto profile = Profile(R"({"loadout":[{"resource":{"scene":"arena_form"}}]})");
    preloader.Refresh(profile.get());
    Drain(preloader, archives);
    // Without something held here, the empty set expected below would prove nothing.
    ASSERT_EQ(preloader.GetHeld().size(), 1u);
    const auto empty = Profile(R"({"displayname":"x"})");
    // The release happens inside Refresh itself: no Update runs before the checks.
    preloader.Refresh(empty.get());
    EXPECT_TRUE(preloader.GetHeld().empty());
    EXPECT_EQ(archives.references[CFakeArchives::Sym("forms.zpk")], 0);
}

TEST(LoadoutPreloader, LoadedArchiveIsTakenWithoutWaiting)
{
    CFakeArchives archives;
    archives.Map("arena_form", "forms.zpk");
    archives.ready.insert(CFakeArchives::Sym("forms.zpk"));
    CQorLoadoutPreloader preloader(&archives);
    const auto profile = Profile(R"({"loadout":[{"resource":{"scene":"arena_form"}}]})");
    preloader.Refresh(profile.get());
    // Held straight after Refresh, before any Update. The Drain that follows shows that no late
    // request or second reference comes.
    EXPECT_EQ(preloader.GetHeld().size(), 1u);
    Drain(preloader, archives);
    EXPECT_EQ(archives.requests[CFakeArchives::Sym("forms.zpk")], 0);
    EXPECT_EQ(archives.references[CFakeArchives::Sym("forms.zpk")], 1);
}

TEST(LoadoutPreloader, RefreshDuringALoad)
{
    CFakeArchives archives;
    archives.Map("a", "a.zpk");
    archives.Map("b", "b.zpk");
    const u64 a = CFakeArchives::Sym("a.zpk");
    const auto wantsA = Profile(R"({"loadout":[{"resource":{"scene":"a"}}]})");
    const auto wantsB = Profile(R"({"loadout":[{"resource":{"scene":"b"}}]})");

    // The load of a runs when a refresh stops wanting it: it is let go when it completes.
    {
        CQorLoadoutPreloader preloader(&archives);
        preloader.Refresh(wantsA.get());
        preloader.Update();
        // The load must be in flight here; otherwise the next Refresh would merely drop a queued
        // entry.
        ASSERT_EQ(archives.requests[a], 1);
        preloader.Refresh(wantsB.get());
        archives.ready.insert(a);
        Drain(preloader, archives);
        EXPECT_EQ(preloader.GetHeld().count(a), 0u);
        // Checked while the preloader still lives, so its destructor can't be what brought the
        // count to 0.
        EXPECT_EQ(archives.references[a], 0);
        EXPECT_EQ(preloader.GetHeld().count(CFakeArchives::Sym("b.zpk")), 1u);
    }
    // The mappings stay, but a left ready would let the second preloader take it at once, with no
    // load to interrupt.
    archives.ready.clear();
    archives.requests.clear();
    archives.references.clear();
    // Queued again by the new refresh: it is kept.
    {
        CQorLoadoutPreloader preloader(&archives);
        preloader.Refresh(wantsA.get());
        preloader.Update();
        preloader.Refresh(wantsA.get());
        archives.ready.insert(a);
        Drain(preloader, archives);
        EXPECT_EQ(preloader.GetHeld().count(a), 1u);
        EXPECT_EQ(archives.references[a], 1);
        // The second Refresh joins the load already running instead of requesting the archive
        // again.
        EXPECT_EQ(archives.requests[a], 1);
    }
    EXPECT_EQ(archives.references[a], 0) << "the preloader lets go of everything it holds";
}

TEST(LoadoutPreloader, WithoutAProfileOnlyCancels)
{
    CFakeArchives archives;
    archives.Map("a", "a.zpk");
    CQorLoadoutPreloader preloader(&archives);
    const auto profile = Profile(R"({"loadout":[{"resource":{"scene":"a"}}]})");
    preloader.Refresh(profile.get());
    preloader.Refresh(nullptr);
    // Had the null profile left the entry queued, this would send its request and the count below
    // would be 1.
    Drain(preloader, archives);
    EXPECT_TRUE(preloader.GetHeld().empty());
    EXPECT_EQ(archives.requests[CFakeArchives::Sym("a.zpk")], 0) << "cancelled before its load started";
}
