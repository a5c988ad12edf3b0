/*
 * Starts the test program again as a child process and manages the files such runs need. Children
 * register themselves in a map before main runs; the restarted program looks its child up there by
 * the name on its command line. RunChild fills in this program's own path and hands over to
 * RunChildProgram, which starts the process, waits and turns its exit code into the result. The
 * folder helpers give a run an empty place and a copy of the program to run there.
 */
#include "support/windows_test_support.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "diag/platform.h"

namespace {

// A local static is built on first use, so registrations from other files' static initialisers
// find a constructed map whatever order those initialisers run in.
std::map<std::string, ChildMain>& Children() {
  static std::map<std::string, ChildMain> children;
  return children;
}

// Empties the folder depth first, because RemoveDirectoryA only removes empty folders. Failed
// deletions are not reported.
void RemoveFolderTree(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      // Without this skip the recursion would re-enter the same folder and climb into its parent.
      if (name == "." || name == "..") continue;
      std::string path = folder + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveFolderTree(path);
      } else {
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(search, &found));
    FindClose(search);
  }
  RemoveDirectoryA(folder.c_str());
}

}  // namespace

bool RegisterChild(const char* name, ChildMain run) {
  // A repeated name replaces the earlier child.
  Children()[name] = run;
  return true;
}

int RunRegisteredChild(const char* name, int argc, char** argv) {
  auto found = Children().find(name);
  if (found == Children().end()) {
    std::fprintf(stderr, "no child named %s\n", name);
    return -1;
  }
  return found->second(argc, argv);
}

long RunChild(const std::string& nameAndArgs, unsigned long creationFlags, unsigned long timeoutMs,
              std::string* error) {
  char program[MAX_PATH + 1];
  std::memset(program, 0, sizeof program);
  GetModuleFileNameA(nullptr, program, MAX_PATH);
  ChildOptions options;
  options.creationFlags = creationFlags;
  options.timeoutMs = timeoutMs;
  return RunChildProgram(program, nameAndArgs, options, error);
}

long RunChildProgram(const std::string& program, const std::string& nameAndArgs,
                     const ChildOptions& options, std::string* error) {
  // The quotes keep a path with spaces as one argument. nameAndArgs is split at its spaces:
  // "Report a b" gives main argc 5, and the child receives argc 2 with a and b.
  std::string commandLine = "\"" + program + "\" --child " + nameAndArgs;

  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  BOOL inherit = FALSE;
  // Sharing needs all three: inheritable handles, STARTF_USESTDHANDLES and inherit set to TRUE.
  if (options.shareOutput) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(errors, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    inherit = TRUE;
  }
  PROCESS_INFORMATION process;
  std::memset(&process, 0, sizeof process);
  if (!CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, inherit,
                      options.creationFlags, nullptr,
                      options.currentFolder.empty() ? nullptr : options.currentFolder.c_str(),
                      &startup, &process)) {
    if (error != nullptr) *error = "CreateProcess failed " + std::to_string(GetLastError());
    return -1;
  }
  long result = -1;
  if (WaitForSingleObject(process.hProcess, options.timeoutMs) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // long has 32 bits on Windows, so 0xC000013A comes back negative and callers compare against
    // the same cast. A child that itself returns -1 leaves *error untouched.
    result = static_cast<long>(code);
  } else {
    TerminateProcess(process.hProcess, 1);
    if (error != nullptr) *error = "child did not end in time";
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

std::string CopySelfInto(const std::string& folder, const std::string& fileName) {
  char program[MAX_PATH + 1];
  std::memset(program, 0, sizeof program);
  GetModuleFileNameA(nullptr, program, MAX_PATH);
  std::string copy = folder + "\\" + fileName;
  if (!CopyFileA(program, copy.c_str(), FALSE)) return std::string();
  return copy;
}

std::string ReadWholeFile(const std::string& path) {
  std::string content;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return content;
  char block[4096];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) content.append(block, n);
  std::fclose(file);
  return content;
}

std::string FreshTestFolder(const std::string& name) {
  std::string tmp = ProgramDirectory() + "\\tmp";
  CreateDirectoryA(tmp.c_str(), nullptr);
  std::string folder = tmp + "\\" + name;
  // Clears leftovers of an earlier run before the folder is made again.
  RemoveFolderTree(folder);
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function; Windows' own does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
