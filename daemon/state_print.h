// wox_am -s: the state block, printed from a copy read through one checked
// descriptor.
#pragma once

#include <string>

#include "zorb_states.h"

// Reads the whole block from the state file at path into block: opened
// without following a final link and without blocking, it must be a regular
// file of at least a block's size, checked on the descriptor that is read.
// False with why set (a link, a FIFO, missing, short, a read error).
bool read_state_file(const std::string& path, zorb_shared_states& block, std::string& why);

// Prints the block of the state file at path on standard output and returns
// 0; when it cannot be read whole, prints nothing but
// "wox_am: cannot read the state file <path>: <why>" on standard error and
// returns 1.
int print_state_file(const std::string& path);
