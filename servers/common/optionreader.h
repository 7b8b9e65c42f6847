// The command line of the outside servers: "--name value" pairs, --help, and
// the options every server has (--listen, --log), with one wording for the
// errors ("<program>: bad --listen x" then "(try --help)", exit code 2) and
// for the lines a supervisor waits for ("listening on ...", "stopped (...)").
//
// One thread (main). Not copyable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/socketaddress.h"

namespace vod::servers {

class OptionReader {
public:
  // Takes the value of an option; false when it is not acceptable.
  using Apply = std::function<bool(const std::string& value)>;

  // `program` prefixes every message; `usage` is printed by --help.
  OptionReader(std::string program, std::string usage);
  OptionReader(const OptionReader&) = delete;
  OptionReader& operator=(const OptionReader&) = delete;

  // Registers "--name VALUE"; `apply` refusing it fails with "bad --name VALUE".
  void Add(const std::string& name, Apply apply);
  // --listen ADDR:PORT into *address (keeps the default given there).
  void AddListen(SocketAddress* address);
  // --log LEVEL, checked and applied by StartLogging (default "info").
  void AddLog();

  // Reads argv. None to go on; else the exit code to return from main
  // (0 after --help, 2 after an error, which has been printed).
  std::optional<int> Parse(int argc, char** argv);
  // Applies --log. None to go on, else the exit code (2, printed).
  std::optional<int> StartLogging();

  // Prints "<program>: text" and the --help hint on stderr; returns 2.
  int Fail(const std::string& text) const;
  // Prints "<program>: text" on stderr; returns 1 (a start-up failure).
  int FailStart(const std::string& text) const;
  // Prints "listening on ADDR:PORT" on stdout at once (a supervisor waits
  // for it).
  static void AnnounceListening(const SocketAddress& address);
  // Prints "stopped (<signal name>)", or "stopped (stop)" for 0.
  static void AnnounceStopped(int signal);

private:
  struct Option {
    std::string name;
    Apply apply;
  };

  std::string program_;
  std::string usage_;
  std::vector<Option> options_;
  std::string log_ = "info";
};

} // namespace vod::servers
