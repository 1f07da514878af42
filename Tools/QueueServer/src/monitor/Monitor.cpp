/*
 * Builds the JSON that the monitor page polls. Snapshot walks the job listing from its newest end,
 * takes the slow part of each job from a cache or has Describe work it out from the stored
 * documents, and lays the current listing fields and the farm's progress over a copy. The cache,
 * described_, is shared between calls under mutex_ and is replaced at the end of each snapshot by
 * the jobs just shown. Links leave here as paths on this server, and credentials only as a mark
 * that they exist.
 */
#include "monitor/Monitor.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "text/Text.h"

namespace velqel {

namespace {

using nlohmann::json;

// Members of task and frame documents that hold text as code-unit arrays.
const char* const kTextMembers[] = {"directory", "selector", "video", "name", "profile"};

// Decides by name alone, since a code-unit array looks like any other array of numbers.
bool IsTextMember(const std::string& key) {
  for (const char* name : kTextMembers) {
    if (key == name) return true;
  }
  return false;
}

// The text of a code-unit array, or nothing when `value` is not one.
std::optional<std::string> TextOf(const json& value) {
  // The reason for a failure is dropped; callers only leave the value out or show an empty one.
  std::string text;
  std::string why;
  if (!FromCodeUnits(value, text, why)) return std::nullopt;
  return text;
}

// The scalar members of `object` (strings, numbers, booleans), and its text members as text.
json Scalars(const json& object) {
  // Nested objects, nulls and other arrays are left out, so {"name": [72, 105], "x": [1]} becomes
  // {"name": "Hi"}. A text member that cannot be decoded is left out as well.
  json out = json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const json& value = it.value();
    if (value.is_string() || value.is_number() || value.is_boolean()) {
      out[it.key()] = value;
    } else if (IsTextMember(it.key())) {
      if (const auto text = TextOf(value)) out[it.key()] = *text;
    }
  }
  return out;
}

// Reads a stored file of at most `limit` bytes whole.
bool ReadSmallFile(FileReader* file, uint64_t limit, std::string& content) {
  // The size is checked before memory is taken for it; a null file, one that could not be opened,
  // is refused here too.
  if (!file || file->size() > limit) return false;
  std::string data(static_cast<size_t>(file->size()), '\0');
  for (size_t done = 0; done < data.size();) {
    const long long n = file->Read(done, &data[done], data.size() - done);
    // A read may return less than asked, so the loop goes on, but nothing or an error before the
    // full size means a broken file. The caller's content is then left unchanged.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  content = std::move(data);
  return true;
}

// One frame entry of an overloads document, as the page shows it.
json DescribeFrame(const json& frame) {
  json out = json::object();
  if (!frame.is_object()) return out;
  for (const char* key : {"view", "stereo"}) {
    const auto member = frame.find(key);
    if (member != frame.end() && member->is_number_integer()) out[key] = *member;
  }
  const auto resolution = frame.find("resolution");
  // The size is tested before the elements are, and a resolution that is not two integers is left
  // out whole.
  if (resolution != frame.end() && resolution->is_array() && resolution->size() == 2 &&
      (*resolution)[0].is_number_integer() && (*resolution)[1].is_number_integer()) {
    out["resolution"] = *resolution;
  }
  const auto termination = frame.find("termination");
  if (termination != frame.end() && termination->is_object()) out["termination"] = Scalars(*termination);
  const auto output = frame.find("output");
  if (output != frame.end() && output->is_object()) out["output"] = Scalars(*output);
  const auto layers = frame.find("layers");
  if (layers != frame.end() && layers->is_object()) {
    json named = json::object();
    for (auto it = layers->begin(); it != layers->end(); ++it) {
      const auto text = TextOf(it.value());
      // An unreadable layer name becomes an empty string, so the page still shows that the layer
      // is there.
      named[it.key()] = text ? *text : std::string();
    }
    out["layers"] = std::move(named);
  }
  return out;
}

}  // namespace

// Works out what does not change while a job is stored. The members set first are there even when
// the job cannot be read, so the page can count on them. It reads the job and its overloads
// documents from the storage, which is why Snapshot keeps the result.
json Monitor::Describe(const std::string& id, int port) const {
  json described = json::object();
  described["folder"] = store_.storage().JobLocation(id);
  described["tasks"] = json::array();
  described["files"] = json::array();
  described["thumbnail"] = nullptr;
  const std::optional<json> job = store_.jobs().Get(id);
  if (!job) return described;

  // Which recording file each link is, for the file list.
  std::map<std::string, std::string> roles;
  // Get sets "job" whenever it returns a value; the const operator[] must not be used with a
  // missing key.
  const json& document = (*job)["job"];
  const auto tasks = document.find("tasks");
  if (tasks != document.end() && tasks->is_array()) {
    for (const json& task : *tasks) {
      if (!task.is_object()) continue;
      json shown = Scalars(task);
      if (shown.contains("tokens")) {
        // A credential of the renderer's service: whether there is one, never its value.
        const json& tokens = shown["tokens"];
        // Get has already masked this member, and "***" maps to itself; anything but an empty
        // string is shown as masked.
        shown["tokens"] = tokens.is_string() && tokens.get_ref<const std::string&>().empty() ? "" : "***";
      }
      const auto recording = task.find("recording");
      if (recording != task.end() && recording->is_object()) {
        json files = json::object();
        std::optional<StoredFile> overloads;
        for (const char* key : {"captures", "overloads", "thumbnail"}) {
          const auto entry = recording->find(key);
          if (entry == recording->end() || !entry->is_object() || !entry->contains("file")) continue;
          const auto link = TextOf(entry->at("file"));
          // A link that names no file held here is passed over, and its key is then missing from
          // "files".
          const auto stored = link ? store_.uploads().LinkedFile(*link, port) : std::nullopt;
          if (!stored) continue;
          // emplace keeps the first role, so a file that several tasks link is listed with the
          // role it was first seen in.
          roles.emplace(*link, key);
          const std::string path = UploadStore::LinkPath(stored->id, stored->name);
          files[key] = path;
          if (std::string(key) == "overloads") overloads = stored;
          // The job's thumbnail is the first one found among its tasks.
          if (std::string(key) == "thumbnail" && described["thumbnail"].is_null()) described["thumbnail"] = path;
        }
        json frames = json::array();
        size_t total = 0;
        std::string problem;
        if (!overloads) {
          problem = "no overloads document";
        } else if (overloads->size > kMaxOverloadsRead) {
          problem = "the overloads document is too large to show";
        } else {
          std::string text;
          const std::unique_ptr<FileReader> file = store_.storage().OpenFinished(overloads->id, overloads->name);
          // A file that cannot be opened, a short read and bad JSON all end as a discarded value,
          // and so as one message.
          const json parsed = ReadSmallFile(file.get(), kMaxOverloadsRead, text)
                                  ? json::parse(text, nullptr, false)
                                  : json(json::value_t::discarded);
          if (parsed.is_discarded()) {
            problem = "the overloads document cannot be read";
          } else if (parsed.is_object() && parsed.contains("frames") && parsed["frames"].is_array()) {
            for (const json& frame : parsed["frames"]) {
              if (frames.size() == kMaxFramesShown) break;
              frames.push_back(DescribeFrame(frame));
            }
            // Counts the frames beyond kMaxFramesShown too, so the page can tell how many it does
            // not show.
            total = parsed["frames"].size();
          } else if (!parsed.is_null()) {
            // A document that is just null is not reported as a problem; it shows as a recording
            // without frames.
            problem = "the overloads document holds no frames";
          }
        }
        json shownRecording = json::object();
        shownRecording["files"] = std::move(files);
        shownRecording["frames"] = std::move(frames);
        shownRecording["framesTotal"] = total;
        if (!problem.empty()) shownRecording["problem"] = problem;
        shown["recording"] = std::move(shownRecording);
      }
      described["tasks"].push_back(std::move(shown));
    }
  }

  const auto links = job->find("files");
  if (links != job->end() && links->is_array()) {
    for (const json& link : *links) {
      if (!link.is_string()) continue;
      const auto stored = store_.uploads().LinkedFile(link.get<std::string>(), port);
      if (!stored) continue;
      json file = json::object();
      // Found by the exact text of the link; a file that is none of the three recording files gets
      // an empty role.
      const auto role = roles.find(link.get<std::string>());
      file["role"] = role != roles.end() ? role->second : std::string();
      file["name"] = stored->name;
      file["size"] = stored->size;
      file["link"] = UploadStore::LinkPath(stored->id, stored->name);
      file["stored"] = stored->location;
      described["files"].push_back(std::move(file));
    }
  }
  return described;
}

// Takes the farm's status of a job and turns its links into paths of this server and its preview
// flag into a path or null. It is asked anew in every snapshot, as progress changes while the
// details in described_ do not.
json Monitor::FarmView(Farm& farm, const std::string& id, int port) const {
  auto status = farm.JobStatus(id);
  if (!status) return nullptr;  // not planned yet
  // The page follows only paths of this server's own files.
  json outputs = json::array();
  for (const json& output : (*status)["outputs"]) {
    // A link names the port it was made for: after a restart on another port it still names
    // the same upload.
    const auto stored = farm.LinkedUpload(output.value("link", ""));
    // Link and view start as null and stay so when their upload cannot be found, so the page has
    // both members to test.
    json shown = {{"name", output["name"]}, {"size", output["size"]}, {"link", nullptr}, {"view", nullptr}};
    if (stored) shown["link"] = UploadStore::LinkPath(stored->id, stored->name);
    if (output["view"].is_string()) {
      const auto view = farm.LinkedUpload(output["view"].get<std::string>());
      if (view) shown["view"] = UploadStore::LinkPath(view->id, view->name);
    }
    outputs.push_back(std::move(shown));
  }
  (*status)["outputs"] = std::move(outputs);
  (*status)["preview"] = (*status)["preview"].get<bool>() ? json("/jobs/" + id + "/preview") : json(nullptr);
  // The value sits inside an optional, so without the move it would be copied.
  return std::move(*status);
}

json Monitor::Snapshot(int port) const {
  const json listing = store_.jobs().List();
  const json& jobs = listing["jobs"];
  json shown = json::array();
  std::map<std::string, std::shared_ptr<const json>> kept;
  // The listing is oldest first; the page shows the newest first.
  for (size_t i = jobs.size(); i > 0 && shown.size() < kMaxJobsShown; --i) {
    // The index counts down from the size to 1 and is used less one, so an empty listing never
    // wraps the unsigned counter; three jobs are read as 2, 1, 0.
    const json& entry = jobs[i - 1];
    const std::string id = entry.value("id", "");
    if (id.empty()) continue;
    std::shared_ptr<const json> details;
    {
      // Held for the look-up only, since Describe reads files. Two snapshots at once may both
      // describe a new job, which costs time but gives no wrong result.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto known = described_.find(id);
      if (known != described_.end()) details = known->second;
    }
    if (!details) details = std::make_shared<const json>(Describe(id, port));
    kept.emplace(id, details);
    // A copy, so that the state and the farm's progress added below do not get into the cached
    // details.
    json job = *details;
    for (const char* key : {"id", "time", "state", "alias", "user", "organization"}) {
      const auto member = entry.find(key);
      if (member != entry.end()) job[key] = *member;
    }
    if (Farm* farm = store_.farm()) job["farm"] = FarmView(*farm, id, port);
    shown.push_back(std::move(job));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replacing the map forgets removed jobs and those no longer among the newest, so it never
    // outgrows kMaxJobsShown. A snapshot still using old details keeps them alive through its
    // shared pointers.
    described_ = std::move(kept);
  }
  json server = json::object();
  server["pid"] = static_cast<int64_t>(::getpid());
  server["port"] = port;
  server["cache"] = store_.storage().CacheLocation();
  server["out"] = store_.storage().OutLocation();
  json snapshot = json::object();
  snapshot["server"] = std::move(server);
  // The number of all stored jobs, which may be more than the list holds.
  snapshot["total"] = jobs.size();
  snapshot["jobs"] = std::move(shown);
  return snapshot;
}

}  // namespace velqel
