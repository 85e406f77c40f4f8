/*
 * Parses the command line and writes the usage text, both from the one table kOptions.
 * ParseOptions starts from the default Options and overwrites members as it walks the arguments.
 * The first mistake ends the walk through Fail, whose message is the error line followed by the
 * usage.
 */
#include "config/options.h"

#include <array>
#include <optional>

#include "base/format.h"

namespace brinmoor::config {
namespace {

// A text option (`field`) or a switch (`flag`), never both.
struct OptionDef {
  std::string_view name;
  std::string_view help;
  // Pointers to members let one entry serve two objects: Usage reads the default from kDefaults,
  // ParseOptions writes to the outcome.
  std::string Options::*field = nullptr;
  bool Options::*flag = nullptr;
};

// In name order, as the usage text lists them.
Options kDefaults;
// A new option needs an entry here, a member in Options and a larger array size.
const std::array<OptionDef, 7> kOptions = {{
    {"agents", "directory to store agent configurations", &Options::agents},
    {"check", "read the settings and the agents folder as a start would, report, and exit (0: fine, 1: not)", nullptr,
     &Options::check},
    {"level", "log level (dbg, inf, wrn, err)", &Options::level},
    {"listen", "http listen address", &Options::listen},
    {"model", "Google AI model (gemini-flash-latest, gemini-3.5-flash-lite)", &Options::model},
    {"msglog", "audit log path", &Options::msglog},
    {"version", "print the version, build mode and build time, and exit", nullptr, &Options::version},
}};

// A switch's value as written after "=": the words strconv.ParseBool takes.
std::optional<bool> ParseSwitch(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

const OptionDef* Find(std::string_view name) {
  for (const OptionDef& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

ParseOutcome Fail(std::string_view program, std::string line) {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::kError;
  out.message = std::move(line) + "\n" + Usage(program);
  return out;
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string text = Sprintf("Usage of %s:\n", program);
  for (const OptionDef& o : kOptions) {
    if (o.flag != nullptr) {
      text += Sprintf("  -%s\n    \t%s\n", o.name, o.help);
    } else {
      text += Sprintf("  -%s string\n    \t%s (default %q)\n", o.name, o.help, kDefaults.*(o.field));
    }
  }
  return text;
}

ParseOutcome ParseOptions(std::string_view program, const std::vector<std::string>& args) {
  ParseOutcome out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, or "-" alone
    std::string_view name(arg);
    name.remove_prefix(1);
    // The length test above guarantees a character here. One or two dashes mean the same, while a
    // third is a syntax error below.
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, Sprintf("bad flag syntax: %s", arg));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=", so "-model=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionDef* option = Find(name);
    if (option == nullptr) {
      // Reached only when the table has no such name, so an option called "help" or "h" would take
      // precedence.
      if (name == "help" || name == "h") {
        out.kind = ParseOutcome::Kind::kHelp;
        out.message = Usage(program);
        return out;
      }
      return Fail(program, Sprintf("flag provided but not defined: -%s", name));
    }
    if (option->flag != nullptr) {
      // A switch never takes the next argument: "-check false" turns it on, and parsing then stops
      // at "false".
      const std::optional<bool> on = has_value ? ParseSwitch(value) : true;
      if (!on) return Fail(program, Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      out.options.*(option->flag) = *on;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(program, Sprintf("flag needs an argument: -%s", name));
      // The next argument is taken whatever it looks like: "-agents -check" sets the folder to
      // "-check" and leaves the switch off.
      value = args[++i];
    }
    // An empty value, as in "-listen=", replaces the default too.
    out.options.*(option->field) = std::string(value);
  }
  // Arguments after the stopping point are neither read nor reported.
  return out;
}

}  // namespace brinmoor::config
