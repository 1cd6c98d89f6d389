// The on-device models Parloo offers (the catalogue), what the pages show of
// them, and the model chosen for this machine and these settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace parloo {

struct CatalogueEntry {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  uint32_t size_mb;
  uint32_t min_ram_gb;
  std::string_view sha1;  // of the published file, lower-case hex
};

const std::vector<CatalogueEntry>& model_catalogue();
bool is_catalogue_model(std::string_view id);

// As sent to the pages.
struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  uint32_t size_mb = 0;
  bool downloaded = false;
  uint32_t min_ram_gb = 0;
  bool recommended = false;
};

std::vector<ModelInfo> local_models();
std::string model_infos_json(const std::vector<ModelInfo>& models);

// Physical memory in GiB, measured once; 0 when it cannot be read.
double ram_gb();
double measure_ram_gb();
std::string machine_info_json(double ram);

std::string recommended_model_for(double ram);
std::string recommended_model();

using PresenceTest = std::function<bool(std::string_view id)>;
std::string effective_local_model_for(const Settings& settings, double ram, const PresenceTest& present);
std::string effective_local_model(const Settings& settings);

}  // namespace parloo
