/*
 * Brings the database up at start: restores the saved image or, when that fails, imports the
 * default file into an emptied database and schedules a save, then imports the volatile tables,
 * computes the global checksum and records which source was used.
 */
#include "database/db_init.h"

#include <atomic>

#include "database/db_import.h"
#include "database/db_save.h"
#include "platform/debug_out.h"

namespace {
std::atomic<const char*> g_source{""};
}  // namespace

const char* DBInitializeSource() { return g_source.load(); }

int DBInitialize() {
  if (RestoreDatabase() == 0) {
    g_source.store("SavedImage");
  } else {
    DebugOut("DBInitialize: initialzing %s database from file %s\n", "Default", kDefaultImportFile);
    // Empties the database so the default import starts from no records.
    ClearDatabase();
    if (DBFileImport(kDefaultImportFile, 0) != 0) {
      DebugOut("DBInitialize error loading %s data.\n", "Default");
      return -1;
    }
    g_source.store("Default");
    // Save the imported configuration once it has settled.
    PostDBUpdate();
  }
  DebugOut("DBInitialize: initialzing volatile tables from file %s\n", kVolatileImportFile);
  if (DBFileImport(kVolatileImportFile, 0) != 0) {
    DebugOut("DBInitialize error loading Volatile data.\n");
    return -1;
  }
  // Reached only when every import succeeded, so a failed start leaves the checksum unset.
  GenerateDBGlobalChecksum();
  return 0;
}
