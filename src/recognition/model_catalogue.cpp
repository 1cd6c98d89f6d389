// The model catalogue and the choice of a model for this machine.
#include "recognition/model_catalogue.h"

#include <unistd.h>

#include "core/jsonio.h"
#include "core/text.h"
#include "recognition/model_files.h"

namespace parloo {

// Holds a fixed table of on-device models and derives from it what the pages show and which model
// to use. The machine's memory, measured once, drives two separate choices: the recommendation
// marked in the list, and the model that runs when the setting is "auto". Only the second looks at
// the API key and at which files are present. The table is built on first use and lives until the
// process ends, so references and string views into it stay valid.
const std::vector<CatalogueEntry>& model_catalogue() {
  // The SHA-1 of each file as whisper.cpp publishes it: the "Available
  // models" table of models/README.md in the whisper.cpp source (1.9.1, as
  // shipped in the npm package nodejs-whisper 0.3.1).
  static const std::vector<CatalogueEntry> catalogue = {
      {"tiny", "Whisper Tiny", "Fastest, lowest quality. For older or low-memory computers.", 75, 2,
       "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
      {"base", "Whisper Base", "Small and quick. Fine for clear speech in a quiet room.", 142, 4,
       "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
      {"small", "Whisper Small",
       "Better accuracy, especially for Hindi and other non-English speech. About 2\u00d7 slower "
       "than Base.",
       466, 8, "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
      {"large-v3-turbo-q5_0", "Whisper Large v3 Turbo (compact)",
       "Best accuracy: Large v3 Turbo compressed to a third of the size, great with Hindi, "
       "Hinglish and accents. The slowest of these four on a processor alone.",
       547, 16, "e050f7970618a659205450ad97eb95a18d69c9ee"},
  };
  return catalogue;
}

bool is_catalogue_model(std::string_view id) {
  for (const auto& entry : model_catalogue()) {
    if (entry.id == id) return true;
  }
  return false;
}

std::vector<ModelInfo> local_models() {
  const std::string recommended = recommended_model();
  std::vector<ModelInfo> out;
  for (const auto& entry : model_catalogue()) {
    ModelInfo info;
    info.id = entry.id;
    info.name = entry.name;
    info.description = entry.description;
    info.size_mb = entry.size_mb;
    info.downloaded = is_model_downloaded(entry.id);
    info.min_ram_gb = entry.min_ram_gb;
    info.recommended = entry.id == recommended;
    out.push_back(std::move(info));
  }
  return out;
}

std::string model_infos_json(const std::vector<ModelInfo>& models) {
  OrderedJson out = OrderedJson::array();
  for (const auto& model : models) {
    OrderedJson item = OrderedJson::object();
    item["id"] = model.id;
    item["name"] = model.name;
    item["description"] = model.description;
    item["size_mb"] = model.size_mb;
    item["downloaded"] = model.downloaded;
    item["min_ram_gb"] = model.min_ram_gb;
    item["recommended"] = model.recommended;
    out.push_back(std::move(item));
  }
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

double measure_ram_gb() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0.0;
  return static_cast<double>(pages) * static_cast<double>(page_size) / 1073741824.0;
}

double ram_gb() {
  static const double ram = measure_ram_gb();
  return ram;
}

std::string machine_info_json(double ram) {
  return "{\"ram_gb\":" + format_float64(ram) + "}";
}

std::string recommended_model_for(double ram) {
  // The half GiB of slack makes up for memory that the system reports short of its nominal size:
  // 15.6 becomes 16.1 and still reaches the 16 tier, while 15.4 becomes 15.9 and gets "small". An
  // unreadable size of 0 ends at "tiny".
  const double m = ram + 0.5;
  if (m >= 16) return "large-v3-turbo-q5_0";
  if (m >= 8) return "small";
  if (m >= 4) return "base";
  return "tiny";
}

std::string recommended_model() { return recommended_model_for(ram_gb()); }

std::string effective_local_model_for(const Settings& settings, double ram, const PresenceTest& present) {
  // An explicit choice is returned as it stands, without checking that it is in the catalogue or
  // downloaded.
  if (settings.local_model != "auto") return settings.local_model;
  const bool has_key = !trim_white_space(settings.sarvam_api_key).empty();
  std::string chosen = ram >= 7.5 && has_key ? "small" : "base";
  // Falls back only when it helps: with "small" chosen but absent, "base" is used if its file is
  // there. With neither present the first choice is returned, so the caller must still cope with a
  // missing file.
  if (!present(chosen) && present("base")) return "base";
  return chosen;
}

std::string effective_local_model(const Settings& settings) {
  return effective_local_model_for(settings, ram_gb(), is_model_downloaded);
}

}  // namespace parloo
