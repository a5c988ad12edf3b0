// Entry point of every Windows test program: GoogleTest, or one registered
// child when started as "--child NAME ARGS...".
#include <gtest/gtest.h>

#include <cstring>

#include "support/windows_test_support.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    return RunRegisteredChild(argv[2], argc - 3, argv + 3);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
