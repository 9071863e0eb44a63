// libbrenx: the threat scan engine's C interface (the `VS` calls).
//
// Every call returns an int: 0 (or, where said, 0 or more) on success and one
// of the negative VS_RC_* codes on failure. Nothing here throws or aborts on
// bad input. Handles are numbers, not pointers: a stale or made-up handle is
// refused with VS_RC_BAD_HANDLE. All calls may be made from any thread; one
// handle may be used by several threads at once except for VSQuit.
//
// Ownership: strings passed in are copied; records passed in are read during
// the call only, except the cloud reputation handle record (kept by pointer
// until the handle is quit) and callback pointers. Resources opened here are
// closed with VSCloseResource.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zorb_vsio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t VSCTYPE;  // engine handle; 0 is "no handle"

// ---- result codes --------------------------------------------------------
enum {
  VS_RC_NO_ERROR = 0,
  VS_RC_FAILED = -1,          // generic failure (also: not cleanable)
  VS_RC_NOT_FOUND = -2,       // no such pattern / unknown data type
  VS_RC_BAD_FORMAT = -3,      // malformed pattern, list or backup
  VS_RC_BAD_ARGUMENT = -4,
  VS_RC_NO_MEMORY = -5,
  VS_RC_READ_ERROR = -6,
  VS_RC_WRITE_ERROR = -7,
  VS_RC_BAD_HANDLE = -8,
  VS_RC_OUT_OF_RANGE = -9,    // setting value outside its range
  VS_RC_UNKNOWN_KEY = -10,
  VS_RC_CHECKSUM = -11,       // pattern file checksum does not verify
  VS_RC_DIGEST = -12,         // restored bytes do not match the backup digest
  VS_RC_EXISTS = -13,         // restore target name is taken (nothing replaced)
  VS_RC_UNSAFE_PATH = -14,    // restore target behind an untrusted link, "..", or a directory others may change
  VS_RC_STOPPED = -15,        // restore: the caller's may-finish check said no; nothing was named
  // Object-level statuses handed to the process-file callback (negative):
  VS_RC_CORRUPTED = -65,      // archive structure broken
  VS_RC_CLOUD_QUERY = -66,    // cloud reputation query failed
  VS_RC_ZIP_CRC = -70,        // member data does not match its CRC
  VS_RC_RATIO_LIMIT = -73,    // member compression ratio above the limit
  VS_RC_SIZE_LIMIT = -74,     // member larger than the extract size limit
  VS_RC_COUNT_LIMIT = -82,    // more members than the extract count limit
  VS_RC_LAYER_LIMIT = -91,    // archive deeper than the decompress layer limit
  VS_RC_PASSWORD = -92,       // encrypted member
  VS_RC_STOP_SCAN = -88,      // returned by a callback: stop the scan
};

// Backup failures returned by VSEncBackupFile.
enum {
  VS_BACKUP_SOURCE_ERROR = -1,  // source cannot be opened or read
  VS_BACKUP_TARGET_ERROR = -2,  // backup file cannot be written
  VS_BACKUP_CRYPTO_ERROR = -3,  // cipher or digest failure
};

// ---- engine version ------------------------------------------------------
#define BRENX_VERSION_MAJOR 3
#define BRENX_VERSION_MINOR 5
#define BRENX_VERSION_PATCH 0
#define BRENX_VERSION_BUILD 1042

// major, minor, patch, build.
int VSGetVersion(uint32_t* major, uint32_t* minor, uint32_t* patch, uint32_t* build);

// ---- handles -------------------------------------------------------------
// reserved must be 0; caller is a short text (at most 15 characters). With a
// parent the new handle copies the parent's settings and callbacks (not its
// patterns: share them with VSReadVirusPattern(new, parent, ...)).
int VSInit(int reserved, const char* caller, VSCTYPE parent, VSCTYPE* out_handle);
// Frees the handle. Patterns it shares stay alive for the other sharers.
int VSQuit(VSCTYPE handle);

// ---- patterns ------------------------------------------------------------
// Families: "brx$vpn." (virus), "nubra$oth." (cloud agent), "ovkblack."
// (black list), "ovkwhite." (exception list: a match clears the object's
// pattern detections), "qoptn." (spyware monitoring), "ovkcpr.". A pattern
// file is named family + three digits ("brx$vpn.345"); the digits are
// (version / 100) % 1000 of the version inside. The format is in README.md.
#define VS_PATTERN_NAME_MAX 256

typedef struct VSPatternLoadInfo {
  uint32_t size;            // sizeof(VSPatternLoadInfo), set by the caller
  uint32_t families;        // families now loaded in the handle
  uint32_t signatures;      // signatures now loaded in the handle
  uint32_t version;         // version of the family just loaded
  char file[VS_PATTERN_NAME_MAX];  // file just loaded
} VSPatternLoadInfo;

int VSSetPatternPath(VSCTYPE handle, const char* dir);
// Name (not path) of the newest valid file of the family in dir (NULL: the
// handle's pattern path) into name[name_size]; VS_RC_NOT_FOUND when none.
int VSFindNewestPattern(VSCTYPE handle, const char* dir, const char* family, char* name,
                        size_t name_size);
// The newest file of the family in the pattern path; validate 0 looks at the
// names only, 1 takes the newest one that parses and whose checksum
// verifies. number receives its three-digit number. VS_RC_NOT_FOUND when none.
int VSGetLastPattern(VSCTYPE handle, const char* family, int validate, char* name,
                     size_t name_size, int* number);
// source non-zero: share source's loaded patterns (family and info ignored).
// Else load the newest valid file of family into the handle (replacing an
// older load of the same family). 0 on success.
int VSReadVirusPattern(VSCTYPE handle, VSCTYPE source, const char* family,
                       VSPatternLoadInfo* info);

#define VSPP_VERSION 0x3000001     // out: uint32_t version of family; 0/fail: not loaded
#define VSPP_QUERY_MAJOR 0x1000001  // result: number of type records; out: records
#define VS_TYPE_RECORD_SIZE 22
// A type record: u16 first action, u16 second action, char name[18].
typedef struct VSTypeRecord {
  uint16_t action1;
  uint16_t action2;
  char name[18];
} VSTypeRecord;

// VSPP_VERSION: family required, out is a uint32_t (out_size >= 4); returns 0.
// VSPP_QUERY_MAJOR: family NULL for all loaded families; returns the count and
// writes as many records as fit in out[out_size] (out may be NULL).
int VSGetPatternProperty(VSCTYPE handle, uint32_t key, const char* family, void* out,
                         uint32_t out_size);
// Type record (VSTypeRecord, 22 bytes) of the signature called name.
int VSGetVirusPropertyByName(VSCTYPE handle, const char* name, uint32_t key, void* out,
                             uint32_t out_size);

// ---- configuration keys (VSSetConfig / VSGetConfig, int values) -----------
#define VSCFG_GREY_FLAG 0x3000001             // 0: greyware types not reported
#define VSCFG_PRODUCT_ID 0x11000001
#define VSCFG_PETRAP_SENSITIVITY 0x22000001
#define VSCFG_PTN_OPTION_FLAG 0xff000002
#define VSCFG_MAILTRAP_FLAG 0xff000003
#define VSCFG_AGGRESSIVE_FLAG 0xff000007
#define VSCFG_PAGING_FLAG 0xff00000a
#define VSCFG_POLICY_CATEGORY_FLAG 0xff000028
#define VSCFG_WARDLYN_FLAG 0xff000029         // 1: match the loaded Wardlyn lists
#define VSCFG_ENABLE_MULTI_DETECTION_FLAG 0xff00002e  // 0: first detection only
#define VSCFG_ENGINE_TLM_CFG 0xff000046       // handle 0 only: telemetry on/off
#define VSCFG_BRENX_AGGRESSIVE_LEVEL 0x1010002
#define VSCFG_AFI_EVENT_ENABLE 0x100fffd      // 25: password-protection event
// VSSetConfigEx / VSGetConfigEx keys (records):
#define VSCFG_NUBRA_HANDLE 0xff000010         // VS_NUBRA_HANDLE*, kept by pointer
#define VSCFG_PLATFORM_INFO 0xff000048        // 20-byte VSPlatformInfo
#define VSCFG_RULE_EXCLUSION 0x1010008        // a rule name to suppress (text)

int VSSetConfig(VSCTYPE handle, uint32_t key, int value);
int VSGetConfig(VSCTYPE handle, uint32_t key, int* value);
// data: the record (or text for VSCFG_RULE_EXCLUSION); size 0 means "as long
// as the record/text is".
int VSSetConfigEx(VSCTYPE handle, uint32_t key, const void* data, uint32_t size);
// out[*size]: on return *size holds the bytes written. VSCFG_RULE_EXCLUSION
// gives the excluded names joined by ';'.
int VSGetConfigEx(VSCTYPE handle, uint32_t key, void* out, uint32_t* size);

typedef struct VSPlatformInfo {
  uint32_t size;  // 20
  uint32_t values[4];
} VSPlatformInfo;

// Cloud reputation handle (48 bytes). The engine calls the callbacks with the
// record's own address as handler context.
typedef int (*VSNubraQueryFn)(void* ctx, uint32_t kind, const uint8_t* data, uint32_t len,
                              uint8_t** bucket, uint32_t* bucket_size, uint32_t flags,
                              void** extra);
typedef int (*VSNubraFreeBucketFn)(void* ctx, uint8_t* bucket);
typedef int (*VSNubraLcrcEnumFn)(void* ctx, uint8_t** data, uint32_t* len);
typedef int (*VSNubraVinfEnumFn)(void* ctx, uint32_t index, uint8_t** data, uint32_t* len);
typedef struct VS_NUBRA_HANDLE {
  uint32_t size;  // 48
  uint32_t pad;
  uint64_t reserved;
  VSNubraQueryFn query;
  VSNubraFreeBucketFn free_bucket;
  VSNubraLcrcEnumFn lcrc_enum;
  VSNubraVinfEnumFn vinf_enum;
} VS_NUBRA_HANDLE;
// Query kind the engine sends: data is the 20-byte SHA-1 of the object. A
// bucket whose first byte is non-zero confirms the detection; 0 clears it.
#define VS_NUBRA_QUERY_SHA1 1

// ---- flag and limit settings (one setter and one getter each) -------------
// X(name, minimum, maximum, default). Out of range: VS_RC_OUT_OF_RANGE.
#define BRENX_INT_SETTINGS(X)                       \
  X(ActiveScanFlag, 0, 1, 1)                         \
  X(BackupEncodeFlag, 0, 1, 1)                       \
  X(CleanBackupFlag, 0, 1, 0)                        \
  X(CleanZipFlag, 0, 1, 1)                           \
  X(DecodeFlag, 0, 1, 1)                             \
  X(EncryptTempFileFlag, 0, 1, 0)                    \
  X(ExpandLiteFlag, 0, 1, 1)                         \
  X(ExtractAmgFlag, 0, 1, 0)                         \
  X(ExtractArchiveFlag, 0, 1, 1)                     \
  X(KeepDecompressFileFlag, 0, 1, 0)                 \
  X(LogFlag, 0, 1, 0)                                \
  X(ProcessAllFileFlag, 0, 1, 1)                     \
  X(ProcessAllFileInArcFlag, 0, 1, 1)                \
  X(RedAlertFlag, 0, 1, 0)                           \
  X(ScanBPFlag, 0, 1, 0)                             \
  X(ScanMemoryFlag, 0, 1, 0)                         \
  X(SmartDecompressFlag, 0, 1, 1)                    \
  X(PlumixFlag, 0, 1, 1)                             \
  X(StripMacroFlag, 0, 1, 0)                         \
  X(ScanMacroFlag, 0, 1, 1)                          \
  X(DecompressLayer, 1, 20, 20)                      \
  X(OleEmbedScanLayer, 0, 20, 20)                    \
  X(ExtractFileCountLimit, 0, 2147483647, 0)         \
  X(ExtractFileRatioLimit, 0, 2147483647, 0)         \
  X(ExtractFileSizeLimit, 0, 2147483647, 2147483647) \
  X(HeuristicLevel, 0, 5, 2)                         \
  X(MemoryDecompressSize, 0, 2147483647, 409600)     \
  X(VSVerboseLevel, 0, 9, 0)

#define BRENX_DECLARE_INT_SETTING(name, lo, hi, def) \
  int VSSet##name(VSCTYPE handle, int value);        \
  int VSGet##name(VSCTYPE handle, int* value);
BRENX_INT_SETTINGS(BRENX_DECLARE_INT_SETTING)
#undef BRENX_DECLARE_INT_SETTING

// Paths: the hospital (where cleaned originals would be kept) and the temp
// directory (rewritten archives and cleaned copies are made there; default:
// beside the target). Getters write at most size bytes with the terminator.
int VSSetVirusHospitalPath(VSCTYPE handle, const char* path);
int VSGetVirusHospitalPath(VSCTYPE handle, char* path, int size);
int VSSetTempPath(VSCTYPE handle, const char* path);
int VSGetTempPath(VSCTYPE handle, char* path, int size);

// Extension tables (names without the dot, compared without case). The
// process tables apply to files at layer 0 while ProcessAllFileFlag is 0
// (scan only listed) or 1 (scan all but excluded); the archive tables do the
// same for archive members with ProcessAllFileInArcFlag. Getters give the
// names joined by ';'.
int VSAddProcessExtName(VSCTYPE handle, const char* ext);
int VSClearProcessExtNameTable(VSCTYPE handle);
int VSGetProcessExtName(VSCTYPE handle, char* out, int size);
int VSAddProcessExcludeExtName(VSCTYPE handle, const char* ext);
int VSClearProcessExcludeExtNameTable(VSCTYPE handle);
int VSGetProcessExcludeExtName(VSCTYPE handle, char* out, int size);
int VSAddArchProcessExtName(VSCTYPE handle, const char* ext);
int VSClearArchProcessExtNameTable(VSCTYPE handle);
int VSGetArchProcessExtName(VSCTYPE handle, char* out, int size);
int VSAddArchProcessExcludeExtName(VSCTYPE handle, const char* ext);
int VSClearArchProcessExcludeExtNameTable(VSCTYPE handle);
int VSGetArchProcessExcludeExtName(VSCTYPE handle, char* out, int size);

// ---- resources -------------------------------------------------------------
#define VS_RT_FILE 1       // target is a const char* path
#define VS_RT_IOPLUGIN 144 // target is a VSIOPlugIn* (its header: record size)
#define VS_MODE_READ 1
#define VS_MODE_READ_WRITE 2

typedef struct VSResource VSResource;  // opaque

// The plug-in record must outlive the resource. Slots beyond the record size
// the header gives, and NULL slots, are never called.
int VSOpenResource(void* target, int type, int mode, int reserved1, int reserved2,
                   VSResource** out);
int VSCloseResource(VSResource* res);
// origin 0 start, 1 current, 2 end; returns the new position (>= 0).
int VSLseekResource(VSResource* res, long offset, int origin);
// At most size bytes (up to 65535) into buf; *count 0 at the end.
int VSReadResource(VSResource* res, void* buf, uint32_t size, uint16_t* count);

// Data type by content. 0 with the pair; VS_RC_NOT_FOUND with -2/-2 when the
// content is not recognised; other negatives on read failure.
typedef struct VSDataType {
  int16_t type;
  int16_t subtype;
} VSDataType;
// target is a VSIOPlugIn* (type 144) or a VSResource* (type 0).
int VSResourceDataType(VSCTYPE handle, void* target, int type, int reserved1, int reserved2,
                       VSDataType* out);
int VSDataTypeFD(VSCTYPE handle, VSResource* res, VSDataType* out);

// What the engine knows of a resource handed to a callback: its data type
// (VS_RC_NOT_FOUND until the engine has looked at its content) and its name
// (the member name inside an archive, the path otherwise).
int VSGetResourceDataType(const VSResource* res, VSDataType* out);
int VSGetResourceName(const VSResource* res, char* name, size_t size);

// ---- scanning and callbacks ------------------------------------------------
#define VS_MAX_LAYER 20
#define VS_MAX_NAME 256
#define VS_MAX_DETECTIONS 8
#define VS_VIRUS_INFO_VERSION 28

typedef struct VSLayerName {
  char name[VS_MAX_NAME];
  int32_t type;
  int32_t subtype;
} VSLayerName;

enum { VS_SOURCE_PATTERN = 0, VS_SOURCE_CDF = 1, VS_SOURCE_UDF = 2 };

typedef struct VSDetection {
  int32_t valid;
  int32_t source;  // VS_SOURCE_*
  char rule_name[64];
  uint8_t sha1[20];  // of the object
  int32_t default_action;
} VSDetection;

typedef struct VSVirusInfo {
  int32_t version;  // VS_VIRUS_INFO_VERSION: the detection list is valid
  char name[64];    // first detection's name
  int32_t level;    // first pattern detection's level, else -1
  int32_t count;
  VSDetection detections[VS_MAX_DETECTIONS];
} VSVirusInfo;

typedef struct VSCallbackRecord {
  uint32_t size;  // sizeof(VSCallbackRecord)
  int32_t status; // 0 clean, > 0 detection, < 0 VS_RC_* object status
  int32_t layer;  // 0 for the scanned file itself
  void* user_data;
  VSLayerName layers[VS_MAX_LAYER];  // enclosing members, outermost first
  char file_name[1024];              // the object's own name
  VSVirusInfo* virus;                // NULL unless status > 0
  VSResource* resource;              // the object's bytes during the call
} VSCallbackRecord;

// Action codes the engine carries out on archive members.
enum { VS_ACTION_NONE = -1, VS_ACTION_CLEAN = 3, VS_ACTION_DELETE = 4, VS_ACTION_PASS = 25 };
// Callback times.
enum { VS_TIME_SCANNED = 1, VS_TIME_ACTION1_DONE = 2, VS_TIME_ACTION2_DONE = 3 };

// Called at time 1 for every object (action -1 in; the callback may write the
// action to take: VS_ACTION_CLEAN or VS_ACTION_DELETE are carried out, others
// are not). After a carried-out action, time 2 with the action and its status
// in rec->status (0 done, negative failed; rec->virus still set); a return of
// 1 there asks for delete, carried out and reported at time 3. Inside an
// archive "done" means the member is cut or dropped in the rewritten archive,
// which replaces the scanned file when the scan ends. VS_RC_STOP_SCAN from
// any call stops the scan and nothing is rewritten.
typedef int (*VSProcessFileCallBack)(void* user_data, VSCallbackRecord* rec, int time,
                                     int* action);
// Before an archive's members are extracted; VS_RC_STOP_SCAN stops the scan.
typedef int (*VSPreExtractArchCallBack)(void* user_data, const char* path, const char* arch_name,
                                        void* context);
// After a member is extracted, before it is scanned; res is the member.
// VS_RC_STOP_SCAN stops the scan.
typedef int (*VSPostExtractArchCallBack)(VSCTYPE handle, VSResource* res, void* context);
// An object embedded in an OLE document (not produced: no OLE reader yet).
typedef struct VSOleRecord {
  uint32_t size;
  int32_t layer;
  char name[VS_MAX_NAME];
} VSOleRecord;
typedef int (*VSOleEmbedCallBack)(void* user_data, VSOleRecord* ole, void* context);
// Advanced file information: a chain of records. Id 25 (password protection)
// is produced for encrypted members while VSCFG_AFI_EVENT_ENABLE is 25.
typedef struct VSAdvFileInfo {
  uint32_t id;
  uint32_t flag;
  int32_t layer;
  struct VSAdvFileInfo* next;
} VSAdvFileInfo;
typedef int (*VSAdvFileInfoCallBack)(void* user_data, VSAdvFileInfo* chain, void* context);

int VSSetProcessFileCallBackFunc(VSCTYPE handle, VSProcessFileCallBack fn);
int VSSetPreExtractArchFunc(VSCTYPE handle, VSPreExtractArchCallBack fn);
int VSSetPostExtractArchFunc(VSCTYPE handle, VSPostExtractArchCallBack fn);
int VSSetOleEmbedCallBackFunc(VSCTYPE handle, VSOleEmbedCallBack fn);
int VSSetAdvFileInfoCallBackFunc(VSCTYPE handle, VSAdvFileInfoCallBack fn);

// What to scan: a path (resource NULL, type VS_RT_FILE) or an open resource
// (type VS_RT_IOPLUGIN); display_path names it in callbacks.
typedef struct VSScanTarget {
  const char* path;
  const char* display_path;
  VSResource* resource;
  int32_t type;
} VSScanTarget;

// Scans; results arrive only through the callbacks (user_data is passed to
// each). Returns 0, VS_RC_STOP_SCAN when a callback stopped it, or a
// negative code when the target itself cannot be read.
int VSScanResource(VSCTYPE handle, const VSScanTarget* target, void* user_data);

// Cuts the matched bytes of every detection out of the file at path (through
// a temporary file renamed over it). VS_RC_FAILED, file untouched, when
// nothing is found, a matching signature is not cleanable or the object is
// not plain content a cut cannot break (see README). reserved: 0.
int VSCleanVirus(VSCTYPE handle, const char* path, int reserved1, int reserved2, int reserved3);

// As VSCleanVirus for the regular file open (for reading and writing) on fd,
// which the caller keeps: the cleaned bytes are written back through fd
// from offset 0 and the file is cut to their length, in place. Meant for a
// private copy (a file without a name) that nobody else reads meanwhile.
int VSCleanVirusFD(VSCTYPE handle, int fd);
// As VSCleanVirusFD, the file judged under name (NULL: none), the name its
// scan gave it: the extension tables choose by it, as in that scan.
int VSCleanVirusFDAs(VSCTYPE handle, int fd, const char* name);

// ---- Wardlyn lists ------------------------------------------------------
// block: {u32 header size 12, u32 count, u16 version 1, u16 source 1 (CDF) or
// 2 (UDF)} then count entries of 48 bytes {u32 filter CRC (0: any), 20-byte
// SHA-1, u32 action, 17-byte name, 3 zero bytes}. Replaces the handle's list
// of that source; matched only while VSCFG_WARDLYN_FLAG is 1.
int VSLoadWardlynList(VSCTYPE handle, uint32_t size, const void* block);

// ---- telemetry -----------------------------------------------------------
// Starts thread_count (1..16) workers that fold scan records into the
// metrics; returns the number started (below 1: failure). All or none:
// when a thread cannot be had (a task limit, no memory) the ones already
// started are stopped and VS_RC_NO_MEMORY is returned.
int VSStartService(int thread_count);
// Stops them, waiting at most timeout_seconds; 0 or VS_RC_FAILED.
int VSStopService(int timeout_seconds);
#define VS_GENERIC_METRICS 1
#define VS_GENERIC_TELEMETRY 2
// A JSON text into buf[size] (always terminated).
int VSGetGenericData(VSCTYPE handle, int kind, char* buf, uint32_t size);

// ---- quarantine backup -----------------------------------------------------
// Backups are `openssl enc -aes-256-cbc -pbkdf2` files (README.md gives the
// passphrase) whose plaintext is a text header and the original bytes.
typedef struct VSBackupInfo {
  char original_path[4096];
  uint64_t size;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  uint8_t sha256[32];
} VSBackupInfo;

// Writes the backup of source_path to backup_path, replaced whole. Backups
// to one path are serialised by the caller: the temporaries of backup_path
// still there, left by a killed backup, are removed first.
int VSEncBackupFile(const char* source_path, const char* backup_path);
// As VSEncBackupFile from an open descriptor (read from offset 0). The
// descriptor carries no name, so file_path is stored as the path a restore
// writes the file back to.
int VSEncBackupFileFD(int fd, const char* file_path, const char* backup_path);
int VSGetBackupFileInfo(const char* backup_path, VSBackupInfo* info);
// Decrypts into a new file of target's directory that gets its name only
// once it is complete: checks size and SHA-256, gives it the backup's owner
// and group (when permitted) and then its mode, syncs it and links it as
// target, which must not exist (VS_RC_EXISTS: nothing is replaced). The
// directory is reached one component at a time without "..", from "/" (or
// the working directory for a relative target); every directory on the way
// must belong to root or to the backup's owner and be writable by no one
// else unless sticky. A link on the way is followed (at most 40) only when
// it and its directory belong to root or to the owner and that directory is
// writable by no one else; its target is walked by the same rules, and a
// link the owner could have placed must lead into a directory of the
// owner's. Else VS_RC_UNSAFE_PATH. On any failure nothing is left.
int VSRestoreFile(const char* backup_path, const char* target_path);
// Owner or group "as recorded in the backup" for VSRestoreFileAs.
#define VS_RESTORE_BACKUP_OWNER 0xffffffffu
// As VSRestoreFile, the file owned by uid and gid (the directories checked
// for uid).
int VSRestoreFileAs(const char* backup_path, const char* target_path, uint32_t uid, uint32_t gid);
// Asked by a restore right before it names the complete file: 0 stops it
// there. ctx is the caller's.
typedef int (*VSMayFinish)(void* ctx);
// As VSRestoreFileAs, but when may_finish (if given) answers 0 before the
// naming, the file is dropped unnamed and VS_RC_STOPPED returned: a caller
// that gave the restore up meanwhile gets nothing written late.
int VSRestoreFileAsUnless(const char* backup_path, const char* target_path, uint32_t uid, uint32_t gid,
                          VSMayFinish may_finish, void* ctx);
// What a restore is about to do on its target's file systems, told to the
// caller's step (VSRestoreFileAsStepped) right before it does it: each call
// that may wait on a file system that stops answering is one step, so a
// caller can bound each call, not the restore's whole copy.
enum {
  // A component of the target's path looked up in dir_fd (opened, its
  // attributes read, a link on it read); dir_fd is AT_FDCWD for the "/" or
  // "." the walk begins at, dir_device then unknown (VS_NO_DEVICE).
  VS_RESTORE_LOOKUP = 1,
  // The new file made in the target's directory, one write to it, its
  // owner and mode set (dir_fd is that directory, name the target's name).
  VS_RESTORE_WRITE = 2,
  // The new file synced: as it is written, every so many bytes (so that no
  // one sync waits for much), and once complete.
  VS_RESTORE_SYNC = 3,
  VS_RESTORE_LINK = 4,  // the complete file named
};
#define VS_NO_DEVICE (~(uint64_t)0)
typedef struct VSRestoreCall {
  int kind;             // VS_RESTORE_*
  int dir_fd;           // the directory the call is made in, valid while the step runs
  const char* name;     // the name looked up in it, or the target's name
  uint64_t dir_device;  // st_dev of dir_fd, as the restore read it
} VSRestoreCall;
// Answers 0 to stop the restore right there: nothing is left, the file is
// never named, and the restore answers VS_RC_STOPPED. ctx is the caller's.
typedef int (*VSRestoreStep)(void* ctx, const VSRestoreCall* call);
// As VSRestoreFileAs, with step (if given) told of each call first.
// VSRestoreFileAsUnless is this with a step that asks may_finish at the link.
int VSRestoreFileAsStepped(const char* backup_path, const char* target_path, uint32_t uid, uint32_t gid,
                           VSRestoreStep step, void* ctx);

#ifdef __cplusplus
}
static_assert(sizeof(VSTypeRecord) == VS_TYPE_RECORD_SIZE);
static_assert(sizeof(VS_NUBRA_HANDLE) == 48);
static_assert(offsetof(VS_NUBRA_HANDLE, query) == 16);
static_assert(offsetof(VS_NUBRA_HANDLE, free_bucket) == 24);
static_assert(offsetof(VS_NUBRA_HANDLE, lcrc_enum) == 32);
static_assert(offsetof(VS_NUBRA_HANDLE, vinf_enum) == 40);
static_assert(offsetof(VSTypeRecord, name) == 4);
static_assert(sizeof(VSPlatformInfo) == 20);
#endif
