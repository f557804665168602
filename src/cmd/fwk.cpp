// fwk: the command line over the local API.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "client/client.h"

namespace {

using fwk::client::Client;

int Usage() {
  std::fputs(
      "usage: fwk COMMAND [--json]\n"
      "\n"
      "commands:\n"
      "  status    this computer's team, role and state\n",
      stderr);
  return 2;
}

int Failed(const fwk::Error& err) {
  std::fprintf(stderr, "fwk: %s\n", err.Text().c_str());
  return 1;
}

void PrintStatus(const fwk::client::Status& st) {
  auto line = [](const char* label, const std::string& value) {
    if (!value.empty()) std::printf("%-13s %s\n", label, value.c_str());
  };
  line("phase:", st.phase);
  line("error:", st.error);
  line("role:", st.role.empty() ? "none (create or join a team)" : st.role);
  line("team:", st.team);
  if (!st.me.slug.empty()) line("you:", st.me.display + " (" + st.me.slug + ")");
  line("fingerprint:", st.fingerprint);
  line("server:", st.server_url);
  line("address:", st.tailnet_ip);
  if (st.role == "member") line("host:", st.host_online ? "online" + (st.host_path.empty() ? "" : ", " + st.host_path) : "offline");
  if (st.role == "host") line("relay:", st.relay_up ? "reachable" : "not reachable");
  line("keep awake:", st.keep_awake ? "on" : "");
  if (st.bytes_fetched || st.bytes_served || st.cache_bytes) {
    std::printf("%-13s fetched %lld, served %lld, cached %lld bytes\n", "traffic:", (long long)st.bytes_fetched,
                (long long)st.bytes_served, (long long)st.cache_bytes);
  }
  for (const auto& p : st.parked) line("parked:", p.team + " (" + p.id + ")");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool as_json = false;
  std::erase_if(args, [&](std::string_view a) { return a == "--json" ? (as_json = true) : false; });
  if (args.empty()) return Usage();

  Client client = Client::NewClient();
  auto ctx = fwk::Context::Background();
  if (args[0] == "status" && args.size() == 1) {
    auto st = client.Status(ctx);
    if (!st) return Failed(st.error());
    if (as_json) std::printf("%s\n", fwk::json::Encode(*st, 2).c_str());
    else PrintStatus(*st);
    return 0;
  }
  return Usage();
}
