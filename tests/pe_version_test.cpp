#include "diag/pe_version.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <direct.h>
#else
#include <sys/stat.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "support/pe_file.h"

namespace {

std::string TempPath(const std::string& name) {
  return std::string(TAVRISK_TEST_TMP) + "/pe_version_" + name;
}

class PeVersionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(_WIN32)
    _mkdir(TAVRISK_TEST_TMP);
#else
    mkdir(TAVRISK_TEST_TMP, 0755);
#endif
  }
  bool Read(const std::vector<unsigned char>& bytes, PeVersion* v) {
    std::string path = TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    EXPECT_TRUE(WriteBytes(path, bytes));
    return ReadPeFileVersion(path, v);
  }
};

TEST_F(PeVersionTest, ReadsTheFileVersionNotTheProductVersion) {
  for (bool plus : {true, false}) {
    PeFileSpec spec;
    spec.pe32Plus = plus;
    spec.fileMs = 0x00040006;
    spec.fileLs = 0x0000FFFF;
    PeVersion v;
    ASSERT_TRUE(Read(MakePeFile(spec), &v)) << (plus ? "PE32+" : "PE32");
    EXPECT_EQ(v.ms, 0x00040006u);
    EXPECT_EQ(v.ls, 0x0000FFFFu);
  }
}

TEST_F(PeVersionTest, FilesWithoutAVersionGiveNone) {
  PeVersion v;
  EXPECT_FALSE(ReadPeFileVersion(TempPath("missing.dll"), &v));
  EXPECT_FALSE(Read({'h', 'e', 'l', 'l', 'o'}, &v));
  EXPECT_FALSE(Read({}, &v));
  PeFileSpec noResources;
  noResources.withResources = false;
  EXPECT_FALSE(Read(MakePeFile(noResources), &v));
  PeFileSpec iconOnly;
  iconOnly.resourceType = 3;  // RT_ICON
  EXPECT_FALSE(Read(MakePeFile(iconOnly), &v));
  std::vector<unsigned char> badSignature = MakePeFile(PeFileSpec());
  badSignature[0x200 + 0x60 + 40] ^= 0xff;
  EXPECT_FALSE(Read(badSignature, &v));
}

// Every offset in the file is outside input: a file cut anywhere, or with an
// offset pointing anywhere, must give no version and read nothing beyond it.
TEST_F(PeVersionTest, DamagedFilesGiveNoneAndReadNothingBeyond) {
  const std::vector<unsigned char> good = MakePeFile(PeFileSpec());
  PeVersion v;
  for (std::size_t size = 0; size < 0x200 + 0x60 + 40 + 16; size += 7) {
    std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(size));
    EXPECT_FALSE(Read(cut, &v)) << "cut at " << size;
  }
  // Offsets of the PE header, the section, the resource entries and the data
  // entry, each set to huge values.
  const std::size_t fields[] = {
      0x3c, 0x80 + 24 + 240 + 20, 0x200 + 20, 0x200 + 0x18 + 20, 0x200 + 0x30 + 20, 0x200 + 0x48};
  for (std::size_t at : fields) {
    for (unsigned char byte : {0x7f, 0xff}) {
      std::vector<unsigned char> bad = good;
      bad[at + 2] = byte;
      bad[at + 3] = byte;
      EXPECT_FALSE(Read(bad, &v)) << "field at " << at;
    }
  }
  // Many entries announced, none there.
  std::vector<unsigned char> many = good;
  many[0x200 + 14] = 0xff;
  many[0x200 + 15] = 0xff;
  EXPECT_FALSE(Read(many, &v));
}

#if defined(__linux__)
// The files the tests make are read the same way by binutils' own PE reader:
// the version leaf where the resource tree says.
TEST_F(PeVersionTest, TestFilesAreWhatBinutilsReads) {
  std::string path = TempPath("binutils.dll");
  ASSERT_TRUE(WriteBytes(path, MakePeFile(PeFileSpec())));
  std::string listing;
  if (std::FILE* p = popen(("objdump -p '" + path + "' 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) listing.append(buffer, n);
    pclose(p);
  }
  if (listing.find("file format") == std::string::npos)
    GTEST_SKIP() << "no objdump for PE files here";
  EXPECT_NE(listing.find("file format pei-x86-64"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Entry: ID: 0x000010, Value: 0x80000018"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Entry: ID: 0x000001, Value: 0x80000030"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Leaf: Addr: 0x003060, Size: 0x00005c"), std::string::npos) << listing;
}
#endif

}  // namespace
