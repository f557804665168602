// The client against a real fwkd: a team host shares a folder through the
// client, then reads its items, children and working set, has a file
// materialized, pins it, and finds the daemon gone once it stops.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/team_fixture.h"
#include "extclient/client.h"

namespace fwk::extclient {
namespace {

using namespace fwk::daemon::testing;

// Use clears FWK_SOCKET so the client derives the socket from the computer's data folder.
class DaemonTest : public TeamFixture {
 protected:
  // Points the client at a computer's data folder.
  void Use(const Computer& c) {
    ::setenv("FWK_HOME", c.Home().c_str(), 1);
    ::unsetenv("FWK_SOCKET");
  }
};

// A transport or daemon error passes through unchanged. Only a reply that arrived is decoded as T.
template <typename T>
Result<T> Call(std::string_view method, std::string_view path, const std::optional<std::string>& body) {
  auto reply = request(method, path, body);
  if (!reply) return std::unexpected(reply.error());
  return decode<T>(*reply);
}

TEST_F(DaemonTest, ItemsChildrenWorkingSetFetchPinAndShare) {
  Computer& host = Add("host");
  CreateTeam(host, "Crew", "Ana");
  Use(host);

  fs::path folder = host.Home() / "footage" / "Rushes";
  fs::create_directories(folder / "Day 1");
  std::string bytes(10000, 'r');
  // The bytes cycle through the alphabet, so content depends on position and a fetch read at the
  // wrong offset would not match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
  ASSERT_TRUE(WriteFileAtomic(folder / "Day 1" / "clip.mov", bytes));
  // The host shares the folder with the whole team through the same request path the client uses.
  auto shared =
      Call<AnyObject>("POST", "/v1/shares", "{\"path\":" + Quote(folder.string()) + ",\"grants\":[\"team\"]}");
  ASSERT_TRUE(shared.has_value()) << shared.error().Text();

  auto root = item("root");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(root->name, "Crew");
  EXPECT_TRUE(root->dir);

  std::vector<Item> share;
  // The share appears only after the daemon has indexed it, so this polls for up to 30 seconds.
  ASSERT_TRUE(Eventually(
      [&] {
        auto mine = children("d:mine");
        if (!mine || mine->empty()) return false;
        share = *mine;
        return true;
      },
      30s));
  ASSERT_EQ(share.size(), 1u);
  EXPECT_EQ(share[0].name, "Rushes");
  EXPECT_EQ(share[0].local, true);

  std::optional<Item> clip;
  ASSERT_TRUE(Eventually(
      [&] {
        // The share's first child is the "Day 1" folder, and that folder's first child is the
        // clip.
        auto day = children(share[0].id);
        if (!day || day->empty()) return false;
        auto files = children((*day)[0].id);
        if (!files || files->empty()) return false;
        clip = (*files)[0];
        return true;
      },
      30s));
  EXPECT_EQ(clip->name, "clip.mov");
  EXPECT_EQ(clip->size, 10000);
  // The host owns the file, so all 10000 bytes count as cached and pinned stays absent.
  EXPECT_EQ(clip->cached, 10000);
  EXPECT_EQ(clip->share, share[0].share);
  EXPECT_FALSE(clip->pinned.has_value());
  EXPECT_TRUE(clip->id.starts_with("f:"));

  auto set = Call<WorkingSet>("GET", "/v1/fp/all", std::nullopt);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  // The working set leaves out the root, and it lists the clip exactly as children reported it.
  EXPECT_TRUE(std::none_of(set->items.begin(), set->items.end(), [](const Item& i) { return i.id == "root"; }));
  auto listed = std::find_if(set->items.begin(), set->items.end(), [&](const Item& i) { return i.id == clip->id; });
  ASSERT_NE(listed, set->items.end());
  EXPECT_EQ(*listed, *clip);

  fs::path staging = host.Home() / "staging-test";
  // With offset 0 and length 0, the daemon returns the whole file, 10000 bytes, placed under the
  // given staging folder.
  auto fetched =
      Call<FetchResult>("POST", "/v1/fp/fetch",
                        "{\"id\":" + Quote(clip->id) + ",\"version\":" + Quote(clip->version) +
                            ",\"offset\":0,\"length\":0,\"alignment\":4096,\"dir\":" + Quote(staging.string()) + "}");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();
  EXPECT_EQ(fetched->offset, 0);
  EXPECT_EQ(fetched->length, 10000);
  EXPECT_TRUE(fetched->path.starts_with(staging.string())) << fetched->path;
  EXPECT_EQ(ReadFile(fetched->path).value_or(""), bytes);

  // A version that differs from the clip's current one is refused with 409 "version".
  auto stale = Call<FetchResult>("POST", "/v1/fp/fetch",
                                 "{\"id\":" + Quote(clip->id) +
                                     ",\"version\":\"0000000000000000\",\"offset\":0,"
                                     "\"length\":0,\"alignment\":4096,\"dir\":" +
                                     Quote(staging.string()) + "}");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().status, 409);
  EXPECT_EQ(stale.error().code, "version");

  auto pinned = Call<Texts>("POST", "/v1/fp/pin", "{\"id\":" + Quote(clip->id) + ",\"pinned\":true}");
  ASSERT_TRUE(pinned.has_value()) << pinned.error().Text();
  auto after = item(clip->id);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->pinned, true);

  auto events = Call<Counters>("GET", "/v1/events", std::nullopt);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  EXPECT_EQ(events->count("anchor"), 1u);

  // A "/" inside an identifier reaches the daemon as part of it.
  auto missing = item("f:no/such");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "fwkd 404 no-such-item: no such item");

  // A folder that does not exist is refused with 400 under the generic code "internal".
  auto refused = Call<AnyObject>("POST", "/v1/shares", "{\"path\":\"/no/such/folder\",\"grants\":[\"team\"]}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().code, "internal");

  // Once the daemon has stopped, every call reports offline.
  ASSERT_EQ(host.Stop(), 0);
  auto gone = item("root");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "fwkd 0 offline: Framewick isn't running");
}

}  // namespace
}  // namespace fwk::extclient
