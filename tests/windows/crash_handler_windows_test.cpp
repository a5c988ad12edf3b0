// The Windows crash handler, seen from outside: a copy of this program in a
// folder of its own opens its log there, installs the handler and crashes on
// purpose; the test then reads the minidump and the log that it left.
#include "diag/crash_handler.h"

#include <windows.h>

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "diag/platform.h"
#include "diag/stamps.h"
#include "support/windows_test_support.h"

namespace {

// ---- The crashes, run in the child.

#if defined(_MSC_VER)
#define NO_INLINE __declspec(noinline)
#else
#define NO_INLINE __attribute__((noinline))
#endif

NO_INLINE void NullWrite() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

volatile int RecursionLimit = 0x7fffffff;
NO_INLINE int Recurse(int depth) {
  volatile char pad[4096];
  pad[depth % sizeof pad] = static_cast<char>(depth);
  if (depth >= RecursionLimit) return pad[0];
  return Recurse(depth + 1) + pad[(depth * 7) % sizeof pad];
}

}  // namespace

// argv[0] says what the child does. Every case but the last returns only
// when it failed to crash.
TAVRISK_CHILD(Crash) {
  if (argc < 1) return 2;
  const std::string what = argv[0];
  LogOpen();
  InstallCrashHandler();
  LogPrint("child ready: %s, thread %lu", what.c_str(),
           static_cast<unsigned long>(GetCurrentThreadId()));
  if (what == "null-write") NullWrite();
  if (what == "stack-overflow") LogPrint("depth %d", Recurse(0));
  if (what == "worker-thread") {
    std::thread worker([] {
      LogPrint("worker thread %lu", static_cast<unsigned long>(GetCurrentThreadId()));
      NullWrite();
    });
    worker.join();
  }
  if (what == "after-close") {
    LogPrint("closing");
    LogClose();
    NullWrite();
  }
  if (what == "folder-gone") {
    // The logs folder moves away after the handler took its path: the log
    // stays open, the dump cannot be created where the handler tries.
    std::string moved = LogFolder + "_moved";
    if (!MoveFileA(LogFolder.c_str(), moved.c_str())) return 3;
    NullWrite();
  }
  return 4;
}

namespace {

constexpr unsigned long kAccessViolation = 0xC0000005ul;
constexpr unsigned long kStackOverflow = 0xC00000FDul;

std::string FileStampNow() {
  char stamp[64];
  FormatFileStamp(ReadLocalTime(), stamp);
  return stamp;
}

// The names of the files in folder that match pattern ("crash_*.dmp").
std::vector<std::string> FileNames(const std::string& folder, const char* pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\" + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// The lines of a text-mode file, without CR LF.
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The pieces of "<stamp>  CRASH: exception 0x%08lX at %p, thread %lu, dump %s".
struct CrashLine {
  std::string stamp;
  unsigned long code = 0;
  unsigned long long address = 0;
  unsigned long thread = 0;
  std::string dump;
};

bool IsUpperHex(const std::string& text) {
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
  }
  return !text.empty();
}

// Parses the line strictly: eight code digits and sixteen address digits,
// upper case, as the Windows C library prints them. False on any deviation.
bool ParseCrashLine(const std::string& line, CrashLine* out) {
  if (line.size() < 25 || line.compare(23, 2, "  ") != 0) return false;
  out->stamp = line.substr(0, 23);
  std::string rest = line.substr(25);
  const std::string head = "CRASH: exception 0x";
  if (rest.compare(0, head.size(), head) != 0) return false;
  rest = rest.substr(head.size());
  std::string code = rest.substr(0, 8);
  if (!IsUpperHex(code) || rest.compare(8, 4, " at ") != 0) return false;
  std::string address = rest.substr(12, 16);
  if (!IsUpperHex(address) || rest.compare(28, 9, ", thread ") != 0) return false;
  rest = rest.substr(37);
  std::size_t comma = rest.find(", dump ");
  if (comma == std::string::npos || comma == 0) return false;
  for (std::size_t i = 0; i < comma; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
  }
  out->code = std::strtoul(code.c_str(), nullptr, 16);
  out->address = std::strtoull(address.c_str(), nullptr, 16);
  out->thread = std::strtoul(rest.substr(0, comma).c_str(), nullptr, 10);
  out->dump = rest.substr(comma + 7);
  return true;
}

// What a minidump says about the crash.
struct DumpFacts {
  bool valid = false;
  unsigned long threadId = 0;
  unsigned long code = 0;
  unsigned long long address = 0;
  bool addressInProgram = false;  // inside the module list's entry for programName
};

template <typename T>
bool ReadAt(const std::string& data, std::size_t offset, T* out) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
  std::memcpy(out, data.data() + offset, sizeof(T));
  return true;
}

std::string ModuleName(const std::string& data, RVA rva) {
  ULONG32 bytes = 0;
  if (!ReadAt(data, rva, &bytes) || bytes % 2 != 0 || data.size() - rva - 4 < bytes) return "";
  std::string name;
  for (ULONG32 i = 0; i < bytes; i += 2) {
    wchar_t c = 0;
    std::memcpy(&c, data.data() + rva + 4 + i, 2);
    name.push_back(c < 128 ? static_cast<char>(c) : '?');
  }
  return name;
}

bool EndsWithNoCase(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  for (std::size_t i = 0; i < end.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) !=
        std::tolower(static_cast<unsigned char>(end[i]))) {
      return false;
    }
  }
  return true;
}

// Reads the header, the exception stream and the module list of a dump.
DumpFacts ReadDump(const std::string& data, const std::string& programName) {
  DumpFacts facts;
  MINIDUMP_HEADER header;
  if (!ReadAt(data, 0, &header) || std::memcmp(data.data(), "MDMP", 4) != 0) return facts;
  bool haveException = false;
  std::vector<std::pair<ULONG64, ULONG32>> programRanges;
  for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
    MINIDUMP_DIRECTORY entry;
    if (!ReadAt(data, header.StreamDirectoryRva + i * sizeof entry, &entry)) return facts;
    if (entry.StreamType == ExceptionStream) {
      MINIDUMP_EXCEPTION_STREAM stream;
      if (!ReadAt(data, entry.Location.Rva, &stream)) return facts;
      facts.threadId = stream.ThreadId;
      facts.code = stream.ExceptionRecord.ExceptionCode;
      facts.address = stream.ExceptionRecord.ExceptionAddress;
      haveException = true;
    } else if (entry.StreamType == ModuleListStream) {
      ULONG32 count = 0;
      if (!ReadAt(data, entry.Location.Rva, &count)) return facts;
      for (ULONG32 m = 0; m < count; ++m) {
        MINIDUMP_MODULE module;
        if (!ReadAt(data, entry.Location.Rva + 4 + m * sizeof module, &module)) return facts;
        if (EndsWithNoCase(ModuleName(data, module.ModuleNameRva), "\\" + programName)) {
          programRanges.emplace_back(module.BaseOfImage, module.SizeOfImage);
        }
      }
    }
  }
  for (const auto& range : programRanges) {
    if (facts.address >= range.first && facts.address < range.first + range.second) {
      facts.addressInProgram = true;
    }
  }
  facts.valid = haveException;
  return facts;
}

struct CrashRun {
  std::string folder;
  std::string logs;  // the child's logs folder
  long exitCode = 0;
  std::string earliest;  // file stamps before and after the run
  std::string latest;
  std::vector<std::string> logLines;
  std::vector<std::string> dumps;  // names in the logs folder
};

const char kChildProgram[] = "crash_child.exe";

class CrashHandlerTest : public testing::Test {
 protected:
  CrashRun Run(const std::string& what) {
    CrashRun run;
    run.folder = FreshTestFolder("crash_" + what);
    run.logs = run.folder + "\\logs";
    std::string program = CopySelfInto(run.folder, kChildProgram);
    EXPECT_FALSE(program.empty());
    run.earliest = FileStampNow();
    std::string error;
    ChildOptions options;
    options.shareOutput = true;
    run.exitCode = RunChildProgram(program, "Crash " + what, options, &error);
    run.latest = FileStampNow();
    EXPECT_TRUE(error.empty()) << error;
    std::vector<std::string> logs = FileNames(run.logs, "*.log");
    if (logs.size() == 1) run.logLines = Lines(ReadWholeFile(run.logs + "\\" + logs[0]));
    run.dumps = FileNames(run.logs, "crash_*.dmp");
    return run;
  }

  // The dump's name carries the local time of the crash.
  static void ExpectDumpName(const CrashRun& run, const std::string& name) {
    ASSERT_EQ(name.size(), 6u + 15u + 4u) << name;
    EXPECT_EQ(name.substr(0, 6), "crash_");
    EXPECT_EQ(name.substr(21), ".dmp");
    const std::string stamp = name.substr(6, 15);
    EXPECT_GE(stamp, run.earliest);
    EXPECT_LE(stamp, run.latest);
  }

  // The last line of the log is the CRASH line for this dump, code and
  // thread; the dump agrees with it.
  static void ExpectCrash(const CrashRun& run, unsigned long code, unsigned long thread) {
    ASSERT_EQ(run.dumps.size(), 1u);
    ExpectDumpName(run, run.dumps[0]);
    const std::string dumpPath = run.logs + "\\" + run.dumps[0];
    ASSERT_FALSE(run.logLines.empty());
    CrashLine line;
    ASSERT_TRUE(ParseCrashLine(run.logLines.back(), &line)) << run.logLines.back();
    EXPECT_EQ(line.code, code);
    EXPECT_EQ(line.thread, thread);
    EXPECT_EQ(line.dump, dumpPath);
    // The line's stamp is in the same second as the name's, or just after.
    char nameStamp[64];
    LocalTime t;
    ASSERT_EQ(std::sscanf(run.dumps[0].c_str(), "crash_%4d%2d%2d_%2d%2d%2d", &t.year, &t.month,
                          &t.day, &t.hour, &t.minute, &t.second),
              6);
    FormatLogStamp(t, nameStamp);
    EXPECT_GE(line.stamp.substr(0, 19), std::string(nameStamp).substr(0, 19));

    const std::string dump = ReadWholeFile(dumpPath);
    ASSERT_GE(dump.size(), 4u);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    DumpFacts facts = ReadDump(dump, kChildProgram);
    ASSERT_TRUE(facts.valid) << "no exception stream in " << dumpPath;
    EXPECT_EQ(facts.code, code);
    EXPECT_EQ(facts.threadId, thread);
    EXPECT_EQ(facts.address, line.address);
    EXPECT_TRUE(facts.addressInProgram) << std::hex << line.address;
  }
};

// The thread id that the child logged after `label` ("child ready: ...,
// thread " for its main thread, "worker thread " for the worker); 0 when
// there is none.
unsigned long LoggedThread(const std::vector<std::string>& lines, const std::string& label) {
  for (const std::string& line : lines) {
    std::size_t at = line.find(label);
    if (at == std::string::npos) continue;
    at = line.find("thread ", at);
    if (at != std::string::npos) return std::strtoul(line.c_str() + at + 7, nullptr, 10);
  }
  return 0;
}

TEST_F(CrashHandlerTest, AccessViolationLeavesDumpAndCrashLine) {
  CrashRun run = Run("null-write");
  // The system's default handling follows the filter and ends the process
  // with the exception code.
  EXPECT_EQ(static_cast<unsigned long>(run.exitCode), kAccessViolation);
  ASSERT_EQ(run.logLines.size(), 3u) << "log file line, ready line, CRASH line";
  EXPECT_NE(run.logLines[1].find("child ready: null-write"), std::string::npos);
  const unsigned long mainThread = LoggedThread(run.logLines, "child ready: ");
  ASSERT_NE(mainThread, 0u);
  ExpectCrash(run, kAccessViolation, mainThread);
}

TEST_F(CrashHandlerTest, CrashOnAnotherThreadNamesThatThread) {
  CrashRun run = Run("worker-thread");
  EXPECT_EQ(static_cast<unsigned long>(run.exitCode), kAccessViolation);
  unsigned long worker = LoggedThread(run.logLines, "worker thread ");
  ASSERT_NE(worker, 0u);
  ExpectCrash(run, kAccessViolation, worker);
}

TEST_F(CrashHandlerTest, StackOverflowStillLeavesDumpAndCrashLine) {
  CrashRun run = Run("stack-overflow");
  // Wine ends a process after an unhandled stack overflow with code 0;
  // Windows with the exception code.
  if (RunningUnderWine()) {
    EXPECT_TRUE(run.exitCode == 0 || static_cast<unsigned long>(run.exitCode) == kStackOverflow)
        << run.exitCode;
  } else {
    EXPECT_EQ(static_cast<unsigned long>(run.exitCode), kStackOverflow);
  }
  const unsigned long mainThread = LoggedThread(run.logLines, "child ready: ");
  ASSERT_NE(mainThread, 0u);
  ExpectCrash(run, kStackOverflow, mainThread);
}

TEST_F(CrashHandlerTest, AfterLogCloseOnlyTheDump) {
  CrashRun run = Run("after-close");
  EXPECT_EQ(static_cast<unsigned long>(run.exitCode), kAccessViolation);
  ASSERT_EQ(run.dumps.size(), 1u);
  ExpectDumpName(run, run.dumps[0]);
  EXPECT_EQ(ReadWholeFile(run.logs + "\\" + run.dumps[0]).substr(0, 4), "MDMP");
  ASSERT_FALSE(run.logLines.empty());
  EXPECT_NE(run.logLines.back().find("closing"), std::string::npos) << run.logLines.back();
  for (const std::string& l : run.logLines) EXPECT_EQ(l.find("CRASH"), std::string::npos) << l;
}

TEST_F(CrashHandlerTest, WithoutTheFolderTheLineNamesThePathTried) {
  CrashRun run = Run("folder-gone");
  EXPECT_EQ(static_cast<unsigned long>(run.exitCode), kAccessViolation);
  // The log moved with its folder; no dump anywhere.
  std::string moved = run.logs + "_moved";
  EXPECT_TRUE(FileNames(run.logs, "*").empty());
  EXPECT_TRUE(FileNames(moved, "crash_*").empty());
  std::vector<std::string> logs = FileNames(moved, "*.log");
  ASSERT_EQ(logs.size(), 1u);
  std::vector<std::string> lines = Lines(ReadWholeFile(moved + "\\" + logs[0]));
  ASSERT_FALSE(lines.empty());
  CrashLine line;
  ASSERT_TRUE(ParseCrashLine(lines.back(), &line)) << lines.back();
  EXPECT_EQ(line.code, kAccessViolation);
  const std::string prefix = run.logs + "\\crash_";
  ASSERT_EQ(line.dump.compare(0, prefix.size(), prefix), 0) << line.dump;
  std::string name = line.dump.substr(run.logs.size() + 1);
  ExpectDumpName(run, name);
}

}  // namespace
