/*
 * Exercises the base library's small parts: error chains, text encodings, a fake clock,
 * cancellation contexts, file replacement and a bounded channel. Errors run through much of it: a
 * context ends with an Error as its cause, a channel wait cut short by that context returns the
 * same cause, and Is() tells the causes apart. Tests that start a thread join it before returning,
 * because its work refers to their locals. Tests that touch the disk use a folder named after the
 * process ID and remove it as their last step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"

namespace qf {
namespace {

const Error kSentinel("sentinel");
struct Code {
  std::string code;
};

TEST(Error, WrapKeepsIdentityAndPayload) {
  Error coded = Error::WithPayload("bad_auth", Code{"bad_auth"});
  // Wrap replaces the text but keeps the cause, so "sentinel" is missing from the message while
  // Is() still finds it. Context puts its words in front instead, giving "session" + ": " +
  // "outer".
  Error wrapped = Error::Context("session", Error::Wrap("outer", kSentinel));
  EXPECT_EQ(wrapped.Text(), "session: outer");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, Error("sentinel")));  // same text, other identity
  // No link of this chain carries a Code, and As answers with null, so callers must check before
  // they dereference.
  EXPECT_EQ(As<Code>(wrapped), nullptr);

  Error chain = Error::Context("connect to rendezvous", coded);
  ASSERT_NE(As<Code>(chain), nullptr);
  EXPECT_EQ(As<Code>(chain)->code, "bad_auth");
  EXPECT_EQ(chain.Text(), "connect to rendezvous: bad_auth");
}

TEST(Error, Failf) {
  auto r = Failf("chunk %u out of order (expected %u)", 1u, 0u);
  EXPECT_EQ(r.error().Text(), "chunk 1 out of order (expected 0)");
}

TEST(Base64URL, Table) {
  // The inputs run from 0 to 4 bytes to cover each possible remainder: one byte gives "Zg" with no
  // "==" after it. The bytes fb ff hit the two characters that differ from plain Base64, which
  // would write "+/8=".
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(AsBytes(c.in)), c.out);
    auto back = Base64URLDecode(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(ToString(*back), c.in);
  }
  // Refused in turn: padding, the plain alphabet's "+", a lone character (6 bits cannot fill a
  // byte), the plain "/", and a space.
  for (std::string bad : {"Zm9v=", "Zm+v", "Z", "Zm/v", "Zm 9"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
}

TEST(Hex, RoundTripAndErrors) {
  Bytes b = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  // Decoding takes either letter case, while encoding writes lower case only.
  EXPECT_EQ(*HexDecode("00ABff"), b);
  EXPECT_FALSE(HexDecode("0").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(FakeClock, TimersFireInOrderWhenAdvanced) {
  FakeClock clock;
  std::vector<int> fired;
  auto t0 = clock.Now();
  // Registered out of time order on purpose: firing must follow the due time, not the order of the
  // calls.
  clock.After(std::chrono::seconds(20), [&] { fired.push_back(20); });
  clock.After(std::chrono::seconds(10), [&] { fired.push_back(10); });
  auto stopped = clock.After(std::chrono::seconds(15), [&] { fired.push_back(15); });
  stopped->Stop();
  clock.Advance(std::chrono::seconds(9));
  EXPECT_TRUE(fired.empty());
  // 9 + 11 lands exactly on 20 s, so a timer due at the very end of the step must fire too. The
  // stopped 15 s timer neither fires nor stays pending.
  clock.Advance(std::chrono::seconds(11));
  EXPECT_EQ(fired, (std::vector<int>{10, 20}));
  EXPECT_EQ(clock.Now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Context, CancelWithCausePropagatesToChildren) {
  const Error paused("paused");
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Done());
  cancelParent(paused);
  ASSERT_TRUE(child.Done());
  // The child reports the parent's own cause, not a general cancellation.
  EXPECT_TRUE(Is(*child.Err(), paused));
  EXPECT_EQ(calls.load(), 1);
  cancelChild(std::nullopt);  // a second cancel changes nothing
  EXPECT_TRUE(Is(*child.Err(), paused));
  // A callback registered after the end runs at once.
  child.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild(std::nullopt);
  // Cancelling without a cause records ErrCanceled.
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancelParent(std::nullopt);
}

TEST(Context, DeadlineFires) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  // The 5 s is only an upper bound for a slow machine; the 20 ms deadline should end the wait.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  ASSERT_TRUE(ctx.Deadline().has_value());
  cancel(std::nullopt);
}

// A guard that goes while another thread's cancel runs its callback waits for the callback:
// what the callback points at is freed right after the guard.
TEST(Context, GuardOutlivesItsRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  bool finishedWhenGone = false;
  std::thread canceller;
  {
    DoneGuard guard(ctx, [&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
    // Cancelling on a second thread lets this one spin until the callback has started, then
    // destroy the guard while the callback still sleeps.
    canceller = std::thread([c = cancel] { c(std::nullopt); });
    while (!started) std::this_thread::yield();
  }
  // Read before the join: afterwards the callback has finished in any case, and the check would
  // prove nothing.
  finishedWhenGone = finished;
  canceller.join();
  EXPECT_TRUE(finishedWhenGone) << "the guard went while its callback ran";
}

// On the cancelling thread a callback may drop its own guard or a later one: no waiting on
// itself, and a dropped callback does not run.
TEST(Context, CallbackDropsGuardsOnTheCancellingThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Optionals let the callback destroy a guard, its own included, before the scope ends.
  std::optional<DoneGuard> first, second;
  bool secondRan = false;
  // This callback must run before the later one for secondRan to stay false, so the test also
  // relies on registration order.
  first.emplace(ctx, [&] {
    first.reset();
    second.reset();
  });
  second.emplace(ctx, [&] { secondRan = true; });
  cancel(std::nullopt);
  EXPECT_FALSE(secondRan);
  EXPECT_FALSE(first.has_value());
}

TEST(Files, AtomicReplace) {
  auto dir = std::filesystem::temp_directory_path() / ("qf-base-" + std::to_string(::getpid()));
  ASSERT_TRUE(MakeStateDir(dir / "state").has_value());
  auto file = dir / "state" / "x.json";
  ASSERT_TRUE(WriteFileAtomic(file, AsBytes("one")).has_value());
  ASSERT_TRUE(WriteFileAtomic(file, AsBytes("two")).has_value());
  EXPECT_EQ(ToString(*ReadFile(file)), "two");
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  EXPECT_FALSE(ReadFile(dir / "missing").has_value());
  std::filesystem::remove_all(dir);
}

// UTF-8 names reach the disk as the same characters on every system (on Windows a std::string
// path would be read in the ANSI code page, one character per byte).
TEST(Files, UTF8NamesStayWhole) {
  const std::string name = "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.txt";  // café-日本.txt
  std::filesystem::path p = PathFromUTF8(name);
  EXPECT_EQ(PathText(p), name);
  // Counts UTF-16 units: the 16 bytes hold 11 characters, each one unit long. Reading each byte as
  // a character would give 16.
  EXPECT_EQ(p.u16string().size(), 11u);
  auto dir = std::filesystem::temp_directory_path() / ("qf-base-utf8-" + std::to_string(::getpid()));
  ASSERT_TRUE(MakeStateDir(dir).has_value());
  ASSERT_TRUE(WriteFileAtomic(dir / p, AsBytes("x")).has_value());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(PathText(e.path().filename()));
  // Comparing the whole listing also shows that no temporary file stays behind.
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_EQ(ToString(*ReadFile(dir / p)), "x");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qf

#include <thread>

#include "base/chan.h"

namespace qf {
namespace {

TEST(Chan, BoundedOrderedAndClosable) {
  Chan<int> ch(2);
  auto ctx = Context::Background();
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(ctx, 2).has_value());
  EXPECT_FALSE(ch.TrySend(3));  // full
  // The channel holds 1 and 2, so this send can finish only once the Recv below frees a slot;
  // otherwise the join would hang.
  std::thread producer([&] { EXPECT_TRUE(ch.Send(ctx, 3).has_value()); });
  EXPECT_EQ(*ch.Recv(ctx), 1);
  producer.join();
  ch.Close();
  EXPECT_EQ(*ch.Recv(ctx), 2);  // queued values survive the close
  EXPECT_EQ(*ch.Recv(ctx), 3);
  auto end = ch.Recv(ctx);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), ErrClosed));
  EXPECT_FALSE(ch.Send(ctx, 4).has_value());
}

TEST(Chan, WaitsEndWithTheContext) {
  Chan<int> ch(1);
  const Error paused("paused");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel, &paused] {
    // The pause lets Recv start waiting first. If the cancel still wins the race, the expected
    // result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c(paused);
  });
  auto r = ch.Recv(ctx);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), paused));
  // Already done: returns at once.
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  // Two layers: the outer result fails when the wait is broken off, while running out of time is a
  // success holding an empty optional.
  auto timed = ch.RecvFor(Context::Background(), std::chrono::milliseconds(5));
  ASSERT_TRUE(timed.has_value());
  EXPECT_FALSE(timed->has_value());
}

}  // namespace
}  // namespace qf
