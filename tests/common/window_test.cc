/*
 * Tests Window, its children and the client functions that find windows and send them numbered
 * messages or copy data over a Unix seqpacket socket. The fixture runs the WindowLoop on its own
 * thread while the test thread acts as the other process. RecordingProc stores each message
 * together with the thread that handled it, so tests can check that procedures only ever run on
 * the loop thread. The tests cover ownership of a class name, limits on children, texts and
 * payloads, queuing while the loop is stopped, handlers that destroy their own window, and refusal
 * of another user.
 */
#include "common/window/window.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/window/windowclient.h"
#include "tests/support/waituntil.h"

namespace vod {
namespace {

// One message as a procedure saw it. The payload is copied into owned bytes so the record outlives
// the message.
struct Call {
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
  uint64_t tag;
  std::vector<uint8_t> data;
  std::thread::id thread;
};

// The mutex is needed because OnWindowMessage runs on the loop thread while the test thread reads
// calls(). result_ is atomic because the test thread sets it while the loop may be running.
class RecordingProc : public WindowProcedure {
public:
  int64_t OnWindowMessage(const WindowMessage& m) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({m.message, m.wparam, m.lparam, m.copy_tag,
                      std::vector<uint8_t>(m.copy_data.begin(), m.copy_data.end()),
                      std::this_thread::get_id()});
    return result_;
  }
  // Returns a copy taken under the lock, so the caller can inspect it without holding the lock.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void set_result(int64_t r) { result_ = r; }

private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::atomic<int64_t> result_{0};
};

// A window on a loop that runs on its own thread, as in a program that owns
// windows; the test thread plays the other process.
class WindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    static int counter = 0;
    // The class name is unique per process and per test, so earlier tests in this binary and
    // parallel runs never hold the same name.
    class_ = "wintest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  }
  void TearDown() override {
    // The loop stops before the window is destroyed, so no dispatch on the loop thread can overlap
    // the destruction.
    StopLoop();
    window_.reset();
  }
  void CreateWindowWithChild(const std::string& child_text) {
    window_ = Window::Create(&loop_, class_, "frame", &frame_proc_);
    ASSERT_TRUE(window_);
    ASSERT_TRUE(window_->AddChild(kChild, child_text, &child_proc_));
  }
  void StartLoop() {
    loop_thread_ = std::thread([this] { loop_.Run(); });
    // Kept so handlers' thread ids can be compared with the loop thread's id.
    loop_thread_id_ = loop_thread_.get_id();
  }
  void StopLoop() {
    // Tests that never start the loop also reach TearDown, hence the joinable check.
    if (loop_thread_.joinable()) {
      loop_.Quit();
      loop_thread_.join();
    }
  }
  // Runs `fn` on the loop thread and waits for it.
  void OnLoop(const std::function<void()>& fn) {
    std::promise<void> done;
    // The promise lives on this frame, and the wait below keeps it alive until the task has run.
    // Because tasks run in order, an empty fn also acts as a barrier: everything posted earlier
    // has finished when this returns.
    loop_.PostTask(nullptr, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  static constexpr uint32_t kChild = 0xE900;
  WindowLoop loop_;
  RecordingProc frame_proc_;
  RecordingProc child_proc_;
  std::unique_ptr<Window> window_;
  std::thread loop_thread_;
  std::thread::id loop_thread_id_;
  std::string class_;
};

TEST_F(WindowTest, NameIsHeldForTheWindowsLifetime) {
  // The name is free before Create, held while the window lives and released by its destruction.
  EXPECT_FALSE(FindWindow(class_));
  CreateWindowWithChild("");
  EXPECT_TRUE(FindWindow(class_));

  int error = 0;
  // A second window under a held name is refused with EADDRINUSE.
  EXPECT_FALSE(Window::Create(&loop_, class_, "second", nullptr, &error));
  EXPECT_EQ(error, EADDRINUSE);

  window_.reset();
  EXPECT_FALSE(FindWindow(class_));
  // The returned window is a temporary that is destroyed at once. The check is only that the name
  // could be taken again.
  EXPECT_TRUE(Window::Create(&loop_, class_, "again", nullptr, &error));
}

TEST_F(WindowTest, ChildTextIsFoundOnceSetEvenWhileTheOwnerIsBusy) {
  CreateWindowWithChild("");
  StartLoop();
  auto frame = FindWindow(class_);
  ASSERT_TRUE(frame);
  // Before the text is set, no child matches it.
  EXPECT_FALSE(FindWindowEx(*frame, "rezuvaze"));

  // The owner's loop is stuck (as during a long start-up); texts still answer.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The loop thread now blocks in this task, so anything that needs the loop would stall until the
  // release.
  loop_.PostTask(nullptr, [released] { released.wait(); });
  // The text is set from the test thread while the loop is stuck, and the lookup still finds it.
  // Lookups therefore do not wait for the owner's loop.
  window_->SetText(kChild, "rezuvaze");
  auto child = FindWindowEx(*frame, "rezuvaze");
  // The release comes before any ASSERT, so a failure cannot leave the loop thread blocked and
  // make StopLoop hang.
  release.set_value();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->id, kChild);
  EXPECT_EQ(child->class_name, class_);
  // The match is on the whole text; a prefix does not match.
  EXPECT_FALSE(FindWindowEx(*frame, "rezuvaz"));
  EXPECT_FALSE(FindWindowEx(*child, "rezuvaze")); // only one level of children
}

TEST_F(WindowTest, ChildAndTextLimits) {
  window_ = Window::Create(&loop_, class_, "frame", nullptr);
  ASSERT_TRUE(window_);
  // Fills every child slot, each with a text at the largest allowed size.
  for (uint32_t id = 1; id <= kMaxChildWindows; ++id)
    ASSERT_TRUE(window_->AddChild(id, std::string(kMaxWindowTextBytes, 't'), nullptr)) << id;
  EXPECT_FALSE(window_->AddChild(100, "one too many", nullptr));
  // Id 0 names the window itself, as in the {class_, 0} handles below, so no child may take it.
  EXPECT_FALSE(window_->AddChild(0, "the window's own id", nullptr));
  EXPECT_FALSE(window_->AddChild(1, "taken", nullptr));
  EXPECT_FALSE(window_->SetText(1, std::string(kMaxWindowTextBytes + 1, 't')));
  EXPECT_FALSE(window_->SetText(100, "no such child"));
  EXPECT_TRUE(window_->SetText(kMaxChildWindows, "rezuvaze"));
  // A full window still answers its queries.
  auto child = FindWindowEx({class_, 0}, "rezuvaze");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->id, kMaxChildWindows);
  // A class name longer than kMaxClassNameBytes is refused.
  EXPECT_FALSE(Window::Create(&loop_, class_ + std::string(kMaxClassNameBytes, 'x'), "", nullptr));
}

TEST_F(WindowTest, CopyDataReachesTheChildOnTheLoopThread) {
  CreateWindowWithChild("view");
  child_proc_.set_result(17);
  StartLoop();
  const WindowHandle child{class_, kChild};
  // The sizes cover an empty payload, two small lengths and the limit itself. Byte i holds i * 7,
  // truncated to 8 bits.
  for (size_t n : {size_t{0}, size_t{6}, size_t{7}, kMaxCopyDataBytes}) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
      data[i] = static_cast<uint8_t>(i * 7);
    // 17 is the child procedure's result, passed back to the sender.
    EXPECT_EQ(SendCopyData(child, 99, data), 17) << n;
    ASSERT_FALSE(child_proc_.calls().empty());
    const Call last = child_proc_.calls().back();
    EXPECT_EQ(last.message, kWmCopyData);
    EXPECT_EQ(last.tag, 99u);
    EXPECT_EQ(last.data, data);
    EXPECT_EQ(last.thread, loop_thread_id_);
  }
  // All four payloads went to the child; the frame's procedure was never called.
  EXPECT_EQ(child_proc_.calls().size(), 4u);
  EXPECT_TRUE(frame_proc_.calls().empty());

  // One byte more than the limit never leaves the sender.
  EXPECT_FALSE(SendCopyData(child, 99, std::vector<uint8_t>(kMaxCopyDataBytes + 1)));
  EXPECT_EQ(child_proc_.calls().size(), 4u);
}

TEST_F(WindowTest, OversizedDatagramIsRefusedByTheWindow) {
  CreateWindowWithChild("view");
  StartLoop();
  sockaddr_un addr{};
  socklen_t len = 0;
  ASSERT_TRUE(MakeWindowAddress(class_, &addr, &len));
  // The raw socket bypasses the client, which would refuse the oversized request before sending
  // it.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  std::vector<uint8_t> big(kMaxRequestBytes + 1, 0);
  // The kind byte marks copy data, so the only fault left is the length, one byte past
  // kMaxRequestBytes.
  big[0] = static_cast<uint8_t>(WindowRequestKind::kCopyData);
  ASSERT_EQ(send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
  uint8_t reply[16];
  const ssize_t n = recv(fd, reply, sizeof(reply), 0);
  close(fd);
  // A failed or empty recv gives an empty span, which fails to decode and so fails the ASSERT
  // below.
  auto result = DecodeResultReply(std::span<const uint8_t>(reply, n > 0 ? size_t(n) : 0));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, WindowReplyStatus::kTooLarge);
  // The window answers with kTooLarge without calling any procedure.
  EXPECT_TRUE(child_proc_.calls().empty());
}

TEST_F(WindowTest, NumberedMessageCarriesItsParametersAndResult) {
  CreateWindowWithChild("view");
  child_proc_.set_result(-5);
  frame_proc_.set_result(3);
  StartLoop();
  // The child's negative result and the signed lparam both cross the socket unchanged.
  EXPECT_EQ(SendWindowMessage({class_, kChild}, 0x0482, 6, -1), -5);
  // Child id 0 sends the message to the frame's own procedure.
  EXPECT_EQ(SendWindowMessage({class_, 0}, 0x0010, 0, 0), 3);
  ASSERT_EQ(child_proc_.calls().size(), 1u);
  EXPECT_EQ(child_proc_.calls()[0].message, 0x0482u);
  EXPECT_EQ(child_proc_.calls()[0].wparam, 6u);
  EXPECT_EQ(child_proc_.calls()[0].lparam, -1);
  ASSERT_EQ(frame_proc_.calls().size(), 1u);
  EXPECT_EQ(frame_proc_.calls()[0].message, 0x0010u);

  // A child that does not exist, and a window that does not exist.
  EXPECT_FALSE(SendWindowMessage({class_, 0x1234}, 0x0482, 6, 0));
  EXPECT_FALSE(SendWindowMessage({class_ + "-none", 0}, 0x0482, 6, 0));
}

TEST_F(WindowTest, MessagesWaitForTheOwnersLoop) {
  CreateWindowWithChild("view");
  // No loop runs: the message is queued and the sender gives up.
  EXPECT_FALSE(SendWindowMessage({class_, kChild}, 0x0482, 1, 0, std::chrono::milliseconds(200)));
  EXPECT_TRUE(child_proc_.calls().empty());
  StartLoop();
  // The queued one still runs once the loop does; the next one is answered.
  EXPECT_EQ(SendWindowMessage({class_, kChild}, 0x0482, 2, 0), 0);
  ASSERT_EQ(child_proc_.calls().size(), 2u);
  EXPECT_EQ(child_proc_.calls()[0].wparam, 1u);
  EXPECT_EQ(child_proc_.calls()[1].wparam, 2u);
}

// A handler that destroys its own window: the reply is dropped, nothing is
// touched after the window is gone.
class SelfDestroyingProc : public WindowProcedure {
public:
  explicit SelfDestroyingProc(std::unique_ptr<Window>* window) : window_(window) {}
  int64_t OnWindowMessage(const WindowMessage&) override {
    // Resets the fixture's window from inside that window's own handler.
    window_->reset();
    return 1;
  }

private:
  std::unique_ptr<Window>* window_;
};

TEST_F(WindowTest, HandlerMayDestroyItsWindow) {
  SelfDestroyingProc proc(&window_);
  window_ = Window::Create(&loop_, class_, "frame", &proc);
  ASSERT_TRUE(window_);
  StartLoop();
  // The handler's result is dropped, so the sender gets no answer.
  EXPECT_FALSE(SendWindowMessage({class_, 0}, 0x0010, 0, 0));
  // This barrier makes sure the handler has finished on the loop thread before window_ is read
  // here.
  OnLoop([] {});
  EXPECT_FALSE(window_);
  EXPECT_FALSE(FindWindow(class_));
}

// A handler that answers and has its window destroyed right after (as
// WM_CLOSE does): the answer still reaches the sender.
class CloseAfterReplyProc : public WindowProcedure {
public:
  CloseAfterReplyProc(WindowLoop* loop, std::unique_ptr<Window>* window)
      : loop_(loop), window_(window) {}
  int64_t OnWindowMessage(const WindowMessage&) override {
    // The reset is posted rather than done here, so it runs only after this handler has returned
    // and its reply has gone out.
    loop_->PostTask(nullptr, [this] { window_->reset(); });
    return 5;
  }

private:
  WindowLoop* loop_;
  std::unique_ptr<Window>* window_;
};

TEST_F(WindowTest, AnswerGivenBeforeTheWindowGoesIsDelivered) {
  CloseAfterReplyProc proc(&loop_, &window_);
  StartLoop();
  // Fifty rounds, to catch a reply racing the window's destruction.
  for (int i = 0; i < 50; ++i) {
    // The window is created on the loop thread, the same thread where the posted reset destroys
    // it.
    OnLoop([&] { window_ = Window::Create(&loop_, class_, "frame", &proc); });
    ASSERT_TRUE(test::WaitUntil([&] { return FindWindow(class_).has_value(); }));
    EXPECT_EQ(SendWindowMessage({class_, 0}, 0x0010, 0, 0), 5) << "round " << i;
    // Lets the posted reset run before window_ is checked.
    OnLoop([] {});
    ASSERT_FALSE(window_);
  }
}

// Runs `child` in a forked process as user nobody; its exit status.
int RunAsNobody(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    // All three ids are set so the child cannot regain root, with the group first while that is
    // still permitted. Exit code 100 marks a failed switch.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    _exit(child());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(WindowTest, OnlyTheSameUserTalksToAWindow) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  CreateWindowWithChild("rezuvaze");
  StartLoop();
  sockaddr_un addr{};
  socklen_t len = 0;
  ASSERT_TRUE(MakeWindowAddress(class_, &addr, &len));
  std::vector<uint8_t> query = *EncodeWindowRequest(WindowRequest{});

  // Another user reaching our name: the connection is closed without answer.
  const int status = RunAsNobody([&] {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      return 1;
    if (send(fd, query.data(), query.size(), MSG_NOSIGNAL) < 0)
      return 0; // refused before the send: fine
    uint8_t reply[64];
    return recv(fd, reply, sizeof(reply), 0) > 0 ? 2 : 0;
  });
  EXPECT_EQ(status, 0);

  // Another user squatting our name is not our window.
  window_.reset();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t squatter = fork();
  if (squatter == 0) {
    // The squatter binds the same abstract address as user 65534. The pipe tells the parent once
    // bind and listen have succeeded.
    if (setresuid(65534, 65534, 65534) != 0)
      _exit(1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0)
      _exit(2);
    (void)!write(pipefd[1], "k", 1);
    pause();
    _exit(0);
  }
  char ready = 0;
  ASSERT_EQ(read(pipefd[0], &ready, 1), 1);
  // A listener owned by another user is not reported as a window.
  EXPECT_FALSE(FindWindow(class_));
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);
}

} // namespace
} // namespace vod
