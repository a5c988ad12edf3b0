#pragma once
// Where the program writes: the logs folder (log files, screenshots, crash
// dumps, offline pictures) and the recordings folder (saved clips).
//
// Beside the program, as "logs" and "recordings", when its folder is
// writable: a build tree, a folder the user unpacked it into, and always on
// Windows. An installed program (its folder not writable, or the folder it
// was installed to) writes into the user's folders instead, as a Linux
// program should: logs in $XDG_STATE_HOME/tavrisk (~/.local/state/tavrisk by
// default) and recordings in Tavrisk/ of the user's videos folder (the
// VIDEOS entry of user-dirs.dirs, ~/Videos by default).

#include <string>

struct OutputFolders {
  std::string logs;
  std::string recordings;
  bool besideProgram = true;  // false: the user's folders
};

// What the choice depends on, read from the process by ReadOutputFacts.
struct OutputFacts {
  std::string programDirectory;
  bool besideProgramAllowed = true;  // the program's folder is writable and not an install folder
  std::string home;                  // the user's home folder
  std::string xdgStateHome;          // $XDG_STATE_HOME as set ("" when unset)
  std::string userDirsText;          // the content of user-dirs.dirs ("" when missing)
};

// The folders for these facts. No file system access.
OutputFolders ChooseOutputFolders(const OutputFacts& facts);

// The folder that a user-dirs.dirs text gives for key (for example
// "XDG_VIDEOS_DIR"): its quoted value with a leading $HOME replaced by home.
// "" when the key is missing or its value is neither "$HOME..." nor absolute.
// The last line for the key wins, as when the shell reads the file.
std::string UserDirFromText(const std::string& text, const char* key, const std::string& home);

// The facts of this process (per platform: output_folders_linux.cpp,
// output_folders_windows.cpp).
OutputFacts ReadOutputFacts();

// ChooseOutputFolders(ReadOutputFacts()), read on the first call and kept
// for the run. Creates nothing. Any thread.
OutputFolders ProgramOutputFolders();

// Creates path and every missing folder above it. True when the folder
// exists afterwards.
bool MakeFolderPath(const std::string& path);
