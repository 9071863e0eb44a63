/*
 * Defines the name tables for the rule instruction set. opinit_tab maps upper-case opcode names to
 * opcode numbers, and kParseTab lists operand kinds for the table and packet_debug operations.
 * kMnemonics maps lower-case mnemonics to an opcode, an operand-format class, an extra value and a
 * flag; FindMnemonic searches it. A negated opcode is the base number plus 128.
 */
#include "opcodes.h"

#include <cstring>

namespace woxc {

// Every row built by R shares the same nine-value array, with 2 in its fourth position.
#define R(n, o) {n, o, {0, 0, 0, 2, 0, 0, 0, 0, 0}}
// Ends with a null-name row. "!" forms add 128, for example "!PGCMPEQ" 165 = 37 + 128 and
// "!IFOPEN" 189 = 61 + 128. Numbers 20, 39..41, 47, 48 and 66 have no row.
const OpRow opinit_tab[] = {
    R("NOP", 0), R("BREAK", 1), R("EQ", 2), R("!EQ", 130), R("MASK", 3), R("!MASK", 131), R("GT", 5),
    R("!GT", 133), R("LT", 6), R("!LT", 134), R("UGT", 7), R("!UGT", 135), R("ULT", 8), R("!ULT", 136),
    R("MGT", 9), R("!MGT", 137), R("MLT", 10), R("!MLT", 138), R("AND", 4), R("ADD", 11), R("XOR", 12),
    R("SUB", 13), R("OR", 14), R("MUL", 15), R("DIV", 16), R("MOD", 17), R("SHIFTL", 18), R("SHIFTR", 19),
    R("LOADIMM", 21), R("LOADIMMH", 22), R("LOAD1", 23), R("LOAD2BE", 24), R("LOAD2LE", 25), R("LOAD4BE", 26),
    R("LOAD4LE", 27), R("LOADVAR", 28), R("STOREVAR", 29), R("GLOADVAR", 30), R("GSTOREVAR", 31), R("GADD", 32),
    R("PGSET", 33), R("PGCLR", 34), R("PGTEST", 35), R("!PGTEST", 163), R("PGRESET", 36), R("PGCMPEQ", 37),
    R("!PGCMPEQ", 165), R("PGCMPEQNODUP", 38), R("!PGCMPEQNODUP", 166), R("EDREPLACE", 42),
    R("EDREPLACEFILL", 43), R("EDINSERT", 44), R("EDDELETE", 45), R("EDCOPY", 46), R("STARTCOUNT", 49),
    R("CLRCOUNT", 50), R("DROP", 51), R("DROPQ", 52), R("SETDROP", 53), R("CLRDROP", 54), R("LOG", 55),
    R("LOGR", 56), R("IFTHEN", 65), R("JUMP", 64), R("OPEN", 57), R("CLOSE", 58), R("CANCEL", 59),
    R("FLUSH", 60), R("IFOPEN", 61), R("!IFOPEN", 189), R("SKIP", 62), R("CALL", 63), R("LEX", 67),
    R("LEXREGION", 68), R("COUNTER", 69), R("MODINSERT", 70), R("MODREMOVE", 71), R("MODSCOPE", 72), R("STRALLOC", 73),
    R("STRFREE", 74), R("STRCAT", 75), R("STRLOAD", 76), R("STRTOD", 77), R("STRTOX", 78), R("STRFMTX", 79),
    R("STRFMTD", 80), R("STRGET", 81), R("STRSET", 82), R("STRLEN", 83), R("STRTRUNK", 84), R("STRSUBSTR", 85),
    R("STRNOTE2", 86), R("STRNOTE2_IP", 87), R("DRULE_ALLOC", 88), R("DRULE_SOURCE_IP", 89),
    R("DRULE_SOURCE_IP_MASK", 90), R("DRULE_DEST_IP", 91), R("DRULE_DEST_IP_MASK", 92),
    R("DRULE_SOURCE_PORTS", 93), R("DRULE_DEST_PORTS", 94), R("DRULE_PROTO", 95), R("DRULE_TIMEOUT", 96),
    R("DRULE_INCOMING", 97), R("DRULE_ADD", 98), R("SOURCE_PORT", 99), R("DEST_PORT", 100), R("SOURCE_IP", 101),
    R("DEST_IP", 102), R("CONN_PROTO", 103), R("PACKET_IP_PROTO", 104), R("PACKET_INTERFACE", 105),
    R("PACKET_IP_HEADER_LEN", 106), R("PACKET_TRANSPORT_HEADER_LEN", 107), R("PACKET_TRANSPORT_DATA_LEN", 108),
    R("PACKET_TRANSPORT_HEADER_LEX", 109), R("PACKET_IP_HEADER_LEX", 110), R("PACKET_DEBUG", 111),
    R("SIGNAL", 112), R("DEBUG", 113), R("DUMP", 114), R("OFFSET", 115), R("TABLE_GET", 116),
    R("TABLE_SET", 117), R("TABLE_FIND", 118), R("TABLE_FIRST", 119), R("TABLE_NEXT", 120),
    R("TABLE_ENDFOR", 121), R("ADVANCED_SSL_DEPTH", 122), {nullptr, 0, {}},
};
#undef R
// Fixes the row count, terminator included, at 129, so adding or removing an opcode row needs this
// number changed too.
static_assert(sizeof opinit_tab / sizeof opinit_tab[0] == 129);

// Bits combined with | to give each operand's accepted kinds, as in G | S.
enum { N = 1, S = 2, G = 4, T = 8 };
// Rows hold name, opcode (matching opinit_tab, e.g. table_set 117), operand count and per-operand
// flags, with unused positions 0. It ends with a null-name row.
const ParseRow kParseTab[] = {
    {"table_set", 117, 3, {T, G | S, G | N}}, {"table_get", 116, 3, {T, G | S, G}},
    {"table_find", 118, 3, {T, G | S, T}},    {"packet_debug", 111, 1, {G | N, 0, 0}},
    {"table_first", 119, 3, {T, T, G}},       {"table_next", 120, 3, {T, T, G}},
    {nullptr, 0, 0, {0, 0, 0}},
};

namespace {
// Several names share an opcode: stateset, setstate, load and loadimm are 21, and pg and pgset are
// 33. pgnone, pgany, pgall and pgnotall reuse 37 and its negation 165 with extra value 0 or 255.
// The last field is true only for the edit mnemonics and tokcmp.
const Mnemonic kMnemonics[] = {
    {"stateset", 21, F_STATE, 0, false}, {"setstate", 21, F_STATE, 0, false},
    {"eq", 2, F_GENERIC, 0, false}, {"gt", 5, F_GENERIC, 0, false}, {"lt", 6, F_GENERIC, 0, false},
    {"ugt", 7, F_GENERIC, 0, false}, {"ult", 8, F_GENERIC, 0, false}, {"mgt", 9, F_GENERIC, 0, false},
    {"mlt", 10, F_GENERIC, 0, false}, {"add", 11, F_GENERIC, 0, false}, {"sub", 13, F_GENERIC, 0, false},
    {"mask", 3, F_GENERIC, 0, false}, {"and", 4, F_GENERIC, 0, false}, {"or", 14, F_GENERIC, 0, false},
    {"xor", 12, F_GENERIC, 0, false}, {"mul", 15, F_GENERIC, 0, false}, {"div", 16, F_GENERIC, 0, false},
    {"mod", 17, F_GENERIC, 0, false}, {"shiftl", 18, F_GENERIC, 0, false}, {"shiftr", 19, F_GENERIC, 0, false},
    {"load", 21, F_GENERIC, 0, false}, {"loadimm", 21, F_GENERIC, 0, false}, {"loadimmh", 22, F_GENERIC, 0, false},
    {"load1", 23, F_GENERIC, 0, false}, {"loadle", 25, F_LOADSZ, 0, false}, {"loadbe", 24, F_LOADSZ, 0, false},
    {"loadvar", 28, F_VAR, 0, false}, {"storevar", 29, F_VAR, 0, false}, {"gloadvar", 30, F_GVAR, 0, false},
    {"gstorevar", 31, F_GVAR, 0, false}, {"gadd", 32, F_GVAR, 0, false}, {"open", 57, F_TAG, 0, false},
    {"ifopen", 61, F_TAG, 0, false}, {"close", 58, F_TAG, 0, false}, {"flush", 60, F_GENERIC, 0, false},
    {"cancel", 59, F_GENERIC, 0, false}, {"logr", 56, F_GENERIC, 0, false}, {"clrcount", 50, F_GENERIC, 0, false},
    {"modscope", 72, F_GENERIC, 0, false}, {"modremove", 71, F_GENERIC, 0, false}, {"break", 1, F_ZERO, 0, false},
    {"clrdrop", 54, F_ZERO, 0, false}, {"skip", 62, F_SKIP, 0, false}, {"jump", 64, F_JUMP, 0, false},
    {"log", 55, F_STR, 0, false}, {"drop", 51, F_STR, 0, false}, {"dropq", 52, F_STR, 0, false},
    {"setdrop", 53, F_STR, 0, false}, {"dump", 114, F_STR, 0, false}, {"startcount", 49, F_SKIP, 0, false},
    {"counter", 69, F_COUNTER, 0, false}, {"pg", 33, F_PG, 0, false}, {"pgreset", 36, F_GENERIC, 0, false},
    {"pgset", 33, F_GENERIC, 0, false}, {"pgclr", 34, F_GENERIC, 0, false}, {"pgtest", 35, F_GENERIC, 0, false},
    {"pgcnteq", 37, F_GENERIC, 0, false}, {"pgcntne", 165, F_GENERIC, 0, false},
    {"pgcnteqx", 38, F_GENERIC, 0, false}, {"pgnone", 37, F_PGCONST, 0, false}, {"pgany", 165, F_PGCONST, 0, false},
    {"pgall", 37, F_PGCONST, 255, false}, {"pgnotall", 165, F_PGCONST, 255, false}, {"call", 63, F_CALL, 0, false},
    {"lex", 67, F_LEX, 0, false}, {"lexregion", 68, F_LEXREGION, 0, false}, {"modinsert", 70, F_MODINSERT, 0, false},
    {"stralloc", 73, F_GENERIC, 0, false}, {"strfree", 74, F_GENERIC, 0, false}, {"strtod", 77, F_GENERIC, 0, false},
    {"strtox", 78, F_GENERIC, 0, false}, {"strfmtx", 79, F_GENERIC, 0, false}, {"strfmtd", 80, F_GENERIC, 0, false},
    {"strget", 81, F_GENERIC, 0, false}, {"strtrunk", 84, F_GENERIC, 0, false}, {"strcat", 75, F_GENERIC, 0, false},
    {"strlen", 83, F_GENERIC, 0, false}, {"strnote2", 86, F_GENERIC, 0, false},
    {"strnote2_ip", 87, F_GENERIC, 0, false}, {"strset", 82, F_STRSET, 0, false},
    {"strsubstr", 85, F_STRSET, 0, false}, {"strload", 76, F_STRLOAD, 0, false}, {"copy", 46, F_COPY, 0, false},
    {"drule_alloc", 88, F_DRULE_ALLOC, 0, false}, {"drule_source_ip", 89, F_GENERIC, 0, false},
    {"drule_source_ip_mask", 90, F_GENERIC, 0, false}, {"drule_dest_ip", 91, F_GENERIC, 0, false},
    {"drule_dest_ip_mask", 92, F_GENERIC, 0, false}, {"drule_source_ports", 93, F_GENERIC, 0, false},
    {"drule_dest_ports", 94, F_GENERIC, 0, false}, {"drule_timeout", 96, F_GENERIC, 0, false},
    {"drule_add", 98, F_GENERIC, 0, false}, {"drule_incoming", 97, F_DRULE_INCOMING, 0, false},
    {"drule_proto", 95, F_DRULE_PROTO, 0, false}, {"connection_source_port", 99, F_GENERIC, 0, false},
    {"connection_dest_port", 100, F_GENERIC, 0, false}, {"connection_source_ip", 101, F_GENERIC, 0, false},
    {"connection_dest_ip", 102, F_GENERIC, 0, false}, {"connection_proto", 103, F_GENERIC, 0, false},
    {"packet_ip_proto", 104, F_GENERIC, 0, false}, {"packet_interface", 105, F_GENERIC, 0, false},
    {"packet_ip_header_len", 106, F_GENERIC, 0, false}, {"packet_transport_header_len", 107, F_GENERIC, 0, false},
    {"packet_transport_data_len", 108, F_GENERIC, 0, false}, {"packet_ip_header_lex", 110, F_LEX, 0, false},
    {"packet_transport_header_lex", 109, F_LEX, 0, false}, {"debug", 113, F_GENERIC, 0, false},
    {"offset", 115, F_GENERIC, 0, false}, {"advanced_ssl_depth", 122, F_GENERIC, 0, false},
    {"signal", 112, F_SIGNAL, 0, false}, {"replace", 42, F_EDIT, 0, true}, {"insert", 44, F_EDIT, 0, true},
    {"delete", 45, F_EDDEL, 0, true}, {"fill", 43, F_EDDEL, 0, true}, {"tokcmp", 0, F_TOKCMP, 0, true},
};
}  // namespace

// Exact, case-sensitive linear search, so "EQ" is not found. It returns a pointer into the static
// table, or nullptr for an unknown name.
const Mnemonic* FindMnemonic(const char* name) {
  for (const Mnemonic& m : kMnemonics)
    if (strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

}  // namespace woxc
