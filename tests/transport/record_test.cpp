// The run recorder: every record is one valid JSON line, whatever the bytes
// in it, in time order, also when several threads record at once.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "transport/aRecord.h"

namespace {

std::vector<nlohmann::json> sReadRecords(const std::string& path)
{
    std::vector<nlohmann::json> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        records.push_back(nlohmann::json::parse(line)); // throws on a bad line
    return records;
}

std::string sTempPath(const char* name)
{
    return std::string(::testing::TempDir()) + name + std::to_string(getpid()) + ".jsonl";
}

TEST(Record, HidesThePasswordOfEveryUrl)
{
    EXPECT_EQ(aRecord_HidePasswords("http://ann:s3cret@host:81/cgi/u"), "http://ann:***@host:81/cgi/u");
    EXPECT_EQ(aRecord_HidePasswords("-u=https://a:b@h/x?p=http://c:d@e"), "-u=https://a:***@h/x?p=http://c:***@e");
    EXPECT_EQ(aRecord_HidePasswords("http://host:80/path@x"), "http://host:80/path@x");
    EXPECT_EQ(aRecord_HidePasswords("http://user@host"), "http://user@host");
    EXPECT_EQ(aRecord_HidePasswords("plain text"), "plain text");
}

TEST(Record, WritesOneValidLinePerEventFromEveryThread)
{
    const std::string path = sTempPath("record");
    const char* argv[] = {"Updater", "-u", "http://u:pw@127.0.0.1:9/cgi/u", "-D"};
    ASSERT_EQ(aRecord_Start(path.c_str(), "Updater", "2.11.3", 4, argv), aErrNone);
    EXPECT_TRUE(aRecord_IsOn());
    EXPECT_EQ(aRecord_Start(path.c_str(), "Updater", "2.11.3", 4, argv), aErrBusy);

    const int threads = 4, perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; i++) {
                const uint8_t wire[] = {0x02, 0x02, uint8_t(t), uint8_t(i)};
                aRecord_Packet(uint32_t(t + 1), (i & 1) != 0, wire, sizeof wire);
            }
        });
    for (auto& w : workers)
        w.join();
    // Text from outside: quotes, control characters, bytes that are no UTF-8.
    aRecord_Output(true, "a \"quoted\"\\ line\t\x01\xff\xc3");
    const uint8_t reply[] = {0, 2, 0x17, 0xa1};
    aRecord_Datagram("tcpip", false, 0x010012C6, 9889, reply, sizeof reply);
    aRecord_Http("http://x:y@h/cgi/u?Q=1", 200, std::string("OK\n\0z", 5), nullptr);
    aRecord_Exit(1);
    aRecord_Stop();
    EXPECT_FALSE(aRecord_IsOn());
    aRecord_Exit(2); // after the stop: nothing

    const std::vector<nlohmann::json> records = sReadRecords(path);
    ASSERT_EQ(records.size(), size_t(1 + threads * perThread + 4));
    const nlohmann::json& header = records[0];
    EXPECT_EQ(header["kind"], "header");
    EXPECT_EQ(header["version"], "2.11.3");
    EXPECT_EQ(header["argv"][2], "http://u:***@127.0.0.1:9/cgi/u");
    long long last = -1;
    std::vector<int> next(threads, 0);
    for (size_t i = 1; i <= size_t(threads * perThread); i++) {
        const nlohmann::json& r = records[i];
        ASSERT_EQ(r["kind"], "packet");
        EXPECT_GE(r["t"].get<long long>(), last);
        last = r["t"].get<long long>();
        // Each thread's packets in its own order, none torn.
        const int t = r["link"].get<int>() - 1;
        char expected[16];
        std::snprintf(expected, sizeof expected, "0202%02x%02x", t, next[t] & 0xFF);
        EXPECT_EQ(r["hex"], expected);
        EXPECT_EQ(r["dir"], (next[t] & 1) ? "out" : "in");
        next[t]++;
    }
    const size_t tail = 1 + threads * perThread;
    EXPECT_EQ(records[tail]["text"], std::string("a \"quoted\"\\ line\t\x01\xc3\xbf\xc3\x83"));
    EXPECT_EQ(records[tail + 1]["peer"], "198.18.0.1");
    EXPECT_EQ(records[tail + 1]["hex"], "000217a1");
    EXPECT_EQ(records[tail + 2]["url"], "http://x:***@h/cgi/u?Q=1");
    EXPECT_EQ(records[tail + 2]["body"], std::string("OK\n\0z", 5));
    EXPECT_EQ(records[tail + 3]["kind"], "exit");
    std::remove(path.c_str());
}

TEST(Record, RefusesAFileItCannotCreate)
{
    const char* argv[] = {"Updater"};
    EXPECT_EQ(aRecord_Start("/nonexistent-folder/x.jsonl", "Updater", "1", 1, argv), aErrIO);
    EXPECT_FALSE(aRecord_IsOn());
    EXPECT_EQ(aRecord_Start(nullptr, "Updater", "1", 1, argv), aErrParam);
}

} // namespace
