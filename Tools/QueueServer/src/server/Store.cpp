#include "server/Store.h"

#include "jobs/JobDocument.h"
#include "storage/PosixStorage.h"

namespace velqel {

Store::Store(const std::string& cache, const std::string& out, Limits limits)
    : owned_(std::make_unique<PosixStorage>(cache, out)), storage_(*owned_), uploads_(storage_, limits),
      jobs_(storage_) {}

Store::Store(Storage& storage, Limits limits) : storage_(storage), uploads_(storage_, limits), jobs_(storage_) {}

// The sweeping asks the jobs which uploads they name: it ends before they do.
Store::~Store() { uploads_.StopSweeping(); }

bool Store::Open(std::string& error) {
  if (!storage_.Open(error)) return false;
  uploads_.Load();
  jobs_.Load();
  return uploads_.StartSweeping([this] { return jobs_.ReferencedUploads(); }, error);
}

void Store::Close() { uploads_.Close(); }

bool Store::AddJob(const std::string& document, const nlohmann::json& parsed, const std::vector<std::string>& links,
                   const std::string& key, std::string& id, Refusal& refusal) {
  const std::vector<std::string> uploads = UploadIdsOfLinks(links);
  if (!uploads_.Pin(uploads, refusal)) return false;
  const bool stored = jobs_.Add(document, parsed, links, uploads, key, id, refusal);
  uploads_.Unpin(uploads);
  return stored;
}

bool Store::RemoveJob(const std::string& id, Refusal& refusal) {
  std::vector<std::string> named;
  if (!jobs_.Remove(id, named, refusal)) return false;
  // What only this job named goes with it.
  uploads_.RemoveUnreferenced(named);
  return true;
}

}  // namespace velqel
