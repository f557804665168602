/*
 * Decides on the host who belongs to the team and reports it. Invite reuses or makes a member
 * slug, ensures a matching user on the control server, gets a pre-auth key for it and only then
 * records the member. EmailInvite posts an encoded invite to the site for mailing. RemoveMember
 * drops the user from the control server before the member record, then refreshes the catalog in
 * the background. Members and Devices read the host store and the control server's nodes; off the
 * host, Members falls back to the tree's catalog.
 */
#include "daemon/membership.h"

#include <algorithm>
#include <cstdio>

#include "base/json.h"
#include "base/log.h"
#include "control/control.h"
#include "daemon/runner.h"
#include "daemon/runtime.h"
#include "daemon/team_tree.h"
#include "net/client.h"
#include "net/url.h"
#include "paths/paths.h"
#include "peer/host.h"
#include "team/slug.h"
#include "team/text.h"

namespace fwk::daemon {

namespace {

using namespace std::chrono_literals;

// Bound on each control server call made while inviting, removing or listing devices.
constexpr auto kAdminLimit = 30s;
// Used when Invite is given a lifetime of zero or less.
constexpr auto kDefaultInviteLife = 24h;
constexpr auto kEmailLimit = 20s;
// The people list is read every few seconds while the Team page is open.
constexpr auto kMembersLimit = 3s;
// Caps the site's answer, success or error body alike; only its ok and error fields are read.
constexpr uint64_t kEmailAnswerMax = 8192;

const char* const kOnlyHostInvites = "only the team's host computer can invite people";

// Besides the rule the site expects, control characters are refused too:
// nothing typed into a mail address field carries them.
bool LooksLikeEmail(std::string_view address) {
  if (address.empty() || address.find('@') == std::string_view::npos) return false;
  for (unsigned char c : address) {
    // The field must hold one bare address: "a@b" passes, while "a@b, c@d" and "Ann <a@b>" fail.
    if (c == ' ' || c == ',' || c == ';' || c == '<' || c == '>' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The site's reply; a field it leaves out keeps its default here, so ok stays false.
struct EmailAnswer {
  bool ok = false;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Key("ok", &EmailAnswer::ok), json::Key("error", &EmailAnswer::error)};
  }
};

}  // namespace

Membership::Membership(const Config& cfg, team::LocalStore& local, TeamTree& tree, Runtime& runtime, Runner& runner,
                       const Context& ctx)
    : cfg_(cfg), local_(local), tree_(tree), runtime_(runtime), runner_(runner), ctx_(ctx) {}

Result<team::Invite> Membership::Invite(std::string_view name, Clock::duration lifetime) {
  team::Local rec = local_.Get();
  if (rec.role != team::kRoleHost) return Fail(kOnlyHostInvites);
  std::shared_ptr<const Parts> parts = runtime_.Get();
  if (!parts || !parts->ctl || !parts->host_store || !parts->host_cat) return Fail("the team server is still starting");
  control::Control& ctl = *parts->ctl;
  team::HostStore* store = parts->host_store.get();
  std::string trimmed(team::TrimSpace(name));
  if (trimmed.empty()) return Fail("name is required");

  // The same person again (for a second computer) keeps their member.
  std::string slug;
  std::string display;
  // The loop runs to the end, so when several members match, the last one's slug and display are
  // used. A match is a display name equal after folding, or an exact slug.
  for (const team::Member& m : store->Members()) {
    if (team::SameFolded(m.display, trimmed) || m.slug == trimmed) {
      slug = m.slug;
      display = m.display;
    }
  }
  if (slug.empty()) {
    // The predicate tells UniqueSlug which slugs are already taken in the host store.
    slug = team::UniqueSlug(trimmed, [&](const std::string& s) { return store->HasMember(s); });
    display = trimmed;
  }

  auto user = ctl.EnsureUser(ctx_.WithTimeout(kAdminLimit), slug);
  if (!user) return Fail(user.error());
  // The key belongs to the user just ensured, so the person's computer joins as that user.
  auto key = ctl.CreatePreAuthKey(ctx_.WithTimeout(kAdminLimit), user->id,
                                   lifetime <= Clock::duration::zero() ? kDefaultInviteLife : lifetime);
  if (!key) return Fail(key.error());
  // The key's form is checked before the member record is written, so an odd key adds no member.
  if (key->key.size() <= 10 || !key->key.starts_with(team::kPreAuthKeyPrefix)) {
    return Fail("the team server issued an unexpected kind of key");
  }
  if (Result<void> s = store->AddMember(slug, display); !s) return Fail(s.error());
  parts->host_cat->NotifyPresence();

  team::Invite invite;
  invite.fingerprint = rec.fingerprint;
  invite.key = key->key;
  invite.member = slug;
  invite.display = display;
  // Whole seconds since the epoch of the key's clock.
  invite.expires = std::chrono::duration_cast<std::chrono::seconds>(key->expiration.time_since_epoch()).count();
  return invite;
}

Result<void> Membership::EmailInvite(const Context& ctx, std::string_view address, const team::Invite& invite) {
  team::Local rec = local_.Get();
  if (rec.role != team::kRoleHost) return Fail(kOnlyHostInvites);
  std::string to(team::TrimSpace(address));
  if (!LooksLikeEmail(to)) return Fail("that doesn't look like an email address");

  std::string site = team::SiteURL();
  auto parsed = net::ParseUrl(site);
  // Used only in the error text; an unparsable site URL is shown whole.
  std::string site_host = parsed ? parsed->host : site;

  net::ClientOptions options;
  options.timeout = kEmailLimit;
  options.resolve = cfg_.http.resolve;
  options.extra_ca_file = cfg_.http.extra_ca_file;
  // No idle connection is kept, since this client serves a single request.
  options.max_idle_per_host = 0;
  net::Client http(std::move(options));
  net::ClientRequest req;
  req.method = "POST";
  req.url = site + "/api/invites/email";
  req.headers.Set("Content-Type", "application/json");
  req.body = json::Encode(json::Value{{"code", invite.Encode()},
                                      {"expires", invite.expires},
                                      {"invitee", invite.display},
                                      {"inviter", rec.me.display},
                                      {"team", rec.team},
                                      {"to", to}});
  req.max_body = kEmailAnswerMax;
  req.max_error_body = kEmailAnswerMax;
  req.max_redirects = 0;  // a redirect is an answer like any other failure
  auto resp = http.Do(ctx, std::move(req));
  if (!resp) {
    return Fail("couldn't reach " + site_host + " to send the email");
  }
  EmailAnswer answer;
  // A body that is not a JSON object, or does not decode, leaves the answer at its defaults. A 200
  // without ok true therefore still fails.
  if (auto value = json::ParseFirst(resp->body); value && value->is_object()) (void)json::FromJson(*value, answer);
  if (resp->status == 200 && answer.ok) return {};
  // The site's own error text is preferred over the generic status message.
  if (!answer.error.empty()) return Fail(answer.error);
  return Fail("the invite email couldn't be sent (HTTP " + std::to_string(resp->status) + ")");
}

Result<void> Membership::RemoveMember(std::string_view slug) {
  std::shared_ptr<const Parts> parts = runtime_.Get();
  team::Local rec = local_.Get();
  if (rec.role != team::kRoleHost || !parts || !parts->ctl || !parts->host_store) {
    return Fail("only the team's host computer can remove people");
  }
  team::HostStore& store = *parts->host_store;
  // Checked before any server call, so removing yourself changes nothing.
  if (slug == rec.me.slug) return Fail("you can't remove yourself; delete the team instead");
  if (!store.HasMember(slug)) return Fail(std::string(slug) + " isn't on this team");
  // Devices first, so that the person's computers drop off the network.
  if (Result<void> s = parts->ctl->RemoveUser(ctx_.WithTimeout(kAdminLimit), std::string(slug)); !s) return s;
  // Reached only after the control server removal succeeded.
  if (Result<void> s = store.RemoveMember(slug); !s) return s;
  if (parts->host_cat) parts->host_cat->NotifyPresence();
  // The catalog refresh runs off the caller's thread, so the removal returns without waiting for
  // it.
  runtime_.Spawn([this] { runner_.RefreshCatalog(); });
  return {};
}

std::vector<team::Member> Membership::Members() {
  std::shared_ptr<const Parts> parts = runtime_.Get();
  // Without a host store (a member computer, or a host still starting), the tree's catalog is
  // shown, or nothing if none is held yet.
  if (!parts || !parts->host_store) {
    std::shared_ptr<const team::Catalog> catalog = tree_.Catalog();
    return catalog ? catalog->members : std::vector<team::Member>{};
  }
  std::vector<team::Member> members = parts->host_store->Members();
  const std::shared_ptr<control::Control>& ctl = parts->ctl;
  // Someone invited whose computer never joined has no device on the team
  // server. Unknown when the server can't be asked: then nobody is marked.
  if (!ctl) return members;
  // Uses the short members limit, because this list is polled every few seconds.
  auto nodes = ctl->ListNodes(ctx_.WithTimeout(kMembersLimit));
  if (!nodes) return members;
  const std::string me = local_.Get().me.slug;
  for (team::Member& m : members) {
    // A member is pending when no node has their slug as its user; this computer's own member is
    // never pending.
    m.pending = m.slug != me && std::ranges::none_of(*nodes, [&](const control::Node& n) { return n.user == m.slug; });
  }
  return members;
}

Result<std::vector<api::Device>> Membership::Devices() {
  std::shared_ptr<const Parts> parts = runtime_.Get();
  if (!parts || !parts->ctl) return Fail("only the host computer can list devices");
  // Unlike Members, a failure to list nodes is returned to the caller.
  auto nodes = parts->ctl->ListNodes(ctx_.WithTimeout(kAdminLimit));
  if (!nodes) return Fail(nodes.error());
  std::vector<api::Device> out;
  // The nodes are moved from, since the result of ListNodes is not used again.
  for (control::Node& n : *nodes) {
    out.push_back(api::Device{.id = std::move(n.id),
                                 .name = std::move(n.name),
                                 .user = std::move(n.user),
                                 .ip_addresses = std::move(n.ip_addresses),
                                 .online = n.online,
                                 .last_seen = n.last_seen});
  }
  return out;
}

}  // namespace fwk::daemon
