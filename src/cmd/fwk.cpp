// fwk: the command line over the local API.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "cli/copy.h"
#include "cli/format.h"
#include "cli/shares.h"
#include "cli/tree.h"
#include "client/client.h"

namespace {

namespace fs = std::filesystem;
using fwk::client::Client;
using fwk::api::Item;

// Printed to standard output for --help and, through Usage, to standard error after a mistake in
// the command line.
constexpr const char* kHelp =
    "Usage: fwk COMMAND [ARGS] [--json]\n"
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
    "  share FOLDER [--with SLUG ...] share a folder with the team, or only with the members named;\n"
    "                                 sharing it again replaces whom it is shared with\n"
    "  unshare ID|FOLDER              stop sharing a folder\n"
    "  shares                         this computer's shared folders: ID, name, shared with, folder\n"
    "  ls [PATH]                      a folder of the team folder: size, cached, pinned, owner online\n"
    "  get PATH [DEST]                copy a file of the team folder here, or to DEST (file or folder)\n"
    "  cat PATH                       write a file of the team folder to standard output\n"
    "  pin PATH                       keep a file, or every file now in a folder, downloaded\n"
    "  unpin PATH                     free up: stop keeping files, and give their cached pieces back\n"
    "  transfers                      others' files cached or pinned here: cached of size, pinned, online\n"
    "\n"
    "PATH names an item of the team folder by the names ls shows, from the top, as in\n"
    "\"Shared with me/Ana K/Rushes/Day 1/A001.mov\" or \"My shares/Rushes\"; empty or / is the top.\n"
    "It may begin with an item ID from ls --json instead of names, as in \"s:0a1b2c3d4e5f6789/Day 1\".\n"
    "\n"
    "--json prints the daemon's answer as JSON. The exit status is 0 on success, 1 otherwise.\n"
    "fwk --version prints the version.\n";

// Returns 1 so that a caller can hand its result straight back as the exit status; the problem
// line comes first only when one is given.
int Usage(const char* problem = nullptr) {
  if (problem != nullptr) std::fprintf(stderr, "fwk: %s\n", problem);
  std::fputs(kHelp, stderr);
  return 1;
}

// For an answer other than 200 the error's text is the daemon's own message, so the user reads the
// daemon's wording after the "fwk: " prefix.
int Failed(const fwk::Error& err) {
  std::fprintf(stderr, "fwk: %s\n", err.Text().c_str());
  return 1;
}

template <class T>
void PrintJson(const T& v) {
  // Indented by two spaces, one value per print, so --json output is a single JSON document per
  // command.
  std::printf("%s\n", fwk::json::Encode(v, 2).c_str());
}

// Every field goes through `line`, which drops empty values, so a fresh daemon prints only what it
// knows; role is the exception, replaced by a hint when empty so that it always shows.
void PrintStatus(const fwk::api::Status& st) {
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
  // The host line is shown only to members and the relay line only to hosts; an empty host path
  // leaves just "online".
  if (st.role == "member") line("host:", st.host_online ? "online" + (st.host_path.empty() ? "" : ", " + st.host_path) : "offline");
  if (st.role == "host") line("relay:", st.relay_up ? "reachable" : "not reachable");
  line("keep awake:", st.keep_awake ? "on" : "");
  // The traffic line appears only when at least one counter is nonzero.
  if (st.bytes_fetched || st.bytes_served || st.cache_bytes) {
    std::printf("%-13s fetched %lld, served %lld, cached %lld bytes\n", "traffic:", (long long)st.bytes_fetched,
                (long long)st.bytes_served, (long long)st.cache_bytes);
  }
  // A folder that could not be set up has no path, so its problem is shown in its place.
  line("folder:", st.folder.empty() ? st.folder_problem : st.folder);
  for (const auto& p : st.parked) line("parked:", p.team + " (" + p.id + ")");
}

// Renders in the computer's local time zone, to the minute, as year-month-day hour:minute.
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
  // Only the first "--name" is taken. A name as the last argument, with nothing after it, is the
  // one failure; an absent name returns true and leaves `value` as it was, so callers read an
  // empty value as not given. Example: {invite, Ana, --hours, 48} gives "48" and leaves {invite,
  // Ana}.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) return false;
    value = args[i + 1];
    args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
    return true;
  }
  return true;
}

// Takes every "--name VALUE" out of args.
bool TakeAll(std::vector<std::string_view>& args, std::string_view name, std::vector<std::string_view>& values) {
  // `i` stays put after an erase because the next argument moves into its place. Example: {share,
  // X, --with, a, --with, b} gives {a, b} and leaves {share, X}.
  for (size_t i = 0; i < args.size();) {
    if (args[i] != name) {
      ++i;
      continue;
    }
    if (i + 1 >= args.size()) return false;
    values.push_back(args[i + 1]);
    args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
  }
  return true;
}

fwk::Result<fs::path> WorkingDir() {
  std::error_code ec;
  // The error_code form turns a vanished current folder into an error instead of an exception.
  fs::path cwd = fs::current_path(ec);
  if (ec) return fwk::Fail("the current folder: " + ec.message());
  return cwd;
}

// Both functions hold `client` and `ctx` by reference, so the source must be used only while they
// live, as it is within each command here.
fwk::cli::TreeSource Tree(Client& client, const fwk::Context& ctx) {
  return {.item = [&](std::string_view id) { return client.Item(ctx, id); },
          .children = [&](std::string_view id) { return client.Children(ctx, id); }};
}

// Resolution errors pass through unchanged; only a resolved folder is turned into an error, naming
// it quoted.
fwk::Result<Item> ResolveFile(Client& client, const fwk::Context& ctx, std::string_view path) {
  auto item = fwk::cli::Resolve(Tree(client, ctx), path);
  if (item && item->dir) return fwk::Fail(fwk::Quote(item->name) + " is a folder, not a file");
  return item;
}

// Reads at the version looked up, so a file that changed on its owner's
// computer since then fails the copy instead of mixing two versions.
// The owner's computer unreachable for a moment, as when the relay restarts.
// The daemon streams a read and cuts the answer when it fails midway, as
// when the owner goes away: such a cut is worth resuming like a 503.
inline const fwk::ErrorId kAnswerCut{"the daemon's answer was cut"};

// Given to the copy as its test for transient errors: a 503 from the daemon, or a stream that was
// cut after bytes had arrived.
bool OwnerAway(const fwk::Error& err) {
  const auto* api = err.Payload<fwk::client::APIError>();
  return (api != nullptr && api->status == 503) || err.Is(kAnswerCut);
}

// The returned function holds `client`, `ctx` and `item` by reference; Get and Cat keep all three
// alive until their copy ends.
fwk::cli::ReadFn Reader(Client& client, const fwk::Context& ctx, const Item& item) {
  return [&client, &ctx, &item](int64_t offset, int64_t length, const fwk::client::ByteSink& sink) -> fwk::Status {
    // `received` records that the sink took at least one piece and `sink_failed` that it refused
    // one, so that the end of the read can tell whose fault a failure was.
    bool received = false, sink_failed = false;
    auto read = client.Read(ctx, item.id, item.version, offset, length, [&](fwk::ByteView b) -> fwk::Status {
      auto s = sink(b);
      (s ? received : sink_failed) = true;
      return s;
    });
    // A read that fails after the sink had taken bytes, with the sink never refusing, becomes
    // kAnswerCut keeping the daemon's text, so OwnerAway counts it as transient. A failure before
    // any byte, or one caused by the sink, such as a closed standard output, keeps its own error
    // for the caller.
    if (!read && received && !sink_failed) return fwk::Fail(fwk::Error(kAnswerCut, read.error().Text()));
    return read;
  };
}

// Its own identity lets Cat tell a reader that stopped early from a real write failure.
inline const fwk::ErrorId kStdoutClosed{"standard output closed"};

// SIGPIPE is ignored in main, so a reader that has closed the pipe shows up here as EPIPE rather
// than killing the process; any other errno becomes a system error.
fwk::Status WriteStdout(fwk::ByteView data) {
  if (fwk::WriteFull(STDOUT_FILENO, data) == 0) return {};
  if (errno == EPIPE) return fwk::Fail(kStdoutClosed);
  return fwk::Fail(fwk::SystemError("write", "standard output", errno));
}

// The part file of the copy in progress, for the signal handler to remove.
char g_part_path[4096];
// Set and cleared only around a copy; volatile sig_atomic_t so the handler reads a value it can
// rely on, with the path in a fixed buffer because a handler can't allocate.
volatile sig_atomic_t g_part_set = 0;

// Removes the part file, then restores the default action and raises the signal again so the
// process still ends as that signal would end it.
void OnInterrupt(int sig) {
  if (g_part_set) ::unlink(g_part_path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// An interrupted copy must not leave its hidden part file behind either.
void RemoveOnInterrupt(const fs::path& part) {
  // Cleared first, so a signal that lands while the path is being copied sees no half-written
  // name.
  g_part_set = 0;
  // An empty path, as passed after a copy, or one too long for the buffer with its terminator,
  // leaves the flag clear: the handlers stay installed but remove nothing.
  if (part.empty() || part.native().size() >= sizeof g_part_path) return;
  std::memcpy(g_part_path, part.c_str(), part.native().size() + 1);
  g_part_set = 1;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, OnInterrupt);
}

// A copy's progress on standard error: a bar redrawn on a terminal, else one
// line at the end, so that scripts' logs stay short.
class Progress {
 public:
  // Whether standard error is a terminal is decided once, at construction, and picks between the
  // bar and the single final line.
  Progress(std::string name, int64_t total)
      : name_(std::move(name)), total_(total), tty_(::isatty(STDERR_FILENO) != 0), start_(fwk::Clock::now()) {}

  // Draws at most every 100 ms, except for the first draw and any call with done at or past the
  // total, so the finished state is always shown.
  void Update(int64_t done) {
    if (!tty_) return;
    auto now = fwk::Clock::now();
    if (done < total_ && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    // The carriage return goes back to the line's start and the escape clears what a longer
    // previous bar left to the right.
    std::fprintf(stderr, "\r%s\x1b[K", fwk::cli::ProgressLine(name_, done, total_, now - start_, Width()).c_str());
  }

  // On a terminal the bar is drawn full before its line ends; elsewhere the single summary line is
  // the only output.
  void Finish() {
    if (tty_) {
      Update(total_);
      std::fputc('\n', stderr);
    } else {
      std::fprintf(stderr, "%s\n", fwk::cli::DoneLine(name_, total_, fwk::Clock::now() - start_).c_str());
    }
  }

  // Ends the bar's line, so that an error message gets a line of its own.
  void Abandon() {
    // Nothing was drawn when standard error isn't a terminal, so nothing needs ending.
    if (drawn_) std::fputc('\n', stderr);
  }

 private:
  static int Width() {
    winsize ws{};
    // One column short of the edge, where some terminals wrap.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
    // Used when the size can't be read or the terminal reports fewer than two columns.
    return 79;
  }

  std::string name_;
  int64_t total_;
  bool tty_;
  fwk::Clock::time_point start_;
  // Starts at the clock's epoch; together with `drawn_` this lets the first Update draw without
  // waiting.
  fwk::Clock::time_point last_{};
  bool drawn_ = false;
};

// Resolves the file, creates a hidden part file at the destination, copies into it in chunks at
// the version looked up, and commits it only when every byte arrived.
int Get(Client& client, const fwk::Context& ctx, std::string_view path, std::string_view dest_arg) {
  auto item = ResolveFile(client, ctx, path);
  if (!item) return Failed(item.error());
  std::error_code ec;
  // No DEST means the current folder; a DEST that doesn't exist, or whose check fails, counts as a
  // file name rather than a folder.
  bool dest_is_dir = !dest_arg.empty() && fs::is_directory(fs::path(dest_arg), ec);
  auto part = fwk::cli::PartFile::Create(fwk::cli::Destination(dest_arg, item->name, dest_is_dir));
  if (!part) return Failed(part.error());
  // Registered before the first byte is written, so an interrupt at any point of the copy removes
  // the part file.
  RemoveOnInterrupt(part->Path());
  Progress progress(item->name, item->size);
  fwk::cli::CopyOptions options;
  options.progress = [&](int64_t done) { progress.Update(done); };
  options.transient = OwnerAway;
  auto copied = fwk::cli::CopyChunks(item->size, Reader(client, ctx, *item),
                                     [&](fwk::ByteView b) { return part->Write(b); }, options);
  // Commit runs only after a full copy, so a failed copy never replaces or creates the destination
  // file.
  if (copied) copied = part->Commit();
  // Cleared on both outcomes, before any message or return, so a later signal no longer touches
  // that path.
  RemoveOnInterrupt({});
  if (!copied) {
    progress.Abandon();
    return Failed(copied.error());
  }
  progress.Finish();
  return 0;
}

// Like Get but into standard output, with no progress and no part file.
int Cat(Client& client, const fwk::Context& ctx, std::string_view path) {
  auto item = ResolveFile(client, ctx, path);
  if (!item) return Failed(item.error());
  fwk::cli::CopyOptions options;
  options.transient = OwnerAway;
  auto copied = fwk::cli::CopyChunks(item->size, Reader(client, ctx, *item), WriteStdout, options);
  // A reader that has seen enough (head) is not a failure.
  if (!copied && !copied.error().Is(kStdoutClosed)) return Failed(copied.error());
  return 0;
}

// One client and one context without a deadline serve the whole command. Each command is matched
// by its name and argument count; anything that matches none prints the usage.
int Run(std::vector<std::string_view> args, bool as_json) {
  Client client = Client::NewClient();
  auto ctx = fwk::Context::Background();
  std::string_view cmd = args[0];
  // Counted before any option is taken out, so commands with options check args.size() again after
  // taking them.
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
    // Zero when --hours isn't given, and sent as zero.
    if (!hours_text.empty()) {
      char* end = nullptr;
      std::string text(hours_text);
      long v = std::strtol(text.c_str(), &end, 10);
      // Rejects no digits, trailing characters, negatives and anything above 1000000; "48h" stops
      // at 'h' and fails.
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
    // The invite itself succeeded, so a failed email is reported but the exit status stays 0.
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
    // Commands with nothing to show still print an empty object, so --json output always parses.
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
      // Only the first address is shown; a computer without one gets an empty column.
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
    // With --parked taken out, a remaining argument is the invite code; neither given sends both
    // empty.
    std::string_view code = args.size() == 2 ? args[1] : std::string_view();
    if (args.size() > 2) return Usage();
    if (auto s = client.SwitchTeam(ctx, code, parked); !s) return Failed(s.error());
    if (as_json) std::printf("{}\n");
    else std::printf("switching: Framewick starts again in the other team\n");
    return 0;
  }
  if (cmd == "parked" && n == 1) {
    auto st = client.Status(ctx);
    if (!st) return Failed(st.error());
    if (as_json) {
      // Only the parked list, not the whole status.
      PrintJson(st->parked);
      return 0;
    }
    for (const auto& p : st->parked) {
      std::printf("%-24s %-20s %-7s %s\n", p.id.c_str(), p.team.c_str(), p.role.c_str(),
                  fwk::FormatTime(p.parked_at).c_str());
    }
    return 0;
  }
  if (cmd == "share") {
    std::vector<std::string_view> with;
    if (!TakeAll(args, "--with", with)) return Usage("--with needs a member's slug (see fwk members)");
    if (args.size() != 2) return Usage("share needs one folder");
    std::vector<std::string> grants;
    for (std::string_view w : with) {
      // "--with a,b" as well, the way shares prints grants.
      for (auto part : std::views::split(w, ',')) {
        if (!part.empty()) grants.emplace_back(std::string_view(part));
      }
    }
    auto cwd = WorkingDir();
    if (!cwd) return Failed(cwd.error());
    // A relative folder is made absolute against this process's current folder before it is sent.
    auto share = client.AddShare(ctx, fwk::cli::AbsolutePath(args[1], *cwd), grants);
    if (!share) return Failed(share.error());
    if (as_json) PrintJson(*share);
    else std::printf("shared %s with %s (ID %s)\n", share->name.c_str(), fwk::cli::GrantsText(share->grants).c_str(),
                     share->id.c_str());
    return 0;
  }
  if (cmd == "unshare" && n == 2) {
    auto shares = client.Shares(ctx);
    if (!shares) return Failed(shares.error());
    auto cwd = WorkingDir();
    if (!cwd) return Failed(cwd.error());
    // The share list is fetched first so that either an ID or a folder path can be matched to a
    // share's ID.
    auto share = fwk::cli::FindShare(*shares, args[1], *cwd);
    if (!share) return Failed(share.error());
    if (auto s = client.RemoveShare(ctx, share->id); !s) return Failed(s.error());
    if (as_json) std::printf("{}\n");
    else std::printf("stopped sharing %s (ID %s)\n", share->name.c_str(), share->id.c_str());
    return 0;
  }
  if (cmd == "shares" && n == 1) {
    auto shares = client.Shares(ctx);
    if (!shares) return Failed(shares.error());
    if (as_json) PrintJson(*shares);
    else for (const auto& s : *shares) std::printf("%s\n", fwk::cli::ShareLine(s).c_str());
    return 0;
  }
  if (cmd == "ls" && n <= 2) {
    // No PATH means the top; a path naming a file prints that file's own line instead of a
    // listing.
    auto item = fwk::cli::Resolve(Tree(client, ctx), n == 2 ? args[1] : "");
    if (!item) return Failed(item.error());
    if (!item->dir) {
      if (as_json) PrintJson(*item);
      else std::printf("%s\n", fwk::cli::ItemLine(*item).c_str());
      return 0;
    }
    auto children = client.Children(ctx, item->id);
    if (!children) return Failed(children.error());
    if (as_json) PrintJson(*children);
    else for (const auto& c : *children) std::printf("%s\n", fwk::cli::ItemLine(c).c_str());
    return 0;
  }
  if (cmd == "get" && (n == 2 || n == 3)) return Get(client, ctx, args[1], n == 3 ? args[2] : "");
  if (cmd == "cat" && n == 2) return Cat(client, ctx, args[1]);
  if ((cmd == "pin" || cmd == "unpin") && n == 2) {
    bool pin = cmd == "pin";
    auto item = fwk::cli::Resolve(Tree(client, ctx), args[1]);
    if (!item) return Failed(item.error());
    if (auto s = client.SetPinned(ctx, item->id, pin); !s) return Failed(s.error());
    if (as_json) std::printf("{}\n");
    else std::printf("%s %s%s\n", pin ? "pinned" : "unpinned", item->dir ? "the files now in " : "",
                     item->name.c_str());
    return 0;
  }
  if (cmd == "transfers" && n == 1) {
    auto transfers = client.Transfers(ctx);
    if (!transfers) return Failed(transfers.error());
    if (as_json) PrintJson(*transfers);
    else for (const auto& t : *transfers) std::printf("%s\n", fwk::cli::TransferLine(t).c_str());
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  bool as_json = false;
  bool help = false;
  bool version = false;
  // Global flags are taken out wherever they stand, before the command is read; each assignment
  // yields true, so the flag is also erased.
  std::erase_if(args, [&](std::string_view a) {
    if (a == "--json") return as_json = true;
    if (a == "--help" || a == "-h") return help = true;
    if (a == "--version") return version = true;
    return false;
  });
  // --help wins over --version when both are given.
  if (help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (version) {
    std::puts("fwk " FWK_VERSION_TEXT);
    return 0;
  }
  // Run reads args[0], so an empty command line must stop here.
  if (args.empty()) return Usage();
  // A closed standard output shows up as EPIPE from write, which cat handles.
  std::signal(SIGPIPE, SIG_IGN);
  return Run(std::move(args), as_json);
}
