// Which file a metadata inventory query is about: the digests and types the
// inventory keeps are answered again only for the same state of the same
// file (device, inode, size, modification and change times), and only for
// a state settled by its file system's clock (zorb_file_settle.h): a
// rewrite within one step of that clock keeps all of them.
#pragma once

#include "meta_inv_util.h"
#include "zorb_scan_records.h"
#include "zorb_vsio.h"

// Fills the key fields of option (mtime, deviceID, fileID, and size) for
// the file scanned through plugin (option->path names it) and returns its
// change time: from its descriptor's status when the plug-in tells it (the
// bytes the answer is computed from are that descriptor's), with an mtime
// of 0, which the inventory never answers from nor keeps in its caches,
// unless that state is settled (with the settle epoch it was judged under,
// so the inventory keeps nothing a clock set back since had settled); else
// with the identity unknown, the caller's size left and an mtime of 0.
uint64_t SctrlMetaKeyOfScannedFile(zorb_ioplugin* plugin, const zorb_scan_result* r, MetaUtilQueryOption_t* option);
