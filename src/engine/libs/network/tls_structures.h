#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "network/byte_view.h"

namespace NZyrEngine
{
// The TLS 1.2 wire structures the client reads and writes (RFC 5246, with RFC 5077 tickets, RFC 5746
// renegotiation info, RFC 7366 and RFC 7627 extensions). Each structure is described once by its field walk,
// TlsInspect(inspector, structure), which visits the fields in wire order under their names; the inspector gives
// the walk its meaning (read in place, compute size, write: see tls_inspectors.h). Integers are big-endian on the
// wire and host order in memory; byte strings read in place are views into the received bytes.

// The largest value of a 3-byte length (certificate vectors), shared by every inspector.
constexpr u64 kTlsMaxU24 = 0xFFFFFF;

// Content types of records.
enum ETlsContentType : u8
{
    kTlsChangeCipherSpec = 20,
    kTlsAlertRecord = 21,
    kTlsHandshakeRecord = 22,
    kTlsApplicationData = 23,
};

// Handshake message types.
enum ETlsHandshakeType : u8
{
    kTlsHelloRequest = 0,
    kTlsClientHelloType = 1,
    kTlsServerHelloType = 2,
    kTlsNewSessionTicketType = 4,
    kTlsCertificateType = 11,
    kTlsServerKeyExchangeType = 12,
    kTlsCertificateRequestType = 13,
    kTlsServerHelloDoneType = 14,
    kTlsCertificateVerifyType = 15,
    kTlsClientKeyExchangeType = 16,
    kTlsFinishedType = 20,
};

// Hello extension types.
enum ETlsExtensionType : u16
{
    kTlsExtSignatureAlgorithms = 13,
    kTlsExtEncryptThenMac = 22,
    kTlsExtExtendedMasterSecret = 23,
    kTlsExtSessionTicket = 35,
    kTlsExtRenegotiationInfo = 65281,
};

// Visits one field and returns its error from the enclosing walk.
#define ZYR_TLS_VISIT(expression)                                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        if (const ErrCode visitErr = (expression))                                                                     \
            return visitErr;                                                                                           \
    } while (0)

struct STlsVersion
{
    u8 major = 0;
    u8 minor = 0;
};

// Record header (5 bytes).
struct STlsRecordHeader
{
    u8 type = 0;
    STlsVersion version;
    u16 length = 0;
};

// The 13 bytes in front of a fragment in a record MAC's input.
struct STlsMacHeader
{
    u64 seqnum = 0;
    STlsRecordHeader recordheader;
};

// Alert (2 bytes): level 1 warning, 2 fatal.
struct STlsAlert
{
    u8 level = 0;
    u8 description = 0;
};

struct STlsChangeCipherSpec
{
    u8 type = 0;
};

// Handshake header (4 bytes): the message type and the body length (a 3-byte value).
struct STlsHandshakeHeader
{
    u8 msgtype = 0;
    u32 length = 0;
};

// Hello random: the time and 28 bytes that live elsewhere (received bytes, or the caller's).
struct STlsRandom
{
    static constexpr u64 kRandomBytes = 28;
    u32 gmtunixtime = 0;
    const u8* randombytes = nullptr;
};

struct STlsExtension
{
    u16 extensiontype = 0;
    SByteView extensiondata;
};

struct STlsSignatureAndHashAlgorithm
{
    u8 hash = 0;
    u8 signature = 0;
};

struct STlsClientHello
{
    STlsVersion clientversion;
    STlsRandom random;
    SByteView sessionid;
    CArray<u16> ciphersuites;
    CArray<u8> compressionmethods;
    CArray<STlsExtension> extensions;
};

struct STlsServerHello
{
    STlsVersion serverversion;
    STlsRandom random;
    SByteView sessionid;
    u16 ciphersuite = 0;
    u8 compressionmethod = 0;
    CArray<STlsExtension> extensions;
};

// A certificate list: one view per DER certificate.
struct STlsCertificate
{
    CArray<SByteView> certificatelist;
};

// A certificate request with the signature-algorithms vector of TLS 1.2 between types and authorities.
struct STlsCertificateRequest
{
    CArray<u8> certificatetypes;
    CArray<STlsSignatureAndHashAlgorithm> supportedsignaturealgorithms;
    CArray<SByteView> certificateauthorities;
};

// A body that must be empty (server hello done).
struct STlsEmptyBody
{
};

// RSA key exchange: the encrypted premaster secret.
struct STlsClientKeyExchange
{
    SByteView premastersecret;
};

// The premaster secret before encryption: version and 46 bytes that live elsewhere.
struct STlsPreMasterSecret
{
    static constexpr u64 kRandomBytes = 46;
    STlsVersion clientversion;
    const u8* random = nullptr;
};

// Finished: verify data whose length is set in the view before a read.
struct STlsFinished
{
    SByteView verifydata;
};

struct STlsNewSessionTicket
{
    u32 ticketlifetimehint = 0;
    SByteView ticket;
};

struct STlsRenegotiationInfo
{
    SByteView renegotiatedconnection;
};

struct STlsSignatureAlgorithms
{
    CArray<STlsSignatureAndHashAlgorithm> algorithms;
};

template <class I> ErrCode TlsInspect(I& in, STlsVersion& item)
{
    ZYR_TLS_VISIT(in.U8("major", item.major));
    return in.U8("minor", item.minor);
}

template <class I> ErrCode TlsInspect(I& in, STlsRecordHeader& item)
{
    ZYR_TLS_VISIT(in.U8("type", item.type));
    ZYR_TLS_VISIT(TlsInspect(in, item.version));
    return in.U16("length", item.length);
}

template <class I> ErrCode TlsInspect(I& in, STlsMacHeader& item)
{
    ZYR_TLS_VISIT(in.U64("seqnum", item.seqnum));
    return TlsInspect(in, item.recordheader);
}

template <class I> ErrCode TlsInspect(I& in, STlsAlert& item)
{
    ZYR_TLS_VISIT(in.U8("level", item.level));
    return in.U8("description", item.description);
}

template <class I> ErrCode TlsInspect(I& in, STlsChangeCipherSpec& item)
{
    return in.U8("type", item.type);
}

template <class I> ErrCode TlsInspect(I& in, STlsHandshakeHeader& item)
{
    ZYR_TLS_VISIT(in.U8("msgtype", item.msgtype));
    return in.U24("length", item.length);
}

template <class I> ErrCode TlsInspect(I& in, STlsRandom& item)
{
    ZYR_TLS_VISIT(in.U32("gmtunixtime", item.gmtunixtime));
    return in.Fixed("randombytes", item.randombytes, STlsRandom::kRandomBytes);
}

template <class I> ErrCode TlsInspect(I& in, STlsExtension& item)
{
    ZYR_TLS_VISIT(in.U16("extensiontype", item.extensiontype));
    return in.Opaque("extensiondata", item.extensiondata, 2, 0xFFFF);
}

template <class I> ErrCode TlsInspect(I& in, STlsSignatureAndHashAlgorithm& item)
{
    ZYR_TLS_VISIT(in.U8("hash", item.hash));
    return in.U8("signature", item.signature);
}

// Elements of vectors: cipher suites, extensions, signature pairs, and the two kinds of opaque entries.
struct STlsVisitU16
{
    template <class I> ErrCode operator()(I& in, u16& element) const { return in.U16("data", element); }
};
struct STlsVisitStruct
{
    template <class I, class T> ErrCode operator()(I& in, T& element) const { return TlsInspect(in, element); }
};
template <u32 kPrefix, u64 kMaximum> struct STlsVisitOpaque
{
    template <class I> ErrCode operator()(I& in, SByteView& element) const
    {
        return in.Opaque("data", element, kPrefix, kMaximum);
    }
};

template <class I> ErrCode TlsInspect(I& in, STlsClientHello& item)
{
    ZYR_TLS_VISIT(TlsInspect(in, item.clientversion));
    ZYR_TLS_VISIT(TlsInspect(in, item.random));
    ZYR_TLS_VISIT(in.Opaque("sessionid", item.sessionid, 1, 32));
    ZYR_TLS_VISIT(in.Elements("ciphersuites", item.ciphersuites, 2, 0xFFFF, false, STlsVisitU16{}));
    ZYR_TLS_VISIT(in.Bytes("compressionmethods", item.compressionmethods, 1, 0xFF));
    return in.Elements("extensions", item.extensions, 2, 0xFFFF, true, STlsVisitStruct{});
}

template <class I> ErrCode TlsInspect(I& in, STlsServerHello& item)
{
    ZYR_TLS_VISIT(TlsInspect(in, item.serverversion));
    ZYR_TLS_VISIT(TlsInspect(in, item.random));
    ZYR_TLS_VISIT(in.Opaque("sessionid", item.sessionid, 1, 32));
    ZYR_TLS_VISIT(in.U16("ciphersuite", item.ciphersuite));
    ZYR_TLS_VISIT(in.U8("compressionmethod", item.compressionmethod));
    return in.Elements("extensions", item.extensions, 2, 0xFFFF, true, STlsVisitStruct{});
}

template <class I> ErrCode TlsInspect(I& in, STlsCertificate& item)
{
    return in.Elements("certificatelist", item.certificatelist, 3, kTlsMaxU24, false, STlsVisitOpaque<3, kTlsMaxU24>{});
}

template <class I> ErrCode TlsInspect(I& in, STlsCertificateRequest& item)
{
    ZYR_TLS_VISIT(in.Bytes("certificatetypes", item.certificatetypes, 1, 0xFF));
    ZYR_TLS_VISIT(in.Elements("supportedsignaturealgorithms", item.supportedsignaturealgorithms, 2, 0xFFFF, false,
                              STlsVisitStruct{}));
    return in.Elements("certificateauthorities", item.certificateauthorities, 2, 0xFFFF, false,
                       STlsVisitOpaque<2, 0xFFFF>{});
}

template <class I> ErrCode TlsInspect(I&, STlsEmptyBody&)
{
    return kOk;
}

template <class I> ErrCode TlsInspect(I& in, STlsClientKeyExchange& item)
{
    return in.Opaque("premastersecret", item.premastersecret, 2, 0xFFFF);
}

template <class I> ErrCode TlsInspect(I& in, STlsPreMasterSecret& item)
{
    ZYR_TLS_VISIT(TlsInspect(in, item.clientversion));
    return in.Fixed("random", item.random, STlsPreMasterSecret::kRandomBytes);
}

template <class I> ErrCode TlsInspect(I& in, STlsFinished& item)
{
    return in.FixedView("verifydata", item.verifydata);
}

template <class I> ErrCode TlsInspect(I& in, STlsNewSessionTicket& item)
{
    ZYR_TLS_VISIT(in.U32("ticketlifetimehint", item.ticketlifetimehint));
    return in.Opaque("ticket", item.ticket, 2, 0xFFFF);
}

template <class I> ErrCode TlsInspect(I& in, STlsRenegotiationInfo& item)
{
    return in.Opaque("renegotiatedconnection", item.renegotiatedconnection, 1, 0xFF);
}

template <class I> ErrCode TlsInspect(I& in, STlsSignatureAlgorithms& item)
{
    return in.Elements("algorithms", item.algorithms, 2, 0xFFFF, false, STlsVisitStruct{});
}
} // namespace NZyrEngine
