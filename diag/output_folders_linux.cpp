// Linux: an installed program writes into the user's XDG folders.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "diag/output_folders.h"
#include "diag/platform.h"

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

OutputFacts ReadOutputFacts() {
  OutputFacts facts;
  facts.programDirectory = ProgramDirectory();
  // Run as root, the install folders (cmake --install's and the Debian
  // package's) are writable too; they still are no place for logs.
  bool installed = false;
#ifdef TAVRISK_INSTALL_BINDIRS
  for (const char* bindir : {TAVRISK_INSTALL_BINDIRS}) {
    if (facts.programDirectory == bindir) installed = true;
  }
#endif
  facts.besideProgramAllowed = !installed && access(facts.programDirectory.c_str(), W_OK) == 0;
  facts.home = Environment("HOME");
  if (facts.home.empty()) {
    const passwd* user = getpwuid(getuid());
    if (user != nullptr && user->pw_dir != nullptr) facts.home = user->pw_dir;
  }
  facts.xdgStateHome = Environment("XDG_STATE_HOME");
  std::string config = Environment("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = facts.home + "/.config";
  if (!facts.home.empty()) facts.userDirsText = ReadWholeFile(config + "/user-dirs.dirs");
  return facts;
}
