// Prints every method the main window's page can call, one a line:
//   <package> TAB <type> TAB <method> TAB <number of arguments>
// The front end's build turns the list into the types its calls are
// checked against, so a call of a method the back end does not bind fails
// the type check.
#include <cstdio>

#include "main_ui.h"

int main() {
  auto bindings = kx::launcher::MainWindowBindings();
  for (const auto& m : bindings->Methods())
    std::printf("%s\t%s\t%s\t%d\n", m.package.c_str(), m.type.c_str(), m.method.c_str(), bindings->Arity(m));
  return std::fflush(stdout) == 0 ? 0 : 1;
}
