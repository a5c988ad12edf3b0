/*
 * Checks that new files get a free name and that files already there are kept. The tests work in
 * folders from MakeTempFolder, put older files in the way, call one function and then compare both
 * the returned path and the contents on disk. Names are tried in order: the plain stem with its
 * extension, then the stem with _2, _3 and so on. Writing through a partial_ name and then
 * renaming without replacing is covered from several sides: racing threads, a failed write, and
 * the rename helpers on their own.
 */
#include "diag/new_file.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diag/platform.h"
#include "support/program_run.h"

namespace {

using Strings = std::vector<std::string>;

TEST(CreateFreeFileTest, TakesTheFirstFreeNumberedName) {
  struct Case {
    const char* name;
    Strings files;    // there before
    Strings folders;  // there before
    const char* expected;
  };
  // The search stops at the first gap and numbering starts at 2: with shot.png and shot_2.png
  // there the result is shot_3.png, but with shot_2.png alone it is the plain shot.png. A folder
  // blocks a name just as a file does.
  const Case cases[] = {
      {"free", {}, {}, "shot.png"},
      {"taken", {"shot.png"}, {}, "shot_2.png"},
      {"two taken", {"shot.png", "shot_2.png"}, {}, "shot_3.png"},
      {"a folder of the name", {}, {"shot.png"}, "shot_2.png"},
      {"only a later one taken", {"shot_2.png"}, {}, "shot.png"},
      {"another extension", {"shot.log"}, {}, "shot.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = MakeTempFolder("new_file");
    for (const std::string& f : c.files) std::ofstream(folder + "/" + f) << "older";
    for (const std::string& f : c.folders) MakeFolder(folder + "/" + f);
    std::string path;
    std::FILE* file = CreateFreeFile(folder + "/shot", ".png", false, path);
    ASSERT_NE(file, nullptr);
    std::fputs("new", file);
    // Closing flushes the buffered text, so the file must be closed before it is read back below.
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_EQ(path, folder + "/" + c.expected);
    EXPECT_EQ(ReadWholeFile(path), "new");
    // What was there keeps its content.
    for (const std::string& f : c.files) EXPECT_EQ(ReadWholeFile(folder + "/" + f), "older") << f;
  }
}

TEST(CreateFreeFileTest, ThreadsCreatingOneNameAtOnceGetOneFileEach) {
  const std::string folder = MakeTempFolder("new_file_race");
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<std::string> paths(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string reason;
      const std::string text = "writer " + std::to_string(i);
      if (!WriteFreeFile(folder + "/20240105_090307", ".log", text.data(), text.size(), paths[i], reason)) {
        // The failure text takes the path's place, so the checks after the join print the reason.
        paths[i] = "failed: " + reason;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(ReadWholeFile(paths[i]), "writer " + std::to_string(i)) << paths[i];
  }
  // Eight writers should fill the plain name and _2 to _8 without a gap, so the two ends are
  // looked up.
  EXPECT_EQ(distinct.count(folder + "/20240105_090307.log"), 1u);
  EXPECT_EQ(distinct.count(folder + "/20240105_090307_8.log"), 1u);
  // Their temporary files are gone.
  EXPECT_EQ(ListFiles(folder, "partial_", ""), Strings{});
}

TEST(WriteFreeFileTest, FailuresGiveTheSystemsReasonAndLeaveNothing) {
  const std::string folder = MakeTempFolder("new_file_fail");
  std::string path;
  std::string reason;
  EXPECT_FALSE(WriteFreeFile(folder + "/missing/shot", ".png", "x", 1, path, reason));
  // The path is set even on failure, to the first name tried.
  EXPECT_EQ(path, folder + "/missing/shot.png");
  EXPECT_EQ(reason, "No such file or directory");

  // A full disk: a tmpfs of one page (mounting needs root).
  const std::string small = folder + "/small";
  MakeFolder(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4096") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  // 12288 bytes cannot fit into the 4096 of the mount, so the write must fail partway.
  const std::string big(3 * 4096, 'x');
  const bool written = WriteFreeFile(small + "/shot", ".png", big.data(), big.size(), path, reason);
  // Looked up before unmounting: afterwards the path would lead to the empty folder underneath,
  // and a leftover file would go unnoticed.
  const bool gone = !PathExists(small + "/shot.png");
  umount2(small.c_str(), MNT_DETACH);
  EXPECT_FALSE(written);
  EXPECT_EQ(reason, "No space left on device");
  EXPECT_TRUE(gone);
}

TEST(PartialStemTest, PutsPartialBeforeTheFileName) {
  // Only the part after the last slash or backslash gets the prefix; a dot in a folder name, as in
  // b.c, plays no part.
  EXPECT_EQ(PartialStem("logs/offline_20240105_090307"), "logs/partial_offline_20240105_090307");
  EXPECT_EQ(PartialStem("/a/b.c/shot"), "/a/b.c/partial_shot");
  EXPECT_EQ(PartialStem("C:\\x\\logs\\shot"), "C:\\x\\logs\\partial_shot");
  EXPECT_EQ(PartialStem("shot"), "partial_shot");
}

TEST(RenameToFreeNameTest, TakesTheFirstFreeNameAndReplacesNothing) {
  const std::string folder = MakeTempFolder("rename_free");
  std::ofstream(folder + "/shot.png") << "first";
  std::ofstream(folder + "/shot_2.png") << "second";
  std::ofstream(folder + "/partial_shot.png") << "new";
  std::string path;
  ASSERT_TRUE(RenameToFreeName(folder + "/partial_shot.png", folder + "/shot", ".png", path));
  EXPECT_EQ(path, folder + "/shot_3.png");
  EXPECT_EQ(ReadWholeFile(path), "new");
  EXPECT_EQ(ReadWholeFile(folder + "/shot.png"), "first");
  EXPECT_EQ(ReadWholeFile(folder + "/shot_2.png"), "second");
  EXPECT_FALSE(PathExists(folder + "/partial_shot.png"));
  // A file that is not there has no name to take.
  EXPECT_FALSE(RenameToFreeName(folder + "/gone.png", folder + "/other", ".png", path));
  // errno is checked before PathExists runs, as later calls may change it.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(PathExists(folder + "/other.png"));
}

TEST(RenameNoReplaceTest, NeverReplacesAnExistingName) {
  const std::string folder = MakeTempFolder("rename");
  std::ofstream(folder + "/a") << "a";
  std::ofstream(folder + "/b") << "b";
  // A plain POSIX rename would silently replace b here.
  EXPECT_FALSE(RenameNoReplace(folder + "/a", folder + "/b"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadWholeFile(folder + "/a"), "a");
  EXPECT_EQ(ReadWholeFile(folder + "/b"), "b");
  EXPECT_TRUE(RenameNoReplace(folder + "/a", folder + "/c"));
  EXPECT_FALSE(PathExists(folder + "/a"));
  EXPECT_EQ(ReadWholeFile(folder + "/c"), "a");
}

}  // namespace
