#include "base/CrashHandler.h"

#include <cpuid.h>
#include <stdarg.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include "base/ResourceFailure.h"

namespace {

const int kFatalSignals[] = {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV};
const int kMaxFrames = 256;

void (*gFatalSignalCleanup)() = nullptr;

// --- async-signal-safe output -------------------------------------------

// Writes all of text to fd, retrying EINTR and short writes.
void writeAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    len -= size_t(n);
  }
}

void writeText(const char* text) { writeAll(STDERR_FILENO, text, strlen(text)); }

// Formats " %-6s %016lx\n" into buf (at least 32 bytes) without stdio.
size_t formatRegisterLine(char* buf, const char* name, unsigned long value) {
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  buf[n++] = ' ';
  size_t width = 0;
  for (; name[width] && width < 16; ++width) buf[n++] = name[width];
  for (; width < 6; ++width) buf[n++] = ' ';
  buf[n++] = ' ';
  for (int shift = 60; shift >= 0; shift -= 4) buf[n++] = kHex[(value >> shift) & 0xf];
  buf[n++] = '\n';
  return n;
}

void writeRegisters(const void* context) {
  writeText("Registers:\n");
#if defined(__x86_64__)
  if (!context) return;
  const mcontext_t& mc = static_cast<const ucontext_t*>(context)->uc_mcontext;
  static const struct {
    const char* name;
    int index;
  } kRegisters[] = {
      {"rax", REG_RAX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rbx", REG_RBX}, {"rsp", REG_RSP},
      {"rbp", REG_RBP}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},
      {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
      {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL},
  };
  char line[64];
  for (const auto& reg : kRegisters) {
    size_t n = formatRegisterLine(line, reg.name, (unsigned long)mc.gregs[reg.index]);
    writeAll(STDERR_FILENO, line, n);
  }
#else
  (void)context;
#endif
}

// Only async-signal-safe calls here: write(2), backtrace (its unwinder was
// loaded at installation), backtrace_symbols_fd (no malloc), sigaction, raise.
void fatalSignalHandler(int sig, siginfo_t* /*info*/, void* context) {
  // The run's files go first: the report below walks a stack that may be
  // damaged, and a second fault there ends the process at once.
  if (gFatalSignalCleanup) gFatalSignalCleanup();
  writeRegisters(context);
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  if (n > 0) {
    writeText("Backtrace:\n");
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }
  // The other threads ran on while the report was written: a file one of
  // them opened meanwhile under a name already swept goes now.
  if (gFatalSignalCleanup) gFatalSignalCleanup();
  // Back to the default action. The signal is re-raised as well: it stays
  // blocked until this handler returns and then ends the process, also when
  // it came from kill() or raise(), where returning alone would let the
  // process run on as if nothing happened.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

// An alternate stack for the main thread, so that a stack overflow there
// still gets its report. Other threads fall back to their own stacks.
void installAltStack() {
  static char* stackMemory = nullptr;
  if (stackMemory) return;
  const size_t size = 64 * 1024;
  stackMemory = static_cast<char*>(malloc(size));
  if (!stackMemory) return;
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = stackMemory;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    free(stackMemory);
    stackMemory = nullptr;
  }
}

// --- terminate handler -----------------------------------------------------

std::string demangle(const char* raw) {
  if (!raw) return "";
  if (*raw == '*') ++raw;
  int status = 0;
  char* pretty = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  if (status != 0 || !pretty) return raw;
  std::string out(pretty);
  free(pretty);
  return out;
}

std::string currentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? demangle(type->name()) : std::string();
}

[[noreturn]] void crashTerminateHandler() {
  // A thread or memory the system refused, wherever it escaped to (a
  // thread's body, a destructor, code with no handler for it): no fault of
  // the program, so the run ends as a refusal does, its files removed first
  // while the other threads run on.
  if (const char* text = currentResourceFailureText()) {
    if (gFatalSignalCleanup) gFatalSignalCleanup();
    writeText(text);
    writeText("\n");
    _exit(1);
  }
  std::string line = describeCurrentException();
  if (!line.empty()) {
    line += '\n';
    fputs(line.c_str(), stderr);
    fflush(stderr);
  }
  abort();
}

// --- system description ----------------------------------------------------

void hostCpuid(unsigned leaf, unsigned subleaf, unsigned regs[4]) {
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

// Appends a formatted piece while room remains; a piece that does not fit
// is cut (snprintf) and later pieces find no room.
struct Appender {
  char* buf;
  size_t size;
  size_t used = 0;

  size_t remaining() const { return used < size ? size - used : 0; }

  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (remaining() <= 1) return;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + used, remaining(), format, ap);
    va_end(ap);
    if (n < 0) return;
    used += size_t(n) < remaining() ? size_t(n) : remaining() - 1;
  }
};

}  // namespace

void installCrashHandlers() {
  // Loads the unwinder now: doing it first inside a signal handler would
  // call malloc.
  void* probe[1];
  backtrace(probe, 0);
  installAltStack();

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = fatalSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);

  std::set_terminate(crashTerminateHandler);
}

void setFatalSignalCleanup(void (*cleanup)()) { gFatalSignalCleanup = cleanup; }

std::string describeCurrentException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "";
  std::string type;
  std::string message;
  try {
    std::rethrow_exception(current);
  } catch (const std::system_error& e) {
    type = demangle(typeid(e).name());
    message = e.what();
    if (message.empty()) message = e.code().category().message(e.code().value());
  } catch (const std::exception& e) {
    type = demangle(typeid(e).name());
    message = e.what();
  } catch (...) {
    type = currentExceptionTypeName();
  }
  return "Uncaught exception \"" + type + "\": " + message;
}

void formatSystemDescription(char* buf, unsigned size, CpuidFunction cpuid) {
  if (size == 0) return;
  buf[0] = '\0';
  Appender out{buf, size};

  struct utsname uts;
  if (uname(&uts) == 0) out.add("os version: %s %s\n", uts.sysname, uts.release);

  unsigned r[4];
  cpuid(0, 0, r);
  const unsigned maxBasic = r[0];
  char vendor[13];
  memcpy(vendor, &r[1], 4);
  memcpy(vendor + 4, &r[3], 4);
  memcpy(vendor + 8, &r[2], 4);
  vendor[12] = '\0';
  out.add("cpu vendor: %s\n", vendor);

  if (maxBasic >= 1) {
    cpuid(1, 0, r);
    out.add(" signature: %08x\n", r[0]);
    out.add("  features: %08x %08x\n", r[3], r[2]);
  }
  if (maxBasic >= 7) {
    cpuid(7, 0, r);
    out.add("  extended: %08x %08x\n", r[1], r[2]);
  }

  cpuid(0x80000000u, 0, r);
  const unsigned maxExtended = r[0];
  if (maxExtended > 0x80000000u) {
    cpuid(0x80000001u, 0, r);
    out.add("  amd bits: %08x %08x\n", r[3], r[2]);
  }
  if (maxExtended >= 0x80000004u && out.remaining() >= 62) {
    char brand[49];
    for (unsigned i = 0; i < 3; ++i) {
      cpuid(0x80000002u + i, 0, r);
      memcpy(brand + 16 * i, r, 16);
    }
    brand[48] = '\0';
    out.add("     brand: %s\n", brand);
  }
}

const char* getSystemDescription() {
  static char description[1024];
  static bool built = false;
  if (!built) {
    formatSystemDescription(description, sizeof description, hostCpuid);
    built = true;
  }
  return description;
}

void warmUpZlib() {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) deflateEnd(&zs);
}
