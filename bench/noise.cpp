// Noise transport encryption of full-size frames: prints "ours <MB/s>" (CPU
// time of the encrypting thread, as `openssl speed` counts user time) for the
// allocation-free path and, for information, the allocating one.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/noise.h"
#include "crypto/random.h"

using namespace fwk;
using namespace fwk::crypto;

namespace {

// Counts only the calling thread's CPU time. Both encryption loops run on this thread, so the
// figure leaves out other threads and time spent waiting.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

[[noreturn]] void Die(const char* what, const Error& e) {
  std::fprintf(stderr, "bench noise: %s: %s\n", what, e.Text().c_str());
  std::exit(1);
}

// Builds a session from two fresh key pairs; the initiator knows the responder's static public key
// in advance. The two messages must go in order: initiator writes, responder reads, responder
// writes, initiator reads. Only then does Split give both transports. The responder's transport
// goes into `*peer` and the initiator's is returned.
NoiseTransport Handshake(NoiseTransport* peer) {
  KeyPair a = GenerateKeyPair(), b = GenerateKeyPair();
  auto i = NoiseHandshake::Start({.role = NoiseRole::kInitiator, .local_static = a, .remote_static = b.public_key});
  auto r = NoiseHandshake::Start({.role = NoiseRole::kResponder, .local_static = b});
  if (!i || !r) Die("start", !i ? i.error() : r.error());
  auto m1 = i->WriteMessage();
  if (!m1) Die("write", m1.error());
  if (auto p = r->ReadMessage(*m1); !p) Die("read", p.error());
  auto m2 = r->WriteMessage();
  if (!m2) Die("write", m2.error());
  if (auto p = i->ReadMessage(*m2); !p) Die("read", p.error());
  auto ti = i->Split();
  auto tr = r->Split();
  if (!ti || !tr) Die("split", !ti ? ti.error() : tr.error());
  *peer = std::move(*tr);
  return std::move(*ti);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // Session keys only matter for correctness; make a real pair.
  NoiseTransport peer{CipherState(AeadKey{}), CipherState(AeadKey{})};
  NoiseTransport t = Handshake(&peer);

  // The plaintext is the largest payload. `frame` is sized for the largest message, so EncryptTo
  // writes into it without allocating.
  Bytes plain = RandomBytes(kNoiseMaxPayload);
  Bytes frame(kNoiseMaxMessage);
  // One frame decrypts on the other side, or the figures mean nothing.
  if (auto s = t.send.EncryptTo(plain, {}, frame); !s) Die("encrypt", s.error());
  // This is the responder's first received frame, so its receive state matches the sender's first
  // use.
  auto back = peer.Decrypt(frame);
  if (!back || *back != plain) Die("decrypt", back ? Error("mismatch") : back.error());

  uint64_t frames = 0;
  double cpu0 = CpuSeconds(), wall0 = WallSeconds(), cpu = 0;
  // The clock is read once per 64 frames to keep its cost out of the measured work. A pass can
  // therefore run up to 63 frames past `seconds`.
  while ((cpu = CpuSeconds() - cpu0) < seconds) {
    for (int k = 0; k < 64; ++k) {
      if (auto s = t.send.EncryptTo(plain, {}, frame); !s) Die("encrypt", s.error());
    }
    frames += 64;
  }
  double wall = WallSeconds() - wall0;
  // Throughput counts plaintext bytes, not the larger frames on the wire.
  double bytes = double(frames) * double(plain.size());
  std::printf("frame: %zu plaintext bytes, %zu on the wire\n", plain.size(), frame.size());
  std::printf("frames: %llu in %.2f s cpu, %.2f s wall (%.0f MB/s wall)\n", (unsigned long long)frames, cpu, wall,
              bytes / wall / 1e6);

  // The allocating form, for comparison.
  uint64_t frames2 = 0;
  double cpu1 = CpuSeconds(), cpu2 = 0;
  size_t sink = 0;
  // Runs for a quarter of the time, since this figure is only for comparison.
  while ((cpu2 = CpuSeconds() - cpu1) < seconds / 4) {
    for (int k = 0; k < 64; ++k) {
      auto c = t.Encrypt(plain);
      if (!c) Die("encrypt", c.error());
      // Summing a byte of each ciphertext and printing it uses the result, so the work cannot be
      // dropped.
      sink += (*c)[0];
    }
    frames2 += 64;
  }
  std::printf("allocating Encrypt: %.0f MB/s (%zu)\n", double(frames2) * double(plain.size()) / cpu2 / 1e6,
              sink % 2);
  // Divides by CPU time, unlike the wall-time figure above.
  std::printf("ours %.0f\n", bytes / cpu / 1e6);
  return 0;
}
