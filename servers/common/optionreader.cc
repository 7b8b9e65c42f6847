/*
 * Reads "--name value" pairs from argv against a list of registered options, each with a callback
 * that checks and stores its value, and prints errors and status lines in one shared wording. A
 * server registers options with Add, AddListen and AddLog, then calls Parse. It then checks its
 * own required options and calls StartLogging, which applies the --log value that Parse kept.
 * Parse and StartLogging return an exit code only when main should stop.
 */
#include "servers/common/optionreader.h"

#include <cstdio>
#include <cstring>

#include "servers/common/endpointarg.h"

namespace vod::servers {

OptionReader::OptionReader(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

void OptionReader::Add(const std::string& name, Apply apply) {
  // Names are not checked for duplicates; Parse keeps scanning and so uses the last option
  // registered under a name.
  options_.push_back({name, std::move(apply)});
}

void OptionReader::AddListen(SocketAddress* address) {
  Add("--listen", [address](const std::string& value) {
    auto parsed = ParseEndpointArg(value);
    if (parsed)
      *address = *parsed;
    // An unparsable value leaves *address untouched (the default stays) and fails the option.
    return parsed.has_value();
  });
}

void OptionReader::AddLog() {
  // Checked once every option is read, so that a required option missing
  // is reported first.
  Add("--log", [this](const std::string& value) {
    log_ = value;
    return true;
  });
}

std::optional<int> OptionReader::Parse(int argc, char** argv) {
  // Each option takes exactly the next argument as its value, even one beginning with "--". An
  // option repeated on the command line is applied again, so the last value wins.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --help counts only where an option name is expected, and it ends parsing with code 0 before
    // later arguments are checked.
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_.c_str(), stdout);
      return 0;
    }
    if (i + 1 >= argc)
      return Fail("missing value for " + arg);
    const std::string value = argv[++i];
    const Option* option = nullptr;
    for (const Option& o : options_)
      if (o.name == arg)
        option = &o;
    if (option == nullptr)
      return Fail("unknown option " + arg);
    if (!option->apply(value))
      return Fail("bad " + arg + " " + value);
  }
  return std::nullopt;
}

std::optional<int> OptionReader::StartLogging() {
  if (!ConfigureServerLogging(log_))
    return Fail("bad --log " + log_);
  return std::nullopt;
}

int OptionReader::Fail(const std::string& text) const {
  std::fprintf(stderr, "%s: %s\n(try --help)\n", program_.c_str(), text.c_str());
  return 2;
}

int OptionReader::FailStart(const std::string& text) const {
  std::fprintf(stderr, "%s: %s\n", program_.c_str(), text.c_str());
  return 1;
}

void OptionReader::AnnounceListening(const SocketAddress& address) {
  std::printf("listening on %s\n", address.ToString().c_str());
  // Flushed at once, because stdout piped to a supervisor is block-buffered and the line would
  // otherwise wait.
  std::fflush(stdout);
}

void OptionReader::AnnounceStopped(int signal) {
  std::printf("stopped (%s)\n", signal != 0 ? strsignal(signal) : "stop");
}

} // namespace vod::servers
