// A scripted child for process tests. Each argument is one action, run in
// order:
//   out:TEXT        write TEXT to standard output
//   err:TEXT        write TEXT to standard error
//                   (TEXT may hold \n, \r, \\ and \xHH escapes)
//   bulk-out:N      write N bytes of 99-character lines to standard output
//   bulk-err:N      the same on standard error
//   sleep:MS        sleep MS milliseconds
//   grandchild:MS   fork a grandchild that sleeps MS milliseconds with its
//                   streams on /dev/null, and print "grandchild <pid>\n"
//   ignore-term     ignore SIGTERM, SIGINT and SIGHUP
//   exit:N          exit with code N at once
// Without an exit action the child exits 0 after the last action. Nothing
// else is written.
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < text.size() + 1) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void Bulk(int fd, long bytes) {
  std::string line(98, 'y');
  line += '\n';
  std::string block;
  while (bytes > 0) {
    block.assign(line, 0, static_cast<std::size_t>(std::min<long>(bytes, 99)));
    WriteAll(fd, block);
    bytes -= static_cast<long>(block.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string action = argv[i];
    std::size_t colon = action.find(':');
    std::string verb = action.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : action.substr(colon + 1);
    if (verb == "out") {
      WriteAll(1, Unescape(value));
    } else if (verb == "err") {
      WriteAll(2, Unescape(value));
    } else if (verb == "bulk-out") {
      Bulk(1, std::stol(value));
    } else if (verb == "bulk-err") {
      Bulk(2, std::stol(value));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
    } else if (verb == "grandchild") {
      long ms = std::stol(value);
      pid_t pid = fork();
      if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        _exit(0);
      }
      WriteAll(1, "grandchild " + std::to_string(pid) + "\n");
    } else if (verb == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
      signal(SIGINT, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
    } else if (verb == "exit") {
      return std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "test_child: unknown action %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
