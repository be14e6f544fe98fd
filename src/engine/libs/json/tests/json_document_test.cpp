// The whole document: parsing, comment stripping, dumps, files and copies.
#include "containers/text_string.h"
#include "json/json.h"
#include "json/tests/json_test_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using namespace NZyrEngine;

namespace
{
using JsonDocumentTest = CJsonTest;

// Binary mode gives the exact bytes to compare. A file that cannot be opened yields an empty
// string, so the comparison in the test fails rather than the helper.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strips a copy of text held in a heap block of exactly its length, so that a write past it is caught.
std::string Strip(const std::string& text)
{
    // The one byte beyond the text leaves room for a terminator when stripping removes nothing. It
    // is left unset, and the result is built from the length alone.
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    text.copy(buffer.get(), text.size());
    u64 length = text.size();
    // Empty input goes in as a null pointer with length 0, which covers that case of StripComments
    // as well.
    CJson::StripComments(text.empty() ? nullptr : buffer.get(), &length);
    // Stripping works in place, so the result must fit where the input was.
    EXPECT_LE(length, text.size());
    return std::string(buffer.get(), length);
}

TEST_F(JsonDocumentTest, DuplicateKeyFailsAndKeepsTheOldTree)
{
    CJson db;
    Load(db, R"({"kept":1})");
    const char text[] = "{\"a\": 1,\n \"a\": 2}";
    const ErrCode code = db.ParseText(text, sizeof(text) - 1);
    EXPECT_TRUE(IsError(code, kJsonFormatError, "Json Format Error: duplicate object key near '\"a\"' - [<buffer>]",
                        "line: 2 column: "));
    Release(code);
    // The first "a" had already been read when the error came up, so this shows that a tree read
    // in part does not replace the old one.
    EXPECT_EQ(Text(db), R"({"kept":1})");
}

TEST_F(JsonDocumentTest, OnlyContainersAndNoNulCharactersParse)
{
    // In order: two roots that are not containers, an escaped NUL, a missing value, an unclosed
    // array, text after the end, and a trailing comma, which ParseText does not forgive because it
    // strips nothing.
    const char* bad[] = {"5", "\"text\"", "{\"a\":\"x\\u0000y\"}", "{\"a\":}", "[1,2", "{\"a\":1} trailing", "[1,]"};
    CJson db;
    Load(db, "[7]");
    for (const char* text : bad)
    {
        const ErrCode code = db.ParseText(text, std::strlen(text));
        EXPECT_TRUE(IsError(code, kJsonFormatError, "Json Format Error: ")) << text;
        Release(code);
        // One database serves the whole list, so each failure has to leave [7] for the next round.
        EXPECT_EQ(Text(db), "[7]") << text;
    }
}

TEST_F(JsonDocumentTest, EmptyTextEmptiesTheDatabase)
{
    CJson db;
    Load(db, R"({"a":1})");
    ASSERT_EQ(db.ParseText("", 0), kOk);
    EXPECT_EQ(db.root, nullptr);
    // Loaded again so that the second call also has a tree to drop. Its null text comes with
    // length 5, which shows that a null pointer counts as empty whatever the length says.
    Load(db, R"({"a":1})");
    ASSERT_EQ(db.ParseText(nullptr, 5), kOk);
    EXPECT_EQ(db.root, nullptr);
}

TEST_F(JsonDocumentTest, ParsingLeavesCachedMode)
{
    CJson db;
    Load(db, R"({"a":1})");
    ASSERT_EQ(db.BuildCache(), kOk);
    // The text is broken on purpose: even a failed parse must drop the cache while the tree stays.
    const ErrCode code = db.ParseText("{", 1);
    EXPECT_NE(code, kOk);
    Release(code);
    EXPECT_EQ(db.cache, nullptr);
    // Works only because the cache is gone, as setters refuse a cached database. The old integer
    // is still there and takes the new one.
    EXPECT_EQ(db.SetInt("a", 2), kOk);
}

// One row of the stripping table; name is printed when the row fails, and output is compared byte
// for byte.
struct SStripCase
{
    const char* name;
    const char* input;
    const char* output;
};

TEST_F(JsonDocumentTest, StripCommentsRemovesCommentsAndTrailingCommas)
{
    // The expected spacing is exact. A trailing comma turns into a space, so "2 , " before a
    // newline becomes a 2 with three spaces. A block comment leaves only its newlines, and a line
    // comment ends in a newline even when the text had none. The carriage return before a line
    // feed goes with the comment.
    const SStripCase cases[] = {
        {"line comment", "{\"a\": 1 // note\n}", "{\"a\": 1 \n}"},
        {"line comment at the end", "[1] // end", "[1] \n"},
        {"block comment keeps its newlines", "[1, /* x\ny */ 2]", "[1, \n 2]"},
        {"trailing comma before ]", "[1, 2 , \n ]", "[1, 2   \n ]"},
        {"trailing comma before }", "{\"a\":1,}", "{\"a\":1 }"},
        {"comma before a value stays", "[1, 2]", "[1, 2]"},
        {"slashes in a string stay", "{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},
        {"escaped quote does not end a string", "[\"a\\\"//b\"]", "[\"a\\\"//b\"]"},
        {"single quotes protect too", "['//']", "['//']"},
        {"quotes inside a block comment are dropped", "[1 /* \" */, 2]", "[1 , 2]"},
        {"a lone slash is kept", "[1/2]", "[1/2]"},
        {"star outside a comment is kept", "[*]", "[*]"},
        {"CRLF line comment", "[1, // c\r\n2]", "[1, \n2]"},
        // A "//" inside a block comment does not hide its end.
        {"url in a block comment", "[1, /* see http://host/x */ 2,\n 3]", "[1,  2,\n 3]"},
        // A comma inside a string is never touched, even before a bracket.
        {"comma in a string before ]", "[\"a, ]\", \"b,}\"]", "[\"a, ]\", \"b,}\"]"},
        {"escaped backslash ends a string", "[\"a\\\\\", 1,]", "[\"a\\\\\", 1 ]"},
        {"unterminated block comment", "[1] /* open", "[1] "},
        {"backslash at the end", "[1]\\", "[1]\\"},
        {"empty", "", ""},
    };
    for (const SStripCase& c : cases)
        EXPECT_EQ(Strip(c.input), c.output) << c.name;
}

TEST_F(JsonDocumentTest, StrippedLengthAndTerminator)
{
    char text[] = "[1] // x";
    u64 length = sizeof(text) - 1;
    CJson::StripComments(text, &length);
    // "[1] " is 4 characters and the newline that replaces the comment is the fifth, down from 8.
    // The string comparison that follows reads up to the terminator, so it also proves that one
    // was written at the new end.
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(text, "[1] \n");
}

TEST_F(JsonDocumentTest, ParseBufferWithStripParsesAsIfCommentsWereAbsent)
{
    // Not const, because the buffer is stripped in place. It holds a trailing comma before a
    // bracket and another with a line comment between it and the brace, and both must go, while
    // the slashes inside the string stay.
    char text[] = "// settings\n{\n  \"a\": [1, 2, /* three */ 3,],\n  \"s\": \"//kept\", // why\n}\n";
    CJson db;
    ASSERT_EQ(db.ParseBuffer(text, sizeof(text) - 1, 1), kOk);
    EXPECT_EQ(Text(db), R"({"a":[1,2,3],"s":"//kept"})");

    char again[] = "{\"a\": 1, // c\n}";
    // With the strip argument at 0 the comment reaches the parser and is a format error.
    const ErrCode code = db.ParseBuffer(again, sizeof(again) - 1, 0);
    EXPECT_TRUE(IsError(code, kJsonFormatError));
    Release(code);
}

TEST_F(JsonDocumentTest, ParseErrorsKeepTheirLineNumbersAfterStripping)
{
    char text[] = "{\n/* one\ntwo\n*/\n\"a\": ?\n}";
    CJson db;
    const ErrCode code = db.ParseBuffer(text, sizeof(text) - 1, 1);
    EXPECT_TRUE(IsError(code, kJsonFormatError, "line: 5 "));
    Release(code);
}

TEST_F(JsonDocumentTest, ParseStringStripsItsOwnTextButNeverAView)
{
    CString owned("{\"a\": 1, /* c */}");
    CJson db;
    ASSERT_EQ(db.ParseString(&owned, 1), kOk);
    // The string's stored length must follow the shortened text, or later users would read past
    // the terminator.
    EXPECT_EQ(owned.GetLength(), std::strlen(owned.CStr()));
    // Two spaces remain: the one that replaced the comma and the one that stood before the
    // comment.
    EXPECT_STREQ(owned.CStr(), "{\"a\": 1  }");
    EXPECT_EQ(Text(db), R"({"a":1})");

    const char viewed[] = "{\"b\": 2, // c\n}";
    // The second argument makes the string a view of the array, as the assertion below confirms.
    // The array is const, so stripping has to work on a copy; the viewed text must come out
    // unchanged and the parse must still succeed.
    CString view(viewed, 1);
    ASSERT_TRUE(view.IsView());
    ASSERT_EQ(db.ParseString(&view, 1), kOk);
    EXPECT_STREQ(viewed, "{\"b\": 2, // c\n}");
    EXPECT_EQ(Text(db), R"({"b":2})");

    CString empty;
    ASSERT_EQ(db.ParseString(&empty, 1), kOk);
    EXPECT_EQ(db.root, nullptr);
}

TEST_F(JsonDocumentTest, DumpFormats)
{
    CJson db;
    Load(db, R"({"b":1,"a":[true,null,"x"],"r":0.1})");
    CString out;
    // The three arguments after the output are sort, indent and align. The same string is reused
    // throughout, so each dump must replace what was there.
    ASSERT_EQ(db.Dump(&out, 0, 0, 0), kOk);
    EXPECT_STREQ(out.CStr(), R"({"b":1,"a":[true,null,"x"],"r":0.1})");
    ASSERT_EQ(db.Dump(&out, 1, 0, 0), kOk);
    EXPECT_STREQ(out.CStr(), R"({"a":[true,null,"x"],"b":1,"r":0.1})");
    ASSERT_EQ(db.Dump(&out, 1, 1, 0), kOk);
    EXPECT_STREQ(out.CStr(), "{\n    \"a\": [\n        true,\n        null,\n        \"x\"\n    ],\n    \"b\": 1,\n"
                             "    \"r\": 0.1\n}");
    // Aligned: cut after every comma outside a string, each piece padded to 8 characters.
    ASSERT_EQ(db.Dump(&out, 0, 0, 1), kOk);
    // A piece longer than 8 goes to the next multiple: "a":[true, is 10 characters and gets 6
    // spaces to reach 16, while null, is 5 and gets 3. The last piece is not padded.
    EXPECT_STREQ(out.CStr(), "{\"b\":1, \"a\":[true,      null,   \"x\"],   \"r\":0.1}");
    // Indenting wins over aligning.
    ASSERT_EQ(db.Dump(&out, 0, 1, 1), kOk);
    // Two characters are enough here: a newline right after the brace occurs only in the indented
    // form.
    EXPECT_EQ(out.CStr()[0], '{');
    EXPECT_EQ(out.CStr()[1], '\n');
}

TEST_F(JsonDocumentTest, AlignedDumpLeavesStringsAlone)
{
    CJson db;
    // Each string is a trap for the comma search: one ends in an escaped backslash, one contains a
    // comma, and one has an escaped quote before its comma. Losing track of the quotes would put
    // padding inside a string.
    Load(db, R"({"a":"x\\","b":"c,d","e":"q\",r"})");
    CString out;
    ASSERT_EQ(db.Dump(&out, 0, 0, 1), kOk);
    CJson copy;
    // Parsing the dump back shows that the values survived, without fixing the padding between
    // them.
    ASSERT_EQ(copy.ParseText(out.CStr(), out.GetLength()), kOk);
    EXPECT_STREQ(copy.GetString("b", ""), "c,d");
    EXPECT_STREQ(copy.GetString("e", ""), "q\",r");
    EXPECT_STREQ(copy.GetString("a", ""), "x\\");
}

TEST_F(JsonDocumentTest, RealsAreDumpedWithEightSignificantDigits)
{
    CJson db;
    ASSERT_EQ(db.SetReal("pi", 3.14159265358979), kOk);
    ASSERT_EQ(db.SetReal("whole", 2.0), kOk);
    ASSERT_EQ(db.SetReal("tiny", 1.2345678912e-20), kOk);
    // The digits are significant ones, not decimals, so the tiny value keeps eight of them too.
    // The whole number keeps its ".0", without which it would read back as an integer.
    EXPECT_EQ(Text(db), R"({"pi":3.1415927,"whole":2.0,"tiny":1.2345679e-20})");
}

TEST_F(JsonDocumentTest, CopyFromRoundsRealsAndMakesAnObjectOfNothing)
{
    CJson source;
    Load(source, R"({"pi":3.14159265358979,"list":[1,"two",{"x":null}],"s":"a,b"})");
    CJson copy;
    Load(copy, R"({"old":1})");
    ASSERT_EQ(copy.CopyFrom(source), kOk);
    EXPECT_EQ(Text(copy), R"({"pi":3.1415927,"list":[1,"two",{"x":null}],"s":"a,b"})");
    // Exact equality: the copy holds the rounded number itself, not the source's value shown with
    // fewer digits.
    EXPECT_EQ(copy.GetReal("pi", 0.0), 3.1415927);

    CJson empty;
    ASSERT_EQ(copy.CopyFrom(empty), kOk);
    // An empty source has no root, yet the copy gets an object with no members, and what the copy
    // held before is gone.
    EXPECT_EQ(copy.GetType(""), kJsonObject);
    EXPECT_EQ(copy.GetCount(""), 0u);
}

TEST_F(JsonDocumentTest, SaveAndLoadFiles)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string path = folder / "settings.json";

    CJson db;
    Load(db, R"({"b":{"y":2,"x":1},"a":[1.5]})");
    ASSERT_EQ(db.SaveFile(path.c_str(), 1, 1), kOk);
    // The flags are sort and indent. Sorting reaches the nested object too, where x moves ahead of
    // y.
    EXPECT_EQ(ReadFile(path), "{\n    \"a\": [\n        1.5\n    ],\n    \"b\": {\n        \"x\": 1,\n"
                              "        \"y\": 2\n    }\n}");
    CJson loaded;
    ASSERT_EQ(loaded.LoadFile(path.c_str(), 0), kOk);
    EXPECT_EQ(loaded.GetInt("b|x", 0), 1);
    EXPECT_EQ(loaded.GetReal("a[0]", 0.0), 1.5);

    ASSERT_EQ(db.SaveFile(path.c_str(), 0, 0), kOk);
    // This text is shorter than the one saved before, so a leftover tail of the old file would
    // show up here.
    EXPECT_EQ(ReadFile(path), R"({"b":{"y":2,"x":1},"a":[1.5]})");

    ASSERT_EQ(db.Remove(""), kOk);
    ASSERT_EQ(db.SaveFile(path.c_str(), 0, 1), kOk);
    // A database without a root is written as an empty object, so the file can still be parsed.
    EXPECT_EQ(ReadFile(path), "{}");
}

// A save that fails part-way (a file-size limit stands in for a full disk) keeps the file it was to replace,
// and leaves nothing else behind.
TEST_F(JsonDocumentTest, AFailedSaveKeepsTheOldFile)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string path = folder / "settings.json";
    std::ofstream(path, std::ios::binary) << R"({"old":true})";

    CJson db;
    // The text has to be longer than the 16 bytes allowed below, or the save would succeed.
    Load(db, R"({"name":"a value long enough to pass the limit","list":[1,2,3,4,5,6,7,8,9]})");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays, because an ordinary process could not
    // raise it again afterwards.
    const rlimit limited{16, saved.rlim_max};
    // Crossing the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error that the save can return. It must be ignored before
    // the limit applies.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const ErrCode code = db.SaveFile(path.c_str(), 0, 0);
    // Put back before any check runs, since the limit holds for the whole process and would also
    // cut the test's own output.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_GT(code, 0);
    Release(code);
    EXPECT_EQ(ReadFile(path), R"({"old":true})");
    u64 files = 0;
    // Counts what is in the folder, so a temporary file left by the failed save would make it 2.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);

    // Without the limit the same save replaces the file.
    ASSERT_EQ(db.SaveFile(path.c_str(), 0, 0), kOk);
    CJson loaded;
    ASSERT_EQ(loaded.LoadFile(path.c_str(), 0), kOk);
    EXPECT_EQ(loaded.GetInt("list[8]", 0), 9);
}

// A read-only file is not replaced by a save; a writable file in a read-only folder is written in place.
TEST_F(JsonDocumentTest, SavesRespectFileAndFolderPermissions)
{
    // The superuser may write regardless of permission bits, so the refusals expected below would
    // not happen.
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string path = folder / "settings.json";
    std::ofstream(path, std::ios::binary) << R"({"old":true})";
    // The folder is still writable here, so a new file could be moved over this one; the save has
    // to respect the file's own permission and refuse.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    CJson db;
    Load(db, R"({"new":true})");
    const ErrCode code = db.SaveFile(path.c_str(), 0, 0);
    EXPECT_GT(code, 0);
    Release(code);
    EXPECT_EQ(ReadFile(path), R"({"old":true})");

    // A writable file in a folder that may not be written is still saved, in place.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Without write permission on the folder no new file can be created beside the old one, but
    // the old one can still be opened and written.
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const ErrCode saved = db.SaveFile(path.c_str(), 0, 0);
    // Restored before the checks, so that the scratch folder can be cleaned up even when one of
    // them fails.
    std::filesystem::permissions(folder.Path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(saved, kOk);
    Release(saved);
    EXPECT_EQ(ReadFile(path), R"({"new":true})");
}

TEST_F(JsonDocumentTest, LoadFileStripsWhenAsked)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string path = folder / "config.json";
    std::ofstream(path) << "{\n  // comment\n  \"a\": [1, 2,],\n}\n";
    CJson db;
    ASSERT_EQ(db.LoadFile(path.c_str(), 1), kOk);
    EXPECT_EQ(Text(db), R"({"a":[1,2]})");
    // The same file without stripping fails at the comment, and the tree from the first load
    // stays.
    const ErrCode code = db.LoadFile(path.c_str(), 0);
    EXPECT_TRUE(IsError(code, kJsonFormatError));
    Release(code);
    EXPECT_EQ(Text(db), R"({"a":[1,2]})");
}

// Files saved with a UTF-8 byte-order mark load; a mark anywhere but at the start is still a format error.
TEST_F(JsonDocumentTest, ALeadingByteOrderMarkIsSkipped)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string path = folder / "bom.json";
    struct SCase
    {
        const char* bytes;
        i32 strip;
        bool loads;
        // Null in the rows that must fail, where it is not read.
        const char* text;
    };
    // The loading rows are a mark before plain text, before text to strip, and alone, which counts
    // as empty text. The failing ones are a mark cut to two bytes, a doubled mark of which only
    // the first is skipped, and one in the middle. The last literal is split because a hex escape
    // takes every hex digit that follows and would swallow the 1.
    const SCase cases[] = {
        {"\xEF\xBB\xBF{\"a\":1}", 0, true, R"({"a":1})"},
        {"\xEF\xBB\xBF{\n  // note\n  \"a\": [1,],\n}", 1, true, R"({"a":[1]})"},
        {"\xEF\xBB\xBF", 0, true, "{}"},
        {"\xEF\xBB{\"a\":1}", 0, false, nullptr},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", 0, false, nullptr},
        {"{\"a\":\xEF\xBB\xBF" "1}", 0, false, nullptr},
    };
    for (const SCase& c : cases)
    {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before LoadFile opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        CJson db;
        // A known old tree in each round tells a load that replaced it from a failure that kept
        // it.
        Load(db, R"({"old":true})");
        const ErrCode code = db.LoadFile(path.c_str(), c.strip);
        if (c.loads)
        {
            EXPECT_EQ(code, kOk) << c.bytes;
            EXPECT_EQ(Text(db), c.text) << c.bytes;
        }
        else
        {
            EXPECT_TRUE(IsError(code, kJsonFormatError)) << c.bytes;
            Release(code);
            EXPECT_EQ(Text(db), R"({"old":true})") << c.bytes;
        }
    }
}

TEST_F(JsonDocumentTest, FileErrorsComeBackUnchanged)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CJson db;
    Load(db, R"({"a":1})");
    ErrCode code = db.LoadFile((folder / "missing.json").c_str(), 1);
    EXPECT_GT(code, 0);
    Release(code);
    EXPECT_EQ(Text(db), R"({"a":1})");

    // A path too long for the file layer is refused, never cut to another file's name.
    const std::string longPath = folder / (std::string(600, 'n') + ".json");
    code = db.SaveFile(longPath.c_str(), 0, 0);
    EXPECT_GT(code, 0);
    Release(code);
    code = db.LoadFile(longPath.c_str(), 0);
    EXPECT_GT(code, 0);
    Release(code);
    // Neither the refused save nor the refused load may touch the tree.
    EXPECT_EQ(Text(db), R"({"a":1})");
}
} // namespace
