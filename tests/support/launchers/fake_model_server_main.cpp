// Runs the fake model server for the page's tests and for trying the window by hand: prints
// "PORT=<n>" on its first line and serves until standard input closes or the process is ended.
//   fake_model_server              every unscripted prompt is answered "OK"
//   fake_model_server --classify   prompts are answered by the message's keywords
//                                  (classification, rules, briefings; see the keyword mode)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/fake_model_server.hpp"

int main(int argc, char** argv) {
  auto replies = tovrand::test::ModelReplies::fixed;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--classify") {
      replies = tovrand::test::ModelReplies::keywords;
    } else {
      std::fprintf(stderr, "usage: fake_model_server [--classify]\n");
      return 2;
    }
  }
  tovrand::test::FakeModelServer server(replies);
  std::printf("PORT=%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
