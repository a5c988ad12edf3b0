// The PUCLIB.dll loader, seen from outside: a copy of this program in a
// folder of its own, with or without a PUCLIB.dll beside it, opens the camera
// through the platform's library and logs what it found; the test reads the
// log. The DLL is the tests' own (puclib/): the virtual camera of the
// simulated scene behind the thirteen exports.
#include "camera/puc_library.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera.h"
#include "diag/log.h"
#include "diag/platform.h"
#include "sim/frame_codec.h"
#include "support/windows_test_support.h"

namespace {

const char kExports[][32] = {
    "PUC_Initialize",        "PUC_DetectDevice2",    "PUC_OpenDevice2",
    "PUC_SetResolution",     "PUC_SetFramerateShutter", "PUC_GetResolution",
    "PUC_GetQuantization2",  "PUC_GetXferDataSize",  "PUC_SetRingBufferCount",
    "PUC_BeginXferData",     "PUC_EndXferData",      "PUC_CloseDevice",
    "PUC_DecodeDataMultiThread",
};

// The table's slots in the order of kExports, as plain addresses.
std::vector<void*> Slots(const PucLibrary& t) {
  return {reinterpret_cast<void*>(t.PUC_Initialize),
          reinterpret_cast<void*>(t.PUC_DetectDevice2),
          reinterpret_cast<void*>(t.PUC_OpenDevice2),
          reinterpret_cast<void*>(t.PUC_SetResolution),
          reinterpret_cast<void*>(t.PUC_SetFramerateShutter),
          reinterpret_cast<void*>(t.PUC_GetResolution),
          reinterpret_cast<void*>(t.PUC_GetQuantization2),
          reinterpret_cast<void*>(t.PUC_GetXferDataSize),
          reinterpret_cast<void*>(t.PUC_SetRingBufferCount),
          reinterpret_cast<void*>(t.PUC_BeginXferData),
          reinterpret_cast<void*>(t.PUC_EndXferData),
          reinterpret_cast<void*>(t.PUC_CloseDevice),
          reinterpret_cast<void*>(t.PUC_DecodeDataMultiThread)};
}

// A file of the build as this program names it: the cross-build gives the
// build machine's Unix path, which Wine shows on drive Z:.
std::string BuildFile(const char* path) {
  std::string name = path;
  if (!name.empty() && name[0] == '/') {
    name = "Z:" + name;
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
  }
  return name;
}

// The child's findings go into its log as "check <name>: <value>".
void Check(const char* name, const std::string& value) {
  LogPrint("check %s: %s", name, value.c_str());
}
void Check(const char* name, long long value) { Check(name, std::to_string(value)); }

// The other slots of a table that failed to load: they fail without touching
// their arguments.
void CheckUnloadedSlots(const PucLibrary& library) {
  PucDetectParams params = {};
  PucDetectResult result = {};
  result.cameraCount = 77;
  PucHandle handle = reinterpret_cast<PucHandle>(0x1234);
  std::uint32_t width = 5;
  std::uint32_t height = 6;
  bool untouched = library.PUC_DetectDevice2(&params, &result) == kPucLibraryNotLoaded &&
                   library.PUC_OpenDevice2(0, &handle) == kPucLibraryNotLoaded &&
                   library.PUC_GetResolution(handle, &width, &height) == kPucLibraryNotLoaded &&
                   library.PUC_CloseDevice(handle) == kPucLibraryNotLoaded &&
                   result.cameraCount == 77 && handle == reinterpret_cast<PucHandle>(0x1234) &&
                   width == 5 && height == 6;
  Check("unloaded slots fail untouched", untouched ? 1 : 0);
}

// Opens, runs and closes the camera through the DLL and logs what it saw.
void RunCamera(const PucLibrary& library) {
  Camera camera(library);
  const bool opened = camera.Open(1000);
  Check("opened", opened ? 1 : 0);
  if (!opened) {
    CheckUnloadedSlots(library);
    camera.Close();
    return;
  }

  // The slots are now the DLL's exports themselves, from the program's
  // folder.
  HMODULE dll = GetModuleHandleA("PUCLIB.dll");
  char dllPath[MAX_PATH + 1] = {};
  if (dll != nullptr) GetModuleFileNameA(dll, dllPath, MAX_PATH);
  Check("module", dllPath);
  std::vector<void*> slots = Slots(library);
  int exports = 0;
  for (std::size_t i = 1; i < slots.size(); ++i) {
    FARPROC found = dll != nullptr ? GetProcAddress(dll, kExports[i]) : nullptr;
    if (found != nullptr && reinterpret_cast<void*>(found) == slots[i]) ++exports;
  }
  Check("slots that are the exports", exports);

  const bool started = camera.Start();
  Check("started", started ? 1 : 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::uint8_t> frame(camera.xferSize);
  std::uint64_t lastSeen = 0;
  std::uint64_t good = 0;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(camera.mutex);
      good = camera.newFrameCount;
    }
    if (good >= 300) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Check("good frames", static_cast<long long>(good));

  // The newest frame, decoded by the DLL with 4 threads and, for reference,
  // by the codec itself in this program.
  bool copied = camera.CopyLatestIfNew(frame, lastSeen);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(camera.height) * camera.lineBytes, 0);
  std::vector<std::uint8_t> reference(pixels.size(), 0);
  bool decoded = copied && camera.DecodeFrame(frame.data(), frame.size(), pixels.data(),
                                              pixels.size(), 4);
  bool same = decoded &&
              DecodeFrame(reference.data(), camera.lineBytes, static_cast<int>(camera.width),
                          static_cast<int>(camera.height), frame.data(), 1) == 0 &&
              pixels == reference;
  int lowest = 255;
  int highest = 0;
  for (std::uint8_t p : pixels) {
    lowest = p < lowest ? p : lowest;
    highest = p > highest ? p : highest;
  }
  Check("decoded as the codec does", same ? 1 : 0);
  Check("grey range", highest - lowest);

  // The history: consecutive slots one sequence step apart but for frames
  // that were damaged or lost, never a step back.
  int backward = 0;
  long long gaps = 0;
  {
    std::lock_guard<std::mutex> lock(camera.mutex);
    for (std::uint64_t k = 1; k < camera.ringFill && k < camera.ringWrite; ++k) {
      std::int64_t step = camera.ringSeqs[k] - camera.ringSeqs[k - 1];
      if (step <= 0) ++backward;
      if (step > 1) gaps += step - 1;
    }
  }
  Check("history steps back", backward);
  Check("history gaps", gaps);

  if (started) camera.Stop();
  camera.Close();
  std::int32_t received = 0;
  std::int32_t damaged = 0;
  {
    std::lock_guard<std::mutex> lock(camera.mutex);
    received = camera.receivedCount;
    damaged = camera.damagedCount;
  }
  Check("received", received);
  Check("damaged", damaged);
}

}  // namespace

TAVRISK_CHILD(Camera) {
  LogOpen();
  RunCamera(PlatformPucLibrary());
  LogClose();
  return 0;
}

namespace {

struct LoaderRun {
  std::string folder;
  long exitCode = -1;
  std::vector<std::string> messages;  // the log's lines without their stamps

  // The value of "check <name>: <value>"; "" when the child did not log it.
  std::string Value(const std::string& name) const {
    const std::string head = "check " + name + ": ";
    for (const std::string& m : messages) {
      if (m.compare(0, head.size(), head) == 0) return m.substr(head.size());
    }
    return "";
  }
  long long Number(const std::string& name) const {
    std::string v = Value(name);
    return v.empty() ? -1 : std::atoll(v.c_str());
  }
  bool Has(const std::string& message) const {
    for (const std::string& m : messages) {
      if (m == message) return true;
    }
    return false;
  }
};

std::vector<std::string> LogMessagesIn(const std::string& logs) {
  std::vector<std::string> messages;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((logs + "\\*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return messages;
  std::string content = ReadWholeFile(logs + "\\" + found.cFileName);
  FindClose(search);
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 25) messages.push_back(line.substr(25));
    at = end + 1;
  }
  return messages;
}

// Runs the Camera child from a copy of this program in a fresh folder, with
// dllSource (a build file; none when empty) copied beside it as PUCLIB.dll.
LoaderRun RunLoader(const std::string& name, const std::string& dllSource,
                    const std::string& currentFolder = "") {
  LoaderRun run;
  run.folder = FreshTestFolder("puclib_" + name);
  std::string program = CopySelfInto(run.folder, "camera_child.exe");
  EXPECT_FALSE(program.empty());
  if (!dllSource.empty()) {
    EXPECT_TRUE(CopyFileA(dllSource.c_str(), (run.folder + "\\PUCLIB.dll").c_str(), FALSE))
        << dllSource;
  }
  std::string error;
  ChildOptions options;
  options.currentFolder = currentFolder;
  options.shareOutput = true;
  run.exitCode = RunChildProgram(program, "Camera", options, &error);
  EXPECT_EQ(run.exitCode, 0) << error;
  run.messages = LogMessagesIn(run.folder + "\\logs");
  return run;
}

std::string AllMessages(const LoaderRun& run) {
  std::string all;
  for (const std::string& m : run.messages) all += m + "\n";
  return all;
}

const std::string kDll = BuildFile(TAVRISK_PUCLIB_FILE);
const std::string kDllWithoutDecode = BuildFile(TAVRISK_PUCLIB_INCOMPLETE_FILE);

TEST(PuclibLoaderTest, RunsTheCameraThroughTheDllBesideTheProgram) {
  LoaderRun run = RunLoader("present", kDll);
  const std::string all = AllMessages(run);
  // Camera::Open's lines, with the virtual camera's answers.
  const char* const openLines[] = {
      "PUC_Initialize: 0",
      "PUC_DetectDevice2: 0, 1 camera(s)",
      "PUC_OpenDevice2: 0",
      "PUC_SetResolution(800, 600): 0",
      "PUC_SetFramerateShutter(1000, 1000): 0",
      "GbE-2: 800x600, 1000 fps, shutter 1/1000, ring 2100 frames (240 MB)",
      "PUC_BeginXferData: 0",
  };
  for (const char* line : openLines) EXPECT_TRUE(run.Has(line)) << line << " in\n" << all;
  EXPECT_EQ(run.Number("opened"), 1) << all;
  EXPECT_EQ(run.Number("started"), 1) << all;

  // Loaded from the program's folder, and called directly.
  EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, run.Value("module").c_str(), -1,
                           (run.folder + "\\PUCLIB.dll").c_str(), -1),
            CSTR_EQUAL)
      << run.Value("module");
  EXPECT_EQ(run.Number("slots that are the exports"), 12);

  // Frames came through the transfer callback, with their records intact.
  EXPECT_GE(run.Number("good frames"), 300) << all;
  EXPECT_EQ(run.Number("decoded as the codec does"), 1);
  EXPECT_GT(run.Number("grey range"), 50) << "a picture of the scene, not a blank";
  EXPECT_EQ(run.Number("history steps back"), 0);
  const long long received = run.Number("received");
  const long long damaged = run.Number("damaged");
  EXPECT_GE(received, run.Number("good frames"));
  // One frame in 500 is damaged; only those and frames lost on a slow
  // machine leave gaps in the history.
  EXPECT_LE(damaged, received / 100 + 2);
  EXPECT_GE(run.Number("history gaps"), 0);
  EXPECT_TRUE(run.Has("GbE-2 total: received " + std::to_string(received) + ", damaged " +
                      std::to_string(damaged)))
      << all;
}

struct FailureCase {
  const char* name;
  std::string dll;           // copied beside the program as PUCLIB.dll; none when empty
  bool dllInCurrentFolder;   // the DLL lies in the current folder instead
  std::vector<std::string> lines;  // expected log lines, after "log file:"
};

TEST(PuclibLoaderTest, WithoutAUsableDllInitializeFailsAndTheRunGoesOn) {
  const std::string junk = FreshTestFolder("puclib_junk") + "\\not_a_dll.dll";
  std::FILE* f = std::fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("this is not a program file\n", f);
  std::fclose(f);
  const std::string elsewhere = FreshTestFolder("puclib_elsewhere");
  ASSERT_TRUE(CopyFileA(kDll.c_str(), (elsewhere + "\\PUCLIB.dll").c_str(), FALSE));

  const FailureCase cases[] = {
      {"missing", "", false, {"cannot load", "PUC_Initialize: -1001"}},
      // A PUCLIB.dll in the current folder (or on the search path) is not
      // the program's own and is not loaded.
      {"current_folder", "", true, {"cannot load", "PUC_Initialize: -1001"}},
      {"not_a_dll", junk, false, {"cannot load", "PUC_Initialize: -1001"}},
      {"no_decode", kDllWithoutDecode, false,
       {"PUCLIB.dll: export PUC_DecodeDataMultiThread is missing", "PUC_Initialize: -1002"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoaderRun run = RunLoader(c.name, c.dll, c.dllInCurrentFolder ? elsewhere : "");
    const std::string all = AllMessages(run);
    ASSERT_GE(run.messages.size(), 3u) << all;
    // The loader's line says what was missing, then Camera::Open logs the
    // code and gives up at once.
    if (c.lines[0] == "cannot load") {
      const std::string head = "PUCLIB.dll: cannot load " + run.folder + "\\PUCLIB.dll (error ";
      EXPECT_EQ(run.messages[1].compare(0, head.size(), head), 0) << all;
      EXPECT_NE(run.messages[1], head + "0)") << "the system's error code is shown";
    } else {
      EXPECT_EQ(run.messages[1], c.lines[0]) << all;
    }
    EXPECT_EQ(run.messages[2], c.lines[1]) << all;
    EXPECT_EQ(run.Number("opened"), 0) << all;
    EXPECT_EQ(run.Number("unloaded slots fail untouched"), 1) << all;
    for (const std::string& m : run.messages) {
      EXPECT_NE(m.compare(0, 18, "PUC_DetectDevice2:"), 0) << "nothing after the failure";
    }
  }
}

}  // namespace
