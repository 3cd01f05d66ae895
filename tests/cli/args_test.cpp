/*
 * Pins down how the command line is read and which sentences the user gets back. ParseArgs turns a
 * list of words, without the program name, into a result whose command tells which group of
 * options to look at, or into an error with a ready message. Help requests are successful results
 * too, with the topic passed on to HelpText. The last test covers the tables that turn short codes
 * into sentences, where an unknown code still gets a usable text. Messages are compared in full,
 * so rewording one means changing it here as well.
 */
#include <gtest/gtest.h>

#include "cli/args.h"

namespace qf::cli {
namespace {

TEST(Args, Send) {
  // Everything after "--" is a file name, even when it starts with dashes, so "--odd-name" ends up
  // in files.
  auto a = ParseArgs({"send", "--downloads", "2", "--expires", "3d", "--approve", "--from", "Ann", "--hide-ip",
                      "--password-stdin", "a.txt", "--", "--odd-name"});
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->command, Command::kSend);
  EXPECT_EQ(a->send.files, (std::vector<std::string>{"a.txt", "--odd-name"}));
  EXPECT_EQ(a->send.downloads, 2);
  // A day counts as 86400 seconds, so 3d is 259200.
  EXPECT_EQ(*a->send.expires, std::chrono::seconds(3 * 86400));
  EXPECT_TRUE(a->send.approve && a->send.hideIP && a->send.passwordStdin);
  EXPECT_EQ(a->send.from, "Ann");
}

TEST(Args, KeptShareCommands) {
  auto send = ParseArgs({"send", "--keep", "a.txt"});
  ASSERT_TRUE(send.has_value()) << send.error().Text();
  EXPECT_TRUE(send->send.keep);
  EXPECT_FALSE(ParseArgs({"send", "a.txt"})->send.keep);
  auto forget = ParseArgs({"forget", "0123abcd"});
  ASSERT_TRUE(forget.has_value()) << forget.error().Text();
  EXPECT_EQ(forget->command, Command::kForget);
  EXPECT_EQ(forget->forget.id, "0123abcd");
  auto cont = ParseArgs({"continue", "--hide-ip", "0123abcd"});
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->command, Command::kContinue);
  EXPECT_EQ(cont->cont.id, "0123abcd");
  EXPECT_TRUE(cont->cont.hideIP);
  // --help wins over the missing ID, which would be an error without it.
  auto help = ParseArgs({"forget", "--help"});
  EXPECT_EQ(help->helpTopic, "forget");
  EXPECT_NE(HelpText("forget").find("kept share"), std::string::npos);
  EXPECT_NE(HelpText("send").find("--keep"), std::string::npos);
}

TEST(Args, Receive) {
  auto a = ParseArgs({"receive", "--yes", "--out", "/tmp/x", "see", "https://h/s/abc#def"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->command, Command::kReceive);
  EXPECT_TRUE(a->receive.yes);
  EXPECT_EQ(a->receive.out, "/tmp/x");
  // The loose words are joined with single spaces, so a link pasted with text around it arrives as
  // one string.
  EXPECT_EQ(a->receive.text, "see https://h/s/abc#def");
  EXPECT_FALSE(a->receive.linkFromInput);
  // The link's key stays out of the argument list when it comes on standard input.
  for (const auto& argv : {std::vector<std::string>{"receive", "-"}, std::vector<std::string>{"receive", "--yes"}}) {
    auto in = ParseArgs(argv);
    ASSERT_TRUE(in.has_value()) << argv.back();
    EXPECT_TRUE(in->receive.linkFromInput) << argv.back();
    EXPECT_EQ(in->receive.text, "");
  }
}

TEST(Args, KeepTrying) {
  EXPECT_FALSE(ParseArgs({"send", "f"})->send.keepTrying);
  EXPECT_TRUE(ParseArgs({"send", "--keep-trying", "f"})->send.keepTrying);
  EXPECT_TRUE(ParseArgs({"continue", "--keep-trying", std::string(32, 'a')})->cont.keepTrying);
}

TEST(Args, Errors) {
  // Each row holds a bad command line and the exact message for it. Hours stop at 23, so "24h" is
  // refused and a full day has to be written as 1d. Minutes are no unit at all, so "5m" gets the
  // message about the form rather than the one about the range.
  struct Case {
    std::vector<std::string> argv;
    const char* want;
  } cases[] = {
      {{"send"}, "send needs at least one file"},
      {{"send", "--downloads", "0", "f"}, "--downloads takes a whole number from 1 to 1000000"},
      {{"send", "--downloads"}, "--downloads needs a value"},
      {{"send", "--expires", "24h", "f"}, "--expires in h takes a whole number from 1 to 23"},
      {{"send", "--expires", "5m", "f"}, "--expires takes a count and a unit, such as 1h, 2d or 1w"},
      {{"send", "--password", "x", "f"}, "unknown option --password for send"},
      {{"receive", "-", "https://h/s/abc#def"},
       "receive takes the link either as an argument or on standard input (-), not both"},
      {{"check-network", "x"}, "check-network takes no argument (got x)"},
      {{"kept", "x"}, "kept takes no argument (got x)"},
      {{"forget"}, "forget needs the ID of one kept download or share (quillfen kept lists them)"},
      {{"forget", "a", "b"}, "forget needs the ID of one kept download or share (quillfen kept lists them)"},
      {{"forget", "--all"}, "unknown option --all for forget"},
      {{"continue"}, "continue needs the ID of one kept download or share (quillfen kept lists them)"},
      {{"frobnicate"}, "unknown command frobnicate"},
  };
  for (const auto& c : cases) {
    auto a = ParseArgs(c.argv);
    ASSERT_FALSE(a.has_value()) << c.argv[0];
    EXPECT_EQ(a.error().Text(), c.want);
  }
}

TEST(Args, HelpAndVersion) {
  // An empty command line is a request for help, not an error.
  EXPECT_EQ(ParseArgs({})->command, Command::kHelp);
  EXPECT_EQ(ParseArgs({"--version"})->command, Command::kVersion);
  auto h = ParseArgs({"receive", "--help"});
  EXPECT_EQ(h->command, Command::kHelp);
  EXPECT_EQ(h->helpTopic, "receive");
  EXPECT_NE(HelpText("send").find("--password-stdin"), std::string::npos);
}

TEST(Args, VerboseAnywhereBeforeTheEndOfOptions) {
  // The switch counts before the command, after it and even behind a file name. Past "--" the same
  // "-v" is a file to send, and verbose stays false.
  struct Case {
    std::vector<std::string> argv;
    bool verbose;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {{"-v", "send", "a"}, true, {"a"}},
      {{"send", "--verbose", "a"}, true, {"a"}},
      {{"send", "a", "-v"}, true, {"a"}},
      {{"send", "a"}, false, {"a"}},
      {{"send", "--", "-v"}, false, {"-v"}},
  };
  for (const auto& c : cases) {
    auto a = ParseArgs(c.argv);
    ASSERT_TRUE(a) << c.argv[0] << " " << c.argv[1] << ": " << a.error().Text();
    EXPECT_EQ(a->verbose, c.verbose) << c.argv.size();
    EXPECT_EQ(a->send.files, c.files);
  }
}

}  // namespace
}  // namespace qf::cli

#include "cli/words.h"

namespace qf::cli {
namespace {

TEST(Words, KnownAndUnknown) {
  EXPECT_EQ(FailureWords("expired"), "This link has expired or reached its download limit.");
  // Two codes may share one sentence; comparing the results with each other keeps them equal
  // without fixing the wording.
  EXPECT_EQ(FailureWords("cancelled"), FailureWords("host_gone"));
  // Unknown codes get a general sentence instead of an empty one, and the network and waiting
  // texts below have fallbacks of their own.
  EXPECT_EQ(FailureWords("weird"), "Something went wrong. Try the link again.");
  EXPECT_EQ(NetworkWords("strict-scattered"), NetworkWords("strict-random"));
  EXPECT_EQ(NetworkWords("sideways"), "Couldn't check this network. Check that you're online.");
  EXPECT_EQ(WaitTitle("nonsense"), "The sender isn't online.");
}

}  // namespace
}  // namespace qf::cli
