// The module's argument string: "key=value" items separated by commas.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct AmscanArgs {
  int64_t deferred_scan_enable = -1;  // -1: taken from the global configuration
  uint64_t deferred_scan_workers = 1;
  uint64_t deferred_scan_queue_size = 16384;
  uint64_t deferred_scan_pause_interval = 150000;  // microseconds on an empty queue
  uint64_t deferred_scan_rest_interval = 10000;    // microseconds after each file
  int64_t container_check_enabled = 1;
  std::vector<std::string> container_images{"/usr/bin/dockerd", "/usr/bin/dockerd-current",
                                            "/usr/bin/podman"};
  std::vector<std::string> container_storage{"/var/lib/docker/overlay/", "/var/lib/docker/overlay2/",
                                             "/var/tmp/container_images_storage"};
};

// Applies the argument string (NULL is none) over the defaults in args and
// logs the resulting values at level 5. Only the first 511 characters count;
// unknown keys are ignored; the first item without key or value ends it.
void AmscanParseArgs(const char* text, AmscanArgs& args);
