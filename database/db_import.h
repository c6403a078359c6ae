// Text import files (".tbl") and the global configuration checksum.
//
// An import file is a line-oriented text of keyword lines:
//   TABLE <name>          selects the current table (kept across files)
//   RECORD <values...>    adds one record, one value per field in field order
//   DEFINE <name> <text>  sets a variable; $name$ anywhere on a later line is
//                         replaced by its text ($MODNUM$ is the module number)
//   INCLUDE <file>        reads another file with the same variables
//   MODULE ...            ignored
// A ";" starts a comment. Errors are logged one line each and counted; the
// import goes on with the next line.
//
// Everything here works on the current database context and must run under
// DBImageMutex (start-up runs it before any other thread exists).
#pragma once

#include <atomic>
#include <cstdint>

#include "database/schema.h"

// Reads one import file. `name` is used as given when absolute, else taken
// relative to the working directory of the settings. nested is non-zero for
// a file read through INCLUDE: it shares the variables of its includer.
// Returns 0 when every line succeeded, 1 otherwise.
int DBFileImport(const char* name, int nested);

// Adds one record to the current table from the values text of a RECORD
// line (modified in place). 0, or 1 with the reason logged.
int LoadRecord(char* values);

// The table RECORD lines go to (nullptr: none). Kept between files.
const DBTable* ImportCurrentTable();
void SetImportCurrentTable(const DBTable* table);

// Removes and frees every record of a table / of every table (volatile ones
// included).
void ClearTable(const DBTable* table);
void ClearDatabase();

// Sum of every byte of every record of the global tables except "Module"
// and "Setting", wrapping at 32 bits. Stores it in DBGlobalChecksum, sets
// DBGlobalChecksumReady and logs it. Returns the sum.
uint32_t GenerateDBGlobalChecksum();
// The same sum without storing or logging it.
uint32_t ComputeDBGlobalChecksum();

// All bits set until computed; the module bus waits for the ready flag.
extern std::atomic<uint32_t> DBGlobalChecksum;
extern std::atomic<uint8_t> DBGlobalChecksumReady;

// Deepest INCLUDE nesting accepted below a top-level file.
inline constexpr int kMaxIncludeDepth = 8;
// Variable slots of one top-level import.
inline constexpr int kImportVariableSlots = 64;
// Longest line read (and longest line after variable replacement).
inline constexpr int kImportLineLength = 2047;

// True for a field whose value is a secret (passwords, PINs): its value is
// never written to the log.
bool IsSecretField(const DBField* field);
