#include "tls_client_support.h"

#include "containers/testing/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace NZyrEngine;

namespace
{
class TlsPeersTest : public CErrorDbTest
{
protected:
    // Starts a server; the test is skipped with the reason when it cannot run.
    bool StartPeer(const std::vector<std::string>& argv)
    {
        if (!peer.Start(argv, {}))
        {
            ADD_FAILURE() << peer.Error();
            return false;
        }
        return true;
    }

    CPeerProcess peer;
};

TEST_F(TlsPeersTest, OpenSslServerRoundTripsWithAndWithoutEncryptThenMac)
{
    const std::vector<std::string> modes[] = {{"-rev"}, {"-rev", "-no_etm"}, {"-rev", "-max_send_frag", "512"}};
    for (const std::vector<std::string>& mode : modes)
    {
        SCOPED_TRACE(mode.back());
        CPeerProcess server;
        ASSERT_TRUE(server.Start(OpenSslServer(mode), {})) << server.Error();
        CTlsSocketDriver driver;
        ASSERT_EQ(driver.Connect(server.Port()), kOk);
        const ErrCode err = driver.PumpUntilEstablished();
        ASSERT_EQ(err, kOk) << (err > 0 ? Record(err)->GetMessage() : "");
        ASSERT_EQ(driver.codec.state, CTlsCodec::kStateEstablished);
        EXPECT_EQ(driver.completions, 1u);
        ASSERT_EQ(driver.Send("hello tls\n"), kOk);
        ASSERT_EQ(driver.PumpUntil([&] { return driver.received.find('\n') != std::string::npos; }), kOk);
        EXPECT_EQ(driver.received, "slt olleh\n");
    }
}
} // namespace

namespace
{
// gnutls-serv on the test certificate with a priority string, echoing what it receives.
std::vector<std::string> GnuTlsServer(const std::string& priority)
{
    return TlsPeer({"gnutls-serv", "--port={port}", "--echo", "--disable-client-cert", "--priority=" + priority,
                    "--x509certfile=" + TlsTestData("server_certificate.pem"),
                    "--x509keyfile=" + TlsTestData("server_key.pem")});
}

TEST_F(TlsPeersTest, GnuTlsServerEchoesWithAndWithoutTheExtensions)
{
    for (const char* priority : {"NORMAL:+RSA:+SHA256", "NORMAL:+RSA:+SHA256:%NO_ETM:%NO_SESSION_HASH"})
    {
        SCOPED_TRACE(priority);
        CPeerProcess server;
        ASSERT_TRUE(server.Start(GnuTlsServer(priority), {})) << server.Error();
        CTlsSocketDriver driver;
        ASSERT_EQ(driver.Connect(server.Port()), kOk);
        const ErrCode err = driver.PumpUntilEstablished();
        ASSERT_EQ(err, kOk) << (err > 0 ? Record(err)->GetMessage() : "");
        ASSERT_EQ(driver.codec.state, CTlsCodec::kStateEstablished);
        // 40,000 bytes of lines (the server echoes whole lines) leave as three records and come back whole.
        std::string message(40000, '\0');
        for (u64 i = 0; i < message.size(); ++i)
            message[i] = i % 100 == 99 ? '\n' : static_cast<char>('a' + i % 26);
        const u64 recordsBefore = driver.records.size();
        ASSERT_EQ(driver.Send(message), kOk);
        EXPECT_EQ(driver.records.size() - recordsBefore, 3u);
        ASSERT_EQ(driver.PumpUntil([&] { return driver.received.size() >= message.size(); }), kOk);
        EXPECT_TRUE(driver.received == message) << driver.received.size() << " bytes came back";
    }
}
} // namespace

namespace
{
// Bytes of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path)
{
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb"))
    {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) != 0;)
            bytes.append(buffer, n);
        std::fclose(file);
    }
    return bytes;
}

// Makes a self-signed certificate for the test key with a subject into <folder>/<name>.pem (and .der); when length
// is not 0, tries fresh serial numbers until the DER form has exactly that length. True on success.
bool MakeImpostor(const CScratchFolder& folder, const std::string& name, const std::string& subject, u64 length)
{
    const std::string pem = folder / (name + ".pem");
    const std::string der = folder / (name + ".der");
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        const std::string make = "openssl req -x509 -sha256 -days 36500 -key " + TlsTestData("server_key.pem") +
                                 " -subj '" + subject + "' -out " + pem + " >/dev/null 2>&1 && openssl x509 -in " +
                                 pem + " -outform DER -out " + der + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            return false;
        if (length == 0 || ReadFile(der).size() == length)
            return true;
    }
    return false;
}

class TlsRefusalTest : public CErrorDbTest
{
protected:
    // Runs the handshake against a server and returns its result.
    ErrCode Handshake(const std::vector<std::string>& argv)
    {
        if (!server.Start(argv, {}))
        {
            ADD_FAILURE() << server.Error();
            return kOk;
        }
        if (ErrCode err = driver.Connect(server.Port()))
            return err;
        return driver.PumpUntilEstablished();
    }

    // The last record the client sent, when it is a plaintext fatal alert: its description; else -1.
    int LastFatalAlert() const
    {
        if (driver.records.empty())
            return -1;
        const std::string& last = driver.records.back();
        if (last.size() != 7 || last[0] != 21 || last[5] != 2)
            return -1;
        return static_cast<u8>(last[6]);
    }

    CPeerProcess server;
    CTlsSocketDriver driver;
};

TEST_F(TlsRefusalTest, AServerWithoutTheSuiteEndsWithItsHandshakeFailureAlert)
{
    std::vector<std::string> argv = OpenSslServer({});
    for (std::string& arg : argv)
        if (arg == "AES128-SHA256")
            arg = "AES256-SHA256";
    const ErrCode err = Handshake(argv);
    EXPECT_TRUE(IsError(err, kTlsError, "tls fatal error alert: handshake failure (40)"));
    // Only the client hello went out: a received fatal alert is not answered.
    EXPECT_EQ(driver.records.size(), 1u);
}

TEST_F(TlsRefusalTest, ImpostorCertificatesAreRefusedWithAlert43)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const u64 pinnedLength = TlsBuiltInCertificate().size;
    ASSERT_TRUE(MakeImpostor(folder, "same", "/O=Qorvale Online/CN=online.qorvale.invalid", pinnedLength));
    ASSERT_TRUE(
        MakeImpostor(folder, "longer", "/O=Qorvale Online/CN=a.much.longer.host.name.online.qorvale.invalid", 0));
    const u64 longerLength = ReadFile(folder / "longer.der").size();
    ASSERT_GT(longerLength, pinnedLength);

    struct SCase
    {
        const char* name;
        std::string message;
    };
    const SCase cases[] = {
        {"same", "received unexpected certificate from server (content)"},
        {"longer", "received unexpected certificate from server (size " + std::to_string(longerLength) + ":" +
                       std::to_string(pinnedLength) + ")"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        CPeerProcess impostor;
        ASSERT_TRUE(impostor.Start(OpenSslServer({"-rev"}, (folder / (std::string(c.name) + ".pem")).c_str()), {}))
            << impostor.Error();
        CTlsSocketDriver client;
        ASSERT_EQ(client.Connect(impostor.Port()), kOk);
        const ErrCode err = client.PumpUntilEstablished();
        EXPECT_TRUE(IsError(err, kTlsError, c.message.c_str()));
        ASSERT_FALSE(client.records.empty());
        const std::string& alert = client.records.back();
        EXPECT_EQ(alert, std::string("\x15\x03\x03\x00\x02\x02\x2B", 7));
    }
}

TEST_F(TlsRefusalTest, AServerAskingForAClientCertificateIsRefused)
{
    const ErrCode err = Handshake(OpenSslServer({"-verify", "1"}));
    EXPECT_TRUE(IsError(err, kTlsError, "client certificate verification is not implemented"));
    EXPECT_EQ(LastFatalAlert(), 80);
}
} // namespace

namespace
{
TEST_F(TlsRefusalTest, AHelloRequestFromOpenSslIsAnsweredWithNoRenegotiation)
{
    // s_server in its default mode sends a hello request when "r" reaches its input; it answers our warning by
    // ending the connection with a handshake failure.
    std::vector<std::string> argv = OpenSslServer({});
    argv.erase(std::find(argv.begin(), argv.end(), "-quiet"));
    argv.insert(argv.begin() + 2, {"--when", "CIPHER is", "--send", "r\\n"});
    ASSERT_TRUE(server.Start(argv, {})) << server.Error();
    ASSERT_EQ(driver.Connect(server.Port()), kOk);
    ASSERT_EQ(driver.PumpUntilEstablished(), kOk);
    ASSERT_EQ(driver.codec.state, CTlsCodec::kStateEstablished);
    const ErrCode err = driver.PumpUntil([] { return false; }, 10000);
    EXPECT_TRUE(IsError(err, kTlsError, "tls fatal error alert: handshake failure (40)"));
    // After hello, key exchange, change of cipher and Finished, the answer was one protected alert record (69 bytes
    // under encrypt-then-MAC); the request may have come in the same read as the server's Finished.
    ASSERT_EQ(driver.records.size(), 5u);
    EXPECT_EQ(driver.records.back()[0], 21);
    EXPECT_EQ(driver.records.back().size(), 69u);
}
} // namespace
