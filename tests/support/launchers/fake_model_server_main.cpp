// Runs the fake model server for the page's tests: prints "PORT=<n>" on its first line and
// serves until standard input closes or the process is ended.
#include <cstdio>
#include <iostream>
#include <string>

#include "support/fake_model_server.hpp"

int main() {
  tovrand::test::FakeModelServer server;
  std::printf("PORT=%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
