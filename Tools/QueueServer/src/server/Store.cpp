#include "server/Store.h"

#include "jobs/JobDocument.h"
#include "storage/PosixStorage.h"

namespace velqel {

Store::Store(const std::string& cache, const std::string& out, Limits limits)
    : owned_(std::make_unique<PosixStorage>(cache, out)), storage_(*owned_), uploads_(storage_, limits),
      pieces_(storage_, uploads_), jobs_(storage_) {}

Store::Store(Storage& storage, Limits limits)
    : storage_(storage), uploads_(storage_, limits), pieces_(storage_, uploads_), jobs_(storage_) {}

// The sweeping asks the jobs (and the farm) which uploads they name: it ends before they do.
Store::~Store() {
  uploads_.StopSweeping();
  if (farm_) farm_->Close();
}

void Store::EnableFarm(Farm::Settings settings) {
  farm_ = std::make_unique<Farm>(*this, settings);
}

bool Store::Open(std::string& error) {
  if (!storage_.Open(error)) return false;
  // The lists' parts are kept beside the unfinished uploads'; their pieces are found again once
  // the contents are known.
  uploads_.Load(pieces_.LoadStates());
  pieces_.LoadPieces();
  jobs_.Load();
  // The farm opens before the first sweep, which must see the outputs of its tasks.
  if (farm_ && !farm_->Open(error)) return false;
  const bool sweeping = uploads_.StartSweeping(
      [this] {
        auto referenced = jobs_.ReferencedUploads();
        if (farm_)
          for (const auto& [id, count] : farm_->ReferencedUploads()) referenced[id] += count;
        return referenced;
      },
      error);
  if (sweeping && farm_) farm_->StartPlanning();
  return sweeping;
}

void Store::Close() {
  if (farm_) farm_->Close();
  uploads_.Close();
}

bool Store::AddJob(const std::string& document, const nlohmann::json& parsed, const std::vector<std::string>& links,
                   const std::string& key, std::string& id, Refusal& refusal) {
  const std::vector<std::string> uploads = UploadIdsOfLinks(links);
  if (!uploads_.Pin(uploads, refusal)) return false;
  const bool stored = jobs_.Add(document, parsed, links, uploads, key, id, refusal);
  uploads_.Unpin(uploads);
  if (stored && farm_) farm_->JobStored(id);
  return stored;
}

bool Store::RemoveJob(const std::string& id, Refusal& refusal) {
  std::vector<std::string> named;
  if (!jobs_.Remove(id, named, refusal)) return false;
  if (farm_) farm_->JobRemoved(id);
  // What only this job named goes with it.
  uploads_.RemoveUnreferenced(named);
  return true;
}

}  // namespace velqel
