// The journal of scans under way: what a worker's end must not leave
// untold. One line per scan accepted and not ended; the file is replaced
// whole at each change, so a crash leaves the old set or the new one.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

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

// The end line of a scan a worker's end left: terminated, with nothing
// counted (its counts went with the worker). Queued on the serial pool: a
// start sends it without waiting on the agent, and it goes ahead of every
// line of a scan accepted after.
void tell_left_scan(const JournalEntry& entry) {
  auto* state = static_cast<zorb_scan_state*>(calloc(1, sizeof(zorb_scan_state)));
  if (state == nullptr) {
    ZORB_LOG(2, "full_scan: no memory to tell the scan of %s left by the worker's end", entry.uuid.c_str());
    return;
  }
  memcpy(state->uuid, entry.uuid.data(), entry.uuid.size());
  state->profile_type = entry.profile_type;
  state->scan_type = entry.scan_type;
  state->reason = REASON_WORKER_LOST;
  ZORB_LOG(2, "full_scan: the scan of %s (profile %u, scan type %u) was under way when the worker ended: told terminated",
           entry.uuid.c_str(), entry.profile_type, entry.scan_type);
  send_scan_state(state, ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED, true);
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

std::vector<JournalEntry> ScanJournal::TakeLeftovers() {
  std::vector<JournalEntry> left;
  std::unique_lock<std::mutex> hold(mutex_);
  TakeTurn(hold, true);
  entries_.clear();
  hold.unlock();
  // In the writer's turn: no write of ours is in flight, so temporaries
  // beside the name are a crash's.
  zorb_remove_replace_temporaries(name_);
  std::string text;
  const int rc = full_scan_read_file(AT_FDCWD, name_.c_str(), kJournalMaxBytes, &text);
  hold.lock();
  // A file there, read or refused, is replaced by the next Sync.
  if (rc != -ENOENT) version_ += 1;
  GiveTurn(hold);
  hold.unlock();
  if (rc == -ENOENT) return left;
  std::string why;
  if (rc == -EFBIG) why = "larger than " + std::to_string(kJournalMaxBytes) + " bytes";
  else if (rc == -EINVAL) why = "not a regular file";
  else if (rc != 0) why = strerror(-rc);
  else if (Parse(text, &left, &why)) return left;
  ZORB_LOG(2, "full_scan: the journal of scans under way %s is refused (%s): the scans it may name are not told",
           name_.c_str(), why.c_str());
  left.clear();
  return left;
}

uint64_t ScanJournal::Add(const zorb_full_scan_task* task) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (entries_.size() >= kJournalMaxEntries) {
    if (!full_logged_)
      ZORB_LOG(2, "full_scan: the journal of scans under way holds %zu scans, its bound: the scan of %s is not kept",
               entries_.size(), task->uuid);
    full_logged_ = true;
    return 0;
  }
  full_logged_ = false;
  try {
    JournalEntry entry;
    entry.uuid.assign(task->uuid, strnlen(task->uuid, sizeof task->uuid));
    entry.profile_type = task->profile_type;
    entry.scan_type = task->scan_type;
    const uint64_t id = next_id_++;
    entries_.emplace(id, std::move(entry));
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
  if (entries_.erase(id) != 0) version_ += 1;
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
      for (const auto& [id, entry] : entries_) now.push_back(entry);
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
                 "full_scan: the journal of scans under way %s cannot be written (%s): scanning goes on, but a "
                 "scan under way when the worker ends is not told at the next start",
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

void tell_left_scans(zorb_full_scan_ctx* ctx) {
  try {
    for (const JournalEntry& entry : ctx->journal.TakeLeftovers()) tell_left_scan(entry);
  } catch (const std::bad_alloc&) {
    ZORB_LOG(2, "full_scan: no memory to read the journal of scans under way");
  }
  ctx->journal.Sync();
}
