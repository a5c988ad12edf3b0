#pragma once
// Files the program creates never replace another file. Each one is created
// exclusively, and a name already taken (by an earlier file, or by another
// copy of the program started in the same second) makes way for the next
// free one: stem + ext, then stem + "_2" + ext, stem + "_3" + ext, ...
//
// Any thread; the system decides between two creators of one name.

#include <cstddef>
#include <cstdio>
#include <string>

// stem + ext for n = 1, stem + "_<n>" + ext for n > 1.
std::string NumberedName(const std::string& stem, int n, const std::string& ext);

// Creates the first free numbered name of stem and ext and opens it for
// writing (text: text mode). path receives the name. nullptr when the file
// could not be created for another reason than a taken name (errno says
// why); path then holds the name that failed.
std::FILE* CreateFreeFile(const std::string& stem, const std::string& ext, bool text,
                          std::string& path);

// Writes size bytes into a new file of the first free numbered name, checking
// every write and the close. On failure nothing of it is left, path holds
// the name that was tried and reason the system's reason.
bool WriteFreeFile(const std::string& stem, const std::string& ext, const void* data,
                   std::size_t size, std::string& path, std::string& reason);

// The system's text for an errno value.
std::string SystemReason(int error);
