/*
 * Checks how TLS 1.2 messages turn from bytes into structures and back, and how key material is
 * derived and divided. Input bytes come from the string builders of tls_test_server.h, not from
 * the codec, so a mistake shared by its reader and writer would still show. TlsReadStruct has to
 * use up its whole range, and the write helpers have to fill theirs. Byte views in a read
 * structure point into the input, which must outlive any look at their contents.
 */
#include "network/tls_codec.h"
#include "network/tls_inspectors.h"
#include "network/tls_key_schedule.h"

#include "tls_test_server.h"

#include "containers/testing/test_support.h"

#include <cstring>

using namespace NZyrEngine;

namespace
{
using TlsStructuresTest = CErrorDbTest;

// A hello random is 4 bytes of time and 28 random bytes, so randombytes starts at offset 6 of a
// hello: 2 bytes of version, then the time.
const Bytes kRandom(32, '\x42');

TEST_F(TlsStructuresTest, AServerHelloReadsInPlaceWithOrWithoutExtensions)
{
    const Bytes bare = ServerHelloBody(kRandom, "");
    STlsServerHello hello;
    ASSERT_EQ(TlsReadStruct("server hello", ViewOf(bare), &hello), kOk);
    EXPECT_EQ(hello.serverversion.minor, 3);
    EXPECT_EQ(hello.ciphersuite, 0x003C);
    EXPECT_TRUE(hello.extensions.IsEmpty());
    // The random bytes are not copied: they point into the received bytes.
    EXPECT_EQ(hello.random.randombytes, ViewOf(bare).data + 6);

    const Bytes full = ServerHelloBody(kRandom, Extension(22) + Extension(65281, U8(0)), 0x0303, 0x1234);
    STlsServerHello extended;
    ASSERT_EQ(TlsReadStruct("server hello", ViewOf(full), &extended), kOk);
    ASSERT_EQ(extended.extensions.Count(), 2u);
    EXPECT_EQ(extended.extensions[1].extensiontype, 65281);
    EXPECT_EQ(extended.extensions[1].extensiondata.size, 1u);
    EXPECT_EQ(extended.ciphersuite, 0x1234);
}

TEST_F(TlsStructuresTest, MalformedInputFailsWithTheReadersMessage)
{
    struct SCase
    {
        const char* name;
        ErrCode (*read)(const Bytes& bytes);
        Bytes bytes;
        const char* category;
        const char* message;
    };
    const auto serverHello = [](const Bytes& b)
    {
        STlsServerHello s;
        return TlsReadStruct("server hello", ViewOf(b), &s);
    };
    const auto clientHello = [](const Bytes& b)
    {
        STlsClientHello s;
        return TlsReadStruct("client hello", ViewOf(b), &s);
    };
    const auto certificate = [](const Bytes& b)
    {
        STlsCertificate s;
        return TlsReadStruct("server certificate", ViewOf(b), &s);
    };
    const auto helloDone = [](const Bytes& b)
    {
        STlsEmptyBody s;
        return TlsReadStruct("server hello done", ViewOf(b), &s);
    };
    const auto finished = [](const Bytes& b)
    {
        STlsFinished s;
        // Finished carries no length prefix; the reader takes its size from the structure, so it
        // has to be set before the read. With 12 set, the 13-byte case below leaves one byte over.
        s.verifydata.size = 12;
        return TlsReadStruct("finished", ViewOf(b), &s);
    };
    const auto alert = [](const Bytes& b)
    {
        STlsAlert s;
        return TlsReadStruct("alert recv", ViewOf(b), &s);
    };
    const Bytes helloHead = Hex("0303") + kRandom + U8(0);
    // A suite vector of 3 bytes ends in the middle of its second 2-byte element; an extension
    // vector of 3 bytes cannot hold a 4-byte extension header; a certificate list of 5 bytes has 2
    // left after the inner length, which asks for 10. kDataError marks a bad vector, kTlsError a
    // structure that read well but left bytes over, and kCodeError a range that was empty from the
    // start.
    const SCase cases[] = {
        {"present empty extensions", serverHello, ServerHelloBody(kRandom, "") + Hex("0000"), kDataError,
         "tls dynamic array is optional but had zero length"},
        {"session id of 33", serverHello, Hex("0303") + kRandom + U8(33) + Bytes(33, 's') + Hex("003C00"), kDataError,
         "tls dynamic array size is out of range"},
        {"odd suite vector", clientHello, helloHead + Hex("0003003C00") + Hex("0100"), kDataError,
         "tls dynamic array overflow"},
        {"extensions past the end", serverHello, ServerHelloBody(kRandom, "") + Hex("0010"), kDataError,
         "tls dynamic array size is past the end of the stream"},
        {"last extension past its vector", serverHello, ServerHelloBody(kRandom, "") + Hex("0003") + Extension(22),
         kDataError, "tls dynamic array overflow"},
        {"certificate longer than its list", certificate, U24(5) + U24(10) + Bytes(10, 'c'), kDataError,
         "tls dynamic array overflow"},
        {"server hello done of one byte", helloDone, U8(0), kTlsError,
         "server hello done inspection read 0 bytes but 1 bytes were available in decode buffer"},
        {"finished too long", finished, Bytes(13, 'f'), kTlsError,
         "finished inspection read 12 bytes but 13 bytes were available"},
        {"two alerts in one record", alert, Hex("01000100"), kTlsError,
         "alert recv inspection read 2 bytes but 4 bytes were available"},
        {"empty range", alert, "", kCodeError, "Stream is empty"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsError(c.read(c.bytes), c.category, c.message));
    }
}

TEST_F(TlsStructuresTest, BoundaryVectorsRead)
{
    // A session id of exactly 32 bytes, 255 compression methods, 65,535 bytes of extension data.
    const Bytes hello = Hex("0303") + kRandom + U8(32) + Bytes(32, 's') + Hex("0002003C") + U8(255) + Bytes(255, '\0') +
                        U16(4 + 65531) + Extension(13, Bytes(65531, 'd'));
    STlsClientHello read;
    ASSERT_EQ(TlsReadStruct("client hello", ViewOf(hello), &read), kOk);
    EXPECT_EQ(read.sessionid.size, 32u);
    EXPECT_EQ(read.compressionmethods.Count(), 255u);
    // Byte vectors borrow the received bytes.
    EXPECT_EQ(read.compressionmethods.Data(), ViewOf(hello).data + 2 + 32 + 1 + 32 + 4 + 1);
    ASSERT_EQ(read.extensions.Count(), 1u);
    EXPECT_EQ(read.extensions[0].extensiondata.size, 65531u);
    STlsExtension largest;
    // The built bytes are a temporary that is gone after this statement, so the size of the view
    // in largest may still be read but its data must not.
    ASSERT_EQ(TlsReadStruct("extension", ViewOf(Extension(13, Bytes(65535, 'd'))), &largest), kOk);
    EXPECT_EQ(largest.extensiondata.size, 65535u);

    STlsHandshakeHeader header;
    ASSERT_EQ(TlsReadStruct("handshake header", ViewOf(Hex("00000100")), &header), kOk);
    EXPECT_EQ(header.msgtype, 0);
    EXPECT_EQ(header.length, 256u);

    STlsCertificateRequest request;
    // Three vectors of length zero, with prefixes of 1, 2 and 2 bytes. Unlike the extensions of a
    // hello, they may be present and empty.
    ASSERT_EQ(TlsReadStruct("certificate request", ViewOf(Hex("00") + Hex("0000") + Hex("0000")), &request), kOk);
    EXPECT_TRUE(request.certificatetypes.IsEmpty());
}

TEST_F(TlsStructuresTest, SizeThenWriteFillsTheBlockExactly)
{
    u8 randomBytes[28] = {};
    STlsClientHello hello;
    hello.clientversion = {3, 3};
    hello.random = {7, randomBytes};
    hello.ciphersuites.Add(u16(0x003C));
    hello.compressionmethods.Add(u8(0));
    u64 size = 0;
    ASSERT_EQ(TlsComputeSize(hello, &size), kOk);
    // No extensions: no extension prefix either.
    EXPECT_EQ(size, 2u + 32 + 1 + 4 + 2);
    const u8 signatureData[] = {0, 2, 4, 1};
    const STlsExtension extensions[] = {{13, {signatureData, 4}}, {22, {}}, {23, {}}};
    for (const STlsExtension& e : extensions)
        hello.extensions.Add(e);
    // The extensions add 18 bytes: the 2-byte prefix, 4 + 4 for type 13 with its data, and 4 each
    // for the empty 22 and 23. The prefix holds 16, as it does not count itself.
    ASSERT_EQ(TlsComputeSize(hello, &size), kOk);
    EXPECT_EQ(size, 2u + 32 + 1 + 4 + 2 + 18);

    CByteBuffer block;
    ASSERT_TRUE(block.Resize(size));
    CMemStream stream;
    stream.Bind(block.data, size, false);
    CTlsStreamInspectorWrite writer(stream);
    ASSERT_EQ(TlsInspect(writer, hello), kOk);
    EXPECT_EQ(stream.Tell(), size);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(block.data) + size - 18, 18),
              Hex("0010000D000400020401001600000017 0000"));

    // One byte short fails.
    CMemStream shortStream;
    // The block still has room for the last byte; only the stream's limit is lower. The failure
    // therefore shows that the writer obeys the stream.
    shortStream.Bind(block.data, size - 1, false);
    CTlsStreamInspectorWrite shortWriter(shortStream);
    EXPECT_NE(TlsInspect(shortWriter, hello), kOk);
}

TEST_F(TlsStructuresTest, WriterBoundsAndSizedBlocks)
{
    // A vector with room for its content but not its prefix.
    u8 buffer[4];
    CMemStream stream;
    stream.Bind(buffer, sizeof(buffer), false);
    CTlsStreamInspectorWrite writer(stream);
    SByteView content{reinterpret_cast<const u8*>("abcd"), 4};
    // A maximum of 255 gives a 1-byte prefix, so 1 + 4 = 5 bytes are needed and only 4 exist.
    EXPECT_TRUE(IsError(writer.Opaque("data", content, 1, 255), kDataError,
                        "tls dynamic array size is past the end of the stream"));
    SByteView tooLong{reinterpret_cast<const u8*>("abcd"), 4};
    // The stream lacks room here too, yet the range message comes back: the bounds 1 to 3 are
    // checked before the space.
    EXPECT_TRUE(IsError(writer.Opaque("data", tooLong, 1, 3), kDataError, "tls dynamic array size is out of range"));

    // An empty signature-algorithms vector is still written with its prefix.
    STlsSignatureAlgorithms empty;
    CByteBuffer out;
    ASSERT_EQ(TlsWriteSized("signature algorithms from send", empty, &out), kOk);
    ASSERT_EQ(out.size, 2u);
    EXPECT_EQ(out.data[0], 0);
    EXPECT_EQ(out.data[1], 0);

    // A fixed structure into a buffer of the wrong size.
    u8 three[3];
    EXPECT_TRUE(IsError(TlsWriteFixed("alert send", STlsAlert{2, 40}, three, sizeof(three)), kTlsError,
                        "alert send inspection wrote 2 bytes but 3 bytes were expected for fixed buffer"));
    u8 macHeader[13];
    // 8 bytes of sequence number, 1 of type, 2 of version and 2 of length make 13, all with the
    // high byte first, so 0x100 ends the header as 01 00.
    ASSERT_EQ(TlsWriteFixed("record header for recv hmac", STlsMacHeader{0x0102030405060708ull, {23, {3, 3}, 0x100}},
                            macHeader, sizeof(macHeader)),
              kOk);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(macHeader), 13), Hex("0102030405060708 1703030100"));
}

TEST_F(TlsStructuresTest, CipherSuiteRowsAndKeyBlockSizes)
{
    struct SCase
    {
        u16 suite;
        const char* row;
        u64 keyBlock;
    };
    // A suite that is not found gives a row of zeros and a key block of 0 bytes, as the last three
    // cases expect.
    const SCase cases[] = {
        {0x003C, "0401030C0302101010032020", 128}, {0x002F, "0401030C0302101010021414", 104},
        {0x0035, "0401030C0302201010021414", 136}, {0x000A, "0401030C0202180808021414", 104},
        {0x0004, "0401030C0101100000011010", 64},  {0x006D, "0301030C0302201010032020", 160},
        {0x0000, "000000000000000000000000", 0},   {0x0003, "000000000000000000000000", 0},
        {0x006E, "000000000000000000000000", 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.suite);
        STlsSecurityParameters params;
        params.suite = TlsFindCipherSuite(c.suite);
        // Compares the raw memory of the suite entry, so the order, size and packing of its fields
        // are part of what is checked; adding or moving a field changes these rows.
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(&params.suite), 12), Hex(c.row));
        EXPECT_EQ(params.KeyBlockSize(), c.keyBlock);
    }
}

TEST_F(TlsStructuresTest, KeyBlockViewsBySide)
{
    STlsSecurityParameters params;
    params.suite = TlsFindCipherSuite(0x003C);
    CMemBlock keyBlock(128);
    for (u64 i = 0; i < 128; ++i)
        static_cast<u8*>(keyBlock.mem)[i] = static_cast<u8>(i);
    const u8* base = static_cast<const u8*>(keyBlock.mem);
    // The block holds both MAC keys first and then both cipher keys, client before server each
    // time. With 32-byte MAC keys and 16-byte cipher keys the offsets are 0, 32, 64 and 64 + 16 =
    // 80.
    EXPECT_EQ(TlsMacKeyOf(keyBlock, params, kTlsSideClient).data, base);
    EXPECT_EQ(TlsMacKeyOf(keyBlock, params, kTlsSideServer).data, base + 32);
    EXPECT_EQ(TlsCipherKeyOf(keyBlock, params, kTlsSideClient).data, base + 64);
    EXPECT_EQ(TlsCipherKeyOf(keyBlock, params, kTlsSideServer).data, base + 80);
    EXPECT_EQ(TlsCipherKeyOf(keyBlock, params, kTlsSideServer).size, 16u);
    // A side of 0 is neither client nor server and gets an empty view instead of one side's keys.
    EXPECT_EQ(TlsMacKeyOf(keyBlock, params, 0).size, 0u);
    EXPECT_EQ(TlsCipherKeyOf(keyBlock, params, 0).size, 0u);
}

TEST_F(TlsStructuresTest, ThePrfMatchesAPublishedVectorAndOpenSsl)
{
    // The widely used TLS 1.2 PRF test vector for SHA-256.
    const Bytes secret = Hex("9b63232436de25e783fae7d5b7c17e88");
    const Bytes seed = Hex("a0ba9f936cda311827a6f796ffd5198c");
    u8 out[100];
    ASSERT_EQ(TlsPrf(ViewOf(secret), "test label", ViewOf(seed), out, sizeof(out)), kOk);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(out), 16), Hex("e3f229ba727be17b8d122620557cd453"));
    // 100 bytes are three 32-byte SHA-256 blocks and 4 bytes of a fourth, so the cut of the last
    // block is covered too. ReferencePrf returns an empty string on failure, which fails this
    // comparison.
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(out), 100), ReferencePrf(secret, "test label", seed, 100));
}

TEST_F(TlsStructuresTest, AlertNames)
{
    EXPECT_STREQ(TlsAlertName(0), "close notify");
    EXPECT_STREQ(TlsAlertName(40), "handshake failure");
    EXPECT_STREQ(TlsAlertName(110), "unsupported extension");
    EXPECT_STREQ(TlsAlertName(21), "unknown");
}
} // namespace
