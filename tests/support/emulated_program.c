/* Starts the cross-built converter under the emulator, for the tests that
   run it. A static host program, so that no loader of the host's sees a
   library preloaded for the converter: that is handed to the emulated
   program instead. Without an emulator it starts the converter itself. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char** args = calloc((size_t)argc + 4, sizeof *args);
  int n = 0;
  if (args == NULL) return 127;
#ifdef SURFEX_EMULATOR
  args[n++] = SURFEX_EMULATOR;
  const char* preload = getenv("LD_PRELOAD");
  if (preload != NULL) {
    static const char name[] = "LD_PRELOAD=";
    char* setting = malloc(sizeof name + strlen(preload));
    if (setting == NULL) return 127;
    strcpy(setting, name);
    strcat(setting, preload);
    unsetenv("LD_PRELOAD");
    args[n++] = "-E";
    args[n++] = setting;
  }
#endif
  args[n++] = SURFEX_PROGRAM;
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  execv(args[0], args);
  return 127;
}
