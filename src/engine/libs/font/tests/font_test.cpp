/*
 * Tests how a font instance drives the two graphics instances it owns, a material and a texture,
 * through load, activate, deactivate and unload. CTestFont plugs fakes into CFontT; each fake
 * appends its calls to the shared g_journal, so a test can compare the exact order across both
 * objects. Failure switches on the fakes then show which state the font keeps after an error and
 * that a later call can finish the job. The fixture empties the journal before each test, since it
 * is a global.
 */
#include "containers/testing/test_support.h"
#include "font/font.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// What the fake graphics instances were asked to do, in order.
std::vector<std::string> g_journal;

// A stand-in for a graphics instance (material or texture): it records its
// calls and can be told to fail any of them.
class CFakeInstance : public CResourceInstance
{
public:
    explicit CFakeInstance(const char* name) : m_name(name) {}

    // Notes the call and the asset before the failure switch is looked at, so a refused load still
    // shows in the journal. On success FinishLoad marks the instance loaded without any resource
    // behind it.
    ErrCode Load(CSymbol64 asset, u32 flags) override
    {
        Note("load " + std::to_string(flags));
        loadedAsset = asset;
        if (failLoad)
            return ZYR_RAISE(kCodeError, "%s load failed", m_name);
        return FinishLoad();
    }
    // A forced failure returns before the base class runs, so the instance keeps its loaded state
    // and a later attempt has something left to unload.
    ErrCode Unload(u32 flags) override
    {
        Note("unload " + std::to_string(flags));
        if (failUnload)
            return ZYR_RAISE(kCodeError, "%s unload failed", m_name);
        return CResourceInstance::Unload(flags);
    }
    ErrCode Activate() override
    {
        Note("activate");
        return CResourceInstance::Activate();
    }
    // As with Unload, failing early leaves the base state untouched, so the fake still counts as
    // activated.
    ErrCode Deactivate() override
    {
        Note("deactivate");
        if (failDeactivate)
            return ZYR_RAISE(kCodeError, "%s deactivate failed", m_name);
        return CResourceInstance::Deactivate();
    }

    CSymbol64 loadedAsset;
    bool failLoad = false;
    bool failUnload = false;
    bool failDeactivate = false;

private:
    void Note(const std::string& what) { g_journal.push_back(std::string(m_name) + " " + what); }

    // Only the pointer is kept; the names passed in are string literals, which live for the whole
    // program.
    const char* m_name;
};

class CFakeMaterial : public CFakeInstance
{
public:
    CFakeMaterial() : CFakeInstance("material") {}
};

class CFakeTexture : public CFakeInstance
{
public:
    CFakeTexture() : CFakeInstance("texture") {}
};

using CTestFont = CFontT<CFakeMaterial, CFakeTexture>;

class FontInstance : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        g_journal.clear();
    }

    // The casts hold only for a CTestFont, whose graphics members are fakes. Passing a font built
    // on other instance types would be undefined behaviour.
    CFakeInstance& Material(CFont& font) { return static_cast<CFakeInstance&>(font.GetMaterialInstance()); }
    CFakeInstance& Texture(CFont& font) { return static_cast<CFakeInstance&>(font.GetTextureInstance()); }
};

TEST_F(FontInstance, LoadBuildsTheFontAndLoadsItsGraphicsThenActivatesOnlyTheMaterial)
{
    CTestFont font;
    EXPECT_EQ(font.Load(ZYR_SYM("default_font"), 1), kOk);
    ASSERT_NE(font.GetFont(), nullptr);
    EXPECT_EQ(font.GetFont()->GetAssetSymbol(), ZYR_SYM("default_font"));
    EXPECT_EQ(font.GetFont()->GetGlyphs().Count(), 96u);
    // The font data hangs on GetFont, while the resource slot inherited from the instance stays
    // empty.
    EXPECT_EQ(font.GetResource(), nullptr);
    EXPECT_EQ(Texture(font).loadedAsset, ZYR_SYM("font_default"));
    EXPECT_EQ(Material(font).loadedAsset, font.GetFont()->GetMaterial());
    EXPECT_TRUE(font.IsLoaded());

    EXPECT_EQ(font.Activate(), kOk);
    EXPECT_TRUE(font.IsActivated());
    EXPECT_TRUE(Material(font).IsActivated());
    EXPECT_FALSE(Texture(font).IsActivated());

    EXPECT_EQ(font.Deactivate(), kOk);
    EXPECT_EQ(font.Unload(1), kOk);
    EXPECT_EQ(font.GetFont(), nullptr);
    EXPECT_EQ(font.GetFlags(), 0u);
    EXPECT_FALSE(Material(font).IsLoaded());
    EXPECT_FALSE(Texture(font).IsLoaded());
    // The texture is loaded first and unloaded last, with the material nested inside. The texture
    // has no activate or deactivate entry.
    const std::vector<std::string> expected = {"texture load 1",      "material load 1",   "material activate",
                                               "material deactivate", "material unload 1", "texture unload 1"};
    EXPECT_EQ(g_journal, expected);
}

TEST_F(FontInstance, ASecondLoadUnloadsFirstAndRebuildsTheFont)
{
    CTestFont font;
    ASSERT_EQ(font.Load(ZYR_SYM("a"), 1), kOk);
    // Drops the entries of the first load, so the journal holds just what the second one causes,
    // including its implicit unload.
    g_journal.clear();
    ASSERT_EQ(font.Load(ZYR_SYM("b"), 0), kOk);
    // Both unloads and the texture load carry 1 although this call passes 0; the caller's flags
    // decide here only whether the material is loaded.
    const std::vector<std::string> expected = {"material unload 1", "texture unload 1", "texture load 1"};
    EXPECT_EQ(g_journal, expected);
    EXPECT_EQ(font.GetFont()->GetAssetSymbol(), ZYR_SYM("b"));
    EXPECT_FALSE(Material(font).IsLoaded()) << "flags 0 leave the material alone";
}

TEST_F(FontInstance, UnloadingANeverLoadedFontDoesNothing)
{
    CTestFont font;
    EXPECT_EQ(font.Unload(1), kOk);
    EXPECT_EQ(font.Deactivate(), kOk);
    EXPECT_TRUE(g_journal.empty());
}

TEST_F(FontInstance, ATextureFailureIsReturnedAndTheHalfBuiltFontGoesWithTheNextUnload)
{
    CTestFont font;
    // The switch must be set before Load, and the fakes exist from construction on, so they can be
    // reached on a font that was never loaded.
    Texture(font).failLoad = true;
    EXPECT_TRUE(IsError(font.Load(ZYR_SYM("default_font"), 1), kCodeError, "texture load failed"));
    EXPECT_NE(font.GetFont(), nullptr);
    EXPECT_FALSE(font.IsLoaded());
    EXPECT_FALSE(Material(font).IsLoaded()) << "the material is not loaded after a failure";
    // The font never reached the loaded state, yet Unload must still release what was built. An
    // early return on a missing loaded bit would leave the font resource behind.
    EXPECT_EQ(font.Unload(1), kOk);
    EXPECT_EQ(font.GetFont(), nullptr);
}

TEST_F(FontInstance, AMaterialFailureIsReturned)
{
    CTestFont font;
    Material(font).failLoad = true;
    EXPECT_TRUE(IsError(font.Load(ZYR_SYM("default_font"), 1), kCodeError, "material load failed"));
    EXPECT_FALSE(font.IsLoaded());
    // The texture had loaded before the material failed, so this unload has to cope with one
    // loaded and one unloaded graphics instance.
    EXPECT_EQ(font.Unload(1), kOk);
}

TEST_F(FontInstance, AFailedUnloadOfTheGraphicsKeepsTheFont)
{
    CTestFont font;
    ASSERT_EQ(font.Load(ZYR_SYM("default_font"), 1), kOk);
    Material(font).failUnload = true;
    // The material goes first and its error is the one returned, but it does not stop the
    // texture's unload. The font stays loaded, which lets the second Unload below retry.
    EXPECT_TRUE(IsError(font.Unload(1), kCodeError, "material unload failed"));
    EXPECT_NE(font.GetFont(), nullptr);
    EXPECT_TRUE(font.IsLoaded());
    EXPECT_FALSE(Texture(font).IsLoaded()) << "the texture was still unloaded";
    Material(font).failUnload = false;
    EXPECT_EQ(font.Unload(1), kOk);
    EXPECT_EQ(font.GetFont(), nullptr);
}

TEST_F(FontInstance, AFailedDeactivationKeepsTheActivatedBit)
{
    CTestFont font;
    ASSERT_EQ(font.LoadAndActivate(ZYR_SYM("default_font")), kOk);
    Material(font).failDeactivate = true;
    EXPECT_TRUE(IsError(font.Deactivate(), kCodeError, "material deactivate failed"));
    // If the bit were cleared despite the error, the next Deactivate could take the font for
    // inactive and skip the material.
    EXPECT_TRUE(font.IsActivated());
    Material(font).failDeactivate = false;
    EXPECT_EQ(font.DeactivateAndUnload(), kOk);
    EXPECT_EQ(font.GetFlags(), 0u);
}

TEST_F(FontInstance, DestroyingALiveFontDeactivatesAndUnloadsItsGraphics)
{
    CTestAllocator allocator;
    {
        // The font is declared after the scope, so it is destroyed first, while the test allocator
        // is still the current one.
        CAllocatorScope scope(&allocator);
        CTestFont font;
        ASSERT_EQ(font.LoadAndActivate(ZYR_SYM("default_font")), kOk);
        // Clearing here leaves only the calls made by the destructor for the comparison.
        g_journal.clear();
    }
    const std::vector<std::string> expected = {"material deactivate", "material unload 1", "texture unload 1"};
    EXPECT_EQ(g_journal, expected);
    EXPECT_EQ(allocator.live, 0) << "the font resource went back to its allocator";
}

TEST_F(FontInstance, AFontThatCannotBeBuiltReportsItWithoutLoadingTheMaterial)
{
    CTestAllocator allocator;
    allocator.failAllocate = true;
    CAllocatorScope scope(&allocator);
    CTestFont font;
    // The out-of-memory error is returned even though the texture load that was also tried
    // succeeds. The material is loaded only when both of those steps went well.
    EXPECT_TRUE(IsError(font.Load(ZYR_SYM("default_font"), 1), kCodeError, "out of memory"));
    EXPECT_EQ(font.GetFont(), nullptr);
    EXPECT_TRUE(Texture(font).IsLoaded()) << "the texture load is still tried";
    EXPECT_FALSE(Material(font).IsLoaded());
    EXPECT_EQ(font.Unload(1), kOk);
    EXPECT_FALSE(Texture(font).IsLoaded()) << "the texture goes although no font was built";
}
} // namespace
