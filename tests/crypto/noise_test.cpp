// Noise IK: the public test vectors byte for byte, then what an attacker on
// the path can and cannot do, then the transport and the stream framing.
#include "crypto/noise.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "crypto/random.h"
#include "helpers.h"
#include "noise_vectors.h"

namespace fwk::crypto {
namespace {

using testing::A;
using testing::H;

// Each vector fixes both ephemerals, so every ciphertext is reproducible and is compared byte for
// byte. Messages 0 and 1 are the IK handshake, with even indexes sent by the initiator. Later
// messages go through the split transports.
TEST(NoiseVectors, ReproduceEveryMessage) {
  ASSERT_FALSE(testing::kNoiseVectors.empty());
  for (const auto& v : testing::kNoiseVectors) {
    SCOPED_TRACE(v.protocol_name);
    ASSERT_EQ(std::string(v.protocol_name), "Noise_IK_25519_ChaChaPoly_SHA256");
    KeyPair init_static = KeyPairOf(A(v.init_static));
    KeyPair resp_static = KeyPairOf(A(v.resp_static));
    auto init = NoiseHandshake::Start({.role = NoiseRole::kInitiator,
                                       .local_static = init_static,
                                       .remote_static = A(v.init_remote_static),
                                       .prologue = H(v.init_prologue),
                                       .ephemeral = KeyPairOf(A(v.init_ephemeral))});
    auto resp = NoiseHandshake::Start({.role = NoiseRole::kResponder,
                                       .local_static = resp_static,
                                       .prologue = H(v.resp_prologue),
                                       .ephemeral = KeyPairOf(A(v.resp_ephemeral))});
    ASSERT_TRUE(init && resp);
    ASSERT_GE(v.messages.size(), 2u);

    // Created at the first transport message, after the handshake hash and both remote static keys
    // are checked.
    std::optional<NoiseTransport> ti, tr;
    for (size_t i = 0; i < v.messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      bool from_init = i % 2 == 0;
      Bytes payload = H(v.messages[i].payload);
      Result<Bytes> sent, got;
      if (i < 2) {
        NoiseHandshake& w = from_init ? *init : *resp;
        NoiseHandshake& r = from_init ? *resp : *init;
        ASSERT_TRUE(w.MyTurn());
        sent = w.WriteMessage(payload);
        ASSERT_TRUE(sent) << sent.error().Text();
        got = r.ReadMessage(*sent);
      } else {
        if (!ti) {
          ASSERT_TRUE(init->Done() && resp->Done());
          EXPECT_EQ(Hex(init->HandshakeHash()), v.handshake_hash);
          EXPECT_EQ(Hex(resp->HandshakeHash()), v.handshake_hash);
          // The responder learns the initiator's static key only from message 0; the initiator was
          // given the responder's key up front.
          ASSERT_TRUE(resp->RemoteStatic());
          EXPECT_EQ(*resp->RemoteStatic(), init_static.public_key);
          EXPECT_EQ(*init->RemoteStatic(), resp_static.public_key);
          auto si = init->Split();
          auto sr = resp->Split();
          ASSERT_TRUE(si && sr);
          ti.emplace(std::move(*si));
          tr.emplace(std::move(*sr));
        }
        sent = (from_init ? *ti : *tr).Encrypt(payload);
        ASSERT_TRUE(sent);
        got = (from_init ? *tr : *ti).Decrypt(*sent);
      }
      EXPECT_EQ(Hex(*sent), v.messages[i].ciphertext);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, payload);
    }
  }
}

// Both ends of one handshake, built by Start with the same prologue. The initiator is told which
// responder key to expect.
struct Pair {
  NoiseHandshake init;
  NoiseHandshake resp;
};

Pair Start(const KeyPair& i_static, const PublicKey& i_expects, const KeyPair& r_static) {
  auto i = NoiseHandshake::Start(
      {.role = NoiseRole::kInitiator, .local_static = i_static, .remote_static = i_expects, .prologue = H("0102")});
  auto r = NoiseHandshake::Start({.role = NoiseRole::kResponder, .local_static = r_static, .prologue = H("0102")});
  EXPECT_TRUE(i && r);
  return Pair{std::move(*i), std::move(*r)};
}

// A finished handshake between two fresh identities.
struct Session {
  KeyPair a, b;
  NoiseTransport ta, tb;
  // Runs both IK messages, with "hello" in the first and nothing in the second, then splits each
  // side. ta encrypts for tb and tb for ta.
  static Session Make() {
    KeyPair a = GenerateKeyPair(), b = GenerateKeyPair();
    Pair p = Start(a, b.public_key, b);
    auto m1 = p.init.WriteMessage(AsBytes("hello"));
    EXPECT_TRUE(m1 && p.resp.ReadMessage(*m1));
    auto m2 = p.resp.WriteMessage();
    EXPECT_TRUE(m2 && p.init.ReadMessage(*m2));
    auto ta = p.init.Split();
    auto tb = p.resp.Split();
    EXPECT_TRUE(ta && tb);
    return Session{a, b, std::move(*ta), std::move(*tb)};
  }
};

TEST(NoiseHandshake, RandomKeysAuthenticateBothSides) {
  KeyPair a = GenerateKeyPair(), b = GenerateKeyPair();
  Pair p = Start(a, b.public_key, b);
  // The initiator writes first. The responder has no remote static key until it reads message one.
  EXPECT_TRUE(p.init.MyTurn());
  EXPECT_FALSE(p.resp.MyTurn());
  EXPECT_FALSE(p.resp.RemoteStatic());
  auto m1 = p.init.WriteMessage(AsBytes("register"));
  ASSERT_TRUE(m1);
  auto got1 = p.resp.ReadMessage(*m1);
  ASSERT_TRUE(got1);
  EXPECT_EQ(AsText(*got1), "register");
  ASSERT_TRUE(p.resp.RemoteStatic());
  EXPECT_EQ(*p.resp.RemoteStatic(), a.public_key);
  auto m2 = p.resp.WriteMessage(AsBytes("welcome"));
  ASSERT_TRUE(m2);
  auto got2 = p.init.ReadMessage(*m2);
  ASSERT_TRUE(got2);
  EXPECT_EQ(AsText(*got2), "welcome");
  EXPECT_TRUE(p.init.Done() && p.resp.Done());
  EXPECT_EQ(p.init.HandshakeHash(), p.resp.HandshakeHash());
  auto ti = p.init.Split();
  ASSERT_TRUE(ti);
  // Split succeeds once per handshake; a second call fails.
  EXPECT_FALSE(p.init.Split()) << "a second split would reuse the keys";
}

TEST(NoiseHandshake, MisuseIsRefused) {
  KeyPair a = GenerateKeyPair(), b = GenerateKeyPair();
  // IK needs the responder's static key up front, so an initiator without remote_static cannot
  // start.
  auto no_rs = NoiseHandshake::Start({.role = NoiseRole::kInitiator, .local_static = a});
  ASSERT_FALSE(no_rs);
  EXPECT_TRUE(no_rs.error().Is(kNoiseHandshake));

  Pair p = Start(a, b.public_key, b);
  // Each call is out of turn: the responder cannot write first, the initiator cannot read before
  // it writes, and neither can split before the handshake is done.
  EXPECT_FALSE(p.resp.WriteMessage());
  EXPECT_FALSE(p.init.ReadMessage(Bytes(96)));
  EXPECT_FALSE(p.init.Split());
  // A payload as large as the whole message limit leaves no room for the handshake's key and tag
  // bytes. It is refused without spoiling the state, as the next write shows.
  auto big = p.init.WriteMessage(Bytes(kNoiseMaxMessage));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kNoiseTooLarge));
  // Refusing an oversized payload does not spoil the handshake.
  EXPECT_TRUE(p.init.WriteMessage());
}

TEST(NoiseHandshake, WrongResponderKeyCannotComplete) {
  KeyPair a = GenerateKeyPair(), b = GenerateKeyPair(), c = GenerateKeyPair();
  // The initiator expects b; c answers.
  Pair p = Start(a, b.public_key, c);
  auto m1 = p.init.WriteMessage();
  ASSERT_TRUE(m1);
  auto r = p.resp.ReadMessage(*m1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoiseHandshake));
  EXPECT_FALSE(p.resp.RemoteStatic());
  EXPECT_FALSE(p.resp.WriteMessage()) << "a failed handshake stays failed";
  EXPECT_FALSE(p.resp.Split());
}

TEST(NoiseHandshake, PrologueMismatchCannotComplete) {
  KeyPair a = GenerateKeyPair(), b = GenerateKeyPair();
  auto i = NoiseHandshake::Start(
      {.role = NoiseRole::kInitiator, .local_static = a, .remote_static = b.public_key, .prologue = H("01")});
  // The prologue goes into each side's handshake hash, so different prologues make the first
  // message fail to authenticate.
  auto r = NoiseHandshake::Start({.role = NoiseRole::kResponder, .local_static = b, .prologue = H("02")});
  ASSERT_TRUE(i && r);
  auto m1 = i->WriteMessage();
  ASSERT_TRUE(m1);
  EXPECT_FALSE(r->ReadMessage(*m1));
}

// An attacker between a and b holds its own keys m and knows both public keys.
TEST(NoiseHandshake, ManInTheMiddleCannotComplete) {
  KeyPair a = GenerateKeyPair(), b = GenerateKeyPair(), m = GenerateKeyPair();

  {  // It cannot read a's first message with its own static key.
    Pair p = Start(a, b.public_key, m);
    auto m1 = p.init.WriteMessage();
    ASSERT_TRUE(m1);
    EXPECT_FALSE(p.resp.ReadMessage(*m1));
  }
  {  // Swapping in its own ephemeral on the way to b breaks the first message.
    Pair p = Start(a, b.public_key, b);
    auto m1 = p.init.WriteMessage();
    ASSERT_TRUE(m1);
    KeyPair e = GenerateKeyPair();
    // An IK first message begins with the initiator's ephemeral public key in the clear.
    // Overwriting it changes the keys the rest of the message is opened with.
    std::copy(e.public_key.begin(), e.public_key.end(), m1->begin());
    EXPECT_FALSE(p.resp.ReadMessage(*m1));
  }
  {  // Or on the way back to a: b's answer is bound to b's ephemeral.
    Pair p = Start(a, b.public_key, b);
    auto m1 = p.init.WriteMessage();
    ASSERT_TRUE(m1 && p.resp.ReadMessage(*m1));
    auto m2 = p.resp.WriteMessage();
    ASSERT_TRUE(m2);
    KeyPair e = GenerateKeyPair();
    // The second message also begins with the sender's ephemeral key, which the initiator mixes
    // with its own keys before opening the rest.
    std::copy(e.public_key.begin(), e.public_key.end(), m2->begin());
    auto r = p.init.ReadMessage(*m2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kNoiseHandshake));
  }
  {  // It answers a with a second message of its own making: a fresh
     // handshake from m to b gives it a well-formed reply, and a refuses it.
    Pair victim = Start(a, b.public_key, b);
    auto m1 = victim.init.WriteMessage();
    ASSERT_TRUE(m1);
    Pair own = Start(m, b.public_key, b);
    auto own1 = own.init.WriteMessage();
    ASSERT_TRUE(own1 && own.resp.ReadMessage(*own1));
    auto forged = own.resp.WriteMessage();
    ASSERT_TRUE(forged);
    EXPECT_FALSE(victim.init.ReadMessage(*forged));
    // And b, talking to m, learns m's key, never a's.
    ASSERT_TRUE(own.resp.RemoteStatic());
    EXPECT_EQ(*own.resp.RemoteStatic(), m.public_key);
  }
}

TEST(NoiseHandshake, AnyChangedByteIsRefused) {
  for (int msg = 0; msg < 2; ++msg) {
    // 0 and 31 are the ends of the leading ephemeral key, 32 is the first byte after it, 40 lies
    // further in, and size_t(-1) selects the last byte.
    for (size_t at : {size_t(0), size_t(31), size_t(32), size_t(40), size_t(-1)}) {
      KeyPair a = GenerateKeyPair(), b = GenerateKeyPair();
      Pair p = Start(a, b.public_key, b);
      auto m1 = p.init.WriteMessage(AsBytes("payload"));
      ASSERT_TRUE(m1);
      Bytes* target = &*m1;
      Result<Bytes> m2;
      if (msg == 1) {
        ASSERT_TRUE(p.resp.ReadMessage(*m1));
        m2 = p.resp.WriteMessage(AsBytes("payload"));
        ASSERT_TRUE(m2);
        target = &*m2;
      }
      size_t i = at == size_t(-1) ? target->size() - 1 : at;
      (*target)[i] ^= 0x01;
      auto r = msg == 0 ? p.resp.ReadMessage(*m1) : p.init.ReadMessage(*m2);
      EXPECT_FALSE(r) << "message " << msg << " byte " << i;
    }
  }
}

TEST(NoiseHandshake, LowOrderEphemeralIsRefused) {
  KeyPair a = GenerateKeyPair(), b = GenerateKeyPair();
  Pair p = Start(a, b.public_key, b);
  auto m1 = p.init.WriteMessage();
  ASSERT_TRUE(m1);
  // The 32 ephemeral key bytes are zeroed; the responder must refuse this with kNoiseHandshake.
  std::fill_n(m1->begin(), 32, 0);
  auto r = p.resp.ReadMessage(*m1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoiseHandshake));
}

TEST(NoiseTransport, BothDirectionsAndTamperRefused) {
  Session s = Session::Make();
  // Each round trip advances one send and one receive counter on each side, so both directions
  // stay in step.
  for (int i = 0; i < 3; ++i) {
    auto c = s.ta.Encrypt(AsBytes("frame " + std::to_string(i)));
    ASSERT_TRUE(c);
    auto p = s.tb.Decrypt(*c);
    ASSERT_TRUE(p);
    EXPECT_EQ(AsText(*p), "frame " + std::to_string(i));
    auto back = s.tb.Encrypt(*p);
    ASSERT_TRUE(back);
    EXPECT_TRUE(s.ta.Decrypt(*back));
  }

  auto c = s.ta.Encrypt(RandomBytes(1000));
  ASSERT_TRUE(c);
  // The first byte, a middle byte and the final byte each fail authentication when flipped.
  for (size_t at : {size_t(0), size_t(500), c->size() - 1}) {
    Bytes bad = *c;
    bad[at] ^= 0x40;
    auto r = s.tb.Decrypt(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kAuthFailed));
  }
  // A frame one byte short is refused too.
  EXPECT_FALSE(s.tb.Decrypt(ByteView(*c).first(c->size() - 1)));
  // The genuine frame still opens: refusals use up no nonce...
  ASSERT_TRUE(s.tb.Decrypt(*c));
  // ...but a replay of it does not.
  EXPECT_FALSE(s.tb.Decrypt(*c));
  // Nor does a frame sent the other way, reflected back.
  auto mine = s.tb.Encrypt(AsBytes("x"));
  ASSERT_TRUE(mine);
  auto next = s.ta.Encrypt(AsBytes("y"));
  EXPECT_FALSE(s.tb.Decrypt(*mine));
  EXPECT_TRUE(s.tb.Decrypt(*next));
}

TEST(NoiseTransport, SizeLimits) {
  Session s = Session::Make();
  // A payload of kNoiseMaxPayload bytes fills the message limit exactly once the transport's
  // overhead is added.
  auto full = s.ta.Encrypt(Bytes(kNoiseMaxPayload, 7));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kNoiseMaxMessage);
  EXPECT_TRUE(s.tb.Decrypt(*full));
  auto over = s.ta.Encrypt(Bytes(kNoiseMaxPayload + 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kNoiseTooLarge));
  EXPECT_FALSE(s.tb.Decrypt(Bytes(kNoiseMaxMessage + 1)));
  // An empty payload still makes a frame that opens to empty.
  auto empty = s.ta.Encrypt({});
  ASSERT_TRUE(empty);
  auto got = s.tb.Decrypt(*empty);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(NoiseTransport, NonceExhaustion) {
  Session s = Session::Make();
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  // Both counters are set one below the maximum. After one frame the maximum is reached, and it is
  // never used.
  s.ta.send.SetNonce(kLast - 1);
  s.tb.recv.SetNonce(kLast - 1);
  auto c = s.ta.Encrypt(AsBytes("last"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(s.tb.Decrypt(*c));
  auto after = s.ta.Encrypt(AsBytes("one too many"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kNoiseNonceExhausted));
  // Opening the same frame again fails because the nonce is exhausted, before any authentication
  // check would refuse the replay.
  auto r = s.tb.Decrypt(*c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoiseNonceExhausted));
}

TEST(NoiseTransport, InPlace) {
  Session s = Session::Make();
  Bytes buf = RandomBytes(4096);
  Bytes plain = buf;
  // The buffer grows by the tag, so the ciphertext overwrites the plaintext. Decryption then
  // writes the plaintext back into the front of the same buffer.
  buf.resize(buf.size() + kAeadTagSize);
  ASSERT_TRUE(s.ta.send.EncryptTo(ByteView(buf).first(plain.size()), {}, buf));
  ASSERT_TRUE(s.tb.recv.DecryptTo(buf, {}, std::span(buf).first(plain.size())));
  buf.resize(plain.size());
  EXPECT_EQ(buf, plain);
}

TEST(Frames, RoundTripThroughAnyCut) {
  // The frames include an empty one and one of the largest message size. The length prefix is two
  // bytes, high byte first.
  std::vector<Bytes> frames = {Bytes{'f', 'i', 'r', 's', 't'}, Bytes{}, RandomBytes(300),
                               RandomBytes(kNoiseMaxMessage)};
  Bytes stream;
  for (const Bytes& f : frames) {
    auto e = EncodeFrame(f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), f.size() + 2);
    EXPECT_EQ((*e)[0], uint8_t(f.size() >> 8));
    EXPECT_EQ((*e)[1], uint8_t(f.size()));
    stream.insert(stream.end(), e->begin(), e->end());
  }
  // Cuts of 1 and 3 split length prefixes, and stream.size() feeds everything at once. Next yields
  // an empty optional when it needs more bytes.
  for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(1000), stream.size()}) {
    FrameDecoder d;
    std::vector<Bytes> got;
    for (size_t off = 0; off < stream.size(); off += cut) {
      d.Feed(ByteView(stream).subspan(off, std::min(cut, stream.size() - off)));
      for (;;) {
        auto f = d.Next();
        ASSERT_TRUE(f);
        if (!*f) break;
        got.push_back(std::move(**f));
      }
    }
    EXPECT_EQ(got, frames) << "cut " << cut;
  }
}

TEST(Frames, OversizeRefused) {
  auto e = EncodeFrame(Bytes(kNoiseMaxMessage + 1));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(kFrameTooLarge));

  // With a limit of 1024, a header of 0x0400 (1024) is accepted and the decoder waits for the
  // body, while 0x0401 (1025) is refused.
  FrameDecoder d(1024);
  d.Feed(H("0400"));  // exactly the limit: waits for the body
  auto f = d.Next();
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);
  FrameDecoder small(1024);
  small.Feed(H("0401"));
  auto bad = small.Next();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kFrameTooLarge));
  // After the size error, even a well-formed header for an empty frame does not bring the decoder
  // back.
  small.Feed(H("0000"));
  EXPECT_FALSE(small.Next()) << "the stream stays unusable";
}

}  // namespace
}  // namespace fwk::crypto
