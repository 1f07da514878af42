/*
 * Serves named groups of settings, each one JSON object, and reads typed values from them by key.
 * GetRepository looks among the in-memory entries first, then in the settings folder, and hands
 * out an object whose values stay as they were loaded; changed content reaches a caller only
 * through a later GetRepository call. The containers shared between threads sit in one Registry
 * behind its mutex, while the ReadSetting overloads use just their own object's content and take
 * no lock. They return the number of values stored, 0 when nothing was.
 */
#include "HostFramework/VELSettingRepository.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

struct VELSettingRepository::Content {
  nlohmann::json values;  // always an object
};

namespace {

using json = nlohmann::json;

// The first variable that is set and not empty wins. VELSettingsPath is taken as the complete
// folder, while the other two get a subfolder appended. An empty result makes GetRepository return
// null unless the name is registered in memory.
std::string SettingsFolder() {
  if (const char* dir = std::getenv("VELSettingsPath"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/RenderingBatch/Settings";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/RenderingBatch/Settings";
  return std::string();
}

// Repositories are never released by their users, so every object handed out stays alive
// until the process ends. Reopening a name whose content did not change gives back the same
// object, so repeated opens do not grow memory.
struct Registry {
  std::mutex mutex;
  std::map<std::string, json> registered;                           // in-memory repositories
  // Borrowed pointers to objects owned by `all`. Replacing an entry here leaves the older object
  // alive for those who still hold it.
  std::map<std::string, VELSettingRepository*> current;             // last object per name
  std::vector<std::unique_ptr<VELSettingRepository>> all;           // every object handed out
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // outlives every static user
  return *registry;
}

// Reads the file of a repository: true with an object, false when there is none.
bool LoadFile(const std::string& path, json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text comes back as a discarded value. The test below catches
  // that and also valid JSON of another kind, such as [1, 2].
  json parsed = json::parse(text.str(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    std::fprintf(stderr, "warning: settings file %s is not a JSON object; it is ignored\n", path.c_str());
    return false;
  }
  out = std::move(parsed);
  return true;
}

// Returns a pointer into `values`, so it lasts only while that object is unchanged. A null or
// absent key gives null, which the readers turn into a result of 0.
const json* Find(const json& values, const char* key) {
  if (!key) return nullptr;
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}

}  // namespace

VELSettingRepository::VELSettingRepository(std::string name, std::unique_ptr<Content> content)
    : name_(std::move(name)), content_(std::move(content)) {}

VELSettingRepository::~VELSettingRepository() = default;

const std::string& VELSettingRepository::GetName() const { return name_; }

VELSettingRepository* VELSettingRepository::GetRepository(const char* name, int /*flags*/, int /*accessType*/,
                                                          VELISysSettingController* /*controller*/) {
  if (!name || !*name) return nullptr;
  const std::string key(name);
  // A name is one file name: anything that could leave the settings folder is no repository.
  if (key.find('/') != std::string::npos || key == "." || key == "..") return nullptr;

  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  json values;
  // A registered entry hides a file of the same name, and the file is then not even opened.
  // Without one, the file is read again on every call, which is how edits on disk are noticed.
  if (auto it = registry.registered.find(key); it != registry.registered.end()) {
    values = it->second;
  } else {
    const std::string folder = SettingsFolder();
    if (folder.empty() || !LoadFile(folder + "/" + key + ".json", values)) return nullptr;
  }
  // Only the latest object of a name is compared. Content that goes from A to B and back to A
  // therefore yields three objects, not two.
  if (auto it = registry.current.find(key); it != registry.current.end() && it->second->content_->values == values) {
    return it->second;
  }
  auto content = std::make_unique<Content>();
  content->values = std::move(values);
  registry.all.emplace_back(new VELSettingRepository(key, std::move(content)));
  registry.current[key] = registry.all.back().get();
  return registry.all.back().get();
}

bool VELSettingRepository::RegisterRepository(const char* name, const std::string& text) {
  if (!name || !*name) return false;
  // Parsed before the lock is taken and before anything is stored, so text that is rejected leaves
  // an earlier registration of the name in force.
  json parsed = json::parse(text, nullptr, false, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.registered[name] = std::move(parsed);
  return true;
}

void VELSettingRepository::UnregisterRepository(const char* name) {
  if (!name) return;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Affects later lookups only, which fall back to the file. Objects already handed out keep their
  // values.
  registry.registered.erase(name);
}

int VELSettingRepository::ReadSetting(const char* key, int* value, int count) const {
  const json* v = Find(content_->values, key);
  if (!v || !value || count != 1 || !v->is_number()) return 0;
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // Both branches check the range in 64 bits before narrowing: 2147483648 returns 0 and leaves
  // *value untouched.
  if (v->is_number_unsigned()) {
    const auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<int>::max())) return 0;
    *value = static_cast<int>(u);
  } else if (v->is_number_integer()) {
    const auto i = v->get<long long>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return 0;
    *value = static_cast<int>(i);
  } else {
    // Fractions are cut toward zero, so 3.9 reads as 3 and -3.9 as -3. The range is tested before
    // the cast because converting an out-of-range double to int is undefined; the negated form
    // rejects NaN too.
    const double d = std::trunc(v->get<double>());
    if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())) return 0;
    *value = static_cast<int>(d);
  }
  return 1;
}

int VELSettingRepository::ReadSetting(const char* key, unsigned int* value, int count) const {
  const json* v = Find(content_->values, key);
  if (!v || !value || count != 1 || !v->is_number()) return 0;
  double d;
  if (v->is_number_unsigned()) {
    // A double holds every 32-bit value exactly, so one range test after the branches serves all
    // three number kinds: 4294967295 passes, 4294967296 and -1 do not.
    d = static_cast<double>(v->get<unsigned long long>());
  } else if (v->is_number_integer()) {
    d = static_cast<double>(v->get<long long>());
  } else {
    d = std::trunc(v->get<double>());
  }
  if (!(d >= 0 && d <= std::numeric_limits<unsigned int>::max())) return 0;
  *value = static_cast<unsigned int>(d);
  return 1;
}

int VELSettingRepository::ReadSetting(const char* key, float* value, int count) const {
  const json* v = Find(content_->values, key);
  if (!v || !value || count != 1 || !v->is_number()) return 0;
  *value = v->get<float>();
  return 1;
}

int VELSettingRepository::ReadSetting(const char* key, VELString* value) const {
  const json* v = Find(content_->values, key);
  if (!v || !value || !v->is_string()) return 0;
  *value = VELString(v->get_ref<const std::string&>());
  return 1;
}

int VELSettingRepository::ReadSetting(const char* key, VELUnicodeString* value) const {
  const json* v = Find(content_->values, key);
  if (!v || !value || !v->is_string()) return 0;
  *value = VELUnicodeString(v->get_ref<const std::string&>());
  return 1;
}

int VELSettingRepository::ReadSetting(const char* key, VELUnicodeString* values, int count) const {
  const json* v = Find(content_->values, key);
  if (!v || !values || count <= 0 || !v->is_array()) return 0;
  // Every item is checked before the first is stored, so a mixed array leaves `values` untouched,
  // even when the item that is not a string lies beyond `count`.
  for (const json& item : *v) {
    if (!item.is_string()) return 0;
  }
  int stored = 0;
  for (const json& item : *v) {
    // Surplus items are dropped: three strings read with a count of 2 store two and return 2. An
    // empty array returns 0, just like a failed read.
    if (stored == count) break;
    values[stored++] = VELUnicodeString(item.get_ref<const std::string&>());
  }
  return stored;
}
