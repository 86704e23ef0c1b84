// A parent for process tests: `test_parent <test_child> <ms>` starts
// test_child through the process library with a grandchild that sleeps
// <ms> milliseconds, prints "child <pid> grandchild <pid>\n" and then sleeps
// <ms> milliseconds itself. Its test kills it to see that the keeper ends
// the child's group.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/process/process.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string ms = argv[2];
  platform::process::Command command;
  command.program = argv[1];
  command.args = {"grandchild:" + ms, "sleep:" + ms};
  command.stdout_mode = platform::process::Stdio::kPipe;
  auto child = platform::process::Spawn(command);
  if (!child) return 3;
  std::string line;
  char c;
  while (read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  // line is "grandchild <pid>".
  std::printf("child %d %s\n", static_cast<int>(child->pid()), line.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(ms)));
  return 0;
}
