/*
 * Checks how a factory registry picks, orders, counts and frees the factories that make presences
 * for a (category, class) pair. The fixture publishes a fresh registry before each test, so
 * installers, which are given no registry, register with it and withdraw when they are destroyed.
 * Tests therefore steer the registry through installer lifetimes and read the outcome by making an
 * object and looking at its class. Where counts or keys are themselves the subject, they call the
 * registry directly.
 */
#include "memory/testing/test_allocator.h"
#include "resource/factory_installer.h"
#include "resource/factory_registry.h"
#include "resource/tests/resource_test_support.h"

#include <gtest/gtest.h>

#include <memory>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kResource = CResource::kTypeSymbol;
constexpr CSymbol64 kTest = CTestResource::kTypeSymbol;

// A class whose type records skip CTestResource although it derives from it: an override of CTestResource by it
// finds no such ancestor.
class CStrayResource : public CTestResource
{
    // The second argument is the parent in the type records, so the recorded chain runs from
    // CStrayResource straight to CResource. The false keeps the class in its parent's category,
    // which is why it is looked up under kResource below.
    ZYR_PRESENCE_TYPE(CStrayResource, CResource, false, "CStrayResource")

public:
    explicit CStrayResource(const CPresenceInit& init = GetInit()) : CTestResource(init) {}
};
ZYR_PRESENCE_TYPE_DEFINE(CStrayResource)

// Publishes a fresh registry for each test.
class FactoryRegistry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, so a test does not run against a registry that
        // something else left published.
        ASSERT_EQ(GetFactoryRegistry(), nullptr);
        SetFactoryRegistry(&registry);
    }
    void TearDown() override
    {
        // Installers local to a test body are gone by now and have withdrawn from the still
        // published registry. The pointer is reset before the fixture, which owns the registry, is
        // destroyed.
        SetFactoryRegistry(nullptr);
        registry.Clear();
    }

    // The class symbol of what the registry makes for (CResource, cls), or the empty symbol; the object is
    // destroyed again.
    CSymbol64 MadeFor(CSymbol64 cls)
    {
        CPresence* made = registry.Create(kResource, cls);
        if (made == nullptr)
            return CSymbol64();
        // Read before the object is destroyed; nothing of the object may be used after that.
        const CSymbol64 result = made->GetClass();
        DestroyPresence(made);
        return result;
    }

    CFactoryRegistry registry;
};

TEST_F(FactoryRegistry, NothingIsMadeForPairsThatWereNeverInstalled)
{
    EXPECT_EQ(registry.Create(kResource, kTest), nullptr);
    CFactoryInstaller<CTestResource> installer;
    // One half of the pair is wrong at a time: first an unknown class in a known category, then a
    // known class in an unknown category. The last check shows that the right pair does work at
    // this point.
    EXPECT_EQ(registry.Create(kResource, ZYR_SYM("CTestResourceU")), nullptr);
    EXPECT_EQ(registry.Create(ZYR_SYM("CNode3D"), kTest), nullptr);
    EXPECT_EQ(MadeFor(kTest), kTest);
}

TEST_F(FactoryRegistry, AnOverrideReplacesItsBaseUntilItIsRemoved)
{
    CFactoryInstaller<CTestResource> base;
    EXPECT_EQ(MadeFor(kTest), kTest);
    {
        CFactoryOverrideInstaller<CTestResourceU, CTestResource> over;
        // The count covers ancestor lists only. The override also sits in the list of its own
        // class, as the CTestResourceU lookup below shows, but that entry is not counted.
        EXPECT_EQ(over.GetRegistrationCount(), 1u);
        EXPECT_EQ(MadeFor(kTest), CTestResourceU::kTypeSymbol);
        EXPECT_EQ(MadeFor(CTestResourceU::kTypeSymbol), CTestResourceU::kTypeSymbol);
    }
    EXPECT_EQ(MadeFor(kTest), kTest);
    EXPECT_EQ(MadeFor(CTestResourceU::kTypeSymbol), CSymbol64());
}

TEST_F(FactoryRegistry, TheMostDerivedProductLeadsWhateverTheInstallOrder)
{
    // Held by pointer so that it can be removed before the base installer, which plain scoping
    // would not allow since it is built first.
    auto over = std::make_unique<CFactoryOverrideInstaller<CTestResourceU, CTestResource>>();
    CFactoryInstaller<CTestResource> base;
    EXPECT_EQ(MadeFor(kTest), CTestResourceU::kTypeSymbol);
    CFactoryList* list = registry.FindList(kResource, kTest);
    ASSERT_NE(list, nullptr);
    // The list is kept with derived products ahead of their bases and Create takes the head. Here
    // the override came first and in the test above it came second, with the same result.
    EXPECT_EQ(list->GetHead()->GetProductClass(), CTestResourceU::kTypeSymbol);
    EXPECT_EQ(list->GetHead()->GetNext()->GetProductClass(), kTest);
    over.reset();
    EXPECT_EQ(MadeFor(kTest), kTest);
}

TEST_F(FactoryRegistry, OfTwoUnrelatedOverridesTheFirstInstalledLeads)
{
    CFactoryInstaller<CTestResource> base;
    CFactoryOverrideInstaller<CTestResourceU, CTestResource> first;
    auto second = std::make_unique<CFactoryOverrideInstaller<CTestResourceV, CTestResource>>();
    EXPECT_EQ(MadeFor(kTest), CTestResourceU::kTypeSymbol);
    CFactoryList* list = registry.FindList(kResource, kTest);
    ASSERT_NE(list, nullptr);
    // The order is CTestResourceU, CTestResourceV, CTestResource: a newcomer goes behind an
    // unrelated product but ahead of its own base, even though the base was installed before both.
    EXPECT_EQ(list->GetHead()->GetNext()->GetProductClass(), CTestResourceV::kTypeSymbol);
    EXPECT_EQ(list->GetHead()->GetNext()->GetNext()->GetProductClass(), kTest);
    // Removes the middle entry. The list pointer stays usable because the list still has two
    // factories in it.
    second.reset();
    EXPECT_EQ(list->GetHead()->GetNext()->GetProductClass(), kTest);
}

TEST_F(FactoryRegistry, InstallersOfOneClassShareOneCountedFactory)
{
    auto first = std::make_unique<CFactoryInstaller<CTestResource>>();
    auto second = std::make_unique<CFactoryInstaller<CTestResource>>();
    ASSERT_NE(first->GetFactory(), nullptr);
    // Installing the same product for the same pair again finds the existing factory and raises
    // its count to 2. Dropping one installer brings it to 1 and the factory keeps working.
    EXPECT_EQ(first->GetFactory(), second->GetFactory());
    EXPECT_EQ(first->GetFactory()->GetReferenceCount(), 2u);
    first.reset();
    EXPECT_EQ(MadeFor(kTest), kTest);
    EXPECT_EQ(second->GetFactory()->GetReferenceCount(), 1u);
    {
        // Another list of the category keeps the category when the first list goes.
        CFactoryInstaller<CTestResourceU> other;
        second.reset();
        EXPECT_EQ(registry.FindList(kResource, kTest), nullptr);
        EXPECT_EQ(registry.GetCategoryCount(), 1u);
    }
    // A category goes with its last list: the count is 1 while the CTestResourceU list stands and
    // 0 once that installer leaves its scope.
    EXPECT_EQ(registry.GetCategoryCount(), 0u);
}

TEST_F(FactoryRegistry, AnOverrideOfAClassItsTypesDoNotLeadToInstallsOnlyItself)
{
    CFactoryInstaller<CTestResource> base;
    {
        CFactoryOverrideInstaller<CStrayResource, CTestResource> stray;
        // The walk up from CStrayResource meets CResource and then CPresence but not
        // CTestResource, so no ancestor registration is made.
        EXPECT_EQ(stray.GetRegistrationCount(), 0u);
        EXPECT_EQ(MadeFor(kTest), kTest);
        EXPECT_EQ(MadeFor(CStrayResource::kTypeSymbol), CStrayResource::kTypeSymbol);
        // The ancestors passed during the failed walk must not be left with lists of their own.
        EXPECT_EQ(registry.FindList(kResource, kResource), nullptr);
        EXPECT_EQ(registry.FindList(CPresence::kTypeSymbol, CPresence::kTypeSymbol), nullptr);
    }
    EXPECT_EQ(registry.FindList(kResource, CStrayResource::kTypeSymbol), nullptr);
}

TEST_F(FactoryRegistry, FactoriesAreFreedThroughTheAllocatorThatMadeThem)
{
    CTestAllocator maker;
    CTestAllocator bystander;
    // Declared outside both scopes so that it can be built under one allocator and destroyed under
    // the other.
    std::unique_ptr<CFactoryInstaller<CTestResource>> installer;
    {
        CAllocatorScope scope(&maker);
        installer = std::make_unique<CFactoryInstaller<CTestResource>>();
    }
    EXPECT_GT(maker.live, 0);
    {
        CAllocatorScope scope(&bystander);
        CPresence* made = registry.Create(kResource, kTest);
        ASSERT_NE(made, nullptr);
        // The product comes from the allocator that is current at Create, not from the one that
        // holds the factory.
        EXPECT_EQ(made->GetAllocator(), &bystander);
        DestroyPresence(made);
        EXPECT_EQ(bystander.live, 0);
        installer.reset();
    }
    EXPECT_EQ(maker.live, 0);
    // The single free is the product. The factory and its records went back to maker although
    // bystander was current during the reset.
    EXPECT_EQ(bystander.frees, 1u);
}

TEST_F(FactoryRegistry, FailedAllocationsLeaveNoEmptyCategoryOrList)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    // Stepping failAfter from 0 to 3 lets an install break off at different points. Wherever that
    // happens, the registry must end up with either a working factory or no category at all.
    for (i64 budget = 0; budget < 4; ++budget)
    {
        allocator.failAfter = budget;
        CFactoryInstaller<CTestResource> installer;
        // Put back before the checks, because MadeFor allocates its object from this same
        // allocator.
        allocator.failAfter = -1;
        if (installer.GetFactory() == nullptr)
        {
            EXPECT_EQ(registry.GetCategoryCount(), 0u) << budget;
            EXPECT_EQ(registry.Create(kResource, kTest), nullptr);
        }
        else
            EXPECT_EQ(MadeFor(kTest), kTest);
    }
    EXPECT_EQ(registry.GetCategoryCount(), 0u);
    EXPECT_EQ(allocator.live, 0);
}

TEST_F(FactoryRegistry, ClearEmptiesTheRegistryWhateverTheCounts)
{
    // Installed directly, so no installer tries to withdraw after Clear. The first two calls share
    // one factory with a count of 2, the third adds a second product to that list, and the fourth
    // opens another category.
    registry.InstallFactory<CTestResource>(kResource, kTest);
    registry.InstallFactory<CTestResource>(kResource, kTest);
    registry.InstallFactory<CTestResourceU>(kResource, kTest);
    registry.InstallFactory<CPresenceTagged>(CPresenceTagged::kTypeSymbol, ZYR_SYM("Other"));
    EXPECT_EQ(registry.GetCategoryCount(), 2u);
    registry.Clear();
    EXPECT_EQ(registry.GetCategoryCount(), 0u);
    EXPECT_EQ(registry.Create(kResource, kTest), nullptr);
}

TEST_F(FactoryRegistry, ConstructUsesTheGivenRecordOrTheClasssOwn)
{
    CFactoryInstaller<CTestResource> installer;
    const CPresenceInit custom(kResource, ZYR_SYM("Renamed"));
    CPresence* made = registry.Create(kResource, kTest, &custom);
    ASSERT_NE(made, nullptr);
    // The registry looks up the list by kTest, but the object reports the class from the record it
    // was given.
    EXPECT_EQ(made->GetClass(), ZYR_SYM("Renamed"));
    DestroyPresence(made);
    EXPECT_EQ(installer.GetFactory()->InstanceSize(), sizeof(CTestResource));
    EXPECT_EQ(installer.GetFactory()->Construct(nullptr, nullptr), nullptr);
    // The test runs from the product up its ancestors: CResource is one, while the derived
    // CTestResourceU is not.
    EXPECT_TRUE(installer.GetFactory()->ProductIsKindOf(kResource, kResource));
    EXPECT_FALSE(installer.GetFactory()->ProductIsKindOf(kResource, CTestResourceU::kTypeSymbol));
}

TEST_F(FactoryRegistry, UninstallWithKeysThatNameNoListLeavesTheFactory)
{
    CFactory<CTestResource>* factory = registry.InstallFactory<CTestResource>(kResource, kTest);
    ASSERT_NE(factory, nullptr);
    // Each call has one wrong key, so no list is found and the factory must stay where it is.
    registry.Uninstall(factory, kResource, ZYR_SYM("Nowhere"));
    registry.Uninstall(factory, ZYR_SYM("Nowhere"), kTest);
    EXPECT_EQ(MadeFor(kTest), kTest);
    // True means the sole reference, taken by InstallFactory, is gone. The entry itself remains
    // until Uninstall is called with the right keys, and the emptied list and category go with it.
    EXPECT_TRUE(registry.ReleaseReference(factory));
    registry.Uninstall(factory, kResource, kTest);
    EXPECT_EQ(registry.GetCategoryCount(), 0u);
}
} // namespace
