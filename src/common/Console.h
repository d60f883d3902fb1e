// What the console programs share in reporting: a failed file operation
// ends the program with its one line and exit status.
#ifndef WYRL_CONSOLE_H
#define WYRL_CONSOLE_H

#include <cstdlib>
#include <iostream>

#include "Utils.h"

inline void ExitOnFailure(const wyrl::FileStatus& status) {
  if (status.ok()) return;
  std::cout << status.message << std::endl;
  std::exit(status.exitCode);
}

#endif  // WYRL_CONSOLE_H
