/*
 * Exercises the serializer base class, the null serializers, the two scope helpers and the text
 * writer. ValueCases supplies one call per value type together with the base class's refusal
 * message, and runs against both the base and the null serializers. The text tests write into a
 * console stream and compare everything gathered so far, so their expected strings grow from step
 * to step unless the text is cleared. Error codes are released inside the loops so that one case
 * leaves nothing behind for the next.
 */
#include "io/console_stream.h"
#include "io/mem_stream.h"
#include "io/null_serializer.h"
#include "io/serializer.h"
#include "io/tests/io_test_support.h"
#include "io/text_serializer.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace NZyrEngine
{
namespace
{
using SerializerTest = CErrorDbTest;

// One value operation applied to sample values, with the base failure it raises.
struct SValueCase
{
    // The pointer case ends right after the opening quote, so no particular rendering of the
    // pointer value is expected.
    const char* message;
    // Takes the serializer as an argument, so one list serves several classes. The sample value is
    // a local of the call, because the operations take its address.
    std::function<ErrCode(CSerializer&)> call;
};

std::vector<SValueCase> ValueCases()
{
    return {
        {"can't serialize CString \"text\"",
         [](CSerializer& s)
         {
             CString v("text");
             return s.SerializeString(&v);
         }},
        {"can't serialize real \"1.500000\"",
         [](CSerializer& s)
         {
             f32 v = 1.5f;
             return s.SerializeReal(&v);
         }},
        {"can't serialize uint8 \"200\"",
         [](CSerializer& s)
         {
             u8 v = 200;
             return s.SerializeUInt8(&v);
         }},
        {"can't serialize int8 \"-5\"",
         [](CSerializer& s)
         {
             i8 v = -5;
             return s.SerializeInt8(&v);
         }},
        {"can't serialize uint16 \"65535\"",
         [](CSerializer& s)
         {
             u16 v = 65535;
             return s.SerializeUInt16(&v);
         }},
        {"can't serialize int16 \"-300\"",
         [](CSerializer& s)
         {
             i16 v = -300;
             return s.SerializeInt16(&v);
         }},
        {"can't serialize uint24 \"197121\"",
         [](CSerializer& s)
         {
             // Three bytes, lowest first: 1 + 2 * 256 + 3 * 65536 = 197121.
             u8 v[3] = {1, 2, 3};
             return s.SerializeUInt24(&v);
         }},
        {"can't serialize uint32 \"4000000000\"",
         [](CSerializer& s)
         {
             // Above the largest i32, so formatting it as signed would print a negative number.
             u32 v = 4000000000u;
             return s.SerializeUInt32(&v);
         }},
        {"can't serialize int32 \"-7\"",
         [](CSerializer& s)
         {
             i32 v = -7;
             return s.SerializeInt32(&v);
         }},
        {"can't serialize uint64 \"18446744073709551615\"",
         [](CSerializer& s)
         {
             // All 64 bits set, the largest u64.
             u64 v = ~0ull;
             return s.SerializeUInt64(&v);
         }},
        {"can't serialize int64 \"-9\"",
         [](CSerializer& s)
         {
             i64 v = -9;
             return s.SerializeInt64(&v);
         }},
        {"can't serialize CSoundSymbol \"0xbeef\"",
         [](CSerializer& s)
         {
             CSoundSymbol v = 0xBEEF;
             return s.SerializeSoundSymbol(&v);
         }},
        {"can't serialize symbol \"0x1234\"",
         [](CSerializer& s)
         {
             // Built directly from the number instead of a hashed name, which makes the printed
             // hex value predictable.
             CSymbol64 v(0x1234);
             return s.SerializeSymbol(&v);
         }},
        {"can't serialize cpointer \"",
         [](CSerializer& s)
         {
             void* v = nullptr;
             return s.SerializePointer(8, &v);
         }},
        {"can't serialize flag \"7\"",
         [](CSerializer& s)
         {
             u32 v = 7;
             return s.SerializeFlag(&v);
         }},
    };
}

TEST_F(SerializerTest, TheBaseRefusesEveryValueWithItsMessage)
{
    CSerializer base(kSerializeWrite, 0);
    for (const SValueCase& c : ValueCases())
    {
        SCOPED_TRACE(c.message);
        const ErrCode code = c.call(base);
        EXPECT_TRUE(IsError(code, kSerializationError, c.message));
        // The code is released only after IsError has looked at the error it refers to.
        m_db->Release(code);
    }
    u32 count = 3;
    // Unlike the value operations, the structural calls have harmless defaults: skipping and
    // counting succeed, and BeginScope returns 0, meaning that no scope was opened.
    EXPECT_EQ(base.Skip(10), kOk);
    EXPECT_EQ(base.SerializeCount(&count), kOk);
    EXPECT_EQ(base.BeginScope(ZYR_SYM("name")), 0);
    EXPECT_EQ(base.Reserved18(), 0);
    EXPECT_EQ(base.ReturnsOne(), 1);
    EXPECT_EQ(base.InvalidIndexA(), -1);
    EXPECT_EQ(base.InvalidIndexB(), -1);
    EXPECT_TRUE(base.NullSymbolA().IsEmpty());
    EXPECT_TRUE(base.NullSymbolB().IsEmpty());
    EXPECT_TRUE(IsError(base.ReportError("%d apples and %s", 3, "pears"), kSerializationError, "3 apples and pears"));
}

TEST_F(SerializerTest, NullSerializersAcceptEverythingButFlags)
{
    CNullSerializer reader(kSerializeRead);
    CNullSerializerWrite writer;
    EXPECT_EQ(writer.mode, kSerializeWrite);
    // The casts give both list elements the same pointer type, which the range needs to be
    // deduced.
    for (CSerializer* s : {static_cast<CSerializer*>(&reader), static_cast<CSerializer*>(&writer)})
    {
        EXPECT_EQ(s->flags, 0u);
        for (const SValueCase& c : ValueCases())
        {
            SCOPED_TRACE(c.message);
            const ErrCode code = c.call(*s);
            // Only the flag case has this word in its message. The null serializers answer it with
            // the same error as the base.
            if (std::string(c.message).find("flag") != std::string::npos)
            {
                EXPECT_TRUE(IsError(code, kSerializationError, c.message));
                m_db->Release(code);
            }
            else
            {
                EXPECT_EQ(code, kOk);
            }
        }
    }
    // The flag errors were released above, so anything still in use would come from an operation
    // that returned kOk but raised an error on the way.
    EXPECT_EQ(m_db->GetUsedCount(), 0u);
}

// Counts scopes opened and closed; opens only when told to.
class CScopeCounter : public CSerializer
{
public:
    CScopeCounter() : CSerializer(kSerializeWrite, 0) {}
    // The comma expression counts the scope and returns 1; a refusal returns 0 and is not counted.
    int BeginScope(CSymbol64) override { return open ? (++begun, 1) : 0; }
    void EndScope() override { ++ended; }
    bool open = true;
    int begun = 0;
    int ended = 0;
};

TEST(SerializerScope, ClosesExactlyTheScopesItOpened)
{
    CScopeCounter counter;
    {
        // The inner block ends the helper's life before the last check, because the closing
        // happens in its destructor.
        CSerializerScope scope(&counter);
        EXPECT_TRUE(scope.Open(ZYR_SYM("a")));
        EXPECT_TRUE(scope.Open(ZYR_SYM("b")));
        // From here on the serializer refuses scopes. The third Open must return false and leave
        // openCount at 2, or the destructor would close a scope that was not begun.
        counter.open = false;
        EXPECT_FALSE(scope.Open(ZYR_SYM("c")));
        EXPECT_EQ(scope.openCount, 2u);
        EXPECT_EQ(counter.ended, 0);
    }
    EXPECT_EQ(counter.ended, 2);
}

TEST(SerializerRawBlockScope, SwitchesBitOneOnlyWhenRawBlocksAreAllowed)
{
    struct SCase
    {
        // The flags the serializer starts with.
        u32 flags;
        i32 enable;
        // The flags expected while the scope object is alive.
        u32 during;
    };
    // The rows cover switching off, switching on, no change, and two serializers that do not allow
    // raw blocks. In the last row the raw block bit is set without permission: the scope drops it
    // and it does not return.
    const SCase cases[] = {
        {kSerializerRawCapable | kSerializerRawBlocks, 0, kSerializerRawCapable},
        {kSerializerRawCapable, 1, kSerializerRawCapable | kSerializerRawBlocks},
        {kSerializerRawCapable | kSerializerRawBlocks, 1, kSerializerRawCapable | kSerializerRawBlocks},
        {0, 1, 0},
        {kSerializerRawBlocks, 1, 0},
    };
    for (const SCase& c : cases)
    {
        // Packs both inputs into one number: the last digit is enable and the digits before it are
        // the flags.
        SCOPED_TRACE(c.flags * 10 + c.enable);
        CSerializer serializer(kSerializeAttach, c.flags);
        {
            CSerializerRawBlockScope scope(&serializer, c.enable);
            EXPECT_EQ(serializer.flags, c.during);
        }
        // Bit 1 comes back only while bit 0 still allows it.
        const u32 restored = (c.flags & kSerializerRawCapable) != 0 ? c.flags : c.flags & ~kSerializerRawBlocks;
        EXPECT_EQ(serializer.flags, restored);
    }
}

// Gives the text tests a console stream to write to and the names of the symbols they use as
// scopes, so that the prefixes print words.
class TextWriterTest : public CErrorDbTest
{
protected:
    TextWriterTest() : m_console(kLogError, nullptr), m_names({"outer", "count", "name", "inner", "a", "b"}) {}

    // Returns the whole text written since the stream was created or last cleared, not only the
    // latest line.
    std::string Text() { return m_console.text.CStr(); }

    CConsoleStream m_console;
    CSymbolNames m_names;
};

TEST_F(TextWriterTest, PrintsTheNestedScopesExample)
{
    CTextStreamSerializerWrite writer(&m_console);
    EXPECT_EQ(writer.mode, kSerializeWrite);
    EXPECT_EQ(writer.flags, 0u);
    // Opening a scope only prepares its line; the text reaches the stream with the first value
    // inside it.
    EXPECT_EQ(writer.BeginScope(ZYR_SYM("outer")), 1);
    EXPECT_EQ(writer.BeginScope(ZYR_SYM("count")), 1);
    u32 three = 3;
    ASSERT_EQ(writer.SerializeUInt32(&three), kOk);
    // Closing the scope also drops the line of its parent that was already printed, so the outer
    // line is not repeated before the name line.
    writer.EndScope();
    EXPECT_EQ(writer.BeginScope(ZYR_SYM("name")), 1);
    CString abc("abc");
    ASSERT_EQ(writer.SerializeString(&abc), kOk);
    writer.EndScope();
    writer.EndScope();
    EXPECT_EQ(Text(), " - outer\n  - count: 3\n  - name: abc\n");
    // Once the scopes are balanced, both the name stack and the pending prefix are empty.
    EXPECT_EQ(writer.names.Count(), 0u);
    EXPECT_EQ(writer.prefix[0], '\0');
}

TEST_F(TextWriterTest, ValueLinesWithAndWithoutNames)
{
    CTextStreamSerializerWrite named(&m_console);
    i32 value = -4;
    ASSERT_EQ(named.SerializeInt32(&value), kOk);
    // With names on, the separator is written even when no scope is open.
    EXPECT_EQ(Text(), ": -4\n");
    named.BeginScope(ZYR_SYM("a"));
    named.BeginScope(ZYR_SYM("b"));
    ASSERT_EQ(named.SerializeInt32(&value), kOk);
    EXPECT_EQ(Text(), ": -4\n - a\n  - b: -4\n");
    // The prefix stays for a second value.
    ASSERT_EQ(named.SerializeInt32(&value), kOk);
    EXPECT_EQ(Text(), ": -4\n - a\n  - b: -4\n - a\n  - b: -4\n");

    CConsoleStream plainOut(kLogError, nullptr);
    // The second argument 0 turns off names: neither the scope line nor the colon is written, only
    // the value and a line break.
    CTextStreamSerializerWrite plain(&plainOut, 0);
    plain.BeginScope(ZYR_SYM("a"));
    ASSERT_EQ(plain.SerializeInt32(&value), kOk);
    EXPECT_STREQ(plainOut.text.CStr(), "-4\n");
}

TEST_F(TextWriterTest, FormatsEveryValueType)
{
    CTextStreamSerializerWrite writer(&m_console, 0);
    f32 real = 0.25f;
    u8 u8v = 255;
    i8 i8v = -128;
    u16 u16v = 65535;
    i16 i16v = -32768;
    u32 u32v = 4294967295u;
    // The smallest value is written as a subtraction because 2147483648 does not fit an int; the
    // 64-bit one below has the same problem with long long.
    i32 i32v = -2147483647 - 1;
    u64 u64v = 18446744073709551615ull;
    i64 i64v = -9223372036854775807ll - 1;
    CSoundSymbol sound = 0xABCD;
    CSymbol64 symbol(0x1F);
    // The text ends at the zero after chars. The x behind it lies within the eight bytes but must
    // not be printed.
    char fixed[8] = {'c', 'h', 'a', 'r', 's', 0, 'x', 0};
    void* block = fixed;
    CString empty;
    ASSERT_EQ(writer.SerializeReal(&real), kOk);
    ASSERT_EQ(writer.SerializeUInt8(&u8v), kOk);
    ASSERT_EQ(writer.SerializeInt8(&i8v), kOk);
    ASSERT_EQ(writer.SerializeUInt16(&u16v), kOk);
    ASSERT_EQ(writer.SerializeInt16(&i16v), kOk);
    ASSERT_EQ(writer.SerializeUInt32(&u32v), kOk);
    ASSERT_EQ(writer.SerializeInt32(&i32v), kOk);
    ASSERT_EQ(writer.SerializeUInt64(&u64v), kOk);
    ASSERT_EQ(writer.SerializeInt64(&i64v), kOk);
    ASSERT_EQ(writer.SerializeSoundSymbol(&sound), kOk);
    ASSERT_EQ(writer.SerializeSymbol(&symbol), kOk);
    ASSERT_EQ(writer.SerializePointer(sizeof(fixed), &block), kOk);
    // This zero-size block and the empty string after it add just one bare line break between
    // them, as the expected text ends in two after chars.
    ASSERT_EQ(writer.SerializePointer(0, &block), kOk);
    ASSERT_EQ(writer.SerializeString(&empty), kOk);
    EXPECT_EQ(Text(), "0.250000\n255\n-128\n65535\n-32768\n4294967295\n-2147483648\n18446744073709551615\n"
                      "-9223372036854775808\n0xabcd\n0x1f\nchars\n\n");
    // A character block without a terminator prints only its size in characters.
    char unterminated[3] = {'x', 'y', 'z'};
    block = unterminated;
    // A size of 2 limits the output to xy although the array holds three characters.
    ASSERT_EQ(writer.SerializePointer(2, &block), kOk);
    EXPECT_EQ(Text().substr(Text().size() - 3), "xy\n");
    // Lowest byte first, so the third byte counts 65536.
    u8 u24[3] = {0, 0, 1};
    u32 flag = 2;
    // The text writer has no output for 24-bit integers and flags and reports the same failure as
    // the base class.
    EXPECT_TRUE(IsError(writer.SerializeUInt24(&u24), kSerializationError, "can't serialize uint24 \"65536\""));
    EXPECT_TRUE(IsError(writer.SerializeFlag(&flag), kSerializationError, "can't serialize flag \"2\""));
}

TEST_F(TextWriterTest, ElementsAndDeepScopesKeepWholeLines)
{
    CTextStreamSerializerWrite writer(&m_console);
    writer.BeginScope(ZYR_SYM("a"));
    // The element marker takes the place of the pending line for a, which is why that name is
    // missing from the expected text.
    writer.BeginElement();
    u8 value = 1;
    ASSERT_EQ(writer.SerializeUInt8(&value), kOk);
    EXPECT_EQ(Text(), " :-: 1\n");
    writer.EndScope();

    // Deep scopes: the prefix stops at 255 characters and the value line is written whole.
    for (int depth = 0; depth < 30; ++depth)
        writer.BeginScope(ZYR_SYM("inner"));
    // Each level adds indentation, a dash, the name and a line break, so thirty levels need far
    // more than 255 characters and the limit is reached.
    EXPECT_EQ(std::string(writer.prefix).size(), 255u);
    // Clears the output so that the next comparison sees one value only.
    m_console.text.Assign("");
    u64 big = 12345678901234ull;
    ASSERT_EQ(writer.SerializeUInt64(&big), kOk);
    // The value follows the full prefix unshortened, so the limit applies to the prefix and not to
    // the line as a whole.
    EXPECT_EQ(Text(), std::string(writer.prefix) + ": 12345678901234\n");
    // Counting the element as a level, 32 were opened: a, the element and thirty inner scopes. One
    // was closed above, which leaves 31.
    for (int depth = 0; depth < 31; ++depth)
        writer.EndScope();
    EXPECT_EQ(writer.names.Count(), 0u);
}

TEST_F(TextWriterTest, AFailingStreamWriteEndsTheValue)
{
    // The line for name and 5 takes 11 characters with its line break, so six bytes cannot hold
    // it.
    char buffer[6] = {};
    CMemStream stream;
    stream.Bind(buffer, sizeof(buffer), false);
    CTextStreamSerializerWrite writer(&stream);
    writer.BeginScope(ZYR_SYM("name"));
    u32 value = 5;
    // The stream's own error comes back from the value call instead of a serialization error.
    EXPECT_TRUE(
        IsError(writer.SerializeUInt32(&value), kCodeError, "Memory stream doesn't have enough memory to write to"));
}

TEST_F(TextWriterTest, TheNameStackLivesInTheCurrentAllocator)
{
    CTestAllocator allocator;
    {
        // The allocator has to be current before the writer is constructed. Locals are destroyed
        // in reverse order, so the writer goes first and the scope ends after it.
        CAllocatorScope scope(&allocator);
        CTextStreamSerializerWrite writer(&m_console);
        writer.BeginScope(ZYR_SYM("a"));
        EXPECT_EQ(writer.names.GetAllocator(), &allocator);
    }
    // The first check proves that the allocator was used at all; without it, a live count of 0
    // would mean nothing.
    EXPECT_GT(allocator.Calls(), 0u);
    EXPECT_EQ(allocator.live, 0);
}
} // namespace
} // namespace NZyrEngine
