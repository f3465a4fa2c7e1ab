// A folder handed to the command on replaced local files and FTP client: the remote paths,
// the order of the walk, the directories made, the entries left out, the names refused,
// and the end of the run at the first entry that cannot be uploaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes/CommandOnFakeClient.h"
#include "support/RecordingTransferEvents.h"

namespace Marigold::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A local path written with slashes, in the platform's separators.
std::string L(std::string path) {
    // The text came in by value, so it is changed in place. Where the separator is a slash
    // already, the path comes back as it was, and the same expectations hold on either kind of
    // platform.
    for (char& c : path) {
        if (c == '/') c = static_cast<char>(kPlatformPathSeparator);
    }
    return path;
}

// Gives the tests a command on a replaced client, with "up" as the remote directory that begins
// the expected remote paths.
class FolderStepsTest : public CommandOnFakeClient {
protected:
    FolderStepsTest() : CommandOnFakeClient(u"up") {}

    // A failed ASSERT in a void helper returns from the helper alone: the test body goes on after
    // it, with the failure recorded.
    void Add(const std::string& path) {
        ASSERT_EQ(command_->AddFile(kPostEncodeFileKindOutput, U16(path).c_str()), V_OK);
    }

    // The calls between the connection and its close.
    std::vector<std::string> Steps() {
        std::vector<std::string> steps;
        for (const std::string& call : client.calls) {
            // rfind with position 0 is a prefix test. Calls of other kinds stay in the list, so
            // "SetObserver" shows up among the steps when a host listens for events.
            if (call.rfind("Open ", 0) != 0 && call.rfind("Connect ", 0) != 0 && call.rfind("Close ", 0) != 0)
                steps.push_back(call);
        }
        return steps;
    }
};

TEST_F(FolderStepsTest, TreeGoesDepthFirstInNameOrderUnderItsOwnName) {
    // The entries are given out of order on purpose: the order expected below can then come only
    // from the walk's own sorting.
    localFiles.Directory(L("/out/show"), {{"b.ts", VLocalKind::File},
                                          {"sub", VLocalKind::Directory},
                                          {"a.ts", VLocalKind::File},
                                          {"link", VLocalKind::Link},
                                          {"fifo", VLocalKind::Special},
                                          {"é.srt", VLocalKind::File},
                                          {"z.ts", VLocalKind::File},
                                          {"A b.ts", VLocalKind::File},
                                          {"empty", VLocalKind::Directory}});
    localFiles.Directory(L("/out/show/sub"), {{"2.png", VLocalKind::File}, {"1.png", VLocalKind::File}});
    localFiles.Directory(L("/out/show/empty"), {});
    Add(L("/out/one.mp4"));
    Add(L("/out/show/"));  // a trailing separator does not hide the folder's name

    EXPECT_EQ(command_->Execute(), V_OK);

    // Directories take their place among the files by name, and each is walked to its end before
    // the next entry: both pictures of "sub" go before "z.ts". Capital A (0x41) sorts before small
    // a (0x61), and é after z. An empty folder is still made, while the link and the special file
    // leave no step.
    EXPECT_THAT(Steps(),
                ElementsAre("Put up/one.mp4", "Mkd up/show", "Put up/show/A b.ts", "Put up/show/a.ts",
                            "Put up/show/b.ts", "Mkd up/show/empty", "Mkd up/show/sub", "Put up/show/sub/1.png",
                            "Put up/show/sub/2.png", "Put up/show/z.ts", "Put up/show/é.srt"));
    // One single file, five in "show" and two in "sub" make eight. The check is fatal because the
    // lines below index into the list, where 0 is one.mp4, 1 to 3 are the first files of "show"
    // and 4 is the first of "sub".
    ASSERT_EQ(client.puts.size(), 8u);
    EXPECT_EQ(client.puts[1].local, L("/out/show/A b.ts"));
    EXPECT_EQ(client.puts[4].local, L("/out/show/sub/1.png"));
    EXPECT_THAT(ReportTexts(), IsEmpty());
}

TEST_F(FolderStepsTest, NamesAreOrderedByCodePoint) {
    // U+FF5E sorts before U+1F600, whose UTF-16 form starts with a surrogate below it.
    localFiles.Directory(L("/out/d"), {{"\xF0\x9F\x98\x80", VLocalKind::File},
                                       {"\xEF\xBD\x9E", VLocalKind::File},
                                       {"~", VLocalKind::File},
                                       {"a", VLocalKind::File}});
    Add(L("/out/d"));

    EXPECT_EQ(command_->Execute(), V_OK);

    // U+1F600 is D83D DE00 in UTF-16, and D83D is less than FF5E, so comparing UTF-16 units would
    // put it third instead of last.
    EXPECT_THAT(Steps(), ElementsAre("Mkd up/d", "Put up/d/a", "Put up/d/~", "Put up/d/\xEF\xBD\x9E",
                                     "Put up/d/\xF0\x9F\x98\x80"));
}

TEST_F(FolderStepsTest, FirstEntryThatCannotBeUploadedEndsTheRun) {
    struct Case {
        const char* name;
        std::string folder;
        std::vector<std::pair<std::string, VLocalKind>> entries;
        // Answers for the stores in order; once they are used up, or if there are none, the
        // client's default of success applies.
        std::vector<bool> puts;
        std::vector<bool> mkds;
        std::vector<std::string> steps;
        // The code the single report must carry; 5 is the fake client's own putError.
        std::uint32_t code;
    };
    // The cases also fix when each check happens. A bad entry name is met only when the walk
    // reaches it, so "up/d" is made and "a" stored before the backslash is refused. A folder
    // itself named "." or ".." is refused before any directory is made. The unreadable folder is
    // made on the server first and fails on listing.
    const Case cases[] = {
        {"a refused file stops the walk",
         L("/out/d"),
         {{"a", VLocalKind::File}, {"b", VLocalKind::File}, {"c", VLocalKind::File}},
         {true, false},
         {},
         {"Mkd up/d", "Put up/d/a", "Put up/d/b"},
         5},
        {"the folder's directory cannot be made",
         L("/out/d"),
         {{"a", VLocalKind::File}},
         {},
         {false},
         {"Mkd up/d"},
         550},
        {"a backslash could climb out on some servers",
         L("/out/d"),
         {{"a", VLocalKind::File}, {"b\\..\\..\\x", VLocalKind::File}, {"c", VLocalKind::File}},
         {},
         {},
         {"Mkd up/d", "Put up/d/a"},
         123},
        {"a line end in a name", L("/out/d"), {{"a\r\nDELE x", VLocalKind::File}}, {}, {}, {"Mkd up/d"}, 123},
        {"a folder named ..", L("/out/d/.."), {}, {}, {}, {}, 123},
        {"a folder named .", L("/out/."), {}, {}, {}, {}, 123},
        {"a folder that cannot be listed", L("/out/locked"), {}, {}, {}, {"Mkd up/locked"}, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A client and a set of files for each case, so that no recorded call or unused answer
        // passes into the next.
        FakeFtpClient walk;
        FakeLocalFiles files;
        files.Directory(c.folder, c.entries);
        if (c.folder == L("/out/locked")) files.unreadable[c.folder] = true;
        VResult status = V_OK;
        // The client is scripted and read after this line, so the command works on this very
        // object. The command is released at the end of the loop body, while the client still
        // exists.
        CVFTP_Win* command = new CVFTP_Win(services_, status, walk, VPlatformTempFiles(), files);
        command->AddFile(kPostEncodeFileKindOutput, U16(c.folder).c_str());
        // A file after the folder: if the run went on past the failure, its store would appear in
        // the steps.
        command->AddFile(kPostEncodeFileKindOutput, u"/out/after.mp4");
        walk.putResults.assign(c.puts.begin(), c.puts.end());
        walk.mkdResults.assign(c.mkds.begin(), c.mkds.end());
        // The services are shared by all cases, and exactly one report is expected from each.
        services_->ClearReports();

        EXPECT_EQ(command->Execute(), V_E_FTP);

        std::vector<std::string> steps;
        for (const std::string& call : walk.calls) {
            // Steps() reads the fixture's client, not this one, so the calls are filtered here.
            if (call.rfind("Put ", 0) == 0 || call.rfind("Mkd ", 0) == 0) steps.push_back(call);
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_THAT(ReportTexts(), ElementsAre(UploadFailure(c.code)));
        command->Release();
    }
}

// After the run's first failure nothing more is begun, and the host hears of what never
// was, in the order it would have gone: the rest of the folder's entries (a directory not
// yet walked as one folder), then the rest of the list.
TEST_F(FolderStepsTest, WhatTheRunNeverBeganIsNamedAfterItsFailure) {
    RecordingEvents events;
    services_->SetTransferEvents(&events);
    localFiles.Directory(L("/out/show"), {{"a", VLocalKind::File},
                                          {"b", VLocalKind::File},
                                          {"c", VLocalKind::File},
                                          {"link", VLocalKind::Link},
                                          {"sub", VLocalKind::Directory},
                                          {"z", VLocalKind::File}});
    localFiles.Directory(L("/out/show/sub"), {{"x", VLocalKind::File}});
    localFiles.Directory(L("/out/later"), {{"y", VLocalKind::File}});
    // The answers go to one.mp4, "a" and "b" in turn, so the failure falls in the middle of the
    // folder.
    client.putResults = {true, true, false};
    Add(L("/out/one.mp4"));
    Add(L("/out/show"));
    Add(L("/out/after.mp4"));
    Add(L("/out/later"));

    EXPECT_EQ(command_->Execute(), V_E_FTP);
    // The events object is local to the test while the services belong to the fixture, so the
    // pointer is taken back before the object goes.
    services_->SetTransferEvents(nullptr);

    EXPECT_THAT(Steps(), ElementsAre("SetObserver", "Put up/one.mp4", "Mkd up/show", "Put up/show/a", "Put up/show/b"));
    // The last seven lines run from the failure to the close. "link" is not among those not
    // started, and the contents of "sub" and "later" are not named, since neither folder was
    // listed.
    const std::vector<std::string> tail(events.lines.end() - 7, events.lines.end());
    EXPECT_THAT(tail, ElementsAre("failed up/show/b after 1 code 5", "not started up/show/c",
                                  "not started up/show/sub folder", "not started up/show/z", "not started up/after.mp4",
                                  "not started up/later folder", "closed ftp.example.test"));
    EXPECT_THAT(ReportTexts(), ElementsAre(UploadFailure(5)));
}

TEST_F(FolderStepsTest, RetriesApplyToEachFileAndDirectory) {
    settings_->SetRetries(1);
    localFiles.Directory(L("/out/d"), {{"a", VLocalKind::File}, {"b", VLocalKind::File}});
    client.mkdResults = {false, true};
    // One retry means two attempts. Each of the two files fails once and then succeeds, as the
    // directory does; a single retry shared by the run would have been spent on the directory.
    client.putResults = {false, true, false, true};
    Add(L("/out/d"));

    EXPECT_EQ(command_->Execute(), V_OK);

    EXPECT_THAT(Steps(), ElementsAre("Mkd up/d", "Mkd up/d", "Put up/d/a", "Put up/d/a", "Put up/d/b", "Put up/d/b"));
    EXPECT_THAT(ReportTexts(), IsEmpty());
}

// A host with the events service hears of each directory and of each entry left out.
TEST_F(FolderStepsTest, EventsTellDirectoriesAndSkippedEntries) {
    RecordingEvents events;
    services_->SetTransferEvents(&events);
    localFiles.Directory(
        L("/out/d"),
        {{"a", VLocalKind::File}, {"l", VLocalKind::Link}, {"p", VLocalKind::Special}, {"s", VLocalKind::Directory}});
    localFiles.Directory(L("/out/d/s"), {});
    // The first answer is for "d", the second refuses "s" once; the retry finds the list empty and
    // succeeds by default.
    client.mkdResults = {true, false};
    settings_->SetRetries(1);
    Add(L("/out/d"));

    EXPECT_EQ(command_->Execute(), V_OK);
    services_->SetTransferEvents(nullptr);

    // A directory made at once gives a single line, while one that fails first is also told as
    // started, with its failed attempt. Skipped entries are named by local path, the others by
    // remote path.
    EXPECT_THAT(events.lines, ElementsAre("opening ftp.example.test:21", "opened ftp.example.test",
                                          "directory up/d made", "started up/d/a ?", "done up/d/a 0",
                                          "skipped " + L("/out/d/l") + " link", "skipped " + L("/out/d/p") + " special",
                                          "started up/d/s ?", "attempt 1 failed 550 reply 550 again",
                                          "directory up/d/s made", "closed ftp.example.test"));
}

TEST_F(FolderStepsTest, EmptyRemoteDirectoryPutsTheFolderInTheLoginDirectory) {
    settings_->SetRemoteDirectory(u"");
    localFiles.Directory(L("/out/d"), {{"a", VLocalKind::File}});
    Add(L("/out/d"));

    EXPECT_EQ(command_->Execute(), V_OK);

    // The paths are relative: they begin with the folder's own name and no slash, since "/d" would
    // point at the server's root.
    EXPECT_THAT(Steps(), ElementsAre("Mkd d", "Put d/a"));
}

}  // namespace
}  // namespace Marigold::Testing
