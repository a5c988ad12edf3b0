// The camera library on Windows: PUCLIB.dll, loaded at run time from the
// program's own folder by the table's PUC_Initialize. Every one of the
// thirteen exports is looked up by its name; when all are there, the table's
// slots become the exports themselves and the DLL's own PUC_Initialize runs.
// Without the DLL, or with one that lacks an export, PUC_Initialize fails with
// kPucLibraryNotLoaded or kPucExportMissing (after a log line that says what
// was missing) and the program runs without the camera.
//
// The table's function types are the exports' binary interface. A 64-bit
// Windows process has a single calling convention for them (the x64 one:
// the first four arguments in registers, 32-bit results in eax), so the
// looked-up addresses are called through the table's types as they are.
#include <windows.h>

#include <string>

#include "camera/puc_library.h"
#include "diag/log.h"
#include "diag/platform.h"

namespace {

const char kDllName[] = "PUCLIB.dll";

// The slots before the DLL is loaded: they fail and touch nothing.
PucResult NotLoadedDetect(PucDetectParams*, PucDetectResult*) { return kPucLibraryNotLoaded; }
PucResult NotLoadedOpen(std::uint32_t, PucHandle*) { return kPucLibraryNotLoaded; }
PucResult NotLoadedSize(PucHandle, std::uint32_t, std::uint32_t) { return kPucLibraryNotLoaded; }
PucResult NotLoadedGetSize(PucHandle, std::uint32_t*, std::uint32_t*) {
  return kPucLibraryNotLoaded;
}
PucResult NotLoadedQuantization(PucHandle, PucQuantization*) { return kPucLibraryNotLoaded; }
PucResult NotLoadedGetValue(PucHandle, std::uint32_t*) { return kPucLibraryNotLoaded; }
PucResult NotLoadedSetValue(PucHandle, std::uint32_t) { return kPucLibraryNotLoaded; }
PucResult NotLoadedBegin(PucHandle, PucTransferCallback, void*) { return kPucLibraryNotLoaded; }
PucResult NotLoadedHandle(PucHandle) { return kPucLibraryNotLoaded; }
PucResult NotLoadedDecode(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t, const std::uint8_t*, const PucQuantization*,
                          std::uint32_t) {
  return kPucLibraryNotLoaded;
}

PucResult LoaderInitialize();

PucLibrary NotLoadedTable() {
  PucLibrary table;
  table.PUC_Initialize = LoaderInitialize;
  table.PUC_DetectDevice2 = NotLoadedDetect;
  table.PUC_OpenDevice2 = NotLoadedOpen;
  table.PUC_SetResolution = NotLoadedSize;
  table.PUC_SetFramerateShutter = NotLoadedSize;
  table.PUC_GetResolution = NotLoadedGetSize;
  table.PUC_GetQuantization2 = NotLoadedQuantization;
  table.PUC_GetXferDataSize = NotLoadedGetValue;
  table.PUC_SetRingBufferCount = NotLoadedSetValue;
  table.PUC_BeginXferData = NotLoadedBegin;
  table.PUC_EndXferData = NotLoadedHandle;
  table.PUC_CloseDevice = NotLoadedHandle;
  table.PUC_DecodeDataMultiThread = NotLoadedDecode;
  return table;
}

// The table handed out. Its slots are written only by LoaderInitialize, on
// the main thread, before the camera starts any other thread that uses it.
PucLibrary& Table() {
  static PucLibrary table = NotLoadedTable();
  return table;
}

// The DLL's own PUC_Initialize once every export was found; null before.
PucResult (*DllInitialize)() = nullptr;

// Looks up one export into *slot. False, with a log line, when it is missing.
template <typename Slot>
bool FindExport(HMODULE dll, const char* name, Slot* slot) {
  FARPROC found = GetProcAddress(dll, name);
  if (found == nullptr) {
    LogPrint("%s: export %s is missing", kDllName, name);
    return false;
  }
  // Through void(*)(): the cast the compiler accepts between unrelated
  // function types without a warning.
  *slot = reinterpret_cast<Slot>(reinterpret_cast<void (*)()>(found));
  return true;
}

PucResult Load() {
  // The full path, so that no other folder of the DLL search order is
  // tried for PUCLIB.dll; the altered search path makes the DLLs it needs
  // itself (the camera software's others) come from its folder too.
  const std::string path = ProgramDirectory() + kPathSeparator + kDllName;
  HMODULE dll = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (dll == nullptr) {
    LogPrint("%s: cannot load %s (error %lu)", kDllName, path.c_str(),
             static_cast<unsigned long>(GetLastError()));
    return kPucLibraryNotLoaded;
  }

  PucLibrary found = Table();
  PucResult (*initialize)() = nullptr;
  bool all = FindExport(dll, "PUC_Initialize", &initialize);
  all = FindExport(dll, "PUC_DetectDevice2", &found.PUC_DetectDevice2) && all;
  all = FindExport(dll, "PUC_OpenDevice2", &found.PUC_OpenDevice2) && all;
  all = FindExport(dll, "PUC_SetResolution", &found.PUC_SetResolution) && all;
  all = FindExport(dll, "PUC_SetFramerateShutter", &found.PUC_SetFramerateShutter) && all;
  all = FindExport(dll, "PUC_GetResolution", &found.PUC_GetResolution) && all;
  all = FindExport(dll, "PUC_GetQuantization2", &found.PUC_GetQuantization2) && all;
  all = FindExport(dll, "PUC_GetXferDataSize", &found.PUC_GetXferDataSize) && all;
  all = FindExport(dll, "PUC_SetRingBufferCount", &found.PUC_SetRingBufferCount) && all;
  all = FindExport(dll, "PUC_BeginXferData", &found.PUC_BeginXferData) && all;
  all = FindExport(dll, "PUC_EndXferData", &found.PUC_EndXferData) && all;
  all = FindExport(dll, "PUC_CloseDevice", &found.PUC_CloseDevice) && all;
  all = FindExport(dll, "PUC_DecodeDataMultiThread", &found.PUC_DecodeDataMultiThread) && all;
  if (!all) {
    // Every missing export has been named; the next PUC_Initialize tries
    // again from the start.
    FreeLibrary(dll);
    return kPucExportMissing;
  }
  // The table keeps its own PUC_Initialize, which calls the DLL's from now on.
  Table() = found;
  DllInitialize = initialize;
  return 0;
}

PucResult LoaderInitialize() {
  // The DLL stays loaded for the rest of the process, as the library is
  // never shut down.
  if (DllInitialize == nullptr) {
    PucResult loaded = Load();
    if (loaded != 0) return loaded;
  }
  return DllInitialize();
}

}  // namespace

const PucLibrary& PlatformPucLibrary() { return Table(); }
