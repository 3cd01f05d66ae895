/*
 * Turns the words of a command line into an Args or an error text, and holds the help texts.
 * ParseArgs takes out the verbose flags, parseWords picks a parser by the command word, and that
 * parser reads the remaining words through a Walker. The Walker's position is the state they
 * share: an option with a value consumes the next word through it. A help flag that a parser meets
 * ends the parsing at once, so mistakes in later words go unreported. When an option with a value
 * is repeated, the last one counts.
 */
#include "cli/args.h"

#include <cerrno>
#include <cstdlib>

namespace qf::cli {

namespace {

// Accepts v only if strtol used all of it and the number lies from lo to hi, both included: "12x"
// stops at the x and is refused. Leading blanks and a plus sign pass, since strtol skips them.
Result<long> parseCount(const std::string& flag, const std::string& v, long lo, long hi) {
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so an older error would make a good
  // number fail.
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  // An empty v leaves end on the terminating zero, just as a full match does, so it is tested
  // separately.
  if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi) {
    return Failf("%s takes a whole number from %ld to %ld", flag.c_str(), lo, hi);
  }
  return n;
}

// Walks the arguments after the command; flags that take a value read the next one.
class Walker {
 public:
  // Keeps a reference, so the vector must outlive the Walker and the references that Next gives
  // out.
  explicit Walker(const std::vector<std::string>& a) : a_(a) {}
  bool Done() const { return i_ >= a_.size(); }
  // Has no bounds check: call it only while Done is false.
  const std::string& Next() { return a_[i_++]; }
  // Takes the next word whatever it looks like: in "--from --keep" the label is "--keep", and the
  // keep option isn't set.
  Result<std::string> Value(const std::string& flag) {
    if (Done()) return Failf("%s needs a value", flag.c_str());
    return Next();
  }

 private:
  const std::vector<std::string>& a_;
  // Word 0 is the command itself.
  size_t i_ = 1;
};

}  // namespace

// Multiplies the count by the unit's seconds: "2d" is 2 * 86400 = 172800. Hours and days stop just
// short of the next unit, so 24h is refused and has to be written 1d. The longest span is 4w, or
// 2419200 seconds.
Result<std::chrono::seconds> ParseExpiry(const std::string& text) {
  // Two characters are the least that can hold a count and a unit; this also keeps back() from
  // running on an empty text.
  if (text.size() < 2) return Fail("--expires takes a count and a unit, such as 1h, 2d or 1w");
  char unit = text.back();
  std::string count = text.substr(0, text.size() - 1);
  long lo = 1, hi = 0, seconds = 0;
  switch (unit) {
    case 'h': hi = 23, seconds = 3600; break;
    case 'd': hi = 6, seconds = 86400; break;
    case 'w': hi = 4, seconds = 604800; break;
    default: return Fail("--expires takes a count and a unit, such as 1h, 2d or 1w");
  }
  // The unit becomes part of the flag's name in the error, so 30h is answered with "--expires in h
  // takes a whole number from 1 to 23".
  auto n = parseCount(std::string("--expires in ") + unit, count, lo, hi);
  if (!n) return std::unexpected(n.error());
  return std::chrono::seconds(*n * seconds);
}

namespace {

// Asking for help is a successful parse with its own command, not an error. The topic isn't
// checked here; HelpText falls back to the overview for one it doesn't know.
Args helpFor(const std::string& topic) {
  Args a;
  a.command = Command::kHelp;
  a.helpTopic = topic;
  return a;
}

bool wantsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

// Options may stand before, between or after the files, because the number of files is checked
// only once all words are read. Nothing here looks at the disk: a file that doesn't exist still
// parses.
Result<Args> parseSend(Walker& w) {
  Args args;
  args.command = Command::kSend;
  SendArgs& s = args.send;
  bool onlyFiles = false;
  while (!w.Done()) {
    // Refers into the word list, so it still names the option after Value has moved on to the next
    // word.
    const std::string& a = w.Next();
    // After a "--" each word is a file, so "-notes.txt" can be sent. A lone "-" is a file name
    // here too, unlike in receive, where it means standard input.
    if (onlyFiles || a.empty() || a[0] != '-' || a == "-") {
      s.files.push_back(a);
    } else if (a == "--") {
      onlyFiles = true;
    } else if (wantsHelp(a)) {
      return helpFor("send");
    } else if (a == "--password-stdin") {
      s.passwordStdin = true;
    } else if (a == "--approve") {
      s.approve = true;
    } else if (a == "--hide-ip") {
      s.hideIP = true;
    } else if (a == "--keep") {
      s.keep = true;
    } else if (a == "--keep-trying") {
      s.keepTrying = true;
    } else if (a == "--downloads") {
      auto v = w.Value(a);
      if (!v) return std::unexpected(v.error());
      auto n = parseCount(a, *v, 1, 1000000);
      if (!n) return std::unexpected(n.error());
      // The limit of 1000000 checked above keeps this conversion within int.
      s.downloads = int(*n);
    } else if (a == "--expires") {
      auto v = w.Value(a);
      if (!v) return std::unexpected(v.error());
      auto e = ParseExpiry(*v);
      if (!e) return std::unexpected(e.error());
      s.expires = *e;
    } else if (a == "--from" || a == "--rendezvous") {
      // Both options store their text unchecked, so one branch serves them and only the target
      // field differs.
      auto v = w.Value(a);
      if (!v) return std::unexpected(v.error());
      (a == "--from" ? s.from : s.rendezvous) = *v;
    } else {
      return Failf("unknown option %s for send", a.c_str());
    }
  }
  // Checked after the loop, so "send --help" gets its help text instead of this error.
  if (s.files.empty()) return Fail("send needs at least one file");
  if (s.files.size() > 1000) return Fail("send takes at most 1000 files");
  return args;
}

// Gathers the words that are not options as the link's text, joined by single spaces. Without such
// a word the link is to be read from standard input, as with "-". A "--" has no meaning here and
// is reported as an unknown option.
Result<Args> parseReceive(Walker& w) {
  Args args;
  args.command = Command::kReceive;
  ReceiveArgs& r = args.receive;
  std::vector<std::string> rest;
  while (!w.Done()) {
    const std::string& a = w.Next();
    // Must come before the tests below, where a lone "-" would end up as an unknown option.
    if (a == "-") {
      r.linkFromInput = true;
    } else if (a.empty() || a[0] != '-') {
      rest.push_back(a);
    } else if (wantsHelp(a)) {
      return helpFor("receive");
    } else if (a == "--password-stdin") {
      r.passwordStdin = true;
    } else if (a == "--yes" || a == "-y") {
      r.yes = true;
    } else if (a == "--hide-ip") {
      r.hideIP = true;
    } else if (a == "--out" || a == "--rendezvous") {
      auto v = w.Value(a);
      if (!v) return std::unexpected(v.error());
      (a == "--out" ? r.out : r.rendezvous) = *v;
    } else {
      return Failf("unknown option %s for receive", a.c_str());
    }
  }
  if (r.linkFromInput && !rest.empty()) return Fail("receive takes the link either as an argument or on standard input (-), not both");
  // Also reached after a "-", where the flag is already set.
  if (rest.empty()) {
    r.linkFromInput = true;
    return args;
  }
  // The link may arrive split by the shell; the words are searched together.
  for (size_t i = 0; i < rest.size(); ++i) r.text += (i ? " " : "") + rest[i];
  return args;
}

// Checks that there is exactly one ID, not that anything is kept under it. The words don't tell
// whether the ID is a download or a share, so options meant for only one of them are accepted for
// both.
Result<Args> parseContinue(Walker& w) {
  Args args;
  args.command = Command::kContinue;
  ContinueArgs& c = args.cont;
  std::vector<std::string> rest;
  while (!w.Done()) {
    const std::string& a = w.Next();
    if (a.empty() || a[0] != '-') {
      rest.push_back(a);
    } else if (wantsHelp(a)) {
      return helpFor("continue");
    } else if (a == "--hide-ip") {
      c.hideIP = true;
    } else if (a == "--keep-trying") {
      c.keepTrying = true;
    } else if (a == "--out" || a == "--rendezvous") {
      auto v = w.Value(a);
      if (!v) return std::unexpected(v.error());
      (a == "--out" ? c.out : c.rendezvous) = *v;
    } else {
      return Failf("unknown option %s for continue", a.c_str());
    }
  }
  // Refuses several IDs as well as none, so one call continues one thing.
  if (rest.size() != 1) return Fail("continue needs the ID of one kept download or share (quillfen kept lists them)");
  c.id = rest[0];
  return args;
}

Result<Args> parseForget(Walker& w) {
  Args args;
  args.command = Command::kForget;
  std::vector<std::string> rest;
  while (!w.Done()) {
    const std::string& a = w.Next();
    // Comes before the dash test, which would refuse --help and -h as unknown options.
    if (wantsHelp(a)) return helpFor("forget");
    if (!a.empty() && a[0] == '-') return Failf("unknown option %s for forget", a.c_str());
    rest.push_back(a);
  }
  if (rest.size() != 1) return Fail("forget needs the ID of one kept download or share (quillfen kept lists them)");
  args.forget.id = rest[0];
  return args;
}

// Commands that take nothing but --help.
Result<Args> parseBare(Walker& w, Command cmd, const std::string& name) {
  // Both branches return, so only the first word is looked at: "kept --help" gives help, while
  // "kept x --help" is refused because of x.
  while (!w.Done()) {
    const std::string& a = w.Next();
    if (wantsHelp(a)) return helpFor(name);
    return Failf("%s takes no argument (got %s)", name.c_str(), a.c_str());
  }
  Args args;
  args.command = cmd;
  return args;
}

// With no words at all the result is a default Args. Command words must match exactly, including
// case, and an unknown one is an error rather than a request for help.
Result<Args> parseWords(const std::vector<std::string>& argv) {
  if (argv.empty()) return Args{};
  const std::string& cmd = argv[0];
  // "help send" gives the text for send. A bare help, or --help or -h in first place, asks for no
  // topic, and words after those two flags are ignored.
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return helpFor(cmd == "help" && argv.size() > 1 ? argv[1] : "");
  // Words after the version command are ignored, unlike those after kept or check-network.
  if (cmd == "--version" || cmd == "version") {
    Args args;
    args.command = Command::kVersion;
    return args;
  }
  Walker w(argv);
  if (cmd == "send") return parseSend(w);
  if (cmd == "receive") return parseReceive(w);
  if (cmd == "kept") return parseBare(w, Command::kKept, "kept");
  if (cmd == "continue") return parseContinue(w);
  if (cmd == "forget") return parseForget(w);
  if (cmd == "check-network") return parseBare(w, Command::kCheckNetwork, "check-network");
  return Failf("unknown command %s", cmd.c_str());
}

}  // namespace

// -v may come anywhere before a "--" (after it, it is a file's name).
Result<Args> ParseArgs(const std::vector<std::string>& given) {
  std::vector<std::string> argv;
  // rest turns true at the first "--" and stays so; from then on a -v is passed on like other
  // words.
  bool verbose = false, rest = false;
  for (const auto& a : given) {
    // Runs before the parsers and doesn't know which options take a value. In "--from -v Ann" the
    // -v is taken out, and the label becomes "Ann".
    if (!rest && (a == "-v" || a == "--verbose")) {
      verbose = true;
      continue;
    }
    rest = rest || a == "--";
    // The "--" is passed on too, because parseSend needs it to tell files from options.
    argv.push_back(a);
  }
  auto args = parseWords(argv);
  // An error has no Args to mark and is returned as it is; help and version results do get the
  // flag.
  if (args) args->verbose = verbose;
  return args;
}

namespace {

// The spans given for --expires repeat the limits in ParseExpiry, so a change there has to be made
// here too.
constexpr const char* kSendHelp =
    "Usage: quillfen send [options] FILE...\n"
    "Shares files: prints a link (and its QR code) that the receiver opens.\n"
    "Several files travel as one archive that the receiver unpacks into a new folder.\n"
    "\n"
    "  --password-stdin   read a password for the share from standard input\n"
    "  --downloads N      end the share after N downloads (default: no limit)\n"
    "  --expires T        end the share after T: 1h to 23h, 1d to 6d, 1w to 4w\n"
    "  --approve          ask before each receiver gets the files (shows a matching code)\n"
    "  --from NAME        a label the receiver sees\n"
    "  --hide-ip          do not reveal local addresses to receivers\n"
    "  --keep             keep the share when this program stops: quillfen continue ID\n"
    "                     serves the same link again, with the downloads already done\n"
    "                     counted (without --expires it lasts 4 weeks)\n"
    "  --keep-trying      when the rendezvous service can't be reached, keep trying instead\n"
    "                     of giving up after a few tries\n"
    "  --rendezvous URL   the rendezvous service (default: $QUILLFEN_RENDEZVOUS or the built-in one)\n"
    "\n"
    "Ends at the download limit, at the expiry, or on Ctrl-C.\n"
    "Empty files are left out of a kept share.\n";

// The options listed must be ones parseReceive knows; nothing ties the two together when one is
// added or renamed.
constexpr const char* kReceiveHelp =
    "Usage: quillfen receive [options] [LINK | -]\n"
    "Downloads what a link offers. LINK may be any text that contains the link.\n"
    "Without LINK, or with -, the link is read from standard input (typed without echo on a\n"
    "terminal), so its key never shows in the list of processes; with --password-stdin the\n"
    "password is then the next line.\n"
    "\n"
    "  --out DIR          save into DIR (default: your Downloads folder)\n"
    "  --password-stdin   read the password from standard input\n"
    "  --yes              download without asking\n"
    "  --hide-ip          do not reveal local addresses to the sender\n"
    "  --rendezvous URL   use this rendezvous service instead of the link's host\n"
    "\n"
    "An interrupted single-file download keeps its part; it continues where it stopped\n"
    "when the same command is run again, or with quillfen continue.\n";

constexpr const char* kKeptHelp =
    "Usage: quillfen kept\n"
    "Lists what is kept for later: single-file downloads that stopped before they were\n"
    "complete (their ID, name, and how much of the file is here), and shares made with\n"
    "send --keep (their ID, name, downloads and end).\n";

// Options that matter only to a share or only to a download are marked as such here, since
// parseContinue accepts them for either.
constexpr const char* kContinueHelp =
    "Usage: quillfen continue [options] ID\n"
    "Continues what quillfen kept lists under ID. A kept download goes on from where it\n"
    "stopped, through the link it was started with; the rest is written into its part and\n"
    "the file lands beside it. A kept share is served again under its same link, until its\n"
    "download limit or end, or Ctrl-C (which keeps it again).\n"
    "\n"
    "  --out DIR          where a download lands if the sender's file changed and it starts\n"
    "                     over (default: your Downloads folder)\n"
    "  --hide-ip          do not reveal local addresses to the other side\n"
    "  --keep-trying      for a share: when the service can't be reached, keep trying\n"
    "  --rendezvous URL   for a download: use this service instead of the link's host;\n"
    "                     for a share: the service it registers with\n";

constexpr const char* kForgetHelp =
    "Usage: quillfen forget ID\n"
    "Forgets what quillfen kept lists under ID: a kept share is no longer kept (its link\n"
    "stops working once no program serves it), a kept download is cancelled and its part\n"
    "deleted.\n";

constexpr const char* kCheckNetworkHelp =
    "Usage: quillfen check-network\n"
    "Tells how this network's router treats direct connections.\n";

// Shown when no topic is given and for unknown topics. The command list has to be kept in step
// with parseWords by hand.
constexpr const char* kOverviewHelp =
    "Usage: quillfen COMMAND [options]\n"
    "Sends files directly from one device to another.\n"
    "\n"
    "Commands:\n"
    "  send FILE...        share files and print their link\n"
    "  receive [LINK]      download what a link offers (without LINK: read it from input)\n"
    "  kept                list kept downloads and kept shares\n"
    "  continue ID         continue a kept download or serve a kept share again\n"
    "  forget ID           cancel a kept download or stop keeping a share\n"
    "  check-network       tell how this network treats direct connections\n"
    "  --version           print the version\n"
    "  --help              this text; COMMAND --help for a command's options\n"
    "  -v, --verbose       print the diagnostic log (never keys, passwords or file contents)\n"
    "\n"
    "Environment:\n"
    "  QUILLFEN_RENDEZVOUS          the service address (default: the built-in one)\n"
    "  QUILLFEN_RENDEZVOUS_TOKEN    bearer token for registering shares at a service with --token\n"
    "  SSL_CERT_FILE                a CA file to trust instead of the system store\n"
    "  QUILLFEN_ICE_LOOPBACK=1      offer loopback candidates (both ends on one machine)\n"
    "  QUILLFEN_STUN_SERVERS        STUN endpoints, host:port,... instead of the built-in ones\n"
    "  QUILLFEN_PUBLIC_IP4          the public address used to pick a route\n"
    "  QUILLFEN_PORTMAP=0           no port mapping on the router\n"
    "  QUILLFEN_PUNCH=0             no hole punching\n"
    "  QUILLFEN_LOG                 the diagnostic log's level: error, info or debug\n"
    "\n"
    "Exit codes: 0 done, 1 failed, 2 usage error, 3 refused (declined, expired, wrong\n"
    "password, not found), 130 interrupted.\n";

// Both pointers refer to string literals, which last as long as the program, so nothing is owned
// here.
struct HelpTopic {
  const char* name;
  const char* text;
};

// The names must equal the topics the parsers give helpFor, which are the command words. A command
// without an entry gets the overview when its help is asked for.
constexpr HelpTopic kHelpTopics[] = {
    {"send", kSendHelp},
    {"receive", kReceiveHelp},
    {"kept", kKeptHelp},
    {"continue", kContinueHelp},
    {"forget", kForgetHelp},
    {"check-network", kCheckNetworkHelp},
};

}  // namespace

// The topic may be whatever the user typed after help. One that matches no name exactly gets the
// overview instead of an error.
std::string HelpText(const std::string& topic) {
  for (const auto& t : kHelpTopics) {
    if (topic == t.name) return t.text;
  }
  return kOverviewHelp;
}

}  // namespace qf::cli
