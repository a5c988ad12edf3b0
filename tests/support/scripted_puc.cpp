/*
 * Plays a camera library through a table of plain functions whose results come from one file-wide
 * script. Each call leaves a text or a copy of its arguments in records guarded by RecordMutex.
 * BeginXferData keeps the caller's callback; frames then reach it either from DeliverFrame on the
 * test's own thread or from a timed transfer thread, which EndXferData and ResetScriptedPuc stop
 * and join. As all state is shared by the whole program, a test has to call ResetScriptedPuc to be
 * free of what an earlier one left.
 */
#include "support/scripted_puc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

// The functions here compare and print handles but never follow them, so the address need not
// point to anything.
const PucHandle kScriptedHandle = reinterpret_cast<PucHandle>(static_cast<std::uintptr_t>(0x5eed));

namespace {

// Not guarded by the mutex. The transfer thread works on a copy, so changes made after
// BeginXferData do not reach a transfer already running.
PucScript Script;

std::mutex RecordMutex;                 // guards the records below
std::vector<std::string> Calls;
PucDetectParams DetectParams;
PucDetectResult DetectResult;
int Decodes = 0;
PucDecodeCall LastDecodeCall;

// Written by PUC_BeginXferData on the test's thread, read on the same thread
// and handed to the transfer thread by value.
PucTransferCallback Callback = nullptr;
void* User = nullptr;

std::thread TransferThread;
std::atomic<bool> StopTransfer{false};
std::atomic<int> Delivered{0};

// Gives the script's handle a fixed letter, so expected texts such as "PUC_SetResolution(H, 640,
// 480)" do not depend on an address. A foreign handle shows as its pointer value.
std::string HandleText(PucHandle handle) {
  if (handle == nullptr) return "0";
  if (handle == Script.handle) return "H";
  char text[32];
  std::snprintf(text, sizeof text, "%p", handle);
  return text;
}

void Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(RecordMutex);
  Calls.push_back(call);
}

void RecordWithHandle(const char* name, PucHandle handle, const std::string& rest) {
  Record(std::string(name) + "(" + HandleText(handle) + rest + ")");
}

std::string Numbers(std::uint32_t a, std::uint32_t b) {
  return ", " + std::to_string(a) + ", " + std::to_string(b);
}

// Each due time is counted from the start, not from the frame before, so a slow callback does not
// shift the later frames; those already due follow at once.
void RunTransfer(PucTransferCallback callback, void* user, PucScript script) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> data(script.xferSize);
  for (int i = 0; i < script.threadFrames && !StopTransfer.load(); ++i) {
    double at = script.threadPeriod * i;
    // With a period of 0.01 s, a pause of 1 s and threadPauseAfter 4, frame 4 is due at 0.04 s and
    // frame 5 at 1.05 s. A negative threadPauseAfter means no pause.
    if (script.threadPauseAfter >= 0 && i > script.threadPauseAfter) at += script.threadPauseSeconds;
    // In short steps, so that a long pause does not hold up the end.
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(at));
    while (std::chrono::steady_clock::now() < due && !StopTransfer.load()) {
      const auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
      std::this_thread::sleep_until(std::min(due, step));
    }
    if (StopTransfer.load()) break;
    // The cast wraps as a 16-bit counter does: from 65,534 the numbers go 65,534, 65,535, 0.
    const auto sequence = static_cast<std::uint16_t>(script.threadFirstSequence + i);
    // Every byte is the low byte of the sequence number, so the data tells which frame it came
    // from.
    std::memset(data.data(), sequence & 0xff, data.size());
    PucTransferRecord record;
    record.data = data.data();
    record.dataSize = script.xferSize;
    record.sequence = sequence;
    // With 3, frames 2, 5 and 8 are damaged. The test for 0 also keeps the remainder from dividing
    // by zero.
    record.damaged = script.threadDamagedEvery > 0 &&
                     i % script.threadDamagedEvery == script.threadDamagedEvery - 1;
    // The record and its data are used again for the next frame, so the callback must copy what it
    // wants to keep.
    callback(&record, user);
    // Counted after the callback has returned, so a waiting test knows that the frame was fully
    // handled.
    Delivered.fetch_add(1);
  }
}

// Lowers the flag again only after the join, so the old thread is sure to see it and the next one
// does not stop at once. Must not run inside the callback, where the thread would join itself.
void EndTransferThread() {
  StopTransfer.store(true);
  if (TransferThread.joinable()) TransferThread.join();
  StopTransfer.store(false);
}

PucResult Initialize() {
  Record("PUC_Initialize()");
  return Script.initialize;
}

PucResult DetectDevice(PucDetectParams* params, PucDetectResult* result) {
  Record("PUC_DetectDevice2()");
  {
    std::lock_guard<std::mutex> lock(RecordMutex);
    // Copied before cameraCount is written, so the test sees the structures as the caller filled
    // them.
    DetectParams = *params;
    DetectResult = *result;
  }
  result->cameraCount = Script.cameraCount;
  return Script.detect;
}

PucResult OpenDevice(std::uint32_t index, PucHandle* handle) {
  Record("PUC_OpenDevice2(" + std::to_string(index) + ")");
  // A failed open leaves the caller's handle alone unless the script asks for one to be written
  // all the same.
  if (Script.openDevice == 0 || Script.handleWrittenOnFailure) *handle = Script.handle;
  return Script.openDevice;
}

PucResult SetResolution(PucHandle handle, std::uint32_t width, std::uint32_t height) {
  RecordWithHandle("PUC_SetResolution", handle, Numbers(width, height));
  return Script.setResolution;
}

PucResult SetFramerateShutter(PucHandle handle, std::uint32_t fps, std::uint32_t shutter) {
  RecordWithHandle("PUC_SetFramerateShutter", handle, Numbers(fps, shutter));
  return Script.setFramerateShutter;
}

PucResult GetResolution(PucHandle handle, std::uint32_t* width, std::uint32_t* height) {
  RecordWithHandle("PUC_GetResolution", handle, "");
  *width = Script.width;
  *height = Script.height;
  return Script.getResolution;
}

PucResult GetQuantization(PucHandle handle, PucQuantization* quantization) {
  RecordWithHandle("PUC_GetQuantization2", handle, "");
  // The values count up from the seed and wrap at 256: with seed 200, byte 55 is 255 and byte 56
  // is 0.
  for (int k = 0; k < 128; ++k) {
    quantization->bytes[k] = static_cast<std::uint8_t>(Script.quantizationSeed + k);
  }
  return Script.getQuantization;
}

PucResult GetXferDataSize(PucHandle handle, std::uint32_t* size) {
  RecordWithHandle("PUC_GetXferDataSize", handle, "");
  *size = Script.xferSize;
  return Script.getXferDataSize;
}

PucResult SetRingBufferCount(PucHandle handle, std::uint32_t count) {
  RecordWithHandle("PUC_SetRingBufferCount", handle, ", " + std::to_string(count));
  return Script.setRingBufferCount;
}

PucResult BeginXferData(PucHandle handle, PucTransferCallback callback, void* user) {
  RecordWithHandle("PUC_BeginXferData", handle, "");
  // A refused start leaves the callback registered before, if there was one, in place.
  if (Script.beginXfer != 0) return Script.beginXfer;
  Callback = callback;
  User = user;
  if (Script.threadFrames > 0) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier transfer
    // is stopped first.
    EndTransferThread();
    Delivered.store(0);
    TransferThread = std::thread(RunTransfer, callback, user, Script);
  }
  return 0;
}

PucResult EndXferData(PucHandle handle) {
  RecordWithHandle("PUC_EndXferData", handle, "");
  // Joins even when the script makes the call fail, so the thread makes no callback after this
  // returns. Callback stays set, so DeliverFrame can still play a late frame.
  EndTransferThread();
  return Script.endXfer;
}

PucResult CloseDevice(PucHandle handle) {
  RecordWithHandle("PUC_CloseDevice", handle, "");
  return Script.closeDevice;
}

PucResult DecodeData(std::uint8_t* pixels, std::uint32_t left, std::uint32_t top,
                     std::uint32_t width, std::uint32_t height, std::uint32_t lineBytes,
                     const std::uint8_t* data, const PucQuantization* quantization,
                     std::uint32_t threadCount) {
  {
    std::lock_guard<std::mutex> lock(RecordMutex);
    Decodes += 1;
    LastDecodeCall.pixels = pixels;
    LastDecodeCall.left = left;
    LastDecodeCall.top = top;
    LastDecodeCall.width = width;
    LastDecodeCall.height = height;
    LastDecodeCall.lineBytes = lineBytes;
    LastDecodeCall.data = data;
    // The table is copied, while pixels and data are noted as addresses only.
    LastDecodeCall.quantization = *quantization;
    LastDecodeCall.threadCount = threadCount;
  }
  // A failed decode is counted and recorded but leaves the pixels untouched.
  if (Script.decode != 0) return Script.decode;
  // Row r is filled with data[0] + r, modulo 256: from 250, row 5 holds 255 and row 6 holds 0.
  // Only width bytes are written, so the padding up to lineBytes keeps its content.
  for (std::uint32_t r = 0; r < height; ++r) {
    std::memset(pixels + static_cast<std::size_t>(r) * lineBytes, (data[0] + r) & 0xff, width);
  }
  return 0;
}

PucLibrary MakeScriptedLibrary() {
  PucLibrary library;
  library.PUC_Initialize = Initialize;
  library.PUC_DetectDevice2 = DetectDevice;
  library.PUC_OpenDevice2 = OpenDevice;
  library.PUC_SetResolution = SetResolution;
  library.PUC_SetFramerateShutter = SetFramerateShutter;
  library.PUC_GetResolution = GetResolution;
  library.PUC_GetQuantization2 = GetQuantization;
  library.PUC_GetXferDataSize = GetXferDataSize;
  library.PUC_SetRingBufferCount = SetRingBufferCount;
  library.PUC_BeginXferData = BeginXferData;
  library.PUC_EndXferData = EndXferData;
  library.PUC_CloseDevice = CloseDevice;
  library.PUC_DecodeDataMultiThread = DecodeData;
  return library;
}

}  // namespace

PucScript& TheScript() { return Script; }

void ResetScriptedPuc() {
  // Comes first, so that no frame is delivered while the script and the records are cleared.
  EndTransferThread();
  Script = PucScript();
  std::lock_guard<std::mutex> lock(RecordMutex);
  Calls.clear();
  // A pattern other than zero keeps a detect call that never came from looking like one with
  // cleared structures.
  std::memset(&DetectParams, 0xee, sizeof DetectParams);
  std::memset(&DetectResult, 0xee, sizeof DetectResult);
  Decodes = 0;
  LastDecodeCall = PucDecodeCall();
  Callback = nullptr;
  User = nullptr;
  Delivered.store(0);
}

const PucLibrary& ScriptedPucLibrary() {
  // Holds function pointers only, so it outlasts each reset and references to it stay valid.
  static const PucLibrary library = MakeScriptedLibrary();
  return library;
}

std::vector<std::string> ScriptedPucCalls() {
  std::lock_guard<std::mutex> lock(RecordMutex);
  return Calls;
}

PucDetectParams LastDetectParams() {
  std::lock_guard<std::mutex> lock(RecordMutex);
  return DetectParams;
}

PucDetectResult LastDetectResult() {
  std::lock_guard<std::mutex> lock(RecordMutex);
  return DetectResult;
}

PucTransferCallback RegisteredCallback() { return Callback; }
void* RegisteredUser() { return User; }

// Calls back on the caller's thread and returns when the callback is done; false when no transfer
// was ever begun since the reset.
bool DeliverFrame(std::uint16_t sequence, const std::uint8_t* data, std::uint32_t dataSize,
                  bool damaged) {
  if (Callback == nullptr) return false;
  PucTransferRecord record;
  record.data = const_cast<std::uint8_t*>(data);
  record.dataSize = dataSize;
  record.sequence = sequence;
  record.damaged = damaged ? 1 : 0;
  Callback(&record, User);
  return true;
}

int ThreadDelivered() { return Delivered.load(); }

bool WaitForThreadDelivered(int count, double timeoutSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // The count is checked before the time, so a count already reached gives true even with a
  // time-out of 0.
  while (Delivered.load() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int DecodeCount() {
  std::lock_guard<std::mutex> lock(RecordMutex);
  return Decodes;
}

PucDecodeCall LastDecode() {
  std::lock_guard<std::mutex> lock(RecordMutex);
  return LastDecodeCall;
}
