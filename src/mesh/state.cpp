/*
 * Keeps a node's two files in its state directory: keys.json holds both private keys, and
 * node.state holds its registration. The presence of node.state is what counts as enrolled, and
 * LoadOrCreateKeys checks it so that keys are generated only for a directory that never
 * registered.
 */
#include "mesh/state.h"

#include <filesystem>

#include "base/files.h"
#include "proto/keys.h"

namespace fwk::mesh {

namespace {

constexpr std::string_view kKeysFile = "keys.json";
constexpr std::string_view kStateFile = "node.state";

struct KeysFile {
  std::string machine_key;
  std::string node_key;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("machineKey", &KeysFile::machine_key), json::Key("nodeKey", &KeysFile::node_key)};
  }
};

std::filesystem::path StatePath(const std::string& dir) { return std::filesystem::path(dir) / kStateFile; }
std::filesystem::path KeysPath(const std::string& dir) { return std::filesystem::path(dir) / kKeysFile; }

}  // namespace

bool Enrolled(const std::string& state_dir) {
  std::error_code ec;
  // The error_code overload makes an unreadable directory count as not enrolled instead of
  // throwing.
  return std::filesystem::exists(StatePath(state_dir), ec);
}

Result<NodeKeys> LoadOrCreateKeys(const std::string& dir) {
  auto path = KeysPath(dir);
  auto text = ReadFile(path);
  if (text) {
    auto keys = json::Decode<KeysFile>(*text);
    if (!keys) return Fail(Wrap("parse " + path.string(), keys.error()));
    auto machine = proto::ParsePrivateKey(keys->machine_key);
    auto node = proto::ParsePrivateKey(keys->node_key);
    if (!machine) return Fail(Wrap("parse " + path.string(), machine.error()));
    if (!node) return Fail(Wrap("parse " + path.string(), node.error()));
    // The public halves are derived from the stored private keys.
    return NodeKeys{crypto::KeyPairOf(*machine), crypto::KeyPairOf(*node)};
  }
  // Only a missing file leads on to key creation; any other read error is returned.
  if (!text.error().Is(kNotExist)) return Fail(text.error());
  if (Enrolled(dir)) return Fail("node state in " + dir + " has lost its keys; join the team again");
  NodeKeys made{crypto::GenerateKeyPair(), crypto::GenerateKeyPair()};
  KeysFile keys{proto::PrivateKeyText(made.machine.private_key), proto::PrivateKeyText(made.node.private_key)};
  // The keys are written before they are returned, so later starts load the same identity.
  if (auto s = WriteFileAtomic(path, json::Encode(keys)); !s) return Fail(s.error());
  return made;
}

Result<NodeState> ReadNodeState(const std::string& state_dir) {
  auto text = ReadFile(StatePath(state_dir));
  if (!text) return Fail(text.error());
  return json::Decode<NodeState>(*text);
}

Status WriteNodeState(const std::string& state_dir, const NodeState& state) {
  return WriteFileAtomic(StatePath(state_dir), json::Encode(state));
}

}  // namespace fwk::mesh
