/*
 * Creates a listening AF_UNIX seqpacket socket under the class-name address and hands it to a
 * WindowServer thread. That thread answers child queries directly from texts_ and posts every
 * other request to the owner's WindowLoop. Dispatch then runs on the loop thread, looks up the
 * target's procedure, calls it and replies with the result. The alive_ token lets queued tasks and
 * a running Dispatch detect that the window was destroyed in the meantime.
 */
#include "common/window/window.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/window/windowserver.h"

namespace vod {
namespace {

constexpr int kListenBacklog = 16;

void SetError(int* error, int value) {
  if (error != nullptr)
    *error = value;
}

} // namespace

std::unique_ptr<Window> Window::Create(WindowLoop* loop, const std::string& class_name,
                                       const std::string& text, WindowProcedure* proc, int* error) {
  sockaddr_un addr{};
  socklen_t len = 0;
  // Both checks fail with EINVAL before any socket exists.
  if (text.size() > kMaxWindowTextBytes || !MakeWindowAddress(class_name, &addr, &len)) {
    SetError(error, EINVAL);
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetError(error, errno);
    return nullptr;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    SetError(error, errno);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<Window> window(new Window(loop, class_name, text, proc));
  Window* self = window.get();
  // Each posted task captures this weak copy; once the destructor resets alive_, any task still
  // run skips Dispatch instead of touching the freed window.
  std::weak_ptr<int> alive = window->alive_;
  window->server_ = std::make_unique<WindowServer>(
      fd,
      [self] {
        // This runs on the server thread, so it reads texts_ under mutex_ and leaves out id 0, the
        // window itself.
        std::vector<ChildWindowText> kids;
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (const auto& [id, t] : self->texts_) {
          if (id != 0)
            kids.push_back({id, t});
        }
        return kids;
      },
      [self, alive](uint64_t conn, WindowRequest request) {
        // Server thread: the window outlives it (the destructor joins it first).
        self->loop_->PostTask(self, [self, alive, conn, request = std::move(request)] {
          if (!alive.expired())
            self->Dispatch(conn, request);
        });
      });
  if (!window->server_->Start()) {
    SetError(error, errno);
    return nullptr;
  }
  SetError(error, 0);
  return window;
}

Window::Window(WindowLoop* loop, std::string class_name, std::string text, WindowProcedure* proc)
    : loop_(loop), class_name_(std::move(class_name)) {
  procs_[0] = proc;
  texts_[0] = std::move(text);
}

Window::~Window() {
  // The order matters: stopping the server ends new postings, ClearTasks then drops the queued
  // ones, and expiring alive_ last signals a Dispatch that is still on the stack.
  server_.reset(); // joins the socket thread: nothing is posted after this
  loop_->ClearTasks(this);
  alive_.reset();
}

bool Window::AddChild(uint32_t id, const std::string& text, WindowProcedure* proc) {
  // procs_ holds the window itself besides its children.
  if (id == 0 || text.size() > kMaxWindowTextBytes || procs_.count(id) != 0 ||
      procs_.size() - 1 >= kMaxChildWindows)
    return false;
  procs_[id] = proc;
  std::lock_guard<std::mutex> lock(mutex_);
  texts_[id] = text;
  return true;
}

void Window::RemoveChild(uint32_t id) {
  if (id == 0)
    return;
  procs_.erase(id);
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.erase(id);
}

bool Window::SetText(uint32_t id, const std::string& text) {
  // The check uses procs_, which always holds id 0 (AddChild and RemoveChild refuse 0), so the
  // window's own text can be set too.
  if (text.size() > kMaxWindowTextBytes || procs_.count(id) == 0)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  texts_[id] = text;
  return true;
}

std::string Window::GetText(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = texts_.find(id);
  return it == texts_.end() ? std::string() : it->second;
}

void Window::Dispatch(uint64_t conn, const WindowRequest& request) {
  auto it = procs_.find(request.target);
  if (it == procs_.end()) {
    server_->Reply(conn, WindowReplyStatus::kNoSuchWindow, 0);
    return;
  }
  WindowMessage m;
  if (request.kind == WindowRequestKind::kCopyData) {
    m.message = kWmCopyData;
    m.copy_tag = request.copy_tag;
    m.copy_data = request.copy_data;
  } else {
    m.message = request.message;
    m.wparam = request.wparam;
    m.lparam = request.lparam;
  }
  int64_t result = 0;
  // Taken before the handler runs, because the handler may destroy the window and alive_ with it.
  std::weak_ptr<int> alive = alive_;
  // A null procedure leaves the result at 0.
  if (it->second != nullptr)
    result = it->second->OnWindowMessage(m);
  if (alive.expired())
    return; // the handler destroyed this window; its socket is gone
  server_->Reply(conn, WindowReplyStatus::kOk, result);
}

} // namespace vod
