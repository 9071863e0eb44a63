#include "woxc_blob.h"

// Any fixed nine words do; the driver carries the same table.
const uint32_t WOXC_BLOB_KEY[9] = {
    0x5A3C96E1u, 0x0F1E2D3Cu, 0xC3A5F00Fu, 0x7B2E91D4u, 0x19E8C6A3u,
    0xE4D3C2B1u, 0x2468ACE0u, 0x9ABCDEF1u, 0x6C1D8E3Fu,
};
