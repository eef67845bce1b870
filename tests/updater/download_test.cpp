// -G, -B and -J end to end: the real Updater program against the simulated
// update server, with a store in a temporary folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "store/BirdWriter.h"
#include "store/DeviceLock.h"
#include "support/ProgramRunner.h"
#include "support/UpdateServerHarness.h"
#include "LoadFixtures.h"

using srvtest::ReadWholeFile;
using srvtest::TempDir;

namespace {

const uint32_t DEVICE = 0x40F5849A;
std::string sBird(uint32_t build, const std::string& version)
{
    BirdWriter w;
    w.AddInfo(build, version, DEVICE, "Model");
    std::vector<uint8_t> file = w.File();
    return std::string(file.begin(), file.end());
}

const std::string BIRD_4711 = sBird(4711, "1.2.10");
const std::string BIRD_4800 = sBird(4800, "1.3.0");

class DownloadCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.SetLatest(DEVICE, "4711", "FW-A1");
        server.SetBuilds(DEVICE, "4700;1.2.9\n4711;1.2.10\n4500;1.1.0\n4650;1.10.0\n");
        server.AddBird(DEVICE, "4711", BIRD_4711);
        server.AddBird(DEVICE, "4800", BIRD_4800);
        server.SetToken(DEVICE, "eyJhbGciOi.eyJmZWF0dXJl.c2lnbmF0dXJl");
        ASSERT_TRUE(server.Start());
    }

    RunResult Run(std::vector<std::string> args, RunOptions options = RunOptions(), std::string url = "")
    {
        std::vector<std::string> argv = {UpdaterProgramPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-u", url.empty() ? server.URL() : url, "-i", store.Path()});
        RunResult result = RunProgram(argv, options);
        EXPECT_TRUE(result.started);
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    std::string DeviceFolder() const { return store.Path() + "/updater/40F5849A"; }
    std::string Settings() const { return ReadWholeFile(DeviceFolder() + "/.settings"); }
    bool Exists(const std::string& path) const
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    UpdateServerHarness server;
    TempDir store;
};

} // namespace

TEST_F(DownloadCommands, GetLatestStoresTheBuildAndRecordsIt)
{
    RunResult r = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Contains(r.out, "Retrieving firmware for device with serial number 40F5849A\n"
                                "No build specified\n"
                                "Using Latest build\n"
                                "Retrieving build 4711\n"
                                "Validating build 4711 with server\n"
                                "Build 4711 is valid\n"))
        << r.out;
    EXPECT_EQ(ReadWholeFile(DeviceFolder() + "/4711.bird"), BIRD_4711);

    std::string settings = Settings();
    EXPECT_TRUE(Contains(settings, "LATEST_DOWNLOAD=4711.bird\n")) << settings;
    size_t date = settings.find("LAST_DOWNLOAD_DATE=");
    ASSERT_NE(date, std::string::npos);
    std::string stamp = settings.substr(date + 19, settings.find('\n', date) - date - 19);
    EXPECT_EQ(stamp.size(), 24u) << stamp; // "Tue Dec  8 16:39:54 2026"

    const std::string u = server.URL();
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{
                                     u + "?op=hi&rv=2&",
                                     u + "?op=qu&sn=40F5849A&",
                                     u + "?op=builds&sn=40F5849A&",
                                     u + "?bld=4711&fw=FW-A1&no_cal=false&op=bird&sn=40F5849A&",
                                 }));
}

TEST_F(DownloadCommands, GetBuildTheServerDoesNotListNeedsOverride)
{
    RunResult refused = Run({"-G", "-d", "40F5849A", "-b", "4800"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Contains(refused.err, "No valid build 4800\n")) << refused.err;
    EXPECT_FALSE(Exists(DeviceFolder() + "/4800.bird"));
    for (const auto& request : server.Requests())
        EXPECT_FALSE(Contains(request, "op=bird")) << request;

    RunResult forced = Run({"-G", "-d", "40F5849A", "-b", "4800", "-OVERRIDE"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(Contains(forced.out, "Retrieving firmware build 4800\n"
                                     "Retrieving build 4800\n"
                                     "Override specified, skipping validation of build 4800\n"))
        << forced.out;
    EXPECT_EQ(ReadWholeFile(DeviceFolder() + "/4800.bird"), BIRD_4800);
    EXPECT_TRUE(Contains(Settings(), "LATEST_DOWNLOAD=4800.bird\n"));
    // The identifier of the latest build goes with the chosen build.
    EXPECT_EQ(server.Requests().back(), server.URL() + "?bld=4800&fw=FW-A1&no_cal=false&op=bird&sn=40F5849A&");
}

TEST_F(DownloadCommands, ListBuildsNewestFirst)
{
    RunResult r = Run({"-B", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "Build List for device [40F5849A]:\n\n"
                                "Build          \tVersion        \n"
                                "4650           \t1.10.0         \n"
                                "4711           \t1.2.10         \n"
                                "4700           \t1.2.9          \n"
                                "4500           \t1.1.0          \n"))
        << r.out;
    EXPECT_EQ(server.Requests().back(), server.URL() + "?op=builds&sn=40F5849A&");
}

TEST_F(DownloadCommands, TokenIsPrinted)
{
    RunResult r = Run({"-J", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "\neyJhbGciOi.eyJmZWF0dXJl.c2lnbmF0dXJl\n")) << r.out;
    EXPECT_EQ(server.Requests().back(), server.URL() + "?json=false&op=ent_jwt&sn=40F5849A&");
}

TEST_F(DownloadCommands, FailingOrMissingServerFailsEachCommand)
{
    const std::string dead = UpdateServerHarness::DeadURL();
    for (const std::string& url : {server.URL(), dead}) {
        server.SetFaults("status500\n");
        RunResult get = Run({"-G", "-d", "40F5849A"}, RunOptions(), url);
        RunResult list = Run({"-B", "-d", "40F5849A"}, RunOptions(), url);
        RunResult jwt = Run({"-J", "-d", "40F5849A"}, RunOptions(), url);
        for (const RunResult* r : {&get, &list, &jwt}) {
            EXPECT_EQ(r->status, 1) << url;
            EXPECT_TRUE(Contains(r->err, "Server request failed for " + url + "\n")) << r->err;
        }
    }
    EXPECT_FALSE(Exists(DeviceFolder()));

    // The liveness check passes; the request itself fails.
    server.SetFaults("status500 qu\nstatus500 builds\nstatus500 ent_jwt\n");
    RunResult get = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(get.status, 1);
    EXPECT_TRUE(Contains(get.err, "No build information for device\n")) << get.err;
    RunResult list = Run({"-B", "-d", "40F5849A"});
    EXPECT_EQ(list.status, 1);
    EXPECT_TRUE(Contains(list.err, "Failed to retrieve builds for 40F5849A\n")) << list.err;
    RunResult jwt = Run({"-J", "-d", "40F5849A"});
    EXPECT_EQ(jwt.status, 1);
    EXPECT_TRUE(Contains(jwt.err, "Failed to retrieve jwt for 40F5849A\n")) << jwt.err;
}

TEST_F(DownloadCommands, FailedTransferRecordsNothing)
{
    server.SetFaults("status500 bird\n");
    RunResult failed = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(Contains(failed.err, "Download failed\nFailed to retrieve a valid BIRD file\n")) << failed.err;

    server.SetFaults("truncate bird\n");
    RunResult truncated = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(truncated.status, 1);
    EXPECT_NE(truncated.err, "");

    server.SetFaults("crlf bird\n");
    RunResult crlf = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(crlf.status, 1);

    EXPECT_FALSE(Exists(DeviceFolder() + "/4711.bird"));
    EXPECT_FALSE(Contains(Settings(), "LATEST_DOWNLOAD"));
}

TEST_F(DownloadCommands, UnwritableFileIsAFailure)
{
    server.SetFaults("");
    ASSERT_EQ(Run({"-G", "-d", "40F5849A", "-b", "4800", "-OVERRIDE"}).status, 0);
    // A folder where the file should go.
    ASSERT_EQ(::mkdir((DeviceFolder() + "/4711.bird").c_str(), 0755), 0);
    RunResult r = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Failed to write file with ")) << r.err;
    EXPECT_TRUE(Contains(Settings(), "LATEST_DOWNLOAD=4800.bird\n"));
}

TEST_F(DownloadCommands, StalledServerIsNamedAndEndsWithFailure)
{
    server.SetFaults("stall bird\n");
    RunOptions options;
    options.environment = {"UPDATER_HTTP_STALL_SECONDS=2"};
    options.stdoutTerminal = true;
    RunResult r = Run({"-G", "-d", "40F5849A"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "Download failed\n")) << r.err;
    EXPECT_TRUE(Contains(r.out, "No data from the server for 1 s; the download gives up after 2 s without data\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "(Waiting for the server: 1 of 2 s)")) << r.out;
}

TEST_F(DownloadCommands, ADownloadThatIsNoBirdFileKeepsTheStoredOne)
{
    ASSERT_EQ(Run({"-G", "-d", "40F5849A"}).status, 0);
    const std::string settings = Settings();
    // Valid base64 of bytes that are not a BIRD file, then of a file whose
    // header is right but whose body does not inflate.
    for (const std::string& body : {std::string("not a bird file at all"), std::string("bird\x01\x01garbage", 14)}) {
        server.AddBird(DEVICE, "4711", body);
        RunResult r = Run({"-G", "-d", "40F5849A"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Contains(r.err, "The server sent a file that is not a valid BIRD file; the store is unchanged\n"))
            << r.err;
        EXPECT_EQ(ReadWholeFile(DeviceFolder() + "/4711.bird"), BIRD_4711);
        EXPECT_EQ(Settings(), settings);
    }
}

TEST_F(DownloadCommands, BusyDeviceAndLeftoversOfAnInterruptedWrite)
{
    ASSERT_EQ(Run({"-G", "-d", "40F5849A"}).status, 0);
    const std::string leftover = DeviceFolder() + "/4711.bird.tmp.Q7cXz2";
    ASSERT_TRUE(srvtest::WriteWholeFile(leftover, "half a file"));

    // Another run holds the device: this one says so and changes nothing.
    {
        DeviceLock other;
        ASSERT_EQ(other.TryLock(DeviceFolder()), aErrNone);
        const size_t requests = server.Requests().size();
        RunResult busy = Run({"-G", "-d", "40F5849A"});
        EXPECT_EQ(busy.status, 1);
        EXPECT_TRUE(Contains(busy.err, "Device 40F5849A is busy: another Updater is working with it")) << busy.err;
        EXPECT_EQ(server.Requests().size(), requests + 1); // the ping only
        // Listing is read-only: it runs, and does not show the leftover.
        RunResult listed = Run({"-L", "-d", "40F5849A"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_TRUE(Contains(listed.out, "4711           \t1.2.10")) << listed.out;
        EXPECT_FALSE(Contains(listed.out, "tmp")) << listed.out;
        EXPECT_TRUE(Exists(leftover));
    }
    // The next run that holds the lock clears the leftover away.
    ASSERT_EQ(Run({"-G", "-d", "40F5849A"}).status, 0);
    EXPECT_FALSE(Exists(leftover));
}

TEST_F(DownloadCommands, SpinnerOnlyOnATerminal)
{
    RunOptions terminal;
    terminal.stdoutTerminal = true;
    server.SetFaults("slow:300 bird\n");
    RunResult shown = Run({"-G", "-d", "40F5849A"}, terminal);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(Contains(shown.out, "\r (Downloading) .      \r")) << shown.out;
    EXPECT_TRUE(Contains(shown.out, "\r (Downloading) ..      \r")) << shown.out;
    EXPECT_TRUE(Contains(shown.out, "\r" + std::string(88, ' ') + "\r")) << shown.out;

    RunResult redirected = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(redirected.status, 0);
    EXPECT_FALSE(Contains(redirected.out, "Downloading"));
    EXPECT_FALSE(Contains(redirected.out, "\r"));
}

TEST_F(DownloadCommands, KilledDownloadsLeaveTheOldOrTheNewFileAndNoLeftoverListed)
{
    // A file big enough that writing it takes a while: image bytes that do
    // not compress.
    loadtest::Sequence noise(7);
    std::vector<uint8_t> image(256 * 1024);
    for (uint8_t& b : image)
        b = uint8_t(noise.Next(256));
    BirdWriter writer;
    writer.AddFirmware(0, image);
    writer.AddInfo(4711, "1.2.11", DEVICE, "Model");
    const std::vector<uint8_t> file = writer.File();
    const std::string NEW(file.begin(), file.end());

    ASSERT_EQ(Run({"-G", "-d", "40F5849A"}).status, 0);
    const std::string oldSettings = Settings();
    server.AddBird(DEVICE, "4711", NEW);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Run({"-G", "-d", "40F5849A"}).status, 0);
    const auto whole = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(ReadWholeFile(DeviceFolder() + "/4711.bird"), NEW);

    loadtest::Sequence points(0x5EED);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(srvtest::WriteWholeFile(DeviceFolder() + "/4711.bird", BIRD_4711));
        ASSERT_TRUE(srvtest::WriteWholeFile(DeviceFolder() + "/.settings", oldSettings));
        // The kill points spread over the length of a whole run.
        const auto at = whole * points.Next(1000) / 1000;
        SCOPED_TRACE("killed at " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()) +
                     " ms");
        RunOptions options;
        bool killed = false;
        std::chrono::steady_clock::time_point began;
        bool first = true;
        options.whileRunning = [&](pid_t pid) {
            if (first) {
                began = std::chrono::steady_clock::now();
                first = false;
            }
            if (!killed && std::chrono::steady_clock::now() - began >= at) {
                kill(pid, SIGKILL);
                killed = true;
            }
        };
        Run({"-G", "-d", "40F5849A"}, options);

        const std::string now = ReadWholeFile(DeviceFolder() + "/4711.bird");
        EXPECT_TRUE(now == BIRD_4711 || now == NEW) << now.size() << " bytes";
        const std::string settings = Settings();
        EXPECT_TRUE(Contains(settings, "LATEST_DOWNLOAD=4711.bird\n")) << settings;
        EXPECT_EQ(settings.back(), '\n');
        RunResult listed = Run({"-L", "-d", "40F5849A"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_FALSE(Contains(listed.out, "tmp")) << listed.out;

        ASSERT_EQ(Run({"-G", "-d", "40F5849A"}).status, 0);
        EXPECT_EQ(ReadWholeFile(DeviceFolder() + "/4711.bird"), NEW);
        // .settings and 4711.bird (and the history), no leftover.
        std::vector<std::string> entries = loadtest::Entries(DeviceFolder());
        entries.erase(std::remove(entries.begin(), entries.end(), ".history"), entries.end());
        EXPECT_EQ(entries.size(), 2u);
    }
}

// A link planted in the store as the device's folder, or as a file inside
// it, makes -G refuse by name before it asks for the firmware; the link's
// target is not written. A decoy named around the serial number is ignored.
TEST_F(DownloadCommands, PlantedLinksAndDecoysDoNotRedirectTheStore)
{
    const std::string updater = store.Path() + "/updater";
    ASSERT_EQ(::mkdir(updater.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((updater + "/4-40F5849A").c_str(), 0755), 0);
    TempDir elsewhere;
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), DeviceFolder().c_str()), 0);
    RunResult linked = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(linked.status, 1);
    EXPECT_TRUE(Contains(linked.err, "The store entry " + DeviceFolder() +
                                         " is a symbolic link; the store follows no links: remove it\n"))
        << linked.err;
    EXPECT_FALSE(Exists(elsewhere.Path() + "/4711.bird"));
    EXPECT_FALSE(Exists(elsewhere.Path() + "/.settings"));
    for (const auto& request : server.Requests())
        EXPECT_FALSE(Contains(request, "op=bird")) << request;

    ASSERT_EQ(::unlink(DeviceFolder().c_str()), 0);
    ASSERT_EQ(Run({"-G", "-d", "40F5849A"}).status, 0);
    EXPECT_EQ(ReadWholeFile(DeviceFolder() + "/4711.bird"), BIRD_4711);
    EXPECT_FALSE(Exists(updater + "/4-40F5849A/.settings"));

    // A stored build replaced by a link to a set-id file: refused, both kept.
    ASSERT_TRUE(srvtest::WriteWholeFile(elsewhere.Path() + "/victim", "precious"));
    ASSERT_EQ(::chmod((elsewhere.Path() + "/victim").c_str(), 06777), 0);
    ASSERT_EQ(::unlink((DeviceFolder() + "/4711.bird").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere.Path() + "/victim").c_str(), (DeviceFolder() + "/4711.bird").c_str()), 0);
    RunResult entry = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(entry.status, 1);
    EXPECT_TRUE(Contains(entry.err, "The store entry " + DeviceFolder() + "/4711.bird is a symbolic link"))
        << entry.err;
    EXPECT_EQ(ReadWholeFile(elsewhere.Path() + "/victim"), "precious");
}

// Answers a hostile server might give: each ends with a clear error, exit 1,
// nothing stored and no firmware asked for where the answer was refused.
TEST_F(DownloadCommands, HostileAnswersEndWithAClearErrorAndNothingStored)
{
    // A latest build that is no number is not taken for one.
    for (const std::string& latest : {std::string("4711abc"), std::string("\x1b[31m4711")}) {
        server.SetLatest(DEVICE, latest, "FW-A1");
        RunResult r = Run({"-G", "-d", "40F5849A"});
        EXPECT_EQ(r.status, 1);
        const std::string quoted = latest[0] == '\x1b' ? "\\x1B[31m4711" : latest;
        EXPECT_TRUE(Contains(r.err, "The server named the build '" + quoted +
                                        "', which is not a build number; nothing is stored\n"))
            << r.err;
        EXPECT_FALSE(Contains(r.out + r.err, "\x1b")) << r.err;
        EXPECT_FALSE(Contains(r.out, "Build 0 is valid")) << r.out;
    }
    for (const auto& request : server.Requests())
        EXPECT_FALSE(Contains(request, "op=bird")) << request;

    // A body that inflates far beyond its size (8 MiB of zeros in a few KiB).
    BirdWriter bomb;
    bomb.AddFirmware(0, std::vector<uint8_t>(8u << 20, 0));
    bomb.AddInfo(4711, "1.2.10", DEVICE, "Model");
    const std::vector<uint8_t> bombFile = BirdWriter::Wrap(bomb.Body(), 0x0101, 9);
    server.SetLatest(DEVICE, "4711", "FW-A1");
    server.AddBird(DEVICE, "4711", std::string(bombFile.begin(), bombFile.end()));
    RunResult inflated = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(inflated.status, 1);
    EXPECT_TRUE(Contains(inflated.err, "The server sent a BIRD file that inflates beyond 8 times its size or 64 MiB; "
                                       "the store is unchanged\n"))
        << inflated.err;

    // An answer beyond the largest plausible firmware.
    server.SetFaults("huge:" + std::to_string((48u << 20) + 1) + " bird\n");
    RunResult huge = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(huge.status, 1);
    EXPECT_TRUE(Contains(huge.err, "Download failed\nThe server's answer is larger than 50331648 bytes; nothing of "
                                   "it is kept\n"))
        << huge.err;

    // A server that trickles a byte now and then: the request's deadline ends it.
    server.SetFaults("drip:200 bird\n");
    RunOptions options;
    options.environment = {"UPDATER_HTTP_TIMEOUT_SECONDS=2"};
    RunResult dripped = Run({"-G", "-d", "40F5849A"}, options);
    EXPECT_EQ(dripped.status, 1);
    EXPECT_TRUE(Contains(dripped.err, "Download failed\nThe server did not finish its answer within 2 s "
                                      "(UPDATER_HTTP_TIMEOUT_SECONDS); nothing of it is kept\n"))
        << dripped.err;

    EXPECT_FALSE(Exists(DeviceFolder() + "/4711.bird"));
    EXPECT_FALSE(Contains(Settings(), "LATEST_DOWNLOAD"));
}

// What one answer names goes into the next request escaped: it cannot add a
// field or cut the query short. Server texts reach the terminal and the JSON
// document without control characters, and a password in the URL is never
// shown.
TEST_F(DownloadCommands, ServerTextsAreEscapedAndPasswordsHidden)
{
    server.SetLatest(DEVICE, "4711", "FW#x&sn=DEADBEEF");
    RunResult got = Run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(server.Requests().back(),
              server.URL() + "?bld=4711&fw=FW%23x%26sn%3DDEADBEEF&no_cal=false&op=bird&sn=40F5849A&");
    EXPECT_TRUE(Contains(Settings(), "SHA256_4711.bird="));

    server.SetBuilds(DEVICE, "4711;1.2.\x1b]0;owned\x07\n4700;\x1b[2J1.2.9\x07\n");
    RunResult listed = Run({"-B", "-d", "40F5849A"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_FALSE(Contains(listed.out, "\x1b")) << listed.out;
    EXPECT_FALSE(Contains(listed.out, "\x07")) << listed.out;
    EXPECT_TRUE(Contains(listed.out, "\t1.2.?]0 ")) << listed.out;
    RunResult json = Run({"-B", "-d", "40F5849A", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(Contains(json.out, "?[2J1.2.9?")) << json.out;
    EXPECT_FALSE(Contains(json.out, "\\u001b")) << json.out;

    const std::string secret = "http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/nothing";
    RunResult failed = Run({"-G", "-d", "40F5849A", "-X", "0x10021", "--json"}, RunOptions(), secret);
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(Contains(failed.out + failed.err, "secret")) << failed.err;
    EXPECT_TRUE(Contains(failed.err, "Server request failed for http://user:***@127.0.0.1:")) << failed.err;
    EXPECT_TRUE(Contains(failed.out, "Server request failed for http://user:***@127.0.0.1:")) << failed.out;
}
