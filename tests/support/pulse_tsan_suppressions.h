// ThreadSanitizer's suppressions for a test program that records through
// PulseAudio. Included once, by the program's one source file: it defines the
// hook ThreadSanitizer looks for.
#pragma once

// PulseAudio's client library synchronises its threads with atomics of its
// own, which ThreadSanitizer cannot see in an uninstrumented library.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon\n"
         "race:libpulse.so\n"
         "race:libasound_module_pcm_pulse.so\n";
}
