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

extern "C" {
extern const DataTypeRow* DataTypeTable;
extern unsigned long g_ulNumOfDtTable;
void InitDataTypeTable(const char* path);
void ResetDataTypeTable(void);
void DumpDataTypeTable(const char* path);
}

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
