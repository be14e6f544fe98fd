// Fuzz target for the TLS handshake message reader: the first byte chooses a structure and its label, the rest is
// read with TlsReadStruct. A structure that reads and can be written again must be written back to exactly the
// bytes it was read from.
#include "network/tls_inspectors.h"
#include "tls_fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// Reads a structure; when it reads and roundTrip is set, sizes and writes it again and compares.
template <class T> void ReadAndRewrite(const char* label, const u8* bytes, u64 size, bool roundTrip, T& structure)
{
    ErrCode err = TlsReadStruct(label, SByteView{bytes, size}, &structure);
    if (err != kOk)
    {
        ReleaseError(&err);
        return;
    }
    if (!roundTrip)
        return;
    u64 counted = 0;
    FuzzCheck(TlsComputeSize(structure, &counted) == kOk);
    FuzzCheck(counted == size);
    CByteBuffer out;
    FuzzCheck(out.Resize(counted) || counted == 0);
    CMemStream stream;
    stream.Bind(out.data, counted, false);
    CTlsStreamInspectorWrite writer(stream);
    FuzzCheck(TlsInspect(writer, structure) == kOk);
    FuzzCheck(counted == 0 || std::memcmp(out.data, bytes, counted) == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CErrorDb* const database = FuzzThreadErrorDb();
    FuzzCheck(database != nullptr);
    if (size < 1)
        return 0;
    const u8* body = data + 1;
    const u64 length = size - 1;
    switch (data[0] % 12)
    {
    case 0:
    {
        STlsRecordHeader structure;
        ReadAndRewrite("record header", body, length, true, structure);
    }
    break;
    case 1:
    {
        STlsHandshakeHeader structure;
        ReadAndRewrite("handshake header", body, length, true, structure);
    }
    break;
    case 2:
    {
        STlsAlert structure;
        ReadAndRewrite("alert recv", body, length, true, structure);
    }
    break;
    case 3:
    {
        STlsChangeCipherSpec structure;
        ReadAndRewrite("change cipher spec recv", body, length, true, structure);
    }
    break;
    case 4:
    {
        STlsClientHello structure;
        ReadAndRewrite("client hello", body, length, true, structure);
    }
    break;
    case 5:
        // A server hello has no writer: only read.
        {
            STlsServerHello structure;
            ReadAndRewrite("server hello", body, length, false, structure);
        }
        break;
    case 6:
    {
        STlsCertificate structure;
        ReadAndRewrite("server certificate", body, length, true, structure);
    }
    break;
    case 7:
    {
        STlsCertificateRequest structure;
        ReadAndRewrite("certificate request", body, length, true, structure);
    }
    break;
    case 8:
    {
        STlsEmptyBody structure;
        ReadAndRewrite("server hello done", body, length, false, structure);
    }
    break;
    case 9:
    {
        STlsClientKeyExchange structure;
        ReadAndRewrite("client key exchange", body, length, true, structure);
    }
    break;
    case 10:
    {
        STlsFinished finished;
        finished.verifydata.size = 12;
        ReadAndRewrite("finished", body, length, true, finished);
        break;
    }
    default:
    {
        STlsNewSessionTicket structure;
        ReadAndRewrite("new session ticket", body, length, true, structure);
    }
        {
            STlsRenegotiationInfo structure;
            ReadAndRewrite("renegotiation info extension data", body, length, true, structure);
        }
        break;
    }
    FuzzCheck(database->GetUsedCount() == 0);
    return 0;
}
