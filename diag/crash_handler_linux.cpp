// Linux side of the crash handler: the fatal signals are caught on an
// alternate stack (a stack overflow leaves no room on the thread's own), a
// text dump and the CRASH line are written, and the signal's default action
// then ends the process.
//
// Everything the handler needs is made ready at install time; inside it only
// async-signal-safe calls are made (open, read, write, close, clock_gettime,
// nanosleep, getpid, gettid, sigaction, raise, and backtrace once it has been
// loaded) and only static buffers are used.
#include "diag/crash_handler.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "diag/signal_clock.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Written by InstallCrashHandler before any other thread starts; read by the
// handler only.
char CrashFolder[4096];
LocalOffsets CrashOffsets;
std::FILE* InstalledLogFile = nullptr;
int InstalledLogFd = -1;

// SIGSTKSZ is no longer a constant in newer C libraries; 128 KiB holds the
// handler with room to spare, also in sanitizer builds. The main thread's is
// static; every other thread maps one of the same size (StartThread).
constexpr std::size_t kAlternateStackBytes = 128 * 1024;
alignas(64) char AlternateStack[kAlternateStackBytes];

// Only the first crashing thread gets past this gate and uses the buffers
// below; a second one waits for the first to end the process.
std::atomic<bool> Crashing(false);
char DumpPath[sizeof CrashFolder + 64];
char Line[sizeof DumpPath + 160];
char Scratch[512];
void* Frames[64];

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void WriteText(int fd, const SafeText& text) { WriteAll(fd, text.c_str(), text.size()); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

// A signal that a process sent (SI_USER, SI_QUEUE, SI_TKILL and the other
// codes at or below 0) rather than one that an instruction raised.
bool SentByProcess(const siginfo_t* info) { return info != nullptr && info->si_code <= 0; }

// The address of the instruction that was running, as Windows reports an
// exception's address; the data address of a fault goes into the dump.
const void* InstructionAddress(const siginfo_t* info, const void* context) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  if (uc != nullptr) {
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#endif
  }
  return info != nullptr && !SentByProcess(info) ? info->si_addr : nullptr;
}

// Copies a small system file (the memory map) into the dump.
void CopyFile(const char* path, int to) {
  int from = open(path, O_RDONLY | O_CLOEXEC);
  if (from < 0) return;
  for (;;) {
    ssize_t n = read(from, Scratch, sizeof Scratch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteAll(to, Scratch, static_cast<std::size_t>(n));
  }
  close(from);
}

void WriteDump(int fd, int sig, const siginfo_t* info, const void* context, long thread,
               const LocalTime& when) {
  SafeText text(Scratch);
  text.Text("Tavrisk crash dump\ntime ").LogStamp(when).Char('\n');
  text.Text("signal ").Decimal(static_cast<unsigned>(sig)).Text(" (").Text(SignalName(sig));
  text.Text("), code ").SignedDecimal(info != nullptr ? info->si_code : 0).Char('\n');
  WriteText(fd, text);
  SafeText addresses(Scratch);
  if (SentByProcess(info)) {
    // kill, sigqueue, raise, abort: si_addr shares its place with the
    // sender's process id and holds no address.
    const unsigned long sender = static_cast<unsigned long>(info->si_pid);
    addresses.Text("signal sent by process ").Decimal(sender);
    if (sender == static_cast<unsigned long>(getpid())) addresses.Text(" (this process)");
    addresses.Char('\n');
  } else {
    addresses.Text("fault address 0x")
        .Hex(reinterpret_cast<std::uintptr_t>(info != nullptr ? info->si_addr : nullptr), 16)
        .Char('\n');
  }
  addresses.Text("instruction address 0x")
      .Hex(reinterpret_cast<std::uintptr_t>(InstructionAddress(info, context)), 16)
      .Char('\n');
  addresses.Text("process ").Decimal(static_cast<unsigned long>(getpid()));
  addresses.Text(", thread ").Decimal(static_cast<unsigned long>(thread)).Char('\n');
  addresses.Text("\nbacktrace of the crashing thread:\n");
  WriteText(fd, addresses);
  // Runs through the signal frame into the frames of the crashed code.
  int frames = backtrace(Frames, static_cast<int>(sizeof Frames / sizeof Frames[0]));
  backtrace_symbols_fd(Frames, frames, fd);
  static const char kMaps[] = "\nmemory map:\n";
  WriteAll(fd, kMaps, sizeof kMaps - 1);
  CopyFile("/proc/self/maps", fd);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  if (Crashing.exchange(true)) {
    // Another thread is writing its dump and will end the process; wait for
    // that (bounded), then fall through to the default action.
    for (int i = 0; i < 100; ++i) {
      timespec pause = {0, 100 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  } else {
    long thread = syscall(SYS_gettid);
    LocalTime when = SignalSafeLocalTime(CrashOffsets);
    // Created exclusively: a dump of another crash of the same second (another
    // copy of the program) keeps its name, and this one takes the next.
    int fd = -1;
    for (int n = 1; n <= kCrashDumpNames && fd < 0; ++n) {
      SafeText path(DumpPath);
      AppendCrashDumpPath(path, CrashFolder, when, n);
      fd = open(DumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) {
      WriteDump(fd, sig, info, context, thread, when);
      close(fd);
    }
    // The log's lock is not taken: the crashed thread may hold it. LogPrint
    // flushes every line with one write, so this line stays whole beside it.
    std::FILE* log = LogFile;
    if (log != nullptr) {
      // The descriptor was taken at install time; fileno (a plain field read
      // in glibc, but not on the list of safe calls) only for a log opened
      // after that, which the program does not do.
      int logFd = log == InstalledLogFile ? InstalledLogFd : fileno(log);
      SafeText line(Line);
      AppendCrashLine(line, SignalSafeLocalTime(CrashOffsets), static_cast<unsigned long>(sig),
                      InstructionAddress(info, context), static_cast<unsigned long>(thread),
                      DumpPath);
      if (logFd >= 0) WriteText(logFd, line);
    }
  }
  // The handler was reset on entry (SA_RESETHAND); make sure, and raise the
  // signal again. It is blocked while the handler runs, so the default action
  // takes it as soon as the handler returns, also for a signal that was sent
  // rather than caused by the instruction (abort, kill).
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  raise(sig);
}

}  // namespace

ThreadCrashStack EnterCrashHandledThread() {
  ThreadCrashStack result;
  // One page below the stack stays inaccessible, so a handler that overran
  // it would fault rather than write over other memory.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t total = kAlternateStackBytes + page;
  void* memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return result;
  mprotect(memory, page, PROT_NONE);
  stack_t stack;
  std::memset(&stack, 0, sizeof stack);
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = kAlternateStackBytes;
  stack.ss_flags = 0;
  stack_t previous;
  std::memset(&previous, 0, sizeof previous);
  if (sigaltstack(&stack, &previous) != 0) {
    munmap(memory, total);
    return result;
  }
  result.memory = memory;
  result.size = total;
  result.previous = previous.ss_sp;
  result.previousSize = previous.ss_size;
  result.previousFlags = previous.ss_flags;
  return result;
}

void LeaveCrashHandledThread(ThreadCrashStack& stack) {
  if (stack.memory == nullptr) return;
  // Back to what the thread had (a sanitizer's runtime may have given it
  // one and frees that itself), or to none; then the memory can go.
  stack_t previous;
  std::memset(&previous, 0, sizeof previous);
  previous.ss_sp = stack.previous;
  previous.ss_size = stack.previousSize;
  previous.ss_flags = stack.previousFlags & SS_DISABLE;
  if (previous.ss_sp == nullptr) previous.ss_flags = SS_DISABLE;
  sigaltstack(&previous, nullptr);
  munmap(stack.memory, stack.size);
  stack.memory = nullptr;
}

void InstallCrashHandler() {
  SafeText folder(CrashFolder);
  folder.Text(LogFolder.c_str());
  CrashOffsets = PrepareLocalOffsets(time(nullptr));
  InstalledLogFile = LogFile;
  InstalledLogFd = LogFile != nullptr ? fileno(LogFile) : -1;

  // The first backtrace loads the unwinder library (dlopen, malloc): do it
  // here rather than inside the handler.
  void* warmUp[4];
  backtrace(warmUp, 4);

  stack_t stack;
  std::memset(&stack, 0, sizeof stack);
  stack.ss_sp = AlternateStack;
  stack.ss_size = kAlternateStackBytes;
  stack.ss_flags = 0;
  sigaltstack(&stack, nullptr);

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
}
