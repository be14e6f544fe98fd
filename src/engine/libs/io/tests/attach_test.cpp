/*
 * Checks that attaching to bytes in memory gives the same values as an ordinary read, and that bad
 * bytes end in an error instead of a wild pointer or a huge allocation. A filled sample is written
 * to an image by one field walk, and the same walk then attaches or reads that image into a fresh
 * sample for comparison. Array tests build a raw header and elements by hand, since an attached
 * array lives inside the image itself. Such pointers stay valid only while the image vector is
 * alive and unchanged. Failures are checked by category and message through the fixture's error
 * database.
 */
#include "io/binary_serializer.h"
#include "io/console_stream.h"
#include "io/file_stream.h"
#include "io/inspect.h"
#include "io/math_inspectors.h"
#include "io/mem_stream.h"
#include "io/tests/io_test_support.h"
#include "io/text_serializer.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace NZyrEngine
{
namespace
{
// One field of every kind the serializers move.
struct SSample
{
    // Variable length: its image is a 4-byte count and the characters, without a terminator.
    CString text;
    f32 real = 0;
    u8 u8v = 0;
    i8 i8v = 0;
    u16 u16v = 0;
    i16 i16v = 0;
    u8 u24[3] = {};
    u32 u32v = 0;
    i32 i32v = 0;
    u64 u64v = 0;
    i64 i64v = 0;
    CSoundSymbol sound = 0;
    CSymbol64 symbol;
    u32 flag = 0;
    u32 count = 0;
    // Takes 16 bytes of the image however short the string is.
    char name[16] = {};
    CTransform transform;
    CSphere sphere = {};
    COrientedBox box = {};
    u16 values[4] = {};
};

// Gives the fields values that differ from their defaults, so a field the walk skips shows up in
// the comparison. Signed fields are negative and u32v lies above the signed 32-bit range, so a
// lost or wrongly extended sign shows too.
SSample MakeSample()
{
    SSample s;
    s.text.Assign("hello, attach");
    s.real = -2.5f;
    s.u8v = 250;
    s.i8v = -100;
    s.u16v = 60000;
    s.i16v = -30000;
    s.u24[0] = 1;
    s.u24[1] = 2;
    s.u24[2] = 3;
    s.u32v = 4000000000u;
    s.i32v = -2000000000;
    s.u64v = 0x0123456789ABCDEFull;
    s.i64v = -0x0123456789ABCDEFll;
    s.sound = 0xCAFEBABE;
    s.symbol = ZYR_SYM("sample");
    s.flag = 1;
    s.count = 4;
    std::strcpy(s.name, "fixed name");
    s.transform.rotation = {0.0f, 0.6f, 0.0f, 0.8f};
    s.transform.translation = {1.0f, 2.0f, 3.0f};
    s.transform.scale = 4.0f;
    s.sphere = {{5.0f, 6.0f, 7.0f}, 8.0f};
    s.box = {{9.0f, 10.0f, 11.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {12.0f, 13.0f, 14.0f}};
    for (u16 i = 0; i < 4; ++i)
        s.values[i] = static_cast<u16>(1000 + i);
    return s;
}

// Runs visit inside the field named by the hash of name. A binary image holds no trace of the
// name: the size sum in the round-trip test counts values only.
template <class TVisit> ErrCode Field(CSerializer* s, const char* name, TVisit&& visit)
{
    return InspectField(s, CSymbol64(CSymbol64::HashString(name)), visit);
}

// One walk for writing, reading and attaching: the mode of s decides which way the bytes move. The
// order of the steps is the byte layout, so a new field also needs a term in the expected image
// size and a line in ExpectSameSample.
ErrCode InspectSample(CSerializer* s, SSample* v)
{
    const std::function<ErrCode()> steps[] = {
        [&] { return Field(s, "text", [&] { return s->SerializeString(&v->text); }); },
        [&] { return Field(s, "real", [&] { return s->SerializeReal(&v->real); }); },
        [&] { return Field(s, "u8", [&] { return s->SerializeUInt8(&v->u8v); }); },
        [&] { return Field(s, "i8", [&] { return s->SerializeInt8(&v->i8v); }); },
        [&] { return Field(s, "u16", [&] { return s->SerializeUInt16(&v->u16v); }); },
        [&] { return Field(s, "i16", [&] { return s->SerializeInt16(&v->i16v); }); },
        [&] { return Field(s, "u24", [&] { return s->SerializeUInt24(&v->u24); }); },
        [&] { return Field(s, "u32", [&] { return s->SerializeUInt32(&v->u32v); }); },
        [&] { return Field(s, "i32", [&] { return s->SerializeInt32(&v->i32v); }); },
        [&] { return Field(s, "u64", [&] { return s->SerializeUInt64(&v->u64v); }); },
        [&] { return Field(s, "i64", [&] { return s->SerializeInt64(&v->i64v); }); },
        [&] { return Field(s, "sound", [&] { return s->SerializeSoundSymbol(&v->sound); }); },
        [&] { return Field(s, "symbol", [&] { return s->SerializeSymbol(&v->symbol); }); },
        [&] { return Field(s, "flag", [&] { return s->SerializeFlag(&v->flag); }); },
        [&] { return Field(s, "count", [&] { return s->SerializeCount(&v->count); }); },
        [&] { return Field(s, "name", [&] { return InspectFixedString(s, v->name, sizeof(v->name)); }); },
        [&] { return Field(s, "transform", [&] { return Inspect(s, &v->transform); }); },
        [&] { return Field(s, "sphere", [&] { return Inspect(s, &v->sphere); }); },
        [&] { return Field(s, "box", [&] { return Inspect(s, &v->box); }); },
        [&]
        {
            return Field(s, "values",
                         [&] {
                             return InspectArrayElements(s, v->values, 4,
                                                         [](CSerializer* e, u16* x) { return e->SerializeUInt16(x); });
                         });
        },
    };
    // Stops at the first error and returns that code, so fields after the failing one keep what
    // they held.
    for (const auto& step : steps)
        if (const ErrCode code = step(); code != kOk)
            return code;
    return kOk;
}

void ExpectSameSample(const SSample& a, const SSample& b)
{
    EXPECT_STREQ(a.text.CStr(), b.text.CStr());
    EXPECT_EQ(a.real, b.real);
    EXPECT_EQ(a.u8v, b.u8v);
    EXPECT_EQ(a.i8v, b.i8v);
    EXPECT_EQ(a.u16v, b.u16v);
    EXPECT_EQ(a.i16v, b.i16v);
    EXPECT_EQ(std::memcmp(a.u24, b.u24, 3), 0);
    EXPECT_EQ(a.u32v, b.u32v);
    EXPECT_EQ(a.i32v, b.i32v);
    EXPECT_EQ(a.u64v, b.u64v);
    EXPECT_EQ(a.i64v, b.i64v);
    EXPECT_EQ(a.sound, b.sound);
    EXPECT_EQ(a.symbol, b.symbol);
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.count, b.count);
    // Compares the whole 16 bytes, so the zeros behind the terminator must come back as well; a
    // string comparison would stop before them.
    EXPECT_EQ(std::memcmp(a.name, b.name, sizeof(a.name)), 0);
    EXPECT_EQ(std::memcmp(&a.transform, &b.transform, sizeof(CTransform)), 0);
    EXPECT_EQ(std::memcmp(&a.sphere, &b.sphere, sizeof(CSphere)), 0);
    EXPECT_EQ(std::memcmp(&a.box, &b.box, sizeof(COrientedBox)), 0);
    EXPECT_EQ(std::memcmp(a.values, b.values, sizeof(a.values)), 0);
}

std::vector<u8> SampleImage(const SSample& sample, bool raw)
{
    // The walk takes a pointer to non-const because it can also read, so a const sample needs a
    // copy to write from.
    SSample copy = sample;
    return WriteImage(
        [&](CSerializer* s)
        {
            // The scope has to stay alive during the walk, since it sets the raw-block choice for
            // s that the walk runs under.
            CSerializerRawBlockScope scope(s, raw ? 1 : 0);
            return InspectSample(s, &copy);
        });
}

using AttachTest = CErrorDbTest;

TEST_F(AttachTest, EveryFieldKindRoundTripsThroughWriteReadAndAttach)
{
    const SSample original = MakeSample();
    std::vector<u8> image = SampleImage(original, true);
    // Raw blocks and the field-wise walk give the same image.
    EXPECT_EQ(SampleImage(original, false), image);
    // The terms follow the order of the walk, beginning with the length and the 13 characters of
    // "hello, attach". The sum is 186 bytes, which leaves no room for padding or names.
    EXPECT_EQ(image.size(), 4u + 13 + 4 + 1 + 1 + 2 + 2 + 3 + 4 + 4 + 8 + 8 + 4 + 8 + 4 + 4 + 16 + 32 + 16 + 40 + 8);

    // Both settings can use the one image because the check above showed that they write identical
    // bytes.
    for (const bool raw : {true, false})
    {
        SCOPED_TRACE(raw ? "raw blocks" : "field by field");
        CMemStream stream;
        // The last argument marks the memory as persistent, which attaching a pointer requires;
        // the plain reader below binds the same bytes without it.
        stream.Bind(image.data(), image.size(), true);
        CBinaryStreamSerializerAttach<1> attach(&stream);
        EXPECT_EQ(attach.mode, kSerializeAttach);
        // A new attach serializer starts with raw blocks on; the scope below turns them off for
        // the second round.
        EXPECT_EQ(attach.flags, kSerializerRawCapable | kSerializerRawBlocks);
        SSample attached;
        CSerializerRawBlockScope scope(&attach, raw ? 1 : 0);
        ASSERT_EQ(InspectSample(&attach, &attached), kOk);
        // Ending exactly at the image's size shows that the walk consumed each byte and left no
        // tail.
        EXPECT_EQ(stream.Tell(), image.size());
        ExpectSameSample(attached, original);

        CMemStream input;
        input.Bind(image.data(), image.size(), false);
        CTestBinarySerializer reader(kSerializeRead, &input);
        CSerializerRawBlockScope readerScope(&reader, raw ? 1 : 0);
        SSample read;
        ASSERT_EQ(InspectSample(&reader, &read), kOk);
        ExpectSameSample(read, original);
    }
}

TEST_F(AttachTest, TruncatedImagesFailWithTheStreamsErrors)
{
    const std::vector<u8> image = SampleImage(MakeSample(), true);
    // Tries each proper prefix, 0 to 185 bytes, so the cut falls at the field borders and inside
    // the fields, including the string's length and its characters.
    for (u64 length = 0; length < image.size(); ++length)
    {
        SCOPED_TRACE(length);
        // An exact-size copy, so that a read past the end is caught.
        std::vector<u8> part(image.begin(), image.begin() + static_cast<i64>(length));
        CMemStream stream;
        stream.Bind(part.data(), part.size(), true);
        CBinaryStreamSerializerAttach<1> attach(&stream);
        SSample attached;
        const ErrCode code = InspectSample(&attach, &attached);
        // An empty stream reports an error of its own; any longer prefix fails on the offset
        // check.
        EXPECT_TRUE(
            IsError(code, kCodeError, length == 0 ? "Stream is empty" : "Offset is past the end of the stream"));
        // A refused read must not move the position beyond the bytes that exist.
        EXPECT_LE(stream.Tell(), length);
        // Hands the error record back in each round, so that the count after the loop can be zero.
        // A record taken on the way and lost would be left over there.
        m_db->Release(code);
    }
    EXPECT_EQ(m_db->GetUsedCount(), 0u);
}

TEST_F(AttachTest, StringLengthsComeFromTheDataButAreChecked)
{
    CTestAllocator allocator;
    CAllocatorScope current(&allocator);
    {
        const u8 emptyString[4] = {0, 0, 0, 0};
        CMemStream stream;
        stream.Bind(const_cast<u8*>(emptyString), sizeof(emptyString), true);
        CBinaryStreamSerializerAttach<1> attach(&stream);
        CString text("old text");
        ASSERT_EQ(attach.SerializeString(&text), kOk);
        // The used count includes the terminator, so an empty string uses 1. The capacity of 1
        // shows that the room for "old text" is not kept.
        EXPECT_EQ(text.iused, 1u);
        EXPECT_EQ(text.Capacity(), 1u);
        EXPECT_EQ(text[0], '\0');
    }
    {
        // A length that the stream cannot hold is refused before anything is allocated.
        const u8 hugeLength[6] = {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'};
        CMemStream stream;
        stream.Bind(const_cast<u8*>(hugeLength), sizeof(hugeLength), true);
        CBinaryStreamSerializerAttach<1> attach(&stream);
        CString text;
        // Counts both kinds of calls, since a string could get its memory through either. The
        // length asks for 4294967295 characters while only 2 bytes follow it.
        const u64 before = allocator.allocations + allocator.reallocations;
        EXPECT_TRUE(IsError(attach.SerializeString(&text), kCodeError, "Offset is past the end of the stream"));
        EXPECT_EQ(allocator.allocations + allocator.reallocations, before);
        EXPECT_STREQ(text.CStr(), "");
    }
    // The inner blocks have ended, so both strings are destroyed by now and anything still live
    // would be a leak.
    EXPECT_EQ(allocator.live, 0);
}

TEST_F(AttachTest, PointersAreAttachedOnlyFromPersistentMemory)
{
    u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CMemStream stream;
    stream.Bind(bytes, sizeof(bytes), false);
    CBinaryStreamSerializerAttach<1> attach(&stream);
    // A known non-null value, so that a failed call that writes to the output is noticed.
    void* pointer = &stream;
    EXPECT_TRUE(IsError(attach.SerializePointer(4, &pointer), kIoNotPersistent));
    EXPECT_EQ(pointer, &stream);
    EXPECT_EQ(stream.Tell(), 0u);
    // Setting the flag on the bound stream is enough: the serializer consults the stream on each
    // call, not just at construction.
    stream.flags |= kStreamPersistent;
    ASSERT_EQ(attach.Skip(2), kOk);
    ASSERT_EQ(attach.SerializePointer(4, &pointer), kOk);
    // The pointer leads into the caller's own array, 2 bytes in because of the skip, so nothing
    // was copied.
    EXPECT_EQ(pointer, bytes + 2);
    // Skipping does not check the end: the position goes from 6 to 106 in an 8-byte stream and
    // still succeeds. The next value read is what reports the error.
    EXPECT_EQ(attach.Skip(100), kOk);
    u8 value = 0;
    EXPECT_TRUE(IsError(attach.SerializeUInt8(&value), kCodeError, "Offset is past the end of the stream"));

    // A file lends no memory: its Map succeeds without a pointer, which is no attach.
    CScratchFolder folder;
    const std::string path = folder / "bytes.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary) << "abcdefgh";
    CFile file(path.c_str());
    ASSERT_EQ(file.Open(&kOpenRead), kOk);
    CBinaryStreamSerializerAttach<1> fromFile(&file);
    pointer = &stream;
    EXPECT_TRUE(IsError(fromFile.SerializePointer(4, &pointer), kIoNotPersistent));
    EXPECT_EQ(pointer, &stream);
    // Plain values still read from a file.
    u32 word = 0;
    ASSERT_EQ(fromFile.SerializeUInt32(&word), kOk);
    // The bytes a, b, c, d are 0x61 to 0x64 with the lowest first. Getting the file's first four
    // also shows that the refused attach consumed nothing.
    EXPECT_EQ(word, 0x64636261u);
}

TEST_F(AttachTest, FixedStringsAreTerminatedAndZeroFilledAfterAReadOrAttach)
{
    u8 bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    u8 withTail[8] = {'a', 'b', 0, 'x', 'y', 'z', 'w', 'v'};
    for (const u32 mode : {kSerializeAttach, kSerializeRead})
    {
        SCOPED_TRACE(mode);
        CMemStream stream;
        stream.Bind(bytes, sizeof(bytes), true);
        CBinaryStreamSerializerAttach<1> attach(&stream);
        CTestBinarySerializer reader(kSerializeRead, &stream);
        CSerializer* s = mode == kSerializeAttach ? static_cast<CSerializer*>(&attach) : &reader;
        char text[8];
        ASSERT_EQ(InspectFixedString(s, text, sizeof(text)), kOk);
        // The eight bytes hold no terminator, so the last one, h, gives way to it and seven
        // characters remain.
        EXPECT_EQ(std::memcmp(text, "abcdefg\0", 8), 0);
        // Both serializers keep pointing at this stream, so binding it again is enough to start
        // them on the new bytes.
        stream.Bind(withTail, sizeof(withTail), true);
        ASSERT_EQ(InspectFixedString(s, text, sizeof(text)), kOk);
        // The letters behind the stored terminator are replaced by zeros, so stale bytes of an
        // image do not get into the field.
        EXPECT_EQ(std::memcmp(text, "ab\0\0\0\0\0\0", 8), 0);
    }
}

// An image holding an engine array header followed by its elements.
std::vector<u8> ArrayImage(u64 expand, u64 used, u64 pad, std::initializer_list<u32> elements)
{
    // Fills the header with 0xEE so that its pointer, allocator and flags start as garbage;
    // attaching has to replace them, while expand at byte 24 and used at byte 40 carry real
    // values.
    std::vector<u8> image(56, 0xEE);
    std::memcpy(image.data() + 24, &expand, 8);
    std::memcpy(image.data() + 40, &used, 8);
    // Padding moves the elements off the header's end: with pad 1 they start at byte 57, which is
    // no multiple of 4.
    image.insert(image.end(), pad, 0);
    for (u32 e : elements)
        image.insert(image.end(), reinterpret_cast<u8*>(&e), reinterpret_cast<u8*>(&e) + 4);
    return image;
}

// Attaches the header at the stream's start, skips pad bytes and repairs the array; the array or null.
CArray<u32>* AttachImage(CSerializer* s, u64 pad, ErrCode* code, u64* visited)
{
    // The byte positions in ArrayImage depend on this layout; if the header's size changes, the
    // build stops here instead of the tests reading wrong fields.
    static_assert(sizeof(CArray<u32>) == 56);
    void* header = nullptr;
    *code = s->SerializePointer(56, &header);
    if (*code != kOk)
        return nullptr;
    *code = s->Skip(pad);
    if (*code != kOk)
        return nullptr;
    // The array object is the image's own bytes, so no destructor runs for it and the image must
    // outlive its use.
    auto* array = static_cast<CArray<u32>*>(header);
    *code = AttachArray(s, array,
                        [&](CSerializer*, u32*)
                        {
                            ++*visited;
                            return kOk;
                        });
    // Returned even when AttachArray failed, so that a test can check the state the header was
    // left in. Null means that the header itself was not reached or the skip failed.
    return array;
}

TEST_F(AttachTest, AttachedArraysBorrowTheirElementsInPlace)
{
    CTestAllocator allocator;
    CAllocatorScope current(&allocator);
    std::vector<u8> image = ArrayImage(7, 3, 0, {10, 20, 30});
    CMemStream stream;
    stream.Bind(image.data(), image.size(), true);
    CBinaryStreamSerializerAttach<1> attach(&stream);
    ErrCode code = kOk;
    u64 visited = 0;
    CArray<u32>* array = AttachImage(&attach, 0, &code, &visited);
    ASSERT_EQ(code, kOk);
    EXPECT_EQ(array->Count(), 3u);
    // The capacity comes from the used count of 3, not from expand, which keeps the stored 7.
    EXPECT_EQ(array->Capacity(), 3u);
    EXPECT_EQ(array->expand, 7u);
    // Marks the elements as borrowed: they lie right behind the header, at byte 56, and do not
    // belong to the allocator.
    EXPECT_EQ(array->flags, kArrayExternalView);
    EXPECT_EQ(array->GetAllocator(), &allocator);
    EXPECT_EQ(array->Data(), reinterpret_cast<u32*>(image.data() + 56));
    EXPECT_EQ((*array)[2], 30u);
    EXPECT_EQ(array->block.size, 12u);
    EXPECT_EQ(visited, 3u);
    EXPECT_EQ(stream.Tell(), image.size());
    EXPECT_EQ(allocator.Calls(), 0u);
}

TEST_F(AttachTest, AnEmptyAttachedArrayConsumesNoBytes)
{
    // One element follows the header although used is 0, so a walk that touched it would move the
    // stream beyond byte 56.
    std::vector<u8> image = ArrayImage(5, 0, 0, {99});
    CMemStream stream;
    stream.Bind(image.data(), image.size(), true);
    CBinaryStreamSerializerAttach<1> attach(&stream);
    ErrCode code = kOk;
    u64 visited = 0;
    CArray<u32>* array = AttachImage(&attach, 0, &code, &visited);
    ASSERT_EQ(code, kOk);
    EXPECT_EQ(array->Count(), 0u);
    EXPECT_EQ(array->block.mem, nullptr);
    EXPECT_EQ(array->block.size, 0u);
    // With nothing borrowed the external-view flag is not set, which leaves an ordinary empty
    // array on the current allocator.
    EXPECT_EQ(array->flags, 0u);
    EXPECT_EQ(array->GetAllocator(), GetCurrentAllocator());
    EXPECT_EQ(stream.Tell(), 56u);
    EXPECT_EQ(visited, 0u);
}

TEST_F(AttachTest, BadArrayCountsAndMisalignedElementsLeaveAnEmptyArray)
{
    struct SCase
    {
        const char* name;
        u64 used;
        u64 pad;
        const char* category;
        const char* message;
    };
    // Each image holds 12 bytes of elements. Four elements would need 16; 2 to the 62nd times 4
    // wraps to 0 in 64 bits, so a check on the multiplied size would let it pass; and one byte of
    // padding puts valid elements at an odd address.
    const SCase cases[] = {
        {"more elements than bytes", 4, 0, kCodeError, "Offset is past the end of the stream"},
        {"a count whose byte size overflows", 1ull << 62, 0, kCodeError, "Offset is past the end of the stream"},
        {"elements off their alignment", 3, 1, kSerializationError, "not aligned to 4 bytes"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<u8> image = ArrayImage(1, c.used, c.pad, {1, 2, 3});
        CMemStream stream;
        stream.Bind(image.data(), image.size(), true);
        CBinaryStreamSerializerAttach<1> attach(&stream);
        ErrCode code = kOk;
        u64 visited = 0;
        CArray<u32>* array = AttachImage(&attach, c.pad, &code, &visited);
        EXPECT_TRUE(IsError(code, c.category, c.message));
        // The header attached, so the array exists and must have been emptied: the 0xEE pointer
        // and the bad count would otherwise be left for its user.
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array->Count(), 0u);
        EXPECT_EQ(array->Capacity(), 0u);
        EXPECT_EQ(array->block.mem, nullptr);
        EXPECT_EQ(visited, 0u);
        m_db->Release(code);
    }
}

TEST_F(AttachTest, ArrayElementsWithoutRawBlocksAreScopedAndMarked)
{
    CSymbolNames names({"ArrayElement"});
    CConsoleStream console(kLogError, nullptr);
    CTextStreamSerializerWrite writer(&console);
    u8 elements[2] = {1, 2};
    ASSERT_EQ(InspectArrayElements(&writer, elements, 2, [](CSerializer* s, u8* e) { return s->SerializeUInt8(e); }),
              kOk);
    // Only the first element is printed under the name; the one after it gets the :-: mark
    // instead.
    EXPECT_STREQ(console.text.CStr(), " - ArrayElement: 1\n :-: 2\n");
    // The names entered for the elements have been left again, so later output is not nested under
    // them.
    EXPECT_EQ(writer.names.Count(), 0u);
    // The first failing element ends the walk.
    u32 flags[2] = {1, 2};
    int visited = 0;
    const ErrCode code = InspectArrayElements(&writer, flags, 2,
                                              [&](CSerializer* s, u32* e)
                                              {
                                                  ++visited;
                                                  return s->SerializeFlag(e);
                                              });
    EXPECT_TRUE(IsError(code, kSerializationError, "can't serialize flag \"1\""));
    // The text writer refuses flags, so the first element fails and the second is not visited.
    EXPECT_EQ(visited, 1);
}
} // namespace
} // namespace NZyrEngine
