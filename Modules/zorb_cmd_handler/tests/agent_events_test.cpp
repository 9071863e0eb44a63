// Agent events on the event sockets: the header and sequence numbers, the
// connection handling against a listener that goes away, and each daemon
// event's agent form, read back by a listener of the test's own.
#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "am_event.h"
#include "cmd_agent_event_records.h"
#include "cmd_agent_queue.h"
#include "cmd_event_convert.h"
#include "cmd_gate.h"
#include "cmd_handler_event.h"
#include "cmd_ids.h"
#include "cmd_intake.h"
#include "command_output.h"
#include "event_listener.h"
#include "fake_module.h"
#include "log_capture.h"
#include "release_senders.h"
#include "scratch_dir.h"
#include "wait_until.h"
#include "zorb_agent_text.h"
#include "zorb_behavior_records.h"
#include "zorb_ctx.h"
#include "zorb_event.h"
#include "zorb_event_route.h"
#include "zorb_feedback_metadata.h"
#include "zorb_module.h"
#include "zorb_receipt.h"
#include "zorb_scan_records.h"

namespace fs = std::filesystem;
using Mode = EventListener::Mode;

namespace {

std::string VmField(const WoxAmEvtHdr& h) { return std::string(h.vm_id, sizeof h.vm_id); }
std::string Padded(const std::string& id) { return id + std::string(48 - id.size(), '\0'); }

WoxAm_VmId* Vm(const char* text) {
  static thread_local WoxAm_VmId vm;
  memset(vm, 0, sizeof vm);
  strncpy(vm, text, sizeof vm - 1);
  return &vm;
}

// An event to the command handler whose payload the event owns.
_zorb_event* AgentEvent(uint32_t code, void* payload, uint64_t size, zorb_free_fn free_fn = nullptr) {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = ZORB_EVENT_CMD_HANDLER;
  e->from = ZORB_EVENT_SCANENGINE;
  e->type = code;
  e->data = payload;
  e->data_size = size;
  e->data_free = free_fn;
  return e;
}

template <typename T>
T* Calloc() {
  return static_cast<T*>(calloc(1, sizeof(T)));
}

int32_t Deliver(_zorb_event* e) {
  int32_t rc = cmd::HandleDaemonEventForAgent(e);
  zorb_event_release(e);
  return rc;
}

_zorb_event* ScanState(uint32_t code, int profile, int scan_type, int reason, int rc = 0, int alive = 0,
                       const char* vm = "vm-7") {
  auto* r = Calloc<cmd::ScanStateRecord>();
  strncpy(r->vm_id, vm, sizeof r->vm_id - 1);
  r->profile_type = profile;
  r->scan_type = scan_type;
  r->reason = reason;
  r->result_code = rc;
  r->task_alive = alive;
  for (uint32_t i = 0; i < 5; ++i) r->counter[i] = 10 + i;  // A=10 B=11 C=12 D=13 E=14
  return AgentEvent(code, r, sizeof *r);
}

zorb_scan_virus_info* Virus(const char* name) {
  auto* v = Calloc<zorb_scan_virus_info>();
  strncpy(v->name, name, sizeof v->name - 1);
  v->virus_major_type = 3;
  return v;
}

// A scan result with one detection per name, in order.
zorb_scan_result* ScanResult(const std::vector<std::string>& names, const char* vm = "vm-7") {
  zorb_scan_result* r = zorb_event_new_scan_result();
  strncpy(r->vm_uuid, vm, sizeof r->vm_uuid - 1);
  r->target_path = strdup("/data/in/eicar.com");
  zorb_scan_virus_info** tail = &r->virus_head;
  for (const std::string& name : names) {
    *tail = Virus(name.c_str());
    r->virus_tail = *tail;
    tail = &(*tail)->next;
    ++r->virus_count;
  }
  return r;
}

void FreeScanResult(void* p) { zorb_event_free_scan_result(static_cast<zorb_scan_result*>(p)); }

// Queues an event for the command handler as scan control sends its
// findings: asynchronously, droppable, on the serial pool.
void SendSerial(_zorb_event* e) {
  e->flags = ZORB_EVENT_FLAG_DROPPABLE | ZORB_EVENT_FLAG_SERIAL;
  send_zorb_event_async(e);
  zorb_event_release(e);
}

// The command handler's events reach its intake, as the module manager
// hands them to the started module; started false plays a module that no
// longer takes events.
class RoutedIntake {
 public:
  explicit RoutedIntake(bool started = true) {
    zorb_event_route_test_register(ZORB_EVENT_CMD_HANDLER, Receive, nullptr, started ? 1 : 0);
  }
  ~RoutedIntake() { zorb_event_route_test_register(ZORB_EVENT_CMD_HANDLER, nullptr, nullptr, 0); }
  RoutedIntake(const RoutedIntake&) = delete;
  RoutedIntake& operator=(const RoutedIntake&) = delete;

 private:
  static int Receive(void*, _zorb_event* e, void**, unsigned long*) { return cmd::ReceiveEvent(e); }
};

// One detection "q-<n>" each, on the serial pool.
void QueueDetections(int detections) {
  for (int i = 0; i < detections; ++i) {
    zorb_scan_result* r = ScanResult({"q-" + std::to_string(i)});
    SendSerial(AgentEvent(ZORB_EVENT_CMD_HANDLER_SCAN_RESULT, r, sizeof *r, FreeScanResult));
  }
}

// On the serial pool, a notice far larger than a socket buffer: an agent
// that holds its connection unread cannot take it whole.
void QueueALargeNotice() {
  constexpr size_t kNotice = 1u << 20;
  SendSerial(AgentEvent(ZORB_EVENT_CMD_HANDLER_RTIM_REPORT, calloc(1, kNotice), kNotice));
}

// Holds the serial pool inside another module's delivery (not in a send)
// until released: the events queued behind wait there, and the send mutex
// is free. The pool has left the module once a later event is through.
class SerialPoolHold {
 public:
  SerialPoolHold() {
    std::shared_future<void> released = release_.get_future().share();
    module_.OnReceive([this, released](_zorb_event*) {
      entered_.set_value();
      released.wait();
    });
    _zorb_event* e = zorb_event_alloc(0);
    e->to = e->from = ZORB_EVENT_IPC_TEST;
    e->type = ZORB_EVENT_IPC_TEST + 1;
    SendSerial(e);
    entered_.get_future().wait();
  }
  ~SerialPoolHold() {
    Release();
    cmd::DrainSerialQueue(120000);  // the pool has left the module's code
  }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  FakeModule module_{ZORB_EVENT_IPC_TEST};
  std::promise<void> entered_;
  std::promise<void> release_;
  bool released_ = false;
};

// The scan's end line from a scanning module's thread, synchronously.
std::future<int32_t> SendScanEnd() {
  return std::async(std::launch::async, [] { return Deliver(ScanState(ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 1, 0)); });
}
constexpr const char* kScanEndLine = "9002|0|10|12|11|13|14";

// The scan's start line, as the full-scan module sends it.
std::future<int32_t> SendScanStart() {
  return std::async(std::launch::async, [] { return Deliver(ScanState(ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, 0, 1, 0)); });
}
constexpr const char* kScanStartLine = "9001|0|0";

// What the agent heard, one word per event: "q-<n>" for a detection,
// "start" and "end" for the scan's start and end lines, "?" for anything
// else.
std::string Heard(const std::vector<HeardEvent>& events) {
  std::string heard;
  for (const HeardEvent& e : events) {
    std::string word = "?";
    const size_t name = e.body.find("malwareName=\"q-");
    if (e.header.code == 2 && name != std::string::npos) word = e.body.substr(name + 13, e.body.find('"', name + 13) - name - 13);
    if (e.header.code == 1 && e.body == kScanEndLine) word = "end";
    if (e.header.code == 1 && e.body == kScanStartLine) word = "start";
    heard += (heard.empty() ? "" : " ") + word;
  }
  return heard;
}
// Detections 0 to n - 1, then the end line.
std::string DetectionsThenEnd(int n) {
  std::string heard;
  for (int i = 0; i < n; ++i) heard += "q-" + std::to_string(i) + " ";
  return heard + "end";
}

class AgentEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { cmd::ResetEventSockets(); }
  void TearDown() override {
    cmd::ClearStopFlag();
    cmd::ResetEventSockets();
    cmd::SetEventSendTimeout(30);
  }

  // xmllint accepts the text as a document.
  bool WellFormedXml(const std::string& text) {
    const fs::path file = scratch_.path() / "body.xml";
    std::ofstream(file, std::ios::binary) << text;
    return RunCommand("xmllint --noout " + ShellQuote(file.string()) + " 2>&1").status == 0;
  }

  ScratchDir scratch_{"cmd_agent_events_"};
  ScopedCwd cwd_{scratch_.dir("work")};
  const fs::path dir_ = scratch_.path();
};

TEST_F(AgentEventsTest, SequenceRunsAcrossBothSocketsWithGlobalFlagAndPaddedMachineId) {
  EventListener am(dir_, "am");
  EventListener ac(dir_, "ac");
  EXPECT_GT(woxam_agentSysEvent("hello"), 0);
  EXPECT_GT(woxam_acEvent(*Vm("0"), "ac!", 3), 0);
  EXPECT_GT(woxam_im_scan_complete(*Vm("vm-1")), 0);
  EXPECT_GT(woxam_ac_inv_report(nullptr, 9, nullptr, 0), 0);
  EXPECT_GT(woxam_ac_scan_complete(*Vm("vm-2")), 0);
  ASSERT_TRUE(am.WaitEvents(3));
  ASSERT_TRUE(ac.WaitEvents(2));
  auto a = am.Events();
  auto c = ac.Events();
  struct Expect {
    const HeardEvent& e;
    uint32_t seq, code, flags;
    std::string vm, body;
  } expected[] = {
      {a[0], 0, 1, 0x80000000u, Padded(""), "hello"},
      {c[0], 1, 7, 0, Padded("0"), "ac!"},
      {a[1], 2, 4, 0, Padded("vm-1"), ""},
      {a[2], 3, 9, 0x80000000u, Padded(""), ""},
      {c[1], 4, 8, 0, Padded("vm-2"), ""},
  };
  for (const Expect& x : expected) {
    SCOPED_TRACE(x.seq);
    EXPECT_EQ(x.e.header.version, 1u);
    EXPECT_EQ(x.e.header.seq, x.seq);
    EXPECT_EQ(x.e.header.code, x.code);
    EXPECT_EQ(x.e.header.flags, x.flags);
    EXPECT_EQ(VmField(x.e.header), x.vm);
    EXPECT_EQ(x.e.header.data_len, x.body.size());  // no terminating NUL
    EXPECT_EQ(x.e.body, x.body);
  }
}

TEST_F(AgentEventsTest, WithoutListenerTheEventIsDroppedAtOnceAndLogged) {
  LogCapture log;
  WoxaPluginAm::CSqlAmEvent record;
  EXPECT_EQ(woxam_amEvent(*Vm("vm-x"), record), -1);
  EXPECT_TRUE(log.Contains("[AMEVENTIPC] Could not send event - event_code: 2, seq: 0, uuid: vm-x"))
      << log.Lines().size();
  EXPECT_TRUE(log.Contains("[AMEVENTIPC] amsocket connect failed errno=2"));
  // Nothing was numbered: the first event that goes out carries 0.
  EventListener am(dir_, "am");
  EXPECT_GT(woxam_agentSysEvent("x"), 0);
  ASSERT_TRUE(am.WaitEvents(1));
  EXPECT_EQ(am.Events()[0].header.seq, 0u);
}

TEST_F(AgentEventsTest, AfterTheAgentHungUpTheEventArrivesOnANewConnectionWithTheNextNumber) {
  EventListener am(dir_, "am", Mode::kHangUpAfter, 1);
  EXPECT_GT(woxam_agentSysEvent("first"), 0);
  ASSERT_TRUE(WaitUntil([&] { return am.HangUps() >= 1; }));
  EXPECT_EQ(am.HangUps(), 1);
  LogCapture log;
  EXPECT_GT(woxam_agentSysEvent("second"), 0);
  ASSERT_TRUE(am.WaitEvents(2));
  auto events = am.Events();
  EXPECT_EQ(events[0].body, "first");
  EXPECT_EQ(events[0].connection, 0);
  EXPECT_EQ(events[1].body, "second");
  EXPECT_EQ(events[1].connection, 1);
  EXPECT_EQ(events[1].header.seq, 2u);  // 1 went to the failed attempt
  EXPECT_TRUE(log.Contains("[AMEVENTIPC] evt_sync() write evt_hdr failed: seq=2"));
}

TEST_F(AgentEventsTest, AListenerThatClosesInsideAnEventGetsTheWholeEventAgain) {
  EventListener am(dir_, "am", Mode::kHangUpInside, 1000);
  // Far larger than the socket buffer, so the write is under way at the close.
  std::string body(8u << 20, 'r');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  EXPECT_GT(woxam_rtimEvent(*Vm("0"), body.data(), static_cast<int32_t>(body.size())), 0);
  ASSERT_TRUE(am.WaitEvents(1));
  auto events = am.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].connection, 1);
  EXPECT_EQ(events[0].header.seq, 1u);
  EXPECT_EQ(events[0].header.code, 15u);
  EXPECT_TRUE(events[0].body == body);
}

// An agent that accepts and never reads, or reads a byte at a time, holds a
// sender for at most the event's one deadline, however the writes progress;
// the event is then dropped, counted and logged.
TEST_F(AgentEventsTest, AStalledOrDrippingListenerCostsOneDeadlinePerEvent) {
  cmd::SetEventSendTimeout(1);
  for (Mode mode : {Mode::kNeverRead, Mode::kDrip}) {
    cmd::ResetEventSockets();
    EventListener am(dir_, "am", mode);
    LogCapture log;
    const uint64_t before = cmd::EventsNotSent();
    std::string body(8u << 20, 'n');
    EXPECT_LE(woxam_rtimEvent(*Vm("0"), body.data(), static_cast<int32_t>(body.size())), 0);
    EXPECT_EQ(cmd::EventsNotSent(), before + 1);
    EXPECT_TRUE(log.Contains("[AMEVENTIPC] Could not send event - event_code: 15"));
    EXPECT_TRUE(log.Contains("events not sent since start"));
  }
}

// Once the daemon stops nobody waits on the agent: a sender blocked on an
// agent that does not read, and one waiting behind it, both give up.
TEST_F(AgentEventsTest, StopReleasesSendersBlockedOnAStalledAgent) {
  cmd::SetEventSendTimeout(3600);  // far beyond the test's waits
  EventListener am(dir_, "am", Mode::kNeverRead);
  std::string body(8u << 20, 's');
  auto send = [&] { return woxam_rtimEvent(*Vm("0"), body.data(), static_cast<int32_t>(body.size())); };
  std::future<int32_t> first = std::async(std::launch::async, send);
  ASSERT_TRUE(WaitUntil([&] { return am.Connections() >= 1; }));
  std::future<int32_t> second = std::async(std::launch::async, send);
  cmd::SetStopFlag();
  const bool ended = first.wait_for(std::chrono::seconds(120)) == std::future_status::ready &&
                     second.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  cmd::ClearStopFlag();
  ASSERT_TRUE(ended) << "a sender still waits on the agent";
  EXPECT_LE(first.get(), 0);
  EXPECT_LE(second.get(), 0);
}

// A scan's state lines go through the agent's queue (the serial pool, then
// the module's intake).
TEST_F(AgentEventsTest, ScanStateEventsBecomeTheirTextLines) {
  EventListener am(dir_, "am");
  RoutedIntake intake;
  struct Case {
    uint32_t code;
    int profile, scan_type, reason, rc, alive;
    const char* line;
  } cases[] = {
      {ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, 0, 0, 0, 0, 0, "9001|0|0"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, 2, 0, 0, 0, 0, "9001|1|0"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, 5, 3, 0, 0, 0, "9201|1|0"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, 2, 3, 0, 0, 0, "9201|0|0"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_PAUSED, 3, 1, 0, 0, 0, "9004|2|vm scan paused"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_RESUMED, 0, 1, 0, 0, 0, "9005|0|vm scan resumed"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 1, 0, 0, 0, "9002|0|10|12|11|13|14"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 1, 1, 0, 0, "9006|0|10|12|11|13"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 0, 1, 5, 1, "9007|0|cancelling vm scan failed(rc=5,task_alive=1)"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 1, 2, 3, 0, "9008|0|10|starting vm scan failed(rc=3,task_alive=0)"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 1, 9, 4, 1, "9003|0|10|12|11|13|vm scan terminated(reason=9,rc=4,task_alive=1)"},
      {ZORB_EVENT_CMD_HANDLER_SCAN_STALLED, 0, 1, 0, 0, 0, "9009|0|vm scan stalled"},
  };
  for (const Case& c : cases) EXPECT_GT(Deliver(ScanState(c.code, c.profile, c.scan_type, c.reason, c.rc, c.alive)), 0);
  // Directory depth: the path travels by pointer.
  _zorb_event* deep = ScanState(ZORB_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED, 0, 1, 0);
  static const char kDeep[] = "/very/deep/dir";
  static_cast<cmd::ScanStateRecord*>(deep->data)->dir_path = kDeep;
  EXPECT_GT(Deliver(deep), 0);
  // Scan type 4 is not the agent's business.
  EXPECT_EQ(Deliver(ScanState(ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, 0, 4, 0)), 0);
  const size_t n = std::size(cases) + 1;
  ASSERT_TRUE(am.WaitEvents(n));
  auto events = am.Events();
  ASSERT_EQ(events.size(), n);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(events[i].body, cases[i].line) << i;
    EXPECT_EQ(events[i].header.code, 1u);
    EXPECT_EQ(VmField(events[i].header), Padded("vm-7"));
    EXPECT_EQ(events[i].header.flags, 0u);
  }
  EXPECT_EQ(events.back().body,
            "9019|0|/very/deep/dir|A directory was not scanned because the directory depth exceeded the maximum "
            "directory depth limit.");
}

TEST_F(AgentEventsTest, StoppedIntegrityScanSendsOnlyScanComplete) {
  EventListener am(dir_, "am");
  RoutedIntake intake;
  EXPECT_EQ(Deliver(ScanState(ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 3, 0)), 0);
  EXPECT_GT(woxam_agentSysEvent("marker"), 0);
  ASSERT_TRUE(am.WaitEvents(2));
  auto events = am.Events();
  EXPECT_EQ(events[0].header.code, 4u);
  EXPECT_EQ(events[0].header.data_len, 0u);
  EXPECT_EQ(events[1].body, "marker");
}

TEST_F(AgentEventsTest, ScanStateOfApplicationControlAndIntegrityIsPassedOn) {
  EventListener am(dir_, "am");
  FakeModule ac(ZORB_EVENT_AC);
  FakeModule im(ZORB_EVENT_IM);
  im.AnswerI32(-5);
  for (int profile : {6, 7}) {
    _zorb_event* e = ScanState(ZORB_EVENT_CMD_HANDLER_SCAN_PAUSED, profile, 1, 0);
    const std::vector<uint8_t> payload(static_cast<uint8_t*>(e->data), static_cast<uint8_t*>(e->data) + e->data_size);
    EXPECT_EQ(cmd::HandleDaemonEventForAgent(e), 0);
    EXPECT_EQ(e->data, nullptr);  // the passed-on event owns it now
    EXPECT_EQ(e->data_size, 0u);
    zorb_event_release(e);
    auto seen = (profile == 6 ? ac : im).Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, ZORB_EVENT_CMD_HANDLER_SCAN_PAUSED);
    EXPECT_EQ(seen[0].from, ZORB_EVENT_CMD_HANDLER);
    EXPECT_EQ(seen[0].payload, payload);
  }
  EXPECT_GT(woxam_agentSysEvent("marker"), 0);
  ASSERT_TRUE(am.WaitEvents(1));
  EXPECT_EQ(am.Events()[0].body, "marker");
}

TEST_F(AgentEventsTest, QuarantineLimitLinesShowMegabytes) {
  EventListener am(dir_, "am");
  struct Case {
    uint32_t vm_flag;
    uint64_t a, b, c;
    const char* line;
  } cases[] = {
      {1, 2048, 500, 77, "9010|2|500|77|vm quarantine limit"},
      {0, 1023, 600, 88, "9011|0|600|88|appliance quarantine limit"},
  };
  for (const Case& c : cases) {
    auto* r = Calloc<cmd::QtnFullRecord>();
    strcpy(r->vm_id, "vm-q");
    r->vm_flag = c.vm_flag;
    r->used_kb = c.a;
    r->limit_mb = c.b;
    r->file_size = c.c;
    EXPECT_GT(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_QTN_FULL, r, sizeof *r)), 0);
  }
  ASSERT_TRUE(am.WaitEvents(2));
  for (size_t i = 0; i < 2; ++i) {
    auto e = am.Events()[i];
    EXPECT_EQ(e.body, cases[i].line);
    EXPECT_EQ(e.header.flags, 0u);
    EXPECT_EQ(VmField(e.header), Padded("vm-q"));
  }
}

TEST_F(AgentEventsTest, GlobalTextsOfCloudConnectionHealthCheckAndInventory) {
  EventListener am(dir_, "am");
  auto nubra = [](uint32_t state, const char* error) {
    auto* c = Calloc<zorb_nubra_connection>();
    c->state = state;
    c->server = strdup("s1");
    c->error = error ? strdup(error) : nullptr;
    _zorb_event* e = AgentEvent(ZORB_EVENT_CMD_HANDLER_NUBRA_CONNECTION, c, sizeof *c,
                                reinterpret_cast<zorb_free_fn>(zorb_event_free_nubra_connection));
    zorb_event_retain(e);  // the sender's reference, handed over
    return e;
  };
  EXPECT_GT(Deliver(nubra(1, nullptr)), 0);
  EXPECT_GT(Deliver(nubra(0, "timeout, 7[0x7](x)")), 0);
  auto* hc = Calloc<zorb_hc_cat_common>();
  hc->data[0] = 1;
  hc->buffer = strdup("disk");
  EXPECT_GT(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_HC_CATEGORY_COMMON, hc, sizeof *hc,
                               reinterpret_cast<zorb_free_fn>(zorb_event_free_hc_cat_common))),
            0);
  for (uint32_t code : {12u, 5u}) {
    auto* inv = Calloc<cmd::AcInvReportRecord>();
    *inv = {code, 0, 1, 2, 3};
    EXPECT_EQ(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_AC_INVENTORY_REPORT, inv, sizeof *inv)), 0);
  }
  ASSERT_TRUE(am.WaitEvents(5));
  auto events = am.Events();
  const char* bodies[] = {"9013|s1|Swiftor Server Connected", "9012|s1|Error message is timeout, 7[0x7](x) .",
                          "9303|disk", "2|1|3", ""};
  const uint32_t codes[] = {1, 1, 1, 12, 5};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].body, bodies[i]) << i;
    EXPECT_EQ(events[i].header.code, codes[i]) << i;
    EXPECT_EQ(events[i].header.flags, 0x80000000u) << i;
    EXPECT_EQ(VmField(events[i].header), Padded("")) << i;
  }
}

TEST_F(AgentEventsTest, OpaqueNoticesGoOutAsTheyCame) {
  EventListener am(dir_, "am");
  EventListener ac(dir_, "ac");
  struct Case {
    uint32_t code;
    uint32_t type;
  } cases[] = {{ZORB_EVENT_CMD_HANDLER_AC_NOTIFICATIONS, 7}, {ZORB_EVENT_CMD_HANDLER_RTIM_REPORT, 15}, {ZORB_EVENT_CMD_HANDLER_IM_BASELINE_SCAN_COMPLETED, 18},
               {ZORB_EVENT_CMD_HANDLER_IM_SCAN_FOR_CHANGES_COMPLETE, 19},
               {ZORB_EVENT_CMD_HANDLER_IM_EVENT_FQ, 20},
               {ZORB_EVENT_CMD_HANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED, 21}};
  for (const Case& c : cases) {
    std::string bytes = "blob-" + std::to_string(c.type);
    EXPECT_EQ(Deliver(AgentEvent(c.code, strdup(bytes.c_str()), bytes.size())), 0);
  }
  ASSERT_TRUE(am.WaitEvents(5));
  ASSERT_TRUE(ac.WaitEvents(1));
  EXPECT_EQ(ac.Events()[0].body, "blob-7");
  EXPECT_EQ(VmField(ac.Events()[0].header), Padded("0"));
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(am.Events()[i].header.code, cases[i + 1].type);
    EXPECT_EQ(am.Events()[i].body, "blob-" + std::to_string(cases[i + 1].type));
  }
}

TEST_F(AgentEventsTest, DetectionsBecomeOneRecordEachButPacpNames) {
  EventListener am(dir_, "am");
  zorb_scan_result* r = ScanResult({"Eicar_test_file", "PACP_Probe", "Trojan.Two"});
  EXPECT_EQ(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_SCAN_RESULT, r, sizeof *r, FreeScanResult)), 0);
  // Only PACP_ names: nothing at all.
  zorb_scan_result* none = ScanResult({"PACP_a", "PACP_b"});
  EXPECT_EQ(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_SCAN_RESULT, none, sizeof *none, FreeScanResult)), 0);
  EXPECT_GT(woxam_agentSysEvent("marker"), 0);
  ASSERT_TRUE(am.WaitEvents(3));
  auto events = am.Events();
  ASSERT_EQ(events.size(), 3u);
  const char* names[] = {"Eicar_test_file", "Trojan.Two"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].header.code, 2u);
    EXPECT_EQ(VmField(events[i].header), Padded("vm-7"));
    EXPECT_TRUE(WellFormedXml(events[i].body)) << events[i].body;
    EXPECT_EQ(events[i].body.rfind("<AntiMalwareEvent ", 0), 0u) << events[i].body;
    EXPECT_NE(events[i].body.find(std::string("malwareName=\"") + names[i] + "\""), std::string::npos);
    EXPECT_NE(events[i].body.find("infectedFilePath=\"/data/in/eicar.com\""), std::string::npos);
    EXPECT_NE(events[i].body.find("infectedFileBaseName=\"eicar.com\""), std::string::npos);
  }
  EXPECT_EQ(events[2].body, "marker");
}

TEST_F(AgentEventsTest, CleanupReportSendsTheEventThenEachItem) {
  EventListener am(dir_, "am");
  zorb_adc_report_event_s* report = zorb_event_adc_report_new();
  auto& v = const_cast<cmd::AdcReportView&>(cmd::ViewOf(*report));
  strcpy(v.vm_id, "vm-adc");
  v.texts[cmd::AdcReportView::kInfectedFilePath] = strdup("/bin/crypt");
  v.texts[cmd::AdcReportView::kItems] = strdup("/bin/crypt\t/home/a.doc\n/bin/crypt\t/home/b.doc\n/x\t/home/c.doc");
  v.action = 2;
  EXPECT_GT(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_ADC_REPORT, report, sizeof *report,
                               reinterpret_cast<zorb_free_fn>(zorb_event_adc_report_free))),
            0);
  ASSERT_TRUE(am.WaitEvents(4));
  auto events = am.Events();
  EXPECT_EQ(events[0].body.rfind("<AntiMalwareAdcEvent ", 0), 0u) << events[0].body;
  EXPECT_NE(events[0].body.find("malwareName=\"HEU_HALCY_CRYPT\""), std::string::npos);
  EXPECT_NE(events[0].body.find("target=\"Multiple\""), std::string::npos);
  EXPECT_NE(events[0].body.find("scanAction=\"3\""), std::string::npos);
  const char* targets[] = {"/home/a.doc", "/home/b.doc", "/home/c.doc"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].header.code, 23u);
    EXPECT_TRUE(WellFormedXml(events[i].body)) << events[i].body;
    if (i == 0) continue;
    EXPECT_EQ(events[i].body.rfind("<AntiMalwareAdcEventItem ", 0), 0u) << events[i].body;
    EXPECT_NE(events[i].body.find(std::string("target=\"") + targets[i - 1] + "\""), std::string::npos);
    EXPECT_NE(events[i].body.find("restoreResult=\"1\""), std::string::npos);
  }
}

TEST_F(AgentEventsTest, BehaviourReportWithoutNameOrFileTarget) {
  EventListener am(dir_, "am");
  zorb_bm_report_event_t* report = zorb_event_bm_report_new();
  auto& v = const_cast<cmd::BmReportView&>(cmd::ViewOf(*report));
  strcpy(v.vm_id, "vm-bm");
  v.texts[cmd::BmReportView::kTarget] = strdup("/proc/1234");
  v.target_type = 2;
  v.uid = 1000;
  EXPECT_EQ(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_BM_REPORT, report, sizeof *report,
                               reinterpret_cast<zorb_free_fn>(zorb_event_bm_report_free))),
            0);
  EXPECT_EQ(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_BM_REPORT, nullptr, 0)), -1);  // no payload
  ASSERT_TRUE(am.WaitEvents(1));
  const std::string body = am.Events()[0].body;
  EXPECT_EQ(am.Events()[0].header.code, 17u);
  EXPECT_EQ(VmField(am.Events()[0].header), Padded("vm-bm"));
  EXPECT_TRUE(WellFormedXml(body)) << body;
  EXPECT_NE(body.find("malwareName=\"OVK_MALWARE_BEHAVIOR\""), std::string::npos);
  EXPECT_NE(body.find("userSid=\"1000\""), std::string::npos);
  EXPECT_EQ(body.find("targetFileBaseName="), std::string::npos);
  EXPECT_EQ(body.find("targetFileSize="), std::string::npos);
}

TEST_F(AgentEventsTest, SuspiciousObjectIsJsonForTheHost) {
  EventListener am(dir_, "am");
  auto* meta = Calloc<zorb_feedback_metadata>();
  meta->infectedFilePath = strdup("/tmp/\"odd\" name");
  meta->scanType = 2;
  EXPECT_GT(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_SUSPICIOUS, meta, sizeof *meta,
                               reinterpret_cast<zorb_free_fn>(zorb_event_free_feedback_metadata))),
            0);
  ASSERT_TRUE(am.WaitEvents(1));
  auto e = am.Events()[0];
  EXPECT_EQ(e.header.code, 22u);
  EXPECT_EQ(VmField(e.header), Padded("0000-0000-0000"));
  cJSON* json = cJSON_Parse(e.body.c_str());
  ASSERT_NE(json, nullptr) << e.body;
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(json, "infectedFilePath")), "/tmp/\"odd\" name");
  cJSON_Delete(json);
}

// Detections travel on the one-thread serial pool: whichever thread reports
// one, the agent receives them in the order they were reported.
TEST_F(AgentEventsTest, DetectionsFromSeveralThreadsArriveInReportOrder) {
  ASSERT_EQ(zorb_thread_pool_mode, 1);
  EventListener am(dir_, "am");
  RoutedIntake intake;
  std::mutex report;
  int next = 0;
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard<std::mutex> lock(report);  // the order of reporting
        zorb_scan_result* r = ScanResult({"n-" + std::to_string(next++)});
        SendSerial(AgentEvent(ZORB_EVENT_CMD_HANDLER_SCAN_RESULT, r, sizeof *r, FreeScanResult));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(am.WaitEvents(kThreads * kEach));
  auto events = am.Events();
  for (int i = 0; i < kThreads * kEach; ++i) {
    EXPECT_EQ(events[i].header.seq, static_cast<uint32_t>(i));
    EXPECT_NE(events[i].body.find("malwareName=\"n-" + std::to_string(i) + "\""), std::string::npos) << i;
  }
}

// A scan's end line comes synchronously from the scanning module's thread;
// it keeps its place behind the detections queued before it, however long
// the agent takes to read them, so the end is the scan's last word.
TEST_F(AgentEventsTest, AScansEndLineFollowsTheDetectionsQueuedBeforeIt) {
  cmd::SetEventSendTimeout(3600);  // far beyond the test's waits
  EventListener am(dir_, "am");
  RoutedIntake intake;
  constexpr int kFound = 20;
  SerialPoolHold hold;
  QueueDetections(kFound);
  LogCapture log;
  std::future<int32_t> end = SendScanEnd();
  ReleaseSendersOnExit release;
  // The end line is on its way while every detection still waits.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("woxam_agentEvent (vm-7, 9002|"); }));
  hold.Release();
  ASSERT_TRUE(am.WaitEvents(kFound + 1));
  EXPECT_EQ(Heard(am.Events()), DetectionsThenEnd(kFound));
  EXPECT_GT(end.get(), 0) << "its sender waited until it was written";
}

// A scan's start line takes its place in the queue when it is sent, before
// the scan can find anything: the detections queued after it reach the
// agent after it, however long the pool was busy before.
TEST_F(AgentEventsTest, AScansStartLineComesBeforeTheDetectionsQueuedAfterIt) {
  cmd::SetEventSendTimeout(3600);
  EventListener am(dir_, "am");
  RoutedIntake intake;
  constexpr int kFound = 20;
  SerialPoolHold hold;
  const int32_t queued = zorb_event_async_queued();
  std::future<int32_t> start = SendScanStart();
  ReleaseSendersOnExit release;
  ASSERT_TRUE(WaitUntil([&] { return zorb_event_async_queued() > queued; })) << "the start line has its place";
  QueueDetections(kFound);
  hold.Release();
  ASSERT_TRUE(am.WaitEvents(kFound + 1));
  std::string expected = "start";
  for (int i = 0; i < kFound; ++i) expected += " q-" + std::to_string(i);
  EXPECT_EQ(Heard(am.Events()), expected);
  EXPECT_GT(start.get(), 0) << "its sender waited until it was written";
}

// At stop nobody waits on the agent: the end line, waiting for the events
// queued before it, stops waiting and takes its place among them, and the
// module's stop lets everything queued go through while it still takes
// events. Each event is written or counted as not sent, once; the agent gets
// what it could take in the order it was queued.
TEST_F(AgentEventsTest, AtStopEveryQueuedEventIsWrittenOrCountedOnceInOrder) {
  cmd::SetEventSendTimeout(3600);
  EventListener am(dir_, "am", Mode::kHold);
  RoutedIntake intake;
  zorb_module_operations* ops = get_zorb_operations();
  void* instance = ops->init("");
  const uint64_t before = cmd::EventsNotSent();
  constexpr int kFound = 20;
  SerialPoolHold hold;
  QueueALargeNotice();
  QueueDetections(kFound);
  std::future<int32_t> end = SendScanEnd();
  ReleaseSendersOnExit release;
  LogCapture log;
  ops->notify_stop(instance);
  const bool ended = end.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  hold.Release();
  ops->stop(instance);
  ops->destroy(instance);
  ASSERT_TRUE(ended) << "the end line still waits at stop";
  EXPECT_EQ(end.get(), 0) << "queued behind the detections";
  // The agent holding its connection could not take the notice: not sent.
  // The rest fit in what it holds.
  EXPECT_EQ(cmd::EventsNotSent(), before + 1);
  EXPECT_TRUE(log.Contains("[AMEVENTIPC] " + std::to_string(before + 1) + " events not sent since start"));
  am.ReadAll();
  ASSERT_TRUE(am.WaitEvents(kFound + 1));
  EXPECT_EQ(Heard(am.Events()), DetectionsThenEnd(kFound));
}

// An event queued for its turn that no module takes when its turn comes (the
// command handler has stopped) is counted as not sent. The count is read
// with nothing queued ahead, each time after the queue has drained: an
// event of an earlier step still in the pool (held here, as on a loaded
// machine) is counted before the test's own, not in its place.
TEST_F(AgentEventsTest, AQueuedEventThatNobodyTakesIsCounted) {
  EventListener am(dir_, "am");
  RoutedIntake stopped(false);
  cmd::SetStopFlag();  // no waiting: the line goes to the queue at once
  SerialPoolHold hold;
  ASSERT_EQ(Deliver(ScanState(ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 1, 0, 0, 0, "earlier")), 0) << "queued";
  hold.Release();
  ASSERT_TRUE(cmd::DrainSerialQueue(120000));
  const uint64_t before = cmd::EventsNotSent();
  // Queued (0), or already counted when the sender looks (-1).
  ASSERT_LE(Deliver(ScanState(ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 1, 0)), 0) << "not written";
  ASSERT_TRUE(cmd::DrainSerialQueue(120000));
  EXPECT_EQ(cmd::EventsNotSent(), before + 1);
  EXPECT_TRUE(am.Events().empty());
}

// A scan's end line with its receipt, as the full-scan module sends it (from
// its worker, synchronously): the sender's result, and the receipt once it
// settles (-99 while it has not within the wait).
struct Receipted {
  int32_t sent;
  int32_t settled;
};
std::future<int32_t> SendScanEndWithReceipt(zorb_receipt* receipt) {
  return std::async(std::launch::async, [receipt] {
    _zorb_event* e = ScanState(ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, 0, 1, 0);
    zorb_event_attach_receipt(e, receipt);
    return Deliver(e);
  });
}
int32_t SettledWithin(zorb_receipt* receipt, int wait_ms) {
  int32_t result = -99;
  return zorb_receipt_wait(receipt, wait_ms, &result) ? result : -99;
}

// The receipt of a scan's end line settles with the write of that very line:
// taken by the agent, written (> 0); no agent listening, or nobody to take
// the line when its turn comes (the command handler stopped), not sent; at
// the daemon's stop, behind a notice the agent cannot take, written on the
// new connection that notice's failure opens, though its sender heard 0.
struct ReceiptCase {
  const char* name;
  bool listening;
  Mode mode;
  bool intake_started;
  bool stopping;
  bool written;
};
void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << c.name; }

class EndLineReceiptTest : public AgentEventsTest, public ::testing::WithParamInterface<ReceiptCase> {};

TEST_P(EndLineReceiptTest, SettlesWithTheWriteOfThatLine) {
  const ReceiptCase& c = GetParam();
  std::unique_ptr<EventListener> am;
  if (c.listening) am = std::make_unique<EventListener>(dir_, "am", c.mode);
  RoutedIntake intake(c.intake_started);
  if (c.stopping) cmd::SetStopFlag();
  zorb_receipt* receipt = zorb_receipt_new(0, 0, 7);
  std::future<int32_t> end;
  {
    SerialPoolHold hold;  // the line waits for its turn behind another event
    if (c.stopping) QueueALargeNotice();
    end = SendScanEndWithReceipt(receipt);
  }
  ReleaseSendersOnExit release;
  const int32_t settled = SettledWithin(receipt, 120000);
  zorb_receipt_release(receipt);
  ASSERT_NE(settled, -99) << "never settled";
  if (c.written) EXPECT_GT(settled, 0);
  else EXPECT_LE(settled, 0);
  if (am && c.written) {
    am->ReadAll();
    EXPECT_TRUE(WaitUntil([&] {
      for (const HeardEvent& e : am->Events())
        if (e.body == kScanEndLine) return true;
      return false;
    })) << "the agent has the line";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, EndLineReceiptTest,
    ::testing::Values(ReceiptCase{"TakenByTheAgent", true, Mode::kRead, true, false, true},
                      ReceiptCase{"NoAgentListening", false, Mode::kRead, true, false, false},
                      ReceiptCase{"NobodyTakesItsTurn", true, Mode::kRead, false, false, false},
                      ReceiptCase{"AtTheStopOnANewConnection", true, Mode::kHold, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A line still in its place at its deadline (behind a backlog the agent
// reads slowly) is not settled then: its sender hears 0, and the receipt
// settles once the line is written, whenever that is.
TEST_F(AgentEventsTest, AnEndLinePastItsDeadlineSettlesWhenItIsWritten) {
  cmd::SetEventSendTimeout(1);
  EventListener am(dir_, "am");
  RoutedIntake intake;
  zorb_receipt* receipt = zorb_receipt_new(0, 0, 7);
  SerialPoolHold hold;
  QueueDetections(3);
  std::future<int32_t> end = SendScanEndWithReceipt(receipt);
  ReleaseSendersOnExit release;
  EXPECT_EQ(end.get(), 0) << "still in its place at the deadline";
  EXPECT_EQ(SettledWithin(receipt, 0), -99) << "settled before it was written";
  hold.Release();
  EXPECT_GT(SettledWithin(receipt, 120000), 0);
  ASSERT_TRUE(am.WaitEvents(4));
  EXPECT_EQ(Heard(am.Events()), DetectionsThenEnd(3));
  zorb_receipt_release(receipt);
}

// A payload shorter than the record its code stands for is not read past
// its end: the handler refuses it and sends nothing.
TEST_F(AgentEventsTest, ShortPayloadsAreRefusedAndNothingIsSent) {
  EventListener am(dir_, "am");
  for (uint32_t code : {ZORB_EVENT_CMD_HANDLER_SCAN_STARTED, ZORB_EVENT_CMD_HANDLER_QTN_FULL, ZORB_EVENT_CMD_HANDLER_AC_INVENTORY_REPORT, ZORB_EVENT_CMD_HANDLER_BM_REPORT,
                        ZORB_EVENT_CMD_HANDLER_ADC_REPORT, ZORB_EVENT_CMD_HANDLER_SUSPICIOUS, ZORB_EVENT_CMD_HANDLER_HC_CATEGORY_COMMON}) {
    EXPECT_EQ(Deliver(AgentEvent(code, calloc(1, 8), 8)), -1) << std::hex << code;
  }
  EXPECT_EQ(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_SCAN_RESULT, calloc(1, 8), 8)), 0);
  EXPECT_GT(woxam_agentSysEvent("marker"), 0);
  ASSERT_TRUE(am.WaitEvents(1));
  EXPECT_EQ(am.Events()[0].body, "marker");
  EXPECT_EQ(am.Events()[0].header.seq, 0u);
}

// The bytes an agent reads back from a path: "\\" a backslash, "\ooo" the
// byte of that octal value.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// File names built to break a record's XML (markup, backslashes and the
// escapes they spell, bytes that are not UTF-8, characters XML cannot carry)
// and an archive member so named, each sent as a scan module sends its
// finding: every detection reaches the agent as a document xmllint reads,
// whose path reads back to the exact name, and nothing is counted unsent.
TEST_F(AgentEventsTest, EveryHostileNameReachesTheAgentAndReadsBack) {
  struct Case {
    std::string target, member;
  } cases[] = {
      {"ctl\x01\x02\x1f\x7f.com", ""}, {"back\\slash.com", ""}, {"amb\\377.com", ""}, {"amb\xff.com", ""},
      {"new\nline.com", ""}, {"tab\tand\rreturn.com", ""}, {"quote\"amp&lt<gt>.com", ""},
      {"apos'semi;.com", ""}, {" spaced out .com", ""}, {"-dash.com", ""},
      {"caf\xc3\xa9 \xe2\x82\xac.com", ""}, {"\xed\xa0\x80surrogate.com", ""}, {"overlong\xc0\xaf.com", ""},
      {"pct%41%00.com", ""}, {"del\x7f.com", ""}, {"nul\\000esc.com", ""},
      {"esc\x1b[31mred.com", ""}, {"vt\x0b.com", ""}, {"ff\x0c.com", ""}, {"fffe\xef\xbf\xbe.com", ""},
      {"ffff\xef\xbf\xbf.com", ""}, {"\x1b\x0b\x0c.com", ""}, {"mix\\\x1b\xef\xbf\xbe.com", ""},
      {"\xef\xbf\xbf\x0c\\033.com", ""},
      {"ctl.zip", "(ctl\x01name.com)"},
  };
  EventListener am(dir_, "am");
  const uint64_t not_sent = cmd::EventsNotSent();
  for (const Case& c : cases) {
    zorb_scan_result* r = ScanResult({"v"});
    free(r->target_path);
    r->target_path = strdup(("/data/in/" + c.target).c_str());
    if (!c.member.empty()) r->virus_head->compressed_path = strdup(c.member.c_str());
    zorb_scan_result_paths_for_agent(r);
    EXPECT_EQ(Deliver(AgentEvent(ZORB_EVENT_CMD_HANDLER_SCAN_RESULT, r, sizeof *r, FreeScanResult)), 0);
  }
  // The link keeps the order: once the marker is in, every detection sent is.
  EXPECT_GT(woxam_agentSysEvent("names done"), 0);
  ASSERT_TRUE(WaitUntil([&] { return !am.Events().empty() && am.Events().back().body == "names done"; }));
  const auto events = am.Events();
  ASSERT_EQ(events.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    const fs::path file = scratch_.path() / "body.xml";
    std::ofstream(file, std::ios::binary) << events[i].body;
    const CommandOutput path =
        RunCommand("xmllint --xpath 'string(/*/@infectedFilePath)' " + ShellQuote(file.string()) + " 2>&1");
    ASSERT_EQ(path.status, 0) << events[i].body;
    ASSERT_FALSE(path.out.empty());
    EXPECT_EQ(Unescaped(path.out.substr(0, path.out.size() - 1)), "/data/in/" + cases[i].target + cases[i].member)
        << events[i].body;
  }
  EXPECT_EQ(cmd::EventsNotSent(), not_sent);
}

// A record that still cannot be printed leaves no document: it is not sent
// as an empty body, and it is counted with every other event not sent.
TEST_F(AgentEventsTest, ARecordThatCannotBePrintedIsCountedNotSent) {
  struct Unprintable : WoxaPluginAm::CSqlAmEvent {
    bool ToXML(std::ostream&, int, bool) const override { return false; }
  };
  EventListener am(dir_, "am");
  LogCapture log;
  const uint64_t not_sent = cmd::EventsNotSent();
  Unprintable record;
  EXPECT_EQ(woxam_amEvent(*Vm("vm-7"), record), -1);
  EXPECT_EQ(cmd::EventsNotSent(), not_sent + 1);
  EXPECT_TRUE(log.Contains("the record cannot be printed as XML"));
  EXPECT_GT(woxam_agentSysEvent("marker"), 0);
  ASSERT_TRUE(am.WaitEvents(1));
  EXPECT_EQ(am.Events()[0].body, "marker");
}

TEST(EventConversion, ActionAndClassTables) {
  struct {
    int32_t action, kind, agent;
  } actions[] = {{0, 1, 5}, {0, 0, 1}, {0, 2, 1}, {2, 0, 3}, {3, 0, 4}, {4, 1, 2}, {5, 0, 6}, {25, 0, 1}, {1, 0, 0},
                 {99, 1, 0}};
  for (const auto& a : actions) EXPECT_EQ(cmd::map_scan_type(a.action, a.kind), a.agent) << a.action << "/" << a.kind;
  struct {
    int32_t profile, scan_type, cls;
  } classes[] = {{5, 3, 1}, {2, 3, 0}, {2, 0, 1}, {3, 1, 2}, {5, 0, 0}, {0, 0, 0}};
  for (const auto& c : classes) EXPECT_EQ(cmd::ScanClass(c.profile, c.scan_type), c.cls);
  EXPECT_EQ(cmd::format_int_string(-42), "-42");
}

// A detection's path is the file's own bytes: whether the daemon runs without
// a locale (C) or the name is in another encoding than the locale's, the
// agent gets the path, not an empty one (bytes that are not UTF-8 as U+FFFD).
TEST(EventConversion, InfectedPathsOutsideTheLocalesEncodingAreKept) {
  struct {
    const char* locale;
    const char* target;
    const char* path;
  } cases[] = {
      {"C", "/data/in/plain.doc", "/data/in/plain.doc"},
      {"C", "/data/in/r\xc3\xa9sum\xc3\xa9.doc", "/data/in/r\xc3\xa9sum\xc3\xa9.doc"},
      {"C.UTF-8", "/data/in/r\xc3\xa9sum\xc3\xa9.doc", "/data/in/r\xc3\xa9sum\xc3\xa9.doc"},
      {"C.UTF-8", "/data/in/r\xe9sum\xe9.doc", "/data/in/r\xef\xbf\xbdsum\xef\xbf\xbd.doc"},
  };
  const std::string saved = setlocale(LC_CTYPE, nullptr);
  for (const auto& c : cases) {
    ASSERT_NE(setlocale(LC_CTYPE, c.locale), nullptr) << c.locale;
    zorb_scan_result* r = ScanResult({"v"});
    free(r->target_path);
    r->target_path = strdup(c.target);
    WoxaPluginAm::CSqlAmEvent record;
    WoxAm_VmId vm;
    cmd::convert_am_event(r, r->virus_head, vm, record);
    EXPECT_EQ(record.infectedFilePath.utf8_string(), c.path) << c.locale << " " << c.target;
    zorb_event_free_scan_result(r);
  }
  setlocale(LC_CTYPE, saved.c_str());
}

TEST(EventConversion, DetectionAggressivenessAndSkippedPathPrefix) {
  struct {
    int32_t aggressiveness, engine_level;
    const char* text;
  } cases[] = {{-100, 3, ""}, {0, 3, "3"}, {7, 3, "7"}, {123456, 3, "1234"}};
  for (const auto& c : cases) {
    zorb_scan_result* r = ScanResult({"v"});
    memcpy(reinterpret_cast<uint8_t*>(r) + ZORB_SR_OFF_DETECTION_AGGRESSIVENESS, &c.aggressiveness, 4);
    memcpy(reinterpret_cast<uint8_t*>(r) + ZORB_SR_OFF_ENGINE_AGGRESSIVE_LEVEL, &c.engine_level, 4);
    r->path_marker = 1;
    r->skip_offset = 9;  // "/data/in/" is the share's mount point
    WoxaPluginAm::CSqlAmEvent record;
    WoxAm_VmId vm;
    cmd::convert_am_event(r, r->virus_head, vm, record);
    EXPECT_EQ(record.detectionAggressivenessLevel.utf8_string(), c.text);
    EXPECT_EQ(record.brenxDetectionLevel, c.engine_level);
    EXPECT_EQ(record.infectedFilePath.utf8_string(), "eicar.com");
    EXPECT_STREQ(vm, "vm-7");
    // A skip offset past the path's end stops at its end.
    r->skip_offset = 1000;
    cmd::convert_am_event(r, r->virus_head, vm, record);
    EXPECT_EQ(record.infectedFilePath.utf8_string(), "");
    zorb_event_free_scan_result(r);
  }
  WoxaPluginAm::CSqlAmEvent untouched;
  WoxAm_VmId vm = "keep";
  EXPECT_EQ(cmd::convert_am_event(nullptr, nullptr, vm, untouched), 0);
  EXPECT_TRUE(untouched.IsAttributeNull(&untouched.amConfigId));
}

}  // namespace
