// Which file a metadata inventory query is about: the digests and types the
// inventory keeps are answered again only for the same state of the same
// file (device, inode, size, modification and change times).
#pragma once

#include "meta_inv_util.h"
#include "zorb_scan_records.h"
#include "zorb_vsio.h"

// Fills the key fields of option (mtime, deviceID, fileID, and size) for
// the file scanned through plugin and returns its change time: from its
// descriptor's status when the plug-in tells it (the bytes the answer is
// computed from are that descriptor's); else from the request's times with
// the identity unknown and the caller's size left, or, when the request does
// not carry both times, with an mtime of 0, which the inventory never
// answers from its caches.
uint64_t SctrlMetaKeyOfScannedFile(zorb_ioplugin* plugin, const zorb_scan_result* r, MetaUtilQueryOption_t* option);
