/*
 * Adapts the daemon to the Content interface by forwarding each call to one of its services: item
 * queries and the revision go to its tree, pins to its pin service, the change signal to its
 * Changes object, and reads to its reader once the tree has turned the id and version into a
 * location. Served holds only a reference, so the daemon must outlive every object DaemonContent
 * returns.
 */
#include "folder/daemon_content.h"

#include "daemon/daemon.h"

namespace fwk::folder {

namespace {

class Served final : public Content {
 public:
  explicit Served(daemon::Daemon& d) : d_(d) {}

  Result<api::Item> Item(std::string_view id) override { return d_.tree().Item(id); }
  Result<std::vector<api::Item>> Children(std::string_view id) override { return d_.tree().Children(id); }
  Result<api::Item> Child(std::string_view parent, std::string_view name) override {
    return d_.tree().Child(parent, name);
  }
  Result<bool> AllPinned(std::string_view id) override { return d_.tree().AllPinned(id); }
  Result<Slices> Read(const Context& ctx, std::string_view id, std::string_view version, int64_t offset,
                      int64_t length) override {
    // The id and version are resolved first, and a failure is returned unchanged, so an unknown
    // version never reaches the reader.
    auto at = d_.tree().Lookup(id, version);
    if (!at) return Fail(at.error());
    return d_.reader().Locate(ctx, *at, offset, length);
  }
  Result<void> SetPinned(std::string_view id, bool pinned) override { return d_.pins().SetPinned(id, pinned); }
  const Context& Lifetime() override { return d_.Lifetime(); }
  uint64_t Revision() override { return d_.tree().Revision(); }
  uint64_t Generation() override { return d_.Changes().Generation(); }
  bool WaitChange(uint64_t seen, const Context& ctx, Clock::duration timeout) override {
    return d_.Changes().Wait(seen, ctx, timeout);
  }

 private:
  daemon::Daemon& d_;
};

}  // namespace

std::unique_ptr<Content> DaemonContent(daemon::Daemon& d) { return std::make_unique<Served>(d); }

}  // namespace fwk::folder
