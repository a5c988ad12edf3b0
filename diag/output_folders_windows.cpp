// Windows: the program's folders stay beside it (a Windows user installs it
// into a folder of their own, see the README).
#include "diag/output_folders.h"

#include "diag/platform.h"

OutputFacts ReadOutputFacts() {
  OutputFacts facts;
  facts.programDirectory = ProgramDirectory();
  facts.besideProgramAllowed = true;
  return facts;
}
