// What the relay tests share: a CA and a wildcard certificate made by the
// openssl tool, a loopback backend standing in for the coordination server,
// members' HTTP clients that resolve the relay's names to loopback, and the
// relay itself, in this process or as the real program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/files.h"
#include "crypto/x25519.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "relay/client.h"
#include "relay/protocol.h"
#include "relayd/relay.h"

extern char** environ;

namespace fwk::relayd::testing {

using namespace std::chrono_literals;

inline const std::string kDomain = "relay.test";

struct ScopedDir {
  std::filesystem::path path;
  ScopedDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fwk-relay-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScopedDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string File(const std::string& name) const { return (path / name).string(); }
};

// A CA and a certificate for relay.test and *.relay.test, made once per test
// program.
struct Certs {
  ScopedDir dir;
  std::string ca, cert, key;
  std::string error;

  static const Certs& Get() {
    static Certs certs;
    return certs;
  }

 private:
  Certs() {
    std::string d = dir.path.string();
    WriteFileAtomic(d + "/ext.cnf",
                    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                    "subjectAltName=DNS:relay.test,DNS:*.relay.test\n");
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string script = "set -e; cd '" + d +
                         "'; exec 2>openssl.log >&2;"
                         "openssl req -x509" +
                         ec +
                         "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Relay Test CA'"
                         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
                         "openssl req" +
                         ec +
                         "-keyout server.key -out server.csr -subj '/CN=relay.test';"
                         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                         " -extfile ext.cnf -out server.pem;";
    if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) {
      error = ReadFile(d + "/openssl.log").value_or("openssl failed");
    }
    ca = d + "/ca.pem";
    cert = d + "/server.pem";
    key = d + "/server.key";
  }
};

// A member, or anyone else on the internet: names under relay.test go to
// the relay's loopback address, and the test CA is trusted.
inline net::ClientOptions MemberOptions(const std::string& relay_address) {
  net::ClientOptions o;
  o.resolve = {{kDomain, relay_address}, {"." + kDomain, relay_address}};
  o.extra_ca_file = Certs::Get().ca;
  o.timeout = 60s;
  return o;
}

inline relay::Options HostOptions(const std::string& relay_address) {
  return {.extra_ca_file = Certs::Get().ca, .resolve = {{kDomain, relay_address}, {"." + kDomain, relay_address}}};
}

inline std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return out;
}

// Stands in for the coordination server: plain routes, and upgrades that
// echo raw bytes or websocket messages.
class Backend {
 public:
  Backend() {
    net::Router r;
    r.Handle("GET", "/hello", [](net::Request&, net::ResponseWriter& w) { w.Send(200, "hello from the backend\n"); });
    r.Handle("", "/echo", [](net::Request& req, net::ResponseWriter& w) {
      w.Header().Set("X-Method", req.method);
      w.Header().Set("X-Target", req.target);
      w.Header().Set("X-Host", req.headers.Get("Host"));
      w.Header().Set("X-Custom", req.headers.Get("X-Custom"));
      std::string type = req.headers.Get("X-Want-Type");
      w.Send(200, req.body, type.empty() ? "application/octet-stream" : type);
    });
    r.Handle("GET", "/bytes", [](net::Request& req, net::ResponseWriter& w) {
      size_t n = std::stoul(req.Query("n").empty() ? "0" : req.Query("n"));
      w.Send(200, Pattern(n, 7), req.Query("type").empty() ? "application/octet-stream" : req.Query("type"));
    });
    r.Handle("GET", "/upgrade", [](net::Request& req, net::ResponseWriter& w) {
      w.Header().Set("X-Upgraded-By", "backend");
      auto s = w.Upgrade(req.headers.Get("Upgrade"));
      if (!s) return;
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = (*s)->ReadSome(req.ctx, buf);
        if (!n || *n == 0) break;
        if (!(*s)->Write(req.ctx.WithTimeout(30s), ByteView(buf.data(), *n))) break;
      }
      (*s)->Close();
    });
    // Writes until the other side hangs up, which a reader of its own sees.
    r.Handle("GET", "/flood", [this](net::Request& req, net::ResponseWriter& w) {
      auto up = w.Upgrade(req.headers.Get("Upgrade"));
      if (!up) return;
      std::shared_ptr<net::Stream> s = std::move(*up);
      // The member says when to start, so the flood meets a stream already
      // open at the member's end rather than the relay's answer to it.
      uint8_t go[1];
      if (auto n = s->ReadSome(req.ctx.WithTimeout(30s), go); !n || *n == 0) return;
      std::thread watch([this, s, ctx = req.ctx] {
        uint8_t buf[1024];
        for (;;) {
          auto n = s->ReadSome(ctx, buf);
          if (!n || *n == 0) break;
        }
        flood_ended_ = true;
        s->Close();
      });
      std::string block(64 * 1024, 'f');
      while (s->Write(req.ctx.WithTimeout(30s), block)) flooded_ += block.size();
      watch.join();
    });
    r.Handle("GET", "/refuse-upgrade",
             [](net::Request&, net::ResponseWriter& w) { w.Send(403, "no upgrades for you\n"); });
    r.Handle("GET", "/ws", [](net::Request& req, net::ResponseWriter& w) {
      auto ws = net::WebSocket::Accept(req, w);
      if (!ws) return;
      for (;;) {
        auto m = ws->Read(req.ctx);
        if (!m || !ws->Write(req.ctx, m->data, m->text)) return;
      }
    });
    server_ = std::make_unique<net::Server>(std::move(r));
    address = server_->ListenTcp("127.0.0.1:0").value_or("");
  }
  ~Backend() { server_->Stop(); }

  std::string address;
  std::atomic<uint64_t> flooded_ = 0;
  std::atomic<bool> flood_ended_ = false;

 private:
  std::unique_ptr<net::Server> server_;
};

inline Config TestConfig(const std::string& listen = "127.0.0.1:0") {
  Config c;
  c.listen = listen;
  c.domain = kDomain;
  c.cert_file = Certs::Get().cert;
  c.key_file = Certs::Get().key;
  return c;
}

// The relay service in this process.
struct LocalRelay {
  std::unique_ptr<Relay> relay;
  std::string address;
  explicit LocalRelay(Config config = TestConfig()) {
    auto r = Relay::New(std::move(config));
    if (!r) return;
    relay = std::move(*r);
    address = relay->Start().value_or("");
  }
};

// A host: the relay client's run loop on a thread, stopped and joined at
// the end.
struct Host {
  crypto::KeyPair keys = crypto::GenerateKeyPair();
  std::unique_ptr<relay::Client> client;
  Context ctx = Context::Background().WithCancel();
  std::thread thread;

  Host(const std::string& relay_address, const std::string& backend, std::string relay_url = "https://relay.test") {
    client = relay::Client::New(relay_url, backend, keys.private_key, HostOptions(relay_address)).value();
    thread = std::thread([this] { client->Run(ctx); });
  }
  ~Host() { Stop(); }
  void Stop() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
  std::string Fingerprint() const { return mesh::Fingerprint(mesh::MachineKeyText(keys.public_key)); }
  std::string PublicURL() const { return client->PublicURL(); }
};

// Polls the team's public URL until the tunnel answers.
inline bool WaitReachable(net::Client& member, const std::string& public_url, Clock::duration limit = 30s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto r = member.Do(Context::Background().WithTimeout(5s), {.url = public_url + "/hello"});
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A program of the build, run with its output in a file.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& log) : log_(log) {
    const char* dir = std::getenv("FWK_BUILD_DIR");
    std::string path = std::string(dir ? dir : ".") + "/" + program;
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The exit code, or -1 when it still runs after `limit`.
  int Stop(int sig, Clock::duration limit = 10s) {
    ::kill(pid_, sig);
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Output() const { return ReadFile(log_).value_or(""); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The real fwk-relayd; Address() waits for the line that names where it
// serves.
class RelayProcess {
 public:
  RelayProcess(const std::string& log, const std::string& listen = "127.0.0.1:0",
               std::vector<std::string> more = {})
      : process_("fwk-relayd", Args(listen, std::move(more)), log) {}
  std::string Address(Clock::duration limit = 10s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::string out = process_.Output();
      size_t at = out.find(" and its teams on ");
      if (at != std::string::npos) {
        size_t start = at + std::string(" and its teams on ").size();
        return out.substr(start, out.find('\n', start) - start);
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
  Process& process() { return process_; }

 private:
  static std::vector<std::string> Args(const std::string& listen, std::vector<std::string> more) {
    std::vector<std::string> args{"--listen", listen, "--domain", kDomain, "--cert", Certs::Get().cert,
                                  "--key",    Certs::Get().key};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  Process process_;
};

}  // namespace fwk::relayd::testing
