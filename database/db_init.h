// Loading the database at start: the saved image, or the default import
// file, then the volatile tables, then the global configuration checksum.
#pragma once

// Runs once before any other thread starts. Restores "database.img"; when
// that fails, clears the database, imports "default.tbl" and arms autosave
// so the imported configuration is saved soon. Then imports "volatile.tbl"
// and computes the global checksum. 0, or -1 when an import failed.
int DBInitialize();

// Where the configuration came from: "SavedImage", "Default", or "" before
// DBInitialize has run.
const char* DBInitializeSource();

// The file names, taken in the working directory of the settings.
inline constexpr const char kDefaultImportFile[] = "default.tbl";
inline constexpr const char kVolatileImportFile[] = "volatile.tbl";
