// SPDX-License-Identifier: MIT
// The entry of the end-to-end drivers.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "e2e_support.h"

int main(int argc, char** argv) {
  // Helper mode: exec a program with an empty argument vector, which no
  // shell can do.
  if (argc >= 3 && std::string_view(argv[1]) == "--exec-without-argv") {
    char* none[] = {nullptr};
    execve(argv[2], none, environ);
    return 127;
  }
  // The scripts the drivers run find the host tools through the environment.
  setenv("EFUSE_GET_HOST_TOOLS", setting("EFUSE_GET_HOST_TOOLS").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  catch_stop_signals();
  const int status = RUN_ALL_TESTS();
  if (const int sig = stop_signal()) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  // When every test was skipped and none ran, exit with SKIP_RETURN_CODE,
  // so that CTest shows the driver as skipped, not as passed.
  const ::testing::UnitTest& u = *::testing::UnitTest::GetInstance();
  if (status == 0 && u.successful_test_count() == 0 && u.skipped_test_count() > 0) return 77;
  return status;
}
