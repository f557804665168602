// fwkd's browser mode as a user meets it: the printed address, the secret
// that guards every request, the page, the methods and the events.
#include <fstream>
#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/team_harness.h"
#include "net/client.h"

namespace fwk::webui {
namespace {

using daemon::testing::Computer;
using daemon::testing::Eventually;
using daemon::testing::TempDir;
using json::Ordered;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every stretch of `text` that follows `start` and ends before the next `end`.
std::vector<std::string> AllBetween(const std::string& text, std::string_view start, std::string_view end) {
  std::vector<std::string> out;
  // The next search starts just past the previous `start`, not past its `end`; e.g. text
  // "a[x]b[y]" with "[" and "]" gives "x", then the search from index 2 finds "[" at 5 and gives
  // "y".
  for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at)) {
    at += start.size();
    size_t stop = text.find(end, at);
    // A `start` with no `end` after it ends the whole search, so any later `start` is not looked
    // at either.
    if (stop == std::string::npos) break;
    out.push_back(text.substr(at, stop - at));
  }
  return out;
}

// Each test gets a fresh fwkd "studio" in its own temporary root, with relay off and the web UI on
// loopback, and learns its address only from what fwkd prints to its log.
class BrowserMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the operating system pick a free port, which is why the port has to be read back
    // from the log. HOME points inside the temporary root, so the kept address and the folders the
    // tests make stay there.
    studio_ = std::make_unique<Computer>(root_.path, "studio",
                                         std::vector<std::string>{"FWK_RELAY=off", "FWK_UI=127.0.0.1:0",
                                                                  "HOME=" + (root_.path / "studio").string()});
    ASSERT_TRUE(studio_->Start());
    // The lambda returns false until the log holds a complete, well-formed address, so a partial
    // log is treated as "not yet" rather than as a failure.
    ASSERT_TRUE(Eventually(
        [&] {
          auto urls = AllBetween(studio_->LastLog(), "web UI: open ", "\n");
          if (urls.empty()) return false;
          url_ = urls.front();
          auto host = AllBetween(url_, "http://127.0.0.1:", "/?k=");
          size_t secret_at = url_.find("/?k=");
          if (host.size() != 1 || secret_at == std::string::npos) return false;
          base_ = "http://127.0.0.1:" + host.front();
          // The cookie name carries the port, so a cookie set by a server on another port has a
          // different name; the "another port" case in NothingAnswersWithoutTheSecret relies on
          // this.
          cookie_ = "fwk_ui_" + host.front();
          // Adding 4 skips the "/?k=" marker, leaving only the secret.
          secret_ = url_.substr(secret_at + 4);
          // The secret must be exactly 64 lowercase hex characters; the flipped and shortened
          // secrets below depend on that length.
          return secret_.size() == 64 && secret_.find_first_not_of("0123456789abcdef") == std::string::npos;
        },
        10s))
        << studio_->LastLog();
  }
  // A transport failure is recorded as a test failure and an empty response is returned, so the
  // caller's status checks fail instead of dereferencing an error.
  net::ClientResponse Do(std::string method, const std::string& target, const net::Headers& headers = {},
                         std::string body = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = base_ + target;
    req.headers = headers;
    req.body = std::move(body);
    req.timeout = 30s;
    auto r = http_.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : net::ClientResponse{};
  }
  // An unrelated "theme" cookie comes first, so the server has to pick its own cookie out of
  // several. Passing `name` sends the secret under some other cookie name.
  net::Headers Cookie(const std::string& secret, std::string name = "") {
    net::Headers h;
    h.Set("Cookie", "theme=dark; " + (name.empty() ? cookie_ : name) + "=" + secret);
    return h;
  }
  // `args` is sent as the raw JSON body, so callers can also send malformed or non-array bodies.
  net::ClientResponse CallMethod(const std::string& method, const std::string& args) {
    net::Headers h = Cookie(secret_);
    h.Set("Content-Type", "application/json");
    return Do("POST", "/api/call/" + method, h, args);
  }

  // Members are destroyed in reverse order, so `studio_` goes before the directory it runs in.
  TempDir root_;
  std::unique_ptr<Computer> studio_;
  net::Client http_;
  std::string url_, base_, secret_, cookie_;
};

TEST_F(BrowserMode, NothingAnswersWithoutTheSecret) {
  std::string wrong = secret_;
  // Index 10 becomes 'b' if it was 'a' and 'a' otherwise, so `wrong` always differs from the
  // secret while staying 64 hex characters.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string method, target;
    net::Headers headers;
  } cases[] = {
      {"no secret, page", "GET", "/", {}},
      {"no secret, mode", "GET", "/api/mode", {}},
      {"no secret, events", "GET", "/api/events", {}},
      {"no secret, call", "POST", "/api/call/Status", {}},
      {"no secret, unknown path", "GET", "/nowhere", {}},
      {"wrong k", "GET", "/?k=" + wrong, {}},
      {"short k", "GET", "/?k=" + secret_.substr(0, 63), {}},
      {"k on a POST", "POST", "/api/call/Status?k=" + secret_, {}},
      {"wrong cookie", "GET", "/api/mode", Cookie(wrong)},
      {"longer cookie", "GET", "/api/mode", Cookie(secret_ + "0")},
      {"the cookie of a server on another port", "GET", "/api/mode", Cookie(secret_, cookie_ + "1")},
      {"wrong header", "GET", "/api/mode", [&] {
         net::Headers h;
         h.Set("X-Fwk-UI-Secret", wrong);
         return h;
       }()},
      {"empty header beats a good cookie", "GET", "/api/mode", [&] {
         // The cookie alone would pass; adding an empty header must still be refused.
         net::Headers h = Cookie(secret_);
         h.Set("X-Fwk-UI-Secret", "");
         return h;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // POST requests get a valid "[]" body, so any refusal comes from the missing or wrong secret,
    // not from a malformed call.
    auto r = Do(c.method, c.target, c.headers, c.method == "POST" ? "[]" : "");
    EXPECT_EQ(r.status, 403);
    // The page's own calls get a record it can show; the rest plain text.
    EXPECT_EQ(r.headers.Get("Content-Type"),
              c.target.starts_with("/api/") ? "application/json" : "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find("open the address fwkd printed"), std::string::npos) << r.body;
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
    // Neither status data nor page markup may leak into a refusal.
    EXPECT_EQ(r.body.find("phase"), std::string::npos);
    EXPECT_EQ(r.body.find("<html"), std::string::npos);
  }
  // The phase is still "setup", so none of the refused requests changed anything.
  EXPECT_EQ(studio_->Status().phase, "setup") << "nothing ran";
}

// The address to open is kept owner-only in the home, and a start of the
// same home serves it again, so that open tabs carry on.
TEST_F(BrowserMode, ARestartServesTheKeptAddressAgain) {
  const fs::path kept = studio_->Home() / "run" / "ui-address";
  EXPECT_EQ(ReadFile(kept).value_or(""), url_ + "\n");
  // Owner read and write only, with no bits for group or others.
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(studio_->Stop(), 0);
  ASSERT_TRUE(studio_->Start());
  // The same URL is printed again, meaning the same port and secret, so a cookie already set in an
  // open tab keeps working.
  ASSERT_TRUE(Eventually([&] { return studio_->LastLog().find("web UI: open " + url_ + "\n") != std::string::npos; }, 10s))
      << studio_->LastLog();
  EXPECT_EQ(CallMethod("Status", "[]").status, 200);
}

TEST_F(BrowserMode, ThePrintedAddressSetsTheCookieAndThePageLoads) {
  // A secret in the query is exchanged for a cookie and a 303 redirect to the same path without
  // `k`.
  auto first = Do("GET", "/?k=" + secret_);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.headers.Get("Location"), "/");
  EXPECT_EQ(first.headers.Get("Set-Cookie"), cookie_ + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
  // Only `k` is removed from the redirect target; other query parameters such as `v=2` are kept.
  EXPECT_EQ(Do("GET", "/assets/x.js?v=2&k=" + secret_).headers.Get("Location"), "/assets/x.js?v=2");

  auto page = Do("GET", "/", Cookie(secret_));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  // The script path is taken from the page itself rather than assumed, so this stays valid
  // whatever names the built assets get.
  auto scripts = AllBetween(page.body, "src=\"./assets/", "\"");
  ASSERT_FALSE(scripts.empty()) << page.body;
  ASSERT_TRUE(scripts.front().ends_with(".js")) << page.body;
  auto js = Do("GET", "/assets/" + scripts.front(), Cookie(secret_));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(js.body.empty());
  // The secret in a header is accepted as an alternative to the cookie.
  net::Headers by_header;
  by_header.Set("X-Fwk-UI-Secret", secret_);
  EXPECT_EQ(Do("GET", "/api/mode", by_header).body, "{\"mode\":\"browser\"}\n");
  EXPECT_EQ(Do("GET", "/assets/none.js", Cookie(secret_)).status, 404);
}

TEST_F(BrowserMode, MethodsAnswerAsTheBridgeSays) {
  auto status = CallMethod("Status", "[]");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(Ordered::parse(status.body)["phase"], "setup");

  // A blank team name is refused with a 500 whose body carries a machine-readable "code".
  auto bad = CallMethod("CreateTeam", "[\"   \", \"Ana\", false]");
  EXPECT_EQ(bad.status, 500);
  // With the local API's machine code, which the page tells causes apart by.
  EXPECT_EQ(bad.body, "{\"code\":\"internal\",\"error\":\"team name and your name are required\"}\n");
  auto created = CallMethod("CreateTeam", "[\"Night Crew\", \"Ana\", true]");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(Ordered::parse(created.body)["keepAwake"], true);

  EXPECT_EQ(CallMethod("Nope", "[]").status, 404);
  EXPECT_EQ(CallMethod("Nope", "[]").body, "{\"error\":\"unknown method\"}\n");
  // Arguments must be a JSON array whose items have the method's types: "{}", text that is not
  // JSON, and "[1]" for JoinTeam all get 400.
  EXPECT_EQ(CallMethod("Status", "{}").status, 400);
  EXPECT_EQ(CallMethod("Status", "not json").status, 400);
  EXPECT_EQ(CallMethod("JoinTeam", "[1]").status, 400);
  net::Headers form = Cookie(secret_);
  form.Set("Content-Type", "text/plain");
  // Only a JSON content type is accepted; a text/plain body is refused even though it contains
  // valid JSON.
  EXPECT_EQ(Do("POST", "/api/call/Status", form, "[]").status, 400) << "only JSON, which a form cannot send";
  EXPECT_EQ(Do("GET", "/api/call/Status", Cookie(secret_)).status, 404) << "methods are posted";

  // A browser far from the desktop walks the folders itself.
  fs::path home = studio_->Home();
  // One visible subfolder, one hidden folder and one plain file, so the listing can be checked to
  // show only the first.
  fs::create_directories(home / "Rushes" / "Day 1");
  fs::create_directories(home / ".hidden");
  std::ofstream(home / "notes.txt") << "x";
  // With no argument, PickFolder lists the home folder.
  auto picked = CallMethod("PickFolder", "[]");
  ASSERT_EQ(picked.status, 200) << picked.body;
  Ordered listing = Ordered::parse(picked.body);
  EXPECT_EQ(listing["path"], home.string());
  EXPECT_EQ(listing["parent"], home.parent_path().string());
  std::vector<std::string> names;
  for (auto& f : listing["folders"]) names.push_back(f["name"]);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "Rushes") != names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), ".hidden") == names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "notes.txt") == names.end());
  Ordered inner = Ordered::parse(CallMethod("PickFolder", "[\"" + (home / "Rushes").string() + "\"]").body);
  EXPECT_EQ(inner["folders"], Ordered::parse("[{\"name\":\"Day 1\",\"path\":\"" + (home / "Rushes/Day 1").string() + "\"}]"));
  // The root folder has no parent and reports an empty string.
  EXPECT_EQ(Ordered::parse(CallMethod("PickFolder", "[\"/\"]").body)["parent"], "");
  EXPECT_EQ(CallMethod("PickFolder", "[\"/no/such/folder\"]").status, 500);

  auto shared = CallMethod("Share", "[\"" + (home / "Rushes").string() + "\", [\"team\"]]");
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(Ordered::parse(shared.body)["root"], (home / "Rushes").string());
  EXPECT_EQ(CallMethod("RevealLocal", "[\"" + (home / "Rushes").string() + "\"]").body,
            "\"" + (home / "Rushes").string() + "\"\n");
  EXPECT_EQ(CallMethod("Finder", "[]").body,
            "{\"registered\":false,\"enabled\":false,\"path\":\"\","
            "\"problem\":\"the team folder is turned off on this computer (FWK_MOUNT)\"}\n");
  EXPECT_EQ(CallMethod("PendingURL", "[]").body, "\"\"\n");
}

TEST_F(BrowserMode, EventsStreamEveryStatusChange) {
  net::ClientRequest req;
  req.url = base_ + "/api/events";
  req.headers = Cookie(secret_);
  req.stream = true;
  req.timeout = 60s;
  auto r = http_.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/event-stream");
  std::string got;
  // Chunks are appended to `got` until `want` appears; a read error or a zero-length read (the
  // stream ended) returns false.
  auto read_until = [&](const std::string& want) {
    std::array<uint8_t, 4096> buf;
    while (got.find(want) == std::string::npos) {
      auto n = r->reader->Read(buf);
      if (!n || *n == 0) return false;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    return true;
  };
  // Waiting for the opening comment first means the stream is subscribed before the team is
  // created, so the status change cannot be missed.
  ASSERT_TRUE(read_until(": open\n\n"));
  // The team is created through the daemon's own API, not the browser, so the event comes from a
  // change made outside this stream.
  ASSERT_TRUE(studio_->Api().CreateTeam(Context::Background(), "Night Crew", "Ana"));
  EXPECT_TRUE(read_until("\"team\":\"Night Crew\"")) << got;
  std::string status;
  // Each event frame is "event: fwk:status\ndata: <json>\n\n"; the first one whose data names the
  // team is kept.
  for (auto& data : AllBetween(got, "event: fwk:status\ndata: ", "\n\n")) {
    if (status.empty() && data.find("\"Night Crew\"") != std::string::npos) status = data;
  }
  ASSERT_FALSE(status.empty()) << got;
  EXPECT_EQ(Ordered::parse(status)["role"], "host");
}

// The page in a real browser, every method called from inside it, and a
// leave that starts fwkd over under the same secret.
TEST_F(BrowserMode, ThePageAndEveryMethodWorkFromHeadlessChromium) {
  const char* source = FWK_TEST_SOURCE_DIR;
  // The test is skipped rather than failed on machines without a browser or the playwright
  // package.
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(fs::path(source) / "frontend/node_modules/playwright-core")) {
    GTEST_SKIP() << "chromium or playwright-core is not installed";
  }
  fs::path folder = studio_->Home() / "Rushes";
  fs::create_directories(folder);
  fs::path shot = fs::path(daemon::testing::BuildDir()) / "browser-mode.png";
  fs::path log = root_.path / "chromium.log";
  // `timeout 180` puts a limit on the script's run time, and both its output streams go to a log
  // file that is printed if it fails.
  std::string command = "FWK_SOURCE_DIR='" + std::string(source) + "' timeout 180 node '" + std::string(source) + "/tests/webui/chromium.mjs' '" + url_ + "' '" +
                        shot.string() + "' '" + folder.string() + "' >'" + log.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(log).value_or("") << studio_->Logs();
  EXPECT_TRUE(fs::exists(shot));
  // `find` and `rfind` differ only if "fwkd: serving on" appears at least twice, i.e. fwkd started
  // a second time during the browser run.
  EXPECT_NE(studio_->Logs().find("fwkd: serving on"), studio_->Logs().rfind("fwkd: serving on"))
      << "fwkd started over after the leave";
}

}  // namespace
}  // namespace fwk::webui
