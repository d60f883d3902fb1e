// Fuzz target: the model set's description reader on any bytes. It must
// either read a description whose fields agree with each other, or refuse
// the file with one line.
#include <cstdlib>

#include "FuzzFile.h"
#include "ModelSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wyrl::ModelSetDescription description;
  const wyrl::Status status = wyrl::ReadModelSetDescription(FuzzFileWith(data, size), description);
  if (!status.ok()) {
    if (status.message.empty() || status.message.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  if (description.classes.size() < 2 || description.classTexts.size() != description.classes.size() ||
      description.numModels < 1 || description.featuresIn < 1)
    std::abort();
  // What is read is written and read back the same.
  const std::string text = wyrl::ModelSetDescriptionText(description);
  wyrl::ModelSetDescription again;
  if (!wyrl::ParseModelSetDescription(FuzzFileWith(data, size), text.data(),
                                      text.data() + text.size(), again)
           .ok() ||
      wyrl::ModelSetDescriptionText(again) != text)
    std::abort();
  return 0;
}
