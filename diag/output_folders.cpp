#include "diag/output_folders.h"

#include "diag/platform.h"

namespace {

std::string Joined(const std::string& folder, const char* name) {
  return folder + kPathSeparator + name;
}

// A text between double quotes, with the backslash escapes the file format
// allows (\" \\ \$ \`) undone.
bool Unquote(const std::string& in, std::string& out) {
  if (in.size() < 2 || in.front() != '"' || in.back() != '"') return false;
  out.clear();
  for (std::size_t i = 1; i + 1 < in.size(); ++i) {
    if (in[i] == '\\' && i + 2 < in.size()) ++i;
    out += in[i];
  }
  return true;
}

}  // namespace

std::string UserDirFromText(const std::string& text, const char* key, const std::string& home) {
  const std::string prefix = std::string(key) + "=";
  std::string found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value;
    if (!Unquote(line.substr(prefix.size()), value)) continue;
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
      found = home + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      found = value;
    }
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

OutputFolders ChooseOutputFolders(const OutputFacts& facts) {
  OutputFolders f;
  if (facts.besideProgramAllowed || facts.home.empty()) {
    // Without a home folder there is no user folder to fall back to; beside
    // the program the open of the log decides, as it always has.
    f.logs = Joined(facts.programDirectory, "logs");
    f.recordings = Joined(facts.programDirectory, "recordings");
    return f;
  }
  f.besideProgram = false;
  // XDG_STATE_HOME counts only as an absolute path; a relative one is ignored.
  const std::string state = !facts.xdgStateHome.empty() && facts.xdgStateHome[0] == '/'
                                ? facts.xdgStateHome
                                : facts.home + "/.local/state";
  f.logs = Joined(state, "tavrisk");
  std::string videos = UserDirFromText(facts.userDirsText, "XDG_VIDEOS_DIR", facts.home);
  if (videos.empty()) videos = facts.home + "/Videos";
  f.recordings = Joined(videos, "Tavrisk");
  return f;
}

OutputFolders ProgramOutputFolders() {
  // Read once, so that the log and every save of a run agree, and so that a
  // save job's thread reads no environment.
  static const OutputFolders folders = ChooseOutputFolders(ReadOutputFacts());
  return folders;
}

bool MakeFolderPath(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      const std::string part = path.substr(0, i);
      // A drive ("C:") is no folder to make.
      if (part.back() != ':' && !PathExists(part)) MakeFolder(part);
    }
  }
  return PathExists(path);
}
