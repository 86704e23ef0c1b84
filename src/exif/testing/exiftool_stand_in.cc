// A stand-in for ExifTool in stay-open mode, for the session tests. It is
// started like ExifTool (`stand_in ACTIONS... -stay_open True -charset
// filename=utf8 -@ FILE`) and reads FILE the way ExifTool does: it keeps its
// offset, takes whole lines, answers a batch at "-execute" and leaves at
// "-stay_open" "False". Actions, given before "-stay_open":
//   reply-file:PATH   answer every batch with the bytes of PATH; without it
//                     a batch is answered with one record per path and a
//                     line "{ready}"
//   close-on-batch    write the first half of the answer, then exit
//   hang              never answer a batch
//   ignore-stop       stay after the stop request
//   record:PATH       append every batch's lines, and "stop" at the stop
//                     request, to PATH
//   starts:PATH       append "start" to PATH at start
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Append(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

void WriteOut(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void SleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::string reply_file, record_file, command_file;
  bool close_on_batch = false, hang = false, ignore_stop = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-@" && i + 1 < argc) {
      command_file = argv[++i];
    } else if (arg.starts_with("reply-file:")) {
      reply_file = arg.substr(11);
    } else if (arg.starts_with("record:")) {
      record_file = arg.substr(7);
    } else if (arg.starts_with("starts:")) {
      Append(arg.substr(7), "start\n");
    } else if (arg == "close-on-batch") {
      close_on_batch = true;
    } else if (arg == "hang") {
      hang = true;
    } else if (arg == "ignore-stop") {
      ignore_stop = true;
    }
  }
  if (command_file.empty()) return 2;

  std::size_t offset = 0;
  std::string pending;
  std::vector<std::string> lines;
  for (;;) {
    const std::string content = ReadAll(command_file);
    if (content.size() > offset) {
      pending += content.substr(offset);
      offset = content.size();
    }
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "False" && !lines.empty() && lines.back() == "-stay_open") {
        Append(record_file, "stop\n");
        if (ignore_stop) SleepForever();
        return 0;
      }
      if (line != "-execute") {
        lines.push_back(line);
        continue;
      }
      std::string seen;
      std::string answer = "[";
      for (const std::string& arg : lines) {
        seen += arg + "\n";
        if (arg.starts_with("/")) {
          answer += (answer.size() > 1 ? "," : "") + std::string("{\"SourceFile\":") +
                    JsonQuoted(arg) + "}";
        }
      }
      answer += "]\n{ready}\n";
      Append(record_file, seen + "-execute\n");
      lines.clear();
      if (hang) SleepForever();
      if (!reply_file.empty()) answer = ReadAll(reply_file);
      if (close_on_batch) {
        WriteOut(answer.substr(0, answer.size() / 2));
        return 0;
      }
      WriteOut(answer);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
