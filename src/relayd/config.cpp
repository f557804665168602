/*
 * Builds the relay's Config from environment variables and command-line flags. One table,
 * Settings, drives everything: each row names a flag, its variable, its usage text and a setter.
 * Apply parses and range-checks a value for any row, ParseArgs feeds it the environment first and
 * then the flags, and Usage prints the same rows. After parsing, ParseArgs requires a domain that
 * passes the relay's own URL rules, plus a certificate and key.
 */
#include "relayd/config.h"

#include <charconv>

#include "base/encoding.h"
#include "relay/urls.h"

namespace fwk::relayd {

namespace {

// How a value is read: text as written, or byte sizes and counts as whole numbers, each with its
// own cap.
enum class Kind { kText, kBytes, kCount };

// set receives both the raw text and the parsed number, and uses whichever its kind calls for.
struct Setting {
  std::string_view flag;
  std::string_view env;
  std::string_view arg;
  std::string_view help;
  Kind kind;
  std::function<void(Config&, std::string_view, uint64_t)> set;
};

// Built once on the first call. Its order is the order of the usage text.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = {
      {"--listen", "FWK_RELAYD_LISTEN", "ADDR", "address to serve HTTPS on (default 0.0.0.0:443)", Kind::kText,
       [](Config& c, std::string_view v, uint64_t) { c.listen = v; }},
      {"--domain", "FWK_RELAYD_DOMAIN", "NAME",
       "the relay's DNS name; teams are served at https://<fingerprint>.NAME/ (required)", Kind::kText,
       [](Config& c, std::string_view v, uint64_t) { c.domain = v; }},
      {"--cert", "FWK_RELAYD_CERT", "FILE", "PEM certificate chain for NAME and *.NAME (required)", Kind::kText,
       [](Config& c, std::string_view v, uint64_t) { c.cert_file = v; }},
      {"--key", "FWK_RELAYD_KEY", "FILE", "PEM private key of that certificate (required)", Kind::kText,
       [](Config& c, std::string_view v, uint64_t) { c.key_file = v; }},
      {"--max-body", "FWK_RELAYD_MAX_BODY", "BYTES", "largest request body from a member (default 1048576)",
       Kind::kBytes, [](Config& c, std::string_view, uint64_t n) { c.max_body = n; }},
      {"--max-message", "FWK_RELAYD_MAX_MESSAGE", "BYTES", "largest tunnel message from a host (default 25165824)",
       Kind::kBytes, [](Config& c, std::string_view, uint64_t n) { c.max_message = n; }},
      {"--max-streams", "FWK_RELAYD_MAX_STREAMS", "N", "upgraded connections open per team (default 128)", Kind::kCount,
       [](Config& c, std::string_view, uint64_t n) { c.max_streams = size_t(n); }},
      {"--max-requests", "FWK_RELAYD_MAX_REQUESTS", "N", "plain requests in flight per team (default 64)", Kind::kCount,
       [](Config& c, std::string_view, uint64_t n) { c.max_requests = size_t(n); }},
      {"--max-teams", "FWK_RELAYD_MAX_TEAMS", "N", "tunnels at once (default 10000)", Kind::kCount,
       [](Config& c, std::string_view, uint64_t n) { c.max_teams = size_t(n); }},
      {"--max-conns", "FWK_RELAYD_MAX_CONNS", "N",
       "connections open at once; beyond it the longest idle make room (default 16384)", Kind::kCount,
       [](Config& c, std::string_view, uint64_t n) { c.max_conns = size_t(n); }},
      {"--stream-buffer", "FWK_RELAYD_STREAM_BUFFER", "BYTES",
       "bytes held for a member that reads slower than its host sends; with binary framing, the window a host may "
       "send ahead on each stream (default 4194304)", Kind::kBytes,
       [](Config& c, std::string_view, uint64_t n) { c.stream_buffer = size_t(n); }},
      {"--max-buffered", "FWK_RELAYD_MAX_BUFFERED", "BYTES",
       "bytes held for slow members, all streams together (default 268435456)", Kind::kBytes,
       [](Config& c, std::string_view, uint64_t n) { c.max_buffered = size_t(n); }},
      {"--header-timeout", "FWK_RELAYD_HEADER_TIMEOUT", "SECONDS",
       "time a connection gets to send its request head (default 10)", Kind::kCount,
       [](Config& c, std::string_view, uint64_t n) { c.header_timeout = std::chrono::seconds(n); }},
      {"--region-links-per-node", "FWK_RELAYD_REGION_LINKS_PER_NODE", "N",
       "node-to-node links waiting or open per node key (default 64)", Kind::kCount,
       [](Config& c, std::string_view, uint64_t n) { c.region_links_per_node = size_t(n); }},
      {"--region-max-links", "FWK_RELAYD_REGION_MAX_LINKS", "N",
       "node-to-node links waiting or open, all nodes together (default 4096)", Kind::kCount,
       [](Config& c, std::string_view, uint64_t n) { c.region_max_links = size_t(n); }},
      {"--region-buffer", "FWK_RELAYD_REGION_BUFFER", "BYTES",
       "bytes a node-to-node link holds in each direction (default 65536)", Kind::kBytes,
       [](Config& c, std::string_view, uint64_t n) { c.region_buffer = size_t(n); }},
  };
  return settings;
}

Status Apply(Config& config, const Setting& s, std::string_view value, std::string_view source) {
  uint64_t n = 0;
  if (s.kind != Kind::kText) {
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Byte sizes may go up to 2^31 (2147483648) and counts up to 1000000. Zero, a sign or trailing
    // text fails, so "64k" is refused and "65536" accepted. The header timeout is a count, in
    // seconds.
    uint64_t cap = s.kind == Kind::kBytes ? (uint64_t(1) << 31) : 1000000;
    if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > cap) {
      return Fail(std::string(source) + ": want a whole number from 1 to " + std::to_string(cap) + ", got " +
                  Quote(value));
    }
  } else if (value.empty()) {
    return Fail(std::string(source) + ": empty value");
  }
  s.set(config, value, n);
  return {};
}

}  // namespace

// Environment values are applied first, so a flag given for the same setting overwrites them.
// Errors name the variable or the flag the value came from.
Result<Parsed> ParseArgs(const std::vector<std::string>& args, const Getenv& getenv) {
  Parsed out;
  for (const auto& s : Settings()) {
    if (auto v = getenv(std::string(s.env))) {
      if (auto st = Apply(out.config, s, *v, s.env); !st) return Fail(st.error());
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help returns at once, skipping the remaining flags and the checks for the required settings.
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    }
    // Both "--max-body=2048" and "--max-body 2048" work: the name ends at the first "=", and
    // without one the next argument is taken as the value.
    std::string_view name = arg.substr(0, arg.find('='));
    const Setting* found = nullptr;
    for (const auto& s : Settings()) {
      if (s.flag == name) found = &s;
    }
    if (found == nullptr) return Fail("unknown flag " + Quote(arg));
    std::string_view value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail(std::string(name) + ": missing value");
    }
    if (auto st = Apply(out.config, *found, value, name); !st) return Fail(st.error());
  }
  Config& c = out.config;
  if (c.domain.empty()) return Fail("no domain: set --domain or FWK_RELAYD_DOMAIN");
  // The name hosts will derive from the relay's URL, so the same rules.
  auto domain = relay::relayDomain("https://" + c.domain);
  // Characters that URL parsing treats as structure are refused outright. For example,
  // "relay.example/x" would parse to the host "relay.example" but is rejected here.
  if (!domain || c.domain.find_first_of(":/@?#[]\\") != std::string::npos)
    return Fail("domain " + Quote(c.domain) + " is not a valid DNS name");
  // The domain is stored lower-cased and without a final dot, so "Relay.Example." becomes
  // "relay.example".
  c.domain = *domain;
  if (c.cert_file.empty() || c.key_file.empty()) {
    return Fail("no certificate: set --cert and --key (or FWK_RELAYD_CERT and FWK_RELAYD_KEY)");
  }
  return out;
}

std::string Usage() {
  std::string out =
      "Usage: fwk-relayd --domain NAME --cert FILE --key FILE [flags]\n"
      "\n"
      "The public relay for Framewick teams. A team's host registers here, proves that it\n"
      "holds its coordination server's key, and keeps a websocket tunnel open; members reach\n"
      "the team at https://<fingerprint>.NAME/, and every request and upgraded connection\n"
      "that arrives there goes down the tunnel. Hosts register at https://NAME/api/register/.\n"
      "Two nodes of a team that cannot reach each other directly meet at https://NAME/_region:\n"
      "each proves its node key, and the two connections are spliced; only ciphertext passes.\n"
      "\n"
      "Flags (each may also be set by the environment variable in brackets; flags win):\n";
  for (const auto& s : Settings()) {
    std::string left = "  " + std::string(s.flag) + " " + std::string(s.arg);
    // Pads the left column to 26 characters, always leaving at least one space: "  --listen ADDR"
    // (15) is padded to 26, and "  --region-links-per-node N" (27) becomes 28.
    left.resize(std::max<size_t>(left.size() + 1, 26), ' ');
    out += left + std::string(s.help) + " [" + std::string(s.env) + "]\n";
  }
  out += "  --help                  this text\n";
  out += "  --version               the version\n";
  return out;
}

}  // namespace fwk::relayd
