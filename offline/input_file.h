#pragma once
// The offline input, read in a fixed buffer: opened without blocking on what
// is not a regular file (a FIFO without a writer, a device, a folder), read
// sequentially and re-read from any frame.

#include <cstddef>
#include <cstdint>
#include <string>

struct InputFile {
  std::intptr_t handle = -1;  // the platform's handle; -1 when not open
};

// Opens path for reading. Returns false with the system's reason in
// *reason, or with "not a regular file (<kind>)" for anything but a regular
// file, without waiting for a FIFO's writer.
bool OpenInputFile(const std::string& path, InputFile& file, std::string& reason);

// Reads up to `bytes` bytes into `to`; returns how many were read, 0 at the
// end of the file and -1 on a read error (with the system's reason).
long long ReadInputFile(InputFile& file, void* to, std::size_t bytes, std::string& reason);

// The file's length in bytes; -1 when it cannot be told.
long long InputFileSize(InputFile& file);

// Moves the read position to `offset` bytes from the start. False on failure.
bool SeekInputFile(InputFile& file, std::uint64_t offset);

// Closes the file if it is open.
void CloseInputFile(InputFile& file);
