// What the console programs share in reporting: a failed file operation
// ends the program with its one line and exit status, and a settings
// problem is told in the trainer's option names.
#ifndef WYRL_CONSOLE_H
#define WYRL_CONSOLE_H

#include <cstdlib>
#include <iostream>
#include <string>

#include "Utils.h"

inline void ExitOnFailure(const wyrl::FileStatus& status) {
  if (status.ok()) return;
  std::cout << status.message << std::endl;
  std::exit(status.exitCode);
}

// The trainer's option of a setting.
inline const char* OptionName(wyrl::Field field) {
  switch (field) {
    case wyrl::Field::Depth: return "-D";
    case wyrl::Field::lW: return "-lW";
    case wyrl::Field::lTheta: return "-lT";
    case wyrl::Field::lThetaPrime: return "-lP";
    case wyrl::Field::Sigma: return "-S";
    case wyrl::Field::MaxIter: return "-I";
    case wyrl::Field::NRun: return "-N";
    default: return "";
  }
}

// The one line that tells a settings problem on the console, for training
// on dataFile.
inline std::string ProblemLine(const wyrl::SettingsProblem& problem, const std::string& dataFile) {
  if (problem.field == wyrl::Field::Points)
    return "The training file declares no points: " + dataFile;
  if (problem.field == wyrl::Field::Size || problem.field == wyrl::Field::Values)
    return problem.text;
  return std::string("Option ") + OptionName(problem.field) + " " + problem.text;
}

#endif  // WYRL_CONSOLE_H
