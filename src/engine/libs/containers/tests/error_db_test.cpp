/*
 * Checks the per-thread error database: raising a record returns a code, which is then used to
 * read, report or release that record. Records live in a fixed number of slots, whose areas are
 * cut from an arena; a code is the slot index plus one, and negative codes say why nothing was
 * stored. The fixture binds a database to the test's thread and captures log lines in a shared
 * list, so reports can be compared line by line. Later tests cover threads without a database,
 * databases made under other allocators, and the table of deserializers.
 */
#include "containers/error_db.h"
#include "containers/logging.h"
#include "containers/text.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace NZyrEngine;

namespace
{
// With each level bit set, the sink is offered lines of any level.
constexpr u32 kAllLevels = 0xFFFFFFFFu;

// Lines that reached the capturing sink, with their levels.
std::mutex g_linesMutex;
// Guarded by `g_linesMutex`, because a line can be logged from a thread other than the one that
// reads the list.
std::vector<std::pair<u32, std::string>> g_lines;

void CaptureSink(u32 level, u64 mode, const char* text)
{
    (void)mode;
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.emplace_back(level, text);
}

// Empties the list while returning it, so the next call sees just the lines logged since this one.
std::vector<std::pair<u32, std::string>> TakeLines()
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    return std::exchange(g_lines, {});
}

// Gives the test's thread an error database and the shared logging data with a capturing sink.
class ErrorDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The database belongs to the thread, so one left bound by an earlier test would be shared
        // with this one, along with its used slots.
        ASSERT_EQ(GetThreadErrorDb(), nullptr) << "an earlier test left an error database on the main thread";
        db = CreateThreadErrorDb();
        ASSERT_NE(db, nullptr);
        logging = AttachLoggingData(1, &CreateLoggingData);
        ASSERT_NE(logging, nullptr);
        ASSERT_TRUE(logging->AddSink(&CaptureSink, kAllLevels));
        // Drops lines captured during the set-up, so that each test starts with an empty list.
        TakeLines();
    }
    void TearDown() override
    {
        // The sink is removed while the logging data is still held, since the pointer is no longer
        // this fixture's to use after the release.
        logging->RemoveSink(&CaptureSink);
        ReleaseLoggingData();
        ReleaseThreadErrorDb();
        EXPECT_EQ(GetThreadErrorDb(), nullptr);
        TakeLines();
    }

    // Raises a record with a message.
    static ErrCode RaiseMsg(const char* text = "message")
    {
        // The text goes through "%s" so that a percent sign in it isn't read as a format.
        return RaiseError("file.cpp", 10, "Test Error", "%s", text);
    }
    // Raises a record without a message.
    static ErrCode RaiseBasic() { return RaiseBasicError("file.cpp", 20, "Test Basic Error"); }

    CErrorDb* db = nullptr;
    CLoggingData* logging = nullptr;
};

TEST_F(ErrorDbTest, ThirtyTwoRaisesGiveCodesOneToThirtyTwoAndTheNextFindsNoSlot)
{
    // Alternates records with and without a message, to show that both kinds draw on the same 32
    // slots and the same numbering.
    for (int expected = 1; expected <= 32; ++expected)
        ASSERT_EQ(expected % 2 ? RaiseMsg() : RaiseBasic(), expected);
    EXPECT_EQ(db->GetUsedCount(), 32u);
    // A refused raise stores nothing, so the used count stays at 32.
    EXPECT_EQ(RaiseMsg(), kErrNoSlot);
    EXPECT_EQ(RaiseBasic(), kErrNoSlot);
    EXPECT_EQ(db->GetUsedCount(), 32u);
    for (int code = 1; code <= 32; ++code)
        db->Release(code);
    EXPECT_EQ(db->GetUsedCount(), 0u);
}

TEST_F(ErrorDbTest, RaisedRecordsKeepTheirFields)
{
    const ErrCode message = RaiseError("src/fs.cpp", 42, "FS: Path not found", "missing %s/%d", "dir", 7);
    const ErrCode basic = RaiseBasicError("src/args.cpp", 9, "MainArgs: Argument not found.");
    ASSERT_EQ(message, 1);
    ASSERT_EQ(basic, 2);

    const auto* msg = static_cast<CErrMsg*>(db->GetRecord(message));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->GetTypeSymbol(), ZYR_SYM("CErrMsg"));
    EXPECT_EQ(msg->errorcode, ZYR_SYM("FS: Path not found"));
    // An inner code of -1 means that the record wraps no other.
    EXPECT_EQ(msg->innerCode, -1);
    EXPECT_STREQ(msg->file, "src/fs.cpp");
    EXPECT_EQ(msg->line, 42);
    EXPECT_STREQ(msg->callstack, "");
    EXPECT_STREQ(msg->GetMessage(), "missing dir/7");
    EXPECT_EQ(db->GetSlot(0).category, ZYR_SYM("FS: Path not found"));
    EXPECT_EQ(db->GetSlot(0).areaSize, sizeof(CErrMsg));

    const CBaseErr* plain = db->GetRecord(basic);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->GetTypeSymbol(), ZYR_SYM("CBasicErr"));
    EXPECT_EQ(plain->errorcode, ZYR_SYM("MainArgs: Argument not found."));
    EXPECT_STREQ(plain->GetMessage(), "");
    EXPECT_EQ(db->GetSlot(1).areaSize, sizeof(CBasicErr));
    EXPECT_LT(sizeof(CBasicErr), sizeof(CErrMsg));
    // The sum is exact because `sizeof(CErrMsg)` is a multiple of the area alignment. Otherwise
    // padding ahead of the second area would be counted too.
    EXPECT_EQ(db->GetArenaUsed(), sizeof(CErrMsg) + sizeof(CBasicErr));
    db->Release(message);
    db->Release(basic);
}

TEST_F(ErrorDbTest, LongTextsAreCutAndZeroFilled)
{
    // Both texts are longer than their fields: 3000 characters are cut to 2047 and 700 to 511,
    // which leaves one byte for the terminator.
    const std::string longMessage(3000, 'm');
    const std::string longFile(700, 'f');
    const ErrCode code = RaiseError(longFile.c_str(), 1, "Test Error", "%s", longMessage.c_str());
    const auto* record = static_cast<CErrMsg*>(db->GetRecord(code));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(StrLengthN(record->message, sizeof(record->message)), 2047u);
    EXPECT_EQ(record->message[2047], '\0');
    EXPECT_EQ(StrLengthN(record->file, sizeof(record->file)), 511u);
    EXPECT_EQ(record->file[511], '\0');

    const ErrCode shortCode = RaiseError("a.cpp", 2, "Test Error", "ab");
    const auto* shortRecord = static_cast<CErrMsg*>(db->GetRecord(shortCode));
    ASSERT_NE(shortRecord, nullptr);
    // "ab" ends at index 1 and "a.cpp" at index 4, so the zeroes must begin at 2 and 5 and run to
    // the end of each field.
    for (u64 i = 2; i < sizeof(shortRecord->message); ++i)
        ASSERT_EQ(shortRecord->message[i], '\0') << i;
    for (u64 i = 5; i < sizeof(shortRecord->file); ++i)
        ASSERT_EQ(shortRecord->file[i], '\0') << i;
    db->Release(code);
    db->Release(shortCode);
}

TEST_F(ErrorDbTest, AFreedSlotIsReusedByARecordThatFitsItsArea)
{
    struct SCase
    {
        bool firstHasMessage;
        bool thirdHasMessage;
    };
    // Covers an equal size with a message, a smaller record in a larger area, and an equal size
    // without a message. A larger record in a smaller area behaves differently and has its own
    // test below.
    for (const SCase& c : {SCase{true, true}, SCase{true, false}, SCase{false, false}})
    {
        const ErrCode a = c.firstHasMessage ? RaiseMsg() : RaiseBasic();
        // The second record stays in use, so the reuse of slot 0 can't be explained by an empty
        // database starting over.
        const ErrCode b = RaiseMsg();
        ASSERT_EQ(a, 1);
        ASSERT_EQ(b, 2);
        const u8* areaOfA = db->GetSlot(0).area;
        const u64 arenaBefore = db->GetArenaUsed();
        db->Release(a);
        const ErrCode reused = c.thirdHasMessage ? RaiseMsg() : RaiseBasic();
        EXPECT_EQ(reused, 1);
        EXPECT_EQ(db->GetSlot(0).area, areaOfA);
        // Reusing an area takes nothing new from the arena.
        EXPECT_EQ(db->GetArenaUsed(), arenaBefore);
        db->Release(reused);
        db->Release(b);
    }
}

TEST_F(ErrorDbTest, AFreedAreaTooSmallIsLeftBehindForANewOne)
{
    ASSERT_EQ(RaiseBasic(), 1);
    const u8* oldArea = db->GetSlot(0).area;
    db->Release(1);
    ASSERT_EQ(RaiseMsg(), 1);
    // The slot number is reused but its area isn't: the new one starts right behind the old one.
    // The bytes left behind still count as used.
    EXPECT_EQ(db->GetSlot(0).area, oldArea + sizeof(CBasicErr));
    EXPECT_EQ(db->GetSlot(0).areaSize, sizeof(CErrMsg));
    EXPECT_EQ(db->GetArenaUsed(), sizeof(CBasicErr) + sizeof(CErrMsg));
    db->Release(1);
}

TEST_F(ErrorDbTest, WithTheLastSlotTakenALargerRecordStillFindsAFreedSlot)
{
    // Gives slots 1 to 31 small areas and keeps the last slot in use. No freed area can hold a
    // message record then, and no untouched slot is left, so slot 0 has to be given a new area.
    for (int code = 1; code <= 32; ++code)
        ASSERT_EQ(code == 32 ? RaiseMsg() : RaiseBasic(), code);
    for (int code = 1; code <= 31; ++code)
        db->Release(code);
    ASSERT_EQ(db->GetUsedCount(), 1u);
    const ErrCode code = RaiseMsg("kept");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(db->GetSlot(0).areaSize, sizeof(CErrMsg));
    ASSERT_NE(db->GetRecord(code), nullptr);
    EXPECT_STREQ(db->GetRecord(code)->GetMessage(), "kept");
    EXPECT_STREQ(db->GetRecord(32)->GetMessage(), "message");
    db->Release(code);
    db->Release(32);
}

TEST_F(ErrorDbTest, AnExhaustedArenaGivesMinusFiveUntilAFreedAreaFits)
{
    // Takes a slot of size bytes and places an empty record in it, as the Add operations do.
    auto take = [this](u64 size, i32* slot)
    {
        const ErrCode result = db->AllocSlot(ZYR_SYM("Test Error"), size, slot);
        // On failure `*slot` is -1 and names no area to build a record in.
        if (result == kOk)
            new (db->GetSlot(*slot).area) CBasicErr();
        return result;
    };
    // Starts from a value that is neither -1 nor 0, so the checks show that the call writes the
    // index on failure too.
    i32 slot = 7;
    EXPECT_EQ(take(CErrorDb::kArenaBytes + 1, &slot), kErrArenaFull);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(take(0, &slot), kErrArenaFull);
    ASSERT_EQ(take(100000, &slot), kOk);
    EXPECT_EQ(slot, 0);
    db->FreeSlot(0);
    // One byte too many for the freed area, so a new one is cut after it: 100,000 is a multiple of
    // 16, and the used total becomes 200,001.
    ASSERT_EQ(take(100001, &slot), kOk);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(db->GetArenaUsed(), 200001u);
    db->FreeSlot(0);
    // Neither the freed area of 100,001 bytes nor what is left of the arena can hold this size.
    EXPECT_EQ(take(100002, &slot), kErrArenaFull);
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(db->GetUsedCount(), 0u);
    // A smaller record takes the freed area, which keeps its full size of 100,001 and can later
    // serve a larger one.
    ASSERT_EQ(take(50000, &slot), kOk);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(db->GetSlot(0).areaSize, 100001u);

    // With slot 0 kept, the next area starts at 200,016 (the first 16-byte boundary after 200,001);
    // taking all but 10 bytes of the rest leaves no room for any record.
    ASSERT_EQ(take(CErrorDb::kArenaBytes - 200016 - 10, &slot), kOk);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(db->GetSlot(1).area) % CErrorDb::kAreaAlignment, 0u);
    EXPECT_EQ(db->GetArenaUsed(), CErrorDb::kArenaBytes - 10);
    EXPECT_EQ(RaiseMsg(), kErrArenaFull);
    EXPECT_EQ(RaiseBasic(), kErrArenaFull);
    EXPECT_EQ(db->GetUsedCount(), 2u);
    // `FreeSlot` takes a slot index while `Release` takes a code. Freeing index 0 makes its large
    // area available, and the next raise returns code 1 for it.
    db->FreeSlot(0);
    EXPECT_EQ(RaiseMsg(), 1);
    db->Release(1);
    db->FreeSlot(1);
}

TEST_F(ErrorDbTest, ReleaseFreesOnlyStoredRecordsAndZeroesThem)
{
    ASSERT_EQ(RaiseMsg("x"), 1);
    const u8* area = db->GetSlot(0).area;
    // These codes name no slot: zero, negative ones, and ones above 32. Releasing them must leave
    // the stored record alone.
    for (ErrCode ignored : {0, -1, -2, -5, 33, 1000, -1000})
        db->Release(ignored);
    EXPECT_EQ(db->GetUsedCount(), 1u);
    for (ErrCode outside : {0, -1, 33, -7})
        EXPECT_EQ(db->GetRecord(outside), nullptr);

    ErrCode code = 1;
    // Also resets the caller's variable to `kOk`, so using it again can't release a newer record
    // that was given the same code.
    ReleaseError(&code);
    EXPECT_EQ(code, kOk);
    EXPECT_EQ(db->GetUsedCount(), 0u);
    EXPECT_EQ(db->GetRecord(1), nullptr);
    EXPECT_TRUE(db->GetSlot(0).category.IsEmpty());
    // The area belongs to the arena, not to the record, so it can still be read after the release.
    for (u32 i = 0; i < db->GetSlot(0).areaSize; ++i)
        ASSERT_EQ(area[i], 0) << i;
    db->Release(1);
    EXPECT_EQ(db->GetUsedCount(), 0u);
}

TEST_F(ErrorDbTest, FreeingARecordReleasesTheRecordsItWrapsEvenInACycle)
{
    struct SCase
    {
        const char* name;
        i32 innerOf1;
        i32 innerOf2;
    };
    // The links are 1 to 2, then 1 to 2 and back to 1, then 1 to itself. The release must end in
    // each case, and record 3, which nothing wraps, must survive.
    for (const SCase& c : {SCase{"chain", 2, -1}, SCase{"cycle", 2, 1}, SCase{"self", 1, -1}})
    {
        ASSERT_EQ(RaiseMsg(), 1) << c.name;
        ASSERT_EQ(RaiseMsg(), 2) << c.name;
        ASSERT_EQ(RaiseMsg(), 3) << c.name;
        db->GetRecord(1)->innerCode = c.innerOf1;
        db->GetRecord(2)->innerCode = c.innerOf2;
        db->Release(1);
        EXPECT_EQ(db->GetRecord(1), nullptr) << c.name;
        EXPECT_EQ(db->GetRecord(2) == nullptr, c.innerOf1 == 2) << c.name;
        EXPECT_NE(db->GetRecord(3), nullptr) << c.name;
        // In the "self" case record 2 is still stored and this frees it. In the other two it is
        // already gone and the call does nothing.
        db->Release(2);
        db->Release(3);
        EXPECT_EQ(db->GetUsedCount(), 0u) << c.name;
    }
}

TEST_F(ErrorDbTest, ReportLogsTheHeadingAndEachLineOfTheRecordOnceThenReleases)
{
    const ErrCode code = RaiseError("src/fs.cpp", 42, "FS: Path not found", "first %s\nsecond", "line");
    EXPECT_EQ(ReportError(code, kLogError), 1);
    // The message is split at its newline and each part is logged separately. The heading keeps
    // its leading newline as part of one line.
    const std::vector<std::pair<u32, std::string>> expected = {{8, "\nEncountered an error:"},
                                                               {8, "FS: Path not found"},
                                                               {8, "first line"},
                                                               {8, "second"},
                                                               {8, "File: src/fs.cpp"},
                                                               {8, "Line: 42"}};
    EXPECT_EQ(TakeLines(), expected);
    EXPECT_EQ(db->GetUsedCount(), 0u);

    // The code is gone: a second report says so and touches nothing else.
    ASSERT_EQ(RaiseBasicError("b.cpp", 3, "Other Error"), 1);
    EXPECT_EQ(ReportError(2, kLogError), 1);
    const auto again = TakeLines();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].second, "\nEncountered an error:");
    EXPECT_NE(again[1].second.find("could not be recorded"), std::string::npos);
    EXPECT_EQ(db->GetUsedCount(), 1u);

    EXPECT_EQ(ReportError(1, kLogWarning), 1);
    // A record without a message has no line between its category and its file. The heading
    // follows the level, which is 4 here and was 8 for an error.
    const std::vector<std::pair<u32, std::string>> warning = {
        {4, "\nEncountered a warning:"}, {4, "Other Error"}, {4, "File: b.cpp"}, {4, "Line: 3"}};
    EXPECT_EQ(TakeLines(), warning);
    EXPECT_EQ(db->GetUsedCount(), 0u);
}

TEST_F(ErrorDbTest, ReportOfCodesWithoutARecordLogsWhy)
{
    struct SCase
    {
        ErrCode code;
        const char* reason;
    };
    ASSERT_EQ(RaiseMsg(), 1);
    // Two failure codes have a reason of their own. The rest name no record: 33 is past the last
    // slot, 5 is an empty slot, and -3 is a negative code without a meaning of its own.
    for (const SCase& c : {SCase{kErrNoSlot, "slot"}, SCase{kErrArenaFull, "no room"}, SCase{33, "names no stored"},
                           SCase{5, "names no stored"}, SCase{-3, "names no stored"}})
    {
        EXPECT_EQ(ReportError(c.code, kLogError), 1) << c.code;
        const auto lines = TakeLines();
        ASSERT_EQ(lines.size(), 2u) << c.code;
        EXPECT_EQ(lines[0], (std::pair<u32, std::string>{8, "\nEncountered an error:"}));
        EXPECT_EQ(lines[1].first, 8u);
        EXPECT_NE(lines[1].second.find("could not be recorded"), std::string::npos) << lines[1].second;
        EXPECT_NE(lines[1].second.find(c.reason), std::string::npos) << lines[1].second;
    }
    // The record under code 1 stayed in place while the other codes were reported.
    EXPECT_EQ(db->GetUsedCount(), 1u);
    // Success and a missing database both return 0 and log nothing, unlike the other codes without
    // a record.
    EXPECT_EQ(ReportError(kOk, kLogError), 0);
    EXPECT_EQ(ReportError(kErrNoDatabase, kLogError), 0);
    EXPECT_TRUE(TakeLines().empty());
    // Levels without the error or warning bit release quietly.
    EXPECT_EQ(ReportError(1, kLogInfo), 1);
    EXPECT_TRUE(TakeLines().empty());
    EXPECT_EQ(db->GetUsedCount(), 0u);
}

TEST_F(ErrorDbTest, ReportShowsWrappedRecordsOnceEach)
{
    ASSERT_EQ(RaiseError("outer.cpp", 1, "Outer Error", "outer"), 1);
    ASSERT_EQ(RaiseError("inner.cpp", 2, "Inner Error", "inner"), 2);
    // The two records wrap each other, so a report that simply followed the inner codes wouldn't
    // end. Each is to appear once under a single heading, and both are released.
    db->GetRecord(1)->innerCode = 2;
    db->GetRecord(2)->innerCode = 1;
    EXPECT_EQ(ReportError(1, kLogError), 1);
    std::vector<std::string> texts;
    for (const auto& line : TakeLines())
        texts.push_back(line.second);
    const std::vector<std::string> expected = {
        "\nEncountered an error:", "Outer Error", "outer", "File: outer.cpp", "Line: 1", "Inner Error", "inner",
        "File: inner.cpp",         "Line: 2"};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(db->GetUsedCount(), 0u);
}

TEST_F(ErrorDbTest, ReportWithTextReleasesWithoutLogging)
{
    ASSERT_EQ(RaiseMsg(), 1);
    EXPECT_EQ(ReportErrorWithText(kOk, "context"), 0);
    EXPECT_EQ(ReportErrorWithText(1, "context"), 1);
    EXPECT_EQ(db->GetUsedCount(), 0u);
    // Returns 1 for a failure code that has no record, so the result says that there was an error,
    // not that a record was freed.
    EXPECT_EQ(ReportErrorWithText(kErrNoSlot, "context"), 1);
    EXPECT_TRUE(TakeLines().empty());
}

TEST_F(ErrorDbTest, CategoryNamesAreRememberedAsCopies)
{
    // An unknown or empty symbol gives an empty string, not null, so the result can be printed
    // without a check.
    EXPECT_STREQ(ErrorCategoryName(ZYR_SYM("Never Raised Category")), "");
    EXPECT_STREQ(ErrorCategoryName(CSymbol64()), "");
    char name[32];
    FormatString(name, sizeof(name), "%s", "Built Category");
    const ErrCode code = RaiseError("a.cpp", 1, name, "m");
    // Overwrites the buffer the name was raised with. The lookup below works just if the text
    // itself was copied, not its address.
    FormatString(name, sizeof(name), "%s", "Overwritten");
    EXPECT_STREQ(ErrorCategoryName(ZYR_SYM("Built Category")), "Built Category");
    db->Release(code);

    // Many threads remembering names at once lose none of them.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < 20; ++i)
                {
                    char text[64];
                    FormatString(text, sizeof(text), "Thread Category %d-%d", t, i);
                    ErrorCategorySymbol(text);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 20; ++i)
        {
            char text[64];
            FormatString(text, sizeof(text), "Thread Category %d-%d", t, i);
            // `HashString` rebuilds the symbol from the text at run time, and the lookup must
            // return that same text for each of the 4 x 20 names.
            EXPECT_STREQ(ErrorCategoryName(CSymbol64(CSymbol64::HashString(text))), text);
        }
}

TEST_F(ErrorDbTest, AThreadWithoutADatabaseGetsMinusOneAndReportsNothing)
{
    ErrCode raised = 0;
    ErrCode basic = 0;
    int reported = -1;
    // The starting values differ from the expected ones, so the checks can't pass unless the
    // thread has written its results.
    CErrorDb* seen = db;
    int scopeStatus = 0;
    std::thread(
        [&]
        {
            seen = GetThreadErrorDb();
            raised = RaiseMsg();
            basic = RaiseBasic();
            reported = ReportError(raised, kLogError);
            // Sets the code to `kOk` even though this thread has no database. That is why `raised`
            // is `kOk` below, while `basic` still shows what a raise returned.
            ReleaseError(&raised);
            scopeStatus = CErrorScope().status;
        })
        .join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(basic, kErrNoDatabase);
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(raised, kOk);
    EXPECT_EQ(scopeStatus, kErrNoDatabase);
    EXPECT_TRUE(TakeLines().empty());
    EXPECT_EQ(CErrorScope().status, 0);
    EXPECT_EQ(db->GetUsedCount(), 0u);
}

TEST_F(ErrorDbTest, EachThreadHasItsOwnDatabaseAndCodes)
{
    ASSERT_EQ(RaiseMsg("main"), 1);
    const i64 usersBefore = GetErrorDbUserCount();
    CErrorDb* other = nullptr;
    ErrCode otherCode = 0;
    std::string otherMessage;
    i64 usersDuring = 0;
    std::thread(
        [&]
        {
            // A new thread has no current allocator: its database comes from the default one.
            ASSERT_EQ(GetCurrentAllocator(), nullptr);
            other = CreateThreadErrorDb();
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(other->GetOwner(), GetStandardAllocator(0));
            // A second call returns the database already bound to the thread and adds no user, as
            // the count taken next shows.
            EXPECT_EQ(CreateThreadErrorDb(), other);
            usersDuring = GetErrorDbUserCount();
            otherCode = RaiseMsg("other");
            // Copied into a string here, because the report on the next line releases the record
            // that holds the text.
            otherMessage = GetThreadErrorDb()->GetRecord(otherCode)->GetMessage();
            ReportError(otherCode, kLogError);
            ReleaseThreadErrorDb();
            EXPECT_EQ(GetThreadErrorDb(), nullptr);
        })
        .join();
    // Compares the addresses alone, since the other database was already released by its thread.
    EXPECT_NE(other, db);
    EXPECT_EQ(otherCode, 1);
    EXPECT_EQ(otherMessage, "other");
    EXPECT_EQ(usersDuring, usersBefore + 1);
    EXPECT_EQ(GetErrorDbUserCount(), usersBefore);
    EXPECT_STREQ(db->GetRecord(1)->GetMessage(), "main");
    db->Release(1);
}

TEST(ErrorDbBinding, TheDatabaseIsFreedThroughTheAllocatorThatMadeIt)
{
    ASSERT_EQ(GetThreadErrorDb(), nullptr);
    CTestAllocator allocator;
    CErrorDb* db = nullptr;
    {
        CAllocatorScope scope(&allocator);
        // The scope ends before the database is released, so the release has to use the allocator
        // the database remembers, not the current one.
        db = CreateThreadErrorDb();
    }
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(allocator.allocations, 1u);
    EXPECT_EQ(GetThreadErrorDb(), db);
    ASSERT_NE(db->GetDeserializerTable(), nullptr);
    // The table's storage comes from the default allocator, so the counting one sees a single
    // allocation for the database itself.
    EXPECT_EQ(db->GetDeserializerTable()->pairs.GetAllocator(), GetStandardAllocator(0));
    ReleaseThreadErrorDb();
    EXPECT_EQ(allocator.frees, 1u);
    EXPECT_EQ(allocator.live, 0);
    EXPECT_EQ(GetThreadErrorDb(), nullptr);
}

TEST(ErrorDbBinding, AFailedAllocationLeavesTheThreadWithoutADatabase)
{
    CTestAllocator allocator;
    allocator.failAfter = 0;
    {
        CAllocatorScope scope(&allocator);
        EXPECT_EQ(CreateThreadErrorDb(), nullptr);
    }
    EXPECT_EQ(GetThreadErrorDb(), nullptr);
    EXPECT_EQ(RaiseError("a.cpp", 1, "Test Error", "x"), kErrNoDatabase);
    // Releasing without a database does nothing. The call here follows a failed creation, and the
    // live count stays at zero.
    ReleaseThreadErrorDb();
    EXPECT_EQ(allocator.live, 0);
}

TEST(ErrorDbBinding, ThreadsMakingAndDroppingDatabasesAtOnceKeepTheUserCount)
{
    // Worker threads start and stop together: their databases are made and dropped at the same time.
    const i64 usersBefore = GetErrorDbUserCount();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            [&]
            {
                for (int round = 0; round < 200; ++round)
                {
                    CErrorDb* mine = CreateThreadErrorDb();
                    // Each round gets a fresh database, so its first record must have code 1
                    // whatever the other threads are doing at that moment.
                    if (mine == nullptr || GetThreadErrorDb() != mine || RaiseError("a.cpp", 1, "Test Error", "x") != 1)
                        ++failures;
                    ReleaseThreadErrorDb();
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetErrorDbUserCount(), usersBefore);
}

TEST(ErrorDbDeserializers, RegisterAddsBothClassesAndUnregisterRemovesOneOfEach)
{
    auto db = std::make_unique<CErrorDb>();
    const CSymbolMap* table = db->GetDeserializerTable();
    ASSERT_NE(table, nullptr);
    db->RegisterDeserializers();
    ASSERT_EQ(table->Count(), 2u);
    u64 basic = 0;
    u64 message = 0;
    EXPECT_TRUE(const_cast<CSymbolMap*>(table)->Find(ZYR_SYM("CBasicErr").Signed(), &basic));
    EXPECT_TRUE(const_cast<CSymbolMap*>(table)->Find(ZYR_SYM("CErrMsg").Signed(), &message));
    // The table stores the functions' addresses as plain u64 values under the class symbols.
    EXPECT_EQ(basic, reinterpret_cast<u64>(&DeserializeBasicErr));
    EXPECT_EQ(message, reinterpret_cast<u64>(&DeserializeErrMsg));
    // Registering again adds a second pair and doesn't replace the first, so the count goes from 2
    // to 4. Each unregister removes one entry of each class, and on an empty table it does
    // nothing.
    db->RegisterDeserializers();
    EXPECT_EQ(table->Count(), 4u);
    db->UnregisterDeserializers();
    EXPECT_EQ(table->Count(), 2u);
    db->UnregisterDeserializers();
    EXPECT_EQ(table->Count(), 0u);
    db->UnregisterDeserializers();
    EXPECT_EQ(table->Count(), 0u);
}
} // namespace
