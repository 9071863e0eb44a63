// The parser of a module argument string, alone so the fuzz target and the
// tests can reach it without a module manager.
#pragma once

#include <string>
#include <utility>
#include <vector>

// "k=v,k2=v2" -> pairs in order. Only the first 511 characters count; empty
// items are skipped; runs of "=" are one separator and leading ones are
// skipped; pieces after the value are ignored; the first item without key or
// value ends the parse.
std::vector<std::pair<std::string, std::string>> ZorbParseModuleArguments(const std::string& args);
