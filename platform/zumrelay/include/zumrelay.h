// libzumrelay: the update relay. Keeps a local update repository (a
// directory holding "catalog.ini" and "components/*.zip"), tells what a
// repository or its download sources hold, copies ("duplicates") products
// and components from a source into the local repository, and exports one
// component's package. README.md documents the repository format.
//
// Statuses: greater than 0 is success, 0 or less a failure;
// ZUMRELAY_GetStatusMessage gives the text of each.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZUMRELAY_EntityItem {
  uint32_t klass;
  uint32_t type;
  int32_t language;  // -1: any
  int32_t platform;
  int32_t region;
  int32_t oem;
  uint64_t major;
  uint64_t minor;  // ten-thousandths
  uint64_t build;
  uint64_t revision;
} ZUMRELAY_EntityItem;

typedef struct ZUMRELAY_Product {
  ZUMRELAY_EntityItem entity;
  ZUMRELAY_EntityItem* components;  // requests: the components wanted, or none for all
  uint64_t count;
} ZUMRELAY_Product;

typedef struct ZUMRELAY_Proxy {
  int32_t type;
  wchar_t* host;
  int32_t port;
  wchar_t* user;
  wchar_t* password;
} ZUMRELAY_Proxy;

typedef struct ZUMRELAY_Source {
  wchar_t* url;  // "file:///dir" or "/dir"
  uint64_t reserved1;
  uint64_t reserved2;
  ZUMRELAY_Proxy* proxy;  // accepted, unused: sources are local
} ZUMRELAY_Source;

typedef struct ZUMRELAY_Information {
  ZUMRELAY_Product* products;
  uint64_t count;
} ZUMRELAY_Information;

typedef struct ZUMRELAY_EventData {
  wchar_t* information;  // package file name, or NULL
  uint64_t total;
  uint64_t finished;
} ZUMRELAY_EventData;

typedef struct ZUM_Version {
  uint64_t major;
  uint64_t minor;
  uint64_t build;
  uint64_t revision;
} ZUM_Version;

// Event numbers.
enum {
  ZUMRELAY_EVENT_DOWNLOAD = 0,       // one package copied (information, total = finished = bytes)
  ZUMRELAY_EVENT_PROGRESS = 1,       // bytes of the package so far
  ZUMRELAY_EVENT_REMOVEBEGIN = 2,    // an older package of the same component is removed
  ZUMRELAY_EVENT_REMOVEFAILED = 3,   // ... and could not be
  ZUMRELAY_EVENT_DOWNLOADBEGIN = 4,  // a package copy starts (total = its size)
  ZUMRELAY_EVENT_DOWNLOADEND = 5,    // the duplicate ends (total = finished = packages copied)
  ZUMRELAY_EVENT_COUNT = 6
};

// Statuses.
enum {
  ZUMRELAY_OK = 1,
  ZUMRELAY_ALREADY_STARTED = 2,
  ZUMRELAY_E_NOT_STARTED = -1,
  ZUMRELAY_E_ARGUMENT = -2,
  ZUMRELAY_E_OPTION = -3,
  ZUMRELAY_E_MEMORY = -4,
  ZUMRELAY_E_REPOSITORY = -5,
  ZUMRELAY_E_IO = -6,
  ZUMRELAY_E_NO_COMPONENT = -7,
  ZUMRELAY_E_SOURCE = -8,
  ZUMRELAY_E_NO_SOURCE = -9,
  ZUMRELAY_E_BUSY = -10
};

// Option ids the relay knows; any other id is refused with ZUMRELAY_E_OPTION.
enum {
  ZUMRELAY_OPT_MAXBANDWIDTH = 0,
  ZUMRELAY_OPT_BUILDPATCH = 9,
  ZUMRELAY_OPT_MAXMERGE = 10,
  ZUMRELAY_OPT_DIFFCOUNT = 11,
  ZUMRELAY_OPT_KEEPCOUNT = 12,
  ZUMRELAY_OPT_HTTPSLEVEL = 15,
  ZUMRELAY_OPT_DUPDIGISIGN = 19
};

// Called inside a relay call on the calling thread. The return value is
// noted (0 handled, else not handled) and changes nothing.
typedef int (*ZUMRELAY_EventCallback)(int event, const ZUMRELAY_EventData* data, void* user);

typedef struct ZUMRELAY_Context ZUMRELAY_Context;

// 1 on the first start, 2 when the relay already runs. mode is kept only.
int ZUMRELAY_Startup(int mode);
// 1 when the relay ran, ZUMRELAY_E_NOT_STARTED otherwise.
int ZUMRELAY_Shutdown(void);
int ZUMRELAY_GetVersion(ZUM_Version* version);
// Writes the status's text (NUL-terminated, cut to count) into text.
int ZUMRELAY_GetStatusMessage(int status, wchar_t* text, size_t count);

// Opens a context on a repository directory (made when missing, mode 0700).
// Copies into one repository and exports out of it are serialised across
// threads and processes by a lock on the repository's "relay.lock", which a
// holder's death releases; a call that waits for it longer than 120 s
// answers ZUMRELAY_E_BUSY. Needs a started relay.
int ZUMRELAY_CreateContext(ZUMRELAY_Context** context, const wchar_t* repository);
int ZUMRELAY_DestroyContext(ZUMRELAY_Context* context);
int ZUMRELAY_SetOption(ZUMRELAY_Context* context, int option, int64_t value);
// Subscribes one event number; a NULL callback unsubscribes it.
int ZUMRELAY_SubscribeEvent(ZUMRELAY_Context* context, int event, ZUMRELAY_EventCallback callback,
                            void* user);

// What the first readable source holds (the repository itself without
// sources) of the requested products (all with no products): *information
// is set on success and released with ZUMRELAY_DestroyData.
int ZUMRELAY_GetInformation(ZUMRELAY_Context* context, const ZUMRELAY_Product* products,
                            size_t productCount, const ZUMRELAY_Source* sources,
                            size_t sourceCount, ZUMRELAY_Information** information);
// Copies the requested products (a product with components: only those;
// no products: nothing) from the first readable source into the repository;
// *information tells what was copied.
int ZUMRELAY_Duplicate(ZUMRELAY_Context* context, const ZUMRELAY_Product* products,
                       size_t productCount, const ZUMRELAY_Source* sources, size_t sourceCount,
                       ZUMRELAY_Information** information);
// Copies the package of the repository's component that matches entity
// into the destination directory (made when missing).
int ZUMRELAY_ExportComponent(ZUMRELAY_Context* context, const ZUMRELAY_EntityItem* entity,
                             const wchar_t* destination);
// Releases what GetInformation and Duplicate returned.
int ZUMRELAY_DestroyData(void* data);

#ifdef __cplusplus
}
#endif
