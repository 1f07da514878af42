// Named settings repositories of the host.
//
// Repository `Name` is the JSON file `Name.json` in the folder named by the environment
// variable VELSettingsPath (read when a repository is opened), else
// $XDG_CONFIG_HOME/RenderingBatch/Settings, else ~/.config/RenderingBatch/Settings. The file
// holds one JSON object. A number reads as int, unsigned or float, a string as VELString or
// VELUnicodeString, an array of strings as a string array. A value whose JSON type does not
// fit the destination counts as missing. A missing file is no repository; a file that is not
// valid JSON is no repository and logs one warning on standard error.
#pragma once

#include <memory>
#include <string>

#include "HostFramework/VELUnicodeString.h"

class VELISysSettingController;

class VELSettingRepository {
 public:
  enum AccessType { ReadOnly = 1 };

  // The repository, or null. Repositories live until the process ends (callers never release
  // them); opening the same name again reads the file again.
  static VELSettingRepository* GetRepository(const char* name, int flags, int accessType,
                                             VELISysSettingController* controller);

  // Registers an in-memory repository whose content is the JSON object text `json`; it takes
  // precedence over a file of the same name. Returns false when the text is not a JSON object.
  static bool RegisterRepository(const char* name, const std::string& json);
  static void UnregisterRepository(const char* name);

  // Single-value reads: 1 when the key was read into the destination, 0 when the key is
  // missing or its type does not fit (the destination is unchanged). `count` must be 1.
  int ReadSetting(const char* key, int* value, int count = 1) const;
  int ReadSetting(const char* key, unsigned int* value, int count = 1) const;
  int ReadSetting(const char* key, float* value, int count = 1) const;
  int ReadSetting(const char* key, VELString* value) const;
  int ReadSetting(const char* key, VELUnicodeString* value) const;
  // Array read into `values[0..count)`: the number of strings stored (at most count), 0 when
  // the key is missing or is not an array of strings (then nothing is changed).
  int ReadSetting(const char* key, VELUnicodeString* values, int count) const;

  const std::string& GetName() const;

  ~VELSettingRepository();
  VELSettingRepository(const VELSettingRepository&) = delete;
  VELSettingRepository& operator=(const VELSettingRepository&) = delete;

  struct Content;

 private:
  explicit VELSettingRepository(std::string name, std::unique_ptr<Content> content);
  std::string name_;
  std::unique_ptr<Content> content_;
};
