/*
 * Runs the archive loader against files on disk: archives are built with the writer, stored in a
 * scratch folder, requested and completed through the loader, and then checked for their
 * resources, patched pointers, lookup tables, handler calls and errors. The loader's request count
 * shows what is still held, and it has to fall to zero after the last unload or a failed load.
 * Plain assets have primary data alone, while box assets have a primary and a GPU part. The
 * closing tests run with a task kernel, where a completion can still be under way when its
 * requester gives up.
 */
#include "archive/archive_contents.h"
#include "archive/archive_type_handlers.h"
#include "archive/tests/archive_test_support.h"
#include "containers/error.h"
#include "io/mem_stream.h"
#include "os/task_kernel.h"
#include "resource/resource_context.h"
#include "resource/resource_loader.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
u64 Sym(const char* name)
{
    return WriterSymbol(name);
}

// ASSERT_EQ leaves only the function it stands in, which must return void. A failure here is
// recorded, but the calling test goes on.
void AddPlain(CArchiveWriter* writer, const char* name, const std::string& bytes)
{
    ASSERT_EQ(writer->AddAsset(0, PlainType(), Sym(name), bytes.data(), bytes.size()), kOk);
}

// The two parts go into different variants under different types and share only the symbol. The
// loader makes one resource from the pair.
void AddBox(CArchiveWriter* writer, const char* name, const std::string& primary, const std::string& gpu)
{
    ASSERT_EQ(writer->AddAsset(0, BoxType(), Sym(name), primary.data(), primary.size()), kOk);
    ASSERT_EQ(writer->AddAsset(1, BoxGpuType(), Sym(name), gpu.data(), gpu.size()), kOk);
}

// The archive's own resource of an asset of variant 0, or null.
CTestResource* Own(CArchiveResource* archive, u64 type, const char* name)
{
    // The index in variant 0's entry table is also the index in ownResources. A negative index
    // means that the archive has no such asset; an asset that is present but was given no resource
    // also yields null.
    const i64 index = FindArchiveAsset(archive->archive, type, Sym(name), 0, nullptr);
    if (index < 0)
        return nullptr;
    // The cast is not checked at run time, so a caller must name a type whose resources are
    // CTestResource objects.
    return static_cast<CTestResource*>(archive->archive.ownResources[static_cast<u64>(index)]);
}

class CArchiveLoaderTest : public CArchiveFixture
{
};

TEST_F(CArchiveLoaderTest, VersionMismatchNamesTheFirstMismatchingType)
{
    // The expected message spells out the archive and the type, so their symbols need known names
    // while the test runs.
    CSymbolNames names({"main", "CTestResourceWin7", "CTestResourceWin7GPU"});
    CArchiveWriter writer;
    AddPlain(&writer, "p", "plain");
    ASSERT_EQ(writer.AddTypeVersion(0, 0x1234, 99), kOk) << "a type without an alias is passed over";
    // The message has to name the box type, with version 8 in the archive against the expected 7,
    // and not the GPU type that is added after it with version 9.
    ASSERT_EQ(writer.AddTypeVersion(0, PlainType(), 3), kOk);
    ASSERT_EQ(writer.AddTypeVersion(0, BoxType(), 8), kOk);
    ASSERT_EQ(writer.AddTypeVersion(0, BoxGpuType(), 9), kOk);
    std::vector<u8> files[2];
    ASSERT_EQ(writer.Build(&files[0], &files[1]), kOk);

    // Calling Load directly shows the detailed message. Through the loader, further down, the
    // requester gets the general streaming error instead, so the two texts are checked separately.
    CArchiveResource direct;
    direct.SetAssetSymbol(CSymbol64(Sym("main")));
    CMemStream streams[kAssetVariantCount];
    streams[0].Bind(files[0].data(), files[0].size(), true);
    EXPECT_TRUE(IsError(direct.Load(streams), kDataError,
                        "version mismatch for assets in archive main, make sure your archive is up to date\n\tAsset "
                        "Type: CTestResourceWin7\n\tExpected Version: 7\n\tArchive Version: 8"));
    direct.Unload();

    WriteArchive("main", writer);
    ErrCode code = kOk;
    EXPECT_EQ(LoadArchive("main", &code), nullptr);
    EXPECT_TRUE(IsError(code, kDataError, "Error occured while streaming archive main"));
    EXPECT_EQ(loader->GetRequestCount(), 0u);
}

TEST_F(CArchiveLoaderTest, CompletesWithTwoDependenciesAndRelocatesIntoThem)
{
    CArchiveWriter base1;
    AddPlain(&base1, "p1", "base-one-data...");
    AddBox(&base1, "b1", "box-primary", "box-gpu");
    WriteArchive("base1", base1);
    CArchiveWriter base2;
    AddPlain(&base2, "p2", "base-two-data, a little longer..");
    WriteArchive("base2", base2);

    CArchiveWriter main;
    main.AddDependency(Sym("base1"));
    main.AddDependency(Sym("base2"));
    AddPlain(&main, "m", std::string(32, 'm'));
    AddPlain(&main, "m2", "second asset of main");
    // The 32 bytes of m take three 8-byte pointers, at offsets 0, 8 and 16. A fix-up names its
    // target by variant, type and symbol but not by archive, so the loader has to find out that p2
    // lives in base2 and p1 in base1.
    main.AddFixup({0, PlainType(), Sym("m"), 0, 0, PlainType(), Sym("m2"), 3});
    main.AddFixup({0, PlainType(), Sym("m"), 8, 0, PlainType(), Sym("p2"), 5});
    main.AddFixup({0, PlainType(), Sym("m"), 16, 0, PlainType(), Sym("p1"), 0});
    WriteArchive("main", main);

    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->GetReferenceCount(), 1);
    EXPECT_EQ(archive->active, 1u);
    // The dependencies keep the order in which the writer was given them: index 0 is base1 and
    // index 1 is base2.
    ASSERT_EQ(archive->archive.dependencies.Count(), 2u);
    CArchiveResource* first = archive->archive.dependencies[0];
    CArchiveResource* second = archive->archive.dependencies[1];
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->GetAssetSymbol().Value(), Sym("base1"));
    EXPECT_EQ(first->GetReferenceCount(), 1) << "the dependency's one reference belongs to main";

    // One resource per asset, each preloaded with the archive's own reference.
    CTestResource* m = Own(archive, PlainType(), "m");
    CTestResource* m2 = Own(archive, PlainType(), "m2");
    CTestResource* p1 = Own(first, PlainType(), "p1");
    CTestResource* b1 = Own(first, BoxType(), "b1");
    CTestResource* p2 = Own(second, PlainType(), "p2");
    ASSERT_TRUE(m != nullptr && m2 != nullptr && p1 != nullptr && b1 != nullptr && p2 != nullptr);
    // Five resources come from six stored parts: m, m2, p1 and p2 have one part each, and b1's
    // primary and GPU parts share one resource. The count is taken against madeBefore because made
    // keeps counting across tests.
    EXPECT_EQ(CTestResource::made.load() - madeBefore, 5);
    EXPECT_EQ(m->GetReferenceCount(), 1);
    // Masked, so that other state flags may be set without failing the test.
    EXPECT_EQ(m->GetStateFlags() & kResourcePreloaded, kResourcePreloaded);
    EXPECT_EQ(b1->gpu, "box-gpu");
    EXPECT_EQ(m2->Primary(), "second asset of main");

    // Pointers into the archive itself and into both dependencies.
    EXPECT_EQ(PointerAt(m, 0), DataAt(m2, 3));
    EXPECT_EQ(PointerAt(m, 8), DataAt(p2, 5));
    EXPECT_EQ(PointerAt(m, 16), DataAt(p1, 0));

    // The merged lookup answers for the dependencies' assets too.
    EXPECT_EQ(archive->archive.mergedResources.Count(), 5u);
    EXPECT_EQ(archive->archive.Find({CSymbol64(PlainType()), CSymbol64(Sym("p1"))}), p1);
    EXPECT_EQ(archive->archive.Find({CSymbol64(BoxType()), CSymbol64(Sym("b1"))}), b1);
    EXPECT_TRUE(archive->archive.Contains({CSymbol64(PlainType()), CSymbol64(Sym("p2"))}));
    // The symbol p2 exists, but only under the plain type: the key is the pair of type and symbol.
    EXPECT_FALSE(archive->archive.Contains({CSymbol64(BoxType()), CSymbol64(Sym("p2"))}));
    {
        // While the selection lasts, Acquire takes resources from main. It has to hand out the
        // preloaded p2 with one more reference, from 1 to 2, and Release takes just that one back,
        // leaving the reference the archive holds.
        CArchiveSelect select(&archive->archive);
        CResource* acquired = nullptr;
        ASSERT_EQ(CResourceLoader::Acquire(&acquired, {CPrimaryOnlyResource::kTypeSymbol, CSymbol64(Sym("p2"))},
                                           MakeAssetTypes(CPrimaryOnlyResource::kTypeSymbol, kAssetMaskPrimary),
                                           nullptr),
                  kOk);
        EXPECT_EQ(acquired, p2);
        EXPECT_EQ(p2->GetReferenceCount(), 2);
        EXPECT_EQ(CResourceLoader::Release(acquired), kOk);
        EXPECT_EQ(p2->GetReferenceCount(), 1);
    }
    // The test asked for main alone; the other two requests were made for its dependencies.
    EXPECT_EQ(loader->GetRequestCount(), 3u);

    Unload(archive);
    EXPECT_EQ(loader->GetRequestCount(), 0u) << "the dependencies go with their last holder";
}

TEST_F(CArchiveLoaderTest, OwnAndDependencyEntriesOfOneAssetBothEnterTheMergedTable)
{
    CArchiveWriter base;
    AddPlain(&base, "shared", "from the dependency");
    WriteArchive("base", base);
    CArchiveWriter main;
    main.AddDependency(Sym("base"));
    AddPlain(&main, "shared", "from the archive");
    WriteArchive("main", main);
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->archive.mergedLookup.Count(), 2u);
    const auto* found =
        static_cast<CTestResource*>(archive->archive.Find({CSymbol64(PlainType()), CSymbol64(Sym("shared"))}));
    ASSERT_NE(found, nullptr);
    // Both entries have the same type and symbol, so the test leaves open which of them Find
    // returns.
    EXPECT_TRUE(found->Primary() == "from the archive" || found->Primary() == "from the dependency");
    Unload(archive);
}

struct SHandlerCall
{
    bool activate;
    // A copy, because the array passed to a handler belongs to the caller and the tests look at it
    // after the call.
    std::vector<u64> assets;
    u64 archive;
    u64 userData;
};

std::vector<SHandlerCall>& HandlerCalls()
{
    // The list lives as long as the program, so a test that counts calls has to clear it first.
    static std::vector<SHandlerCall> calls;
    return calls;
}

ErrCode Record(bool activate, const CArray<u64>& assets, CSymbol64 archive, u64 userData)
{
    HandlerCalls().push_back({activate, std::vector<u64>(assets.begin(), assets.end()), archive.Value(), userData});
    // The user data 666 makes a handler fail, and the call is recorded before the error is
    // returned.
    return userData == 666 ? ZYR_RAISE(kDataError, "Handler refuses") : kOk;
}

// A handler isn't told whether it runs for activation or deactivation, so each direction has its
// own function that passes the answer on to Record.
ErrCode OnActivate(const CArray<u64>& assets, CSymbol64 archive, u64 userData)
{
    return Record(true, assets, archive, userData);
}

ErrCode OnDeactivate(const CArray<u64>& assets, CSymbol64 archive, u64 userData)
{
    return Record(false, assets, archive, userData);
}

TEST_F(CArchiveLoaderTest, HandlersRunOnlyForTypesTheArchiveHolds)
{
    CArchiveTypeHandlers handlers;
    // The user data tells the handlers apart. Type 0x0ABC is not in the archive, so 8 must not
    // turn up; the box type has no activation function, so 9 turns up only on deactivation; and
    // the second handler for the plain type is dropped, so 10 must not turn up either.
    handlers.Add(CSymbol64(PlainType()), &OnActivate, &OnDeactivate, 7);
    handlers.Add(CSymbol64(0x0ABC), &OnActivate, &OnDeactivate, 8);
    handlers.Add(CSymbol64(BoxType()), nullptr, &OnDeactivate, 9);
    handlers.Add(CSymbol64(PlainType()), &OnActivate, &OnDeactivate, 10);
    EXPECT_EQ(handlers.entries.Count(), 3u) << "a type keeps its first handler";
    SetArchiveTypeHandlers(&handlers);
    HandlerCalls().clear();

    CArchiveWriter writer;
    AddPlain(&writer, "a", "1");
    AddPlain(&writer, "b", "2");
    AddBox(&writer, "c", "3", "4");
    WriteArchive("main", writer);
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    // Of the two types the archive holds, only the plain one has an activation function. Its two
    // assets arrive together in one call.
    ASSERT_EQ(HandlerCalls().size(), 1u);
    const SHandlerCall call = HandlerCalls()[0];
    EXPECT_TRUE(call.activate);
    EXPECT_EQ(call.userData, 7u);
    EXPECT_EQ(call.archive, Sym("main"));
    std::vector<u64> expected = {Sym("a"), Sym("b")};
    // The archive's table is sorted by symbol as a signed number, so the expected list needs the
    // same order, and an unsigned comparison could reverse it.
    if (static_cast<i64>(expected[0]) > static_cast<i64>(expected[1]))
        std::swap(expected[0], expected[1]);
    EXPECT_EQ(call.assets, expected) << "the symbols in table order";

    EXPECT_EQ(SetArchiveActive(archive, true), kOk) << "activating an active archive does nothing";
    EXPECT_EQ(HandlerCalls().size(), 1u);
    Unload(archive);
    ASSERT_EQ(HandlerCalls().size(), 3u);
    EXPECT_FALSE(HandlerCalls()[1].activate);
    EXPECT_FALSE(HandlerCalls()[2].activate);
    // 7 + 9 = 16: the sum checks that both ran without fixing their order, which depends on how
    // the types sort.
    EXPECT_EQ(HandlerCalls()[1].userData + HandlerCalls()[2].userData, 16u) << "plain and box deactivations";
    // The registry keeps only a pointer to the local object, so it is withdrawn before that object
    // goes out of scope, but after the unload, which still needs the deactivation handlers.
    SetArchiveTypeHandlers(nullptr);
}

TEST_F(CArchiveLoaderTest, AHandlerErrorEndsActivation)
{
    CArchiveTypeHandlers handlers;
    handlers.Add(CSymbol64(PlainType()), &OnActivate, nullptr, 666);
    SetArchiveTypeHandlers(&handlers);
    CArchiveWriter writer;
    AddPlain(&writer, "a", "1");
    WriteArchive("main", writer);
    ErrCode code = kOk;
    EXPECT_EQ(LoadArchive("main", &code), nullptr);
    EXPECT_TRUE(IsError(code, kDataError, "Handler refuses"));
    SetArchiveTypeHandlers(nullptr);
    // The archive is complete but not handed out: the requester gives its reference back.
    CArchiveResource* archive = nullptr;
    ASSERT_TRUE(loader->GetArchive(CSymbol64(Sym("main")), &archive));
    ASSERT_EQ(loader->CompleteArchiveLoad(CSymbol64(Sym("main")), &archive), kOk);
    ASSERT_NE(archive, nullptr);
    Unload(archive);
}

TEST_F(CArchiveLoaderTest, CountsReferencesAndRefusesASecondLastUnload)
{
    CArchiveWriter writer;
    AddPlain(&writer, "a", "data");
    WriteArchive("main", writer);
    const CSymbol64 main(Sym("main"));
    // Two requests for one symbol share a single entry, and the archive gets both references when
    // it completes.
    ASSERT_EQ(loader->RequestArchive(main, &loaderAllocator), kOk);
    ASSERT_EQ(loader->RequestArchive(main, &loaderAllocator), kOk);
    EXPECT_EQ(loader->GetRequestCount(), 1u);
    CArchiveResource* archive = nullptr;
    // Completion doesn't block: it returns kOk and leaves archive null while the load isn't
    // finished. Finished reads are dispatched on this thread, so without DispatchCompleted the
    // loop would make no progress.
    while (archive == nullptr)
    {
        streaming->DispatchCompleted();
        ASSERT_EQ(loader->CompleteArchiveLoad(main, &archive), kOk);
    }
    EXPECT_EQ(archive->GetReferenceCount(), 2);
    CArchiveResource* again = nullptr;
    ASSERT_EQ(loader->CompleteArchiveLoad(main, &again), kOk);
    EXPECT_EQ(again, archive);
    EXPECT_EQ(archive->GetReferenceCount(), 2) << "completing again changes nothing";

    ASSERT_EQ(loader->RequestArchive(main, &loaderAllocator), kOk);
    EXPECT_EQ(archive->GetReferenceCount(), 3) << "a present archive counts the request at once";
    // Three requests need three unloads. The entry survives the first two and goes with the third.
    Unload(archive);
    Unload(archive);
    EXPECT_EQ(loader->GetRequestCount(), 1u);
    Unload(archive);
    EXPECT_EQ(loader->GetRequestCount(), 0u);
    EXPECT_TRUE(IsError(loader->ArchiveUnload(archive, false), kCodeError, "does not hold"));
    EXPECT_TRUE(
        IsError(loader->CompleteArchiveLoad(main, &again), kCodeError, "that has not yet issued a load request."));
}

TEST_F(CArchiveLoaderTest, AClassWithoutAFactoryFailsTheCompletion)
{
    CArchiveWriter writer;
    AddPlain(&writer, "a", "data");
    WriteArchive("main", writer);
    // The factory goes after the file is written, so the archive itself is in order, and it is
    // making the resource of its one asset that fails.
    primaryOnlyInstaller.reset();
    ErrCode code = kOk;
    EXPECT_EQ(LoadArchive("main", &code), nullptr);
    EXPECT_TRUE(IsError(code, kDataError, "Error occured while streaming archive"));
    EXPECT_EQ(loader->GetRequestCount(), 0u);
}

TEST_F(CArchiveLoaderTest, AFailedResourceLoadIsReportedAndDestroyedOnce)
{
    CArchiveWriter writer;
    AddPlain(&writer, "good", "fine data");
    AddPlain(&writer, "bad", "fail to load");
    WriteArchive("main", writer);
    ErrCode code = kOk;
    EXPECT_EQ(LoadArchive("main", &code), nullptr);
    EXPECT_TRUE(IsError(code, kDataError));
    EXPECT_EQ(loader->GetRequestCount(), 0u);
    // Only a lower bound is checked, since the number of resources made before the failure depends
    // on where the failing asset stands in the table.
    EXPECT_GE(CTestResource::made.load() - madeBefore, 1);
}

TEST_F(CArchiveLoaderTest, ARequestWhoseStreamingCannotStartIsWithdrawn)
{
    CArchiveWriter writer;
    AddPlain(&writer, "a", "data");
    WriteArchive("main", writer);
    // The GPU file's folder is unknown: the primary file is already on its way when the second one fails.
    db.ReleaseAlias(CArchiveResource::GetFileTypeOf(kAssetVariantGpu));
    EXPECT_TRUE(IsError(loader->RequestArchive(CSymbol64(Sym("main")), &loaderAllocator), kCodeError,
                        "wasn't registered with CFileTypes"));
    // The request has already failed, yet its entry may stay while the primary file is being read,
    // so one entry is allowed here.
    EXPECT_LE(loader->GetRequestCount(), 1u);
    // The entry can go only when the outstanding read has been dispatched, so the test keeps
    // dispatching until the count reaches zero.
    while (loader->GetRequestCount() != 0)
    {
        streaming->DispatchCompleted();
        CThread::Sleep(0);
    }

    // With graphics off and the primary alias released as well, no read gets under way, so there
    // is nothing to wait for before the entry goes.
    SetGraphicsInitialised(false);
    db.ReleaseAlias(CArchiveResource::GetFileTypeOf(kAssetVariantPrimary));
    EXPECT_TRUE(IsError(loader->RequestArchive(CSymbol64(Sym("main")), &loaderAllocator), kCodeError));
    EXPECT_EQ(loader->GetRequestCount(), 0u) << "nothing started: the request goes at once";

    CArchiveLoader idle(nullptr, &loaderAllocator, &loaderAllocator);
    // Registers the aliases again, so that a missing alias can't be what stops the request of the
    // loader built without a streaming processor.
    RegisterResourceAssetTypes<CArchiveResource>();
    EXPECT_TRUE(IsError(idle.RequestArchive(CSymbol64(Sym("main")), &loaderAllocator), kCodeError, "No streaming"));
    EXPECT_EQ(idle.GetRequestCount(), 0u);
    UnregisterResourceAssetTypes<CArchiveResource>();
    UnregisterResourceAssetTypes<CArchiveResource>();
}

TEST_F(CArchiveLoaderTest, AnArchiveThatNamesItselfFailsAndLeavesNothingLoaded)
{
    // Both ways of naming another archive are tried, because an archive holds a reference on its
    // dependencies and on its language archive alike.
    for (const bool asLanguage : {false, true})
    {
        SCOPED_TRACE(asLanguage ? "its own language archive" : "its own dependency");
        CArchiveWriter writer;
        AddPlain(&writer, "a", "data");
        // Index 0 is the language in use until SetLanguage is called, so this archive is asked for
        // as soon as main loads.
        if (asLanguage)
            ASSERT_EQ(writer.SetLanguage(0, Sym("main")), kOk);
        else
            writer.AddDependency(Sym("main"));
        WriteArchive("main", writer);
        ErrCode code = kOk;
        EXPECT_EQ(LoadArchive("main", &code), nullptr);
        EXPECT_TRUE(IsError(code, kDataError));
        // The requester gives back the reference of its failed request (nothing when the loader dropped it).
        loader->WithdrawRequest(CSymbol64(Sym("main")));
        EXPECT_EQ(loader->GetRequestCount(), 0u) << "the archive's reference on itself kept it loaded";
    }
}

TEST_F(CArchiveLoaderTest, AnArchiveWhoseDependencyFailsGoesAndLoadsOnceTheDependencyIsThere)
{
    CArchiveWriter writer;
    writer.AddDependency(Sym("base"));
    AddPlain(&writer, "a", "main data");
    WriteArchive("main", writer);
    ErrCode code = kOk;
    // No file was written for base, so its load fails, and main has to fail with it instead of
    // waiting.
    EXPECT_EQ(LoadArchive("main", &code), nullptr);
    EXPECT_TRUE(IsError(code, kDataError, "Error occured while streaming archive"));
    EXPECT_EQ(loader->GetRequestCount(), 0u) << "main stayed, waiting for a dependency that is gone";

    CArchiveWriter base;
    AddPlain(&base, "p", "dependency data");
    WriteArchive("base", base);
    // The same two symbols load now that base exists: the earlier failure leaves nothing behind
    // that blocks a new request.
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    EXPECT_NE(archive->archive.dependencies[0], nullptr);
    Unload(archive);
    EXPECT_EQ(loader->GetRequestCount(), 0u);
}

TEST_F(CArchiveLoaderTest, ArchivesThatDependOnEachOtherFailAndLeaveNothingLoaded)
{
    CArchiveWriter first;
    first.AddDependency(Sym("second"));
    AddPlain(&first, "a", "first data");
    WriteArchive("first", first);
    CArchiveWriter second;
    second.AddDependency(Sym("first"));
    AddPlain(&second, "b", "second data");
    WriteArchive("second", second);
    // Loading first requests second, which in turn requests first. Unless the loader noticed the
    // circle, each would wait for the other and hold a reference on it.
    ErrCode code = kOk;
    EXPECT_EQ(LoadArchive("first", &code), nullptr);
    EXPECT_TRUE(IsError(code, kDataError, "depends on itself"));
    EXPECT_EQ(loader->GetRequestCount(), 0u) << "the two archives held each other";
}

TEST_F(CArchiveLoaderTest, UninstallGivesBackWhatInstallRegistered)
{
    const CSymbol64 primaryType = CArchiveResource::GetFileTypeOf(kAssetVariantPrimary);
    // This alias is filed under the class symbol, not under one of its file types, so the
    // uninstall has no claim on it and has to leave it alone.
    db.AddAlias(CArchiveResource::kTypeSymbol, scratch.Path().c_str(), "other", 1, "");
    UninstallArchiveResource();
    EXPECT_EQ(db.FindAlias(primaryType), nullptr);
    EXPECT_EQ(db.FindAlias(CArchiveResource::GetFileTypeOf(kAssetVariantGpu)), nullptr);
    EXPECT_NE(db.FindAlias(CArchiveResource::kTypeSymbol), nullptr) << "an alias it never registered stays";
    EXPECT_EQ(registry->FindList(CResource::kTypeSymbol, CArchiveResource::kTypeSymbol), nullptr);
    // Installing again shows that the uninstall left nothing in the way, and that the primary
    // type's alias carries the archive data version.
    InstallArchiveResource();
    u64 version = 0;
    EXPECT_TRUE(db.GetAliasValue(primaryType, &version));
    EXPECT_EQ(version, kArchiveDataVersion);
    // The test added this alias itself, so it also releases it.
    db.ReleaseAlias(CArchiveResource::kTypeSymbol);
}

TEST_F(CArchiveLoaderTest, WithoutGpuDataOnlyPrimaryOnlyClassesGetResources)
{
    CSymbolNames names({"box", "main", "CTestResource"});
    SetGraphicsInitialised(false);
    CArchiveWriter writer;
    AddPlain(&writer, "plain", "p");
    AddBox(&writer, "box", "b", "g");
    // No class is installed for type 0x5151. Its asset stays without a resource, and the others
    // are made all the same.
    ASSERT_EQ(writer.AddAsset(0, 0x5151, Sym("stray"), "s", 1), kOk);
    WriteArchive("main", writer);
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->archive.tables.blobs[1], nullptr);
    EXPECT_NE(Own(archive, PlainType(), "plain"), nullptr) << "an unknown type does not stop the step";
    EXPECT_EQ(Own(archive, BoxType(), "box"), nullptr);
    const SResourceKey boxKey = {CSymbol64(BoxType()), CSymbol64(Sym("box"))};
    // Contains looks only at whether the archive lists the asset, while Find needs a resource made
    // from it. Without its GPU data the box is listed but has none, so the two answers differ.
    EXPECT_TRUE(archive->archive.Contains(boxKey));
    EXPECT_EQ(archive->archive.Find(boxKey), nullptr);
    {
        // With main selected, asking for the box has to end in an error, and the output pointer
        // stays null.
        CArchiveSelect select(&archive->archive);
        CResource* acquired = nullptr;
        EXPECT_TRUE(IsError(CResourceLoader::Acquire(
                                &acquired, {CTestResource::kTypeSymbol, CSymbol64(Sym("box"))},
                                MakeAssetTypes(CTestResource::kTypeSymbol, kAssetMaskPrimary | kAssetMaskGpu), nullptr),
                            kCodeError, "Asset CTestResource/box being loaded from archive main wasn't pre-loaded"));
        EXPECT_EQ(acquired, nullptr);
    }
    EXPECT_TRUE(IsError(archive->archive.CreateResource(boxKey, SAssetTypes{}, nullptr, nullptr), kCodeError,
                        "Fatal archive load failure for resource"));
    Unload(archive);
}

// An archive whose GPU parts are all empty has no GPU blob; its assets with a GPU part are made all the same, with
// an empty GPU stream, whether graphics are initialised or not.
TEST_F(CArchiveLoaderTest, AssetsWhoseGpuPartIsEmptyAreMadeWithoutGpuData)
{
    CSymbolNames names({"box", "main"});
    for (bool graphics : {true, false})
    {
        SetGraphicsInitialised(graphics);
        CArchiveWriter writer;
        // The GPU part is still added, with size zero, so the asset has an entry in both variants
        // though there are no GPU bytes to load.
        AddBox(&writer, "box", "b", "");
        WriteArchive("main", writer);
        CArchiveResource* archive = LoadArchive("main");
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->archive.tables.blobs[1], nullptr);
        const CTestResource* box = Own(archive, BoxType(), "box");
        ASSERT_NE(box, nullptr) << graphics;
        EXPECT_TRUE(box->gpu.empty());
        Unload(archive);
    }
    SetGraphicsInitialised(true);
}

TEST_F(CArchiveLoaderTest, ADamagedArchiveFailsItsLoad)
{
    CArchiveWriter writer;
    AddPlain(&writer, "a", "data");
    SWriterLayout layout;
    ASSERT_EQ(writer.BuildLayout(&layout), kOk);
    // Claims 1,000 bytes for an asset of 4, so that the range runs past the end of its blob. The
    // layout is changed by hand after the writer has built it and is then written out as it
    // stands.
    layout.tocs[0].ranges[0].size = 1000;
    WriteLayout("main", layout);
    ErrCode code = kOk;
    EXPECT_EQ(LoadArchive("main", &code), nullptr);
    EXPECT_TRUE(IsError(code, kDataError, "Error occured while streaming archive"));
    EXPECT_EQ(loader->GetRequestCount(), 0u);
}

TEST_F(CArchiveLoaderTest, UnsatisfiableFixupsFailTheCompletion)
{
    struct SCase
    {
        const char* name;
        SWriterAssetFixup fixup;
        const char* fragment;
    };
    // Asset a has 16 bytes. The first target is in neither archive, the second lies at offset 17
    // of those 16 bytes, and the third is in the GPU block of base, which is freed once base has
    // completed.
    const SCase cases[] = {
        {"nowhere", {0, PlainType(), Sym("a"), 0, 0, PlainType(), Sym("missing"), 0}, "found neither"},
        {"past data", {0, PlainType(), Sym("a"), 0, 0, PlainType(), Sym("a"), 17}, "offset past"},
        {"into freed GPU data", {0, PlainType(), Sym("a"), 0, 1, BoxGpuType(), Sym("db"), 0}, "not in memory"},
    };
    CArchiveWriter base;
    AddBox(&base, "db", "box", "gpu of the dependency");
    WriteArchive("base", base);
    for (const SCase& c : cases)
    {
        CArchiveWriter writer;
        writer.AddDependency(Sym("base"));
        AddPlain(&writer, "a", std::string(16, 'a'));
        // Gives the archive GPU data of its own, so the third case has to fail because base's
        // block is gone and not for want of any GPU data.
        AddBox(&writer, "own box", "x", "the archive's own GPU data");
        writer.AddFixup(c.fixup);
        WriteArchive(c.name, writer);
        ErrCode code = kOk;
        EXPECT_EQ(LoadArchive(c.name, &code), nullptr) << c.name;
        EXPECT_TRUE(IsError(code, kDataError, "Error occured while streaming archive")) << c.name;
        // The failed archive also has to give back its reference on base; otherwise base would
        // stay in the count and carry over into the next case.
        EXPECT_EQ(loader->GetRequestCount(), 0u) << c.name;
        ReleaseError(&code);
    }
}

TEST_F(CArchiveLoaderTest, GpuFixupsAreWrittenWhileTheGpuDataIsLoaded)
{
    CArchiveWriter writer;
    AddPlain(&writer, "a", std::string(16, 'a'));
    AddBox(&writer, "b", "primary of b", std::string(16, 'g'));
    // Patches b's GPU part: the pointer fills bytes 8 to 15 of its 16 and leads 2 bytes into a's
    // primary data.
    writer.AddFixup({1, BoxGpuType(), Sym("b"), 8, 0, PlainType(), Sym("a"), 2});
    WriteArchive("main", writer);
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    const CTestResource* b = Own(archive, BoxType(), "b");
    const CTestResource* a = Own(archive, PlainType(), "a");
    ASSERT_TRUE(a != nullptr && b != nullptr);
    ASSERT_EQ(b->gpu.size(), 16u);
    const u8* written = nullptr;
    // The resource still has its GPU bytes after the archive's block is gone, so they show what
    // the block held during the load. They are characters and not a pointer object, hence the
    // memcpy.
    std::memcpy(&written, b->gpu.data() + 8, sizeof(written));
    EXPECT_EQ(written, DataAt(a, 2)) << "the GPU data held the pointer when the resource read it";
    EXPECT_EQ(archive->archive.tables.blobs[1], nullptr) << "the GPU block goes after the completion";
    Unload(archive);
}

TEST_F(CArchiveLoaderTest, LoadsCompressedFiles)
{
    CArchiveWriter writer;
    AddPlain(&writer, "a", std::string(4000, 'z'));
    AddBox(&writer, "b", "bb", "gg");
    // The last argument asks for compressed files. The loaded bytes must equal those given to the
    // writer.
    WriteArchive("main", writer, true);
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(Own(archive, PlainType(), "a")->Primary(), std::string(4000, 'z'));
    EXPECT_EQ(Own(archive, BoxType(), "b")->gpu, "gg");
    Unload(archive);
}

TEST_F(CArchiveLoaderTest, LoadsFilesInTheStreamingServicesChunkedContainer)
{
    // The streaming service's own container holds its body in chunks of one block each; archives
    // stored so load like those of the whole-stream form, across several chunks.
    std::string large(0x40000 + 5000, 'q');
    // Every seventh byte becomes a letter from a to w, for example h at index 7. In one long run
    // of q, a misplaced piece of the 267,144 bytes would go unnoticed.
    for (u64 i = 0; i < large.size(); i += 7)
        large[i] = static_cast<char>('a' + i % 23);
    CArchiveWriter writer;
    AddPlain(&writer, "a", large);
    AddBox(&writer, "b", "bb", "gg");
    WriteArchive("main", writer, true, ECompressedLayout::kChunked);
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(Own(archive, PlainType(), "a")->Primary(), large);
    EXPECT_EQ(Own(archive, BoxType(), "b")->gpu, "gg");
    Unload(archive);
}

TEST_F(CArchiveLoaderTest, LoadsAndSwitchesTheLanguageArchive)
{
    for (const char* name : {"lang0", "lang1"})
    {
        CArchiveWriter language;
        AddPlain(&language, name, name);
        WriteArchive(name, language);
    }
    CArchiveWriter writer;
    AddPlain(&writer, "a", "data");
    ASSERT_EQ(writer.SetLanguage(0, Sym("lang0")), kOk);
    ASSERT_EQ(writer.SetLanguage(1, Sym("lang1")), kOk);
    WriteArchive("main", writer);
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    ASSERT_NE(archive->archive.languageArchive, nullptr);
    EXPECT_EQ(archive->archive.languageArchive->GetAssetSymbol().Value(), Sym("lang0"));
    // Only main and lang0 are loaded: the other language archive is not requested until its index
    // is chosen.
    EXPECT_EQ(loader->GetRequestCount(), 2u);

    // When SetLanguage returns, the new language archive is already in place and the old one
    // released, so the test needn't wait or dispatch anything.
    EXPECT_EQ(loader->SetLanguage(1), kOk);
    EXPECT_EQ(loader->GetLanguage(), 1u);
    ASSERT_NE(archive->archive.languageArchive, nullptr);
    EXPECT_EQ(archive->archive.languageArchive->GetAssetSymbol().Value(), Sym("lang1"));
    EXPECT_EQ(loader->GetRequestCount(), 2u) << "the old language archive went";
    EXPECT_EQ(loader->SetLanguage(1), kOk);

    // An index without a language archive is no error: the current one is released and the pointer
    // becomes null, which leaves main alone in the count.
    EXPECT_EQ(loader->SetLanguage(7), kOk);
    EXPECT_EQ(archive->archive.languageArchive, nullptr) << "index 7 names no language archive";
    EXPECT_EQ(loader->GetRequestCount(), 1u);
    Unload(archive);
}

TEST_F(CArchiveLoaderTest, SelectionScopesNestAndANullArchiveKeepsTheCurrentOne)
{
    // These archives are never loaded, as only their addresses are compared.
    CArchive first;
    CArchive second;
    SetCurrentArchive(&first);
    {
        // A scope opened with null has to leave the selection alone, and closing it must not clear
        // the selection either.
        CArchiveSelect keep(nullptr);
        EXPECT_EQ(GetCurrentArchive(), &first);
        {
            CArchiveSelect inner(&second);
            EXPECT_EQ(GetCurrentArchive(), &second);
        }
        EXPECT_EQ(GetCurrentArchive(), &first);
    }
    EXPECT_EQ(GetCurrentArchive(), &first);
    // The current archive is kept as a pointer, so it is cleared before the two local archives go
    // out of scope.
    SetCurrentArchive(nullptr);
}

TEST_F(CArchiveLoaderTest, ArchiveResourceUnloadEmptiesItAndRepeatsHarmlessly)
{
    CArchiveWriter writer;
    AddPlain(&writer, "a", "data");
    WriteArchive("main", writer);
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    // The resources use data in the archive's blobs, so they are released before Unload drops the
    // blobs.
    ASSERT_EQ(ReleaseArchiveResources(&archive->archive), kOk);
    archive->Unload();
    EXPECT_EQ(archive->archive.tables.blobs[0], nullptr);
    EXPECT_EQ(archive->archive.dependencies.Count(), 0u);
    EXPECT_EQ(archive->archive.ownResources.Count(), 0u);
    archive->Unload();
    EXPECT_EQ(archive->archive.languageArchive, nullptr);
    // Emptying the archive by hand doesn't touch the loader's request, so the reference still has
    // to be given back in the usual way.
    Unload(archive);
}

class CArchiveTaskTest : public CArchiveFixture
{
protected:
    // Set in the constructor because GoogleTest calls SetUp only after construction, so the choice
    // is made before any set-up that depends on it.
    CArchiveTaskTest() { withKernel = true; }
};

TEST_F(CArchiveTaskTest, CompletesAndUnloadsInTasks)
{
    CArchiveWriter base;
    AddPlain(&base, "p", "dependency data");
    WriteArchive("base", base);
    CArchiveWriter writer;
    writer.AddDependency(Sym("base"));
    AddPlain(&writer, "a", std::string(16, 'a'));
    writer.AddFixup({0, PlainType(), Sym("a"), 0, 0, PlainType(), Sym("p"), 1});
    WriteArchive("main", writer, true);
    CArchiveResource* archive = LoadArchive("main");
    ASSERT_NE(archive, nullptr);
    const CTestResource* a = Own(archive, PlainType(), "a");
    const CTestResource* p = Own(archive->archive.dependencies[0], PlainType(), "p");
    ASSERT_TRUE(a != nullptr && p != nullptr);
    EXPECT_EQ(PointerAt(a, 0), DataAt(p, 1));
    // With true the unload may still be running in a task when the call returns, so the request
    // count means something only after the wait.
    EXPECT_EQ(loader->ArchiveUnload(archive, true), kOk);
    loader->WaitForUnloadTasks();
    EXPECT_EQ(loader->GetRequestCount(), 0u);
}

TEST_F(CArchiveTaskTest, ADependencyWithdrawnWhileItsCompletionRunsStillGoes)
{
    CArchiveWriter base;
    AddPlain(&base, "p", "dependency data");
    WriteArchive("base", base);
    CArchiveWriter writer;
    writer.AddDependency(Sym("base"));
    AddPlain(&writer, "a", "main data");
    WriteArchive("main", writer);
    const CSymbol64 mainSymbol(Sym("main"));
    ASSERT_EQ(loader->RequestArchive(mainSymbol, &loaderAllocator), kOk);
    // Both archives are read once their files are in: main's Load requested base.
    for (int tries = 0; tries < 20000 && (loader->GetRequestCount() != 2 || loader->GetArchiveTableAt(0) == nullptr ||
                                          loader->GetArchiveTableAt(1) == nullptr);
         ++tries)
    {
        streaming->DispatchCompleted();
        CThread::Sleep(0);
    }
    ASSERT_EQ(loader->GetRequestCount(), 2u);
    ASSERT_NE(loader->GetArchiveTableAt(0), nullptr);
    ASSERT_NE(loader->GetArchiveTableAt(1), nullptr);
    // One step of main's load starts base's completion task; main itself waits for base.
    CArchiveResource* out = nullptr;
    // The null result shows that main is still waiting, so the withdrawal below falls into the
    // time between the start of base's completion and main's own.
    ASSERT_EQ(loader->CompleteArchiveLoad(mainSymbol, &out), kOk);
    EXPECT_EQ(out, nullptr);
    // The requester gives up: main goes, and with it its reference on base, whose completion is under way.
    loader->WithdrawRequest(mainSymbol);
    // While its completion runs, base can't be dropped, and so it has to go when that ends. No
    // call here waits for that moment, so the count is polled, at most 2,000 times.
    for (int tries = 0; tries < 2000 && loader->GetRequestCount() != 0; ++tries)
        CThread::Sleep(1);
    // Polling may stop while an unload task is still finishing, so the tasks are waited for before
    // the final check and the teardown.
    loader->WaitForUnloadTasks();
    EXPECT_EQ(loader->GetRequestCount(), 0u) << "base was left loaded with nobody holding it";
}
} // namespace
} // namespace NZyrEngine
