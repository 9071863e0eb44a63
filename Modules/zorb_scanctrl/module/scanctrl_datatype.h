// Data-type table: engine (type, subtype) to MIME type and extensions, built
// in and overridable row by row from "./dt.ini".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct DataTypeRow {
  int32_t type;     // -2 unknown, -1 the script and markup group
  int32_t subtype;  // -1 any
  const char* mime;
  const char* extensions;           // ";a;b;" lower case, or "*"
  const char* accepted_extensions;  // same form; NULL for rows appended from the file
};

// One table is in force for the whole process (every copy of the module
// shares the library's state): a load builds its table whole and then puts it
// in force in one step, so a reader sees the table before or the table after,
// never a part of either; the table it replaced stays readable (a scan may
// hold a row of it) until ResetDataTypeTable.
extern "C" {
// The built-in table overridden by the file at path (the built-in alone when
// there is none), put in force once built.
void InitDataTypeTable(const char* path);
// The built-in table in force; every loaded table freed. Only once no thread
// can read one: the last copy of the module destroyed, or a test.
void ResetDataTypeTable(void);
void DumpDataTypeTable(const char* path);
}

// Rows of the table in force.
unsigned long DataTypeRowCount(void);
// The table's first row (the unknown type's), which a type without a row of
// its own takes.
const DataTypeRow* DataTypeFirstRow(void);

// First row of the pair by the lookup rule (subtype -1 matches any), or NULL.
const DataTypeRow* FindDataTypeRow(int32_t type, int32_t subtype);

struct DataTypePair {
  int32_t type;
  int32_t subtype;
};

// The pairs of the rows whose accepted extensions list ext (lower case, one
// whole entry), in table order; NULL when no row does. Built with the table,
// so a look-up costs one hash.
const std::vector<DataTypePair>* RowsAcceptingExtension(std::string_view ext);
