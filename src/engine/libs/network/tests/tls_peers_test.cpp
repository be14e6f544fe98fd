#include "tls_client_support.h"

#include "os/tests/os_test_support.h"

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
