// Per-machine registry: which profile serves each hour of the week and the
// manual and scheduled scans of every protected machine.
#include <strings.h>

#include <cstring>

#include "scanctrl_internal.h"

namespace {

// Marks are compared by address, so only objects built by the constructors below pass the checks;
// each delete clears the mark before freeing.
const char kManagerTag[] = "scanctrl_am_vm_manager_t";
const char kVmTag[] = "scanctrl_am_vm_t";

// Visits each realtime slot, then the manual and the scheduled slot, by reference; empty slots are
// passed too and the callbacks skip them.
template <typename Fn>
void ForEachSlot(_scanctrl_vm* vm, Fn fn) {
  for (auto*& slot : vm->rts) fn(slot);
  fn(vm->ms);
  fn(vm->ss);
}

void clear_vm_config(_scanctrl_vm* vm) {
  ForEachSlot(vm, [](_scanctrl_am_config_info*& slot) {
    if (slot != nullptr) am_config_info_ref_dec(slot);
  });
}

// Takes one extra reference per assigned profile, so a record whose slots were copied elsewhere
// can still be deleted.
void update_vm_config(_scanctrl_vm* vm) {
  ForEachSlot(vm, [](_scanctrl_am_config_info*& slot) {
    if (slot != nullptr) am_config_info_ref_inc(slot);
  });
}

}  // namespace

const char* scanctrl_am_vm_manager_check(const _scanctrl_am_vm_manager* manager) {
  return (manager != nullptr && manager->tag == kManagerTag) ? manager->tag : nullptr;
}

const char* scanctrl_am_vm_check(const _scanctrl_vm* vm) {
  return (vm != nullptr && vm->tag == kVmTag) ? vm->tag : nullptr;
}

_scanctrl_am_vm_manager* scanctrl_am_vm_manager_new(void) {
  auto* manager = new (std::nothrow) _scanctrl_am_vm_manager{};
  if (manager == nullptr) {
    SCAN_LOG(3, "pvm_manager calloc() failed.");
    return nullptr;
  }
  manager->tag = kManagerTag;
  return manager;
}

void scanctrl_am_vm_manager_delete(_scanctrl_am_vm_manager* manager) {
  if (scanctrl_am_vm_manager_check(manager) == nullptr) {
    SCAN_LOG(3, "scanctrl_am_vm_manager_check() failed.");
    return;
  }
  for (GList* l = manager->m_vmlist; l != nullptr; l = l->next)
    scanctrl_am_vm_delete(static_cast<_scanctrl_vm*>(l->data));
  g_list_free(manager->m_vmlist);
  manager->tag = nullptr;
  delete manager;
}

_scanctrl_vm* scanctrl_am_vm_new(void) {
  auto* vm = new (std::nothrow) _scanctrl_vm{};
  if (vm != nullptr) vm->tag = kVmTag;
  return vm;
}

void scanctrl_am_vm_delete(_scanctrl_vm* vm) {
  if (scanctrl_am_vm_check(vm) == nullptr) {
    SCAN_LOG(3, "ERROR scanctrl_am_vm_delete()");
    return;
  }
  clear_vm_config(vm);
  vm->tag = nullptr;
  delete vm;
}

// Member-wise copy, slot pointers included; no profile reference count changes.
_scanctrl_vm* scanctrl_am_vm_copy(const _scanctrl_vm* vm) {
  if (vm == nullptr) return nullptr;
  auto* copy = new (std::nothrow) _scanctrl_vm{};
  if (copy != nullptr) *copy = *vm;
  return copy;
}

// Same machine when the ids match without regard to case over SCTRL_VM_ID_LEN characters; a null
// on either side never matches.
bool scanctrl_am_vm_equal(const _scanctrl_vm* a, const _scanctrl_vm* b) {
  return a != nullptr && b != nullptr && strncasecmp(a->id, b->id, SCTRL_VM_ID_LEN) == 0;
}

// On a matching id the old entry drops its references, vm gains a second set and is copied over
// the old entry, which is returned; the caller still owns vm, and deleting it leaves each profile
// referenced once by the kept entry. A new id prepends vm itself, which the list then owns.
_scanctrl_vm* scanctrl_am_vm_add(_scanctrl_am_vm_manager* manager, _scanctrl_vm* vm) {
  if (scanctrl_am_vm_manager_check(manager) == nullptr) {
    SCAN_LOG(3, "ERROR zorb_am_vm_add(): pvm_manager type error.\n");
    return nullptr;
  }
  if (vm == nullptr) return nullptr;
  for (GList* l = manager->m_vmlist; l != nullptr; l = l->next) {
    auto* old = static_cast<_scanctrl_vm*>(l->data);
    if (!scanctrl_am_vm_equal(old, vm)) continue;
    clear_vm_config(old);
    update_vm_config(vm);
    *old = *vm;
    return old;
  }
  manager->m_vmlist = g_list_prepend(manager->m_vmlist, vm);
  return vm;
}
