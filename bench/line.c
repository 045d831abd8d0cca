/* The floor of any program that answers check: a static C program that
 * writes the same line to standard error and exits. */
#include <unistd.h>

int main(void) {
  static const char line[] =
      "{\"microphone\":\"granted\",\"systemAudio\":\"supported\"}\n";
  return write(STDERR_FILENO, line, sizeof line - 1) < 0;
}
