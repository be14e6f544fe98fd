
namespace
{
TEST_F(TlsCodecTest, AClientHelloIsCheckedAndThenRefusedBecauseThereIsNoServerRole)
{
    const Bytes random(32, '\x33');
    const Bytes offer = Hex("0002003C") + Hex("0100");
    struct SCase
    {
        Bytes body;
        u8 alert;
        const char* message;
    };
    const SCase cases[] = {
        {Hex("0302") + random + U8(0) + offer, 70, "client version 3.2 is not supported"},
        {Hex("0303") + random + U8(0) + Hex("0002002F0100"), 40, "client did not offer any supported cipher suites"},
        {Hex("0303") + random + U8(0) + Hex("0002003C0101"), 40,
         "client did not offer any supported compression methods"},
        {Hex("0303") + random + U8(0) + offer + U16(5) + Extension(23, "x"), 50,
         "unexpected data in master secret extension"},
        {Hex("0303") + random + U8(0) + offer + U16(8) + Extension(0) + Extension(22), 80,
         "server mode is not implemented"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.message);
        Reset();
        Start();
        EXPECT_TRUE(IsError(Feed(TlsRecord(22, Message(1, c.body))), kTlsError, c.message));
        EXPECT_TRUE(SentFatalAlert(c.alert, false));
    }
}
} // namespace
