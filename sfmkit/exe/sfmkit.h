// The engine's entry point: the command table and its dispatch.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sfmkit {

// A command handler sees its own argument vector: element 0 is the program
// path, the rest are the options after the command name. Returns 0 or 1.
using CommandHandler = std::function<int(int argc, char** argv)>;

// The 52 commands in table order.
std::vector<std::pair<std::string, CommandHandler>> CommandTable();

// Prints "QUENDAR 1.0.0 (Build adbfeff 2026-12-04)" on standard output.
int PrintVersionInfo();

// Prints, after the banner of a help request, how to call a command and the
// command names in table order on standard output.
void PrintCommandNames(const std::vector<std::pair<std::string, CommandHandler>>& table);

// The whole of `main`: logging set-up, help, command lookup and dispatch. An
// exception that escapes a handler is logged and ends the run with status 1.
int RunQuendar(int argc, char** argv);

}  // namespace sfmkit
