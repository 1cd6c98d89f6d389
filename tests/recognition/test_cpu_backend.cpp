// whisper.cpp's processor variants: found in the fixed directory beside the
// program, the best one loaded, and a clear error when none is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "recognition/cpu_backend.h"
#include "recognition/local_stt.h"
#include "recognition/model_files.h"
#include "model_fixtures.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace parloo;
using parloo::testing::TempDir;

namespace {

std::vector<fs::path> variant_libraries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("libggml-cpu-") && name.ends_with(".so")) found.push_back(entry.path());
  }
  return found;
}

parloo::testing::ProcessResult probe(const fs::path& program, const fs::path& model) {
  return parloo::testing::run_process({program.string(), model.string()}, {{"PATH", "/usr/bin:/bin"}});
}

}  // namespace

TEST(CpuBackend, InstalledLayoutsLookInLibParloo) {
  EXPECT_EQ(cpu_backend_dir_for("/usr/bin/parloo"), fs::path("/usr/lib/parloo"));
  EXPECT_EQ(cpu_backend_dir_for("/usr/libexec/parloo/parloo-desktop"), fs::path("/usr/lib/parloo"));
  EXPECT_EQ(cpu_backend_dir_for("/opt/p/bin/parloo"), fs::path("/opt/p/lib/parloo"));
}

// The build tree's programs load from the library's own build, which holds
// a baseline for any x86-64 and the AVX2 and AVX-512 levels.
TEST(CpuBackend, BuildTreeLoadsTheBestVariantAndRecognises) {
  const fs::path dir = cpu_backend_dir();
  std::vector<std::string> names;
  for (const auto& path : variant_libraries(dir)) names.push_back(path.filename().string());
#if defined(__x86_64__)
  for (const char* level : {"libggml-cpu-x64.so", "libggml-cpu-haswell.so", "libggml-cpu-skylakex.so"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), level), names.end()) << level << " missing in " << dir;
  }
#endif
  ASSERT_TRUE(load_cpu_backend().ok());
  EXPECT_FALSE(cpu_backend_variant().empty());

  silence_library_logs();
  TempDir home;
  reset_models_dir_for_test();
  unload();
  ASSERT_TRUE(set_models_dir(home.path()));
  parloo::testing::install_model(home.path(), "base", parloo::testing::kMicroShape, {" hello"});
  auto text = transcribe("base", std::vector<float>(4800, 0.0f), "", {});
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "hello");
  unload();
  reset_models_dir_for_test();
}

// A copy of a program elsewhere looks only in <its prefix>/lib/parloo: with
// nothing there recognition fails with the message, and works once the
// variants are there.
TEST(CpuBackend, ProgramElsewhereLoadsOnlyFromItsOwnLibDir) {
  TempDir prefix;
  const fs::path program = prefix.path() / "bin" / "cpu_backend_probe";
  fs::create_directories(program.parent_path());
  fs::copy_file(CPU_BACKEND_PROBE, program);
  const fs::path model = parloo::testing::cached_whisper_model(parloo::testing::kMicroShape);

  auto missing = probe(program, model);
  EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;
  EXPECT_NE(missing.out.find("processor library is missing from " + (prefix.path() / "lib/parloo").string()),
            std::string::npos)
      << missing.out;
  EXPECT_NE(missing.err.find("[local_stt] "), std::string::npos) << missing.err;

  // An empty directory is no better.
  const fs::path lib = prefix.path() / "lib" / "parloo";
  fs::create_directories(lib);
  EXPECT_EQ(probe(program, model).exit_code, 1);

  for (const auto& library : variant_libraries(cpu_backend_dir())) fs::copy_file(library, lib / library.filename());
  auto found = probe(program, model);
  ASSERT_EQ(found.exit_code, 0) << found.out << found.err;
  EXPECT_EQ(found.out, "variant " + cpu_backend_variant() + "\n");
}

namespace {

// One second of silence, 16 kHz mono 16-bit PCM.
std::string silent_wav() {
  const uint32_t samples = 16000, data = samples * 2;
  std::string out;
  auto put = [&out](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  out += "RIFF";
  put(36 + data, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  out += "data";
  put(data, 4);
  out.append(data, '\0');
  return out;
}

}  // namespace

// The command line, installed elsewhere without its libraries: the
// user sees the message; with them beside it, the file is recognised.
TEST(CpuBackend, CommandLineElsewhereShowsTheMissingLibraryAndWorksWithIt) {
  TempDir prefix;
  // Laid out as installed: parloo hands transcribe to the command-line
  // program in libexec, which looks for the libraries under the prefix.
  const fs::path program = prefix.path() / "bin" / "parloo";
  const fs::path command_line = prefix.path() / "libexec" / "parloo" / "parloo-cli";
  fs::create_directories(program.parent_path());
  fs::create_directories(command_line.parent_path());
  fs::copy_file(PARLOO_BINARY, program);
  fs::copy_file(PARLOO_CLI_BINARY, command_line);
  const fs::path data = prefix.path() / "data" / "com.parloo.app";
  fs::create_directories(data);
  parloo::testing::write_file(data / "settings.json", "{\"stt_provider\": \"local\", \"local_model\": \"base\"}");
  parloo::testing::install_model(data / "models", "base", parloo::testing::kMicroShape, {" from a file"});
  const fs::path wav = prefix.path() / "speech.wav";
  parloo::testing::write_file(wav, silent_wav());
  auto run = [&] {
    return parloo::testing::run_process({program.string(), "transcribe", wav.string()},
                                        {{"HOME", prefix.path().string()},
                                         {"XDG_DATA_HOME", (prefix.path() / "data").string()}});
  };

  auto missing = run();
  EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;
  EXPECT_NE((missing.out + missing.err).find("processor library is missing from " +
                                             (prefix.path() / "lib/parloo").string()),
            std::string::npos)
      << missing.out << missing.err;
  EXPECT_NE(missing.err.find("[local_stt] "), std::string::npos) << missing.err;

  const fs::path lib = prefix.path() / "lib" / "parloo";
  fs::create_directories(lib);
  for (const auto& library : variant_libraries(cpu_backend_dir())) fs::copy_file(library, lib / library.filename());
  auto found = run();
  ASSERT_EQ(found.exit_code, 0) << found.out << found.err;
  EXPECT_EQ(found.out, "from a file\n");
}
