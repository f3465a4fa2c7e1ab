// The integration tests' main. The desktop trash that uploaded files go to is a directory
// of the test process's own: GIO reads XDG_DATA_HOME once, on its first use, so it is set
// before any test runs. The password cipher gets a passphrase of the tests' own, so that
// no test reads or writes the user's key file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "VFtpTestServer.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const Marigold::Testing::VScratchDirectory dataHome("ftp-data-home");
    ::setenv("XDG_DATA_HOME", dataHome.Path().c_str(), 1);
    ::setenv("FTP_POSTENCODE_PASSPHRASE", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", 1);
    ::setenv("TESTS_TRASH_DIR", (dataHome.Path() / "Trash" / "files").c_str(), 1);
    return RUN_ALL_TESTS();
}
