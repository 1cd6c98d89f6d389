/*
 * Turns the command line into one action and an exit code. Help, version, hotkey and transcribe
 * are handled first and return at once; what remains must be a call, whose name and JSON are
 * checked before anything is contacted or loaded. A valid call goes to the running instance if one
 * listens, and otherwise loads the saved state and runs the same command table entry in this
 * process. Answers go to out and failures to err.
 */
#include "app/cli.h"

#include <ostream>

#include "app/start_up.h"
#include "capture/audio.h"
#include "app/commands.h"
#include "storage/datadir.h"
#include "keys/hotkey.h"
#include "app/instance.h"
#include "core/jsonio.h"
#include "core/wav.h"
#include "recognition/local_stt.h"
#include "recognition/stt.h"

namespace parloo {

namespace {

// One command per row: the command in the first 30 columns, what it does
// after them (continuation lines indented to the same column).
const char* kUsage =
    "Parloo: hold a key, speak, and your words are typed into any app.\n"
    "\n"
    "Usage:\n"
    "  parloo                      start Parloo; it lives in the tray\n"
    "  parloo transcribe FILE.wav  print the text of a WAV recording, recognised\n"
    "                              as a dictation would be\n"
    "  parloo hotkey press|release|cancel\n"
    "                              for key binds in sway and similar desktops:\n"
    "                              press or let go of the dictation key, or cancel\n"
    "  parloo hotkey toggle        for desktop shortcuts that run on press only\n"
    "                              (GNOME before 48): the first starts a hands-free\n"
    "                              dictation, the next finishes it\n"
    "  parloo call NAME [JSON]     run one command (as the main window does) and\n"
    "                              print its JSON answer; for scripts\n"
    "  parloo call paste_last      paste the newest dictation's text again into the\n"
    "                              focused window (for a desktop shortcut)\n"
    "  parloo call list_kept | retry_kept {\"at\":N} | delete_kept {\"at\":N}\n"
    "                              the failed dictations kept with their audio:\n"
    "                              list, recognise one again, delete one\n"
    "  parloo call retranscribe {\"at\":N}\n"
    "                              recognise a dictation's kept audio again\n"
    "                              (Privacy: keep the audio) and print the text\n"
    "  parloo --version            print the version\n"
    "  parloo --help               print this help\n"
    "\n"
    "For testing only:\n"
    "  parloo --allow-automation   start Parloo so that WebKit's WebDriver can drive\n"
    "                              its window. Never for normal use: a driver could\n"
    "                              read your settings, API key included.\n"
    "\n"
    "Where it works:\n"
    "  X11 desktops                hold Right Ctrl (or the key chosen in Settings).\n"
    "  sway, Hyprland and similar  add the key binds that Settings -> Shortcuts\n"
    "                              shows to the desktop's configuration.\n"
    "  GNOME, KDE Plasma           the desktop asks once to allow Parloo's shortcut\n"
    "                              (Ctrl+Alt+Space) and its typing: allow both.\n";

// Reads the file, converts it as the microphone capture converts device
// buffers (mono mix, then the linear resampler to 16 kHz) and runs the
// recognition a dictation would run with the current settings.
int run_transcribe(const std::string& file, std::ostream& out, std::ostream& err) {
  // The recording is read before any application state is loaded, so a bad path or format fails
  // early.
  auto audio = read_wav_file(file);
  if (!audio) {
    err << "parloo: " << audio.error().message << "\n";
    return 1;
  }
  // Two seconds of 48 kHz stereo arrive as 192000 interleaved values, become 96000 mono samples
  // here and leave the resampler as roughly 32000.
  std::vector<float> mono;
  mix_to_mono(audio->interleaved, audio->channels, mono);
  std::vector<float> samples;
  LinearResampler resampler(static_cast<double>(audio->sample_rate));
  resampler.process(mono, samples);
  auto dir = app_data_dir();
  if (!dir) {
    err << "parloo: " << dir.error().message << "\n";
    return 1;
  }
  // Comes before the state is loaded and a model can start, so that library messages do not mix
  // with the printed text.
  silence_library_logs();
  LoadedApp loaded = load_app_state(*dir);
  // take() blocks until recognition has finished. The task is given the state's HTTP client, so
  // loaded has to stay alive until then.
  auto text = recognize(loaded.state->http, loaded.state->settings_copy(), std::move(samples)).take();
  // Placed ahead of the result check so that success and failure both pass through it.
  unload();
  if (!text) {
    err << text.error().message << "\n";
    return 1;
  }
  out << *text << "\n";
  return 0;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const PlatformServices& services) {
  // Reached with an empty list only when the caller passes one on; it prints the help and counts
  // as success. Testing for it first also makes args[0] valid in all the branches below.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    out << kUsage;
    return 0;
  }
  if (args[0] == "--version" || args[0] == "-V") {
    out << kAppVersionText << "\n";
    return 0;
  }
  // The time is read here, before the event is sent, so it marks when the command ran and not when
  // an instance handled it.
  if (args[0] == "hotkey") return run_hotkey_command(args, monotonic_now_ns(), err);
  if (args[0] == "transcribe") {
    if (args.size() != 2) {
      err << "parloo: usage: parloo transcribe FILE.wav\n";
      return 2;
    }
    return run_transcribe(args[1], out, err);
  }
  if (args[0] != "call") {
    err << "parloo: unknown option \"" << args[0] << "\" (parloo --help lists them)\n";
    return 2;
  }
  // The name is required and the JSON optional, so two or three words are valid. Arguments split
  // by the shell because of missing quotes end up here.
  if (args.size() < 2 || args.size() > 3) {
    err << "parloo: usage: parloo call NAME [JSON]\n";
    return 2;
  }
  const Command* command = find_command(args[1]);
  if (!command) {
    std::string names;
    for (const auto& known : command_table()) names += (names.empty() ? "" : ", ") + known.name;
    err << "parloo: unknown command \"" << args[1] << "\" (commands: " << names << ")\n";
    return 2;
  }
  // A call without JSON is treated as one with {}, so a command with a required argument is still
  // refused by the check below.
  Json call_args = Json::object();
  if (args.size() == 3) {
    auto parsed = parse_json_strict(args[2]);
    if (!parsed) {
      err << "parloo: the arguments are not valid JSON: " << parsed.error().message << "\n";
      return 2;
    }
    call_args = std::move(*parsed);
  }
  // Checking here gives the same message and exit code 2 whether or not an instance is running,
  // and it is what lets the command functions read required arguments without testing for them.
  if (auto status = check_command_args(*command, call_args); !status) {
    err << "parloo: " << status.error().message << "\n";
    return 2;
  }
  // A running instance answers for itself, so its state and files never
  // diverge from what the call did. Only when none listens does the call run
  // here; once the request may have reached one, running it here too could
  // do the work twice (two downloads into one file) or behind its back.
  auto socket = instance_socket_path();
  if (!socket) {
    err << "parloo: cannot tell whether Parloo is running: " << socket.error().message << "\n";
    return 1;
  }
  // For "parloo call paste_last" this is {"call":"paste_last","args":{}}. The name comes from the
  // table entry, and dump() without an indent keeps the request on one line, as the line-based
  // channel needs.
  std::string request = "{\"call\":" + json_quote(command->name) + ",\"args\":" + call_args.dump() + "}";
  auto reply = send_to_instance(*socket, request, instance_silence_limit());
  if (!reply) {
    err << "parloo: " << reply.error().message << "\n";
    return 1;
  }
  // Two levels are unwrapped: a failed reply was handled above, while an empty one means that no
  // instance listens and the call falls through to run here.
  if (*reply) {
    auto answer = read_instance_answer(**reply);
    if (!answer) {
      err << "parloo: " << answer.error().message << "\n";
      return 1;
    }
    (answer->ok ? out : err) << answer->text << "\n";
    return answer->ok ? 0 : 1;
  }
  auto dir = app_data_dir();
  if (!dir) {
    err << "parloo: " << dir.error().message << "\n";
    return 1;
  }
  LoadedApp loaded = load_app_state(*dir);
  loaded.state->platform = services;
  // Saving settings from here must not load a model into a process that ends right after the
  // command.
  loaded.state->preload_models = false;
  // There is no window to notify in this process, hence the null emitter; events sent by the
  // command go nowhere.
  AppHandle app(loaded.state, nullptr);
  auto result = command->run(app, call_args);
  if (!result) {
    err << result.error().message << "\n";
    return 1;
  }
  out << *result << "\n";
  return 0;
}

}  // namespace parloo
