// fwk: the command line over the local API.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "client/client.h"

namespace {

using fwk::client::Client;

constexpr const char* kHelp =
    "usage: fwk COMMAND [ARGS] [--json]\n"
    "\n"
    "commands:\n"
    "  status                         this computer's team, role and state\n"
    "  team create TEAM YOUR-NAME     create a team; this computer becomes its host\n"
    "  join CODE                      join a team with an invite code\n"
    "  invite NAME [--hours N] [--email ADDRESS]\n"
    "                                 invite someone (host only); prints the code and link\n"
    "  members                        the people of the team\n"
    "  remove SLUG                    remove someone and their computers (host only)\n"
    "  devices                        the computers on the team network (host only)\n"
    "  leave                          leave the team on this computer\n"
    "  switch CODE | --parked ID      park this team and join another, or return to a parked one\n"
    "  parked                         the teams parked on this computer\n"
    "\n"
    "--json prints the daemon's answer as JSON. The exit status is 0 on success, 1 otherwise.\n";

int Usage(const char* problem = nullptr) {
  if (problem != nullptr) std::fprintf(stderr, "fwk: %s\n", problem);
  std::fputs(kHelp, stderr);
  return 1;
}

int Failed(const fwk::Error& err) {
  std::fprintf(stderr, "fwk: %s\n", err.Text().c_str());
  return 1;
}

template <class T>
void PrintJson(const T& v) {
  std::printf("%s\n", fwk::json::Encode(v, 2).c_str());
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

std::string LocalTime(int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Takes "--name VALUE" out of args.
bool TakeOption(std::vector<std::string_view>& args, std::string_view name, std::string_view& value) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) return false;
    value = args[i + 1];
    args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
    return true;
  }
  return true;
}

int Run(std::vector<std::string_view> args, bool as_json) {
  Client client = Client::NewClient();
  auto ctx = fwk::Context::Background();
  std::string_view cmd = args[0];
  size_t n = args.size();

  if (cmd == "status" && n == 1) {
    auto st = client.Status(ctx);
    if (!st) return Failed(st.error());
    if (as_json) PrintJson(*st);
    else PrintStatus(*st);
    return 0;
  }
  if (cmd == "team" && n == 4 && args[1] == "create") {
    auto st = client.CreateTeam(ctx, args[2], args[3]);
    if (!st) return Failed(st.error());
    if (as_json) PrintJson(*st);
    else PrintStatus(*st);
    return 0;
  }
  if (cmd == "join" && n == 2) {
    auto st = client.JoinTeam(ctx, args[1]);
    if (!st) return Failed(st.error());
    if (as_json) PrintJson(*st);
    else PrintStatus(*st);
    return 0;
  }
  if (cmd == "invite") {
    std::string_view hours_text, email;
    if (!TakeOption(args, "--hours", hours_text) || !TakeOption(args, "--email", email)) {
      return Usage("--hours and --email need a value");
    }
    if (args.size() != 2) return Usage("invite needs a name");
    int hours = 0;
    if (!hours_text.empty()) {
      char* end = nullptr;
      std::string text(hours_text);
      long v = std::strtol(text.c_str(), &end, 10);
      if (end == text.c_str() || *end != '\0' || v < 0 || v > 1000000) return Usage("--hours takes a number of hours");
      hours = int(v);
    }
    auto inv = client.Invite(ctx, args[1], hours, email);
    if (!inv) return Failed(inv.error());
    if (as_json) {
      PrintJson(*inv);
      return 0;
    }
    std::printf("code:     %s\nlink:     %s\nmember:   %s\nexpires:  %s\n", inv->code.c_str(), inv->link.c_str(),
                inv->member.c_str(), LocalTime(inv->expires).c_str());
    if (!inv->emailed_to.empty()) std::printf("emailed:  %s\n", inv->emailed_to.c_str());
    if (!inv->email_error.empty()) std::fprintf(stderr, "fwk: %s\n", inv->email_error.c_str());
    return 0;
  }
  if (cmd == "members" && n == 1) {
    auto members = client.Members(ctx);
    if (!members) return Failed(members.error());
    if (as_json) PrintJson(*members);
    else for (const auto& m : *members) std::printf("%-24s %s\n", m.slug.c_str(), m.display.c_str());
    return 0;
  }
  if (cmd == "remove" && n == 2) {
    if (auto s = client.RemoveMember(ctx, args[1]); !s) return Failed(s.error());
    if (as_json) std::printf("{}\n");
    else std::printf("removed %s\n", std::string(args[1]).c_str());
    return 0;
  }
  if (cmd == "devices" && n == 1) {
    auto devices = client.Devices(ctx);
    if (!devices) return Failed(devices.error());
    if (as_json) {
      PrintJson(*devices);
      return 0;
    }
    for (const auto& d : *devices) {
      std::string ip = d.ip_addresses.empty() ? "" : d.ip_addresses.front();
      std::printf("%-24s %-16s %-16s %s\n", d.name.c_str(), d.user.c_str(), ip.c_str(),
                  d.online ? "online" : "offline");
    }
    return 0;
  }
  if (cmd == "leave" && n == 1) {
    if (auto s = client.Leave(ctx); !s) return Failed(s.error());
    if (as_json) std::printf("{}\n");
    else std::printf("left the team; this computer is in no team now\n");
    return 0;
  }
  if (cmd == "switch") {
    std::string_view parked;
    if (!TakeOption(args, "--parked", parked)) return Usage("--parked needs a team's ID (see fwk parked)");
    std::string_view code = args.size() == 2 ? args[1] : std::string_view();
    if (args.size() > 2) return Usage();
    if (auto s = client.SwitchTeam(ctx, code, parked); !s) return Failed(s.error());
    if (as_json) std::printf("{}\n");
    else std::printf("the switch happens when Framewick starts again\n");
    return 0;
  }
  if (cmd == "parked" && n == 1) {
    auto st = client.Status(ctx);
    if (!st) return Failed(st.error());
    if (as_json) {
      PrintJson(st->parked);
      return 0;
    }
    for (const auto& p : st->parked) {
      std::printf("%-24s %-20s %-7s %s\n", p.id.c_str(), p.team.c_str(), p.role.c_str(),
                  fwk::FormatTime(p.parked_at).c_str());
    }
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool as_json = false;
  bool help = false;
  std::erase_if(args, [&](std::string_view a) {
    if (a == "--json") return as_json = true;
    if (a == "--help" || a == "-h") return help = true;
    return false;
  });
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (args.empty()) return Usage();
  return Run(std::move(args), as_json);
}
