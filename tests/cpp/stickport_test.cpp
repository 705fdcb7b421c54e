/*
 * Checks three parts of the dongle layer: text helpers that build, parse and order names for USB
 * slots, a pool that lends dongle specs and takes them back, and a gate that holds writers until
 * enough parties arrive. The name tests pin exact strings and sort orders. The pool tests cover
 * preferred specs, token-checked releases, reconciling against a fresh spec list, and that
 * concurrent threads never hold more loans than dongles. The gate tests cover arrival counting,
 * timed waits, send counting and odd party counts. Each test builds its own objects, so no state
 * carries between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stickport/dongle_names.h"
#include "stickport/dongle_pool.h"
#include "stickport/write_gate.h"

namespace corvix::stickport {
namespace {

using Strings = std::vector<std::string>;

// --- names -----------------------------------------------------------------------------------

TEST(DongleNames, SpecAndIdentityOfASlot) {
  // A slot is a bus number plus a chain of hub ports. The spec writes them as bus-ports, with the
  // ports joined by dots, and appends "!" when the second argument is false. The identity puts
  // vendor and product first, as four lowercase hex digits each, then "@bus:ports".
  const UsbSlot behindHub{3, {2, 1}};
  EXPECT_EQ(dongleSpec(behindHub, false), "usb:3-2.1!");
  EXPECT_EQ(dongleSpec(behindHub, true), "usb:3-2.1");
  EXPECT_EQ(topologyIdentity(0x10D7, 0xB012, behindHub), "usb:10d7:b012@3:2.1");
  EXPECT_EQ(topologyIdentity(0x33FA, 0x0010, UsbSlot{1, {4}}), "usb:33fa:0010@1:4");
}

// The bus decides first, then the ports one by one as numbers, not text, so 9 comes before 10. A
// path that is a prefix of a longer one sorts first, as 1-2 does before 1-2.1. The bus-0 slot with
// no ports leads.
TEST(DongleNames, TopologyOrderIsNumericWithPrefixesFirst) {
  std::vector<UsbSlot> slots = {{2, {1}}, {1, {10}}, {1, {9}}, {1, {2, 1}}, {1, {2}}, {1, {1, 4}}, {0, {}}};
  std::stable_sort(slots.begin(), slots.end(), slotBefore);
  Strings order;
  for (const UsbSlot& slot : slots) order.push_back(std::to_string(slot.bus) + "-" + portPath(slot.ports));
  EXPECT_EQ(order, (Strings{"0-", "1-1.4", "1-2", "1-2.1", "1-9", "1-10", "2-1"}));
}

// When parsed is false, only has_value is compared, so the remaining fields keep their defaults.
struct MonikerCase {
  const char* body;
  bool parsed;
  uint16_t vendor = 0, product = 0;
  size_t index = 0;
  bool forced = false;
};

// The accepted shape is vendor:product#index in hex of either case, and the index may have leading
// zeros. A single trailing "!" marks the moniker forced. A missing or non-numeric index, a scheme
// prefix, "+" options on either side, a five-digit id, an index too long to hold, or an empty
// vendor are all rejected.
TEST(DongleNames, IndexedMonikers) {
  const MonikerCase cases[] = {
      {"10d7:b012#0", true, 0x10D7, 0xB012, 0, false},
      {"10D7:B012#1!", true, 0x10D7, 0xB012, 1, true},
      {"10d7:b012#007", true, 0x10D7, 0xB012, 7, false},
      {"10d7:b012", false},
      {"10d7:b012#", false},
      {"10d7:b012#x", false},
      {"10d7:b012!#0", false},  // "!" only counts at the very end
      {"1-2.3!", false},
      {"usb:10d7:b012#0", false},
      {"10d7:b012#0+sco=1", false},
      {"+sco=10d7:b012#0", false},
      {"10d7:1b012#0", false},  // no USB id is that large
      {"10d7:b012#99999999999999999999999", false},
      {":b012#0", false},
      {"", false},
      {"!", false},
  };
  for (const MonikerCase& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<IndexedMoniker> moniker = parseIndexedMoniker(c.body);
    ASSERT_EQ(moniker.has_value(), c.parsed);
    // Rejected bodies stop here, so the dereferences below only run on a parsed moniker.
    if (!moniker) continue;
    EXPECT_EQ(moniker->vendor, c.vendor);
    EXPECT_EQ(moniker->product, c.product);
    EXPECT_EQ(moniker->index, c.index);
    EXPECT_EQ(moniker->forced, c.forced);
  }
  // The translated body is bus-ports with no scheme. Here a true second argument adds the "!", the
  // reverse of the flag's effect in dongleSpec.
  EXPECT_EQ(translatedBody(UsbSlot{1, {2, 3}}, false), "1-2.3");
  EXPECT_EQ(translatedBody(UsbSlot{2, {1}}, true), "2-1!");
}

TEST(DongleNames, LoopThreadNamesAndSpecLists) {
  // The thread name is "dongle_event_" plus the spec, with ":" and "@" turned into underscores;
  // dots, dashes and "!" are kept. A spec list prints as single-quoted items in brackets, and an
  // empty list prints as "[]".
  EXPECT_EQ(dongleLoopThreadName("usb:1-2.3"), "dongle_event_usb_1-2.3");
  EXPECT_EQ(dongleLoopThreadName("usb:1-4!"), "dongle_event_usb_1-4!");
  EXPECT_EQ(dongleLoopThreadName("usb:10d7:b012@1:2.3"), "dongle_event_usb_10d7_b012_1_2.3");
  EXPECT_EQ(specListText({}), "[]");
  EXPECT_EQ(specListText(Strings{"usb:1-1", "usb:1-2!"}), "['usb:1-1', 'usb:1-2!']");
}

TEST(DongleNames, LogMacOfAddress) {
  // Surrounding spaces and a "/..." suffix are dropped, and the hex digits are uppercased. Digits
  // without colons, empty text, or a suffix alone give no MAC.
  EXPECT_EQ(logMacOfAddress("c0:ee:00:00:05:01/P"), "C0:EE:00:00:05:01");
  EXPECT_EQ(logMacOfAddress("  c0:ee:00:00:05:01 "), "C0:EE:00:00:05:01");
  EXPECT_EQ(logMacOfAddress("C0EE00000501"), std::nullopt);
  EXPECT_EQ(logMacOfAddress(""), std::nullopt);
  EXPECT_EQ(logMacOfAddress("/P"), std::nullopt);
}

TEST(DongleNames, ConnectionParameterRanges) {
  struct Case {
    int64_t latency, timeout;
    bool acceptable;
  };
  // Timeouts are in 10 ms units and must lie in 10..3200, and latency must lie in 0..499. The
  // timeout must also exceed (latency + 1) × 15 ms. For example, latency 198 with timeout 300
  // gives 3000 ms > 199 × 15 = 2985 ms, so it is accepted. Latency 500 fails on its range alone,
  // since 501 × 15 ms is still well under 32 s.
  const Case cases[] = {
      {0, 300, true},     // what the sensors ask: latency 0, 3 s
      {0, 10, true},      // 100 ms > 15 ms
      {0, 9, false},      // below the standard's range
      {0, 3200, true},    // 32 s, the top of the range
      {0, 3201, false},
      {499, 3200, true},  // 32 s > 500 * 15 ms
      {500, 3200, false},
      {-1, 300, false},
      {99, 300, true},    // 3 s > 1.5 s
      {199, 300, false},  // 3 s is not more than 200 * 15 ms
      {198, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.latency) + "/" + std::to_string(c.timeout));
    EXPECT_EQ(connectionParametersAcceptable(c.latency, c.timeout), c.acceptable);
  }
}

// Text is scan-related when it names advertising reports, the scanner backend or service
// discovery; a link-up line is not. Shell quoting leaves plain path characters bare and
// single-quotes anything else, including empty text. An inner single quote becomes close-quote, a
// double-quoted quote, then reopen.
TEST(DongleNames, ScanRelatedAndShellQuoting) {
  EXPECT_TRUE(scanRelatedText("bumble.device advertising report"));
  EXPECT_TRUE(scanRelatedText("bleak.backends.scanner anything"));
  EXPECT_TRUE(scanRelatedText("x service discovery done"));
  EXPECT_FALSE(scanRelatedText("bumble.host hci link up"));

  EXPECT_EQ(shellQuoted(""), "''");
  EXPECT_EQ(shellQuoted("/opt/kit/tools/setup_dongle_udev.sh"), "/opt/kit/tools/setup_dongle_udev.sh");
  EXPECT_EQ(shellQuoted("a b"), "'a b'");
  EXPECT_EQ(shellQuoted("it's"), "'it'\"'\"'s'");
}

// --- pool ------------------------------------------------------------------------------------

TEST(DonglePool, LendsThePreferredSpecElseTheFirstFree) {
  // A preferred spec is lent only while it is known and free. Otherwise the first free spec in
  // pool order is lent, and once all are out every request gets nothing.
  DonglePool pool({"a", "b", "c"});
  EXPECT_EQ(pool.allocate("c")->spec, "c");
  EXPECT_EQ(pool.allocate("c")->spec, "a");   // c is lent
  EXPECT_EQ(pool.allocate("zz")->spec, "b");  // not in the pool
  EXPECT_FALSE(pool.allocate(std::nullopt).has_value());
  EXPECT_EQ(pool.freeCount(), 0u);
  EXPECT_FALSE(pool.hasFree());
  // release returns true only when it actually frees a lent spec. Here a release without a token
  // frees b, and a repeat or an unknown spec returns false.
  EXPECT_TRUE(pool.release("b", std::nullopt));
  EXPECT_FALSE(pool.release("b", std::nullopt));  // twice is harmless
  EXPECT_FALSE(pool.release("never", std::nullopt));
  EXPECT_EQ(pool.allocate(std::nullopt)->spec, "b");
}

TEST(DonglePool, EmptyPoolLendsNothing) {
  // With no specs every request fails, and reconciling against another empty list reports no
  // change and no departures.
  DonglePool pool({});
  EXPECT_FALSE(pool.allocate("a").has_value());
  EXPECT_FALSE(pool.hasFree());
  const DonglePool::Reconciled result = pool.reconcile({});
  EXPECT_FALSE(result.changed());
  EXPECT_TRUE(result.departed.empty());
}

TEST(DonglePool, ReconcileKeepsOrderAndReportsLentDongleThatLeft) {
  DonglePool pool({"A", "B", "C"});
  pool.allocate("A");
  pool.allocate("C");
  // The fresh list loses its duplicate D and keeps first-seen order. B was free, so it vanishes
  // unreported, while A was lent and is listed as departed. C stays lent and the new D is free.
  const DonglePool::Reconciled result = pool.reconcile({"C", "D", "D"});
  EXPECT_TRUE(result.changed());
  EXPECT_EQ(result.before, (Strings{"A", "B", "C"}));
  EXPECT_EQ(result.after, (Strings{"C", "D"}));
  EXPECT_EQ(result.departed, Strings{"A"});
  EXPECT_EQ(pool.lentSpecs(), Strings{"C"});
  EXPECT_EQ(pool.freeCount(), 1u);
  EXPECT_FALSE(pool.reconcile({"D", "C"}).changed());  // another order is no change
  // The order-only reconcile changed nothing, so the earlier order C, D stands.
  EXPECT_EQ(pool.specs(), (Strings{"C", "D"}));
}

TEST(DonglePool, AFormerHoldersReleaseNeverEndsALaterLoan) {
  DonglePool pool({"a"});
  const DonglePool::Loan first = *pool.allocate(std::nullopt);
  pool.reconcile({});     // pulled out while lent
  pool.reconcile({"a"});  // back in the same port
  const DonglePool::Loan second = *pool.allocate(std::nullopt);
  EXPECT_EQ(second.spec, "a");
  // The first loan's token went stale when the dongle left while lent. Its late release cannot end
  // the second holder's loan, and only the second token frees the dongle.
  EXPECT_FALSE(pool.release("a", first.token));
  EXPECT_EQ(pool.lentSpecs(), Strings{"a"});
  EXPECT_TRUE(pool.release("a", second.token));
  EXPECT_TRUE(pool.lentSpecs().empty());
}

TEST(DonglePool, EveryDongleIsLentOnceUnderContention) {
  // Eight threads each try 2000 times on four dongles. Each loan is released at once with its
  // token, and every 500 rounds a thread reconciles to the same four specs. The counter fails the
  // test if more than four loans are ever out together, and all four must be free after the joins.
  DonglePool pool({"a", "b", "c", "d"});
  std::atomic<int> lent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (std::optional<DonglePool::Loan> loan = pool.allocate(std::nullopt)) {
          if (++lent > 4) ADD_FAILURE() << "more loans than dongles";
          --lent;
          pool.release(loan->spec, loan->token);
        }
        if (i % 500 == 0) pool.reconcile({"a", "b", "c", "d"});
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pool.freeCount(), 4u);
}

// --- gate ------------------------------------------------------------------------------------

TEST(WriteGate, OpensAtTheLastArrivalForEveryWaiter) {
  // With three parties, arrive returns true for the third arrival and for every later one.
  // waitOpen returns true if the gate opens within the given seconds. The main thread spins on
  // arrivals() until both waiters have arrived, so neither waiter can be the third and see true.
  WriteGate gate(3);
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int t = 0; t < 2; ++t)
    waiters.emplace_back([&] {
      EXPECT_FALSE(gate.arrive());
      if (gate.waitOpen(5.0)) ++released;
    });
  while (gate.arrivals() < 2) std::this_thread::yield();
  EXPECT_FALSE(gate.isOpen());
  EXPECT_TRUE(gate.arrive());
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_TRUE(gate.arrive());  // a fourth passes at once
  EXPECT_EQ(gate.arrivals(), 4);
}

TEST(WriteGate, TimeOutLeavesTheGateClosedAndALaterArrivalOpensIt) {
  WriteGate gate(2);
  EXPECT_FALSE(gate.arrive());
  const auto started = std::chrono::steady_clock::now();
  // The closed-gate wait lasts about its 0.05 s, with a 5 ms margin in the check, and does not
  // open the gate. Once the gate is open, a zero time-out returns true.
  EXPECT_FALSE(gate.waitOpen(0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));
  EXPECT_FALSE(gate.isOpen());
  EXPECT_TRUE(gate.arrive());
  EXPECT_TRUE(gate.waitOpen(0));
}

TEST(WriteGate, WaitSentReturnsOnceTheExpectedSendsAreCountedElseAtItsTimeOut) {
  WriteGate gate(3);
  // waitSent(n, seconds) is true once n sends have been noted. One send satisfies a wait for one
  // at once. A wait for three times out after about 20 ms, and a NaN time-out also gives false.
  // The two threads bring the count to three, so both of their waits succeed.
  gate.noteSent();
  EXPECT_TRUE(gate.waitSent(1, 0));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.waitSent(3, 0.02));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(19));
  EXPECT_FALSE(gate.waitSent(3, std::numeric_limits<double>::quiet_NaN()));
  std::vector<std::thread> senders;
  std::atomic<int> done{0};
  for (int t = 0; t < 2; ++t)
    senders.emplace_back([&] {
      gate.noteSent();
      if (gate.waitSent(3, 10.0)) ++done;
    });
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_TRUE(gate.waitSent(3, 0));
}

TEST(WriteGate, OddPartyCountsAndTimeOuts) {
  // A party count of one or less opens on the first arrival. 2.5 behaves as 3, the first whole
  // count not below it, rather than being cut down to 2.
  EXPECT_TRUE(WriteGate(1).arrive());
  EXPECT_TRUE(WriteGate(0).arrive());
  EXPECT_TRUE(WriteGate(-2).arrive());
  WriteGate twoAndAHalf(2.5);
  EXPECT_FALSE(twoAndAHalf.arrive());
  EXPECT_FALSE(twoAndAHalf.arrive());
  EXPECT_TRUE(twoAndAHalf.arrive());
  WriteGate never(2);
  // On a gate that stays closed, a negative or NaN time-out returns false.
  EXPECT_FALSE(never.waitOpen(-1));
  EXPECT_FALSE(never.waitOpen(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
}  // namespace corvix::stickport
