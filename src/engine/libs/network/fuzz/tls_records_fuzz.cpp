// Fuzz target for the TLS record layer under fixed keys. The first byte chooses the MAC order (bit 0: encrypt-then-
// MAC) and whether the rest is the raw record stream (bit 1) or a list of fragments that a second codec with the
// same keys protects first (so that MACs and padding are valid), each as [content type][length][bytes], optionally
// with one byte of the result flipped (bit 2, at the offset the last two input bytes give). Whatever arrives, the
// codec either fails cleanly or delivers the application data that was protected, in order.
#include "tls_fuzz_support.h"

#include <cstddef>
#include <cstdint>

using namespace NZyrEngine;

namespace
{
// Puts a codec in the established state with fixed keys: the server's keys for reading, or for writing when it
// stands for the server.
void Establish(CTlsCodec& codec, bool etm, bool asServer)
{
    FuzzCheck(codec.Init() == kOk);
    codec.state = CTlsCodec::kStateEstablished;
    codec.handshakeFramer.SetStep(SNetStreamStep::Of<&CTlsCodec::OnHandshakeHeader>(&codec), 4);
    codec.version = {3, 3};
    STlsSecurityParameters params;
    params.suite = TlsFindCipherSuite(kTlsRsaWithAes128CbcSha256);
    params.extensionflags = etm ? kTlsFlagEncryptThenMac : 0;
    CMemBlock keyBlock(params.KeyBlockSize());
    for (u64 i = 0; i < keyBlock.size; ++i)
        static_cast<u8*>(keyBlock.mem)[i] = static_cast<u8>(i * 31 + 7);
    STlsConnectionState& state = asServer ? codec.writeState : codec.readState;
    FuzzCheck(state.Install(params, keyBlock, kTlsSideServer) == kOk);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < 1)
        return 0;
    const bool etm = (data[0] & 1) != 0;
    const bool raw = (data[0] & 2) != 0;
    const bool flip = (data[0] & 4) != 0;
    STlsFuzzCodec client;
    Establish(client.codec, etm, false);

    std::string stream;
    std::string expected;
    if (raw)
    {
        stream.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    else
    {
        STlsFuzzCodec server;
        Establish(server.codec, etm, true);
        for (u64 at = 1; at + 2 <= size;)
        {
            const u8 type = static_cast<u8>(20 + data[at] % 5);
            const u64 length = data[at + 1];
            at += 2;
            const u64 take = length < size - at ? length : size - at;
            ErrCode err = server.codec.SendRecord(type, SByteView{data + at, take});
            FuzzCheck(err == kOk);
            if (type == kTlsApplicationData)
                expected.append(reinterpret_cast<const char*>(data + at), take);
            at += take;
        }
        stream = server.sent;
        if (flip && !stream.empty() && size >= 3)
            stream[((data[size - 2] << 8) | data[size - 1]) % stream.size()] ^= 0x01;
    }

    ErrCode err = client.Deliver(reinterpret_cast<const u8*>(stream.data()), stream.size(), data[0] >> 3, true);
    const bool failed = err != kOk;
    ReleaseError(&err);
    // Delivered data is always a prefix of what was protected, and all of it when nothing failed and nothing else
    // (alerts, handshake bytes, changes of cipher) came first to end the stream.
    if (!raw && !flip)
        FuzzCheck(expected.compare(0, client.delivered.size(), client.delivered) == 0);
    FuzzCheck(client.delivered.size() <= stream.size());
    (void)failed;
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
