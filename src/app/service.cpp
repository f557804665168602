/*
 * Dispatches the page's calls by name and keeps the team folder and keep-awake in step with the
 * daemon. Call finds the method in a static table, checks the JSON arguments against that method's
 * signature string with Args::Check, and then runs its lambda, which asks the daemon client or the
 * platform and turns the answer into JSON. Watch loops on the daemon's status, passing each one to
 * Sync and emitting it as an event; Sync decides whether to add, signal or remove the team folder.
 * mu_ guards only small fields that are copied in or out, so the daemon and the platform are
 * called without it.
 */
#include "app/service.h"

#include <glib.h>

#include <memory>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "team/invite.h"

namespace fwk::app {

namespace {

using json::Ordered;

// The page's arguments, checked against the method's signature before it
// runs: 's' a string, 'b' true or false, 'l' a list of strings (null for
// none); after '?' the rest may be left out.
class Args {
 public:
  // Holds a reference, so an Args must not outlive the array it wraps; Call builds one only for
  // the length of a single method run.
  explicit Args(const json::Value& v) : v_(v) {}
  static std::optional<Error> Check(const json::Value& v, std::string_view method, std::string_view signature);
  // A position past the end reads as "", so an optional string that was left out behaves like an
  // empty one.
  std::string Str(size_t i) const { return i < v_.size() ? v_[i].get<std::string>() : ""; }
  // There is no bounds check: every 'b' in the method table is required, and Check has already
  // made that position a boolean.
  bool Bool(size_t i) const { return v_[i].get<bool>(); }
  std::vector<std::string> Strings(size_t i) const {
    std::vector<std::string> out;
    (void)json::FromJson(v_[i], out);
    return out;
  }

 private:
  const json::Value& v_;
};

std::optional<Error> Args::Check(const json::Value& v, std::string_view method, std::string_view signature) {
  if (!v.is_array()) return Error(kBadArguments, "the arguments are not a list");
  // Worked examples: "?s" gives optional 0, kinds "s" and required 0, so zero or one argument;
  // "sl" has no '?', so required is 2 and exactly two are taken. Only the first '?' is removed.
  size_t optional = signature.find('?');
  std::string kinds(signature);
  if (optional != std::string::npos) kinds.erase(optional, 1);
  size_t required = optional == std::string::npos ? kinds.size() : optional;
  if (v.size() < required || v.size() > kinds.size()) {
    // The message gives the full count, even when trailing arguments may be left out.
    return Error(kBadArguments, std::string(method) + " takes " + std::to_string(kinds.size()) + " arguments");
  }
  for (size_t i = 0; i < v.size(); i++) {
    const json::Value& arg = v[i];
    // Any kind letter other than 's' or 'b' falls to the last branch, so 'l' accepts null or an
    // array whose elements are all strings; an empty array passes.
    bool ok = kinds[i] == 's'   ? arg.is_string()
              : kinds[i] == 'b' ? arg.is_boolean()
                                : arg.is_null() || (arg.is_array() && std::all_of(arg.begin(), arg.end(), [](auto& e) {
                                                      return e.is_string();
                                                    }));
    if (!ok) {
      const char* want = kinds[i] == 's' ? "a string" : kinds[i] == 'b' ? "true or false" : "a list of strings";
      // Positions are reported from 1, so a bad third argument to CreateTeam reads "argument 3 of
      // CreateTeam must be true or false".
      return Error(kBadArguments, fmt::format("argument {} of {} must be {}", i + 1, method, want));
    }
  }
  return std::nullopt;
}

// The local API writes these lists as null when empty.
template <class T>
Ordered ListOrNull(const std::vector<T>& items) {
  // Members and Transfers use this; Shares does the same by hand, because each element there goes
  // through ShareJson.
  return items.empty() ? Ordered(nullptr) : json::ToJson(items);
}

// A share as the page gets it: "root" always present.
Ordered ShareJson(const team::Share& share) {
  // A share that already carries "root" is returned unchanged.
  Ordered in = json::ToJson(share);
  if (in.contains("root")) return in;
  // The object is rebuilt key by key so that "root" is added right after "owner"; a share whose
  // JSON has no "owner" key comes out without "root" too.
  Ordered out = Ordered::object();
  for (auto& [key, value] : in.items()) {
    out[key] = value;
    if (key == "owner") out["root"] = "";
  }
  return out;
}

template <class T>
Result<Ordered> AsJson(Result<T> r) {
  // A failed result passes its error on; a success becomes the record's JSON.
  if (!r) return Fail(r.error());
  return json::ToJson(*r);
}

// For methods whose success carries nothing, the page gets null.
Result<Ordered> AsNull(Status s) {
  if (!s) return Fail(s.error());
  return Ordered(nullptr);
}

std::string Lower(std::string s) {
  // g_ascii_tolower changes only A–Z, so non-ASCII bytes pass through unchanged.
  for (char& ch : s) ch = g_ascii_tolower(ch);
  return s;
}

// Lets a unique_ptr drop the GUri reference, so every early return in AcceptedURL releases what
// g_uri_parse gave.
struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr ParseUri(std::string_view text) {
  // g_uri_parse returns null for text it can't parse, so callers test the pointer before using it.
  return UriPtr(g_uri_parse(std::string(text).c_str(), G_URI_FLAGS_NONE, nullptr));
}

}  // namespace

struct Service::Method {
  std::string_view name;
  std::string_view signature;  // as Args::Check reads it
  // run receives the Service so the lambdas can reach the private c_ and platform_; that works
  // because FindMethod is a member.
  Result<Ordered> (*run)(Service& s, const Args& a);
};

const Service::Method* Service::FindMethod(std::string_view name) {
  // One context that never ends, shared by every call, so no method here is cut short by a
  // deadline.
  static const auto ctx = Context::Background();
  // Searched one entry at a time and the first match wins, so each name must appear only once.
  static const Method kMethods[] = {
      {"Status", "", [](Service& s, const Args&) { return AsJson(s.c_.Status(ctx)); }},
      {"CreateTeam", "ssb",
       [](Service& s, const Args& a) -> Result<Ordered> {
         // Keep-awake is asked for only after the team exists, and its failure does not fail the
         // call; the page gets a fresh status, not CreateTeam's own result.
         if (auto r = s.c_.CreateTeam(ctx, a.Str(0), a.Str(1)); !r) return Fail(r.error());
         if (a.Bool(2)) (void)s.c_.SetKeepAwake(ctx, true);
         return AsJson(s.c_.Status(ctx));
       }},
      {"JoinTeam", "s", [](Service& s, const Args& a) { return AsJson(s.c_.JoinTeam(ctx, a.Str(0))); }},
      {"Invite", "ss", [](Service& s, const Args& a) { return AsJson(s.c_.Invite(ctx, a.Str(0), 72, a.Str(1))); }},
      {"Members", "",
       [](Service& s, const Args&) -> Result<Ordered> {
         auto r = s.c_.Members(ctx);
         if (!r) return Fail(r.error());
         return ListOrNull(*r);
       }},
      {"RemoveMember", "s", [](Service& s, const Args& a) { return AsNull(s.c_.RemoveMember(ctx, a.Str(0))); }},
      {"Shares", "",
       [](Service& s, const Args&) -> Result<Ordered> {
         auto r = s.c_.Shares(ctx);
         if (!r) return Fail(r.error());
         if (r->empty()) return Ordered(nullptr);
         Ordered out = Ordered::array();
         for (const auto& share : *r) out.push_back(ShareJson(share));
         return out;
       }},
      {"PickFolder", "?s", [](Service& s, const Args& a) { return s.platform_.desktop->PickFolder(a.Str(0)); }},
      {"Share", "sl",
       [](Service& s, const Args& a) -> Result<Ordered> {
         std::string path = a.Str(0);
         // An empty path is refused before the daemon is asked; it is what a cancelled PickFolder
         // ("") leaves the page holding.
         if (path.empty()) return Fail("choose a folder");
         auto r = s.c_.AddShare(ctx, path, a.Strings(1));
         if (!r) return Fail(r.error());
         return ShareJson(*r);
       }},
      {"UpdateShare", "sl",
       [](Service& s, const Args& a) -> Result<Ordered> {
         auto r = s.c_.UpdateShare(ctx, a.Str(0), a.Strings(1));
         if (!r) return Fail(r.error());
         return ShareJson(*r);
       }},
      {"Unshare", "s", [](Service& s, const Args& a) { return AsNull(s.c_.RemoveShare(ctx, a.Str(0))); }},
      {"Browse", "s",
       [](Service& s, const Args& a) {
         std::string id = a.Str(0);
         // An empty id browses from "root".
         return AsJson(s.c_.Children(ctx, id.empty() ? "root" : id));
       }},
      {"Transfers", "",
       [](Service& s, const Args&) -> Result<Ordered> {
         auto r = s.c_.Transfers(ctx);
         if (!r) return Fail(r.error());
         return ListOrNull(*r);
       }},
      {"SetPinned", "sb", [](Service& s, const Args& a) { return AsNull(s.c_.SetPinned(ctx, a.Str(0), a.Bool(1))); }},
      {"SetKeepAwake", "b", [](Service& s, const Args& a) { return AsNull(s.c_.SetKeepAwake(ctx, a.Bool(0))); }},
      {"Finder", "",
       [](Service& s, const Args&) -> Result<Ordered> {
         Ordered out = Ordered::object();
         // The domain is asked for its path only when there is no problem, so any problem reports
         // as unregistered with an empty path.
         const std::string problem = s.FolderProblem();
         std::string path = problem.empty() ? s.platform_.domain->Path() : "";
         // A mounted team folder is both registered and enabled: nothing
         // here lets the user switch it off short of leaving.
         out["registered"] = !path.empty();
         out["enabled"] = !path.empty();
         out["path"] = path;
         if (!problem.empty()) out["problem"] = problem;
         return out;
       }},
      {"OpenFinderSettings", "",
       [](Service&, const Args&) -> Result<Ordered> {
         return Fail("the team folder has no settings of its own on this computer");
       }},
      {"RevealInFinder", "",
       [](Service& s, const Args&) -> Result<Ordered> {
         // A problem of the computer or the last mount failure is reported first; after that, an
         // empty path means nothing is mounted yet.
         if (const std::string problem = s.FolderProblem(); !problem.empty()) return Fail(problem);
         std::string path = s.platform_.domain->Path();
         if (path.empty()) return Fail("the Framewick folder isn't ready yet");
         return s.platform_.desktop->Reveal(path);
       }},
      {"RevealLocal", "s",
       [](Service& s, const Args& a) -> Result<Ordered> {
         std::string path = a.Str(0);
         // Only absolute paths are handed to the desktop.
         if (path.empty() || path[0] != '/') return Fail("not a path");
         return s.platform_.desktop->Reveal(path);
       }},
      {"Leave", "",
       [](Service& s, const Args&) -> Result<Ordered> {
         if (auto r = s.c_.Leave(ctx); !r) return Fail(r.error());
         return Ordered(nullptr);
       }},
      {"CheckInvite", "s", [](Service& s, const Args& a) { return AsJson(s.c_.CheckInvite(ctx, a.Str(0))); }},
      {"SwitchTeam", "ss",
       [](Service& s, const Args& a) -> Result<Ordered> {
         if (auto r = s.c_.SwitchTeam(ctx, a.Str(0), a.Str(1)); !r) return Fail(r.error());
         return Ordered(nullptr);
       }},
      {"PendingURL", "", [](Service& s, const Args&) -> Result<Ordered> { return Ordered(s.PendingURL()); }},
  };
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Service::Service(client::Client client, Platform platform) : c_(std::move(client)), platform_(std::move(platform)) {}

void Service::SetEmitter(Emitter emit) {
  MutexLock lock(mu_);
  emit_ = std::move(emit);
}

void Service::Emit(std::string_view name, const json::Ordered& data) {
  // The emitter is copied under the lock and called after the lock is released, so an emitter may
  // call back into the service without deadlocking on mu_.
  Emitter emit;
  {
    MutexLock lock(mu_);
    emit = emit_;
  }
  if (emit) emit(name, data);
}

Result<Ordered> Service::Call(std::string_view method, const json::Value& args) {
  const Method* m = FindMethod(method);
  if (m == nullptr) return Fail(kUnknownMethod);
  if (auto err = Args::Check(args, method, m->signature)) return Fail(*err);
  // Args wraps the same array that Check has just approved.
  return m->run(*this, Args(args));
}

void Service::Watch(const Context& ctx) {
  while (!ctx.Done()) {
    // A status that fails to load is skipped: there is no sync and no event.
    if (auto status = c_.Status(ctx)) {
      Sync(*status);
      Emit(kEventStatus, json::ToJson(*status));
    }
    // When Events fails, the loop waits two seconds before asking again; Sleep returns early once
    // ctx ends, so Watch stops promptly.
    if (!c_.Events(ctx)) ctx.Sleep(std::chrono::seconds(2));
  }
}

// Logs only when the text changes to a non-empty one, so the same problem is not repeated on every
// status; problem_ keeps the last text seen.
std::string Service::Problem() {
  std::string problem = platform_.domain->Problem();
  bool changed = false;
  {
    MutexLock lock(mu_);
    changed = problem != problem_;
    problem_ = problem;
  }
  if (changed && !problem.empty()) Log("team folder", "not mounting: " + problem);
  return problem;
}

std::string Service::FolderProblem() {
  // A problem of the computer outranks the last mount failure.
  if (std::string problem = Problem(); !problem.empty()) return problem;
  MutexLock lock(mu_);
  return mount_problem_;
}

void Service::Sync(const api::Status& status) {
  // Keep-awake is on only for a host with keep_awake set, and it is set before any early return,
  // so it follows the status even when the folder can't mount.
  platform_.keep_awake->Set(status.role == "host" && status.keep_awake);
  Domain& domain = *platform_.domain;
  // With a problem, the first sync still removes a mount left by an earlier run; later syncs
  // change nothing and leave domain_team_ as it was.
  if (!Problem().empty()) {
    bool first;
    {
      MutexLock lock(mu_);
      first = !synced_;
      synced_ = true;
    }
    if (first && !domain.Path().empty()) (void)domain.Remove();
    return;
  }
  // The folder is wanted only when this computer has a role and is past setup; "" means no folder.
  std::string wanted = !status.role.empty() && status.phase != api::kPhaseSetup ? status.team : "";
  std::string current;
  bool first;
  {
    MutexLock lock(mu_);
    current = domain_team_;
    first = !synced_;
    synced_ = true;
  }
  // On the first sync, an existing path means an earlier run left a mount. Example: a mount is
  // there and the status team is "Night Crew", so current becomes "Night Crew", equals wanted, and
  // only Signal runs; if no team is wanted, the leftover mount is removed.
  if (first && !domain.Path().empty()) {
    if (!wanted.empty()) {
      current = wanted;  // adopt what an earlier run mounted
    } else if (auto s = domain.Remove(); !s) {
      Log("team folder", s.error().Text());
    }
  }
  if (!wanted.empty()) {
    if (wanted != current) {
      // Tried again on every status: whatever stood in the way may be gone.
      if (auto s = domain.Add(wanted); !s) {
        // domain_team_ keeps current, so the next status tries the add again; the error is logged
        // only when its text differs from the last one, and FolderProblem reports it.
        MutexLock lock(mu_);
        if (s.error().Text() != mount_problem_) Log("team folder", s.error().Text());
        mount_problem_ = s.error().Text();
        domain_team_ = current;
        return;
      }
    } else {
      // Already mounted for this team, so only Signal is sent and nothing is mounted again.
      domain.Signal();
    }
  } else if (!current.empty()) {
    // A failed removal is logged but still counts as done, because domain_team_ becomes "" below.
    if (auto s = domain.Remove(); !s) Log("team folder", s.error().Text());
  }
  MutexLock lock(mu_);
  // Reached after a successful add, a signal, a removal, or nothing to do; each of these clears
  // the last mount failure.
  domain_team_ = wanted;
  mount_problem_.clear();
}

bool Service::HandleURL(std::string_view url) {
  if (!AcceptedURL(url, team::SiteURL())) return false;
  // Never the link itself: it may carry an invite.
  Log("fwk", "a link was opened");
  {
    MutexLock lock(mu_);
    // Only the latest link is kept; one the page has not fetched yet is replaced.
    pending_ = std::string(url);
  }
  // The page is told at once, and PendingURL serves a page that asks for the link later.
  Emit(kEventURL, Ordered(std::string(url)));
  return true;
}

std::string Service::PendingURL() {
  MutexLock lock(mu_);
  // Empties pending_, so each link is handed out only once.
  return std::exchange(pending_, "");
}

json::Ordered ErrorAnswer(const Error& err) {
  const client::APIError* api = err.Payload<client::APIError>();
  // The code is "" when the error carries no APIError payload.
  return json::Ordered{{"code", api ? api->code : ""}, {"error", err.Text()}};
}

bool AcceptedURL(std::string_view url, std::string_view site_url) {
  UriPtr uri = ParseUri(url);
  if (!uri) return false;
  std::string scheme = Lower(g_uri_get_scheme(uri.get()));
  // The app's own schemes are accepted with any host and path.
  if (scheme == "fwk" || scheme == "framewick") return true;
  if (scheme != "https" || g_uri_get_host(uri.get()) == nullptr) return false;
  UriPtr site = ParseUri(site_url);
  if (!site || g_uri_get_host(site.get()) == nullptr) return false;
  std::string bare = Lower(g_uri_get_host(site.get()));
  if (bare.starts_with("www.")) bare.erase(0, 4);
  std::string host = Lower(g_uri_get_host(uri.get()));
  if (host != bare && host != "www." + bare) return false;
  std::string_view path = g_uri_get_path(uri.get());
  while (path.ends_with('/')) path.remove_suffix(1);
  return path == "/join";
}

}  // namespace fwk::app
