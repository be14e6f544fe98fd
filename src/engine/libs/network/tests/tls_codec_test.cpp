/*
 * Runs a TLS client codec in memory against a scripted server and compares what it sends with
 * separately derived values. The fixture gives the codec two byte sinks that fill lists: sent
 * holds the client's records, received the plaintext it delivers. A full handshake goes through
 * Start, ServerFlight and ServerFinished in that order, or Establish for all three, because each
 * stage needs the handshake bytes, secrets and keys stored by the one before. Many tests then feed
 * damaged, misplaced or oversized records and check the error text, the alert sent in reply and
 * the state left behind.
 */
#include "network/tls_codec.h"

#include "tls_test_server.h"

#include "containers/testing/test_support.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The server extensions of a full negotiation: encrypt-then-MAC, extended master secret, empty renegotiation info.
const Bytes kAllExtensions = Extension(22) + Extension(23) + Extension(65281, U8(0));

// A codec driven by the scripted server: the test feeds server records and looks at the client's records.
class TlsCodecTest : public CErrorDbTest
{
public:
    // Builds the first codec here, so a test that never resets still has one; the key waits for
    // SetUp, where a failed load can be asserted.
    TlsCodecTest() { Reset(); }
    ~TlsCodecTest() override { EVP_PKEY_free(key); }

    ErrCode OnSend(SByteView bytes)
    {
        sent.push_back(ToBytes(bytes));
        return kOk;
    }
    ErrCode OnReceive(SByteView bytes)
    {
        received.push_back(ToBytes(bytes));
        return kOk;
    }

protected:
    // A fresh codec with a fresh seeded source; forgets what was sent and received.
    void Reset()
    {
        // The sinks point back at this fixture, so whatever the new codec sends or delivers lands
        // in the two lists cleared below.
        codec = std::make_unique<CTlsCodec>(SByteSink::Of<&TlsCodecTest::OnSend>(this),
                                            SByteSink::Of<&TlsCodecTest::OnReceive>(this));
        // Rewinding the entropy for every codec makes client randoms and premaster secrets repeat
        // from one Reset to the next; tests that compare two handshakes depend on it.
        entropy = STestEntropy{};
        entropy.Install(codec.get());
        sent.clear();
        received.clear();
    }

    void SetUp() override
    {
        CErrorDbTest::SetUp();
        key = LoadTestKey(std::string(ZYR_NETWORK_TEST_DATA_DIR) + "/server_key.pem");
        ASSERT_NE(key, nullptr);
    }

    ErrCode Feed(const Bytes& bytes) { return codec->recordFramer.Feed(ViewOf(bytes).data, bytes.size()); }

    // Initializes the codec and sends the client hello.
    void Start()
    {
        ASSERT_EQ(codec->Init(), kOk);
        ASSERT_EQ(codec->Start(), kOk);
        ASSERT_EQ(sent.size(), 1u);
        // Handshake hashes leave out the 5-byte record header, so it is cut off here. The random
        // then starts at 6, after the 4-byte message header and the 2-byte version.
        clientHello = sent[0].substr(5);
        clientRandom = clientHello.substr(6, 32);
        sent.clear();
    }

    // The server hello, certificate and hello done with the given server extensions, as one record.
    Bytes FirstFlight(const Bytes& extensions, const Bytes& extra = "", const Bytes& extraCertificate = "")
    {
        // The hello and the certificate are stored because ServerFlight hashes them later. The
        // extra messages are not, so a test that passes some has to stop short of the transcript
        // checks.
        serverHello = Message(2, ServerHelloBody(serverRandom, extensions));
        std::vector<Bytes> list = {ToBytes(TlsBuiltInCertificate())};
        if (!extraCertificate.empty())
            list.push_back(extraCertificate);
        certificate = Message(11, CertificateBody(list));
        return TlsRecord(22, serverHello + certificate + extra + Message(14, ""));
    }

    // Feeds the first flight and checks the client's answer: key exchange, change of cipher and a Finished that the
    // server's own derivation confirms. Leaves both directions' keys ready.
    void ServerFlight(const Bytes& extensions = kAllExtensions, const Bytes& extraCertificate = "")
    {
        // The expected MAC order and master secret derivation follow from the extensions passed
        // in, found by their encoded bytes.
        etm = extensions.find(Extension(22)) != Bytes::npos;
        ems = extensions.find(Extension(23)) != Bytes::npos;
        ASSERT_EQ(Feed(FirstFlight(extensions, "", extraCertificate)), kOk);
        ASSERT_EQ(sent.size(), 3u);
        const Bytes keyExchange = sent[0].substr(5);
        // The message is a 4-byte header, a 2-byte length and 256 bytes of RSA output: 258 is
        // 0x0102 in the header and 256 is 0x0100 in the prefix.
        ASSERT_EQ(keyExchange.size(), 4u + 258u);
        EXPECT_EQ(keyExchange.substr(0, 6), Hex("10000102") + Hex("0100"));
        const Bytes preMasterSecret = RsaDecrypt(key, keyExchange.substr(6));
        ASSERT_EQ(preMasterSecret.size(), 48u);
        EXPECT_EQ(preMasterSecret.substr(0, 2), Hex("0303"));
        // The order must match the wire, and record headers and the change of cipher stay out, or
        // the hashes would disagree with the codec's.
        transcript = clientHello + serverHello + certificate + Message(14, "") + keyExchange;
        // Besides the premaster secret, the extended form depends on all messages up to the key
        // exchange, the plain form only on the two randoms, client first.
        master = ems ? ReferencePrf(preMasterSecret, "extended master secret", Sha256Of(transcript), 48)
                     : ReferencePrf(preMasterSecret, "master secret", clientRandom + serverRandom, 48);
        // The randoms are swapped relative to the master secret. Two 32-byte MAC keys come first,
        // then two 16-byte cipher keys at offsets 64 and 80, the client's ahead of the server's
        // each time.
        const Bytes keyBlock = ReferencePrf(master, "key expansion", serverRandom + clientRandom, 128);
        client = {keyBlock.substr(0, 32), keyBlock.substr(64, 16), 0, etm};
        server = {keyBlock.substr(32, 32), keyBlock.substr(80, 16), 0, etm};
        EXPECT_EQ(sent[1], TlsRecord(20, U8(1), 0x0303));
        bool ok = false;
        // The client's Finished is its first record under the new keys, so opening it confirms
        // both the cipher key and the MAC key.
        const Bytes finished = client.Unprotect(sent[2], &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(finished, Message(20, ReferencePrf(master, "client finished", Sha256Of(transcript), 12)));
        // Added only after the check above, since a Finished does not cover itself, while the
        // server's Finished does cover the client's.
        transcript += finished;
        const bool ticket = extensions.find(Extension(35)) != Bytes::npos;
        EXPECT_EQ(codec->handshakeState, u64(ticket ? CTlsCodec::kHsAwaitTicket : CTlsCodec::kHsAwaitChangeCipherSpec));
        sent.clear();
    }

    // The server's change of cipher and Finished.
    Bytes ServerFinished()
    {
        // The change of cipher is sent in the clear, and the Finished is the first record under
        // the server's keys. Protecting it uses up a place in the server's sequence, so build this
        // once per handshake.
        return TlsRecord(20, U8(1)) +
               server.Protect(22, Message(20, ReferencePrf(master, "server finished", Sha256Of(transcript), 12)));
    }

    void Establish(const Bytes& extensions = kAllExtensions)
    {
        Start();
        ServerFlight(extensions);
        ASSERT_EQ(Feed(ServerFinished()), kOk);
        ASSERT_EQ(codec->state, u64(CTlsCodec::kStateEstablished));
        // Drops the empty delivery that marks completion, so a test sees only the application data
        // it feeds.
        received.clear();
    }

    // The plaintext of the client's record at index, under the client's keys.
    Bytes ClientPlain(u64 index, u8* padding = nullptr)
    {
        // ok stays false for an index past the end, so a missing record fails the expectation
        // instead of being read. The record MAC covers a running number, so records must be opened
        // once each and in the order sent.
        bool ok = false;
        const Bytes plain = index < sent.size() ? client.Unprotect(sent[index], &ok, padding) : Bytes();
        EXPECT_TRUE(ok) << "record " << index << " does not decrypt";
        return plain;
    }

    // True when the client's last record is the fatal alert with description, in plaintext or protected.
    ::testing::AssertionResult SentFatalAlert(u8 description, bool protectedRecord)
    {
        if (sent.empty())
            return ::testing::AssertionFailure() << "no record was sent";
        const Bytes& last = sent.back();
        if (last[0] != 21)
            return ::testing::AssertionFailure() << "the last record is of type " << int(last[0]);
        // The protected form is opened with the client's keys, which uses up its place in the
        // sequence; the plain form is only stripped of its 5-byte header.
        const Bytes plain = protectedRecord ? ClientPlain(sent.size() - 1) : last.substr(5);
        if (plain != U8(2) + U8(description))
            return ::testing::AssertionFailure() << "the alert is not 2 " << int(description);
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<CTlsCodec> codec;
    STestEntropy entropy;
    EVP_PKEY* key = nullptr;
    std::vector<Bytes> sent;
    std::vector<Bytes> received;
    Bytes clientHello;
    Bytes clientRandom;
    // 4 + 28 = 32 bytes, the size of a TLS random. Reset leaves it alone, so the server's part of
    // a handshake repeats too.
    Bytes serverRandom = Bytes(4, '\x5F') + Bytes(28, '\x11');
    Bytes serverHello;
    Bytes certificate;
    Bytes transcript;
    Bytes master;
    bool etm = true;
    bool ems = true;
    STestDirection client;
    STestDirection server;
};

TEST_F(TlsCodecTest, StartSendsTheClientHelloAsOneRecordAndKeepsItInTheCache)
{
    Start();
    const Bytes record = TlsRecord(22, clientHello, 0x0301);
    EXPECT_EQ(record.size(), 70u);
    // 0x41 is 65, the hello's size: 70 less the 5-byte record header. The message header below
    // holds 0x3D = 61, which is 65 less its own 4 bytes.
    EXPECT_EQ(record.substr(0, 5), Hex("1603010041"));
    EXPECT_EQ(clientHello.substr(0, 6), Hex("0100003D0303"));
    EXPECT_EQ(clientHello.substr(6, 4), Hex("5F000000"));
    // From offset 38: an empty session id, 4 bytes of cipher suites, 1 compression method, then 16
    // bytes of extensions, made of one 8-byte entry and two empty 4-byte ones.
    EXPECT_EQ(clientHello.substr(38), Hex("00000400 3C00FF0100") + Hex("0010000D000400020401001600000017 0000"));
    ASSERT_EQ(codec->handshakeCache.Count(), 65u);
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(codec->handshakeCache.Data()), 65), clientHello);
    EXPECT_EQ(codec->state, u64(CTlsCodec::kStateHandshaking));
    EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsHelloSent));
}

TEST_F(TlsCodecTest, ASeededSourceReplaysTheClientFlightsByteForByte)
{
    std::vector<Bytes> runs[2];
    for (std::vector<Bytes>& run : runs)
    {
        Reset();
        ASSERT_EQ(codec->Init(), kOk);
        ASSERT_EQ(codec->Start(), kOk);
        clientHello = sent[0].substr(5);
        ASSERT_EQ(Feed(FirstFlight(kAllExtensions)), kOk);
        run = sent;
    }
    ASSERT_EQ(runs[0].size(), 4u);
    EXPECT_TRUE(runs[0] == runs[1]);
}

TEST_F(TlsCodecTest, HandshakesCompleteWithEachChoiceOfExtensions)
{
    // The choices cover both MAC orders and both master secret derivations, together and apart;
    // the last repeats an extension, which the codec accepts.
    const Bytes choices[] = {kAllExtensions, "", Extension(23), Extension(22), Extension(22) + Extension(22)};
    for (const Bytes& extensions : choices)
    {
        SCOPED_TRACE(extensions.size());
        Reset();
        Start();
        ServerFlight(extensions);
        ASSERT_EQ(Feed(ServerFinished()), kOk);
        EXPECT_EQ(codec->state, u64(CTlsCodec::kStateEstablished));
        EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsIdle));
        // The only delivery so far is empty, which is how the codec tells its owner that the
        // handshake is complete.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], "");
        // The codec has to drop its handshake messages and key block with their storage, and zero
        // the master secret, once the connection is up.
        EXPECT_EQ(codec->handshakeCache.Count(), 0u);
        EXPECT_FALSE(codec->handshakeCache.block.HasStorage());
        EXPECT_FALSE(codec->keyBlock.HasStorage());
        EXPECT_EQ(codec->params.entity, 0);
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(codec->masterSecret), 48), Bytes(48, '\0'));
        // Data flows both ways afterwards.
        ASSERT_EQ(Feed(server.Protect(23, "from server")), kOk);
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[1], "from server");
        ASSERT_EQ(codec->Send(ViewOf("from client")), kOk);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(ClientPlain(0), "from client");
    }
}
} // namespace

namespace
{
TEST_F(TlsCodecTest, RecordsHaveTheirSizesAndPaddingInBothMacOrders)
{
    struct SCase
    {
        Bytes extensions;
        u64 fragment;
        u64 recordLength;
        u8 padding;
    };
    // Each length is IV 16 + padded data + MAC 32. For 100 bytes, encrypt-then-MAC pads 100 + 11 +
    // 1 to 112; the other order has the MAC inside and pads 100 + 32 + 11 + 1 to 144; both give
    // 160. At 15 bytes the length byte alone would fill the block, yet a whole block is added, so
    // the padding value is 16 and not 0.
    const SCase cases[] = {
        {kAllExtensions, 100, 160, 11}, {"", 100, 160, 11},   {kAllExtensions, 15, 80, 16},
        {kAllExtensions, 0, 64, 15},    {"", 0, 16 + 48, 15}, {"", 15, 80, 16},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.fragment);
        Reset();
        Establish(c.extensions);
        sent.clear();
        ASSERT_EQ(codec->SendRecord(23, ViewOf(Bytes(c.fragment, 'f'))), kOk);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].size(), 5 + c.recordLength);
        u8 padding = 0xFF;
        EXPECT_EQ(ClientPlain(0, &padding), Bytes(c.fragment, 'f'));
        EXPECT_EQ(padding, c.padding);
    }
}

TEST_F(TlsCodecTest, SendCutsDataIntoRecordsOfAtMost16384Bytes)
{
    Establish();
    sent.clear();
    Bytes data(40000, '\0');
    for (u64 i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    ASSERT_EQ(codec->Send(ViewOf(data)), kOk);
    ASSERT_EQ(sent.size(), 3u);
    const Bytes first = ClientPlain(0);
    const Bytes second = ClientPlain(1);
    const Bytes third = ClientPlain(2);
    EXPECT_EQ(first.size(), 16384u);
    EXPECT_EQ(second.size(), 16384u);
    EXPECT_EQ(third.size(), 7232u);
    EXPECT_TRUE(first + second + third == data);
    // An empty view sends nothing.
    ASSERT_EQ(codec->Send(SByteView{}), kOk);
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(TlsCodecTest, CallsInTheWrongCodecStateFail)
{
    // Never initialized: a transparent pass-through.
    ASSERT_EQ(codec->Send(ViewOf("raw")), kOk);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "raw");
    EXPECT_TRUE(IsError(codec->Start(), kCodeError, "codec not initialized"));
    sent.clear();
    ASSERT_EQ(codec->Init(), kOk);
    EXPECT_TRUE(IsError(codec->Send(ViewOf("x")), kCodeError, "codec not started"));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(IsError(codec->Init(), kTlsError, "codec already initialized"));
    ASSERT_EQ(codec->Start(), kOk);
    sent.clear();
    // A Send during the handshake is fatal: alert 80 goes out in plaintext because the client has
    // not changed ciphers yet.
    EXPECT_TRUE(IsError(codec->Send(ViewOf("x")), kTlsError, "codec handshake not complete"));
    EXPECT_TRUE(SentFatalAlert(80, false));
    EXPECT_TRUE(IsError(codec->Start(), kTlsError, "codec already started"));
}

TEST_F(TlsCodecTest, ApplicationDataCountsOnlyOnceTheServerIsAuthenticated)
{
    // Plaintext application data before the server's Finished could come from anyone on the path.
    Start();
    EXPECT_TRUE(IsError(Feed(TlsRecord(23, "early")), kTlsError, "received application data with connection state 2"));
    EXPECT_TRUE(SentFatalAlert(10, false));
    EXPECT_TRUE(received.empty());

    Reset();
    Start();
    ServerFlight();
    EXPECT_TRUE(IsError(Feed(TlsRecord(23, "early")), kTlsError, "received application data"));
    // The client has already sent its change of cipher, so its alert is protected although the
    // server's record was still in plaintext.
    EXPECT_TRUE(SentFatalAlert(10, true));
    EXPECT_TRUE(received.empty());
}

TEST_F(TlsCodecTest, BadPaddingAndBadMacsGetTheSameAlert)
{
    struct SCase
    {
        const char* name;
        bool etm;
        // Makes the record from the server's direction.
        Bytes (*make)(STestDirection& server);
        const char* message;
    };
    // Padding ends in a byte holding its length, and each padding byte repeats that value. In 03
    // 03 02 03 the length is 3 and padding byte 2, counted from 0, is wrong. The raw
    // encrypt-then-MAC records carry a MAC that matches, so the padding check is what refuses
    // them.
    const SCase cases[] = {
        {"etm, mac bit flipped", true,
         [](STestDirection& s)
         {
             Bytes r = s.Protect(23, "hello");
             r.back() = static_cast<char>(r.back() ^ 1);
             return r;
         },
         "received message with bad record mac"},
        {"etm, ciphertext bit flipped", true,
         [](STestDirection& s)
         {
             Bytes r = s.Protect(23, "hello");
             // Index 30 lies past the 5-byte header and the 16-byte IV, in the first encrypted
             // block.
             r[30] = static_cast<char>(r[30] ^ 0x80);
             return r;
         },
         "received message with bad record mac"},
        {"etm, valid mac over bad padding", true,
         [](STestDirection& s) { return s.ProtectRaw(23, Bytes(12, 'x') + Hex("03030203")); },
         "padding byte 2 value 2 expected 3"},
        {"etm, padding longer than the content", true,
         [](STestDirection& s) { return s.ProtectRaw(23, Bytes(15, 'x') + U8(200)); }, "invalid padding value 200"},
        {"mte, mac bit flipped", false,
         [](STestDirection& s)
         {
             Bytes r = s.Protect(23, "hello");
             // The first encrypted byte. In CBC this garbles block 1 and flips one bit of block 2,
             // while block 3 with the padding stays whole, so the MAC check is the one that fails.
             r[21] = static_cast<char>(r[21] ^ 1);
             return r;
         },
         "bad record mac"},
        {"mte, bad padding byte", false,
         [](STestDirection& s)
         {
             const Bytes plain = "hello";
             // 5 + 32 + 11 bytes fill three blocks. The last byte says 9, so the 9 bytes before it
             // are padding, and the zero among them is number 7 counting from 0.
             return s.ProtectRaw(23, plain + s.PlainMac(23, plain) + Hex("0909090909090909000909"));
         },
         "padding byte 7 value 0 expected 9"},
        {"mte, padding value past the content", false,
         [](STestDirection& s) { return s.ProtectRaw(23, Bytes(159, 'x') + U8(200)); }, "invalid padding value 200"},
        {"mte, padding leaves no room for the mac", false,
         [](STestDirection& s) { return s.ProtectRaw(23, Bytes(27, 'x') + Bytes(21, '\x14')); },
         "leaves no room for a hmac"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reset();
        Establish(c.etm ? kAllExtensions : Bytes());
        sent.clear();
        const Bytes record = c.make(server);
        EXPECT_TRUE(IsError(Feed(record), kTlsError, c.message));
        // One alert for every case, so the reply does not tell the peer which check refused the
        // record; only the local error text does.
        EXPECT_TRUE(SentFatalAlert(20, true));
        EXPECT_TRUE(received.empty());
    }
}

TEST_F(TlsCodecTest, ProtectedRecordsOfImpossibleLengthsAreDecodeErrors)
{
    Establish();
    sent.clear();
    EXPECT_TRUE(IsError(Feed(TlsRecord(23, Bytes(40, 'x'))), kTlsError,
                        "ciphertext length 40 was not a multiple of block size 16"));
    EXPECT_TRUE(SentFatalAlert(50, true));
    // The alert after the change of cipher is one protected record of 69 bytes.
    EXPECT_EQ(sent.back().size(), 69u);
    Reset();
    Establish();
    // 48 is a multiple of 16 but less than the minimum of 64: IV 16, one block 16, MAC 32.
    EXPECT_TRUE(IsError(Feed(TlsRecord(23, Bytes(48, 'x'))), kTlsError,
                        "ciphertext length 48 too small for block size 16 and hmac size 32"));
}

TEST_F(TlsCodecTest, AlertsFromTheServer)
{
    Establish();
    sent.clear();
    // A warning changes nothing, close notify included.
    ASSERT_EQ(Feed(server.Protect(21, Hex("0100"))), kOk);
    EXPECT_EQ(codec->state, u64(CTlsCodec::kStateEstablished));
    EXPECT_TRUE(sent.empty());
    // A fatal alert ends with its name and sends nothing back.
    EXPECT_TRUE(
        IsError(Feed(server.Protect(21, Hex("0228"))), kTlsError, "tls fatal error alert: handshake failure (40)"));
    EXPECT_TRUE(sent.empty());

    struct SCase
    {
        Bytes alert;
        const char* message;
        // The alert expected in reply, or -1 when a fatal alert from the server must go
        // unanswered.
        int replyAlert;
    };
    // Level 2 ends the connection even with a description the codec has no name for; the unknown
    // level 3, or bytes after the first alert, is answered with alert 50.
    const SCase cases[] = {
        {Hex("0215"), "tls fatal error alert: unknown (21)", -1},
        {Hex("0328"), "tls alert with invalid level 3 and description handshake failure (40)", 50},
        {Hex("01000100"), "alert recv inspection read 2 bytes but 4 bytes were available", 50},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.message);
        Reset();
        Establish();
        sent.clear();
        EXPECT_TRUE(IsError(Feed(server.Protect(21, c.alert)), kTlsError, c.message));
        if (c.replyAlert < 0)
            EXPECT_TRUE(sent.empty());
        else
            EXPECT_TRUE(SentFatalAlert(static_cast<u8>(c.replyAlert), true));
    }
}

TEST_F(TlsCodecTest, AHelloRequestAfterTheHandshakeIsAnsweredWithNoRenegotiationAndTheConnectionGoesOn)
{
    Establish();
    sent.clear();
    ASSERT_EQ(Feed(server.Protect(22, Message(0, ""))), kOk);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 21);
    // Level 1, description 100 (0x64): only a warning, so both directions carry on with their keys
    // and sequence.
    EXPECT_EQ(ClientPlain(0), Hex("0164"));
    ASSERT_EQ(Feed(server.Protect(23, "still here")), kOk);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "still here");
    ASSERT_EQ(codec->Send(ViewOf("and here")), kOk);
    EXPECT_EQ(ClientPlain(1), "and here");
}

TEST_F(TlsCodecTest, HelloRequestsDuringTheHandshake)
{
    Start();
    EXPECT_TRUE(IsError(Feed(TlsRecord(22, Message(0, ""))), kTlsError,
                        "received hello request message with handshake state 1"));
    EXPECT_TRUE(SentFatalAlert(10, false));

    // In the middle of the handshake one is ignored and left out of the cache.
    Reset();
    Start();
    serverHello = Message(2, ServerHelloBody(serverRandom, kAllExtensions));
    ASSERT_EQ(Feed(TlsRecord(22, serverHello + Message(0, ""))), kOk);
    EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsAwaitCertificate));
    // The request's 4 bytes are absent from the count: TLS leaves hello requests out of the
    // handshake hashes.
    EXPECT_EQ(codec->handshakeCache.Count(), clientHello.size() + serverHello.size());
}

TEST_F(TlsCodecTest, ServerHelloRefusals)
{
    struct SCase
    {
        Bytes body;
        u8 alert;
        const char* message;
        const char* category = kTlsError;
    };
    const Bytes random(32, '\x22');
    // An extension block of length 0 is refused, while leaving the block out is accepted. An array
    // that claims 2 bytes but has none, and a session id of 33 bytes against TLS's limit of 32,
    // fail as data errors.
    const SCase cases[] = {
        {ServerHelloBody(random, "", 0x0301), 70, "invalid version 3.1 in server hello"},
        {ServerHelloBody(random, "", 0x0303, 0x002F), 50, "unsupported cipher suite in server hello"},
        {ServerHelloBody(random, "", 0x0303, 0x003C, 1), 80, "compression method 1 in server hello is not supported"},
        {ServerHelloBody(random, Extension(0)), 110, "unsupported extension 0 in server hello"},
        {ServerHelloBody(random, Extension(22, "x")), 50, "unexpected data in encrypt then mac extension"},
        {ServerHelloBody(random, Extension(23, "x")), 50, "unexpected data in extended master secret extension"},
        {ServerHelloBody(random, Extension(65281, Hex("0100"))), 50, "unexpected data in renegotiation info extension"},
        {ServerHelloBody(random, Extension(65281, Hex("02"))), 50, "tls dynamic array size is past the end",
         kDataError},
        {ServerHelloBody(random, "") + Hex("0000"), 50, "tls dynamic array is optional but had zero length",
         kDataError},
        {Hex("0303") + random + U8(33) + Bytes(33, 's') + Hex("003C00"), 50, "tls dynamic array size is out of range",
         kDataError},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.message);
        Reset();
        Start();
        EXPECT_TRUE(IsError(Feed(TlsRecord(22, Message(2, c.body))), c.category, c.message));
        EXPECT_TRUE(SentFatalAlert(c.alert, false));
        // The refusal went out under the version of the client hello's record.
        EXPECT_EQ(sent.back().substr(1, 2), Hex("0301"));
    }
}

TEST_F(TlsCodecTest, RecordHeaderChecks)
{
    // Before the server hello, record versions 3.1 to 3.3 pass; 3.0 does not.
    Start();
    ASSERT_EQ(Feed(TlsRecord(22, Message(2, ServerHelloBody(serverRandom, kAllExtensions)), 0x0302)), kOk);
    EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsAwaitCertificate));
    // After it only 3.3 does.
    EXPECT_TRUE(
        IsError(Feed(TlsRecord(22, "", 0x0302)), kTlsError,
                "record header version 3.2 with negotiated version 3.3 (connection state 2, handshake state 2)"));
    EXPECT_TRUE(SentFatalAlert(70, false));

    struct SCase
    {
        Bytes records;
        u8 alert;
        const char* message;
    };
    // The size limits are passed by one byte: 0x4801 is 18433 against 16384 + 2048, and 17409 is
    // 16384 + 1024 + 1. The oversized ciphertext is refused from its 5-byte header alone, and the
    // oversized handshake message from its 4-byte one, before a body arrives.
    const SCase cases[] = {
        {TlsRecord(22, "", 0x0300), 70, "record header version 3.0"},
        {TlsRecord(22, "", 0x0304), 70, "record header version 3.4"},
        {Hex("1603034801"), 22, "ciphertext record overflow with length 18433"},
        {TlsRecord(22, Bytes(16385, '\0')), 22, "plaintext record overflow with length 16385"},
        {TlsRecord(22, Bytes(17409, '\0')), 22, "compressed record overflow with length 17409"},
        {TlsRecord(24, "x"), 50, "unknown content type 24 in plaintext header"},
        {TlsRecord(22, Hex("02004801")), 80, "handshake message of length 18433 exceeds allocation of 18432"},
        {TlsRecord(22, Message(12, "")), 10, "received server key exchange message with handshake state 1"},
        {TlsRecord(22, Message(20, Bytes(12, 'f'))), 10, "received finished message with handshake state 1"},
        {TlsRecord(22, Message(99, "")), 10, "unknown type 99 in handshake message header"},
        {TlsRecord(22, Message(11, CertificateBody({}))), 80, "invalid handshake connection end 0"},
        {TlsRecord(20, U8(2)), 50, "unknown type 2 in change cipher spec message"},
        {TlsRecord(20, U8(1) + U8(1)), 50,
         "change cipher spec recv inspection read 1 bytes but 2 bytes were available in decode buffer"},
        {TlsRecord(20, U8(1)), 10, "received change cipher spec message with handshake state 1"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.message);
        Reset();
        Start();
        EXPECT_TRUE(IsError(Feed(c.records), kTlsError, c.message));
        EXPECT_TRUE(SentFatalAlert(c.alert, false));
    }

    // 18,432 bytes are accepted and waited for.
    Reset();
    Start();
    // 0x4800 is exactly 18432; only 100 bytes of it have come, so the codec keeps waiting and
    // sends nothing.
    ASSERT_EQ(Feed(Hex("1603034800") + Bytes(100, '\0')), kOk);
    EXPECT_TRUE(sent.empty());
}

TEST_F(TlsCodecTest, HandshakeMessagesSplitOverRecordsOrSharingOneAreHandledOnce)
{
    Start();
    const Bytes hello = Message(2, ServerHelloBody(serverRandom, kAllExtensions));
    // Three bytes are less than the 4-byte message header, so not even the length is known yet.
    ASSERT_EQ(Feed(TlsRecord(22, hello.substr(0, 3))), kOk);
    ASSERT_EQ(Feed(TlsRecord(22, hello.substr(3, 20)) + TlsRecord(22, hello.substr(23, 10))), kOk);
    EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsHelloSent));
    ASSERT_EQ(Feed(TlsRecord(22, hello.substr(33))), kOk);
    EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsAwaitCertificate));
    // A record split over two reads is processed when its last byte arrives.
    const Bytes rest = TlsRecord(22, Message(11, CertificateBody({ToBytes(TlsBuiltInCertificate())})));
    ASSERT_EQ(Feed(rest.substr(0, 100)), kOk);
    EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsAwaitCertificate));
    ASSERT_EQ(Feed(rest.substr(100)), kOk);
    EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsAwaitHelloDone));
}

TEST_F(TlsCodecTest, CertificateChecks)
{
    const Bytes pinned = ToBytes(TlsBuiltInCertificate());
    Bytes lastByteChanged = pinned;
    lastByteChanged.back() = static_cast<char>(lastByteChanged.back() ^ 1);
    struct SCase
    {
        std::vector<Bytes> list;
        const char* message;
    };
    // Kept in a named string because the table below holds only a pointer into it.
    const std::string sizeMessage =
        "received unexpected certificate from server (size 10:" + std::to_string(pinned.size()) + ")";
    // Only the first certificate is compared: an extra one after the pinned one passes, but the
    // pinned one in second place does not help.
    const SCase cases[] = {
        {{pinned, Bytes(50, 'i')}, nullptr},
        {{}, "received unexpected certificate from server (no cert)"},
        {{lastByteChanged}, "received unexpected certificate from server (content)"},
        {{Bytes(10, 'c'), pinned}, sizeMessage.c_str()},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.message != nullptr ? c.message : "accepted");
        Reset();
        Start();
        const Bytes hello = Message(2, ServerHelloBody(serverRandom, kAllExtensions));
        const ErrCode err = Feed(TlsRecord(22, hello + Message(11, CertificateBody(c.list))));
        if (c.message == nullptr)
        {
            EXPECT_EQ(err, kOk);
            EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsAwaitHelloDone));
            continue;
        }
        EXPECT_TRUE(IsError(err, kTlsError, c.message));
        EXPECT_TRUE(SentFatalAlert(43, false));
    }
}

TEST_F(TlsCodecTest, ACertificateRequestEndsTheHandshakeAfterTheKeyExchange)
{
    Start();
    // Types, signature algorithms and authorities as TLS 1.2 servers send them.
    const Bytes request = Message(13, Hex("0101") + Hex("000404010201") + Hex("0000"));
    const ErrCode err = Feed(FirstFlight(kAllExtensions, request));
    EXPECT_TRUE(IsError(err, kTlsError, "client certificate verification is not implemented"));
    ASSERT_EQ(sent.size(), 3u);
    // One empty certificate, then the key exchange, then the alert.
    EXPECT_EQ(sent[0], TlsRecord(22, Message(11, Hex("000003000000")), 0x0303));
    EXPECT_EQ(sent[1].substr(5, 4), Hex("10000102"));
    // The alert is in plaintext because the error comes before the client's change of cipher.
    EXPECT_TRUE(SentFatalAlert(80, false));
}

TEST_F(TlsCodecTest, AHandshakeMessageLongerThanARecordSpansRecordsAndStaysWholeInTheCache)
{
    // A client certificate message of 20,000 bytes: header 4, list prefix 3, certificate prefix 3.
    codec->ownCertificate.Reset(20000 - 10);
    std::memset(codec->ownCertificate.mem, 0xC5, codec->ownCertificate.size);
    Start();
    const Bytes request = Message(13, Hex("0101") + Hex("000404010201") + Hex("0000"));
    const ErrCode err = Feed(FirstFlight(kAllExtensions, request));
    EXPECT_TRUE(IsError(err, kTlsError, "client certificate verification is not implemented"));
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 5u + 16384);
    EXPECT_EQ(sent[1].size(), 5u + 3616);
    const Bytes message = sent[0].substr(5) + sent[1].substr(5);
    // Each length counts what follows it: 20000 - 4 = 19996, then 3 less for each prefix, 19993
    // and 19990.
    EXPECT_EQ(message.substr(0, 10), U8(11) + U24(19996) + U24(19993) + U24(19990));
    // The cache holds hello, server flight, the whole certificate message and the key exchange, in order.
    const Bytes cache(reinterpret_cast<const char*>(codec->handshakeCache.Data()), codec->handshakeCache.Count());
    const Bytes flight = serverHello + certificate + request + Message(14, "");
    EXPECT_TRUE(cache.substr(0, clientHello.size() + flight.size() + message.size()) == clientHello + flight + message);
}

TEST_F(TlsCodecTest, ASecondCertificateRequestIsRefused)
{
    Start();
    const Bytes request = Message(13, Hex("0101") + Hex("000404010201") + Hex("0000"));
    const Bytes hello = Message(2, ServerHelloBody(serverRandom, kAllExtensions));
    const Bytes chain = Message(11, CertificateBody({ToBytes(TlsBuiltInCertificate())}));
    // One request may come before the hello done; the second finds the codec in state 4, past the
    // point where one is expected.
    EXPECT_TRUE(IsError(Feed(TlsRecord(22, hello + chain + request + request)), kTlsError,
                        "received certificate request message with handshake state 4"));
    EXPECT_TRUE(SentFatalAlert(10, false));
}

TEST_F(TlsCodecTest, AFragmentLongerThanARecordIsRefused)
{
    Establish();
    sent.clear();
    // SendRecord makes a single record and, unlike Send, does not cut its input, so 16385 bytes
    // are one too many.
    EXPECT_TRUE(IsError(codec->SendRecord(23, ViewOf(Bytes(16385, 'x'))), kTlsError,
                        "record fragment of 16385 bytes exceeds 16384"));
    EXPECT_TRUE(SentFatalAlert(80, true));
}

TEST_F(TlsCodecTest, ASessionTicketExtensionLeadsToARefusedTicket)
{
    Start();
    ServerFlight(kAllExtensions + Extension(35));
    EXPECT_EQ(codec->handshakeState, u64(CTlsCodec::kHsAwaitTicket));
    EXPECT_TRUE(IsError(Feed(TlsRecord(22, Message(4, Hex("00000E10") + Hex("0002AB CD")))), kTlsError,
                        "received session ticket but it is not implemented"));
}

TEST_F(TlsCodecTest, AServerFinishedThatDiffersInOneByteIsRefused)
{
    Start();
    ServerFlight();
    Bytes verify = ReferencePrf(master, "server finished", Sha256Of(transcript), 12);
    // The record itself is protected correctly, so the refusal comes from comparing the verify
    // data, not from the MAC.
    verify[5] = static_cast<char>(verify[5] ^ 0x10);
    EXPECT_TRUE(IsError(Feed(TlsRecord(20, U8(1)) + server.Protect(22, Message(20, verify))), kTlsError,
                        "verification data mismatch for server finished"));
    EXPECT_TRUE(SentFatalAlert(50, true));
    EXPECT_NE(codec->state, u64(CTlsCodec::kStateEstablished));
    EXPECT_TRUE(received.empty());
}

TEST_F(TlsCodecTest, AChangeCipherSpecInsideAHandshakeMessageIsRefused)
{
    // The server's Finished begun in plaintext before its ChangeCipherSpec and ended under the new keys: the bytes
    // before the change would count without ever having been under the record MAC.
    for (const u64 cut : {1u, 2u, 4u, 10u})
    {
        SCOPED_TRACE(cut);
        Reset();
        Start();
        ServerFlight();
        const Bytes finished = Message(20, ReferencePrf(master, "server finished", Sha256Of(transcript), 12));
        // The message has 4 + 12 = 16 bytes: cuts 1 and 2 split the header, 4 falls between header
        // and body, 10 inside the body. None completes the message, so the change of cipher that
        // follows is out of place.
        ASSERT_EQ(Feed(TlsRecord(22, finished.substr(0, cut))), kOk);
        const ErrCode err = Feed(TlsRecord(20, U8(1)) + server.Protect(22, finished.substr(cut)));
        EXPECT_TRUE(IsError(err, kTlsError, "received change cipher spec message inside a handshake message"));
        EXPECT_TRUE(SentFatalAlert(10, true));
        EXPECT_NE(codec->state, u64(CTlsCodec::kStateEstablished));
        EXPECT_TRUE(received.empty());
    }
}

TEST_F(TlsCodecTest, TheExtendedMasterSecretCoversTheHandshakeMessages)
{
    // Same seed, so the same randoms and premaster secret; a second certificate after the pinned one changes the
    // messages. The reference server checks each client Finished against its own derivation.
    struct SCase
    {
        Bytes extensions;
        bool changes;
    };
    const SCase cases[] = {{kAllExtensions, true}, {Extension(23), true}, {Extension(22), false}, {"", false}};
    for (const SCase& c : cases)
    {
        Reset();
        Start();
        ServerFlight(c.extensions);
        const Bytes plain = master;
        Reset();
        Start();
        ServerFlight(c.extensions, Bytes(40, 'i'));
        // Premaster secret and randoms are equal in both runs, so a difference can only come from
        // the transcript hash, which is used when extension 23 was agreed.
        EXPECT_EQ(master != plain, c.changes);
    }
}

} // namespace
