/*
 * Runs a private nginx for one test and speaks plain HTTP/1.0 to loopback ports. Start calls
 * StartOnce up to kStartAttempts times. Each attempt makes a fresh temporary prefix folder, writes
 * the configuration built by Config into it, spawns nginx with its standard output and error in
 * stderr.log, and polls until the port accepts a connection or the child exits. Stop kills and
 * reaps the child, deletes the prefix folder and clears the port; it runs before each new start,
 * after a failed attempt and in the destructor. Get and LoopbackGet open one connection per
 * request, read the answer and split off its head with ParseHead.
 */
#include "tests/support/media/nginxserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/freeport.h"
#include "tests/support/media/subprocess.h"
#include "tests/support/waituntil.h"

extern char** environ;

namespace vod::test {
namespace {

// Used when no nginx is found through PATH.
constexpr const char* kSystemNginx = "/usr/sbin/nginx";
// Each attempt gets a new folder and a new port, so an attempt lost to a port race does not doom
// the next one.
constexpr int kStartAttempts = 3;

// A program found in PATH is passed by name, and posix_spawnp searches PATH for it again;
// otherwise the fixed system path is used.
std::string NginxBinary() {
  return ProgramExists("nginx") ? "nginx" : kSystemNginx;
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Foreground with no master process, so the spawned pid is the server itself and signals sent to
// it reach it directly. Every path nginx writes (pid, logs, temp folders) lies under prefix, so
// parallel servers never collide and Stop's folder removal takes them all. `extra` is pasted as it
// is inside the server block, after the mp4 and flv locations.
std::string Config(const std::string& prefix, const std::string& root, uint16_t port,
                   const std::string& extra) {
  std::ostringstream c;
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "pid " << prefix << "/nginx.pid;\n"
    << "error_log " << prefix
    << "/error.log info;\n"
    // nginx's own default: a cold seek alone may have 64 fetches and its
    // spare connections open to it.
    << "events { worker_connections 512; }\n"
    << "http {\n"
    << "  access_log off;\n"
    << "  client_body_temp_path " << prefix << "/body;\n"
    << "  proxy_temp_path " << prefix << "/proxy;\n"
    << "  fastcgi_temp_path " << prefix << "/fastcgi;\n"
    << "  uwsgi_temp_path " << prefix << "/uwsgi;\n"
    << "  scgi_temp_path " << prefix << "/scgi;\n"
    << "  types { video/mp4 mp4; video/quicktime mov; video/x-flv flv; }\n"
    << "  default_type application/octet-stream;\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << ";\n"
    << "    root " << root << ";\n"
    << "    location ~ \\.(mp4|mov)$ { mp4; mp4_max_buffer_size 64m; }\n"
    << "    location ~ \\.flv$ { flv; }\n"
    << extra << "\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

// Takes the head without its blank line. The status is the number after the first space of the
// status line, so "HTTP/1.1 206 Partial Content" gives 206. Each "Name: value" line is stored with
// a lower-cased name and the value's leading spaces dropped; a repeated header keeps only its last
// value, and lines without a colon are skipped. Returns false when the first line is not an HTTP
// status line.
bool ParseHead(const std::string& head, NginxServer::Response* response) {
  std::istringstream lines(head);
  std::string line;
  if (!std::getline(lines, line) || line.rfind("HTTP/", 0) != 0)
    return false;
  const size_t sp = line.find(' ');
  if (sp == std::string::npos)
    return false;
  response->status = std::atoi(line.c_str() + sp + 1);
  while (std::getline(lines, line)) {
    // Lines are split on '\n', so CRLF endings leave a '\r' to drop; on the status line, atoi
    // stops before it anyway.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ')
      ++v;
    response->headers[name] = line.substr(v);
  }
  return true;
}

} // namespace

NginxServer::NginxServer() = default;

NginxServer::~NginxServer() {
  Stop();
}

// Runs `nginx -V` once per process and caches the answer. Both streams are searched together, so
// the module names are found whichever stream carries the build options.
bool NginxServer::Available() {
  static const bool available = [] {
    const SubprocessResult r = RunSubprocess({NginxBinary(), "-V"});
    const std::string text = r.out + r.err;
    return r.started && text.find("http_mp4_module") != std::string::npos &&
           text.find("http_flv_module") != std::string::npos;
  }();
  return available;
}

std::string NginxServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Stop comes first so that a restart never leaves the previous process or folder behind. Each
// failed StartOnce cleans up after itself and overwrites *error, so the reason returned is the one
// from the last attempt.
bool NginxServer::Start(const std::string& root, std::string* error,
                        const std::string& extra_server_config) {
  Stop();
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (StartOnce(root, extra_server_config, error))
      return true;
  }
  return false;
}

bool NginxServer::StartOnce(const std::string& root, const std::string& extra, std::string* error) {
  // TMPDIR when it is set and not empty, else /tmp; mkdtemp replaces the XXXXXX in place inside
  // tmpl.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nginx.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  prefix_ = tmpl;
  port_ = FreePort(SOCK_STREAM); // Start retries when someone takes it first
  const std::string conf = prefix_ + "/nginx.conf";
  // The root is made absolute because nginx resolves a relative root against its prefix, not
  // against the test's working directory.
  std::ofstream(conf) << Config(prefix_, std::filesystem::absolute(root).string(), port_, extra);

  const std::string binary = NginxBinary();
  const std::string log = prefix_ + "/stderr.log";
  // -p makes the prefix folder nginx's own. -e sends early errors to the same error.log that
  // error_log names, so ErrorLog also shows failures that happen before the configuration is
  // loaded.
  std::vector<std::string> argv = {binary, "-p", prefix_, "-c", conf, "-e", prefix_ + "/error.log"};
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, standard output goes to stderr.log (truncated), and standard
  // error is duplicated onto it, so both end up in one file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawnp(&pid_, binary.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    *error = "nginx could not be started";
    return false;
  }
  // The wait ends on one of two events. Either the child exited, for example over a bad
  // configuration or a port someone else bound, and is now reaped and recorded in `exited` as a
  // failure. Or a loopback connect succeeded.
  bool exited = false;
  const bool up = WaitUntil([&] {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited = true;
      return true;
    }
    const int fd = ConnectLoopback(port_);
    if (fd < 0)
      return false;
    close(fd);
    return true;
  });
  if (up && !exited)
    return true;
  *error = "nginx did not come up: " + ErrorLog();
  // A child already reaped by waitpid must not be signalled or waited on again, so Stop then only
  // removes the folder.
  if (exited)
    pid_ = -1;
  Stop();
  return false;
}

// SIGTERM first, then SIGKILL and a blocking reap if the child has not gone within WaitUntil's
// default wait. The prefix folder is removed with errors ignored. Calling Stop again does nothing
// more, because pid_ and prefix_ are reset.
void NginxServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (!prefix_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
    prefix_.clear();
  }
  port_ = 0;
}

// Concatenates error.log and stderr.log from the prefix folder; a missing file adds nothing. This
// only works while the folder exists, which is why StartOnce reads the log before it calls Stop.
std::string NginxServer::ErrorLog() const {
  std::ifstream in(prefix_ + "/error.log");
  std::stringstream s;
  s << in.rdbuf();
  std::ifstream err(prefix_ + "/stderr.log");
  s << err.rdbuf();
  return s.str();
}

bool NginxServer::Get(const std::string& path_and_query, Response* response,
                      size_t max_body) const {
  return LoopbackGet(port_, path_and_query, response, max_body);
}

// Resets *response and sends one GET with "Connection: close". It reads until the peer closes, a
// receive error or timeout, or max_body body bytes have arrived. first_byte runs from just before
// connect to the first recv that returned data. Returns false when it cannot connect, the send is
// short, or no complete head arrived. Example: max_body 100, the head's "\r\n\r\n" at offset 200
// and 400 bytes read, so the loop stops and the body is bytes 204 to 303.
bool LoopbackGet(uint16_t port, const std::string& path_and_query, NginxServer::Response* response,
                 size_t max_body, std::chrono::seconds timeout) {
  *response = NginxServer::Response{};
  const auto begin = std::chrono::steady_clock::now();
  const int fd = ConnectLoopback(port);
  if (fd < 0)
    return false;
  // With SO_RCVTIMEO set, a stalled recv returns -1 after `timeout`; the loop then ends and keeps
  // what it has.
  timeval wait{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  const std::string request = "GET " + path_and_query +
                              " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to an already closed connection into an error return instead of
  // SIGPIPE.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return false;
  }
  std::string data;
  size_t head_end = std::string::npos;
  char buf[65536];
  for (;;) {
    const ssize_t got = recv(fd, buf, sizeof(buf), 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    if (data.empty())
      response->first_byte = std::chrono::steady_clock::now() - begin;
    data.append(buf, static_cast<size_t>(got));
    // The whole buffer is searched again on each read until the end of the head is found, so a
    // "\r\n\r\n" that spans two reads is still found.
    if (head_end == std::string::npos)
      head_end = data.find("\r\n\r\n");
    // This is the count of body bytes so far. It cannot underflow, because head_end + 4 never
    // exceeds data.size() once the separator has been found.
    if (head_end != std::string::npos && data.size() - head_end - 4 >= max_body)
      break;
  }
  close(fd);
  if (head_end == std::string::npos || !ParseHead(data.substr(0, head_end), response))
    return false;
  response->body = data.substr(head_end + 4, std::min(max_body, data.size() - head_end - 4));
  return true;
}

} // namespace vod::test
