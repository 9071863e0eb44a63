// zorb_scan_result: detection list, release and deep duplicate.
#include <stdlib.h>
#include <string.h>

#include "record_util.h"
#include "zorb_log.h"
#include "zorb_scan_records.h"

using zorb_records::DupBlock;
using zorb_records::DupText;
using zorb_records::FreeOwningList;

namespace {

using Text = char* zorb_scan_result::*;
using Digest = uint8_t* zorb_scan_result::*;

// Member pointers to the result's owned strings. The release and the duplicate both walk this one
// table, so a text listed here is freed and copied in the same way.
constexpr Text kTexts[] = {
    &zorb_scan_result::target_path,     &zorb_scan_result::text,
    &zorb_scan_result::qtn_file_id,     &zorb_scan_result::qtn_file_path,
    &zorb_scan_result::qtn_file_sha256, &zorb_scan_result::mime_type,
    &zorb_scan_result::file_ext,         &zorb_scan_result::process_image_path,
    &zorb_scan_result::md5,             &zorb_scan_result::sha1,
    &zorb_scan_result::sha256,          &zorb_scan_result::path_sha1,
    &zorb_scan_result::container_id,    &zorb_scan_result::detected_sha1,
    &zorb_scan_result::process_chain,
};
// Owned digest blocks of the result. The duplicate copies each one as ZORB_SHA1_DIGEST_LEN bytes,
// and the release frees each one.
constexpr Digest kDigests[] = {
    &zorb_scan_result::process_image_digest,
    &zorb_scan_result::sha1_digest,
    &zorb_scan_result::path_sha1_digest,
};

// Frees the node's two strings and then the node itself. It does not follow next, so the caller
// must unlink the node before calling it.
void FreeVirusNode(zorb_scan_virus_info* node) {
  free(node->compressed_path);
  free(node->sha1);
  free(node);
}

// Node copies: the plain members are copied, owned parts duplicated, the link
// cleared. NULL when any allocation fails.
zorb_scan_virus_info* CopyVirus(const zorb_scan_virus_info* from) {
  auto* n = static_cast<zorb_scan_virus_info*>(malloc(sizeof(zorb_scan_virus_info)));
  if (!n) return nullptr;
  // Copies every plain member in one step, including the source's pointers. The lines below
  // replace the owned pointers before the node is returned.
  memcpy(n, from, sizeof *n);
  n->next = nullptr;
  n->compressed_path = DupText(from->compressed_path);
  n->sha1 = DupText(from->sha1);
  // A NULL from DupText is a failure only when the source field was non-NULL. A NULL field in the
  // source stays NULL in the copy and is not an error.
  if ((from->compressed_path && !n->compressed_path) || (from->sha1 && !n->sha1)) {
    FreeVirusNode(n);
    return nullptr;
  }
  return n;
}

// Same pattern as CopyVirus for an item node: the plain members are copied, the link is cleared,
// and text1, text2 and text3 are replaced by their own duplicates.
zorb_scan_result_item* CopyItem(const zorb_scan_result_item* from) {
  auto* n = static_cast<zorb_scan_result_item*>(malloc(sizeof(zorb_scan_result_item)));
  if (!n) return nullptr;
  memcpy(n, from, sizeof *n);
  n->next = nullptr;
  n->text1 = DupText(from->text1);
  n->text2 = DupText(from->text2);
  n->text3 = DupText(from->text3);
  return n;
}

// Copies a note node in the same way: the plain members, a cleared link and a duplicated text.
zorb_scan_result_note* CopyNote(const zorb_scan_result_note* from) {
  auto* n = static_cast<zorb_scan_result_note*>(malloc(sizeof(zorb_scan_result_note)));
  if (!n) return nullptr;
  memcpy(n, from, sizeof *n);
  n->next = nullptr;
  n->text = DupText(from->text);
  return n;
}

// Rebuilds a list node by node; a node that cannot be copied ends the copy.
// Returns the head, the tail through *tail and the node count.
template <typename Node, typename CopyFn>
Node* CopyList(const Node* from, CopyFn copy, Node** tail, int32_t* count) {
  // Example: a source list A->B->C gives the copies A'->B'->C', with *count 3 and *tail C'. An
  // empty source gives NULL, count 0 and tail NULL.
  Node* head = nullptr;
  Node* last = nullptr;
  *count = 0;
  for (; from; from = from->next) {
    Node* n = copy(from);
    if (!n) {
      ZORB_LOG(3, "Failed to allocate memory");
      // Stopping here still leaves a well-formed list. It holds the first *count copies, and its
      // last node ends with NULL because each copy clears its link.
      break;
    }
    (last ? last->next : head) = n;
    last = n;
    ++*count;
  }
  // The tail is optional; callers that keep no tail pointer pass NULL.
  if (tail) *tail = last;
  return head;
}

}  // namespace

extern "C" {

// calloc zeroes the record, so every pointer starts NULL and every count starts 0. The release and
// the duplicate can then run on a fresh record.
zorb_scan_result* zorb_event_new_scan_result(void) {
  return static_cast<zorb_scan_result*>(calloc(1, sizeof(zorb_scan_result)));
}

// Pops the head of the virus list and returns the same record, so calls can be chained. NULL, or
// an empty list, is returned unchanged.
zorb_scan_result* zorb_event_free_top_virus_info(zorb_scan_result* result) {
  if (!result || !result->virus_head) return result;
  zorb_scan_virus_info* top = result->virus_head;
  result->virus_head = top->next;
  // When the last node leaves the list, the tail is reset so that it never points at freed memory.
  if (!result->virus_head) result->virus_tail = nullptr;
  result->virus_count--;
  FreeVirusNode(top);
  return result;
}

// Pops the head again and again until the list is empty. virus_count goes down once for each node
// removed.
zorb_scan_result* zorb_event_free_virus_info(zorb_scan_result* result) {
  while (result && result->virus_head) zorb_event_free_top_virus_info(result);
  return result;
}

// Releases, in order: the three lists, the table texts, the digests, each group's texts and
// digest, the blob, and finally the record itself.
void zorb_event_free_scan_result(zorb_scan_result* result) {
  if (!result) return;
  zorb_event_free_virus_info(result);
  FreeOwningList(result->item_head, &zorb_scan_result_item::text1, &zorb_scan_result_item::text2,
                 &zorb_scan_result_item::text3);
  FreeOwningList(result->note_head, &zorb_scan_result_note::text);
  for (Text t : kTexts) free(result->*t);
  for (Digest d : kDigests) free(result->*d);
  for (auto& g : result->groups) {
    for (char* s : g.text) free(s);
    free(g.digest);
  }
  // The blob goes through its own release function when one is set, and through plain free
  // otherwise.
  if (result->blob) {
    if (result->blob_release)
      result->blob_release(result->blob);
    else
      free(result->blob);
  }
  free(result);
}

// void* wrapper, so the release can be passed where a generic destructor is expected.
void zorb_scan_result_destructor(void* result) {
  zorb_event_free_scan_result(static_cast<zorb_scan_result*>(result));
}

zorb_scan_result* zorb_event_duplicate_scan_result(zorb_scan_result* result) {
  if (!result) return nullptr;
  auto* copy = static_cast<zorb_scan_result*>(malloc(sizeof(zorb_scan_result)));
  if (!copy) {
    ZORB_LOG(3, "[AM_Event] Scan result failed to allocate.");
    return nullptr;
  }
  // Copies all scalars together with the source's pointers. Every owned pointer handled below is
  // then replaced by a fresh duplicate.
  memcpy(copy, result, sizeof *copy);
  // The blob's release function drops a reference we do not hold: the copy
  // gets no blob rather than a second release of the source's.
  copy->blob = nullptr;
  copy->blob_release = nullptr;
  for (Text t : kTexts) copy->*t = DupText(result->*t);
  for (Digest d : kDigests) copy->*d = DupBlock(result->*d, ZORB_SHA1_DIGEST_LEN);
  // This loops over the copy's groups, whose pointers still equal the source's at this point, and
  // overwrites each one in place with its duplicate.
  for (auto& g : copy->groups) {
    for (char*& s : g.text) s = DupText(s);
    g.digest = DupBlock(g.digest, ZORB_SHA1_DIGEST_LEN);
  }
  // Only the virus list keeps a tail. Each count is the number of nodes actually copied, which can
  // be fewer than in the source if an allocation stopped the copy.
  copy->virus_head = CopyList(result->virus_head, CopyVirus, &copy->virus_tail, &copy->virus_count);
  copy->item_head = CopyList<zorb_scan_result_item>(result->item_head, CopyItem, nullptr, &copy->item_count);
  copy->note_head = CopyList<zorb_scan_result_note>(result->note_head, CopyNote, nullptr, &copy->note_count);
  return copy;
}

}  // extern "C"
