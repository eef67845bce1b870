// Updater --record FILE: the run's lines, its requests to the update server
// and its exit status land in the file, with no password; a run whose
// recording can't be made does nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/ProgramRunner.h"

namespace {

TEST(RecordOption, RecordsTheLinesTheServerAndTheStatusWithoutPasswords)
{
    char tmpl[] = "/tmp/corvestel-record.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/run.jsonl";
    // Nobody listens on port 9: the list request fails.
    const RunResult r = RunProgram({UpdaterProgramPath(), "--record", path, "-B", "-d", "40F5849A", "-u",
                                    "http://ann:s3cret@127.0.0.1:9/cgi/u", "-i", dir});
    ASSERT_EQ(r.status, 1) << r.err;

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::string line, all;
    std::vector<nlohmann::json> records;
    while (std::getline(in, line)) {
        all += line;
        records.push_back(nlohmann::json::parse(line));
    }
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records.front()["kind"], "header");
    EXPECT_EQ(records.front()["argv"][7], "http://ann:***@127.0.0.1:9/cgi/u");
    EXPECT_EQ(records.back()["kind"], "exit");
    EXPECT_EQ(records.back()["status"], 1);

    std::vector<std::string> out, err;
    int requests = 0;
    for (const auto& rec : records) {
        if (rec["kind"] == "output")
            (rec["stream"] == "out" ? out : err).push_back(rec["text"]);
        if (rec["kind"] == "http") {
            requests++;
            EXPECT_TRUE(rec.contains("error")) << rec.dump();
            EXPECT_EQ(rec["url"].get<std::string>().compare(0, 31, "http://ann:***@127.0.0.1:9/cgi/"), 0)
                << rec.dump();
        }
    }
    EXPECT_GE(requests, 1);
    // The lines as printed: a URL they quote shows no password either way.
    EXPECT_EQ(out, SplitLines(r.out));
    std::vector<std::string> printed;
    for (std::string l : SplitLines(r.err)) {
        const size_t at = l.find(":s3cret@");
        if (at != std::string::npos)
            l.replace(at + 1, 6, "***");
        printed.push_back(l);
    }
    EXPECT_EQ(err, printed);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(RecordOption, ARecordingThatCannotBeMadeStopsTheRun)
{
    const RunResult r = RunProgram({UpdaterProgramPath(), "--record", "/nonexistent-folder/run.jsonl", "-L", "-d",
                                    "40F5849A", "-i", "/nonexistent-folder"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Could not create the recording /nonexistent-folder/run.jsonl\n");
}

} // namespace
