// The command line: five text options, parsed as the operators' existing
// unit files and scripts write them ("-name value", "--name=value", last one
// wins, parsing stops at the first non-option, "-" or "--"), and two
// switches ("-check", "-version"; "-check=false" turns one off). Start-up
// thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brinmoor::config {

struct Options {
  std::string listen = ":7120";
  std::string agents = "agents";
  std::string level = "dbg";
  std::string msglog = "logs";
  // Google's alias that follows its current Flash model, so that the default
  // outlives any one model's retirement.
  std::string model = "gemini-flash-latest";
  // Read the settings and the agents folder as a start does, report, and
  // exit without listening.
  bool check = false;
  bool version = false;  // print the build's version, mode and time, and exit
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  Options options;
  // For kHelp and kError: everything to print on standard error (the error
  // line, if any, then the usage text).
  std::string message;
  int ExitCode() const { return kind == Kind::kHelp ? 0 : 2; }
};

// `args` are the arguments after the program name; `program` names the
// program in the usage text.
ParseOutcome ParseOptions(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and the options in name order with help and default.
std::string Usage(std::string_view program);

}  // namespace brinmoor::config
