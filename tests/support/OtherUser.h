// Runs this test program again as another user (uid and gid 65534, no supplementary
// groups, through setpriv), for the tests about files that someone else could have put in
// a user's place: the tests run as root, and root's checks are not a user's. The child
// runs one test, told by an environment variable that it is the child.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Marigold::Testing {

inline constexpr unsigned kOtherUid = 65534;
inline constexpr const char* kChildRoleVariable = "FTP_TEST_CHILD_ROLE";
inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

// True in the child that RunTestAsOtherUser started.
inline bool IsChildRole() { return std::getenv(kChildRoleVariable) != nullptr; }

// Why the tests cannot drop to another user here; empty when they can.
inline std::string CannotRunAsOtherUser() {
    if (::geteuid() != 0) return "not running as root, so no other user can be taken on";
    if (::access(kSetpriv, X_OK) != 0) return "setpriv is not installed";
    return {};
}

struct ChildRun {
    int status = -1;  // the exit status, or -1 when it did not exit
    std::string out;
    std::string err;
};

// Runs the current test again, alone, as uid (and its gid) with exactly the environment given
// (the child-role variable is added). Its standard output and error go through files in
// scratch, which the child must be able to write.
inline ChildRun RunTestAsOtherUser(const std::string& scratch, std::vector<std::string> environment,
                                   unsigned uid = kOtherUid) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char self[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ChildRun run;
    if (length <= 0) return run;
    environment.push_back(std::string(kChildRoleVariable) + "=1");
    const std::string outPath = scratch + "/child.out";
    const std::string errPath = scratch + "/child.err";

    std::vector<std::string> arguments = {
        kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", self, filter};
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(kSetpriv, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    return run;
}

}  // namespace Marigold::Testing
