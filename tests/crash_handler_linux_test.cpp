// The Linux crash handler, seen from outside: a copy of this program in a
// folder of its own opens its log there, installs the handler and crashes on
// purpose; the test then reads what it left in its logs folder.
#if defined(__linux__)

#include "diag/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "diag/log.h"
#include "diag/thread_start.h"
#include "support/child_program.h"
#include "support/program_run.h"

namespace {

// The child runs in a zone 5 h 45 min east of UTC (a POSIX zone text, no
// time-zone files needed), so a stamp that ignores the offset shows.
const char kChildZone[] = "XYZ-5:45";
// The same 5 h 45 min in seconds, 20,700, and it must stay in step with the zone text. POSIX zone
// texts count west of UTC as positive, so the minus sign there means east and the offset here is
// added.
const long kChildOffset = 5 * 3600 + 45 * 60;

// ---- The crashes, run in the child. Sanitizers would report these before
// the processor does, so they are kept out of them.

#define NO_SANITIZE __attribute__((noinline, no_sanitize("undefined", "address")))

// The pointer itself is volatile, so the compiler must load it at run time. If it could see the
// null, it might drop the store or turn it into a trap, which would raise a different signal from
// the one expected.
NO_SANITIZE void NullWrite() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

// Both operands are volatile so that the division is neither folded nor removed at compile time;
// the processor has to meet the zero divisor itself.
volatile int One = 1;
volatile int Zero = 0;
NO_SANITIZE void DivideByZero() {
  volatile int x = One / Zero;
  (void)x;
}

// On x86 the trap is an undefined instruction and gives SIGILL. Other processors may raise another
// signal for it, which is why the list of cases includes this one on x86 alone.
NO_SANITIZE void IllegalInstruction() { __builtin_trap(); }

// Reading a mapped page beyond the end of its file is a bus error.
NO_SANITIZE void BusError(const std::string& folder) {
  std::string path = folder + "/bus.bin";
  // If a setup step fails, the function returns without crashing, and the child then reaches the
  // FAIL at the end of its body, so the parent sees a normal exit instead of a signal.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return;
  volatile char* page =
      static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  // Shrinking the file to nothing leaves the mapping in place but with no file page behind it. The
  // read is then a bus error, where an unmapped address would give SIGSEGV.
  if (page == MAP_FAILED || ftruncate(fd, 0) != 0) return;
  char c = page[0];
  (void)c;
}

// Volatile, so the compiler cannot tell whether the recursion ends and has to build real calls.
// The limit of INT_MAX is far beyond what a stack holds.
volatile int RecursionLimit = INT_MAX;
NO_SANITIZE int Recurse(int depth) {
  volatile char pad[4096];
  // Each call writes into its own 4,096-byte array and reads it again after the inner call
  // returns. That keeps the array in the frame and rules out a tail call, so the stack really
  // grows: 8 MiB would be used up in fewer than 2,048 calls.
  pad[depth % sizeof pad] = static_cast<char>(depth);
  if (depth >= RecursionLimit) return pad[0];
  return Recurse(depth + 1) + pad[(depth * 7) % sizeof pad];
}

}  // namespace

// Not a test of its own: the body of the child that the tests below start
// (TAVRISK_CRASH_CASE says what it does).
TEST(CrashChild, DISABLED_Crash) {
  const char* what = std::getenv("TAVRISK_CRASH_CASE");
  ASSERT_NE(what, nullptr);
  const std::string c = what;
  LogOpen();
  InstallCrashHandler();
  // In the cases that log nothing more, this is the last line before the crash, and the signal
  // test expects it directly above the CRASH line.
  LogPrint("child ready: %s", what);
  if (c == "null-write") NullWrite();
  if (c == "abort") std::abort();
  if (c == "divide") DivideByZero();
  if (c == "illegal") IllegalInstruction();
  if (c == "bus") BusError(LogFolder);
  // The recursion runs while the argument is being worked out, so the crash comes before LogPrint
  // is entered and no depth line gets into the log.
  if (c == "stack-overflow") LogPrint("depth %d", Recurse(0));
  if (c == "worker-thread") {
    std::thread worker([] {
      // The kernel's thread id, not the pthread handle: it is the number the test compares with
      // the thread in the CRASH line. It has to be logged before the crash, as nothing after it
      // runs.
      LogPrint("worker thread %ld", static_cast<long>(syscall(SYS_gettid)));
      NullWrite();
    });
    worker.join();
  }
  // An overflowed stack has no room left for a signal handler, and an alternate signal stack
  // belongs to a single thread. An overflow in the main thread therefore says nothing about one in
  // a worker, and this case checks it separately.
  if (c == "worker-stack-overflow") {
    // A thread as the program starts its own.
    std::thread worker = StartThread([] {
      LogPrint("worker thread %ld", static_cast<long>(syscall(SYS_gettid)));
      LogPrint("depth %d", Recurse(0));
    });
    worker.join();
  }
  if (c == "sent-by-another") {
    // Another process sends the fault signal; this one just waits.
    const pid_t me = getpid();
    const pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
      // The delay gives the parent time to log the sender's id before the signal ends it; the test
      // reads that line to know which id to look for in the dump.
      usleep(100 * 1000);
      kill(me, SIGSEGV);
      // Leaves at once, without running exit handlers or flushing output buffers copied from the
      // parent by the fork.
      _exit(0);
    }
    LogPrint("sender %ld", static_cast<long>(sender));
    // Waits up to about 10 seconds in short sleeps. If the signal never comes, the child goes on
    // to the FAIL below and does not hang.
    for (int i = 0; i < 100; ++i) usleep(100 * 1000);
  }
  if (c == "after-close") {
    LogPrint("closing");
    LogClose();
    NullWrite();
  }
  if (c == "dump-taken") {
    // Dumps of another copy's crash in this second and the next few are
    // there already.
    const std::time_t now = std::time(nullptr);
    // Takes the names for this second and the next four, so the crash finds its name in use even
    // if the clock moves on before it. The stamps are in the child's own zone, as the parent
    // expects of dump names.
    for (int k = 0; k < 5; ++k) {
      const std::time_t at = now + k;
      std::tm parts;
      localtime_r(&at, &parts);
      char name[64];
      std::strftime(name, sizeof name, "/crash_%Y%m%d_%H%M%S.dmp", &parts);
      std::FILE* f = std::fopen((LogFolder + name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("older dump", f);
      std::fclose(f);
    }
    NullWrite();
  }
  if (c == "folder-gone") {
    // The logs folder moves away after the handler took its path: the log
    // stays open, the dump cannot be created where the handler tries.
    std::string moved = LogFolder + "_moved";
    // A rename does not disturb a file that is already open, so log lines still reach the file in
    // its new place, while the old path no longer exists.
    ASSERT_EQ(std::rename(LogFolder.c_str(), moved.c_str()), 0);
    NullWrite();
  }
  // Reached only when the chosen crash did not happen or the case is unknown. The child then exits
  // normally, and the parent's check for an end by signal fails.
  FAIL() << "still alive after " << c;
}

namespace {

// Shifts the time first and then splits it as UTC, so the result does not depend on the zone the
// test itself runs in. With an offset of 20,700, midnight UTC becomes 05:45:00.
std::string LocalStampIn(std::time_t utc, long offset, const char* format) {
  std::time_t shifted = utc + offset;
  std::tm parts;
  gmtime_r(&shifted, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

struct CrashRun {
  std::string folder;
  std::string program;
  ChildResult child;
  std::string earliest;  // file stamps of the child's local time before and after the run
  std::string latest;
};

class CrashHandlerTest : public ::testing::Test {
 protected:
  // Runs one crash case in a fresh folder and gives back what the child left. The checks in here
  // are EXPECTs because ASSERT can only be used in a function that returns void; callers check how
  // the child ended.
  CrashRun Run(const std::string& what) {
    CrashRun run;
    run.folder = MakeTestFolder(TAVRISK_TEST_TMP, "crash_" + what);
    run.program = CopySelfInto(run.folder, "crashing_program");
    EXPECT_FALSE(run.program.empty());
    // Taken on both sides of the run, so that any stamp the child writes must lie between the two.
    // The stamps have a fixed width with the largest unit first, so comparing them as text
    // compares them in time.
    std::time_t before = std::time(nullptr);
    run.child = RunChildTest(run.program, "CrashChild.DISABLED_Crash",
                             {{"TAVRISK_CRASH_CASE", what}, {"TZ", kChildZone}});
    std::time_t after = std::time(nullptr);
    run.earliest = LocalStampIn(before, kChildOffset, "%Y%m%d_%H%M%S");
    run.latest = LocalStampIn(after, kChildOffset, "%Y%m%d_%H%M%S");
    EXPECT_TRUE(run.child.started);
    EXPECT_FALSE(run.child.timedOut) << run.child.console;
    // Nothing of the crash goes to the console.
    EXPECT_EQ(run.child.console.find("CRASH"), std::string::npos) << run.child.console;
    return run;
  }
};

// Splits a CRASH line; false when it does not have the line's shape.
struct CrashLine {
  std::string stamp;
  unsigned long code = 0;
  std::string address;
  unsigned long thread = 0;
  std::string dump;
};

// An empty text counts as false, so a missing field is refused just like one with a wrong
// character.
bool AllOf(const std::string& text, const char* set) {
  return !text.empty() && text.find_first_not_of(set) == std::string::npos;
}

// "<stamp>  CRASH: exception 0x<8 hex> at <16 hex>, thread <decimal>, dump <path>"
bool ParseCrashLine(const std::string& line, CrashLine* out) {
  static const std::string kCode = "  CRASH: exception 0x";
  static const std::string kAt = " at ";
  static const std::string kThread = ", thread ";
  static const std::string kDump = ", dump ";
  // The stamp takes 23 characters and the parts up to the thread number have fixed widths, so
  // their places can be added up: the code's label starts at 23, " at " at 52, the address at 56
  // and the thread number at 81.
  const std::size_t code = 23;
  const std::size_t at = code + kCode.size() + 8;
  const std::size_t address = at + kAt.size();
  const std::size_t thread = address + 16 + kThread.size();
  // The length is checked first because compare throws when its start lies beyond the end of the
  // line.
  if (line.size() < thread || line.compare(code, kCode.size(), kCode) != 0 ||
      line.compare(at, kAt.size(), kAt) != 0 ||
      line.compare(address + 16, kThread.size(), kThread) != 0) {
    return false;
  }
  const std::size_t dump = line.find(kDump, thread);
  if (dump == std::string::npos) return false;
  out->stamp = line.substr(0, 23);
  std::string codeText = line.substr(code + kCode.size(), 8);
  out->address = line.substr(address, 16);
  std::string threadText = line.substr(thread, dump - thread);
  out->dump = line.substr(dump + kDump.size());
  if (!AllOf(codeText, "0123456789ABCDEF") || !AllOf(out->address, "0123456789ABCDEF") ||
      !AllOf(threadText, "0123456789") || out->dump.empty()) {
    return false;
  }
  const std::string& s = out->stamp;
  // Checks the stamp against the pattern ####-##-## ##:##:##.###, where # stands for a digit. Only
  // the shape is checked: a month of 99 would pass.
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char expected = i == 4 || i == 7     ? '-'
                          : i == 10            ? ' '
                          : i == 13 || i == 16 ? ':'
                          : i == 19            ? '.'
                                               : '#';
    if (expected == '#' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != expected) return false;
  }
  out->code = std::stoul(codeText, nullptr, 16);
  out->thread = std::stoul(threadText);
  return true;
}

// "2024-01-05 09:03:07.045" -> "20240105_090307"
std::string FileStampOf(const std::string& logStamp) {
  return logStamp.substr(0, 4) + logStamp.substr(5, 2) + logStamp.substr(8, 2) + "_" +
         logStamp.substr(11, 2) + logStamp.substr(14, 2) + logStamp.substr(17, 2);
}

struct SignalCase {
  const char* what;
  int signal;
  const char* name;
};

// GoogleTest finds this by its name and shows the case's name in its messages instead of the
// struct's raw bytes.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.what; }

class CrashSignalTest : public CrashHandlerTest,
                        public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CrashSignalTest, LeavesDumpAndCrashLineAndEndsBySignal) {
  const SignalCase& c = GetParam();
  CrashRun run = Run(c.what);
  // The child has to die of the signal itself. A handler that wrote its files and then called exit
  // would fail here.
  ASSERT_TRUE(WIFSIGNALED(run.child.status)) << "status " << run.child.status << "\n"
                                             << run.child.console;
  EXPECT_EQ(WTERMSIG(run.child.status), c.signal);

  const std::string logs = run.folder + "/logs";
  std::vector<std::string> dumps = ListFileNames(logs, "crash_", ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  // Skips the six characters of "crash_" and takes the 15 of the stamp.
  const std::string dumpStamp = dumps[0].substr(6, 15);
  EXPECT_GE(dumpStamp, run.earliest);
  EXPECT_LE(dumpStamp, run.latest);

  std::vector<std::string> logFiles = ListFileNames(logs, "", ".log");
  ASSERT_EQ(logFiles.size(), 1u);
  std::vector<std::string> lines = ReadLines(logs + "/" + logFiles[0]);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("  log file: " + logs + "/"), std::string::npos) << lines[0];
  CrashLine crash;
  ASSERT_TRUE(ParseCrashLine(lines.back(), &crash)) << lines.back();
  EXPECT_EQ(crash.code, static_cast<unsigned long>(c.signal));
  EXPECT_EQ(crash.dump, logs + "/" + dumps[0]);
  // The dump is named before the CRASH line is written, so the line's stamp may be a second later
  // than the dump's but not earlier.
  EXPECT_GE(FileStampOf(crash.stamp), dumpStamp);
  EXPECT_LE(FileStampOf(crash.stamp), run.latest);
  // In the null-write case the address written to is zero, so this also shows that the line does
  // not give that one.
  EXPECT_NE(crash.address, std::string(16, '0'));
  // The main thread's id is the process id; the worker logged its own.
  std::string previous = lines[lines.size() - 2];
  if (std::string(c.what).rfind("worker-", 0) == 0) {
    std::size_t at = previous.find("worker thread ");
    ASSERT_NE(at, std::string::npos) << previous;
    unsigned long worker = std::stoul(previous.substr(at + 14));
    EXPECT_EQ(crash.thread, worker);
    EXPECT_NE(crash.thread, static_cast<unsigned long>(run.child.pid));
  } else {
    EXPECT_EQ(crash.thread, static_cast<unsigned long>(run.child.pid));
    EXPECT_NE(previous.find("child ready: " + std::string(c.what)), std::string::npos) << previous;
  }

  std::string dump = ReadWholeFile(logs + "/" + dumps[0]);
  EXPECT_NE(dump.find("signal " + std::to_string(c.signal) + " (" + c.name + ")"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("thread " + std::to_string(crash.thread) + "\n"), std::string::npos) << dump;
  // The backtrace runs through the signal frame into the program's own code.
  std::size_t trace = dump.find("backtrace of the crashing thread:\n");
  std::size_t map = dump.find("memory map:\n");
  ASSERT_NE(trace, std::string::npos) << dump;
  ASSERT_NE(map, std::string::npos) << dump;
  // The program's path followed by a bracket is how glibc writes a backtrace entry. Only the text
  // between the two headings is searched, since the memory map names the program too.
  EXPECT_NE(dump.substr(trace, map - trace).find(run.program + "("), std::string::npos) << dump;
  EXPECT_NE(dump.find(run.program, map), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashSignalTest,
                         ::testing::Values(SignalCase{"null-write", SIGSEGV, "SIGSEGV"},
                                           SignalCase{"abort", SIGABRT, "SIGABRT"},
                                           SignalCase{"divide", SIGFPE, "SIGFPE"},
                                           SignalCase{"bus", SIGBUS, "SIGBUS"},
#if defined(__x86_64__) || defined(__i386__)
                                           SignalCase{"illegal", SIGILL, "SIGILL"},
#endif
                                           SignalCase{"stack-overflow", SIGSEGV, "SIGSEGV"},
                                           SignalCase{"worker-thread", SIGSEGV, "SIGSEGV"},
                                           SignalCase{"worker-stack-overflow", SIGSEGV, "SIGSEGV"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           // GoogleTest does not accept hyphens in the names of parameterized
                           // tests, so "null-write" becomes "null_write".
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// A fault signal sent by another process has no fault address: its place
// in the signal record holds the sender's id, which the dump names as such.
TEST_F(CrashHandlerTest, SignalFromAnotherProcessNamesTheSender) {
  CrashRun run = Run("sent-by-another");
  ASSERT_TRUE(WIFSIGNALED(run.child.status)) << run.child.console;
  EXPECT_EQ(WTERMSIG(run.child.status), SIGSEGV);
  const std::string logs = run.folder + "/logs";
  std::vector<std::string> logFiles = ListFileNames(logs, "", ".log");
  ASSERT_EQ(logFiles.size(), 1u);
  std::vector<std::string> lines = ReadLines(logs + "/" + logFiles[0]);
  // The four lines are the log file's path, the ready line, the sender's id and the CRASH line, so
  // the id is in the third.
  ASSERT_GE(lines.size(), 4u);
  const std::size_t at = lines[2].find("sender ");
  ASSERT_NE(at, std::string::npos) << lines[2];
  const unsigned long sender = std::stoul(lines[2].substr(at + 7));
  CrashLine crash;
  ASSERT_TRUE(ParseCrashLine(lines.back(), &crash)) << lines.back();
  EXPECT_EQ(crash.code, static_cast<unsigned long>(SIGSEGV));

  std::vector<std::string> dumps = ListFileNames(logs, "crash_", ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = ReadWholeFile(logs + "/" + dumps[0]);
  EXPECT_NE(dump.find("signal 11 (SIGSEGV), code 0\nsignal sent by process " + std::to_string(sender) + "\n"),
            std::string::npos)
      << dump;
  EXPECT_EQ(dump.find("fault address"), std::string::npos) << dump;
}

// abort() sends the signal to its own process.
TEST_F(CrashHandlerTest, AbortNamesThisProcessAsTheSender) {
  CrashRun run = Run("abort");
  ASSERT_TRUE(WIFSIGNALED(run.child.status)) << run.child.console;
  std::vector<std::string> dumps = ListFileNames(run.folder + "/logs", "crash_", ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = ReadWholeFile(run.folder + "/logs/" + dumps[0]);
  EXPECT_NE(dump.find("signal sent by process " + std::to_string(run.child.pid) + " (this process)\n"),
            std::string::npos)
      << dump;
}

TEST_F(CrashHandlerTest, AfterLogCloseLeavesDumpButNoLine) {
  CrashRun run = Run("after-close");
  ASSERT_TRUE(WIFSIGNALED(run.child.status)) << run.child.console;
  EXPECT_EQ(WTERMSIG(run.child.status), SIGSEGV);
  const std::string logs = run.folder + "/logs";
  // The dump does not depend on the log: it is still written once the log is closed.
  EXPECT_EQ(ListFileNames(logs, "crash_", ".dmp").size(), 1u);
  std::vector<std::string> logFiles = ListFileNames(logs, "", ".log");
  ASSERT_EQ(logFiles.size(), 1u);
  std::vector<std::string> lines = ReadLines(logs + "/" + logFiles[0]);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("  closing"), std::string::npos) << lines.back();
  EXPECT_EQ(ReadWholeFile(logs + "/" + logFiles[0]).find("CRASH"), std::string::npos);
}

TEST_F(CrashHandlerTest, ADumpOfTheSameSecondIsKeptAndTheNewOneTakesTheNextName) {
  CrashRun run = Run("dump-taken");
  ASSERT_TRUE(WIFSIGNALED(run.child.status)) << run.child.console;
  EXPECT_EQ(WTERMSIG(run.child.status), SIGSEGV);
  const std::string logs = run.folder + "/logs";
  std::vector<std::string> dumps = ListFileNames(logs, "crash_", ".dmp");
  // The five older dumps and the new one.
  ASSERT_EQ(dumps.size(), 6u);
  std::vector<std::string> numbered;
  for (const std::string& d : dumps) {
    // A plain name has 25 characters and one with a number added is longer, so the length tells
    // the older dumps from the new one. The older ones must still hold their text, which shows
    // that none was overwritten.
    if (d.size() == std::string("crash_20240105_090307.dmp").size()) {
      EXPECT_EQ(ReadWholeFile(logs + "/" + d), "older dump") << d;
    } else {
      numbered.push_back(d);
    }
  }
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_EQ(numbered[0].substr(21), "_2.dmp");
  std::vector<std::string> logFiles = ListFileNames(logs, "", ".log");
  ASSERT_EQ(logFiles.size(), 1u);
  std::vector<std::string> lines = ReadLines(logs + "/" + logFiles[0]);
  CrashLine crash;
  ASSERT_TRUE(ParseCrashLine(lines.back(), &crash)) << lines.back();
  EXPECT_EQ(crash.dump, logs + "/" + numbered[0]);
  EXPECT_NE(ReadWholeFile(crash.dump).find("signal 11 (SIGSEGV)"), std::string::npos);
}

TEST_F(CrashHandlerTest, DumpThatCannotBeCreatedStillGivesTheLine) {
  CrashRun run = Run("folder-gone");
  ASSERT_TRUE(WIFSIGNALED(run.child.status)) << run.child.console;
  EXPECT_EQ(WTERMSIG(run.child.status), SIGSEGV);
  const std::string logs = run.folder + "/logs";
  const std::string moved = logs + "_moved";
  EXPECT_TRUE(ListFileNames(moved, "crash_", ".dmp").empty());
  std::vector<std::string> logFiles = ListFileNames(moved, "", ".log");
  ASSERT_EQ(logFiles.size(), 1u);
  std::vector<std::string> lines = ReadLines(moved + "/" + logFiles[0]);
  ASSERT_FALSE(lines.empty());
  CrashLine crash;
  ASSERT_TRUE(ParseCrashLine(lines.back(), &crash)) << lines.back();
  // The line names the path that was tried, in the folder as it was.
  EXPECT_EQ(crash.dump.rfind(logs + "/crash_", 0), 0u) << crash.dump;
  // The same length as a plain name means that no number was added: a missing folder is not taken
  // for a name already in use.
  EXPECT_EQ(crash.dump.size(), logs.size() + std::string("/crash_20240105_090307.dmp").size());
  EXPECT_EQ(access(crash.dump.c_str(), F_OK), -1);
}

}  // namespace

#endif  // __linux__
