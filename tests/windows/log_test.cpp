// The log on Windows: the file beside the program, Windows paths, CR LF line
// ends from the text-mode stream, the message cut and lines of two threads.
#include "diag/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "diag/platform.h"
#include "support/windows_test_support.h"

namespace {

// The file's lines without their CR LF. Fails the test on a line end that is
// not CR LF or on a last line without one.
std::vector<std::string> CrLfLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "last line has no line end";
      break;
    }
    if (end == start || content[end - 1] != '\r') {
      ADD_FAILURE() << "line " << lines.size() + 1 << " ends without CR LF";
      lines.push_back(content.substr(start, end - start));
    } else {
      lines.push_back(content.substr(start, end - 1 - start));
    }
    start = end + 1;
  }
  return lines;
}

// "2024-01-05 09:03:07.045  " in front of every line.
bool HasStamp(const std::string& line) {
  const char* pattern = "dddd-dd-dd dd:dd:dd.ddd  ";
  if (line.size() < 25) return false;
  for (int i = 0; i < 25; ++i) {
    char want = pattern[i];
    char c = line[i];
    if (want == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != want) return false;
  }
  return true;
}

std::string MessageOf(const std::string& line) { return line.size() >= 25 ? line.substr(25) : ""; }

class LogTest : public testing::Test {
 protected:
  void TearDown() override { LogClose(); }

  // Opens the log, runs the writes, closes it and returns the file's lines
  // after the "log file:" line.
  template <typename Writes>
  std::vector<std::string> LinesWritten(Writes writes) {
    LogOpen();
    std::string path = LogFilePath();
    EXPECT_FALSE(path.empty());
    writes();
    LogClose();
    std::vector<std::string> lines = CrLfLines(ReadWholeFile(path));
    if (lines.empty()) {
      ADD_FAILURE() << "empty log file " << path;
      return lines;
    }
    EXPECT_EQ(MessageOf(lines[0]), "log file: " + path);
    lines.erase(lines.begin());
    return lines;
  }
};

TEST_F(LogTest, OpenMakesTheFileInTheLogsFolderBesideTheProgram) {
  LogOpen();
  const std::string path = LogFilePath();
  LogPrint("second line %d", 2);
  LogClose();
  LogPrint("after the close");  // console only

  const std::string folder = ProgramDirectory() + "\\logs";
  EXPECT_EQ(LogFolder, folder);
  ASSERT_EQ(path.size(), folder.size() + 1 + 15 + 4) << path;
  EXPECT_EQ(path.substr(0, folder.size() + 1), folder + "\\");
  EXPECT_EQ(path.find('/'), std::string::npos) << path;
  const std::string name = path.substr(folder.size() + 1);
  for (std::size_t i = 0; i < 15; ++i) {
    if (i == 8) {
      EXPECT_EQ(name[i], '_') << name;
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[i]))) << name;
    }
  }
  EXPECT_EQ(name.substr(15), ".log");
  EXPECT_TRUE(PathExists(path));

  const std::string content = ReadWholeFile(path);
  std::vector<std::string> lines = CrLfLines(content);
  ASSERT_EQ(lines.size(), 2u) << content;
  for (const std::string& line : lines) EXPECT_TRUE(HasStamp(line)) << line;
  EXPECT_EQ(MessageOf(lines[0]), "log file: " + path);
  EXPECT_EQ(MessageOf(lines[1]), "second line 2");
}

TEST_F(LogTest, LongMessagesAreCutTo1023Bytes) {
  const struct {
    std::size_t length;
    std::size_t written;
  } cases[] = {{1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
  std::vector<std::string> lines = LinesWritten([&] {
    for (const auto& c : cases) LogPrint("%s", std::string(c.length, 'x').c_str());
  });
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(HasStamp(lines[i]));
    EXPECT_EQ(MessageOf(lines[i]), std::string(cases[i].written, 'x'))
        << "message of " << cases[i].length << " bytes";
  }
}

TEST_F(LogTest, FormatsTheC99Way) {
  // The Microsoft runtime's own printf knows neither %zu nor %hhu and cuts
  // without a terminator; the log must get the C99 family on Windows too.
  std::vector<std::string> lines = LinesWritten([] {
    LogPrint("%zu|%lld|%llu|%hhu|%08lx|%.3f|%s", static_cast<std::size_t>(4000000000u), -5ll,
             18446744073709551615ull, static_cast<unsigned char>(200), 0x8889000aul, 1.5, "end");
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MessageOf(lines[0]), "4000000000|-5|18446744073709551615|200|8889000a|1.500|end");
}

TEST_F(LogTest, TwoThreadsWriteWholeLinesInTimeOrder) {
  constexpr int kLines = 400;
  std::vector<std::string> lines = LinesWritten([] {
    auto writer = [](int thread) {
      for (int i = 0; i < kLines; ++i) LogPrint("thread %d line %d", thread, i);
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    a.join();
    b.join();
  });
  ASSERT_EQ(lines.size(), 2u * kLines);
  int next[2] = {0, 0};
  std::string previousStamp;
  for (const std::string& line : lines) {
    ASSERT_TRUE(HasStamp(line)) << line;
    std::string stamp = line.substr(0, 23);
    EXPECT_GE(stamp, previousStamp);
    previousStamp = stamp;
    int thread = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(MessageOf(line).c_str(), "thread %d line %d", &thread, &index), 2) << line;
    ASSERT_TRUE(thread == 0 || thread == 1) << line;
    EXPECT_EQ(index, next[thread]) << line;
    next[thread] = index + 1;
    EXPECT_EQ(MessageOf(line), "thread " + std::to_string(thread) + " line " + std::to_string(index));
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

}  // namespace
