/*
 * Checks how URI text is matched, split into parts, formatted back and completed for a service
 * connection. The container tests parse a text and compare kind, port and strings, or the output
 * of Format; the grammar tests call MatchUri directly and look at index ranges. A text that has no
 * scheme is read as a bare authority, which decides several results below. CompleteServiceUri runs
 * after a parse and fills in what the text left out.
 */
#include "network/uri_container.h"
#include "network/uri_grammar.h"

#include "containers/testing/test_support.h"

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
using UriTest = CErrorDbTest;

struct SParseCase
{
    const char* text;
    u16 kind;
    // Tells an empty authority from a missing one, which an empty host alone cannot: the empty
    // text has one and formats as "//", while "http:" has none and formats unchanged.
    u8 hasAuthority;
    const char* userInfo;
    const char* host;
    // 0 stands for no port, so an explicit ":0" is lost when formatted.
    u16 port;
    const char* path;
    const char* query;
    const char* fragment;
    // The formatted text (the input when null).
    const char* formatted;
};

TEST_F(UriTest, ValidTextsParseIntoTheirPartsAndFormatBack)
{
    // Format lowers the scheme but keeps the case of the host, leaves percent escapes undecoded
    // and puts "//" before an authority without a scheme. In the https case the first '?' ends the
    // path and the first '#' ends the query, so the query is "/x?y" and the fragment "/f?".
    const SParseCase cases[] = {
        {"wss://svc/path/x?a=1#top", kUriKindWss, 1, "", "svc", 0, "/path/x", "a=1", "top", nullptr},
        {"WS://Host:8280", kUriKindWs, 1, "", "Host", 8280, "", "", "", "ws://Host:8280"},
        {"ws://guest@host", kUriKindWs, 1, "guest", "host", 0, "", "", "", nullptr},
        {"ws://host:0", kUriKindWs, 1, "", "host", 0, "", "", "", "ws://host"},
        {"tcp:relative/path", kUriKindTcp, 0, "", "", 0, "relative/path", "", "", nullptr},
        {"ws://h/%41", kUriKindWs, 1, "", "h", 0, "/%41", "", "", nullptr},
        {"10.0.0.1:5000", kUriKindNone, 1, "", "10.0.0.1", 5000, "", "", "", "//10.0.0.1:5000"},
        {"user@10.0.0.1", kUriKindNone, 1, "user", "10.0.0.1", 0, "", "", "", "//user@10.0.0.1"},
        {"localhost", kUriKindNone, 1, "", "localhost", 0, "", "", "", "//localhost"},
        {"", kUriKindNone, 1, "", "", 0, "", "", "", "//"},
        {"ws://[::1]:9000/x", kUriKindWs, 1, "", "[::1]", 9000, "/x", "", "", nullptr},
        {"ws://[fe80::1]/", kUriKindWs, 1, "", "[fe80::1]", 0, "/", "", "", nullptr},
        {"ws://[::ffff:10.1.2.3]", kUriKindWs, 1, "", "[::ffff:10.1.2.3]", 0, "", "", "", nullptr},
        {"ws://[1:2:3:4:5:6:7:8]", kUriKindWs, 1, "", "[1:2:3:4:5:6:7:8]", 0, "", "", "", nullptr},
        {"ws://[vF.a:b]", kUriKindWs, 1, "", "[vF.a:b]", 0, "", "", "", nullptr},
        {"ws:?q#f", kUriKindWs, 0, "", "", 0, "", "q", "f", nullptr},
        {"tcp:/a//b", kUriKindTcp, 0, "", "", 0, "/a//b", "", "", nullptr},
        {"https://a:b@x.org:65535/p;q=1/?/x?y#/f?", kUriKindHttps, 1, "a:b", "x.org", 65535, "/p;q=1/", "/x?y", "/f?",
         nullptr},
        {"TLS://h:1", kUriKindTls, 1, "", "h", 1, "", "", "", "tls://h:1"},
        {"http:", kUriKindHttp, 0, "", "", 0, "", "", "", nullptr},
    };
    for (const SParseCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        CURIContainer uri;
        ASSERT_EQ(uri.Parse(c.text), kOk);
        EXPECT_EQ(uri.kind, c.kind);
        EXPECT_EQ(uri.hasAuthority, c.hasAuthority);
        EXPECT_STREQ(uri.userInfo.CStr(), c.userInfo);
        EXPECT_STREQ(uri.host.CStr(), c.host);
        EXPECT_EQ(uri.port, c.port);
        EXPECT_STREQ(uri.path.CStr(), c.path);
        EXPECT_STREQ(uri.query.CStr(), c.query);
        EXPECT_STREQ(uri.fragment.CStr(), c.fragment);
        EXPECT_STREQ(uri.Format().CStr(), c.formatted != nullptr ? c.formatted : c.text);
    }
}

struct SFailCase
{
    const char* text;
    // The index named by the message, or -1 for an unknown scheme.
    i64 index;
    const char* scheme;
};

TEST_F(UriTest, InvalidTextsFailAndLeaveTheContainerReset)
{
    const SFailCase cases[] = {
        {"ws://host/a b", 11, nullptr},  {"ws://h:65536", 11, nullptr},
        {"ws://h:080", 8, nullptr},      {"ws://h#a#b", 8, nullptr},
        {"ws://[1::2::3]/", 5, nullptr}, {"ws://h:", 6, nullptr},
        {"ws://h/%4g", 7, nullptr},      {"/index?x", 0, nullptr},
        {"dir/file", 3, nullptr},        {"ws://[1:2:3:4:5:6:7]/", 5, nullptr},
        {"ws://[::1", 5, nullptr},       {"ws://h\xc3\xa9", 6, nullptr},
        {"w://host", -1, "w"},           {"localhost:8080", -1, "localhost"},
        {"wsx://h", -1, "wsx"},
    };
    for (const SFailCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        CURIContainer uri;
        // Fills kind, authority, host, port, path, query and fragment first, so that the zeros and
        // empty strings checked for them below can only come from the failed parse.
        ASSERT_EQ(uri.Parse("wss://old:1/p?q#f"), kOk);
        ErrCode err = uri.Parse(c.text);
        std::string expected;
        if (c.index >= 0)
            expected = "unexpected character at index " + std::to_string(c.index) + " in uri \"" + c.text + "\"";
        else
            expected = std::string("uri contains unknown protocol ") + c.scheme;
        ASSERT_TRUE(IsError(err, kUriError, expected.c_str()));
        EXPECT_EQ(uri.kind, 0);
        EXPECT_EQ(uri.port, 0);
        EXPECT_EQ(uri.hasAuthority, 0);
        for (const CString* text : {&uri.userInfo, &uri.host, &uri.path, &uri.query, &uri.fragment})
            EXPECT_EQ(text->GetLength(), 0u);
        ReleaseError(&err);
    }
}

TEST_F(UriTest, GrammarRecordsOnlyThePartsOfTheFinalReading)
{
    // One match is reused for the three texts, so each call has to drop the captures of the one
    // before: the empty text captures an authority, and 'ws:?q' must then show none.
    SUriMatch match;
    // 'localhost' begins like a scheme; its second reading as a bare authority discards that capture.
    MatchUri("localhost", 9, &match);
    ASSERT_TRUE(match.matched);
    EXPECT_FALSE(match.Has(kUriCaptureScheme));
    EXPECT_FALSE(match.Has(kUriCaptureUserInfo));
    EXPECT_EQ(match.captures[kUriCaptureHost].begin, 0u);
    EXPECT_EQ(match.captures[kUriCaptureHost].end, 9u);

    // The empty text: authority and host captured empty, no scheme.
    MatchUri("", 0, &match);
    ASSERT_TRUE(match.matched);
    EXPECT_FALSE(match.Has(kUriCaptureScheme));
    EXPECT_TRUE(match.Has(kUriCaptureAuthority));
    EXPECT_TRUE(match.Has(kUriCaptureHost));
    EXPECT_EQ(match.captures[kUriCaptureHost].end, 0u);

    // 'ws:?q' has an empty path captured at index 3, and no authority.
    MatchUri("ws:?q", 5, &match);
    ASSERT_TRUE(match.matched);
    EXPECT_FALSE(match.Has(kUriCaptureAuthority));
    EXPECT_EQ(match.captures[kUriCapturePath].begin, 3u);
    EXPECT_EQ(match.captures[kUriCapturePath].end, 3u);
}

TEST_F(UriTest, GrammarNeverReadsPastTheGivenLength)
{
    // The length cuts the text: what follows it must not be taken.
    const char text[] = "ws://host:80/path";
    SUriMatch match;
    MatchUri(text, 9, &match);
    ASSERT_TRUE(match.matched);
    EXPECT_FALSE(match.Has(kUriCapturePort));
    MatchUri(text, 11, &match);
    ASSERT_TRUE(match.matched);
    EXPECT_EQ(match.captures[kUriCapturePort].end, 11u);
}

TEST_F(UriTest, CopiesAreDeepAndResetReleasesTheTexts)
{
    CURIContainer a;
    ASSERT_EQ(a.Parse("ws://u@h:5/p?q#f"), kOk);
    CURIContainer b(a);
    CURIContainer c;
    c = a;
    a.Reset();
    EXPECT_EQ(a.host.Count(), 0u);
    // A reset container has no authority and formats as an empty text, unlike a parsed empty text,
    // which gives "//".
    EXPECT_EQ(a.Format().GetLength(), 0u);
    EXPECT_STREQ(b.Format().CStr(), "ws://u@h:5/p?q#f");
    EXPECT_STREQ(c.Format().CStr(), "ws://u@h:5/p?q#f");
    EXPECT_NE(b.host.Data(), c.host.Data());
}
TEST_F(UriTest, ServiceAddressesTakeTcpAndTheSchemesDefaultPort)
{
    const struct
    {
        const char* text;
        u16 kind;
        u16 port;
    } cases[] = {
        {"wss://login.example.net/service", kUriKindWss, 443},
        {"ws://login.example.net", kUriKindWs, 34712},
        {"login.example.net", kUriKindTcp, 8280},
        {"tcp://10.0.0.1", kUriKindTcp, 8280},
        {"tls://h", kUriKindTls, 443},
        {"http://h", kUriKindHttp, 80},
        {"https://h", kUriKindHttps, 443},
        {"ws://h:9", kUriKindWs, 9},
        {"10.0.0.1:17", kUriKindTcp, 17},
        // A scheme without authority still gets its default port.
        {"tcp:relative/path", kUriKindTcp, 8280},
    };
    for (const auto& c : cases)
    {
        CURIContainer uri;
        ASSERT_EQ(uri.Parse(c.text), kOk) << c.text;
        // A missing scheme becomes tcp and a port of 0 becomes the default of the resulting
        // scheme, so "login.example.net" ends as tcp with 8280. A port given in the text, such as
        // 9 or 17, stays.
        CompleteServiceUri(&uri);
        EXPECT_EQ(uri.kind, c.kind) << c.text;
        EXPECT_EQ(uri.port, c.port) << c.text;
    }
    // A kind of no scheme has no default port.
    EXPECT_EQ(ServiceDefaultPort(kUriKindNone), 0);
}
} // namespace
