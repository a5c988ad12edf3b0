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

// The stem of a file's temporary name while it is written: "partial_"
// before the last component of stem, in the same folder
// ("logs/partial_offline_<stamp>" for "logs/offline_<stamp>").
std::string PartialStem(const std::string& stem);

// Gives the complete file at `from` the first free numbered name of stem and
// ext, never replacing a file. path receives the name. False when no name
// could be given (errno says why): the file then keeps its name `from`.
bool RenameToFreeName(const std::string& from, const std::string& stem, const std::string& ext,
                      std::string& path);

// Writes size bytes as a new file of the first free numbered name of stem
// and ext. The bytes go into a temporary file first (PartialStem(stem) +
// ext, or its next free number), every write and the close checked, and
// that file is renamed once it is whole: a file under the final name is
// never incomplete, whenever the program is ended. On failure nothing of it
// is left, path holds the name it was to have and reason the system's
// reason.
bool WriteFreeFile(const std::string& stem, const std::string& ext, const void* data,
                   std::size_t size, std::string& path, std::string& reason);

// The system's text for an errno value.
std::string SystemReason(int error);
