// The journal of scans under way: what a worker's end must not leave
// untold. One line per scan accepted and not ended; the file is replaced
// whole at each change, so a crash leaves the old set or the new one.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "full_scan_internal.h"
#include "zorb_decimal.h"
#include "zorb_file_replace.h"

namespace {

// The first line names the format: anything else is not our journal.
constexpr const char* kHeader = "wox_am scans 1\n";
constexpr char kHex[] = "0123456789abcdef";

// Machine ids are the agent's text: written as hexadecimal, so no byte of
// theirs (a blank, a line end) can cut a line.
std::string hex_of(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A machine id: up to 47 bytes, no NUL, from its lower-case hexadecimal.
// Empty too: the module takes a scan without one, and a line it writes that
// it could not read back would cost every other scan of the journal.
bool id_of_hex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > 47) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]), low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0 || (high | low) == 0) return false;
    out->push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// "<profile type> <scan type> <machine id in hex>".
bool parse_line(std::string_view line, JournalEntry* entry) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  uint64_t profile = 0, scan_type = 0;
  if (!zorb_read_decimal(line.substr(0, first), UINT32_MAX, &profile) ||
      !zorb_read_decimal(line.substr(first + 1, second - first - 1), UINT32_MAX, &scan_type))
    return false;
  if (!id_of_hex(line.substr(second + 1), &entry->uuid)) return false;
  entry->profile_type = static_cast<uint32_t>(profile);
  entry->scan_type = static_cast<uint32_t>(scan_type);
  return true;
}

// The end line of a scan whose end the agent does not have: terminated,
// with nothing counted (its counts, and maybe findings queued with it, went
// with the worker or the line). Queued on the serial pool: it is sent
// without waiting on the agent, ahead of every line of a scan accepted
// after. Its receipt says whether the agent took it.
void tell_scan(const JournalTelling& telling) {
  const JournalEntry& entry = telling.entry;
  auto* state = static_cast<zorb_scan_state*>(calloc(1, sizeof(zorb_scan_state)));
  if (state == nullptr) {
    ZORB_LOG(2, "full_scan: no memory to tell the scan of %s", entry.uuid.c_str());
    zorb_receipt_settle(telling.receipt, -1);
    return;
  }
  memcpy(state->uuid, entry.uuid.data(), entry.uuid.size());
  state->profile_type = entry.profile_type;
  state->scan_type = entry.scan_type;
  state->reason = REASON_WORKER_LOST;
  if (telling.left)
    ZORB_LOG(2, "full_scan: the scan of %s (profile %u, scan type %u) was under way when the worker ended: told terminated",
             entry.uuid.c_str(), entry.profile_type, entry.scan_type);
  else
    ZORB_LOG(2, "full_scan: the agent has not taken the end line of the scan of %s (profile %u, scan type %u): told "
             "terminated", entry.uuid.c_str(), entry.profile_type, entry.scan_type);
  send_scan_state(state, ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, true, telling.receipt);
}

void log_untold(const JournalEntry& entry) {
  ZORB_LOG(2, "full_scan: the agent did not take the end line of the scan of %s (profile %u, scan type %u): the "
           "journal keeps it, told again once the agent takes lines",
           entry.uuid.c_str(), entry.profile_type, entry.scan_type);
}

bool same_key(const JournalEntry& a, const JournalEntry& b) {
  return a.scan_type == b.scan_type && a.uuid == b.uuid;
}

uint64_t first_id() {
  // Ids of a copy loaded later in the process start past every earlier
  // copy's, so a late notice meant for an earlier copy finds no entry.
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
}

}  // namespace

std::string ScanJournal::Render(const std::vector<JournalEntry>& entries) {
  std::string text = kHeader;
  for (const JournalEntry& e : entries) {
    text += std::to_string(e.profile_type) + ' ' + std::to_string(e.scan_type) + ' ' + hex_of(e.uuid) + '\n';
  }
  return text;
}

bool ScanJournal::Parse(const std::string& text, std::vector<JournalEntry>* entries, std::string* why) {
  entries->clear();
  if (text.compare(0, strlen(kHeader), kHeader) != 0) {
    *why = "no journal header";
    return false;
  }
  size_t at = strlen(kHeader);
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      *why = "its last line is cut";
      return false;
    }
    JournalEntry entry;
    if (!parse_line(std::string_view(text).substr(at, end - at), &entry)) {
      *why = "line " + std::to_string(entries->size() + 2) + " is no scan";
      return false;
    }
    if (entries->size() == kJournalMaxEntries) {
      *why = "more than " + std::to_string(kJournalMaxEntries) + " scans";
      return false;
    }
    entries->push_back(std::move(entry));
    at = end + 1;
  }
  return true;
}

bool ScanJournal::TakeTurn(std::unique_lock<std::mutex>& hold, bool wait) {
  if (writing_ && !wait) return false;
  turn_cond_.wait(hold, [this] { return !writing_; });
  writing_ = true;
  return true;
}

void ScanJournal::GiveTurn(std::unique_lock<std::mutex>& hold) {
  if (!hold.owns_lock()) hold.lock();
  writing_ = false;
  turn_cond_.notify_all();
}

ScanJournal::ScanJournal(std::string name) : name_(std::move(name)), next_id_(first_id()) {}

ScanJournal::~ScanJournal() { ClearLocked(); }

void ScanJournal::ClearLocked() {
  for (auto& [id, kept] : entries_) zorb_receipt_release(kept.receipt);
  entries_.clear();
}

void ScanJournal::KeepLeftovers() {
  std::vector<JournalEntry> left;
  std::unique_lock<std::mutex> hold(mutex_);
  TakeTurn(hold, true);
  ClearLocked();
  hold.unlock();
  // In the writer's turn: no write of ours is in flight, so temporaries
  // beside the name are a crash's.
  zorb_remove_replace_temporaries(name_);
  std::string text;
  const int rc = full_scan_read_file(AT_FDCWD, name_.c_str(), kJournalMaxBytes, &text);
  std::string why;
  bool parsed = false;
  if (rc == -EFBIG) why = "larger than " + std::to_string(kJournalMaxBytes) + " bytes";
  else if (rc == -EINVAL) why = "not a regular file";
  else if (rc != 0 && rc != -ENOENT) why = strerror(-rc);
  else if (rc == 0) parsed = Parse(text, &left, &why);
  if (rc != -ENOENT && !parsed) {
    ZORB_LOG(2, "full_scan: the journal of scans under way %s is refused (%s): the scans it may name are not told",
             name_.c_str(), why.c_str());
    left.clear();
  }
  hold.lock();
  for (JournalEntry& entry : left) {
    // A file this module wrote names one scan per machine and scan type;
    // one that names more has the later told, as a scan asked for does.
    SupersedeLocked(entry);
    Kept kept;
    kept.entry = std::move(entry);
    kept.line = Line::kUntold;
    kept.left = true;
    entries_.emplace(next_id_++, std::move(kept));
  }
  // A file there that is refused, or that names a scan superseded, is
  // replaced by the next Sync; one read whole holds what memory now holds.
  if (rc != -ENOENT) version_ += 1;
  if (parsed && entries_.size() == left.size()) written_ = version_;
  GiveTurn(hold);
}

uint64_t ScanJournal::Add(const zorb_full_scan_task* task) {
  std::lock_guard<std::mutex> hold(mutex_);
  try {
    JournalEntry entry;
    entry.uuid.assign(task->uuid, strnlen(task->uuid, sizeof task->uuid));
    entry.profile_type = task->profile_type;
    entry.scan_type = task->scan_type;
    SupersedeLocked(entry);
    if (entries_.size() >= kJournalMaxEntries) {
      if (!full_logged_)
        ZORB_LOG(2, "full_scan: the journal of scans under way holds %zu scans, its bound: the scan of %s is not kept",
                 entries_.size(), task->uuid);
      full_logged_ = true;
      return 0;
    }
    full_logged_ = false;
    const uint64_t id = next_id_++;
    Kept kept;
    kept.entry = std::move(entry);
    entries_.emplace(id, std::move(kept));
    version_ += 1;
    return id;
  } catch (const std::bad_alloc&) {
    ZORB_LOG(2, "full_scan: no memory to keep the scan of %s in the journal", task->uuid);
    return 0;
  }
}

void ScanJournal::Remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> hold(mutex_);
  const auto at = entries_.find(id);
  if (at == entries_.end()) return;
  zorb_receipt_release(at->second.receipt);
  entries_.erase(at);
  version_ += 1;
}

void ScanJournal::SupersedeLocked(const JournalEntry& entry) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!same_key(it->second.entry, entry)) {
      ++it;
      continue;
    }
    ZORB_LOG(2, "full_scan: a later scan of %s (scan type %u) was asked for: its lines answer for the scan before "
             "it (profile %u), whose end line the agent may not have taken", entry.uuid.c_str(), entry.scan_type,
             it->second.entry.profile_type);
    zorb_receipt_release(it->second.receipt);
    it = entries_.erase(it);
    version_ += 1;
  }
}

zorb_receipt* ScanJournal::NewReceipt(uint64_t id) {
  return zorb_receipt_new(ZORB_EVENT_MANUALSCAN, ZORB_EVENT_MANUALSCAN_LINE_OUTCOME, id);
}

zorb_receipt* ScanJournal::LineOut(uint64_t id) {
  if (id == 0) return nullptr;
  std::lock_guard<std::mutex> hold(mutex_);
  const auto at = entries_.find(id);
  if (at == entries_.end()) return nullptr;
  zorb_receipt* receipt = NewReceipt(id);
  if (receipt == nullptr) return nullptr;
  zorb_receipt_release(at->second.receipt);
  at->second.receipt = receipt;
  at->second.line = Line::kOut;
  zorb_receipt_retain(receipt);
  return receipt;
}

LineOutcome ScanJournal::ApplyLocked(std::map<uint64_t, Kept>::iterator at, int32_t result) {
  zorb_receipt_release(at->second.receipt);
  at->second.receipt = nullptr;
  if (result > 0) {
    entries_.erase(at);
    version_ += 1;
    return LineOutcome::kWritten;
  }
  at->second.line = Line::kUntold;
  log_untold(at->second.entry);
  return LineOutcome::kUntold;
}

LineOutcome ScanJournal::Settled(uint64_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto at = entries_.find(id);
  if (at == entries_.end() || at->second.line != Line::kOut) return LineOutcome::kNone;
  int32_t result = 0;
  if (zorb_receipt_wait(at->second.receipt, 0, &result) == 0) return LineOutcome::kNone;
  return ApplyLocked(at, result);
}

bool ScanJournal::ApplySettled() {
  std::lock_guard<std::mutex> hold(mutex_);
  bool changed = false;
  for (auto at = entries_.begin(); at != entries_.end();) {
    const auto next = std::next(at);
    int32_t result = 0;
    if (at->second.line == Line::kOut && zorb_receipt_wait(at->second.receipt, 0, &result) != 0) {
      ApplyLocked(at, result);
      changed = true;
    }
    at = next;
  }
  return changed;
}

std::vector<JournalTelling> ScanJournal::TakeUntold() {
  std::vector<JournalTelling> out;
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& [id, kept] : entries_) {
    if (kept.line != Line::kUntold) continue;
    zorb_receipt* receipt = NewReceipt(id);
    if (receipt == nullptr) break;  // told at a later turn
    try {
      out.push_back(JournalTelling{kept.entry, receipt, kept.left});
    } catch (const std::bad_alloc&) {
      zorb_receipt_release(receipt);
      break;
    }
    zorb_receipt_retain(receipt);
    kept.receipt = receipt;
    kept.line = Line::kOut;
    kept.left = false;
  }
  return out;
}

bool ScanJournal::HasUntold() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [id, kept] : entries_)
    if (kept.line == Line::kUntold) return true;
  return false;
}

void ScanJournal::SettleLinesOut(int wait_ms) {
  std::vector<std::pair<uint64_t, zorb_receipt*>> out;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [id, kept] : entries_) {
      if (kept.line != Line::kOut) continue;
      zorb_receipt_retain(kept.receipt);
      out.emplace_back(id, kept.receipt);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (const auto& [id, receipt] : out) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    zorb_receipt_wait(receipt, static_cast<int>(std::max<int64_t>(left.count(), 0)), nullptr);
    zorb_receipt_release(receipt);
    Settled(id);
  }
}

void ScanJournal::Sync(bool wait) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (version_ == written_ || !TakeTurn(hold, wait)) return;
  // Written again while the entries changed during a write: a caller that
  // did not wait left its change to this writer.
  while (version_ != written_) {
    const uint64_t version = version_;
    std::string text;
    try {
      std::vector<JournalEntry> now;
      now.reserve(entries_.size());
      for (const auto& [id, kept] : entries_) now.push_back(kept.entry);
      text = Render(now);
    } catch (const std::bad_alloc&) {
      if (!failing_) ZORB_LOG(2, "full_scan: no memory to write the journal of scans under way %s", name_.c_str());
      failing_ = true;
      break;
    }
    hold.unlock();
    int error = 0;
    const bool done = zorb_replace_file(name_, text.data(), text.size(), 0600, ZorbReplaceMode::kExact, &error) ==
                      ZorbReplaceOutcome::kDone;
    hold.lock();
    if (!done) {
      if (!failing_)
        ZORB_LOG(2,
                 "full_scan: the journal of scans under way %s cannot be written (%s): scanning goes on, but until "
                 "it is, a start after the worker's end tells the scans it named when last written",
                 name_.c_str(), strerror(error != 0 ? error : EIO));
      failing_ = true;
      break;  // the next change tries again
    }
    written_ = version;
    if (failing_) ZORB_LOG(2, "full_scan: the journal of scans under way %s is written again", name_.c_str());
    failing_ = false;
  }
  GiveTurn(hold);
}

void journal_task_locked(zorb_full_scan_ctx* ctx, zorb_full_scan_task* task) {
  task->journal_id = ctx->journal.Add(task);
}

void tell_untold(zorb_full_scan_ctx* ctx) {
  std::vector<JournalTelling> tellings;
  try {
    tellings = ctx->journal.TakeUntold();
  } catch (const std::bad_alloc&) {
    ZORB_LOG(2, "full_scan: no memory to tell the scans whose end the agent does not have");
  }
  for (const JournalTelling& telling : tellings) {
    tell_scan(telling);
    zorb_receipt_release(telling.receipt);
  }
}

namespace {

// Tells the untold now, and again on the grace-list thread's turns from the
// shortest gap on.
void tell_untold_afresh(zorb_full_scan_ctx* ctx) {
  {
    std::lock_guard<std::mutex> hold(ctx->retry_mutex);
    ctx->retry_gap = kRetryGapFirst;
    ctx->retry_at = std::chrono::steady_clock::now() + ctx->retry_gap;
  }
  tell_untold(ctx);
}

}  // namespace

void tell_left_scans(zorb_full_scan_ctx* ctx) {
  ctx->journal.KeepLeftovers();
  ctx->journal.Sync();
  tell_untold_afresh(ctx);
}

void tell_untold_when_due(zorb_full_scan_ctx* ctx) {
  if (ctx->journal.ApplySettled()) ctx->journal.Sync(false);
  if (!ctx->journal.HasUntold()) return;
  {
    std::lock_guard<std::mutex> hold(ctx->retry_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now < ctx->retry_at) return;
    ctx->retry_at = now + ctx->retry_gap;
    ctx->retry_gap = std::min<std::chrono::seconds>(ctx->retry_gap * 2, kRetryGapMax);
  }
  tell_untold(ctx);
}

void journal_line_outcome(zorb_full_scan_ctx* ctx, uint64_t id) {
  const LineOutcome outcome = ctx->journal.Settled(id);
  if (outcome == LineOutcome::kNone) return;
  // Off every request's answer path: this is the notice's own delivery. A
  // stop writes the journal once, at its end.
  if (!ctx->halting) ctx->journal.Sync(false);
  if (outcome != LineOutcome::kWritten || ctx->halting) return;
  // The agent takes lines again: what it did not take is told now.
  tell_untold_afresh(ctx);
}
