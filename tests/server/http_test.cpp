// HTTP GET against the simulated server: URL building, statuses, and the
// limits that stop a silent or runaway server.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/UpdateServerHarness.h"
#include "server/HTTPRequest.h"

TEST(HTTPRequestURL, ParametersInKeyOrderEachFollowedByAmpersand)
{
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {{"b", "2"}, {"a", "1"}}), "http://h/cgi/u?a=1&b=2&");
    // Byte order: upper case before lower case; keys and values go out
    // escaped, so that no value can end its field or add another.
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"op", "x y"}, {"Z", ""}}), "u?Z=&op=x%20y&");
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"fw", "FW#x&sn=DEADBEEF"}, {"a=b", "-._~"}}),
              "u?a%3Db=-._~&fw=FW%23x%26sn%3DDEADBEEF&");
}

TEST(HTTPRequestURL, PasswordsAreNeverShown)
{
    EXPECT_EQ(HTTPRequest::Shown("https://user:secret@host:8080/cgi/u?op=hi&"), "https://user:***@host:8080/cgi/u?op=hi&");
    EXPECT_EQ(HTTPRequest::Shown("http://user@host/x"), "http://user:***@host/x");
    EXPECT_EQ(HTTPRequest::Shown("http://a:b@c@host/x@y"), "http://a:***@host/x@y");
    EXPECT_EQ(HTTPRequest::Shown("http://host/x?mail=a@b"), "http://host/x?mail=a@b");
    EXPECT_EQ(HTTPRequest::Shown("user:pw@host"), "user:pw@host"); // not a URL
}

class HTTPRequestLive : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    UpdateServerHarness server;
};

TEST_F(HTTPRequestLive, AnswersWithStatusBodyAndRequestedURL)
{
    HTTPResponse hi = HTTPRequest::GET(server.URL(), {{"op", "hi"}, {"rv", "2"}});
    EXPECT_EQ(hi.get_status(), 200);
    EXPECT_EQ(hi.get_response(), "ok\n");
    EXPECT_EQ(hi.get_request(), server.URL() + "?op=hi&rv=2&");

    HTTPResponse bare = HTTPRequest::GET(server.URL(), {});
    EXPECT_EQ(bare.get_request(), server.URL());

    // An error status is an answer, not a failure.
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/other";
    HTTPResponse missing = HTTPRequest::GET(base, {});
    EXPECT_EQ(missing.get_status(), 404);
    EXPECT_EQ(missing.get_response(), "not found\n");

    server.SetFaults("status500\n");
    HTTPResponse failed = HTTPRequest::GET(server.URL(), {{"op", "hi"}});
    EXPECT_EQ(failed.get_status(), 500);
    EXPECT_EQ(failed.get_response(), "internal error\n");

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], server.URL() + "?op=hi&rv=2&");
    EXPECT_EQ(requests[1], server.URL());
}

TEST_F(HTTPRequestLive, KeepsBinaryBodiesWhole)
{
    std::string raw("ok\n\0\x01\xff tail", 11);
    server.WriteFile("raw", raw);
    server.SetFaults("body:raw\n");
    HTTPResponse answer = HTTPRequest::GET(server.URL(), {{"op", "hi"}});
    EXPECT_EQ(answer.get_response(), raw);
}

TEST_F(HTTPRequestLive, RefusesAnAnswerLargerThanTheLimit)
{
    server.SetFaults("huge:70000\n");
    HTTPLimits limits;
    limits.maxBodyBytes = 65536;
    EXPECT_THROW(HTTPRequest::GET(server.URL(), {{"op", "hi"}}, limits), std::runtime_error);
    limits.maxBodyBytes = 80000;
    EXPECT_EQ(HTTPRequest::GET(server.URL(), {{"op", "hi"}}, limits).get_response().size(), 3u + 70001u);
}

TEST_F(HTTPRequestLive, GivesUpOnAServerThatNeverAnswers)
{
    server.SetFaults("stall\n");
    HTTPLimits limits;
    limits.lowSpeedTimeSeconds = 1;
    auto start = std::chrono::steady_clock::now();
    try {
        HTTPRequest::GET(server.URL(), {{"op", "hi"}}, limits);
        FAIL() << "a stalled answer was taken as success";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
    // Far below the default limit: the set limit was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(HTTPRequestTransport, RefusedConnectionThrowsWithLibraryText)
{
    try {
        HTTPRequest::GET(UpdateServerHarness::DeadURL(), {{"op", "hi"}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
    }
}

TEST(HTTPRequestTransport, LimitsFromEnvironment)
{
    ::setenv("UPDATER_HTTP_STALL_SECONDS", "3", 1);
    ::setenv("UPDATER_HTTP_CONNECT_SECONDS", "junk", 1);
    ::setenv("UPDATER_HTTP_TIMEOUT_SECONDS", "7", 1);
    HTTPLimits limits = HTTPLimits::FromEnvironment();
    EXPECT_EQ(limits.lowSpeedTimeSeconds, 3);
    EXPECT_EQ(limits.connectTimeoutMs, 30000);
    EXPECT_EQ(limits.totalTimeSeconds, 7);
    ::unsetenv("UPDATER_HTTP_STALL_SECONDS");
    ::unsetenv("UPDATER_HTTP_CONNECT_SECONDS");
    ::unsetenv("UPDATER_HTTP_TIMEOUT_SECONDS");
    EXPECT_EQ(HTTPLimits::FromEnvironment().lowSpeedTimeSeconds, 20);
    EXPECT_EQ(HTTPLimits::FromEnvironment().totalTimeSeconds, 300);
}

TEST(HTTPRequestTLS, UntrustedCertificateIsRefused)
{
    UpdateServerHarness server;
    if (!server.StartTLS())
        GTEST_SKIP() << "no openssl program to make a certificate";
    ASSERT_EQ(server.URL().rfind("https://", 0), 0u);
    try {
        HTTPRequest::GET(server.URL(), {{"op", "hi"}});
        FAIL() << "a self-signed certificate was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SSL peer certificate or SSH remote key was not OK");
    }
    EXPECT_TRUE(server.Requests().empty()); // nothing was sent
}

TEST(SimulatedServer, EndsByItselfAfterItsLifetime)
{
    UpdateServerHarness server;
    ASSERT_TRUE(server.Start(1.0));
    const std::string url = server.URL();
    bool gone = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        try {
            HTTPRequest::GET(url, {{"op", "hi"}});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } catch (const std::runtime_error&) {
            gone = true;
        }
    }
    EXPECT_TRUE(gone);
}
