// The filter machine's opcode table, the signature table of the table
// instructions and the assembler's mnemonic table.
#pragma once

#include <stdint.h>

namespace woxc {

struct OpRow {
  const char* name;
  int32_t op;
  uint32_t extra[9];  // 0, 0, 0, 2, 0, 0, 0, 0, 0 in every row
};
extern const OpRow opinit_tab[];  // ends with a null name

struct ParseRow {
  const char* name;
  int op;
  int nargs;
  int kinds[3];
};
extern const ParseRow kParseTab[];  // 6 rows, then a null name

enum Form {
  F_GENERIC, F_STATE, F_LOADSZ, F_VAR, F_GVAR, F_TAG, F_ZERO, F_SKIP, F_JUMP, F_STR, F_COUNTER, F_PG, F_PGCONST,
  F_CALL, F_LEX, F_LEXREGION, F_MODINSERT, F_STRSET, F_STRLOAD, F_COPY, F_DRULE_ALLOC, F_DRULE_INCOMING,
  F_DRULE_PROTO, F_SIGNAL, F_EDIT, F_EDDEL, F_TOKCMP,
};

struct Mnemonic {
  const char* name;
  int op;
  Form form;
  int arg;       // operand 1 of F_PGCONST
  bool no_sub;   // refused inside a subroutine
};
// Exact (case-sensitive) lookup; null when unknown.
const Mnemonic* FindMnemonic(const char* name);

}  // namespace woxc
