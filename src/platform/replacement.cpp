// The end of a replacement, the same on every platform over the file services.
#include "platform/replacement.h"

namespace mapkit {

int FinishReplacement(Replacement& output) {
  int error = CloseFile(output.handle);
  if (!output.beside) return error;
  output.beside = false;
  if (error == 0) error = RenameFile(output.temporary, output.target, output.replace_existing);
  if (error != 0) (void)RemoveFile(output.temporary);
  StopGuardingTemporary();
  return error;
}

void AbandonReplacement(Replacement& output) {
  (void)CloseFile(output.handle);
  if (output.beside) {
    (void)RemoveFile(output.temporary);
    StopGuardingTemporary();
  }
  output.beside = false;
}

}  // namespace mapkit
