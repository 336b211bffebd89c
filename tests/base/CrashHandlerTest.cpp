/*
 * Checks what a crashing process prints and how it dies, and the text that describes the system.
 * Each crash happens in a forked child, which installs the handlers itself, while the parent
 * collects its standard error and wait status and judges both. Exception descriptions are checked
 * in the test process, inside a catch block. The system description is built from a fake processor
 * query steered by two globals, so a test must set them before it formats the text.
 */
#include "base/CrashHandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace {

struct ChildResult {
  int status = 0;  // raw waitpid status
  std::string err;
};

// Runs fn in a forked child with standard error captured and core dumps off.
ChildResult runInChild(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    // The child must never return into the test runner.
    try {
      fn();
    } catch (...) {
      // An exception that leaves fn on the child's main thread ends as exit code 99, which
      // killedBy tells apart from a death by signal.
      _exit(99);
    }
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // runner.
    _exit(0);
  }
  // The parent must drop its copy of the write end, or read would never report end of file. The
  // pipe is drained before waitpid because a child that fills it blocks until someone reads.
  close(fds[1]);
  ChildResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.err.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// The signal number has a meaning only when a signal ended the child, so WIFSIGNALED is tested
// first.
bool killedBy(const ChildResult& r, int sig) { return WIFSIGNALED(r.status) && WTERMSIG(r.status) == sig; }

// An empty what() leaves the error code as the source of text: the expected line ends with the
// message for ENOENT.
struct QuietError : std::system_error {
  QuietError() : std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)) {}
  const char* what() const noexcept override { return ""; }
};

namespace custom {
struct Oops {};
}  // namespace custom

TEST(CrashHandler, DescribesTheExceptionBeingHandled) {
  EXPECT_EQ(describeCurrentException(), "");
  struct Case {
    std::function<void()> thrower;
    std::string expected;
  } cases[] = {
      {[] { throw std::runtime_error("bad input"); }, "Uncaught exception \"std::runtime_error\": bad input"},
      {[] { throw std::out_of_range("idx"); }, "Uncaught exception \"std::out_of_range\": idx"},
      {[] { throw 42; }, "Uncaught exception \"int\": "},
      {[] { throw custom::Oops(); }, "Uncaught exception \"(anonymous namespace)::custom::Oops\": "},
      {[] { throw QuietError(); },
       "Uncaught exception \"(anonymous namespace)::QuietError\": " +
           std::generic_category().message(ENOENT)},
      {[] { throw std::system_error(EACCES, std::generic_category(), "open x"); },
       "Uncaught exception \"std::system_error\": open x: " + std::generic_category().message(EACCES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    try {
      c.thrower();
    } catch (...) {
      // The call has to stand inside the handler, where there is a current exception; outside one
      // the result is empty, as checked at the top.
      EXPECT_EQ(describeCurrentException(), c.expected);
    }
  }
}

TEST(CrashHandler, UncaughtExceptionInThreadPrintsLineThenAborts) {
  ChildResult r = runInChild([] {
    installCrashHandlers();
    // Thrown on a second thread, the exception meets no handler and ends in std::terminate. On the
    // child's main thread runInChild would catch it.
    std::thread([] { throw std::runtime_error("bad input"); }).join();
  });
  EXPECT_TRUE(killedBy(r, SIGABRT)) << r.status;
  // rfind with position 0 tests for a prefix: the exception line comes first and the register dump
  // follows directly.
  EXPECT_EQ(r.err.rfind("Uncaught exception \"std::runtime_error\": bad input\nRegisters:\n", 0), 0u) << r.err;
}

TEST(CrashHandler, UncaughtIntPrintsEmptyMessage) {
  ChildResult r = runInChild([] {
    installCrashHandlers();
    std::thread([] { throw 7; }).join();
  });
  EXPECT_TRUE(killedBy(r, SIGABRT));
  EXPECT_EQ(r.err.rfind("Uncaught exception \"int\": \n", 0), 0u) << r.err;
}

// Eighteen " name  %016lx" lines after "Registers:", then "Backtrace:".
void expectCrashReport(const std::string& err) {
  const std::regex report(
      "Registers:\n"
      " rax    [0-9a-f]{16}\n rcx    [0-9a-f]{16}\n rdx    [0-9a-f]{16}\n rbx    [0-9a-f]{16}\n"
      " rsp    [0-9a-f]{16}\n rbp    [0-9a-f]{16}\n rsi    [0-9a-f]{16}\n rdi    [0-9a-f]{16}\n"
      " r8     [0-9a-f]{16}\n r9     [0-9a-f]{16}\n r10    [0-9a-f]{16}\n r11    [0-9a-f]{16}\n"
      " r12    [0-9a-f]{16}\n r13    [0-9a-f]{16}\n r14    [0-9a-f]{16}\n r15    [0-9a-f]{16}\n"
      " rip    [0-9a-f]{16}\n rflags [0-9a-f]{16}\n"
      "Backtrace:\n(.+\n)+");
  // regex_match must cover the whole text, so stray output before "Registers:" fails, and so does
  // a backtrace without a line.
  EXPECT_TRUE(std::regex_match(err, report)) << err;
}

// The outer volatile keeps the compiler from assuming the pointer is null, the inner one from
// dropping the write through it.
volatile int* volatile g_null = nullptr;

TEST(CrashHandler, SegfaultInThreadPrintsRegistersAndBacktrace) {
  ChildResult r = runInChild([] {
    installCrashHandlers();
    std::thread([] { *g_null = 1; }).join();
  });
  EXPECT_TRUE(killedBy(r, SIGSEGV)) << r.status;
  expectCrashReport(r.err);
}

TEST(CrashHandler, SignalSentByRaiseStillEndsTheProcess) {
  // Returning from the handler alone would let the process go on after a
  // raise()d or kill()ed signal; it must die by the signal as well.
  ChildResult r = runInChild([] {
    installCrashHandlers();
    raise(SIGSEGV);
    fprintf(stderr, "still alive\n");
  });
  EXPECT_TRUE(killedBy(r, SIGSEGV)) << r.status;
  EXPECT_EQ(r.err.find("still alive"), std::string::npos);
  expectCrashReport(r.err);
}

TEST(CrashHandler, StackOverflowOnMainThreadIsReported) {
  ChildResult r = runInChild([] {
    // With a limit of 1 MiB and at least 4 KiB a frame, about 256 calls use up the stack.
    struct rlimit small = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_STACK, &small);
    installCrashHandlers();
    std::function<int(int)> recurse = [&](int n) {
      volatile char pad[4096];
      pad[0] = char(n);
      // Adding pad[0] after the call keeps the frame in use, so the recursion cannot become a
      // loop.
      return recurse(n + 1) + pad[0];
    };
    recurse(0);
  });
  EXPECT_TRUE(killedBy(r, SIGSEGV)) << r.status;
  // With the stack used up, the report can appear only if the handler runs on another one.
  EXPECT_EQ(r.err.rfind("Registers:\n", 0), 0u) << r.err.substr(0, 200);
}

// --- system description -----------------------------------------------------

unsigned g_maxBasic;
unsigned g_maxExtended;

void fakeCpuid(unsigned leaf, unsigned, unsigned regs[4]) {
  // Leaves without a case answer zeros, so the brand text ends after its first 16 bytes.
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  switch (leaf) {
    case 0:
      regs[0] = g_maxBasic;
      memcpy(&regs[1], "Genu", 4);  // ebx, edx, ecx spell the vendor
      memcpy(&regs[3], "ineI", 4);
      memcpy(&regs[2], "ntel", 4);
      break;
    case 1:
      regs[0] = 0x000906ea;
      regs[2] = 0x7ffafbbf;
      regs[3] = 0xbfebfbff;
      break;
    case 7:
      regs[1] = 0x029c6fbf;
      regs[2] = 0x40000000;
      break;
    case 0x80000000u:
      regs[0] = g_maxExtended;
      break;
    case 0x80000001u:
      regs[2] = 0x121;
      regs[3] = 0x2c100800;
      break;
    case 0x80000002u:
      memcpy(regs, "Test CPU @ 1GHz\0", 16);
      break;
  }
}

// A highest basic leaf of 6 drops the "extended" line, which needs leaf 7, and 0 leaves just the
// vendor. A highest extended leaf of 0x80000001 keeps the "amd bits" but drops the brand.
TEST(SystemDescription, PiecesFollowTheLeavesTheProcessorHas) {
  struct Case {
    unsigned maxBasic, maxExtended;
    const char* cpuPart;
  } cases[] = {
      {0xd, 0x80000008u,
       "cpu vendor: GenuineIntel\n signature: 000906ea\n  features: bfebfbff 7ffafbbf\n"
       "  extended: 029c6fbf 40000000\n  amd bits: 2c100800 00000121\n     brand: Test CPU @ 1GHz\n"},
      {6, 0x80000001u,
       "cpu vendor: GenuineIntel\n signature: 000906ea\n  features: bfebfbff 7ffafbbf\n"
       "  amd bits: 2c100800 00000121\n"},
      {0, 0x80000000u, "cpu vendor: GenuineIntel\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxBasic);
    g_maxBasic = c.maxBasic;
    g_maxExtended = c.maxExtended;
    char buf[1024];
    formatSystemDescription(buf, sizeof buf, fakeCpuid);
    const std::string text = buf;
    EXPECT_EQ(text.rfind("os version: ", 0), 0u) << text;
    // The text before this point depends on the machine, so the exact comparison starts here.
    const size_t cpu = text.find("cpu vendor: ");
    ASSERT_NE(cpu, std::string::npos);
    EXPECT_EQ(text.substr(cpu), c.cpuPart);
  }
}

TEST(SystemDescription, SmallBufferIsCutAndBrandNeedsRoom) {
  g_maxBasic = 0xd;
  g_maxExtended = 0x80000008u;
  char buf[40];
  formatSystemDescription(buf, sizeof buf, fakeCpuid);
  // 40 bytes hold 39 characters and the terminating zero.
  EXPECT_EQ(strlen(buf), 39u);
  EXPECT_EQ(std::string(buf).find("brand"), std::string::npos);
}

TEST(SystemDescription, BuiltOnceAndStable) {
  const char* first = getSystemDescription();
  const std::string copy = first;
  // Compares pointers: the second call must return the same buffer, and the next line checks that
  // its text is unchanged.
  EXPECT_EQ(getSystemDescription(), first);
  EXPECT_EQ(copy, getSystemDescription());
  EXPECT_NE(copy.find("cpu vendor: "), std::string::npos);
  warmUpZlib();
}

}  // namespace
