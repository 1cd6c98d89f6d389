// Loads one model the way the program does, from wherever this copy of the
// probe lies: prints the processor variant loaded, or the error shown to the
// user (exit 1). cpu_backend_probe MODEL
#include <cstdio>

#include "recognition/cpu_backend.h"
#include "recognition/local_stt.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  parloo::silence_library_logs();
  auto model = parloo::load_model(argv[1]);
  if (!model) {
    std::printf("%s\n", model.error().message.c_str());
    return 1;
  }
  std::printf("variant %s\n", parloo::cpu_backend_variant().c_str());
  return 0;
}
