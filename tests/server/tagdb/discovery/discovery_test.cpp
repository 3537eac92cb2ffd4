/*
 * Checks the module finder in two stages: the parser alone on hand-written answers, then whole
 * searches over UDP on loopback, with a responder process in the place of the modules. A search
 * sets the time-out and expected count first, then sends the request, which also starts the
 * listener; the responder's answers come back to the finder's listening port and fill a list that
 * is read by number from 1. WaitListener tells how the listener ended: time-out, expected count
 * reached, or stopped. Tests that depend on exact time move a TestClock by hand, while the others
 * run in real time with generous waits.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/tagdb/discovery/discovery_responder.h"
#include "tagdb/discovery/module_finder.h"
#include "win32/time.h"

using discovery_test::FreeUdpPort;
using discovery_test::Responder;

namespace {

// ---------------------------------------------------------------------------------------------
// Reply parsing

struct ParseCase {
  // Names the row in a failure through SCOPED_TRACE.
  const char *what;
  // A std::string and not a char pointer, because one row carries a NUL inside the answer and the
  // bytes after it must reach the parser too.
  std::string reply;
  bool recognised;
  // Rows for dropped answers leave these at their defaults, since the test stops at the untouched
  // record and does not compare them.
  const char *name = "", *alias = "", *ip = "", *mask = "", *gateway = "", *mac = "";
  int dhcp = 0;
};

// Builds runs of one character, so that a length at a field's limit can be read from the row:
// Rep('0', 48) + "7" is 49 characters long.
std::string Rep(char c, size_t n) { return std::string(n, c); }

// The final '\r' matters: the parser does not count an answer's last character as text, so an
// answer without it would lose a character of its last value.
const std::string kFull =
    "MORVAX3955E,80,NAME=NX-3444,ALIAS=Line1,DHCP=1,IP=192.168.0.10,MASK=255.255.255.0,"
    "GATEWAY=192.168.0.1,MAC=00:11:22:33:44:55,\r";

std::vector<ParseCase> ParseCases() {
  return {
      {"every key", kFull, true, "NX-3444", "Line1", "192.168.0.10", "255.255.255.0", "192.168.0.1",
       "00:11:22:33:44:55", 1},
      {"no ALIAS key",
       "MORVAX3955E,80,NAME=NX-3444,DHCP=0,IP=10.0.0.7,MASK=255.0.0.0,GATEWAY=10.0.0.1,"
       "MAC=00:11:22:33:44:66,\r",
       true, "NX-3444", "", "10.0.0.7", "255.0.0.0", "10.0.0.1", "00:11:22:33:44:66", 0},
      {"no comma after the last key",
       "MORVAX3955E,80,NAME=A,MAC=00:11:22:33:44:55,IP=10.0.0.2,GATEWAY=10.0.0.1\r", true, "A", "",
       "10.0.0.2", "", "", "00:11:22:33:44:55", 0},
      {"MAC of 17 characters closing the text", "MORVAX3955E,80,NAME=B,MAC=00:11:22:33:44:55\r",
       true, "B", "", "", "", "", "00:11:22:33:44:55", 0},
      {"MAC: 18 characters taken, 17 kept", "MORVAX3955E,80,MAC=AA:BB:CC:DD:EE:FFXYZ,\r", true, "",
       "", "", "", "", "AA:BB:CC:DD:EE:FF", 0},
      {"MAC shorter than its field at the end", "MORVAX3955E,80,MAC=00:11\r", true, "", "", "", "",
       "", "00:11", 0},
      {"the last character is not part of the text", "MORVAX3955E,80,NAME=C,MAC=00:11:22:33:44:55",
       true, "C", "", "", "", "", "00:11:22:33:44:5", 0},
      {"alias cut to 9 characters", "MORVAX3955E,80,ALIAS=ABCDEFGHIJKL,\r", true, "", "ABCDEFGHI",
       "", "", "", "", 0},
      {"name cut to its field", "MORVAX3955E,80,NAME=" + Rep('N', 40) + ",\r", true,
       "NNNNNNNNNNNNNNNNNNNNNNNNNNNNN", "", "", "", "", "", 0},
      {"address cut to its field", "MORVAX3955E,80,IP=1234567890123456789,\r", true, "", "",
       "1234567890123456", "", "", "", 0},
      {"48 zeros then a digit: the digit counts", "MORVAX3955E,80,DHCP=" + Rep('0', 48) + "7,\r",
       true, "", "", "", "", "", "", 7},
      {"values are cut to 49 characters", "MORVAX3955E,80,DHCP=" + Rep('0', 49) + "7,\r", true, "",
       "", "", "", "", "", 0},
      {"DHCP read as atoi reads it", "MORVAX3955E,80,DHCP= -12x,\r", true, "", "", "", "", "", "",
       -12},
      {"DHCP beyond 32 bits saturates", "MORVAX3955E,80,DHCP=99999999999,\r", true, "", "", "", "",
       "", "", 2147483647},
      {"text ends at a NUL", std::string("MORVAX3955E,80,NAME=D,\0MAC=00:11:22:33:44:55,\r", 46),
       true, "D", "", "", "", "", "", 0},
      {"wrong prefix", "MORVAX3956E,80,NAME=E,MAC=00:11:22:33:44:55,\r", false},
      {"prefix without a comma", "MORVAX3955E\r", false},
      {"empty answer", "", false},
      {"one byte", "M", false},
  };
}

// A row that fails the ASSERT ends the whole table, so later rows are not reported until it
// passes.
TEST(ParseModuleReply, Table) {
  for (const ParseCase &c : ParseCases()) {
    SCOPED_TRACE(c.what);
    // Exactly the answer's bytes, so the sanitizer sees any read past its end.
    std::vector<char> bytes(c.reply.begin(), c.reply.end());
    // Starting from zero gives a known state: keys missing from the answer must still read as ""
    // and 0, and a dropped answer can be compared with a second zeroed record.
    FoundModuleRecord rec{};
    // For the empty answer the size is 0 and the pointer may be null, so the parser has to check
    // the size before it reads a byte.
    bool ok = ParseModuleReply(bytes.data(), bytes.size(), &rec);
    ASSERT_EQ(ok, c.recognised);
    if (!ok) {
      FoundModuleRecord zero{};
      EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0)
          << "a dropped answer leaves the record alone";
      continue;
    }
    EXPECT_STREQ(rec.name, c.name);
    EXPECT_STREQ(rec.alias, c.alias);
    EXPECT_STREQ(rec.ip, c.ip);
    EXPECT_STREQ(rec.mask, c.mask);
    EXPECT_STREQ(rec.gateway, c.gateway);
    EXPECT_STREQ(rec.mac, c.mac);
    EXPECT_EQ(rec.dhcp, c.dhcp);
  }
}

// Each value is 3000 characters long, far beyond its field, so a copy without a limit would run
// into the neighbouring fields. The expected lengths are the limits of the record: 29 for the
// name, 9 for the alias, 16 for the addresses and 17 for the MAC.
TEST(ParseModuleReply, OversizeAnswerStaysInsideItsFields) {
  std::string reply = "MORVAX3955E,80,NAME=" + Rep('n', 3000) + ",ALIAS=" + Rep('a', 3000) +
                      ",IP=" + Rep('1', 3000) + ",MASK=" + Rep('2', 3000) +
                      ",GATEWAY=" + Rep('3', 3000) + ",MAC=" + Rep('m', 3000) +
                      ",DHCP=" + Rep('9', 3000) + ",\r";
  std::vector<char> bytes(reply.begin(), reply.end());
  FoundModuleRecord rec;
  std::memset(&rec, 0, sizeof rec);
  ASSERT_TRUE(ParseModuleReply(bytes.data(), bytes.size(), &rec));
  EXPECT_EQ(std::string(rec.name), Rep('n', 29));
  EXPECT_EQ(std::string(rec.alias), Rep('a', 9));
  EXPECT_EQ(std::string(rec.ip), Rep('1', 16));
  EXPECT_EQ(std::string(rec.mask), Rep('2', 16));
  EXPECT_EQ(std::string(rec.gateway), Rep('3', 16));
  EXPECT_EQ(std::string(rec.mac), Rep('m', 17));
  // The 3000 nines are first cut to 49, which is still beyond 32 bits, so the number stops at the
  // largest int.
  EXPECT_EQ(rec.dhcp, 2147483647);
}

// ---------------------------------------------------------------------------------------------
// Finder against the responder on loopback

std::string Json(const std::string &s) {
  std::string out = "\"";
  // Read as unsigned: a signed byte such as 0xE9 would be negative, take the control character
  // branch and print as ffffffe9 instead of 00e9.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // An escape is six characters and the terminator, so 8 bytes hold it.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Builds a complete, well-formed answer. The alias is "al_" plus the name, so a name longer than
// six characters also shows the cut to 9.
std::string Reply(const std::string &name, const std::string &mac,
                  const std::string &ip = "127.0.0.1") {
  return Json("MORVAX3955E,80,NAME=" + name + ",ALIAS=al_" + name + ",DHCP=0,IP=" + ip +
              ",MASK=255.0.0.0,GATEWAY=127.0.0.254,MAC=" + mac + ",\r");
}

// Collects what the finder reports. The mutex allows a report to come from another thread while
// the test reads, and texts() hands out a copy so that no reference outlives the lock.
class Messages : public IModuleFinderNotify {
 public:
  void OnFinderMessage(const char *text) override {
    std::lock_guard<std::mutex> g(m_);
    texts_.push_back(text);
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> g(m_);
    return texts_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> texts_;
};

struct Found {
  std::string name, alias, ip, mask, gateway, mac;
  // Starts at a value the answers here do not send, so a GetModule that left it unset would not
  // pass for DHCP=0.
  int dhcp = -1;
};

// Reads the list in its stored order. Numbers run from 1 to the count inclusive; 0 is outside the
// list.
std::vector<Found> AllModules(const CModuleFinder &f) {
  std::vector<Found> out;
  for (int n = 1; n <= f.GetModuleCount(); ++n) {
    Found m;
    EXPECT_EQ(f.GetModule(n, m.name, m.alias, m.ip, m.mask, m.gateway, m.mac, m.dhcp), 0);
    out.push_back(m);
  }
  return out;
}

// Gives each test its own port and a finder already open on it. The tests hand listenPort_ to
// their Responder, which must send its answers to that same port.
class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listenPort_ = FreeUdpPort();
    ASSERT_GT(listenPort_, 0);
    finder_ = std::make_unique<CModuleFinder>(&messages_, WORD(listenPort_));
  }
  void TearDown() override {
    // The pointer is null if SetUp gave up before creating the finder, since TearDown runs in that
    // case too.
    if (finder_) finder_->Close();
  }
  // Sends the default request to the responder and waits for the listener to end.
  int Search(Responder &r, int timeoutMs, int expected) {
    finder_->SetTimeout(timeoutMs, expected);
    // 15 is the length of the default request, "MORVAX3955E,00" and a '\r'.
    EXPECT_EQ(finder_->SendRequest("127.0.0.1", r.port()), 15);
    // The 3000 ms on top leave room for scheduling, so a listener that ends by its own time-out is
    // seen as ended and not as still running.
    return finder_->WaitListener(DWORD(timeoutMs) + 3000);
  }
  // Search driven by the test clock: sends the request (moving the clock over the pause
  // before it), moves the clock on while the `answers` come in, then to one millisecond
  // before the time-out (the listener must still run) and past it. Returns the listener's
  // result.
  int DriveSearch(TestClock &clock, Responder &r, int timeoutMs, int expected, int answers) {
    finder_->SetTimeout(timeoutMs, expected);
    int sent = 0;
    // SendRequest pauses on the test clock, which stands still until someone moves it. It
    // therefore runs on a thread of its own while this one advances the clock; called directly it
    // would wait for good.
    std::thread request([&] { sent = finder_->SendRequest("127.0.0.1", r.port()); });
    EXPECT_TRUE(clock.WaitForWaiters(1));  // the pause before the request
    clock.Advance(10);
    // The join comes before `sent` is read, which makes the plain int shared with the thread sound
    // to use.
    request.join();
    EXPECT_EQ(sent, 15);
    // Taken once the request has gone out, as the time-out counts from there and not from the call
    // of SendRequest.
    const ULONGLONG requested = clock.Now();
    // The listener pauses between its rounds on the clock: move it on until the answers are
    // in (well within the time-out).
    for (int i = 0; i < 20000 && finder_->GetModuleCount() < answers; ++i) {
      clock.Advance(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(finder_->GetModuleCount(), answers);
    // The next step subtracts unsigned values and relies on this: with the clock already past the
    // time-out the difference would wrap to a huge advance.
    EXPECT_LT(clock.Now() - requested, ULONGLONG(timeoutMs));
    // Brings the clock to exactly the time-out. With 1000 ms and answers in after 40, it moves 960
    // on; the listener must still run there, and the single millisecond further down takes it past
    // the limit.
    clock.Advance(requested + ULONGLONG(timeoutMs) - clock.Now());
    EXPECT_EQ(finder_->WaitListener(0), 0) << "ended before its time-out";
    clock.Advance(1);
    return finder_->WaitListener(20000);
  }

  int listenPort_ = -1;
  // Declared before finder_, so it is destroyed after it: the finder holds a pointer to it and
  // must not outlive it.
  Messages messages_;
  std::unique_ptr<CModuleFinder> finder_;
};

TEST_F(FinderTest, RequestBytesAndRecordsInArrivalOrder) {
  Responder r(listenPort_, {Reply("NX-3444", "00:00:00:00:00:01", "10.1.2.3"),
                            Reply("NX-3445", "00:00:00:00:00:02", "10.1.2.4")});
  ASSERT_GT(r.port(), 0);
  EXPECT_EQ(Search(r, 1000, 2), CModuleFinder::kEndAllAnswered);
  // The hex is "MORVAX3955E,00\r", byte for byte what was sent.
  EXPECT_EQ(r.ReadLine(2000), "REQUEST 4d4f5256415833393535452c30300d");
  auto mods = AllModules(*finder_);
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].name, "NX-3444");
  EXPECT_EQ(mods[0].alias, "al_NX-344");  // aliases keep 9 characters
  EXPECT_EQ(mods[0].ip, "10.1.2.3");
  EXPECT_EQ(mods[0].mask, "255.0.0.0");
  EXPECT_EQ(mods[0].gateway, "127.0.0.254");
  EXPECT_EQ(mods[0].mac, "00:00:00:00:00:01");
  EXPECT_EQ(mods[0].dhcp, 0);
  EXPECT_EQ(mods[1].name, "NX-3445");
  EXPECT_EQ(mods[1].mac, "00:00:00:00:00:02");
  EXPECT_TRUE(messages_.texts().empty());
}

// The MAC identifies a module. Of four answers with two MACs the first of each stays, so "again"
// neither adds a record nor renames "first". A count of 0 keeps the listener running to the
// time-out, so that all four answers are read.
TEST_F(FinderTest, DuplicateMacGivesOneRecord) {
  Responder r(listenPort_,
              {Reply("first", "00:00:00:00:00:0A"), Reply("again", "00:00:00:00:00:0A"),
               Reply("other", "00:00:00:00:00:0B"), Reply("first", "00:00:00:00:00:0A")});
  ASSERT_GT(r.port(), 0);
  EXPECT_EQ(Search(r, 1000, 0), CModuleFinder::kEndTimeout);
  auto mods = AllModules(*finder_);
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0].name, "first");
  EXPECT_EQ(mods[1].name, "other");
}

// The expected count is of different modules, not of answers. The second "b" is the third answer;
// a listener that counted it would end with two records and miss "c".
TEST_F(FinderTest, ExpectedCountEndsWhenTheLastModuleAnswered) {
  // The fourth module answers after the third; a listener that ended with the third never sees it.
  Responder r(listenPort_, {Reply("a", "00:00:00:00:00:01"), Reply("b", "00:00:00:00:00:02"),
                            Reply("b", "00:00:00:00:00:02"), Reply("c", "00:00:00:00:00:03"),
                            "300:" + Reply("d", "00:00:00:00:00:04")});
  ASSERT_GT(r.port(), 0);
  EXPECT_EQ(Search(r, 4000, 3), CModuleFinder::kEndAllAnswered);
  EXPECT_FALSE(finder_->IsListening());
  EXPECT_EQ(finder_->GetModuleCount(), 3);
  // Once the fourth answer has been sent, it is still not counted.
  EXPECT_EQ(r.ReadLine(2000).rfind("REQUEST ", 0), 0u);
  // Five answers went out, the repeated one included. Waiting for this line proves that the late
  // one was really sent before the count is checked again.
  EXPECT_EQ(r.ReadLine(5000), "ANSWERED 5");
  EXPECT_EQ(finder_->GetModuleCount(), 3);
}

// The time-out runs on the process clock: driven by the test clock, the listener ends when
// the clock has passed the time-out counted from the request, not before.
TEST_F(FinderTest, CountZeroRunsToTheTimeout) {
  Responder r(listenPort_, {Reply("a", "00:00:00:00:00:01"), Reply("b", "00:00:00:00:00:02"),
                            Reply("c", "00:00:00:00:00:03")});
  ASSERT_GT(r.port(), 0);
  TestClock clock;
  EXPECT_EQ(DriveSearch(clock, r, 1000, 0, 3), CModuleFinder::kEndTimeout);
  EXPECT_EQ(finder_->GetModuleCount(), 3);
}

TEST_F(FinderTest, StopEndsTheListenerAndJoinsIt) {
  Responder r(listenPort_, {Reply("a", "00:00:00:00:00:01")});
  ASSERT_GT(r.port(), 0);
  // Ten seconds and no expected count, so that within this test the stop is what ends the
  // listener.
  finder_->SetTimeout(10000, 0);
  ASSERT_EQ(finder_->SendRequest("127.0.0.1", r.port()), 15);
  EXPECT_EQ(r.ReadLine(2000).rfind("REQUEST ", 0), 0u);
  // The answer is in before the stop, however slowly the responder was scheduled.
  for (int i = 0; i < 500 && finder_->GetModuleCount() < 1; ++i) Sleep(10);
  ASSERT_EQ(finder_->GetModuleCount(), 1);
  EXPECT_TRUE(finder_->IsListening());
  // Stop returns 1 when it ended a running listener and 0 when there was none, as the second call
  // below shows. The result and the records stay readable afterwards.
  EXPECT_EQ(finder_->Stop(), 1);
  EXPECT_FALSE(finder_->IsListening());
  EXPECT_EQ(finder_->WaitListener(0), CModuleFinder::kEndStopped);
  EXPECT_EQ(finder_->GetModuleCount(), 1);
  EXPECT_EQ(finder_->Stop(), 0);
}

TEST_F(FinderTest, StopAfterTheTimeoutDoesNotEndTheNextListener) {
  Responder r(listenPort_, {Reply("a", "00:00:00:00:00:01")});
  ASSERT_GT(r.port(), 0);
  TestClock clock;
  EXPECT_EQ(DriveSearch(clock, r, 1000, 0, 1), CModuleFinder::kEndTimeout);
  // Must leave nothing behind: a stop remembered from here would end the next listener at once
  // with kEndStopped.
  EXPECT_EQ(finder_->Stop(), 0);
  // The second listener measures its time-out from its own request, and the stop that found
  // no listener does not end it.
  EXPECT_EQ(DriveSearch(clock, r, 1000, 0, 1), CModuleFinder::kEndTimeout);
  EXPECT_EQ(finder_->GetModuleCount(), 1);
}

TEST_F(FinderTest, CloseEndsARunningListener) {
  Responder r(listenPort_, {Reply("a", "00:00:00:00:00:01")});
  ASSERT_GT(r.port(), 0);
  finder_->SetTimeout(10000, 0);
  ASSERT_EQ(finder_->SendRequest("127.0.0.1", r.port()), 15);
  EXPECT_TRUE(finder_->IsListening());
  // Closing also joins the listener and counts as a stop in its result. The finder can be opened
  // again afterwards.
  finder_->Close();
  EXPECT_FALSE(finder_->IsListening());
  EXPECT_EQ(finder_->WaitListener(0), CModuleFinder::kEndStopped);
  // Closed: nothing is sent and no listener starts.
  EXPECT_EQ(finder_->SendRequest("127.0.0.1", r.port()), -1);
  EXPECT_FALSE(finder_->IsListening());
  EXPECT_EQ(finder_->Open(listenPort_), 0);
}

TEST_F(FinderTest, NewRequestEndsTheOldListenerAndStartsAFreshList) {
  Responder r(listenPort_, {Reply("a", "00:00:00:00:00:01"), Reply("b", "00:00:00:00:00:02")});
  ASSERT_GT(r.port(), 0);
  finder_->SetTimeout(10000, 0);
  ASSERT_EQ(finder_->SendRequest("127.0.0.1", r.port()), 15);
  // Waits up to two seconds for both answers. The first listener goes on running, as it has no
  // expected count, so the next request really meets a live one.
  for (int i = 0; i < 200 && finder_->GetModuleCount() < 2; ++i) Sleep(10);
  ASSERT_EQ(finder_->GetModuleCount(), 2);
  // The same two modules answer the second request: a list that were not cleared would drop them.
  finder_->SetTimeout(1000, 2);
  ASSERT_EQ(finder_->SendRequest("127.0.0.1", r.port()), 15);
  EXPECT_EQ(finder_->WaitListener(4000), CModuleFinder::kEndAllAnswered);
  EXPECT_EQ(finder_->GetModuleCount(), 2);
}

TEST_F(FinderTest, AnswersThatArrivedBeforeTheRequestAreNotCounted) {
  Responder r(listenPort_, {Reply("a", "00:00:00:00:00:01")});
  ASSERT_GT(r.port(), 0);
  EXPECT_EQ(Search(r, 1000, 1), CModuleFinder::kEndAllAnswered);
  // A module answers after the listener has ended: its answer waits on the listening socket.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(listenPort_));
  // Well-formed and with a MAC of its own, so it would show up as a second record if it were
  // counted. It is sent three times, so discarding a single waiting datagram before the request is
  // not enough.
  const std::string late = "MORVAX3955E,80,NAME=late,MAC=00:00:00:00:00:0E,\r";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(
        ::sendto(s, late.data(), late.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
        ssize_t(late.size()));
  ::close(s);
  // The next request counts only what answers it.
  EXPECT_EQ(Search(r, 1000, 0), CModuleFinder::kEndTimeout);
  auto mods = AllModules(*finder_);
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].name, "a");
}

TEST_F(FinderTest, ForeignAndEmptyDatagramsAreDroppedAndListeningGoesOn) {
  // The MAC key starts after 15 + 9 + 2100 characters, behind the 2048 that are read. The name
  // ends at its comma before the filler, so "big" is still found.
  std::string oversize = "MORVAX3955E,80,NAME=big," + Rep('x', 2100) + ",MAC=00:00:00:00:00:0F,\r";
  Responder r(listenPort_, {Json("MORVAX3955E,81,NAME=foreign,MAC=00:00:00:00:00:09,\r"),
                            Json("MORVAX3955E"), Json(""), Json(oversize),
                            Json("MORVAX3955E,80,MAC=00:00:00:00:00:0C,NAME=nocomma\r"),
                            Reply("good", "00:00:00:00:00:01")});
  ASSERT_GT(r.port(), 0);
  EXPECT_EQ(Search(r, 1000, 0), CModuleFinder::kEndTimeout);
  auto mods = AllModules(*finder_);
  // The oversize answer is read as its first 2048 bytes: its MAC lies beyond them.
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[0].name, "big");
  // An answer without a MAC is still a record, with an empty one.
  EXPECT_EQ(mods[0].mac, "");
  // "NAME=nocomma" has no comma after it: that key counts as missing.
  EXPECT_EQ(mods[1].name, "");
  EXPECT_EQ(mods[1].mac, "00:00:00:00:00:0C");
  EXPECT_EQ(mods[2].name, "good");
  // Three of the six answers are dropped but one message comes out, so dropping an answer does not
  // in itself report anything.
  EXPECT_EQ(messages_.texts(), std::vector<std::string>{"Disconnect...\n"});
}

// A flood of other datagrams (10,000 a second, one every 100 us) does not crowd the answers
// out: the listener takes everything queued before each of its pauses. Reading one datagram a
// pause, the socket's buffer stays full and the answers are dropped by the system.
TEST_F(FinderTest, AFloodOfOtherDatagramsDoesNotStarveTheAnswers) {
  // Each module answers five times, 20 ms apart, the first time once the flood has run for
  // 200 ms.
  std::vector<std::string> replies;
  for (int round = 0; round < 5; ++round)
    for (int m = 0; m < 10; ++m) {
      // 17 characters of MAC and the terminator.
      char mac[18];
      std::snprintf(mac, sizeof mac, "00:00:00:00:00:%02X", m);
      // The pause stands before the first module of a round, so the ten answers of a round leave
      // together, at about 200, 220, 240, 260 and 280 ms.
      const std::string pause = m != 0 ? "" : round == 0 ? "200:" : "20:";
      replies.push_back(pause + Reply("m" + std::to_string(m), mac));
    }
  Responder r(listenPort_, replies);
  ASSERT_GT(r.port(), 0);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(listenPort_));
    const std::string junk(64, 'j');
    // The send times are fixed points on a steady clock and not pauses after each send. A sender
    // that falls behind catches up, and the rate holds on a busy machine.
    auto next = std::chrono::steady_clock::now();
    while (flooding.load()) {
      ::sendto(s, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      next += std::chrono::microseconds(100);
      std::this_thread::sleep_until(next);
    }
    ::close(s);
  });
  finder_->SetTimeout(5000, 10);
  EXPECT_EQ(finder_->SendRequest("127.0.0.1", r.port()), 15);
  // Kept in a variable and checked after the join: the flood thread has to be stopped and joined
  // first, since destroying a joinable std::thread ends the process.
  const int result = finder_->WaitListener(20000);
  flooding = false;
  flood.join();
  EXPECT_EQ(result, CModuleFinder::kEndAllAnswered);
  EXPECT_EQ(finder_->GetModuleCount(), 10);
}

TEST_F(FinderTest, RequestTextOfTheCaller) {
  // The third argument tells the responder which request to expect in place of the default one.
  Responder r(listenPort_, {Reply("a", "00:00:00:00:00:01")}, Json("HELLO"));
  ASSERT_GT(r.port(), 0);
  finder_->SetTimeout(1000, 1);
  // The caller's text goes out as it is: five bytes, with no '\r' added, as the hex below
  // confirms.
  ASSERT_EQ(finder_->SendRequest("127.0.0.1", r.port(), "HELLO"), 5);
  EXPECT_EQ(finder_->WaitListener(4000), CModuleFinder::kEndAllAnswered);
  EXPECT_EQ(r.ReadLine(2000), "REQUEST 48454c4c4f");
}

// Valid numbers are 1 to the count. Just above, zero and negative all return -1 and leave the
// caller's strings alone; 2, the last one, still works.
TEST_F(FinderTest, GetModuleOutsideTheList) {
  Responder r(listenPort_, {Reply("a", "00:00:00:00:00:01"), Reply("b", "00:00:00:00:00:02")});
  ASSERT_GT(r.port(), 0);
  EXPECT_EQ(Search(r, 1000, 2), CModuleFinder::kEndAllAnswered);
  Found m;
  m.name = "untouched";
  EXPECT_EQ(finder_->GetModule(3, m.name, m.alias, m.ip, m.mask, m.gateway, m.mac, m.dhcp), -1);
  EXPECT_EQ(finder_->GetModule(0, m.name, m.alias, m.ip, m.mask, m.gateway, m.mac, m.dhcp), -1);
  EXPECT_EQ(finder_->GetModule(-1, m.name, m.alias, m.ip, m.mask, m.gateway, m.mac, m.dhcp), -1);
  EXPECT_EQ(m.name, "untouched");
  EXPECT_EQ(finder_->GetModule(2, m.name, m.alias, m.ip, m.mask, m.gateway, m.mac, m.dhcp), 0);
  EXPECT_EQ(m.name, "b");
}

// Time-outs below 1000 ms are raised to 1000, so 500 and -7 both give 1000 while 2500 stays. A
// negative count becomes 0, which means no expected count.
TEST(ModuleFinder, TimeoutAndExpectedCount) {
  int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  CModuleFinder f(nullptr, WORD(port));
  EXPECT_EQ(f.GetTimeout(), 1000u);  // after the Open of the construction
  struct {
    int ms, count;
    DWORD timeout;
    int expected;
  } cases[] = {{500, 3, 1000, 3},
               {1000, 0, 1000, 0},
               {2500, -2, 2500, 0},
               {-7, 1, 1000, 1},
               {3500, 0, 3500, 0}};
  for (auto &c : cases) {
    EXPECT_EQ(f.SetTimeout(c.ms, c.count), 0);
    EXPECT_EQ(f.GetTimeout(), c.timeout) << c.ms;
    EXPECT_EQ(f.GetExpectedCount(), c.expected) << c.count;
  }
  f.Close();
}

TEST(ModuleFinder, BindFailureIsReported) {
  int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  Messages m;
  CModuleFinder first(nullptr, WORD(port));
  // The constructor opens the port itself and has no return value, so a failure reaches the caller
  // through the notify object.
  CModuleFinder second(&m, WORD(port));
  EXPECT_EQ(m.texts(), std::vector<std::string>{"bind() failed"});
  // Checked after the messages, so that anything this second attempt might report does not disturb
  // the comparison. The error is -3 here and the finder stays usable: Open succeeds once the port
  // is free.
  EXPECT_EQ(second.Open(port), -3);
  // Without a listening socket no listener starts.
  EXPECT_EQ(second.WaitListener(0), 0);
  first.Close();
  EXPECT_EQ(second.Open(port), 0);
  second.Close();
}

// Text that is no address and a null pointer both give -1, the same result as a request on a
// closed finder.
TEST(ModuleFinder, BadAddressIsASendFailure) {
  int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  CModuleFinder f(nullptr, WORD(port));
  EXPECT_EQ(f.SendRequest("not-an-address", 53955), -1);
  EXPECT_EQ(f.SendRequest(nullptr, 53955), -1);
  f.Close();
}

TEST(ModuleFinder, DestructionWithoutCloseEndsTheListener) {
  int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  Responder r(port, {Reply("a", "00:00:00:00:00:01")});
  ASSERT_GT(r.port(), 0);
  {
    CModuleFinder f(nullptr, WORD(port));
    // The time-out is far longer than the test, so the listener is still running when the block
    // ends and the destructor has to end it.
    f.SetTimeout(10000, 0);
    ASSERT_EQ(f.SendRequest("127.0.0.1", r.port()), 15);
    EXPECT_TRUE(f.IsListening());
  }
  // The port is free again, so the listening socket was closed.
  CModuleFinder again(nullptr, WORD(port));
  // The constructor cannot return an error, so the port is opened once more to get a result to
  // check.
  EXPECT_EQ(again.Open(port), 0);
}

}  // namespace
