/*
 * Both builders only append to the SafeText they are given and allocate nothing themselves, so a
 * handler can call them inside a crashed process; the last function crashes on request.
 */
#include "diag/crash_handler.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

void AppendCrashDumpPath(SafeText& out, const char* folder, const LocalTime& t, int number) {
  out.Text(folder).Char(kPathSeparator).Text("crash_").FileStamp(t);
  if (number > 1) out.Char('_').Decimal(static_cast<unsigned>(number));
  out.Text(".dmp");
}

void AppendCrashLine(SafeText& out, const LocalTime& t, unsigned long code, const void* address,
                     unsigned long thread, const char* dumpPath) {
  out.LogStamp(t).Text("  CRASH: exception 0x").Hex(code, 8);
  // Two digits per byte: an 8-byte pointer gives width 16, a 4-byte one 8.
  out.Text(" at ").Hex(reinterpret_cast<std::uintptr_t>(address),
                       static_cast<int>(2 * sizeof(void*)));
  out.Text(", thread ").Decimal(thread).Text(", dump ").Text(dumpPath).Char('\n');
}

void CrashIfTestAsks() {
  const char* how = std::getenv("TAVRISK_TEST_CRASH");
  if (how == nullptr) return;
  if (std::strcmp(how, "access") == 0) {
    // volatile keeps the compiler from dropping the store, which must really run to fault.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (std::strcmp(how, "terminate") == 0) {
    std::terminate();
  }
}
